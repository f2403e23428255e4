// The interface test main runs: a QApplication exists on the offscreen platform.
#include <QApplication>
#include <QWidget>
#include <gtest/gtest.h>

TEST(KitTestMain, WidgetsRunOffscreen) {
  ASSERT_NE(qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
  QWidget w;
  w.resize(100, 50);
  w.show();
  EXPECT_EQ(w.grab().size(), QSize(100, 50));
}
