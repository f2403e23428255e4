#include "editor/TextView.h"

#include "editor/FontManager.h"
#include "editor/ImageAttachmentCell.h"
#include "editor/TextDisplay.h"
#include "kit/BackgroundJob.h"
#include "kit/HtmlReader.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "kit/ProgressViewController.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTimer>

namespace brimwald {

namespace {

constexpr const char* kRichTextMimeType = "application/x-brimwald-rtfd";

// The progress of a large paste: reading the HTML, then showing the text.
constexpr qint64 kPasteProgressUnits = 1000;
constexpr qint64 kPasteReadUnits = 400;

TextRange clipped(TextRange range, qsizetype length) {
  const qsizetype start = std::clamp<qsizetype>(range.location, 0, length);
  const qsizetype end = std::clamp<qsizetype>(range.end(), start, length);
  return {start, end - start};
}

}  // namespace

TextView::TextView(QWidget* parent) : QTextEdit(parent), parts_(*document(), AttachmentDrawing::cell) {
  setAcceptRichText(true);
  document()->setUndoRedoEnabled(false);
  setUndoRedoEnabled(false);
  cell_ = registerImageAttachmentCell(*document());
  parts_.show(model_, {}, scale_);
  // The margins of the text go to the document while it is empty: given to a full one, they
  // would lay it all out again.
  parts_.setDocumentCleared([this] { changeDisplayOnly([this] { documentWasCleared(); }); });
  // A timer of no interval fires once every turn of the event loop, after what else is due.
  partsTimer_ = new QTimer(this);
  partsTimer_->setInterval(0);
  connect(partsTimer_, &QTimer::timeout, this, &TextView::showNearParts);
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &TextView::showPartsNow);
  connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, &TextView::scheduleParts);
  scrollBar_ = new WholeTextScrollBar(*this, parts_,
                                      {[this](qsizetype around) { scrollAround(around); },
                                       [this](int width) { setViewportMargins(0, 0, width, 0); }});
  connect(this, &QTextEdit::cursorPositionChanged, this, &TextView::selectionMoved);
  connect(this, &QTextEdit::selectionChanged, this, &TextView::selectionMoved);
  // Every change of the document that did not come from the model (a path of QTextEdit that
  // this class does not route) is taken back into the model, so the model stays the truth.
  connect(document(), &QTextDocument::contentsChange, this, [this](int position, int removed, int added) {
    if (projecting_ || (removed == 0 && added == 0)) return;
    takeForeignChange(position, removed, added);
  });
}

void TextView::takeForeignChange(int position, int removed, int added) {
  const AttributedString taken = attributedStringFromDocument(*document(), {position, added}, scale_);
  const qsizetype start = modelPosition(position);
  const TextRange replaced = clipped({start, modelPosition(position + removed) - start}, model_.length());
  if (model_.substring(replaced) == taken) return;  // a change of the display alone
  model_.replaceCharacters(replaced, taken);
  const bool runs = !parts_.breaks().isEmpty();
  parts_.tookDocumentChange(replaced, taken.length());
  ++revision_;
  undoStack_.clear();
  undoIndex_ = 0;
  if (runs) {
    // The runs around the change are shown anew from the model once Qt is done with it.
    QPointer<TextView> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
          if (!self) return;
          const TextRange selection = self->selectedRange();
          self->projectAll(selection.location);
          self->keepTypingAttributes_ = true;
          self->setSelectedRange(selection);
          self->keepTypingAttributes_ = false;
        },
        Qt::QueuedConnection);
  }
  emit textEdited(replaced, taken.length());
  emit didChangeText();
}

TextView::~TextView() = default;

bool TextView::showsPartsPending() const { return partsTimer_->isActive(); }

void TextView::setAttributedString(AttributedString text) {
  model_ = std::move(text);
  ++revision_;
  undoStack_.clear();
  undoIndex_ = 0;
  searchHits_.clear();
  // What the view shows first: the top of the text, as much as fills the view. The rest comes
  // once the view has shown this text for a moment (or at once when it is scrolled), so that a
  // text shown only in passing (Page Down held in the list) costs no more than what was seen.
  {
    // The document's layout tells the view nothing meanwhile: each size the document passes
    // through (empty, then each part) would make the view show or hide its scroll bar and lay
    // the text out again at the other width. The view takes the last size once.
    const QSignalBlocker quiet(document()->documentLayout());
    const bool outer = projecting_;
    projecting_ = true;
    parts_.showStart(model_, RunBreaks(runBreaksIn(model_.string(), 0, model_.length())), scale_, kFirstViewLength);
    projecting_ = outer;
    verticalScrollBar()->setValue(0);
    fillView();
  }
  // The view takes the document's last size once. A view never laid out (not shown yet) has no
  // page to lay the text out on, and Qt gives it one at the view's width when it is shown:
  // adjusted now, the view would lay the text out at the size of a hidden widget, and every
  // edit until it is shown would lay its block out at that width again.
  if (!document()->pageSize().isNull()) QMetaObject::invokeMethod(this, "_q_adjustScrollbars", Qt::DirectConnection);
  shownAnew();
  setSelectedRange({0, 0});
  // A new text shows from its top (placing the caret scrolls a view not laid out yet).
  verticalScrollBar()->setValue(0);
  fillView();
  if (!parts_.holdsAll()) partsTimer_->start(kRestOfTextDelayMs);
}

