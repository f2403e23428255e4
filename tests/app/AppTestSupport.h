#pragma once
// A whole application in temporary folders for the shell's tests: XDG folders, user defaults
// in their own file, an in-memory keyring (or one that refuses), scripted alerts and dialogs,
// a store root, an embedded cloud backend behind the fault injector with its own engine, and
// an AppDelegate on its own window registry, commands and restoration file.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include "app/AppDelegate.h"
#include "app/AppWindows.h"
#include "app/ApplicationStart.h"
#include "app/EncryptionSetup.h"
#include "app/PasswordEntry.h"
#include "app/PasswordPrompt.h"
#include "app/UserDefaultsKeys.h"
#include "clouddb/CloudContainer.h"
#include "editor/NoteEditorPane.h"
#include "clouddb/FaultInjectingCloudContainer.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "kit/Commands.h"
#include "kit/ModalRunner.h"
#include "kit/RestorationStore.h"
#include "kit/UserDefaults.h"
#include "kit/WindowHelpers.h"
#include "kit/WindowRegistry.h"
#include "store/NoteManager.h"
#include "support/TestEnvironment.h"
#include "sync/Cloud.h"
#include "viewer/NoteListModel.h"
#include "viewer/NoteListViewController.h"
#include "viewer/WindowController.h"

#include <atomic>
#include <memory>

namespace brimwald::test {

inline constexpr const char* kPassword = "correct horse";

// Saves grab() of a widget as PNG when BRIMWALD_SCREENSHOTS names a folder.
inline void saveScreenshot(QWidget* widget, const QString& name) {
  const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS");
  if (folder.isEmpty() || !widget) return;
  QDir().mkpath(folder);
  widget->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// The parts of the real windows the tests reach.
inline WindowController* controllerOf(ViewerWindowController* viewer) {
  return viewer ? AppWindowFactory::windowController(viewer) : nullptr;
}
// The note editor in a viewer's editor pane.
inline NoteViewController* editorOf(ViewerWindowController* viewer) {
  WindowController* controller = controllerOf(viewer);
  auto* pane = controller ? dynamic_cast<NoteEditorPane*>(&controller->editorPane()) : nullptr;
  return pane ? &pane->editor() : nullptr;
}
inline NoteViewController* editorOf(NoteWindowController* window) {
  auto* noteWindow = dynamic_cast<NoteWindow*>(window);
  return noteWindow ? noteWindow->editor() : nullptr;
}
// The number of notes the viewer's list shows.
inline int listedNotes(ViewerWindowController* viewer) {
  WindowController* controller = controllerOf(viewer);
  auto* list = controller ? dynamic_cast<NoteListViewController*>(&controller->listPane()) : nullptr;
  return list ? list->model().rowCount() : -1;
}
inline void selectNotes(ViewerWindowController* viewer, const QStringList& noteIdentifiers) {
  if (WindowController* controller = controllerOf(viewer)) {
    controller->listPane().selectNotesWithIdentifiers(noteIdentifiers, false);
  }
}

// Fills the set-up window with a password and saves it.
inline std::function<int(QDialog&)> setUpWith(const QString& password) {
  return [password](QDialog& dialog) {
    auto* setup = qobject_cast<EncryptionSetup*>(&dialog);
    EXPECT_NE(setup, nullptr) << "expected the set-up window";
    if (!setup) return 0;
    setup->skipToPasswordPage();
    setup->passwordEntry()->setPassword(password);
    setup->savePasswordButton()->click();
    return setup->result();
  };
}

// Types a password into the prompt and presses OK (or cancels when empty).
inline std::function<int(QDialog&)> promptAnswer(const QString& password) {
  return [password](QDialog& dialog) {
    auto* prompt = qobject_cast<PasswordPrompt*>(&dialog);
    EXPECT_NE(prompt, nullptr) << "expected the password prompt";
    if (!prompt) return 0;
    if (password.isEmpty()) return 0;
    prompt->passwordEntry()->setPassword(password);
    prompt->okButton()->click();
    return prompt->result();
  };
}

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // Each set-up gets a store folder of its own (table tests set up again per case).
    root_ = dir_.path() + QStringLiteral("/root") + QString::number(++setUps_);
    QDir().mkpath(root_);
    keyring_ = std::make_shared<InMemorySecretBackend>();
    setDefaultSecretBackend(keyring_);
    cloudKeyring_ = std::make_shared<InMemorySecretBackend>();
    defaults_ = std::make_shared<UserDefaults>(dir_.path() + QStringLiteral("/Brimwald.conf"));
    previousDefaults_ = UserDefaults::setStandard(defaults_);
    setupDefaults(*defaults_);
    modal_ = std::make_shared<ScriptedModalRunner>([](const QString& message) { ADD_FAILURE() << message.toStdString(); });
    previousRunner_ = ModalRunner::setCurrent(modal_);
    store_ = std::make_unique<NoteManager>(root_);
    password_ = std::make_shared<DatabasePasswordHolder>();
  }

  void TearDown() override {
    app_.reset();
    cloud_.reset();
    // Tasks the engine queued on the main queue (the end of a run holds the settings object)
    // run now: destroyed with the application's queue at exit, they would deadlock it.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    store_.reset();
    exits_ = 0;
    ModalRunner::setCurrent(previousRunner_);
    UserDefaults::setStandard(previousDefaults_);
    setDefaultSecretBackend(nullptr);
  }

