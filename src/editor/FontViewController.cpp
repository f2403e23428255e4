/*
 * Drives the popover that shows and changes the font, size, colour and alignment of a text view's
 * text. When it is shown, it reads the text or the typing attributes into an Info, fills the
 * controls from it and keeps it in lastFontInfo_. A choice in a control then runs the matching
 * action, which converts fonts or sets colour or alignment through the text view and brings the
 * typing attributes along. In preferences mode the range is the whole sample, which is unlocked
 * for one change, handed to the store callback and locked again. The text view and the mode must
 * be set before the popover is shown, since showing it reads them.
 */
#include "editor/FontViewController.h"

#include "kit/Localization.h"
#include "kit/Popover.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <cmath>

namespace brimwald {

namespace {

QString popoverText(const char* key, const char* english) {
  return L(QStringLiteral("NoteView"), QString::fromLatin1(key), QString::fromLatin1(english));
}

QColor toQColor(const RgbaColor& c) { return QColor(c.red, c.green, c.blue, c.alpha); }
// Colours built from hue and saturation are turned into RGB first, so that the four 8-bit channels
// come from one conversion.
RgbaColor fromQColor(const QColor& c) {
  const QColor rgb = c.toRgb();
  return RgbaColor{std::uint8_t(rgb.red()), std::uint8_t(rgb.green()), std::uint8_t(rgb.blue()),
                   std::uint8_t(rgb.alpha())};
}

// The colour the well starts with, and the one it shows for text that has no colour of its own.
constexpr RgbaColor kBlack{0, 0, 0, 255};

// "No paragraph style": the default style, which every character carries unless told otherwise.
bool hasParagraphStyle(const ParagraphStyle& style) { return !(style == ParagraphStyle{}); }

// Segment 0 left, 1 centre, 2 right, 3 justified; anything else (none selected) left.
TextAlignment alignmentOfSegment(int segment) {
  switch (segment) {
    case 1: return TextAlignment::Center;
    case 2: return TextAlignment::Right;
    case 3: return TextAlignment::Justified;
    // A selected segment of -1 (none checked) ends here too, so an alignment action always has a
    // value to apply.
    default: return TextAlignment::Left;
  }
}

// A template image of one alignment: four lines of text set that way.
QIcon alignmentIcon(int segment, const QColor& color) {
  const int size = 16;
  // 32 device pixels at a ratio of 2 give a 16 by 16 drawing area, so all coordinates below are in
  // that smaller space.
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setPen(QPen(color, 1.5, Qt::SolidLine, Qt::FlatCap));
  const std::array<double, 4> lengths{14, 9, 12, 8};
  for (int line = 0; line < 4; ++line) {
    const double y = 3.5 + line * 3;
    // Justified text has three full lines and a short last one: 14, 14, 14, 8. The other
    // alignments use the ragged lengths 14, 9, 12, 8.
    double length = segment == 3 && line < 3 ? 14 : lengths[std::size_t(line)];
    double x = 1;
    // The lines live between x = 1 and x = 15. The second line, 9 long, runs from 3.5 to 12.5 when
    // centred, from 6 to 15 when set right and from 1 to 10 when set left.
    if (segment == 1) x = 1 + (14 - length) / 2;
    if (segment == 2) x = 15 - length;
    painter.drawLine(QPointF(x, y), QPointF(x + length, y));
  }
  painter.end();
  return QIcon(pixmap);
}

// The colours the well offers: greys, then the hues in a dark, a middle and a light row.
const std::vector<RgbaColor>& wellColors() {
  static const std::vector<RgbaColor> colors = [] {
    std::vector<RgbaColor> list;
    // Six greys here, twelve hues from the two value rows and six light ones make 24 colours. Each
    // group is a multiple of six because the well lays its grid out six to a row; adding a single
    // colour would shift every row after it.
    for (int grey : {0, 64, 128, 170, 212, 255}) list.push_back({std::uint8_t(grey), std::uint8_t(grey), std::uint8_t(grey), 255});
    const std::array<int, 6> hues{0, 30, 55, 120, 210, 280};
    for (int value : {140, 220}) {
      for (int hue : hues) list.push_back(fromQColor(QColor::fromHsv(hue, 230, value)));
    }
    for (int hue : hues) list.push_back(fromQColor(QColor::fromHsv(hue, 90, 255)));
    return list;
  }();
  return colors;
}

// The size box's locale: the user's, without group separators ("1000", not "1,000").
QLocale sizeLocale() {
  // Used both to write and to read sizes, so a size the box shows can be typed back in the same
  // form.
  QLocale locale;
  locale.setNumberOptions(QLocale::OmitGroupSeparator);
  return locale;
}

}  // namespace

// ---- colour well

FontPopoverColorWell::FontPopoverColorWell(QWidget* parent) : QToolButton(parent), color_(kBlack) {
  setObjectName(QStringLiteral("colorWell"));
  setToolTip(popoverText("font-popover.tooltip.color", "Text colour"));
  setAccessibleName(popoverText("font-popover.accessible.color", "Colour"));
  setFixedSize(44, 26);
  // The chooser is a menu: a popup inside the popover's own popup, so the popover stays open.
  // It is shown without a nested event loop.
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("colorMenu"));
  auto* grid = new QWidget(menu);
  auto* layout = new QGridLayout(grid);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->setSpacing(4);
  const std::vector<RgbaColor>& colors = wellColors();
  for (std::size_t i = 0; i < colors.size(); ++i) {
    auto* swatch = new QToolButton(grid);
    swatch->setObjectName(QStringLiteral("colorSwatch%1").arg(i));
    swatch->setFixedSize(20, 20);
    swatch->setAutoRaise(false);
    swatch->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: 1px solid rgba(0,0,0,80); }")
                              .arg(toQColor(colors[i]).name()));
    // The handler keeps its own copy of the colour, so it does not depend on the loop's index or
    // on the list.
    const RgbaColor color = colors[i];
    connect(swatch, &QToolButton::clicked, this, [this, menu, color] {
      menu->close();
      chooseColor(color);
    });
    // Six swatches to a row: swatch 7 goes to row 1, column 1, which is the second hue (30) of the
    // dark row.
    layout->addWidget(swatch, int(i / 6), int(i % 6));
  }
  auto* action = new QWidgetAction(menu);
  action->setDefaultWidget(grid);
  menu->addAction(action);
  connect(this, &QToolButton::clicked, menu, [this, menu] { menu->popup(mapToGlobal(rect().bottomLeft())); });
}