void TextView::fillView() {
  const int bottom = verticalScrollBar()->value() + viewport()->height();
  qreal laidOut = -1;
  // No more than a first part shown anew would hold; nothing more where the document is not
  // laid out (a view not sized yet): the parts' steps bring the rest.
  while (parts_.end() < model_.length() && parts_.end() - parts_.start() < TextParts::kFirstPartLength) {
    // Lays the document out as far as its last block (what it holds of the text, no more).
    const qreal last = document()->documentLayout()->blockBoundingRect(document()->lastBlock()).bottom();
    if (last > bottom || last <= laidOut) break;
    laidOut = last;
    changeDisplayOnly([&] { parts_.addAfter(kFirstViewLength); });
  }
}

void TextView::showPartsNow() {
  if (partsTimer_->isActive() && partsTimer_->interval() == 0) return;
  partsTimer_->start(0);
}

void TextView::resizeEvent(QResizeEvent* event) {
  QTextEdit::resizeEvent(event);
  // A view that grew while the rest of its text waits shows what it now has room for.
  if (partsTimer_->isActive() && partsTimer_->interval() > 0) fillView();
}

void TextView::setTypingAttributes(const Attributes& attributes) {
  typingAttributes_ = attributes;
  // QTextEdit would apply the format to a selection: only the caret takes it (typed text
  // itself comes from the model).
  if (textCursor().hasSelection()) return;
  changeDisplayOnly([&] { setCurrentCharFormat(displayCharFormat(attributes, scale_)); });
}

TextRange TextView::selectedRange() const {
  if (heldSelection_) return *heldSelection_;
  const QTextCursor cursor = textCursor();
  const qsizetype start = modelPosition(cursor.selectionStart());
  return {start, modelPosition(cursor.selectionEnd()) - start};
}

void TextView::setSelectedRange(TextRange range) {
  range = clipped(range, model_.length());
  heldSelection_.reset();
  // Elsewhere than the parts shown: the text is shown anew around it (a selection too long for
  // that is held).
  if (!parts_.holds(range) && range.length < TextParts::kFirstPartLength / 2) showAround(range.location);
  showSelection(range);
  // Also when the selection stays where it was (no signal then).
  if (!keepTypingAttributes_) takeTypingAttributesFromSelection();
}

void TextView::showSelection(TextRange range) {
  const qsizetype start = std::clamp(range.location, parts_.start(), parts_.end());
  const qsizetype end = std::clamp(range.end(), start, parts_.end());
  QTextCursor cursor(document());
  // A selection starts where its run starts; a caret at a run break stays at the end of the
  // run before it, where typed text goes.
  cursor.setPosition(int(parts_.documentPosition(start, end > start)));
  cursor.setPosition(documentPosition(end), QTextCursor::KeepAnchor);
  if (parts_.holds(range)) {
    heldSelection_.reset();
    setTextCursor(cursor);
    return;
  }
  heldSelection_ = range;
  changeDisplayOnly([&] { setTextCursor(cursor); });
  emit selectionDidChange();
}

void TextView::keepSelection(TextRange range) {
  if (heldSelection_ || parts_.holds(range)) return;
  heldSelection_ = range;
}

void TextView::selectionMoved() {
  if (projecting_) return;
  heldSelection_.reset();  // the user's own, in the parts shown
  if (!keepTypingAttributes_) takeTypingAttributesFromSelection();
  emit selectionDidChange();
}

void TextView::takeTypingAttributesFromSelection() {
  if (model_.isEmpty()) return;
  const TextRange selection = selectedRange();
  // A selection's first character; at an insertion point the character before it, or the
  // paragraph's first character when the insertion point starts a paragraph.
  qsizetype index = selection.location;
  if (selection.length == 0 && index > 0 && (index == model_.length() || model_.string().at(index - 1) != u'\n')) {
    --index;
  }
  Attributes attributes = model_.attributesAt(std::clamp<qsizetype>(index, 0, model_.length() - 1));
  attributes.attachment.reset();
  if (attributes == typingAttributes_) return;
  setTypingAttributes(attributes);
}

TextRange TextView::rangeForUserCharacterAttributeChange() const { return selectedRange(); }

