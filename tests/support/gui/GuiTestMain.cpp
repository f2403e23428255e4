// The main of every interface test executable: a QApplication around GoogleTest.
//
// gtest_discover_tests runs the executable at build time without the test environment, so
// the platform is set to offscreen here when nothing chose one.
#include "support/gui/InterfaceTests.h"

#include <QByteArray>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  runInterfaceTests(argc, argv, nullptr);
}
