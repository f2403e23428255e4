/*
 * Draws a note's body with a scale, margins and placeholder worked out from the user defaults and
 * two view settings. The size constant, strip offset and preferences flag pass through
 * currentInsets() and displayMargins() into applyInsets(), which writes them to the document's
 * root frame; the setters, rescale() and the clearing of the document all end there. The
 * placeholder takes its look from the default entry attributes and its place from the same insets.
 * Drags and drops are tested for promised files first, then offered to the drop handler, and only
 * then left to the base text view.
 */
#include "editor/ContentTextView.h"

#include "editor/MediaDropHandler.h"
#include "editor/XdsDropPayload.h"

#include "kit/Localization.h"
#include "kit/Palette.h"
#include "kit/UserDefaults.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontDatabase>
#include <QMimeData>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>

namespace brimwald {

Attributes defaultEntryTextAttributesFromDefaults(const UserDefaults& defaults) {
  Attributes attributes;
  Font font;
  const QString name = defaults.string(QStringLiteral("DefaultEntryFontName")).value_or(QString());
  font.face = name.isEmpty() ? QStringLiteral("AvenirNext-Regular") : name;
  // "AvenirNext-Regular" names the face; its family is what Qt looks fonts up by.
  QString family = font.face.section(u'-', 0, 0);
  if (family == QLatin1String("AvenirNext")) family = QStringLiteral("Avenir Next");
  font.family = family;
  // The part after the first hyphen gives the style: "AvenirNext-BoldItalic" yields the family
  // "Avenir Next", weight 700 and italic. A name without a hyphen has an empty style, so neither
  // is set.
  const QString style = font.face.section(u'-', 1);
  if (style.contains(QLatin1String("Bold"))) font.weight = 700;
  if (style.contains(QLatin1String("Italic"))) font.italic = true;
  if (!QFontDatabase::families().contains(font.family)) {
    // Not installed: the system's font (the application passes its own choice instead).
    font.family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    // The face would still name the font that is not installed. Weight and italic stay, so the
    // substitute keeps the chosen style.
    font.face.clear();
  }
  const double size = defaults.doubleValue(QStringLiteral("DefaultEntryFontSize"));
  font.pointSize = size > 0 ? size : 12.0;
  attributes.font = font;
  if (auto paragraph = defaults.paragraphStyle(QStringLiteral("DefaultEntryParagraphStyle"))) {
    attributes.paragraphStyle = *paragraph;
  }
  attributes.foregroundColor = defaults.color(QStringLiteral("DefaultEntryTextColor")).value_or(RgbaColor{0, 0, 0, 255});
  if (defaults.boolValue(QStringLiteral("DefaultEntryUnderline"))) attributes.underline = UnderlineStyle::Single;
  if (defaults.boolValue(QStringLiteral("DefaultEntryStrikethrough"))) {
    attributes.strikethrough = StrikethroughStyle::Single;
  }
  return attributes;
}

ContentTextView::ContentTextView(QWidget* parent, UserDefaults* defaults)
    : TextView(parent), defaults_(defaults ? defaults : &UserDefaults::standard()) {
  setObjectName(QStringLiteral("contentTextView"));
  setFrameShape(QFrame::NoFrame);
  // Qt keeps this margin in the root frame's format, so it has to be set before applyInsets()
  // writes its own margins there.
  document()->setDocumentMargin(0);
  QPointer<ContentTextView> self(this);
  // The scale goes first because displayMargins() multiplies by it. applyInsets() then leaves the
  // placeholder alone, which is empty until rebuildPlaceholder() makes it.
  setDisplayScale(entryTextScale(sizeConstant()).scale());
  applyInsets();
  rebuildPlaceholder();
  dropHandler_ = new MediaDropHandler(this);
  XdsDropPayload::watchDrags();  // promised files from X11 sources; nothing elsewhere
  // The guarded pointer turns null with the view, so a notification that comes late does nothing.
  notificationManager_.observe(kEntryTextScaleChangedNotification, [self](const Notification&) {
    if (self) self->rescale();
  });
  notificationManager_.observe(kDefaultEntryFontChangedNotification, [self](const Notification&) {
    if (self) self->rebuildPlaceholder();
  });
}

ContentTextView::~ContentTextView() = default;

qint64 ContentTextView::sizeConstant() const { return defaults_->integer(kEntryFontSizeConstantKey); }

EntryTextInsets ContentTextView::currentInsets() const {
  return entryTextInsets(sizeConstant(), forPreferences_, collectionViewOffset_);
}

QMarginsF ContentTextView::displayMargins() const {
  const EntryTextInsets insets = currentInsets();
  const double s = displayScale();
  // For constant 5 without a strip the insets are 35 at the sides, 28 above and 58 below; at s =
  // 14 / 12 that makes about 40.8, 32.7 and 67.7 pixels.
  return {insets.horizontal * s, insets.top() * s, insets.horizontal * s, std::max(0.0, insets.bottom()) * s};
}

void ContentTextView::setCollectionViewOffset(double offset) {
  collectionViewOffset_ = offset;
  applyInsets();
}

void ContentTextView::setForPreferences(bool forPreferences) {
  forPreferences_ = forPreferences;
  applyInsets();
}

void ContentTextView::setDefaultEntryTextAttributesProvider(std::function<Attributes()> provider) {
  defaultAttributesProvider_ = std::move(provider);
  rebuildPlaceholder();
}

Attributes ContentTextView::defaultEntryTextAttributes() const {
  // The provider is asked at each call and its answer is not kept here, so a changed answer shows
  // at the next rebuildPlaceholder() or setDefaultFont().
  return defaultAttributesProvider_ ? defaultAttributesProvider_() : defaultEntryTextAttributesFromDefaults(*defaults_);
}

void ContentTextView::setDefaultFont() {
  const Attributes attributes = defaultEntryTextAttributes();
  if (attributes.font && !textStorage().isEmpty()) {
    // The font is changed in a copy, which then replaces the whole text. Empty text skips this,
    // and only the typing attributes change.
    AttributedString text = textStorage();
    text.setFont({0, text.length()}, attributes.font);
    setAttributedString(std::move(text));
  }
  setTypingAttributes(attributes);
}

void ContentTextView::rescale() {
  const int scrollValue = verticalScrollBar()->value();
  // Read before the scale changes, since the character at the top left corner can only be found in
  // the old layout.
  const qsizetype top = characterIndexAt(QPoint(0, 0));
  setDisplayScale(entryTextScale(sizeConstant()).scale());
  applyInsets();
  // A view that was at the very top is left there, which keeps the free space above the text in
  // sight.
  if (scrollValue > 0) scrollRangeToVisible({top, 0});
}

void ContentTextView::rebuildPlaceholder() {
  Attributes attributes = defaultEntryTextAttributes();
  const QColor grey = Palette::placeholderTextColor();
  // The palette's grey replaces the entry colour, so the placeholder has the font and paragraph
  // style of new text without passing for text already written.
  attributes.foregroundColor = RgbaColor{std::uint8_t(grey.red()), std::uint8_t(grey.green()),
                                         std::uint8_t(grey.blue()), std::uint8_t(grey.alpha())};
  placeholder_ = AttributedString(L(QStringLiteral("Viewer"), QStringLiteral("entry-content.placeholder"),
                                    QStringLiteral("Type journal entry…"),
                                    QStringLiteral("The placeholder text that appears in an empty journal entry.")),
                                  attributes);
  const EntryTextInsets insets = currentInsets();
  setPlaceholder(placeholder_, insets.placeholder);
}

void ContentTextView::applyInsets() {
  const QMarginsF margins = displayMargins();
  // Starting from the present format changes the margins and leaves the frame's other properties
  // as they are.
  QTextFrameFormat format = document()->rootFrame()->frameFormat();
  format.setLeftMargin(margins.left());
  format.setTopMargin(margins.top());
  format.setRightMargin(margins.right());
  format.setBottomMargin(margins.bottom());
  changeDisplayOnly([&] { document()->rootFrame()->setFrameFormat(format); });
  if (!placeholder_.isEmpty()) setPlaceholder(placeholder_, currentInsets().placeholder);
}

// Clearing a QTextDocument replaces its root frame, and the margins go with it.
void ContentTextView::documentWasCleared() { applyInsets(); }

void ContentTextView::resizeEvent(QResizeEvent* event) {
  // Keep the part of the note that was visible in view while the text reflows.
  const bool scrolled = verticalScrollBar()->value() > 0;
  const qsizetype top = scrolled ? characterIndexAt(QPoint(0, 0)) : 0;
  TextView::resizeEvent(event);
  if (!scrolled) return;
  QTextCursor cursor(document());
  // The index is held to the text's length, so the cursor is never asked for a place past the end.
  cursor.setPosition(documentPosition(std::min(top, textStorage().length())));
  // cursorRect() counts from the visible top, so its value is the distance still to scroll: at 300
  // with the character now 120 pixels down, the bar goes to 420 and the line is back at the top
  // edge.
  verticalScrollBar()->setValue(verticalScrollBar()->value() + cursorRect(cursor).top());
}

// Pictures and movies become attachments; everything else is the text view's own drop.
// A drag that promises a file (X11 direct save) is taken first: its other forms are at most
// the file's name as text, or files the source would have to extract just to be asked.
// A read-only view (a store that cannot be written, a note that could not be read) takes
// nothing: an attachment dropped there could not be saved.
void ContentTextView::dragEnterEvent(QDragEnterEvent* event) {
  if (isReadOnly()) {
    event->ignore();
    return;
  }
  if (XdsDropPayload::isOffered(*event->mimeData())) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
    return;
  }
  if (dropHandler_->canTake(*event->mimeData())) {
    event->acceptProposedAction();
    return;
  }
  TextView::dragEnterEvent(event);
}