TextRange TextView::rangeForUserParagraphAttributeChange() const {
  const TextRange selection = selectedRange();
  const QString& text = model_.string();
  qsizetype start = selection.location;
  while (start > 0 && text.at(start - 1) != u'\n') --start;
  qsizetype end = selection.end();
  while (end < text.size() && text.at(end) != u'\n') ++end;
  if (end < text.size()) ++end;
  return {start, end - start};
}

bool TextView::replaceCharactersByUser(TextRange range, const QString& text, const QString& actionName) {
  AttributedString typed(text, typingAttributes_);
  if (text.isEmpty()) typed = AttributedString();
  return applyUserEdit(range, std::move(typed), text, actionName, true);
}

bool TextView::replaceCharactersByUser(TextRange range, const AttributedString& text, const QString& actionName) {
  return applyUserEdit(range, text, text.string(), actionName, true);
}

bool TextView::changeAttributesByUser(TextRange range, const std::function<void(Attributes&)>& edit,
                                      const QString& actionName) {
  range = clipped(range, model_.length());
  if (range.length == 0) {
    Attributes typing = typingAttributes_;
    edit(typing);
    setTypingAttributes(typing);
    return true;
  }
  AttributedString changed = model_.substring(range);
  changed.modifyAttributes({0, changed.length()}, edit);
  return applyUserEdit(range, std::move(changed), std::nullopt, actionName, true);
}

void TextView::setAlignment(TextAlignment alignment, TextRange range) {
  changeAttributesByUser(range, [alignment](Attributes& a) { a.paragraphStyle.alignment = alignment; },
                         tr("Set Alignment"));
}

bool TextView::applyUserEdit(TextRange range, AttributedString text, const std::optional<QString>& replacement,
                             const QString& actionName, bool recordUndo, AttributedString* edited) {
  if (range.location < 0 || range.end() > model_.length() || range.length < 0) return false;
  if (shouldChangeText && !shouldChangeText(range, replacement)) return false;
  // The hook may have changed the typing attributes for this very edit (the bold first
  // line): plain typed text takes them.
  if (replacement && actionName.isEmpty() && !text.isEmpty() && text.string() == *replacement &&
      text.runs().size() == 1 && !text.containsAttachments()) {
    text = AttributedString(*replacement, typingAttributes_);
  }
  const TextRange selectionBefore = selectedRange();
  const qsizetype length = text.length();
  std::optional<Attributes> handedOn;
  if (replacement && length > 0) {
    handedOn = text.attributesAt(length - 1);
    handedOn->attachment.reset();
  }
  AttributedString before = model_.substring(range);
  applyModelReplace(range, text, edited);
  if (recordUndo) {
    undoStack_.resize(undoIndex_);
    // Typing goes into one step while it continues where the last one ended.
    if (!undoStack_.empty() && actionName.isEmpty() && range.length == 0 && replacement &&
        undoStack_.back().actionName == tr("Typing") && undoStack_.back().range.end() == range.location &&
        !replacement->contains(u'\n')) {
      UndoStep& last = undoStack_.back();
      last.after.append(text);
      last.range.length += length;
    } else {
      undoStack_.push_back({{range.location, length}, std::move(before), std::move(text),
                            actionName.isEmpty() ? tr("Typing") : actionName, selectionBefore});
    }
    undoIndex_ = undoStack_.size();
  }
  if (replacement) {
    keepTypingAttributes_ = true;
    setSelectedRange({range.location + length, 0});
    keepTypingAttributes_ = false;
    // Typed text already has the typing attributes; pasted text hands on its own look.
    if (handedOn && *handedOn != typingAttributes_) setTypingAttributes(*handedOn);
  }
  emit textEdited(range, length);
  emit didChangeText();
  return true;
}

void TextView::applyModelReplace(TextRange range, const AttributedString& text, AttributedString* edited) {
  if (edited) model_ = std::move(*edited);
  else model_.replaceCharacters(range, text);
  ++revision_;
  if (!searchHits_.empty()) {
    searchHits_.clear();
    setExtraSelections({});
  }
  // A small edit in the parts shown changes the blocks it touched; any other shows the text
  // anew around the edit's end, where the caret goes.
  const bool outer = projecting_;
  projecting_ = true;
  const bool anew = parts_.replaced(range, text.length(), range.location + text.length());
  projecting_ = outer;
  if (anew) shownAnew();
  viewport()->update();
}

QString TextView::undoActionName() const { return canUndo() ? undoStack_[undoIndex_ - 1].actionName : QString(); }
QString TextView::redoActionName() const { return canRedo() ? undoStack_[undoIndex_].actionName : QString(); }

void TextView::undoEdit() {
  if (!canUndo()) return;
  const UndoStep step = undoStack_[undoIndex_ - 1];
  if (!applyUserEdit(step.range, step.before, step.before.string(), step.actionName, false)) return;
  --undoIndex_;
  setSelectedRange(step.selectionBefore);
}

