/*
 * Shows a preferences pane with a banner, an invitation and two buttons, one for a store review
 * and one for feedback. The constructor builds the fixed parts, while the banner waits for the
 * first viewDidAppear that finds a window. The content is hidden before the pane appears and shown
 * again through the main queue after the window has been resized. viewWillDisappear stops the
 * animation, and the next viewDidAppear restarts it on the same banner.
 */
#include "app/RatingPrefsViewController.h"

#include "app/DesktopServices.h"
#include "foundation/MainQueue.h"
#include "kit/AnimatedWorldView.h"
#include "kit/FontExtensions.h"
#include "kit/Localization.h"
#include "kit/Palette.h"
#include "kit/RoundedRectButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace brimwald {

namespace {

QString text(const char* key, const char* english, const char* comment = "") {
  return L(QStringLiteral("Application"), QString::fromLatin1(key), QString::fromUtf8(english),
           QString::fromUtf8(comment));
}

// The button starts without a parent; it gets one, and with it an owner, when its layout is added
// to the content view's layout.
RoundedRectButton* makeButton(const QString& title, const char* objectName) {
  auto* button = new RoundedRectButton(title);
  button->setObjectName(QString::fromLatin1(objectName));
  button->setHeightAdjustment(RatingPrefsViewController::kButtonHeightAdjustment);
  button->setMinimumSize(200, 36);
  button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return button;
}

}  // namespace

RatingPrefsViewController::RatingPrefsViewController(std::shared_ptr<const PrefsServices> services, QWidget* parent)
    : PrefsPane(std::move(services), parent) {
  // The parameter services has been moved into the base class and hides the accessor of the same
  // name, so this constructor has to write this->services().
  setObjectName(QStringLiteral("ratingPrefsPane"));
  contentView_ = new QWidget(this);
  contentView_->setObjectName(QStringLiteral("ratingContentView"));

  // The holder has its full height before any banner exists, so the layout keeps the banner's
  // place free and nothing shifts when it is added later.
  bannerHolder_ = new QWidget(contentView_);
  bannerHolder_->setFixedHeight(kBannerHeight);
  auto* bannerLayout = new QVBoxLayout(bannerHolder_);
  bannerLayout->setContentsMargins(0, 0, 0, 0);

  auto* invitation = new QLabel(text("rate-prefs.invitation",
                                     "Enjoying Brimwald? A review helps others find it, and your feedback helps make it better.",
                                     "Invites the user to review the application or to send feedback."));
  invitation->setObjectName(QStringLiteral("ratingInvitation"));
  invitation->setWordWrap(true);
  invitation->setAlignment(Qt::AlignCenter);

  rateButton_ = makeButton(text("rate-prefs.rate-button", "Write a Review"), "rateButton");
  rateButton_->setColor(Palette::brandOrangeColor());
  rateButton_->setHighlightColor(Palette::brandDarkOrangeColor());
  feedbackButton_ = makeButton(text("rate-prefs.feedback-button", "Send Feedback"), "feedbackButton");
  feedbackButton_->setColor(QColor::fromRgbF(0.7f, 0.7f, 0.7f));
  feedbackButton_->setHighlightColor(QColor::fromRgbF(0.55f, 0.55f, 0.55f));
  // White on the light grey reads as a disabled button: the title is dark.
  feedbackButton_->setTextColor(QColor::fromRgbF(0.15f, 0.15f, 0.15f));
  // Without a store page there is nothing to rate: feedback only.
  rateButton_->setVisible(!this->services().storeReviewAddress().isEmpty());
  connect(rateButton_, &QAbstractButton::clicked, this, [this] { buttonAction(rateButton_); });
  connect(feedbackButton_, &QAbstractButton::clicked, this, [this] { buttonAction(feedbackButton_); });

  auto* buttons = new QVBoxLayout;
  buttons->setSpacing(10);
  buttons->addWidget(rateButton_, 0, Qt::AlignHCenter);
  buttons->addWidget(feedbackButton_, 0, Qt::AlignHCenter);

  auto* content = new QVBoxLayout(contentView_);
  content->setContentsMargins(0, 0, 0, 20);
  content->setSpacing(16);
  content->addWidget(bannerHolder_);
  auto* lower = new QVBoxLayout;
  lower->setContentsMargins(24, 0, 24, 0);
  lower->setSpacing(16);
  lower->addWidget(invitation);
  lower->addLayout(buttons);
  content->addLayout(lower);
  content->addStretch(1);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(contentView_);
  recordInitialViewHeight();
}

// Keeps the content out of sight while viewDidAppear resizes the window; the block queued there
// shows it again.
void RatingPrefsViewController::viewWillAppear() { contentView_->hide(); }

void RatingPrefsViewController::viewDidAppear() {
  if (!paneWindow()) return;
  resizeWindowToPane();
  if (animatedView_) {
    animatedView_->startAnimation();
  } else {
    // Made once and kept: later appearances take the branch above. The width is read after
    // resizeWindowToPane, and the look and title are set before configureView.
    auto* banner = new AnimatedWorldView(QRect(0, 0, width(), kBannerHeight), bannerHolder_);
    banner->setObjectName(QStringLiteral("ratingBanner"));
    banner->setIsDay(false);
    banner->setRoundedCorners(false);
    // The key itself shows until a translation gives it words.
    banner->setTitleText(L(QString(), QStringLiteral("Rate Brimwald"), QString()));
    banner->configureView();
    bannerHolder_->layout()->addWidget(banner);
    animatedView_ = banner;
  }
  // The queued block may run after the pane is gone. It holds a QPointer to the content instead of
  // this, and then finds null and does nothing.
  const QPointer<QWidget> content(contentView_);
  services().mainQueue().dispatch([content] {
    if (content) content->show();
  });
}

void RatingPrefsViewController::viewWillDisappear() {
  if (animatedView_) animatedView_->stopAnimation();
}

// Both buttons arrive here and are told apart by pointer; another sender has no effect. The review
// address is fetched again at the click, and an empty one opens nothing.
void RatingPrefsViewController::buttonAction(QObject* sender) {
  if (sender == rateButton_) {
    const QString address = services().storeReviewAddress();
    if (!address.isEmpty())
      openWebAddressOrShowIt(address, L({}, QStringLiteral("Could Not Open the Review Page"),
                                        QStringLiteral("Could Not Open the Review Page")));
  } else if (sender == feedbackButton_) {
    sendFeedbackEmail();
  }
}

}  // namespace brimwald