// Changes only what the well shows and emits nothing, so the popover can show the text's colour
// without that counting as a choice. chooseColor() is the path that reports one.
void FontPopoverColorWell::setColor(const RgbaColor& color) {
  color_ = color;
  update();
}

void FontPopoverColorWell::chooseColor(const RgbaColor& color) {
  // The colour is stored before the signal goes out, because colorAction() reads it back from the
  // well.
  setColor(color);
  emit colorChosen();
}

void FontPopoverColorWell::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Moved in by half a pixel so that the one-pixel outline falls on whole pixels instead of being
  // smeared over two, and is not cut off at the edge.
  const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QColor(0, 0, 0, isDown() ? 140 : 90));
  painter.setBrush(palette().button());
  painter.drawRoundedRect(frame, 4, 4);
  const QRectF swatch = frame.adjusted(5, 5, -5, -5);
  // A checkerboard under translucent colours.
  if (color_.alpha < 255) {
    // White all over, then grey in the upper left and lower right quarters, gives a board of two
    // by two fields. The colour is painted over it below with its own alpha.
    painter.fillRect(swatch, Qt::white);
    painter.fillRect(QRectF(swatch.topLeft(), swatch.size() / 2), QColor(200, 200, 200));
    painter.fillRect(QRectF(swatch.center(), swatch.size() / 2), QColor(200, 200, 200));
  }
  painter.setPen(QColor(0, 0, 0, 60));
  painter.setBrush(toQColor(color_));
  painter.drawRect(swatch);
}

// ---- alignment segments