void TextView::redoEdit() {
  if (!canRedo()) return;
  const UndoStep step = undoStack_[undoIndex_];
  if (!applyUserEdit({step.range.location, step.before.length()}, step.after, step.after.string(), step.actionName,
                     false)) {
    return;
  }
  ++undoIndex_;
}

void TextView::setDisplayScale(double scale) {
  if (scale <= 0 || scale == scale_) return;
  const int scrollValue = verticalScrollBar()->value();
  const double ratio = scale / scale_;
  scale_ = scale;
  cell_->setDisplayScale(scale);
  const TextRange selection = selectedRange();
  const bool outer = projecting_;
  projecting_ = true;
  parts_.showAround(parts_.start(), scale);
  projecting_ = outer;
  shownAnew();
  // The same selection shown anew: the typing attributes stay.
  keepTypingAttributes_ = true;
  if (parts_.holds(selection)) setSelectedRange(selection);
  else showSelection(selection);
  keepTypingAttributes_ = false;
  verticalScrollBar()->setValue(int(scrollValue * ratio));
}

qsizetype TextView::characterIndexAt(const QPoint& viewportPoint) const {
  return modelPosition(cursorForPosition(viewportPoint).position());
}

void TextView::showSearchHits(const std::vector<TextRange>& ranges, const RgbaColor& background) {
  searchHits_ = ranges;
  searchHitColor_ = background;
  QList<QTextEdit::ExtraSelection> selections;
  selections.reserve(qsizetype(ranges.size()));
  QTextCharFormat format;
  format.setBackground(QColor(background.red, background.green, background.blue, background.alpha));
  // Those in the parts shown (the rest are drawn when theirs are).
  for (const TextRange& range : ranges) {
    if (range.end() < parts_.start() || range.location > parts_.end()) continue;
    QTextCursor cursor(document());
    cursor.setPosition(int(parts_.documentPosition(std::min(range.location, model_.length()), true)));
    cursor.setPosition(documentPosition(std::min(range.end(), model_.length())), QTextCursor::KeepAnchor);
    selections.append({cursor, format});
  }
  setExtraSelections(selections);
}

void TextView::scrollRangeToVisible(TextRange range) {
  range = clipped(range, model_.length());
  if (!parts_.holds(range)) showAround(range.location);
  QTextCursor cursor(document());
  cursor.setPosition(documentPosition(range.end()));
  const QRect end = cursorRect(cursor);
  cursor.setPosition(int(parts_.documentPosition(range.location, true)));
  const QRect wanted = cursorRect(cursor).united(end);
  QScrollBar* bar = verticalScrollBar();
  const int height = viewport()->height();
  if (wanted.top() < 0) {
    bar->setValue(bar->value() + wanted.top());
  } else if (wanted.bottom() > height) {
    bar->setValue(bar->value() + std::min(wanted.top(), wanted.bottom() - height + wanted.height()));
  }
}

void TextView::setPlaceholder(const AttributedString& placeholder, const QPointF& position) {
  placeholder_ = placeholder;
  placeholderPosition_ = position;
  viewport()->update();
}

void TextView::setPlaceholderHidden(bool hidden) {
  if (placeholderHidden_ == hidden) return;
  placeholderHidden_ = hidden;
  if (model_.isEmpty()) viewport()->update();
}

void TextView::paintEvent(QPaintEvent* event) {
  QTextEdit::paintEvent(event);
  if (!model_.isEmpty() || placeholder_.isEmpty() || placeholderHidden_) return;
  QPainter painter(viewport());
  const Attributes& attributes = placeholder_.attributesAt(0);
  const QTextCharFormat format = displayCharFormat(attributes, scale_);
  painter.setFont(format.font());
  painter.setPen(format.foreground().color());
  const QFontMetricsF metrics(format.font());
  painter.drawText(placeholderPosition_ * scale_ + QPointF(0, metrics.ascent()), placeholder_.string());
}

void TextView::showEvent(QShowEvent* event) {
  // QTextEdit scrolls to the caret when it first shows: a note opens at its top instead, as
  // it was laid out (the caret may sit below the attachments of a small window).
  QAbstractScrollArea::showEvent(event);
}

// ---- input routed into the model

