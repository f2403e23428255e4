#pragma once
// What every preferences pane shares: the services it reaches (user defaults, main queue,
// clock, sync engine, the desktop's browser and mail), the life-cycle calls the tab container
// drives, and the rule by which a pane sizes the preferences window to its own height.
//
// Life cycle of a pane (one tab of PrefsViewController):
//   made with the container (its controls built, its layout height recorded: viewDidLoad),
//   viewWillAppear + viewDidAppear each time its tab shows in a shown window,
//   viewWillDisappear each time it is left (another tab, the window closed or minimised).
//
// The pane-height rule (paneWindowFrame, a pure function, tested with tables): the window
// becomes as high as the pane's recorded height plus the tab bar and the title bar; its top
// edge stays where it is and its width never changes. Its bottom edge stays at least 12 points
// above the bottom of the available area of its own screen: near the bottom the window grows
// upwards instead, but its title bar never leaves the top of that area. A window whose screen
// is unknown keeps its top edge. Panes without a height of their own (Sounds) leave the window
// alone.
//
// Main thread only.

#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QUrl;

namespace brimwald {

class Clock;
class Cloud;
class MainQueue;
class UserDefaults;

struct PrefsDependencies {
  UserDefaults* defaults = nullptr;            // null: UserDefaults::standard()
  std::shared_ptr<MainQueue> mainQueue;        // null: MainQueue::instance()
  std::shared_ptr<const Clock> clock;          // null: the system clock
  std::function<Cloud&()> engine;              // null: Cloud::shared()
  // The store page where the user reviews the application; absent: the build setting. Only an
  // https address with a host counts; anything else hides the rate button.
  std::optional<QString> storeReviewAddress;
  // The available area of the screen the window is on (global coordinates); null: the
  // window's own screen. Nothing: the window is on no screen.
  std::function<std::optional<QRect>(const QWidget& window)> screenArea;
};

// The services with every null member filled in.
struct PrefsServices {
  explicit PrefsServices(PrefsDependencies dependencies);

  UserDefaults& defaults() const { return *defaults_; }
  MainQueue& mainQueue() const { return *mainQueue_; }
  const std::shared_ptr<MainQueue>& sharedMainQueue() const { return mainQueue_; }
  const Clock& clock() const { return *clock_; }
  const std::shared_ptr<const Clock>& sharedClock() const { return clock_; }
  Cloud& engine() const;
  QString storeReviewAddress() const { return storeReviewAddress_; }
  std::optional<QRect> screenArea(const QWidget& window) const;

 private:
  UserDefaults* defaults_;
  std::shared_ptr<MainQueue> mainQueue_;
  std::shared_ptr<const Clock> clock_;
  std::function<Cloud&()> engine_;
  QString storeReviewAddress_;
  std::function<std::optional<QRect>(const QWidget&)> screenArea_;
};

// The store review page of the build setting (empty when none was set).
QString storeReviewAddressBuildSetting();
// Whether an address may be opened as the review page: https with a host.
bool isUsableStoreReviewAddress(const QString& address);

// The preferences window's width (every pane is laid out at it).
inline constexpr int kPrefsWindowWidth = 600;

// The bottom edge of a pane-sized window stays this far above its screen's available area.
inline constexpr int kPaneWindowBottomMargin = 12;

// The window frame (title bar included, global coordinates, y downwards) for a pane whose
// content needs contentHeight points: height contentHeight + titlebarHeight, the same x and
// width, the top edge kept unless the floor above moves it up.
QRect paneWindowFrame(const QRect& windowFrame, int contentHeight, int titlebarHeight,
                      const std::optional<QRect>& screenArea);

class PrefsPane : public QWidget {
  Q_OBJECT
 public:
  PrefsPane(std::shared_ptr<const PrefsServices> services, QWidget* parent = nullptr);

  // The height of the pane's layout when it was made (0: the pane leaves the window's size).
  int initialViewHeight() const { return initialViewHeight_; }
  // Calls made by the tab container.
  virtual void viewWillAppear() {}
  virtual void viewDidAppear();
  virtual void viewWillDisappear() {}
  // Whether the pane is on screen now (between viewDidAppear and viewWillDisappear).
  bool appeared() const { return appeared_; }

  // How the container tells a pane how much it adds around it: above and below (tab bar,
  // frame), and to its sides (frame).
  void setChromeHeight(std::function<int()> chromeHeight) { chromeHeight_ = std::move(chromeHeight); }
  void setChromeWidth(std::function<int()> chromeWidth) { chromeWidth_ = std::move(chromeWidth); }

 protected:
  // Records the layout's height as the pane's own (viewDidLoad of a pane that sizes the window).
  void recordInitialViewHeight();
  // Resizes the window by the pane-height rule (nothing without a window or a recorded height).
  void resizeWindowToPane();
  // The pane's window, or null while it is in none.
  QWidget* paneWindow() const;
  const PrefsServices& services() const { return *services_; }

  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void claimSize();

  std::shared_ptr<const PrefsServices> services_;
  std::function<int()> chromeHeight_;
  std::function<int()> chromeWidth_;
  int initialViewHeight_ = 0;
  bool appeared_ = false;
};

}  // namespace brimwald
