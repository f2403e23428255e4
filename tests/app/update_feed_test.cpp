// The update feed's decision on hostile property lists: a feed that declares entities is a
// malformed feed at once, whatever it would expand to.
#include <gtest/gtest.h>

#include "app/UpdateCheck.h"
#include "kit/UserDefaults.h"
#include "support/ChildProcessProbe.h"

#include <QTemporaryDir>

namespace brimwald {
namespace {

TEST(UpdateFeedTest, AFeedThatDeclaresEntitiesIsMalformedAtOnce) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  UserDefaults defaults(dir.filePath(QStringLiteral("defaults.conf")));
  UpdaterSettings settings;
  settings.runningVersion = QStringLiteral("2.4");
  settings.defaults = &defaults;
  const Updater updater(settings);
  // 604 KB: one 4,000-character entity used 200,000 times where the version would be.
  const QByteArray bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY a \"" + QByteArray(4000, '9') +
                          "\">]>\n<plist><dict><key>Brimwald</key><dict><key>2</key><dict><key>CurrentVersion</key>"
                          "<string>" + QByteArray("&a;").repeated(200000) + "</string></dict></dict></dict></plist>";
  const test::ChildRun run = test::runInChildProcess([&] {
    const Updater::Decision decision = Updater::decideOnFeedData(bomb, updater);
    return QByteArray(decision.stop && *decision.stop == Updater::Outcome::malformedFeed ? "malformed" : "other");
  });
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.result, QByteArray("malformed"));
  EXPECT_LT(run.cpuSeconds, 5.0);  // a failure guard: it ends in microseconds
  EXPECT_LT(run.peakMiB, test::memoryBoundMiB(16));
}

}  // namespace
}  // namespace brimwald