void TextView::keyPressEvent(QKeyEvent* event) {
  // A key in the text: the rest of a new text comes now.
  if (partsTimer_->isActive() && partsTimer_->interval() > 0) showPartsNow();
  // Keys that reach past the parts shown.
  if (event == QKeySequence::SelectAll) {
    selectWholeText();
    return;
  }
  const qsizetype length = model_.length();
  if (event == QKeySequence::MoveToEndOfDocument || event == QKeySequence::MoveToStartOfDocument) {
    const qsizetype to = event == QKeySequence::MoveToEndOfDocument ? length : 0;
    if (!parts_.holds({to, 0})) {
      setSelectedRange({to, 0});
      ensureCursorVisible();
      return;
    }
  }
  if (event == QKeySequence::SelectEndOfDocument && parts_.end() < length) {
    const TextRange selection = selectedRange();
    setSelectedRange({selection.location, length - selection.location});
    return;
  }
  if (event == QKeySequence::SelectStartOfDocument && parts_.start() > 0) {
    setSelectedRange({0, selectedRange().end()});
    return;
  }
  if (isReadOnly()) {
    QTextEdit::keyPressEvent(event);
    return;
  }
  if (event == QKeySequence::Undo) {
    undoEdit();
    return;
  }
  if (event == QKeySequence::Redo) {
    redoEdit();
    return;
  }
  if (event == QKeySequence::Cut) {
    cutSelection();
    return;
  }
  if (event == QKeySequence::Paste) {
    paste();
    return;
  }
  if (event == QKeySequence::Delete || event->key() == Qt::Key_Delete) {
    deleteForward(false);
    return;
  }
  if (event == QKeySequence::DeleteEndOfWord) {
    deleteForward(true);
    return;
  }
  if (event->key() == Qt::Key_Backspace) {
    deleteBackward(event->modifiers() & Qt::ControlModifier);
    return;
  }
  if (event == QKeySequence::DeleteStartOfWord) {
    deleteBackward(true);
    return;
  }
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    replaceCharactersByUser(selectedRange(), QStringLiteral("\n"));
    return;
  }
  const QString text = event->text();
  const bool printable = !text.isEmpty() && !(event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) &&
                         std::all_of(text.begin(), text.end(), [](QChar c) { return c.isPrint() || c == u'\t'; });
  if (printable) {
    replaceCharactersByUser(selectedRange(), text);
    return;
  }
  // Movement, selection, copy and the rest do not change the text.
  moveCursorByKey(event);
}

void TextView::moveCursorByKey(QKeyEvent* event) {
  // A caret away from the parts shown (the view scrolled elsewhere) moves from where it is.
  if (heldSelection_ && heldSelection_->length == 0 && !parts_.holds(*heldSelection_)) {
    setSelectedRange(*heldSelection_);
  }
  const TextRange before = selectedRange();
  const int position = textCursor().position();
  QTextEdit::keyPressEvent(event);
  // Both sides of a run break are the same place of the text: a key that only crossed one
  // moves on, as it would over a line wrap.
  if (!parts_.breaks().isEmpty() && textCursor().position() != position && selectedRange() == before) {
    QTextEdit::keyPressEvent(event);
  }
}

void TextView::deleteBackward(bool word) {
  TextRange range = selectedRange();
  if (range.length == 0) {
    if (range.location == 0) return;
    if (range.location - 1 < parts_.start() || range.location > parts_.end()) showAround(range.location);
    QTextCursor cursor(document());
    cursor.setPosition(documentPosition(range.location));
    cursor.movePosition(word ? QTextCursor::PreviousWord : QTextCursor::PreviousCharacter);
    const qsizetype start = modelPosition(cursor.position());
    range = {start, range.location - start};
  }
  replaceCharactersByUser(range, QString(), tr("Delete"));
}

void TextView::deleteForward(bool word) {
  TextRange range = selectedRange();
  if (range.length == 0) {
    if (range.location >= model_.length()) return;
    if (range.location < parts_.start() || range.location + 1 > parts_.end()) showAround(range.location);
    QTextCursor cursor(document());
    cursor.setPosition(int(parts_.documentPosition(range.location, true)));
    cursor.movePosition(word ? QTextCursor::NextWord : QTextCursor::NextCharacter);
    range = {range.location, modelPosition(cursor.position()) - range.location};
  }
  replaceCharactersByUser(range, QString(), tr("Delete"));
}

void TextView::cutSelection() {
  const TextRange range = selectedRange();
  if (range.length == 0) return;
  QApplication::clipboard()->setMimeData(createMimeDataFromSelection());
  replaceCharactersByUser(range, QString(), tr("Cut"));
}

void TextView::inputMethodEvent(QInputMethodEvent* event) {
  if (isReadOnly() || (event->commitString().isEmpty() && event->replacementLength() == 0)) {
    // Preedit text is shown by QTextEdit's own layout without entering the document.
    QInputMethodEvent copy(event->preeditString(), event->attributes());
    QTextEdit::inputMethodEvent(&copy);
    return;
  }
  TextRange range = selectedRange();
  if (event->replacementLength() > 0 && range.length == 0) {
    range = clipped({range.location + event->replacementStart(), event->replacementLength()}, model_.length());
  }
  replaceCharactersByUser(range, event->commitString());
  QInputMethodEvent rest(event->preeditString(), event->attributes());
  QTextEdit::inputMethodEvent(&rest);
}

bool TextView::canInsertFromMimeData(const QMimeData* source) const {
  return source->hasFormat(kRichTextMimeType) || source->hasHtml() || source->hasText() || canPasteMedia(*source);
}