FontPopoverAlignmentControl::FontPopoverAlignmentControl(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("alignmentControl"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  const std::array<QString, 4> names{popoverText("font-popover.alignment.left", "Align Left"),
                                     popoverText("font-popover.alignment.center", "Center"),
                                     popoverText("font-popover.alignment.right", "Align Right"),
                                     popoverText("font-popover.alignment.justified", "Justify")};
  for (int segment = 0; segment < 4; ++segment) {
    auto* button = new QToolButton(this);
    button->setObjectName(QStringLiteral("alignmentSegment%1").arg(segment));
    button->setCheckable(true);
    button->setIcon(alignmentIcon(segment, palette().color(QPalette::ButtonText)));
    button->setIconSize(QSize(16, 16));
    button->setFixedSize(30, 26);
    button->setToolTip(names[std::size_t(segment)]);
    button->setAccessibleName(names[std::size_t(segment)]);
    connect(button, &QToolButton::clicked, this, [this, segment] {
      // A click toggles a checkable button, so clicking the segment that is already on would
      // switch it off. Setting all four again leaves exactly the clicked one checked. setChecked()
      // does not emit clicked, so this does not call itself.
      for (int other = 0; other < 4; ++other) setSelected(other == segment, other);
      emit activated();
    });
    buttons_[std::size_t(segment)] = button;
    layout->addWidget(button);
  }
}

int FontPopoverAlignmentControl::selectedSegment() const {
  for (int segment = 0; segment < 4; ++segment) {
    if (buttons_[std::size_t(segment)]->isChecked()) return segment;
  }
  // No segment is checked while the paragraphs have different alignments or none of their own.
  return -1;
}

void FontPopoverAlignmentControl::setSelected(bool selected, int segment) {
  if (segment < 0 || segment > 3) return;
  buttons_[std::size_t(segment)]->setChecked(selected);
}

void FontPopoverAlignmentControl::selectSegmentWithTag(int tag) {
  // Checks one segment and clears the other three; a tag outside 0 to 3 clears them all.
  for (int segment = 0; segment < 4; ++segment) setSelected(segment == tag, segment);
}

// ---- the popover

FontViewController::FontViewController(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("FontViewController"));
  familyButton_ = new QComboBox(this);
  familyButton_->setObjectName(QStringLiteral("familyButton"));
  familyButton_->setAccessibleName(popoverText("font-popover.accessible.family", "Font family"));
  familyButton_->setMinimumContentsLength(18);
  familyButton_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  familyButton_->setMaxVisibleItems(20);

  faceButton_ = new QComboBox(this);
  faceButton_->setObjectName(QStringLiteral("faceButton"));
  faceButton_->setAccessibleName(popoverText("font-popover.accessible.face", "Typeface"));
  faceButton_->setMinimumContentsLength(12);
  faceButton_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);

  sizeBox_ = new QComboBox(this);
  sizeBox_->setObjectName(QStringLiteral("sizeBox"));
  sizeBox_->setAccessibleName(popoverText("font-popover.accessible.size", "Size"));
  sizeBox_->setEditable(true);
  // A typed size is applied but not added to the list, which keeps to kSizes.
  sizeBox_->setInsertPolicy(QComboBox::NoInsert);
  sizeBox_->setMinimumContentsLength(5);
  sizeBox_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  sizeBox_->setMaxVisibleItems(int(kSizes.size()));
  // No inline completion: typing "1" and Enter means 1 point, not the 10 of the list.
  sizeBox_->setCompleter(nullptr);

  colorWell_ = new FontPopoverColorWell(this);
  alignmentControl_ = new FontPopoverAlignmentControl(this);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(8);
  auto* fontRow = new QHBoxLayout;
  fontRow->setSpacing(6);
  fontRow->addWidget(familyButton_, 3);
  fontRow->addWidget(faceButton_, 2);
  layout->addLayout(fontRow);
  auto* styleRow = new QHBoxLayout;
  styleRow->setSpacing(6);
  styleRow->addWidget(sizeBox_);
  styleRow->addWidget(colorWell_);
  styleRow->addStretch(1);
  styleRow->addWidget(alignmentControl_);
  layout->addLayout(styleRow);

  // The boxes are filled before the signals are connected. Later refreshes do not set off actions
  // either: the combo boxes are connected through activated, which is emitted for the user's
  // choices and not for setCurrentIndex().
  setUpControls();

  connect(familyButton_, &QComboBox::activated, this, [this] { familyAction(); });
  connect(faceButton_, &QComboBox::activated, this, [this] { faceAction(); });
  // A size is taken when picked from the list or entered (a typed size that is in the list is
  // reported both ways; the second finds it applied already).
  connect(sizeBox_, &QComboBox::activated, this, [this] { sizeAction(); });
  connect(sizeBox_->lineEdit(), &QLineEdit::returnPressed, this, [this] { sizeAction(); });
  connect(colorWell_, &FontPopoverColorWell::colorChosen, this, [this] { colorAction(); });
  connect(alignmentControl_, &FontPopoverAlignmentControl::activated, this, [this] { alignmentAction(); });
}

FontViewController::~FontViewController() = default;

void FontViewController::setUpControls() {
  familyButton_->clear();
  familyButton_->addItems(FontManager::shared().availableFontFamilies());
  // Adding items to an empty combo box selects the first one; nothing may look chosen until
  // updateControls() has read the text.
  familyButton_->setCurrentIndex(-1);
  sizeBox_->clear();
  for (double size : kSizes) sizeBox_->addItem(formattedSize(size), size);
  sizeBox_->setCurrentIndex(-1);
  sizeBox_->setEditText(QString());
}

