#pragma once
// A small prompt inviting the user to review the application: an orange ground with a
// Cancel and a Continue button, run modally (ModalRunner::run) and ended with 0 for Cancel
// and 1 for Continue. Nothing in the application shows it yet.
//
// Main thread only.

#include <QDialog>

namespace brimwald {

class FlexibleBackgroundView;
class RoundedRectButton;

class RatingPromptViewController : public QDialog {
  Q_OBJECT
 public:
  static constexpr double kButtonHeightAdjustment = 4.0;

  explicit RatingPromptViewController(QWidget* parent = nullptr);

  void cancelButtonAction();
  void continueButtonAction();

  FlexibleBackgroundView* backgroundView() const { return background_; }
  RoundedRectButton* cancelButton() const { return cancel_; }
  RoundedRectButton* continueButton() const { return continue_; }

 private:
  FlexibleBackgroundView* background_ = nullptr;
  RoundedRectButton* cancel_ = nullptr;
  RoundedRectButton* continue_ = nullptr;
};

}  // namespace brimwald
