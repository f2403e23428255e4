#include "app/PrefsPane.h"

#include "app/DesktopServices.h"
#include "foundation/Clock.h"
#include "foundation/MainQueue.h"
#include "kit/UserDefaults.h"
#include "kit/ViewExtensions.h"
#include "sync/Cloud.h"

#include <QLayout>
#include <QScreen>
#include <QUrl>

#include <algorithm>

#ifndef BRIMWALD_STORE_REVIEW_URL
#define BRIMWALD_STORE_REVIEW_URL ""
#endif

namespace brimwald {

QString storeReviewAddressBuildSetting() { return QString::fromUtf8(BRIMWALD_STORE_REVIEW_URL); }

bool isUsableStoreReviewAddress(const QString& address) {
  if (address.isEmpty()) return false;
  return isAllowedWebAddress(QUrl(address, QUrl::StrictMode));
}

PrefsServices::PrefsServices(PrefsDependencies dependencies)
    : defaults_(dependencies.defaults ? dependencies.defaults : &UserDefaults::standard()),
      mainQueue_(dependencies.mainQueue ? std::move(dependencies.mainQueue) : MainQueue::instance()),
      clock_(dependencies.clock ? std::move(dependencies.clock) : SystemClock::shared()),
      engine_(std::move(dependencies.engine)),
      storeReviewAddress_(dependencies.storeReviewAddress.value_or(storeReviewAddressBuildSetting())),
      screenArea_(std::move(dependencies.screenArea)) {
  if (!isUsableStoreReviewAddress(storeReviewAddress_)) storeReviewAddress_.clear();
}

Cloud& PrefsServices::engine() const { return engine_ ? engine_() : Cloud::shared(); }

std::optional<QRect> PrefsServices::screenArea(const QWidget& window) const {
  if (screenArea_) return screenArea_(window);
  if (QScreen* screen = window.screen()) return screen->availableGeometry();
  return std::nullopt;
}

QRect paneWindowFrame(const QRect& windowFrame, int contentHeight, int titlebarHeight,
                      const std::optional<QRect>& screenArea) {
  const int height = contentHeight + titlebarHeight;
  int top = windowFrame.top();
  if (screenArea && screenArea->isValid()) {
    // Bottom edge (exclusive) at most 12 points above the bottom of the available area.
    const int lowestBottom = screenArea->top() + screenArea->height() - kPaneWindowBottomMargin;
    if (top + height > lowestBottom) top = lowestBottom - height;
    // Taller than the screen allows: the title bar stays reachable.
    top = std::max(top, screenArea->top());
  }
  return QRect(windowFrame.left(), top, windowFrame.width(), height);
}

PrefsPane::PrefsPane(std::shared_ptr<const PrefsServices> services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {}

void PrefsPane::viewDidAppear() {}

void PrefsPane::recordInitialViewHeight() {
  // Measured as drawn: with the style's fonts and metrics.
  ensurePolished();
  if (QLayout* layout = this->layout()) layout->activate();
  // Wrapped texts are measured at the width the pane gets in the window (the window's less what
  // the container adds at the sides), not at their own narrower guess: measured wider, a
  // reason that needs one more line there would be cut.
  const int width = kPrefsWindowWidth - (chromeWidth_ ? chromeWidth_() : 0);
  initialViewHeight_ = hasHeightForWidth() ? heightForWidth(width) : sizeHint().height();
}

QWidget* PrefsPane::paneWindow() const {
  QWidget* top = window();
  return top && top != this ? top : nullptr;
}

void PrefsPane::resizeWindowToPane() {
  QWidget* window = paneWindow();
  if (!window || initialViewHeight_ <= 0) return;
  const int chrome = chromeHeight_ ? chromeHeight_() : 0;
  const QRect frame = window->frameGeometry();
  const QRect client = window->geometry();
  const int titlebar = titlebarHeight(*window);
  const QRect target = paneWindowFrame(frame, initialViewHeight_ + chrome, titlebar, services_->screenArea(*window));
  // The window takes exactly the pane's height (the user does not resize it); the frame's
  // offsets around the client area stay as they are.
  window->setFixedSize(client.width(), target.height() - titlebar);
  window->move(frame.left(), target.top());
}

void PrefsPane::claimSize() {
  // The shown pane alone counts for the window's size; its sibling panes count as empty.
  if (QWidget* stack = parentWidget()) {
    for (QObject* child : stack->children()) {
      auto* sibling = qobject_cast<PrefsPane*>(child);
      if (sibling && sibling != this) sibling->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    }
  }
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void PrefsPane::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  claimSize();
  if (appeared_ || !paneWindow() || !paneWindow()->isVisible()) return;
  appeared_ = true;
  viewWillAppear();
  viewDidAppear();
}

void PrefsPane::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!appeared_) return;
  appeared_ = false;
  viewWillDisappear();
}

}  // namespace brimwald
