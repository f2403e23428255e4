// The change-password window: its two steps, the store's new password, the keyring, the
// engine's password and the alerts.
#include "AppTestSupport.h"

#include "app/ChangePasswordViewController.h"

#include <QLabel>

namespace brimwald::test {
namespace {

// The first test types this text in pieces: "new s", "e", Backspace, then "ecret 2". The pieces
// have to add up to exactly this value, and it must stay at six characters or more, or Save stays
// disabled.
const QString kNewPassword = QStringLiteral("new secret 2");
// A fixed identifier, so that the upload can be recognised by its record name among the recorded
// cloud calls.
const char* kFolder = "Folder-0C0C0C0C-1111-4222-8333-444444444444";

// Old password, then new one, through Save.
std::function<int(QDialog&)> changeTo(const QString& oldPassword, const QString& newPassword) {
  // Both passwords are captured by value because the function runs only when the dialog opens,
  // after changeTo has returned.
  return [oldPassword, newPassword](QDialog& dialog) {
    auto* window = qobject_cast<ChangePasswordViewController*>(&dialog);
    EXPECT_NE(window, nullptr) << "expected the change-password window";
    if (!window) return 0;
    window->passwordEntry()->setPassword(oldPassword);
    // The same entry and button serve both steps. This click has to be accepted as the current
    // password first, otherwise the next text would be taken as another try at step 1.
    window->continueButton()->click();
    window->passwordEntry()->setPassword(newPassword);
    window->continueButton()->click();
    return dialog.result();
  };
}

// The session's keyring, with every item under a service name of this process's own: ctest
// runs the tests of this file in parallel processes, and the database password item is one per
// user, so without it they would read each other's passwords.
class ProcessOwnKeyring : public SecretBackend {
 public:
  // Read, write and remove all pass the service name through own(), so an item written here is
  // found and deleted under the same name. Account and group go on unchanged.
  explicit ProcessOwnKeyring(std::shared_ptr<SecretBackend> keyring) : keyring_(std::move(keyring)) {}
  SecretLookup read(const QString& service, const QString& account, const std::optional<QString>& group) override {
    return keyring_->read(own(service), account, group);
  }
  std::optional<SecretLookup> write(const QString& service, const QString& account, const std::optional<QString>& group,
                                    const QByteArray& secret) override {
    return keyring_->write(own(service), account, group, secret);
  }
  std::optional<SecretLookup> remove(const QString& service, const QString& account,
                                     const std::optional<QString>& group) override {
    return keyring_->remove(own(service), account, group);
  }