// Tests in the same order as dragEnterEvent(), so that a drag gets the same kind of answer while
// it moves as when it came in.
void ContentTextView::dragMoveEvent(QDragMoveEvent* event) {
  if (isReadOnly()) {
    event->ignore();
    return;
  }
  if (XdsDropPayload::isOffered(*event->mimeData())) {
    // The insertion point follows the pointer, as for a drag of text.
    setSelectedRange(TextRange{characterIndexAt(event->position().toPoint()), 0});
    event->setDropAction(Qt::CopyAction);
    event->accept();
    return;
  }
  if (dropHandler_->canTake(*event->mimeData())) {
    event->acceptProposedAction();
    return;
  }
  TextView::dragMoveEvent(event);
}

bool ContentTextView::canPasteMedia(const QMimeData& data) const { return dropHandler_->canTake(data); }

bool ContentTextView::pasteMedia(const QMimeData& data) {
  if (isReadOnly()) return false;
  if (dropHandler_->performURLDrop(data)) return true;
  // Copied files have had their turn above. Data that also holds text is refused here even if a
  // picture is among it, as with cells copied from a spreadsheet.
  if (data.hasHtml() || data.hasText()) return false;
  return dropHandler_->performPictureDrop(data);
}

void ContentTextView::dropEvent(QDropEvent* event) {
  if (isReadOnly()) {
    event->ignore();
    return;
  }
  if (XdsDropPayload::isOffered(*event->mimeData())) {
    if (dropHandler_->performPromisedDrop(XdsDropPayload::forCurrentDrop(*event->mimeData()))) {
      event->setDropAction(Qt::CopyAction);
      event->accept();
    } else {
      // A promise that fails ends here; going on to the drag's other forms could insert the file's
      // name as text.
      event->ignore();
    }
    return;
  }
  if (dropHandler_->performDrop(*event->mimeData())) {
    event->acceptProposedAction();
    return;
  }
  TextView::dropEvent(event);
}

}  // namespace brimwald