// Writes two decimals and then strips what is not needed: 12 goes from "12.00" over "12." to "12",
// and 12.5 from "12.50" to "12.5". Zeros are cut only when there is a decimal point, and the
// cutting stops at it, so 10 stays "10".
QString FontViewController::formattedSize(double size) {
  QString written = sizeLocale().toString(size, 'f', 2);
  const QString point = sizeLocale().decimalPoint();
  if (written.contains(point)) {
    while (written.endsWith(u'0')) written.chop(1);
    if (written.endsWith(point)) written.chop(point.size());
  }
  return written;
}

Popover* FontViewController::showForNote(TextView* textView, QWidget* anchor, const QRect& anchorRect) {
  auto* popover = new Popover(anchor);
  auto* controller = new FontViewController;
  // The text view has to be in place before show(), because the show event fills the controls from
  // it.
  controller->setTextView(textView);
  popover->setContentWidget(controller);
  // The popover goes away by itself after closing, so a caller must not use the returned pointer
  // once didClose has been emitted and control is back in the event loop.
  QObject::connect(popover, &Popover::didClose, popover, &QObject::deleteLater);
  popover->show(anchorRect, anchor, PopoverEdge::Below);
  return popover;
}

Popover* FontViewController::showForPreferences(TextView* sample, QWidget* anchor, const QRect& anchorRect,
                                                std::function<void(const AttributedString&)> store) {
  auto* popover = new Popover(anchor);
  auto* controller = new FontViewController;
  controller->setTextView(sample);
  // Must be set before show() as well: it makes the first reading cover the whole sample instead
  // of its selection.
  controller->setForPreferences(true);
  controller->setStoreDefaultEntryAttributes(std::move(store));
  popover->setContentWidget(controller);
  QObject::connect(popover, &Popover::didClose, popover, &QObject::deleteLater);
  popover->show(anchorRect, anchor, PopoverEdge::Below);
  return popover;
}

void FontViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system, for example when a minimised window
  // returns. The controls are read anew only when the program itself shows the popover.
  if (!event->spontaneous()) viewWillAppear();
}

void FontViewController::viewWillAppear() {
  const Info info = currentFontInfo();
  updateControls(info);
  // Kept as the state to compare with: sizeAction() skips a size that equals the one recorded
  // here.
  lastFontInfo_ = info;
}

// ---- reading

TextRange FontViewController::characterRange() const {
  if (forPreferences_) return {0, textView_->textStorage().length()};
  return textView_->rangeForUserCharacterAttributeChange();
}

TextRange FontViewController::paragraphRange() const {
  if (forPreferences_) return {0, textView_->textStorage().length()};
  return textView_->rangeForUserParagraphAttributeChange();
}

// With a selection, the values come from the selected text; otherwise from the typing attributes.
// A value left empty makes its control show no choice. Without a text view, a valid range or a
// typing font, the whole Info stays empty.
FontViewController::Info FontViewController::currentFontInfo() const {
  Info info;
  if (!textView_) return info;
  const AttributedString& storage = textView_->textStorage();
  const TextRange range = characterRange();
  if (range.location < 0) return info;
  if (range.length >= 1 && range.end() <= storage.length()) {
    info = fontInfoOfText(storage.substring(range));
    // Colours are not compared over the selection: the well shows the colour of its first
    // character.
    info.color = storage.attributesAt(range.location).foregroundColor;
    return info;
  }
  const Attributes& typing = textView_->typingAttributes();
  if (!typing.font) return info;
  info.font = typing.font;
  if (!typing.font->family.isEmpty()) info.family = typing.font->family;
  info.face = faceNameOfFont(*typing.font);
  info.size = typing.font->pointSize;
  info.color = typing.foregroundColor;
  return info;
}