  // A store made and closed beforehand (another run of the application), the keyring
  // holding keyringPassword (none: no item).
  void makeExistingStore(const QString& password, std::optional<QString> keyringPassword) {
    {
      NoteManager creator(root_);
      ASSERT_TRUE(creator.createDatabase(password));
    }
    KeychainPasswordItem::databasePassword().deleteItem();
    if (keyringPassword) { ASSERT_FALSE(KeychainPasswordItem::databasePassword().savePassword(*keyringPassword)); }
  }

  // Adds the folders to the store in one request.
  bool addFolders(const std::vector<Folder>& folders) {
    SaveRequest request;
    for (const Folder& folder : folders) request.append(SaveTransaction(SaveTransactionType::addFolder, folder));
    return store_->saveRequest(request);
  }

  QString cloudFolder() const { return dir_.path() + QStringLiteral("/cloud") + QString::number(setUps_); }
  // The cloud folder made by another installation, with a keyring of its own: this one's
  // keyring lacks the folder's key.
  void makeCloudFolderOfAnotherInstallation() {
    EmbeddedCloudOptions options;
    options.secretBackend = std::make_shared<InMemorySecretBackend>();
    options.folder = cloudFolder();
    auto other = makeEmbeddedCloudContainer(options);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    other->accountStatus([answered](CloudAccountStatus, const std::optional<CloudError>&) { answered->store(true); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered->load(); }, 20000));
    ASSERT_TRUE(QFileInfo::exists(cloudFolder() + QStringLiteral("/CloudDatabase.sqlite")));
  }

  Cloud& engine() {
    if (!cloud_) {
      EmbeddedCloudOptions options;
      options.secretBackend = cloudKeyring_;
      options.folder = cloudFolder();
      container_ = std::make_shared<FaultInjectingCloudContainer>(makeEmbeddedCloudContainer(options));
      CloudDependencies deps = applicationCloudDependencies(*defaults_, password_);
      deps.container = container_;
      deps.store.rootFolder = root_;
      deps.refreshSharedStore = [this] {
        if (store_ && store_->isOpen()) store_->refresh();
      };
      deps.logSink = [](const QString&) {};
      cloud_ = std::make_unique<Cloud>(deps);
    }
    return *cloud_;
  }

  AppDelegate& makeApp(std::shared_ptr<WindowFactory> windows = nullptr) {
    AppDependencies deps;
    deps.store = store_.get();
    deps.defaults = defaults_.get();
    deps.engine = [this]() -> Cloud& { return engine(); };
    deps.windows = std::move(windows);
    deps.registry = &registry_;
    deps.commands = &commands_;
    deps.restoration = RestorationStore(dir_.path() + QStringLiteral("/WindowRestoration.json"));
    deps.exitApplication = [this] { ++exits_; };
    deps.shouldTerminate = shouldTerminate_;
    deps.runPrivacyShieldUnlock = runPrivacyShieldUnlock_;
    deps.databasePasswordChanged = [this](const QString& password) { password_->set(password); };
    app_ = std::make_unique<AppDelegate>(std::move(deps));
    return *app_;
  }

  // The start-up of main.cpp, without the event loop: the launch steps run at once.
  AppDelegate& launch(std::shared_ptr<WindowFactory> windows = nullptr) {
    AppDelegate& app = makeApp(std::move(windows));
    app.connectBeforeRunLoop();
    app.restoreWindows();
    app.openUntitledWindowIfNeeded();
    app.applicationDidFinishLaunching();
    return app;
  }

  // Quits the application as the Quit command does, saving the window list.
  void quitAndForget() {
    ASSERT_TRUE(app_->requestQuit());
    app_.reset();
    cloud_.reset();
    store_ = std::make_unique<NoteManager>(root_);
  }

  int modifyRecordCalls() const {
    int count = 0;
    for (const CloudCall& call : container_->calls()) count += call.kind == CloudCallKind::modifyRecords;
    return count;
  }
  int callsOf(CloudCallKind kind) const {
    int count = 0;
    for (const CloudCall& call : container_->calls()) count += call.kind == kind;
    return count;
  }
  bool waitForIdle() {
    // A sync asked for at launch may wait for the container to tell that it is reachable.
    return QTest::qWaitFor([this] { return cloud_ && !cloud_->isSyncWaitingForReachability() && cloud_->syncState() == CloudSycState::idle && !cloud_->isSyncing(); },
                           20000);
  }

  ScopedXdgEnvironment xdg_;
  QTemporaryDir dir_;
  QString root_;
  std::shared_ptr<InMemorySecretBackend> keyring_;
  // The keyring the cloud backend reads its folder's key from.
  std::shared_ptr<InMemorySecretBackend> cloudKeyring_ = std::make_shared<InMemorySecretBackend>();
  std::shared_ptr<UserDefaults> defaults_;
  std::shared_ptr<UserDefaults> previousDefaults_;
  std::shared_ptr<ScriptedModalRunner> modal_;
  std::shared_ptr<ModalRunner> previousRunner_;
  std::unique_ptr<NoteManager> store_;
  std::shared_ptr<DatabasePasswordHolder> password_;
  std::shared_ptr<FaultInjectingCloudContainer> container_;
  std::unique_ptr<Cloud> cloud_;
  WindowRegistry registry_;
  Commands commands_;
  std::unique_ptr<AppDelegate> app_;
  int exits_ = 0;
  int setUps_ = 0;
  std::function<bool()> shouldTerminate_;
  std::function<void()> runPrivacyShieldUnlock_;
};

}  // namespace brimwald::test