 private:
  static QString own(const QString& service) {
    // In process 4321 the service "X" becomes "X (test 4321)". The number stays the same for the
    // life of the process, so later calls reach the same item.
    return service + QStringLiteral(" (test ") + QString::number(QCoreApplication::applicationPid()) + QLatin1Char(')');
  }
  std::shared_ptr<SecretBackend> keyring_;
};

class ChangePasswordTest : public AppFixture {
 protected:
  void SetUp() override {
    // The base goes first, so that the backend chosen below replaces its in-memory keyring and not
    // the other way round.
    AppFixture::SetUp();
    // The session's keyring when there is one (scripts/test runs a gnome-keyring), else the
    // fixture's in-memory one.
    auto real = makeSecretServiceBackend(10'000);
    // Only the status "unavailable" selects the fallback. A keyring that answers without having
    // the probe item still counts as present.
    if (real->read(QStringLiteral("Brimwald Test Probe"), QStringLiteral("probe"), std::nullopt).status !=
        SecretLookup::Status::unavailable) {
      // Installed before the store is made and the application launched, so that they work with
      // the same keyring the tests read later.
      setDefaultSecretBackend(std::make_shared<ProcessOwnKeyring>(real));
      realKeyring_ = true;
    } else {
      std::fprintf(stderr, "No Secret Service in this session: the change-password tests use the in-memory keyring.\n");
    }
    makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
    launch();
    ASSERT_TRUE(store_->isOpen());
    // The first sync must be over before a test starts, or its uploads would mix with the calls a
    // test counts.
    ASSERT_TRUE(waitForIdle());
  }
  void TearDown() override {
    // A session keyring keeps its items after the process ends, and with the process number in the
    // name each run would leave another one behind.
    if (realKeyring_) KeychainPasswordItem::databasePassword().deleteItem();
    AppFixture::TearDown();
  }

  std::optional<QString> keyringPassword() const {
    // The result holds either the password or some other outcome. Every other outcome becomes
    // nullopt, which never equals an expected password.
    const auto read = KeychainPasswordItem::databasePassword().readPassword();
    if (const QString* password = std::get_if<QString>(&read)) return *password;
    return std::nullopt;
  }
  OpenResult openWith(const QString& password) {
    // A second manager on the same folder tests the password against what is on disk, independent
    // of the store that the application already has open.
    NoteManager other(root_);
    return other.openDatabase(password);
  }
  QByteArray keyFile() const {
    QFile file(store_->encryptionKeyFileURL());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  // Goes through the command table, which can refuse and return false, while
  // app_->changeEncryptionPassword() calls the action directly.
  bool perform(const char* command) { return commands_.perform(QString::fromLatin1(command)); }

  // Set in SetUp when the session's keyring answered. It decides the cleanup and names the keyring
  // in a failure message.
  bool realKeyring_ = false;
};

// The dialog answer plays both steps while perform() runs. The checks after it then follow the new
// password through the store, the keyring, the application and an upload by the engine.
TEST_F(ChangePasswordTest, TwoStepsThenTheNewPasswordOpensTheStoreAndTheEngineUsesIt) {
  modal_->answerDialog([](QDialog& dialog) {
    auto* window = qobject_cast<ChangePasswordViewController*>(&dialog);
    EXPECT_NE(window, nullptr);
    if (!window) return 0;
    window->setGeometry(200, 300, 460, ChangePasswordViewController::kInitialViewHeight);
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    // Read once the window is exposed, because the window manager may have placed it elsewhere
    // than asked.
    const int top = window->geometry().top();
    EXPECT_EQ(window->height(), ChangePasswordViewController::kInitialViewHeight);
    saveScreenshot(window, QStringLiteral("change-password-step-1"));

    // A wrong current password: told, the text kept, still step 1.
    window->passwordEntry()->setPassword(QStringLiteral("not the password"));
    window->continueButton()->click();
    EXPECT_EQ(window->titleLabel()->text(), QStringLiteral("Invalid password. Please try again."));
    EXPECT_EQ(window->passwordEntry()->password(), QStringLiteral("not the password"));
    EXPECT_FALSE(window->isAskingForNewPassword());
    EXPECT_TRUE(window->oldPassword().isEmpty());

    // The right one by Return: step 2, taller with the top edge kept.
    window->passwordEntry()->setPassword(QString::fromLatin1(kPassword));
    QTest::keyClick(window->passwordEntry()->visibleField(), Qt::Key_Return);
    EXPECT_TRUE(window->isAskingForNewPassword());
    EXPECT_EQ(window->oldPassword(), QString::fromLatin1(kPassword));
    EXPECT_EQ(window->titleLabel()->text(), QStringLiteral("Enter the NEW password:"));
    EXPECT_EQ(window->continueButton()->text(), QStringLiteral("Save"));
    EXPECT_FALSE(window->continueButton()->isEnabled());
    EXPECT_TRUE(window->passwordEntry()->password().isEmpty());
    EXPECT_TRUE(window->tipsLabel()->isVisible());
    EXPECT_EQ(window->height(), ChangePasswordViewController::kNewPasswordWindowHeight);
    EXPECT_EQ(window->geometry().top(), top);

    // Five characters: Save disabled, Return does nothing; six enable it; one less disables it.
    QLineEdit* field = window->passwordEntry()->visibleField();
    QTest::keyClicks(field, QStringLiteral("new s"));
    EXPECT_FALSE(window->continueButton()->isEnabled());
    QTest::keyClick(field, Qt::Key_Return);
    // A dialog's result is 0 from the start, so this shows only that it was not accepted. The
    // visibility check below shows that it did not close either.
    EXPECT_EQ(dialog.result(), 0);
    EXPECT_TRUE(window->isVisible());
    QTest::keyClicks(field, QStringLiteral("e"));
    EXPECT_TRUE(window->continueButton()->isEnabled());
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_FALSE(window->continueButton()->isEnabled());
    QTest::keyClicks(field, QStringLiteral("ecret 2"));
    EXPECT_TRUE(window->continueButton()->isEnabled());
    saveScreenshot(window, QStringLiteral("change-password-step-2"));
    window->continueButton()->click();
    return dialog.result();
  });
  // Queued before the command runs, because the confirmation appears before perform() returns.
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("Your password was successfully changed."));
  ASSERT_TRUE(perform(AppCommands::changeEncryptionPassword));
  ASSERT_EQ(modal_->shownAlerts().size(), 1u);
  EXPECT_TRUE(modal_->shownAlerts()[0].informative.contains(QLatin1String("saved to your keyring")));

  EXPECT_EQ(openWith(kNewPassword), OpenResult::ok);
  EXPECT_EQ(openWith(QString::fromLatin1(kPassword)), OpenResult::wrongPassword);
  EXPECT_EQ(keyringPassword(), kNewPassword) << (realKeyring_ ? "real keyring" : "in-memory keyring");
  EXPECT_EQ(app_->databasePassword(), kNewPassword);
  EXPECT_EQ(password_->get(), kNewPassword);

  // The engine's next run opens the store with the new password and uploads a new folder.
  const int uploads = modifyRecordCalls();
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::addFolder,
                                 Folder(QString::fromLatin1(kFolder), QStringLiteral("After"), std::nullopt, FolderType::regular)));
  ASSERT_TRUE(store_->saveRequest(request));
  engine().sync(CloudSyncPurpose::userInitiated);
  // Waits for a new call first, since the engine could still look idle before the requested sync
  // has begun.
  ASSERT_TRUE(QTest::qWaitFor([&] { return modifyRecordCalls() > uploads; }, 20000));
  ASSERT_TRUE(waitForIdle());
  bool uploaded = false;
  // A higher count shows only that something was uploaded, so the folder's own name is looked for.
  for (const CloudCall& call : container_->calls()) {
    uploaded = uploaded || (call.kind == CloudCallKind::modifyRecords && call.recordNames.contains(QString::fromLatin1(kFolder)));
  }
  EXPECT_TRUE(uploaded);
}

TEST_F(ChangePasswordTest, CancelInStepTwoChangesNothing) {
  const QByteArray before = keyFile();
  modal_->answerDialog([](QDialog& dialog) {
    auto* window = qobject_cast<ChangePasswordViewController*>(&dialog);
    window->passwordEntry()->setPassword(QString::fromLatin1(kPassword));
    window->continueAction();
    EXPECT_TRUE(window->isAskingForNewPassword());
    // A valid new password is entered, so Save would be possible and only Cancel prevents the
    // change.
    window->passwordEntry()->setPassword(kNewPassword);
    window->cancelButton()->click();
    return dialog.result();
  });
  app_->changeEncryptionPassword();
  EXPECT_TRUE(modal_->shownAlerts().empty());
  EXPECT_EQ(keyFile(), before);
  EXPECT_EQ(app_->databasePassword(), QString::fromLatin1(kPassword));
}

TEST_F(ChangePasswordTest, ARefusedKeyringWriteIsToldInTheConfirmation) {
  // The in-memory keyring, refusing every call as a locked collection does.
  setDefaultSecretBackend(keyring_);
  keyring_->failWith(2);
  modal_->answerDialog(changeTo(QString::fromLatin1(kPassword), kNewPassword));
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("successfully changed"));
  app_->changeEncryptionPassword();
  ASSERT_EQ(modal_->shownAlerts().size(), 1u);
  EXPECT_TRUE(modal_->shownAlerts()[0].informative.contains(QLatin1String("could not be saved to your keyring")));
  EXPECT_FALSE(modal_->shownAlerts()[0].informative.contains(QLatin1String("has also been saved")));
  // The change itself holds.
  EXPECT_EQ(openWith(kNewPassword), OpenResult::ok);
  EXPECT_EQ(password_->get(), kNewPassword);
  // Ends the refusals before TearDown, which may still delete an item through this backend.
  keyring_->failWith(std::nullopt);
}

