/*
 * Checks that a scoped environment object redirects XDG_DATA_HOME while it lives and restores the
 * earlier value afterwards.
 */
#include <gtest/gtest.h>
#include <QtGlobal>
#include "support/TestEnvironment.h"

TEST(TestEnvironment, PointsXdgFoldersAtATemporaryFolder) {
  QByteArray before = qgetenv("XDG_DATA_HOME");
  {
    brimwald::test::ScopedXdgEnvironment env;
    EXPECT_EQ(qgetenv("XDG_DATA_HOME"), env.dataHome().toUtf8());
  }
  EXPECT_EQ(qgetenv("XDG_DATA_HOME"), before);
}
