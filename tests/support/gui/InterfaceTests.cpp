/*
 * Locale, names and settings paths are set before the QApplication exists, and the message handler
 * before the first test. The handler records a failure for model tester messages other than debug
 * and info, then passes each message to the handler it replaced, if any. Nothing after the tests
 * relies on unwinding.
 */
#include "support/gui/InterfaceTests.h"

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

void runInterfaceTests(int argc, char** argv, void (*beforeExit)()) {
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
  // _Exit runs no destructors, so the folder would otherwise stay on disk.
  settingsDir.remove();
  if (beforeExit) beforeExit();
  // Output still buffered could be lost at _Exit.
  std::fflush(nullptr);
  std::_Exit(result);
}
