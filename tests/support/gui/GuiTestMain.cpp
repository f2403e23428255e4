// The main of every interface test executable: a QApplication around GoogleTest.
//
// gtest_discover_tests runs the executable at build time without the test environment, so
// the platform is set to offscreen here when nothing chose one. Locale, settings folder and
// the default window size are fixed before any test runs, so that texts, sizes and pixels
// do not depend on the machine. Warnings of QAbstractItemModelTester ("qt.modeltest") fail
// the running test: in its default mode the tester would only print them.
#include <QApplication>
#include <QLocale>
#include <QSettings>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

QtMessageHandler previousHandler = nullptr;

void failOnModelTestMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (context.category && QByteArray(context.category) == "qt.modeltest" && type != QtDebugMsg &&
      type != QtInfoMsg) {
    ADD_FAILURE() << "QAbstractItemModelTester: " << message.toStdString();
  }
  if (previousHandler) previousHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Settings of tests never reach the user's own configuration.
  QTemporaryDir settingsDir;
  if (qEnvironmentVariableIsEmpty("XDG_CONFIG_HOME")) qputenv("XDG_CONFIG_HOME", settingsDir.path().toUtf8());
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  QApplication::setOrganizationName("BrimwaldTests");
  QApplication::setApplicationName("BrimwaldTests");
  QSettings::setDefaultFormat(QSettings::IniFormat);
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
  QApplication app(argc, argv);
  previousHandler = qInstallMessageHandler(failOnModelTestMessages);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // Ends without the destructors of static objects: a test may leave the shared sync engine and
  // store workers winding down on their threads (the application stops them before it ends,
  // ApplicationMain.h).
  settingsDir.remove();
  std::fflush(nullptr);
  std::_Exit(result);
}
