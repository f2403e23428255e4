#pragma once
// The Text preferences pane: the size at which note text is shown (a slider of steps 1 to 9,
// "EntryFontSizeConstant"), whether a note's first line is bold (the inverse of
// "UnboldFirstLineOfText") and the default font, colour and paragraph style of new note text,
// shown on a sample note text view and changed through the note editor's font popover in its
// preferences mode.
//
// Each time the tab shows, the controls are read again from the user defaults (a stored size
// of 0 or less shows 5) and the sample takes the default entry attributes, so changes made
// elsewhere (the General pane's factory reset) appear.
//
// Actions:
//   slider moved      stores the step, posts "EntryTextScaleChanged" (object: the pane)
//   bold box          stores "UnboldFirstLineOfText" (true when unticked); posts nothing
//   Change Font…      opens the font popover on the sample; every change there restyles the
//                     whole sample and stores it as the default entry attributes
//                     ("DefaultEntryFontChanged")
//   Restore Default   the application's text font at 12 points, black, the default paragraph
//                     style, no underline or strikethrough, stored and posted as above, and the
//                     sample restyled
//
// Main thread only.

#include "app/PrefsPane.h"
#include "kit/Popover.h"
#include "richtext/TextAttributes.h"

#include <QPointer>

class QCheckBox;
class QPushButton;
class QSlider;

namespace brimwald {

class ContentTextView;
class Popover;

class TextPrefsViewController : public PrefsPane {
  Q_OBJECT
 public:
  static constexpr int kDefaultSizeStep = 5;

  explicit TextPrefsViewController(std::shared_ptr<const PrefsServices> services, QWidget* parent = nullptr);

  void viewWillAppear() override;
  void viewDidAppear() override;

  void entryFontSizeSliderAction();
  void boldFirstLineButtonAction();
  void changeFontAction();
  void restoreDefaultFontAction();

  // The attributes the restore button stores.
  static Attributes restoredDefaultAttributes();

  QSlider* entryFontSizeSlider() const { return slider_; }
  QCheckBox* boldFirstLineButton() const { return boldFirstLine_; }
  ContentTextView* defaultFontTextView() const { return sample_; }
  QPushButton* changeFontButton() const { return changeFontButton_; }
  QPushButton* restoreDefaultFontButton() const { return restoreButton_; }
  // The font popover while it is open.
  Popover* fontPopover() const { return popover_; }

 private:
  void applyDefaultAttributesToSample();

  QSlider* slider_ = nullptr;
  QCheckBox* boldFirstLine_ = nullptr;
  ContentTextView* sample_ = nullptr;
  QPushButton* changeFontButton_ = nullptr;
  QPushButton* restoreButton_ = nullptr;
  QPointer<Popover> popover_;
  bool updatingControls_ = false;
};

}  // namespace brimwald
