#pragma once
// The font popover: family and face pop-ups, an editable size box, a colour well and four
// alignment segments working on one text view, in one of two modes.
//
// Note mode: the editor's body (NoteViewController::fontPanelRequested opens it with
// showForNote). The controls show the selection, or the typing attributes at an insertion
// point; font and colour changes to a selection are user edits of the text view (asked through
// shouldChangeText, reported by didChangeText, undone as "Set Font" / "Set Color"); at an
// insertion point they change the typing attributes only. A read-only text view (a note whose
// body cannot be read) refuses changes to its text, as it refuses typing.
//
// Preferences mode: the Text preferences' sample text view (showForPreferences). Every read and
// every change covers the whole sample; around each change the sample is made editable, and
// after it its text goes to the "store the default entry attributes" function the pane gives
// (the application's, which writes the user defaults and posts "DefaultEntryFontChanged"),
// then the sample is read-only again.
//
// The controls are read from the text once each time the popover appears; after that only
// the face pop-up (rebuilt by a family change, re-selected after a change with a family) and
// the alignment segments follow changes. Typed sizes are kept between 1 and 1000 points; 0,
// negative sizes, letters, NaN and infinity change nothing.
//
// Fonts, colours and alignments are the text's own values (Font, RgbaColor,
// ParagraphStyle::alignment); a default paragraph style counts as "no paragraph style", and
// text without a font stays without one. Main thread only.

#include "editor/FontManager.h"
#include "editor/TextView.h"

#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <vector>

class QComboBox;

namespace brimwald {

class Popover;

// The colour well: a swatch button; a click opens a menu of colours, and a colour picked there
// becomes the well's colour and is reported by colorChosen.
class FontPopoverColorWell : public QToolButton {
  Q_OBJECT
 public:
  explicit FontPopoverColorWell(QWidget* parent = nullptr);
  RgbaColor color() const { return color_; }
  void setColor(const RgbaColor& color);
  // As if the user picked the colour in the chooser.
  void chooseColor(const RgbaColor& color);

 signals:
  void colorChosen();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  RgbaColor color_;
};

// Four segments (0 left, 1 centre, 2 right, 3 justified; tag = index) of which at most one is
// selected, and possibly none. A click selects the segment and reports activated.
class FontPopoverAlignmentControl : public QWidget {
  Q_OBJECT
 public:
  explicit FontPopoverAlignmentControl(QWidget* parent = nullptr);
  // The selected segment, -1 when none is.
  int selectedSegment() const;
  void setSelected(bool selected, int segment);
  void selectSegmentWithTag(int tag);
  QToolButton* segmentButton(int segment) const { return buttons_.at(std::size_t(segment)); }

 signals:
  void activated();

 private:
  std::array<QToolButton*, 4> buttons_{};
};

class FontViewController : public QWidget {
  Q_OBJECT
 public:
  // What the controls show; an absent field is unknown or not the same over the whole range.
  struct Info {
    std::optional<Font> font;
    std::optional<QString> family;
    // Read from the text: the face name ("Bold"); after a change: the PostScript name applied
    // (or "").
    std::optional<QString> face;
    std::optional<double> size;
    std::optional<RgbaColor> color;
  };
  // One item of the face pop-up.
  struct Face {
    QString name;            // the item's title
    QString postscriptName;  // the face fonts are converted to
  };

  static constexpr std::array<double, 14> kSizes{9, 10, 11, 12, 13, 14, 18, 24, 36, 48, 64, 72, 96, 144};
  static constexpr double kMinimumTypedSize = 1;
  static constexpr double kMaximumTypedSize = 1000;
  static constexpr const char* kSetFontActionName = "Set Font";
  static constexpr const char* kSetColorActionName = "Set Color";

  explicit FontViewController(QWidget* parent = nullptr);
  ~FontViewController() override;

