#pragma once
// The Rate preferences pane: a night globe banner (AnimatedWorldView, 180 points high, square
// corners) titled by the key "Rate Brimwald", and two rounded buttons below it: one opens the
// store page where the user reviews the application, the other composes the feedback e-mail.
//
// The store page is a build setting (BRIMWALD_STORE_REVIEW_URL, https only, empty by
// default); while there is none the rate button is hidden and the pane offers feedback only.
//
// Each time the tab shows: the content is hidden, the window takes the pane's height, the
// banner is made (the first time) or its rotation resumes from where it stopped, and the
// content shows again on the next main-queue turn, once the window has its new frame. Leaving
// the tab stops the rotation, keeping its angle.
//
// Main thread only.

#include "app/PrefsPane.h"

#include "kit/AnimatedWorldView.h"

#include <QPointer>

namespace brimwald {

class AnimatedWorldView;
class RoundedRectButton;

class RatingPrefsViewController : public PrefsPane {
  Q_OBJECT
 public:
  static constexpr int kBannerHeight = 180;
  static constexpr double kButtonHeightAdjustment = 3.0;

  explicit RatingPrefsViewController(std::shared_ptr<const PrefsServices> services, QWidget* parent = nullptr);

  void viewWillAppear() override;
  void viewDidAppear() override;
  void viewWillDisappear() override;

  // Both buttons send this; any other sender does nothing.
  void buttonAction(QObject* sender);

  QWidget* contentView() const { return contentView_; }
  RoundedRectButton* rateButton() const { return rateButton_; }
  RoundedRectButton* feedbackButton() const { return feedbackButton_; }
  AnimatedWorldView* animatedView() const { return animatedView_; }

 private:
  QWidget* contentView_ = nullptr;
  QWidget* bannerHolder_ = nullptr;
  RoundedRectButton* rateButton_ = nullptr;
  RoundedRectButton* feedbackButton_ = nullptr;
  QPointer<AnimatedWorldView> animatedView_;
};

}  // namespace brimwald
