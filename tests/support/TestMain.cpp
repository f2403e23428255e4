// The default main of every test executable: a Qt core application (for event loops,
// timers and queued calls) around GoogleTest. An executable that needs another kind of
// application defines its own main, and the linker then leaves this one out.
#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