  // Set before the popover appears.
  void setTextView(TextView* textView) { textView_ = textView; }
  TextView* textView() const { return textView_; }
  void setForPreferences(bool forPreferences) { forPreferences_ = forPreferences; }
  bool forPreferences() const { return forPreferences_; }
  // Preferences mode: what stores the sample's text as the default entry attributes.
  void setStoreDefaultEntryAttributes(std::function<void(const AttributedString&)> store) {
    storeDefaultEntryAttributes_ = std::move(store);
  }

  // A new transient popover with a new controller for the text view, shown below anchorRect
  // of anchor; it deletes itself when closed.
  static Popover* showForNote(TextView* textView, QWidget* anchor, const QRect& anchorRect);
  static Popover* showForPreferences(TextView* sample, QWidget* anchor, const QRect& anchorRect,
                                     std::function<void(const AttributedString&)> storeDefaultEntryAttributes);

  // Reads the text into the controls (each time the controller is shown).
  void viewWillAppear();

  // ---- reading
  Info currentFontInfo() const;
  // Font, family, face and size of a text; colour is always absent.
  Info fontInfoOfText(const AttributedString& text) const;
  QString faceNameOfFont(const Font& font) const;
  std::optional<TextAlignment> alignmentInRange(TextRange range) const;
  void updateControls(const Info& info);
  void updateAlignmentControl();

  // ---- the controls' actions
  void familyAction();
  void faceAction();
  void sizeAction();
  void colorAction();
  void alignmentAction();

  // ---- changes
  void applyFont(const std::optional<QString>& family, const std::optional<QString>& face,
                 const std::optional<double>& size);
  // Converts every font run of range as one user edit; the font at the range's start after the
  // change (none when the text has none there or the text view refused the edit).
  std::optional<Font> convertFontsInRange(TextRange range, const std::optional<QString>& family,
                                          const std::optional<QString>& face, const std::optional<double>& size);
  void applyColor(const RgbaColor& color);
  std::optional<RgbaColor> applyColorInRange(TextRange range, const RgbaColor& color);

  // ---- state and controls (for the popover's owners and tests)
  const Info& lastFontInfo() const { return lastFontInfo_; }
  const std::vector<Face>& faces() const { return faces_; }
  QComboBox* familyButton() const { return familyButton_; }
  QComboBox* faceButton() const { return faceButton_; }
  QComboBox* sizeBox() const { return sizeBox_; }
  FontPopoverColorWell* colorWell() const { return colorWell_; }
  FontPopoverAlignmentControl* alignmentControl() const { return alignmentControl_; }
  // How sizes are written in the size box: at most two fraction digits, no trailing zeros.
  static QString formattedSize(double size);

 signals:
  // A font or colour change named its undo action ("Set Font", "Set Color"). The text view's
  // undo step of a change to the text carries that name; a change of the typing attributes
  // alone records no step.
  void undoActionNamed(const QString& name);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void setUpControls();
  void rebuildFaces(const QString& family);
  TextRange characterRange() const;
  TextRange paragraphRange() const;
  void beginPreferencesChange();
  void endPreferencesChange();
  Font convertedFont(Font font, const std::optional<QString>& family, const std::optional<QString>& face,
                     const std::optional<double>& size) const;
  bool changeAttributes(TextRange range, const std::function<void(Attributes&)>& edit, const QString& actionName);
  bool convertFonts(TextRange range, const std::optional<QString>& family, const std::optional<QString>& face,
                    const std::optional<double>& size);

  QComboBox* familyButton_ = nullptr;
  QComboBox* faceButton_ = nullptr;
  QComboBox* sizeBox_ = nullptr;
  FontPopoverColorWell* colorWell_ = nullptr;
  FontPopoverAlignmentControl* alignmentControl_ = nullptr;
  Info lastFontInfo_;
  std::vector<Face> faces_;
  QPointer<TextView> textView_;
  bool forPreferences_ = false;
  std::function<void(const AttributedString&)> storeDefaultEntryAttributes_;
};

}  // namespace brimwald