FontViewController::Info FontViewController::fontInfoOfText(const AttributedString& text) const {
  Info result;
  if (text.isEmpty()) return result;
  struct RunValues {
    std::optional<Font> font;
    std::optional<QString> family, face;
    std::optional<double> size;
  };
  const auto valuesAt = [&](qsizetype index) {
    RunValues values;
    const std::optional<Font>& font = text.attributesAt(index).font;
    if (font) {
      values.font = font;
      if (!font->family.isEmpty()) values.family = font->family;
      values.face = faceNameOfFont(*font);
      values.size = font->pointSize;
    }
    return values;
  };
  qsizetype index = 0;
  RunValues first = valuesAt(0);
  // Only changes of font end a run here, so text that merely changes colour is passed over in one
  // step.
  index = text.effectiveRange(AttributeKey::Font, 0).end();
  while (index < text.length()) {
    const RunValues run = valuesAt(index);
    bool differed = false;
    const auto compare = [&differed](auto& kept, const auto& other) {
      if (kept != other) {
        // An emptied value means that the selection is mixed in it. For a 12 point bold run
        // followed by a 12 point regular run of the same family, font and face are emptied while
        // family and size stay.
        kept.reset();
        differed = true;
      }
    };
    // Values already absent stay absent; an absent value never equals a present one.
    if (first.font || run.font) compare(first.font, run.font);
    if (first.family || run.family) compare(first.family, run.family);
    if (first.face || run.face) compare(first.face, run.face);
    if (first.size || run.size) compare(first.size, run.size);
    if (differed) break;
    const qsizetype next = text.effectiveRange(AttributeKey::Font, index).end();
    // The end of a run must lie beyond the current index; without this check a run that did not
    // advance would keep the loop going for ever.
    if (next <= index) break;
    index = next;
  }
  result.font = first.font;
  result.family = first.family;
  result.face = first.face;
  result.size = first.size;
  return result;
}

// The title the face pop-up uses for a font, found by looking for the font's PostScript name among
// the members of its family. If neither that name nor the installed font standing for it is a
// member, the first member's title is used. A font without a family, or a family without members,
// gives an empty name.
QString FontViewController::faceNameOfFont(const Font& font) const {
  if (font.family.isEmpty()) return {};
  const FontManager& manager = FontManager::shared();
  // This refers into the manager's own cache. The manager calls below look up members of this same
  // family only, which is cached by now, so they add no entry that could move the list. A lookup
  // of another family or a reload() here could leave the reference dangling.
  const std::vector<FontMember>& members = manager.availableMembersOfFontFamily(font.family);
  if (members.empty()) return {};
  const auto faceNamed = [&members](const QString& postscriptName) {
    QString face;
    for (const FontMember& member : members) {
      if (member.postscriptName == postscriptName) face = member.faceName;
    }
    return face;
  };
  const QString postscriptName = manager.postScriptNameOfFont(font);
  QString face = faceNamed(postscriptName);
  // A face as another system names it ("Helvetica-Bold" in "Helvetica", which stands for an
  // installed family here) is the installed face that stands for it.
  if (face.isEmpty()) {
    if (const std::optional<Font> installed = manager.fontWithPostScriptName(postscriptName, font.pointSize)) {
      face = faceNamed(installed->face);
    }
  }
  if (face.isEmpty()) face = members.front().faceName;
  return face;
}

// The one alignment the paragraphs in the range share, or none when they differ. Runs with the
// default style neither count nor conflict: a default run followed by a centred one gives centre.
std::optional<TextAlignment> FontViewController::alignmentInRange(TextRange range) const {
  if (!textView_) return std::nullopt;
  const ParagraphStyle& typingStyle = textView_->typingAttributes().paragraphStyle;
  // At an insertion point the typing style decides, as it stands. This is the one way Natural can
  // be returned; alignments read from the text are turned into left or right below.
  if (range.length == 0 && hasParagraphStyle(typingStyle)) return typingStyle.alignment;
  const AttributedString& storage = textView_->textStorage();
  if (storage.isEmpty()) return std::nullopt;
  qsizetype start = range.location;
  // At the end of the text there is no character at the location, so the one before it is read:
  // location 10 in a text of 10 characters starts at 9.
  if (start >= storage.length()) start = range.location - 1;
  if (start < 0 || start >= range.end() || start >= storage.length()) return std::nullopt;

  std::optional<TextAlignment> result;
  qsizetype index = start;
  while (index < storage.length()) {
    const ParagraphStyle& style = storage.attributesAt(index).paragraphStyle;
    const TextRange run = storage.effectiveRange(AttributeKey::ParagraphStyle, index);
    if (hasParagraphStyle(style)) {
      TextAlignment alignment = style.alignment;
      // The control has no segment for Natural, so it is shown as the side the paragraph's writing
      // direction starts from.
      if (alignment == TextAlignment::Natural) {
        alignment = style.baseWritingDirection == WritingDirection::RightToLeft ? TextAlignment::Right
                                                                                  : TextAlignment::Left;
      }
      if (!result) {
        result = alignment;
      } else if (*result != alignment) {
        return std::nullopt;
      }
    }
    const qsizetype next = run.end();
    if (next <= index || next >= range.end()) break;
    index = next;
  }
  return result;
}

