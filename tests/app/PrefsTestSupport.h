#pragma once
// The preferences window for the tests: user defaults in a file of their own with the
// application's registered values, scripted alerts, recorded browser and mail requests, a
// manual main queue and clock, an injected screen area, and (when a test asks for it) a real
// sync engine on an embedded cloud backend behind the fault injector, with its own store.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include "app/DesktopServices.h"
#include "app/PrefsPane.h"
#include "app/PrefsViewController.h"
#include "app/PrefsWindowController.h"
#include "app/UserDefaultsKeys.h"
#include "clouddb/CloudContainer.h"
#include "clouddb/FaultInjectingCloudContainer.h"
#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "foundation/ManualMainQueue.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "kit/ModalRunner.h"
#include "kit/UserDefaults.h"
#include "store/NoteManager.h"
#include "support/TestEnvironment.h"
#include "sync/Cloud.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace brimwald::test {

// Saves grab() of a widget as PNG when BRIMWALD_SCREENSHOTS names a folder.
inline void savePrefsScreenshot(QWidget* widget, const QString& name) {
  const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS");
  if (folder.isEmpty() || !widget) return;
  QDir().mkpath(folder);
  widget->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Counts the posts of one notification name (any sender), remembering the last sender.
class PostCounter {
 public:
  explicit PostCounter(const char* name)
      : token_(NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(name), [this](const Notification& n) {
          ++count;
          lastObject = n.object;
          if (onPost) onPost();
        })) {}
  int count = 0;
  const void* lastObject = nullptr;
  std::function<void()> onPost;

 private:
  ObserverToken token_;
};

class PrefsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    defaults_ = std::make_shared<UserDefaults>(dir_.path() + QStringLiteral("/Brimwald.conf"));
    setupDefaults(*defaults_);
    previousDefaults_ = UserDefaults::setStandard(defaults_);
    modal_ = std::make_shared<ScriptedModalRunner>([](const QString& message) { ADD_FAILURE() << message.toStdString(); });
    previousRunner_ = ModalRunner::setCurrent(modal_);
    desktop_ = std::make_shared<RecordingDesktopServices>();
    previousDesktop_ = DesktopServices::setShared(desktop_);
    // A Monday afternoon in local time.
    clock_ = std::make_shared<ManualClock>(QDateTime(QDate(2026, 12, 14), QTime(15, 30)));
    queue_ = std::make_shared<ManualMainQueue>(clock_);
    previousQueue_ = MainQueue::setInstance(queue_);
    PrefsWindowController::setFirstWindowLoad(false);
  }

  void TearDown() override {
    window_.reset();
    if (cloud_) {
      cloud_.reset();
      queue_->runPending();
    }
    container_.reset();
    MainQueue::setInstance(previousQueue_);
    DesktopServices::setShared(previousDesktop_);
    ModalRunner::setCurrent(previousRunner_);
    UserDefaults::setStandard(previousDefaults_);
    if (keyring_) {
      setDefaultSecretBackend(nullptr);
      NoteManager::setCachedBlobPassword(QString());
    }
  }

  PrefsDependencies dependencies() {
    PrefsDependencies deps;
    deps.defaults = defaults_.get();
    deps.mainQueue = queue_;
    deps.clock = clock_;
    deps.engine = [this]() -> Cloud& { return engine(); };
    deps.storeReviewAddress = storeReviewAddress_;
    deps.screenArea = [this](const QWidget&) { return screenArea_; };
    return deps;
  }

  PrefsWindowController& makeWindow() {
    window_ = std::make_unique<PrefsWindowController>(dependencies());
    return *window_;
  }

  // The window shown on the tab with this identifier, the main queue pumped.
  PrefsWindowController& showOn(const char* identifier) {
    if (!window_) makeWindow();
    window_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    window_->selectTabWithIdentifier(QString::fromLatin1(identifier));
    queue_->runPending();
    return *window_;
  }

  PrefsViewController& tabs() { return *window_->prefsViewController(); }

  // ---- the sync engine (made on first use)
  Cloud& engine() {
    if (!cloud_) {
      keyring_ = std::make_shared<InMemorySecretBackend>();
      setDefaultSecretBackend(keyring_);
      root_ = dir_.path() + QStringLiteral("/store");
      {
        NoteManager creator(root_);
        EXPECT_TRUE(creator.createDatabase(QStringLiteral("database password")));
      }
      EmbeddedCloudOptions options;
      options.secretBackend = keyring_;
      options.folder = dir_.path() + QStringLiteral("/cloud");
      container_ = std::make_shared<FaultInjectingCloudContainer>(makeEmbeddedCloudContainer(options));
      CloudDependencies deps;
      deps.container = container_;
      deps.store.rootFolder = root_;
      deps.store.databasePassword = [] { return std::optional<QString>(QStringLiteral("database password")); };
      deps.mainQueue = queue_;
      deps.clock = clock_;
      deps.userDefaults = defaults_->settings();
      UserDefaults* defaults = defaults_.get();
      deps.writeLastSyncStatus = [defaults](const QString& key, double seconds) { defaults->set(key, seconds); };
      deps.refreshSharedStore = [] {};
      deps.logSink = [this](const QString& line) {
        std::lock_guard lock(logMutex_);
        log_.append(line);
      };
      cloud_ = std::make_unique<Cloud>(deps);
      cloud_->setLogMode(Cloud::LogMode::concise);
      EXPECT_TRUE(pumpUntil([this] { return cloud_->isReachable(); }));
    }
    return *cloud_;
  }

  QStringList stateLines() {
    std::lock_guard lock(logMutex_);
    QStringList out;
    for (const QString& line : log_)
      if (line.startsWith(QStringLiteral("SYNC > STATE > "))) out.append(line);
    return out;
  }

  // Pumps the main queue (on real time, the engine works on its own threads) until the
  // condition holds; false after 20 seconds.
  bool pumpUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      queue_->runPending();
      if (condition()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      queue_->waitForTask(5);
    }
  }

  ScopedXdgEnvironment xdg_;
  QTemporaryDir dir_;
  std::shared_ptr<UserDefaults> defaults_;
  std::shared_ptr<UserDefaults> previousDefaults_;
  std::shared_ptr<ScriptedModalRunner> modal_;
  std::shared_ptr<ModalRunner> previousRunner_;
  std::shared_ptr<RecordingDesktopServices> desktop_;
  std::shared_ptr<DesktopServices> previousDesktop_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<ManualMainQueue> queue_;
  std::shared_ptr<MainQueue> previousQueue_;
  std::optional<QString> storeReviewAddress_ = QStringLiteral("https://store.example.org/review/brimwald");
  std::optional<QRect> screenArea_ = QRect(0, 0, 1600, 1000);
  std::unique_ptr<PrefsWindowController> window_;

  std::shared_ptr<InMemorySecretBackend> keyring_;
  QString root_;
  std::shared_ptr<FaultInjectingCloudContainer> container_;
  std::unique_ptr<Cloud> cloud_;
  std::mutex logMutex_;
  QStringList log_;
};

}  // namespace brimwald::test
