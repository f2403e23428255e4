// Keyring situations that must not be staged in the shared test keyring run in child
// processes of this executable: with no D-Bus session at all, and with a private
// gnome-keyring whose collection gets locked. This file also holds the executable's main(),
// which runs a scenario instead of the tests when BRIMWALD_KEYCHAIN_SCENARIO is set.

// libsecret before Qt: Qt's "signals" macro breaks GDBus headers.
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>
#include <cstdio>
#include <string>

#include "keychain/KeychainPasswordItem.h"

using namespace brimwald;
using Kind = KeychainPasswordItem::Error::Kind;

namespace {

const char* const kScenarioVariable = "BRIMWALD_KEYCHAIN_SCENARIO";

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "scenario check failed: %s\n", what);
    ++failures;
  }
}

std::optional<Kind> readError(const KeychainPasswordItem& item) {
  const auto result = item.readPassword();
  if (auto error = std::get_if<KeychainPasswordItem::Error>(&result)) {
    return error->kind;
  }
  return std::nullopt;
}

KeychainPasswordItem testItem() {
  KeychainPasswordItem item;
  item.service = "Brimwald Test " + QUuid::createUuid().toString(QUuid::WithoutBraces);
  item.account = "brimwald";
  item.backend = makeSecretServiceBackend(30000);
  return item;
}

// No D-Bus session: reading says "no password", saving and deleting fail with an error value.
int runUnreachableScenario() {
  const KeychainPasswordItem item = testItem();
  check(readError(item) == Kind::noPassword, "read without a keyring gives noPassword");
  const auto save = item.savePassword("secret");
  check(save.has_value() && save->kind == Kind::unhandledError, "save without a keyring fails with unhandledError");
  const auto removal = item.deleteItem();
  check(removal.has_value() && removal->kind == Kind::unhandledError, "delete without a keyring fails");
  // The default backend behaves the same.
  check(readError(KeychainPasswordItem::databasePassword()) == Kind::noPassword, "default backend reads noPassword");
  return failures == 0 ? 0 : 1;
}

// A private keyring (nobody else uses it) whose default collection is locked and cannot be
// unlocked, as no prompt can be shown.
int runLockedScenario() {
  const KeychainPasswordItem item = testItem();
  check(item.savePassword("before the lock") == std::nullopt, "save while unlocked");

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  check(service != nullptr, "connect to the private keyring");
  if (!service) {
    return 1;
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  check(collection != nullptr, "find the default collection");
  if (!collection) {
    return 1;
  }
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  check(error == nullptr, "lock the default collection");
  g_list_free(objects);

  const auto read = item.readPassword();
  const auto* readFailure = std::get_if<KeychainPasswordItem::Error>(&read);
  check(readFailure && readFailure->kind == Kind::unhandledError && readFailure->status == SECRET_ERROR_IS_LOCKED,
        "read from a locked keyring gives unhandledError with the locked status");
  const auto save = item.savePassword("while locked");
  check(save.has_value() && save->kind == Kind::unhandledError, "save into a locked keyring fails");
  check(save && !save->description().contains("while locked"), "the error does not hold the password");

  g_object_unref(collection);
  g_object_unref(service);
  return failures == 0 ? 0 : 1;
}

// Runs this executable as a child for `scenario`, optionally wrapped in a shell command line.
struct ChildRun {
  int exitCode = -1;
  QByteArray output;
  bool finished = false;
};

ChildRun runChild(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
  QProcess process;
  process.setProcessEnvironment(environment);
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  ChildRun run;
  // A hang guard, not a timing requirement.
  run.finished = process.waitForStarted(30000) && process.waitForFinished(120000);
  if (!run.finished) {
    process.kill();
    process.waitForFinished(5000);
  }
  run.exitCode = process.exitCode();
  run.output = process.readAll();
  return run;
}

TEST(KeychainWithoutSecretService, ReadsNoPasswordAndFailsToSaveWithoutHanging) {
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL"}) {
    environment.remove(name);
  }
  environment.insert("XDG_RUNTIME_DIR", runtime.path());  // holds no "bus" socket
  environment.insert(kScenarioVariable, "unreachable");
  const ChildRun run = runChild(QCoreApplication::applicationFilePath(), {}, environment);
  ASSERT_TRUE(run.finished) << run.output.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
}

TEST(KeychainLockedSecretService, FailsWithErrorValuesAndDoesNotCrash) {
  const QString dbusRunSession = QStandardPaths::findExecutable("dbus-run-session");
  const QString keyringDaemon = QStandardPaths::findExecutable("gnome-keyring-daemon");
  if (dbusRunSession.isEmpty() || keyringDaemon.isEmpty()) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  }
  QTemporaryDir sandbox;
  ASSERT_TRUE(sandbox.isValid());
  QDir(sandbox.path()).mkpath("home");
  QDir(sandbox.path()).mkpath("runtime");
  QFile::setPermissions(sandbox.path() + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL"}) {
    environment.remove(name);
  }
  environment.insert("HOME", sandbox.path() + "/home");
  environment.insert("XDG_RUNTIME_DIR", sandbox.path() + "/runtime");
  environment.insert("XDG_DATA_HOME", sandbox.path() + "/home/.local/share");
  environment.insert(kScenarioVariable, "locked");
  const QString script = QStringLiteral(
      "eval \"$(printf private-test-keyring | gnome-keyring-daemon --unlock --components=secrets)\" && "
      "export GNOME_KEYRING_CONTROL && exec \"$0\"");
  const ChildRun run = runChild(dbusRunSession, {"--", "bash", "-c", script, QCoreApplication::applicationFilePath()},
                                environment);
  ASSERT_TRUE(run.finished) << run.output.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
}

}  // namespace

int main(int argc, char** argv) {
  const QByteArray scenario = qgetenv(kScenarioVariable);
  if (scenario == "unreachable") {
    return runUnreachableScenario();
  }
  if (scenario == "locked") {
    return runLockedScenario();
  }
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