void TextView::insertFromMimeData(const QMimeData* source) { pasteMimeData(*source); }

bool TextView::pasteMimeData(const QMimeData& data) {
  if (isReadOnly() || pasteInProgress_) return false;
  if (!data.hasFormat(kRichTextMimeType) && pasteMedia(data)) return true;
  // The text is taken as the data holds it, shared: reading it happens below for a small one,
  // on the worker for a large one.
  PastedText pasted = pastedTextOfMimeData(data);
  if (pasted.kind == PastedText::Kind::none) {
    std::optional<AttributedString> own = attributedStringFromMimeData(data, typingAttributes_);
    if (own) return replaceCharactersByUser(selectedRange(), *own, tr("Paste"));
    if (!data.formats().isEmpty()) {
      Alert alert;
      alert.message = L("Editor", "paste-unsupported.message", "What is on the clipboard cannot be pasted here.");
      alert.informative = L("Editor", "paste-unsupported.informative", "Text, pictures and movies can be pasted.");
      ModalRunner::current().beginSheet(alert, window(), [](int) {});
    }
    return false;
  }
  if (pasted.exceeds(kMaxRichTextInputLength)) {
    showPasteRefusal(richTextRefusalMessage(RichTextReadStatus::tooLong));
    return false;
  }
  if (pasted.size() < kBackgroundPasteLength) {
    HtmlReading reading = readPastedText(pasted, typingAttributes_);
    if (reading.status != RichTextReadStatus::ok) {
      showPasteRefusal(richTextRefusalMessage(reading.status));
      return false;
    }
    return replaceCharactersByUser(selectedRange(), reading.text, tr("Paste"));
  }
  // A large paste is read on a worker thread, which also makes the text with the paste in
  // place; the sheet keeps the window's input away meanwhile (Cancel leaves the text as it
  // was). The text then becomes the model at once, and its parts near the caret are shown.
  pasteInProgress_ = true;
  const TextRange range = selectedRange();
  const quint64 revision = revision_;
  struct Reading {
    HtmlReading pasted;
    AttributedString edited;  // the text as it was with the paste in place of range
    std::shared_ptr<Progress> progress;
  };
  auto reading = std::make_shared<Reading>();
  auto sheet = std::make_shared<QPointer<QWidget>>();
  BackgroundJob job;
  job.window = window();
  job.sheetTitle = L("Editor", "paste-progress-sheet.title", "Pasting…");
  job.unitCount = 1;
  job.context = this;
  job.keepSheet = true;
  auto read = [reading, pasted = std::move(pasted), typing = typingAttributes_, base = model_, range]() mutable {
    const std::shared_ptr<Progress> progress = Progress::make(kPasteProgressUnits);
    reading->progress = progress;
    reading->pasted = readPastedText(pasted, typing, [progress] { return progress->isCancelled(); });
    pasted = {};
    if (reading->pasted.status == RichTextReadStatus::ok) {
      base.replaceCharacters(range, reading->pasted.text);
      reading->edited = std::move(base);
    }
    base = {};
    progress->setCompletedUnitCount(kPasteReadUnits);
  };
  const BackgroundJobHandle handle =
      runInBackground(job, std::move(read), [this, reading, sheet, range, revision](bool cancelled) {
        auto closeSheet = [sheet] {
          if (!*sheet) return;
          (*sheet)->close();
          (*sheet)->deleteLater();
        };
        if (cancelled || reading->pasted.status == RichTextReadStatus::cancelled) {
          pasteInProgress_ = false;
          closeSheet();
          return;
        }
        if (reading->pasted.status != RichTextReadStatus::ok) {
          pasteInProgress_ = false;
          closeSheet();
          showPasteRefusal(richTextRefusalMessage(reading->pasted.status));
          return;
        }
        // Where the paste was asked for, unless the text changed meanwhile: then the selection,
        // and the text with the paste in place is made again.
        const bool unchanged = revision == revision_ && range.end() <= model_.length();
        const TextRange at = unchanged ? range : selectedRange();
        std::optional<AttributedString> edited;
        if (unchanged) edited = std::move(reading->edited);
        AttributedString text = std::move(reading->pasted.text);
        *reading = {};
        pasteInProgress_ = false;
        closeSheet();
        const QString replacement = text.string();
        applyUserEdit(at, std::move(text), replacement, tr("Paste"), true, edited ? &*edited : nullptr);
      });
  *sheet = handle.sheet.data();
  return true;
}

void TextView::showPasteRefusal(const QString& message) {
  Alert alert;
  alert.message = L("Editor", "paste-refused.message", "The text could not be pasted.");
  alert.informative = message;
  ModalRunner::current().beginSheet(alert, window(), [](int) {});
}

QMimeData* TextView::createMimeDataFromSelection() const {
  return mimeDataForAttributedString(model_.substring(selectedRange()));
}