// Fills the pop-up and faces_ together. The pop-up holds only titles, and faces_ is where an
// action finds the PostScript name behind a title, so the two must not be changed apart.
void FontViewController::rebuildFaces(const QString& family) {
  faceButton_->clear();
  faces_.clear();
  for (const FontMember& member : FontManager::shared().availableMembersOfFontFamily(family)) {
    faceButton_->addItem(member.faceName);
    faces_.push_back(Face{member.faceName, member.postscriptName});
  }
  faceButton_->setCurrentIndex(-1);
}

void FontViewController::updateControls(const Info& info) {
  int familyIndex = info.family ? familyButton_->findText(*info.family) : -1;
  // A name that stands for an installed family ("Sans Serif") shows that family.
  if (info.family && familyIndex < 0) {
    const QString resolved = FontManager::shared().resolvedFamily(*info.family);
    if (!resolved.isEmpty()) familyIndex = familyButton_->findText(resolved);
  }
  familyButton_->setCurrentIndex(familyIndex);
  faceButton_->clear();
  faces_.clear();
  if (info.family) {
    rebuildFaces(*info.family);
    faceButton_->setCurrentIndex(info.face ? faceButton_->findText(*info.face) : -1);
  }
  sizeBox_->setCurrentIndex(-1);
  // Changing the index of an editable box also rewrites its text, so the size is written after the
  // index has been cleared. This way a size that is not in the list can be shown too.
  sizeBox_->setEditText(info.size ? formattedSize(*info.size) : QString());
  colorWell_->setColor(info.color.value_or(kBlack));
  updateAlignmentControl();
}

void FontViewController::updateAlignmentControl() {
  if (!textView_) return;
  // Reads the selection itself, not the wider paragraph range that alignmentAction() changes.
  const TextRange range =
      forPreferences_ ? TextRange{0, textView_->textStorage().length()} : textView_->selectedRange();
  const std::optional<TextAlignment> alignment = alignmentInRange(range);
  if (!alignment) {
    for (int segment = 0; segment < 4; ++segment) alignmentControl_->setSelected(false, segment);
    return;
  }
  switch (*alignment) {
    case TextAlignment::Left: alignmentControl_->selectSegmentWithTag(0); break;
    case TextAlignment::Center: alignmentControl_->selectSegmentWithTag(1); break;
    case TextAlignment::Right: alignmentControl_->selectSegmentWithTag(2); break;
    case TextAlignment::Justified: alignmentControl_->selectSegmentWithTag(3); break;
    case TextAlignment::Natural: break;  // keeps what the segments show
  }
}

// ---- actions

void FontViewController::familyAction() {
  const int index = familyButton_->currentIndex();
  if (index < 0) return;
  const QString family = familyButton_->itemText(index);
  // The new faces come first, with none selected. applyFont() then finds no face left over from
  // the old family and keeps the member nearest in weight and slant, whose title it selects in
  // this list.
  rebuildFaces(family);
  applyFont(family, std::nullopt, std::nullopt);
}

void FontViewController::faceAction() {
  const int index = faceButton_->currentIndex();
  if (index < 0) return;
  const QString title = faceButton_->itemText(index);
  QString face;
  for (const Face& entry : faces_) {
    if (entry.name == title) {
      face = entry.postscriptName;
      break;
    }
  }
  applyFont(std::nullopt, face, std::nullopt);
}

void FontViewController::sizeAction() {
  const QString typed = sizeBox_->currentText().trimmed();
  bool ok = false;
  double value = sizeLocale().toDouble(typed, &ok);
  // A number the user's locale cannot read gets a second try with a plain decimal point.
  if (!ok) value = QLocale::c().toDouble(typed, &ok);
  // Letters, NaN and infinity are no size; nor is 0 or less.
  if (!ok || !std::isfinite(value) || value <= 0) return;
  // The box shows at most two fraction digits, and a huge size would stall the layout.
  value = std::round(value * 100) / 100;
  // Clamping comes after rounding, because rounding can turn a small positive size into 0 (0.004
  // does), which the lower bound then lifts. A typed 12.346 becomes 12.35, and the box is
  // rewritten below to show the size really used.
  value = std::clamp(value, kMinimumTypedSize, kMaximumTypedSize);
  if (formattedSize(value) != typed) sizeBox_->setEditText(formattedSize(value));
  if (lastFontInfo_.size && *lastFontInfo_.size == value) return;
  applyFont(std::nullopt, std::nullopt, value);
}

void FontViewController::colorAction() { applyColor(colorWell_->color()); }

