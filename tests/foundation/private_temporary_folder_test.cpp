/*
 * Checks temporary folders that belong to one object each, and the sweep that clears away those
 * left by processes that are gone. A live folder is open to its owner only, holds a lock file and
 * disappears with its object. The sweep goes by the folder's name first, then by its lock, or by
 * its age if it has none. Each test works under its own TMPDIR, so the sweep sees only what the
 * test put there.
 */
#include "foundation/PrivateTemporaryFolder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brimwald {
namespace {

// Points TMPDIR at a fresh folder for the test.
class PrivateTemporaryFolderTest : public ::testing::Test {
 protected:
  // Remembers whether TMPDIR was set at all, so that TearDown can tell restoring an empty value
  // from unsetting it.
  void SetUp() override {
    ASSERT_TRUE(root_.isValid());
    had_ = qEnvironmentVariableIsSet("TMPDIR");
    saved_ = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(root_.path()));
  }
  void TearDown() override {
    if (had_) qputenv("TMPDIR", saved_);
    else qunsetenv("TMPDIR");
  }

  // A process id that no process has any more.
  static qint64 deadProcessId() {
    const pid_t child = ::fork();
    // _exit ends the child without running the exit handlers or flushing the buffers it inherited
    // from the test process.
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child has been waited for by now, so it does not linger as a zombie that still holds its
    // id.
    return child;
  }

  // A folder as a crashed process leaves it: files, a nested folder, a lock nobody holds.
  QString makeAbandonedFolder(const QString& name, bool withLock = true) {
    const QString folder = root_.path() + QLatin1Char('/') + name;
    EXPECT_TRUE(QDir().mkpath(folder + QStringLiteral("/nested")));
    QFile file(folder + QStringLiteral("/nested/secret.jpg"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("plain bytes");
    file.close();
    if (withLock) {
      QFile lock(folder + QLatin1Char('/') + kPrivateFolderLockName);
      EXPECT_TRUE(lock.open(QIODevice::WriteOnly));
      // Three lines: the id of an ended process, the application's name and this machine's name.
      // The lock thus points to a local process that no longer runs.
      lock.write(QByteArray::number(deadProcessId()) + "\nbrimwald\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    }
    return folder;
  }

  static void makeOld(const QString& path) {
    // Sets both the access and the modification time two hours back.
    const timeval old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ::utimes(QFile::encodeName(path).constData(), old);
  }

  QTemporaryDir root_;
  QByteArray saved_;
  bool had_ = false;
};

TEST_F(PrivateTemporaryFolderTest, FolderIsPrivateLockedAndRemovedWithItsObject) {
  // Outlives the folder object, so the path can be checked once the object is gone.
  QString path;
  {
    PrivateTemporaryFolder folder(kDropFolderPrefix);
    ASSERT_TRUE(folder.isValid()) << folder.errorString().toStdString();
    path = folder.path();
    EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(root_.path()).absoluteFilePath());
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(kDropFolderPrefix));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask keeps the nine permission bits: the owner may do everything, group and others
    // nothing.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(QFileInfo::exists(folder.filePath(kPrivateFolderLockName)));
    // Left in the folder on purpose: removal has to cope with a folder that is not empty.
    QFile file(folder.filePath(QStringLiteral("Image.jpg")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
  }
  EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(PrivateTemporaryFolderTest, LaunchSweepRemovesOnlyAbandonedFoldersOfThisApplication) {
  PrivateTemporaryFolder live(kVideoExportFolderPrefix);
  ASSERT_TRUE(live.isValid());
  QFile inUse(live.filePath(QStringLiteral("movie.mov")));
  ASSERT_TRUE(inUse.open(QIODevice::WriteOnly));
  inUse.close();

  const QString staleDrop = makeAbandonedFolder(QStringLiteral("brimwald-drop-AbC123"));
  const QString staleVideo = makeAbandonedFolder(QStringLiteral("brimwald-video-xyz789"));
  const QString staleMigration = makeAbandonedFolder(QStringLiteral("brimwald-migration-q1w2e3"));
  const QString otherApplication = makeAbandonedFolder(QStringLiteral("someone-else-AbC123"));
  // Starts with one of our prefixes, but what follows is longer than the six characters of the
  // folders that are swept, so it counts as someone else's.
  const QString longerName = makeAbandonedFolder(QStringLiteral("brimwald-drop-notours-really"));
  // With no lock to ask, age decides: this new folder stays, and the two-hour-old one below goes.
  const QString freshUnlocked = makeAbandonedFolder(QStringLiteral("brimwald-drop-fresh1"), false);
  const QString oldUnlocked = makeAbandonedFolder(QStringLiteral("brimwald-drop-old123"), false);
  // Has to follow the creation of the contents, since adding entries to a folder renews its
  // modification time.
  makeOld(oldUnlocked);
  // A link with our pattern pointing at a folder elsewhere: neither it nor its target is touched.
  const QString target = makeAbandonedFolder(QStringLiteral("link-target"));
  const QString link = root_.path() + QStringLiteral("/brimwald-drop-link12");
  ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);

  // The four are the abandoned drop, video and migration folders and the old one without a lock.
  EXPECT_EQ(removeStalePrivateTemporaryFolders(), 4);

  EXPECT_FALSE(QFileInfo::exists(staleDrop));
  EXPECT_FALSE(QFileInfo::exists(staleVideo));
  EXPECT_FALSE(QFileInfo::exists(staleMigration));
  EXPECT_FALSE(QFileInfo::exists(oldUnlocked));
  EXPECT_TRUE(QFileInfo::exists(live.filePath(QStringLiteral("movie.mov"))));
  EXPECT_TRUE(QFileInfo::exists(live.filePath(kPrivateFolderLockName)));
  EXPECT_TRUE(QFileInfo::exists(otherApplication + QStringLiteral("/nested/secret.jpg")));
  EXPECT_TRUE(QFileInfo::exists(longerName + QStringLiteral("/nested/secret.jpg")));
  EXPECT_TRUE(QFileInfo::exists(freshUnlocked + QStringLiteral("/nested/secret.jpg")));
  EXPECT_TRUE(QFileInfo(link).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(target + QStringLiteral("/nested/secret.jpg")));

  // The live folder still belongs to its object, which removes it in the end.
  EXPECT_EQ(removeStalePrivateTemporaryFolders(), 0);
}

TEST_F(PrivateTemporaryFolderTest, TwoLiveFoldersOfOneProcessKeepEachOther) {
  PrivateTemporaryFolder first(kDropFolderPrefix);
  PrivateTemporaryFolder second(kDropFolderPrefix);
  ASSERT_TRUE(first.isValid());
  ASSERT_TRUE(second.isValid());
  EXPECT_NE(first.path(), second.path());
  // Both locks name this very process, which is still running, so neither folder may count as
  // abandoned. Here the folder to sweep is passed in instead of being taken from TMPDIR.
  EXPECT_EQ(removeStalePrivateTemporaryFolders(root_.path()), 0);
  EXPECT_TRUE(QFileInfo::exists(first.path()));
  EXPECT_TRUE(QFileInfo::exists(second.path()));
}

}  // namespace
}  // namespace brimwald