void TextView::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  const bool hasSelection = selectedRange().length > 0;
  const bool editable = !isReadOnly();
  QAction* undoAction = menu.addAction(tr("Undo %1").arg(undoActionName()).trimmed(), this, &TextView::undoEdit);
  undoAction->setEnabled(editable && canUndo());
  QAction* redoAction = menu.addAction(tr("Redo %1").arg(redoActionName()).trimmed(), this, &TextView::redoEdit);
  redoAction->setEnabled(editable && canRedo());
  menu.addSeparator();
  menu.addAction(tr("Cut"), this, &TextView::cutSelection)->setEnabled(editable && hasSelection);
  menu.addAction(tr("Copy"), this, &QTextEdit::copy)->setEnabled(hasSelection);
  menu.addAction(tr("Paste"), this, &QTextEdit::paste)->setEnabled(editable && canPaste());
  menu.addSeparator();
  menu.addAction(tr("Select All"), this, &TextView::selectWholeText);
  menu.exec(event->globalPos());
}

// ---- commands

namespace {

namespace S = StandardCommands;

std::optional<TextView::Trait> traitOfCommand(const QString& command) {
  if (command == QLatin1String(S::toggleBold)) return TextView::Trait::bold;
  if (command == QLatin1String(S::toggleItalic)) return TextView::Trait::italic;
  if (command == QLatin1String(S::toggleUnderline)) return TextView::Trait::underline;
  return std::nullopt;
}

bool attributesHaveTrait(const Attributes& attributes, TextView::Trait trait) {
  switch (trait) {
    case TextView::Trait::bold: return attributes.font && attributes.font->isBold();
    case TextView::Trait::italic: return attributes.font && attributes.font->italic;
    case TextView::Trait::underline: return attributes.underline != UnderlineStyle::None;
  }
  return false;
}

// Gives or takes the trait; text without a font is given none (as the font popover does).
void setTrait(Attributes& attributes, TextView::Trait trait, bool on) {
  const FontManager& fonts = FontManager::shared();
  switch (trait) {
    case TextView::Trait::bold:
      if (attributes.font) attributes.font = fonts.convertFontWithTraits(*attributes.font, on, std::nullopt);
      break;
    case TextView::Trait::italic:
      if (attributes.font) attributes.font = fonts.convertFontWithTraits(*attributes.font, std::nullopt, on);
      break;
    case TextView::Trait::underline:
      attributes.underline = on ? UnderlineStyle::Single : UnderlineStyle::None;
      break;
  }
}

}  // namespace

bool TextView::hasTrait(Trait trait) const {
  const TextRange range = rangeForUserCharacterAttributeChange();
  if (range.length > 0 && range.location < model_.length()) return attributesHaveTrait(model_.attributesAt(range.location), trait);
  return attributesHaveTrait(typingAttributes_, trait);
}

bool TextView::toggleTrait(Trait trait) {
  if (isReadOnly()) return false;
  const TextRange range = clipped(rangeForUserCharacterAttributeChange(), model_.length());
  const bool on = !hasTrait(trait);
  if (range.length == 0) {
    Attributes typing = typingAttributes_;
    setTrait(typing, trait, on);
    setTypingAttributes(typing);
    return true;
  }
  const QString actionName = trait == Trait::underline ? tr(kUnderlineActionName) : tr("Set Font");
  // Showing the changed range anew drops the selection: the user keeps working on it.
  const TextRange selection = selectedRange();
  const bool changed =
      changeAttributesByUser(range, [trait, on](Attributes& attributes) { setTrait(attributes, trait, on); }, actionName);
  if (selectedRange() != selection) setSelectedRange(selection);
  if (changed) {
    // What is typed over the selection next takes the new look.
    Attributes typing = typingAttributes_;
    setTrait(typing, trait, on);
    typingAttributes_ = typing;
  }
  return changed;
}

bool TextView::respondsToCommand(const QString& command) const {
  for (const char* name : {S::undo, S::redo, S::cut, S::copy, S::paste, S::deleteSelection, S::selectAll}) {
    if (command == QLatin1String(name)) return true;
  }
  return traitOfCommand(command).has_value();
}

void TextView::validateCommand(const QString& command, CommandState& state) {
  const bool editable = !isReadOnly();
  const bool selected = selectedRange().length > 0;
  if (command == QLatin1String(S::undo)) {
    state.enabled = editable && canUndo();
    if (state.enabled) state.title = tr("Undo %1").arg(undoActionName()).trimmed();
  } else if (command == QLatin1String(S::redo)) {
    state.enabled = editable && canRedo();
    if (state.enabled) state.title = tr("Redo %1").arg(redoActionName()).trimmed();
  } else if (command == QLatin1String(S::cut) || command == QLatin1String(S::deleteSelection)) {
    state.enabled = editable && selected;
  } else if (command == QLatin1String(S::copy)) {
    state.enabled = selected;
  } else if (command == QLatin1String(S::paste)) {
    state.enabled = editable && canPaste();
  } else if (command == QLatin1String(S::selectAll)) {
    state.enabled = !model_.isEmpty();
  } else if (const auto trait = traitOfCommand(command)) {
    state.enabled = editable;
    state.checked = hasTrait(*trait);
  }
}