// Sets the alignment of the paragraphs the user's change applies to, then reads the control back
// from the text. If the text view did not take the change, the segments return to what the text
// has.
void FontViewController::alignmentAction() {
  if (!textView_) return;
  beginPreferencesChange();
  const TextAlignment alignment = alignmentOfSegment(alignmentControl_->selectedSegment());
  const TextRange range = paragraphRange();
  const Attributes& typing = textView_->typingAttributes();
  // With no characters in the range, the alignment is also put into the typing style, but only
  // when that style differs from the default one.
  if (range.length == 0 && hasParagraphStyle(typing.paragraphStyle)) {
    Attributes copy = typing;
    copy.paragraphStyle.alignment = alignment;
    textView_->setTypingAttributes(copy);
  }
  // A user edit of the text view (asked and reported like typing), so that the note is saved.
  if (!textView_->isReadOnly()) {
    const TextRange selection = textView_->selectedRange();
    textView_->setAlignment(alignment, range);
    // The selection is put back only if it moved, so an unchanged one is not set a second time.
    if (textView_->selectedRange() != selection) textView_->setSelectedRange(selection);
  }
  updateAlignmentControl();
  endPreferencesChange();
}

// ---- changes

void FontViewController::beginPreferencesChange() {
  if (forPreferences_ && textView_) textView_->setReadOnly(false);
}

void FontViewController::endPreferencesChange() {
  if (!forPreferences_ || !textView_) return;
  // The whole sample is handed over with its new attributes, after the change is complete and
  // before the sample is locked again.
  if (storeDefaultEntryAttributes_) storeDefaultEntryAttributes_(textView_->textStorage());
  textView_->setReadOnly(true);
}

// The order matters. Converting to a family picks the member nearest in weight and slant and would
// replace a face set earlier, so the face comes after it. The size is carried through both steps
// and replaced last. A face that cannot be found leaves the font as the earlier step made it.
Font FontViewController::convertedFont(Font font, const std::optional<QString>& family,
                                       const std::optional<QString>& face, const std::optional<double>& size) const {
  const FontManager& manager = FontManager::shared();
  if (family) font = manager.convertFontToFamily(font, *family);
  if (face) {
    if (std::optional<Font> converted = manager.convertFontToFace(font, *face)) font = *converted;
  }
  if (size) font = manager.convertFontToSize(font, *size);
  return font;
}

// The shared path for font and colour changes to existing text. False means that the text was not
// changed, and the callers then fall back to the typing attributes or report no result. textView_
// must not be null here.
bool FontViewController::changeAttributes(TextRange range, const std::function<void(Attributes&)>& edit,
                                          const QString& actionName) {
  // The text view shows the changed range anew, which drops its selection: the user keeps
  // working on the same one.
  // A text view the user cannot edit refuses every change, as it refuses typing.
  if (textView_->isReadOnly()) return false;
  const TextRange selection = textView_->selectedRange();
  const bool changed = textView_->changeAttributesByUser(range, edit, actionName);
  if (textView_->selectedRange() != selection) textView_->setSelectedRange(selection);
  return changed;
}

bool FontViewController::convertFonts(TextRange range, const std::optional<QString>& family,
                                      const std::optional<QString>& face, const std::optional<double>& size) {
  if (!textView_ || range.length <= 0) return false;
  // Each font run is converted on its own and keeps what the conversion leaves of its traits;
  // text without a font stays without one.
  return changeAttributes(
      range,
      [&](Attributes& attributes) {
        if (attributes.font) attributes.font = convertedFont(*attributes.font, family, face, size);
      },
      QString::fromLatin1(kSetFontActionName));
}

// The result is the font of the range's first character after the change; later runs may have
// other fonts. It is empty when nothing was changed, and also when that character has no font.
std::optional<Font> FontViewController::convertFontsInRange(TextRange range, const std::optional<QString>& family,
                                                            const std::optional<QString>& face,
                                                            const std::optional<double>& size) {
  if (!textView_ || !convertFonts(range, family, face, size)) return std::nullopt;
  return textView_->textStorage().attributesAt(range.location).font;
}