// The directory in the key file's place has a child, so it can be neither opened for writing as a
// file nor removed as an empty folder. The keyring must keep the old password too, or it would no
// longer match the store.
TEST_F(ChangePasswordTest, AFailedChangeShowsAnAlertAndKeepsTheOldPassword) {
  // A folder where the new key file would be written first: the store cannot write it.
  ASSERT_TRUE(QDir().mkpath(store_->temporaryEncryptionKeyFileURL() + QStringLiteral("/blocker")));
  const QByteArray before = keyFile();
  modal_->answerDialog(changeTo(QString::fromLatin1(kPassword), kNewPassword));
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("could not be changed"));
  app_->changeEncryptionPassword();
  EXPECT_EQ(modal_->shownAlerts().size(), 1u);
  EXPECT_EQ(keyFile(), before);
  EXPECT_EQ(openWith(QString::fromLatin1(kPassword)), OpenResult::ok);
  EXPECT_EQ(app_->databasePassword(), QString::fromLatin1(kPassword));
  EXPECT_EQ(keyringPassword(), QString::fromLatin1(kPassword));
}

TEST_F(ChangePasswordTest, CoveredWindowsDisableTheCommand) {
  app_->showPrivacyShields();
  EXPECT_FALSE(perform(AppCommands::changeEncryptionPassword));
  // The refusal has to come before any window opens; no dialog answer is queued here.
  EXPECT_EQ(modal_->dialogCount(), 0);
  app_->hidePrivacyShields();
}

}  // namespace
}  // namespace brimwald::test