void TextView::performCommand(const QString& command, const QVariant&) {
  if (command == QLatin1String(S::undo)) undoEdit();
  else if (command == QLatin1String(S::redo)) redoEdit();
  else if (command == QLatin1String(S::cut)) cutSelection();
  else if (command == QLatin1String(S::copy)) copy();
  else if (command == QLatin1String(S::paste)) paste();
  else if (command == QLatin1String(S::deleteSelection)) replaceCharactersByUser(selectedRange(), QString(), tr("Delete"));
  else if (command == QLatin1String(S::selectAll)) selectWholeText();
  else if (const auto trait = traitOfCommand(command)) toggleTrait(*trait);
}

// ---- display

void TextView::changeDisplayOnly(const std::function<void()>& change) {
  const bool outer = projecting_;
  projecting_ = true;
  change();
  projecting_ = outer;
}

void TextView::projectAll() { projectAll(0); }

void TextView::projectAll(qsizetype around) {
  const bool outer = projecting_;
  projecting_ = true;
  parts_.show(model_, RunBreaks(runBreaksIn(model_.string(), 0, model_.length())), scale_, around);
  projecting_ = outer;
  shownAnew();
}

void TextView::showAround(qsizetype around) {
  const bool outer = projecting_;
  projecting_ = true;
  parts_.showAround(around);
  projecting_ = outer;
  shownAnew();
}

void TextView::scrollAround(qsizetype around) {
  const TextRange selection = selectedRange();
  showAround(around);
  keepTypingAttributes_ = true;
  showSelection(selection);
  keepTypingAttributes_ = false;
}

void TextView::shownAnew() {
  heldSelection_.reset();
  changeDisplayOnly([&] { setCurrentCharFormat(displayCharFormat(typingAttributes_, scale_)); });
  if (!searchHits_.empty()) showSearchHits(searchHits_, searchHitColor_);
  viewport()->update();
  scheduleParts();
  scrollBar_->textShownAnew();
}

void TextView::selectWholeText() { setSelectedRange({0, model_.length()}); }

std::pair<qsizetype, qsizetype> TextView::shownTextRange() const {
  const QRect shown = viewport()->rect();
  const qsizetype first = modelPosition(cursorForPosition(shown.topLeft()).position());
  const qsizetype last = modelPosition(cursorForPosition(shown.bottomRight()).position());
  return {first, std::max(first, last)};
}

void TextView::scheduleParts() {
  if (!partsTimer_->isActive()) partsTimer_->start(0);
}

void TextView::showNearParts() {
  const auto [first, last] = shownTextRange();
  if (!parts_.wantsStep(first, last)) {
    partsTimer_->stop();
    return;
  }
  const TextRange selection = selectedRange();
  const int scrolled = verticalScrollBar()->value();
  const bool outer = projecting_;
  projecting_ = true;
  const TextParts::Step step = parts_.step(first, last);
  projecting_ = outer;
  if (!step.changed) {
    partsTimer_->stop();
    return;
  }
  if (step.shownAnew) {
    // The same parts in a cleared document: the view keeps its place and the selection.
    changeDisplayOnly([&] { setCurrentCharFormat(displayCharFormat(typingAttributes_, scale_)); });
    document()->documentLayout()->blockBoundingRect(document()->lastBlock());
    if (parts_.holds(selection)) {
      QTextCursor cursor(document());
      cursor.setPosition(int(parts_.documentPosition(selection.location, selection.length > 0)));
      cursor.setPosition(documentPosition(selection.end()), QTextCursor::KeepAnchor);
      changeDisplayOnly([&] { setTextCursor(cursor); });
    }
    QMetaObject::invokeMethod(this, "_q_adjustScrollbars", Qt::DirectConnection);
    changeDisplayOnly([&] { verticalScrollBar()->setValue(scrolled + qRound(step.heightAbove)); });
  } else if (step.heightAbove != 0) {
    // What was added or dropped above what is shown: the view keeps its place. The scroll bar
    // takes the document's new height first (Qt tells it from the event loop after a small
    // change, at once after a large one, which may have cut the value to the new height).
    QMetaObject::invokeMethod(this, "_q_adjustScrollbars", Qt::DirectConnection);
    changeDisplayOnly([&] { verticalScrollBar()->setValue(scrolled + qRound(step.heightAbove)); });
  }
  keepSelection(selection);
  if (!searchHits_.empty()) showSearchHits(searchHits_, searchHitColor_);
  viewport()->update();
  scrollBar_->partsChanged();
}

}  // namespace brimwald