// Applies one choice (the other two arguments are empty) to the selection, and makes the result
// the typing font so that new text matches. At an insertion point, or when the selection was not
// changed, only the typing font is converted.
void FontViewController::applyFont(const std::optional<QString>& family, const std::optional<QString>& face,
                                   const std::optional<double>& size) {
  if (!textView_) return;
  beginPreferencesChange();
  const TextRange range = characterRange();
  if (range.location >= 0) {
    Attributes typing = textView_->typingAttributes();
    const AttributedString& storage = textView_->textStorage();
    std::optional<Font> newFont;
    std::optional<QString> familyUsed = family;
    std::optional<QString> faceUsed = face;
    if (range.length > 0 && convertFonts(range, family, face, size)) {
      newFont = storage.attributesAt(range.location).font;
    } else if (typing.font) {
      // An insertion point, or a selection the text view kept as it was: the typing font,
      // converted from the font the text has there.
      std::optional<Font> base;
      if (range.length > 0) {
        base = storage.attributesAt(range.location).font;
      } else if (range.location >= 1) {
        // New text continues what stands before the insertion point: at location 5 the font of
        // character 4 is the base. At the start of the text there is none before it, so the typing
        // font serves.
        base = storage.attributesAt(range.location - 1).font;
      } else {
        base = typing.font;
      }
      if (base) {
        const FontManager& manager = FontManager::shared();
        Font font = *base;
        // What the user did not choose now is taken from what the pop-ups show. Entering a size
        // while they show "DejaVu Sans" and "Bold" gives that family and face in the new size.
        if (!familyUsed && familyButton_->currentIndex() >= 0) {
          familyUsed = familyButton_->itemText(familyButton_->currentIndex());
        }
        if (familyUsed) font = manager.convertFontToFamily(font, *familyUsed);
        if (!faceUsed && faceButton_->currentIndex() >= 0) {
          const QString title = faceButton_->itemText(faceButton_->currentIndex());
          // If the title is not in faces_, the name stays empty. convertFontToFace() answers an
          // empty name with no font, and the family's font is kept.
          faceUsed = QString();
          for (const Face& entry : faces_) {
            if (entry.name == title) {
              faceUsed = entry.postscriptName;
              break;
            }
          }
        }
        if (faceUsed) {
          if (std::optional<Font> converted = manager.convertFontToFace(font, *faceUsed)) font = *converted;
        }
        if (size) font = manager.convertFontToSize(font, *size);
        newFont = font;
      }
    }
    emit undoActionNamed(QString::fromLatin1(kSetFontActionName));
    // newFont is still empty when the typing attributes had no font and no text was converted, or
    // when the base character has none. The typing font is then empty as well: no font is made up
    // for text without one.
    typing.font = newFont;
    textView_->setTypingAttributes(typing);
    lastFontInfo_.font = newFont;
    lastFontInfo_.family = familyUsed;
    lastFontInfo_.face = faceUsed;
    // Only a size chosen in this call is recorded. After a family or face change this is empty, so
    // the next size entered is applied without being compared to an older one.
    lastFontInfo_.size = size;
    if (family && newFont) {
      // The family conversion picked the face, and the pop-up was rebuilt with nothing selected,
      // so the title is looked up from the resulting font.
      faceButton_->setCurrentIndex(faceButton_->findText(faceNameOfFont(*newFont)));
    }
  }
  endPreferencesChange();
}

// Colours a range of text without touching the typing attributes. The answer is the colour its
// first character has afterwards, or none when the range is empty or the change was not made.
std::optional<RgbaColor> FontViewController::applyColorInRange(TextRange range, const RgbaColor& color) {
  if (!textView_ || range.length <= 0) return std::nullopt;
  const bool changed = changeAttributes(
      range, [&](Attributes& attributes) { attributes.foregroundColor = color; },
      QString::fromLatin1(kSetColorActionName));
  if (!changed) return std::nullopt;
  return textView_->textStorage().attributesAt(range.location).foregroundColor;
}

void FontViewController::applyColor(const RgbaColor& color) {
  if (!textView_) return;
  beginPreferencesChange();
  const TextRange range = characterRange();
  if (range.location >= 0) {
    Attributes typing = textView_->typingAttributes();
    // The chosen colour stands for an insertion point and for a change that was not made; after a
    // successful change it is replaced by what the text really holds.
    std::optional<RgbaColor> newColor = color;
    // A selection the text view refused to change keeps its colours: only the typing colour
    // changes then.
    if (range.length > 0 && changeAttributes(
                                range, [&](Attributes& attributes) { attributes.foregroundColor = color; },
                                QString::fromLatin1(kSetColorActionName))) {
      newColor = textView_->textStorage().attributesAt(range.location).foregroundColor;
    }
    emit undoActionNamed(QString::fromLatin1(kSetColorActionName));
    // Set after the text has been changed, from the copy taken before it, so the other typing
    // attributes return to what they were and only the colour is new.
    typing.foregroundColor = newColor;
    textView_->setTypingAttributes(typing);
    lastFontInfo_.color = newColor;
  }
  endPreferencesChange();
}

}  // namespace brimwald
