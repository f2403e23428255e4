// Killing a writer at random moments: the store always opens, every blob file decrypts, and
// every save that the writer acknowledged is there (with its body and its attachment).
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/SaveTestSupport.h"

extern char** environ;

using namespace brimwald;
using namespace brimwald::test;

namespace {

constexpr int kSaves = 200;
constexpr int kNotes = 5;
// Each round's kill comes at most 300 ms after the writer's first acknowledgement: on a slow or
// loaded machine (or under the sanitizers) fewer saves fit in a round, so the rounds are capped
// only to end a writer that makes no progress at all.
constexpr int kMaxRounds = 400;
const QString kPassword = "correct horse";

QString noteIdentifier(int k) { return QString("Note-0C0C0C0C-0000-0000-0000-%1").arg(k, 12, 10, QChar('0')); }

struct WriterRun {
  std::vector<int> acknowledged;
  bool finished = false;  // the writer ended on its own (all saves done)
  int exitCode = -1;
};

// Starts the writer for saves [first, kSaves) and kills it with SIGKILL killAfterMs after its
// first acknowledgement (or, with fromStart, after it was started: while it opens the store).
WriterRun runWriter(const QString& root, int first, int killAfterMs, bool fromStart) {
  WriterRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const QByteArray rootBytes = QFile::encodeName(root);
  const QByteArray password = kPassword.toUtf8();
  const QByteArray firstText = QByteArray::number(first);
  const QByteArray endText = QByteArray::number(kSaves);
  char* argv[] = {const_cast<char*>(BRIMWALD_STORE_CRASH_WRITER), const_cast<char*>(rootBytes.constData()),
                  const_cast<char*>(password.constData()), const_cast<char*>(firstText.constData()),
                  const_cast<char*>(endText.constData()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, BRIMWALD_STORE_CRASH_WRITER, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return run;
  }

  QByteArray received;
  QElapsedTimer clock;
  clock.start();
  bool killed = false;
  bool counting = fromStart;
  for (;;) {
    if (!counting && received.contains('\n')) {
      counting = true;
      clock.restart();
    }
    const qint64 left = counting ? killAfterMs - clock.elapsed() : 100;
    if (left <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, killed ? 1000 : int(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (killed) break;
      continue;
    }
    char buffer[512];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;  // the writer is gone
    received.append(buffer, n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.finished = WIFEXITED(status);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (const QByteArray& line : received.split('\n')) {
    if (!line.isEmpty()) run.acknowledged.push_back(line.toInt());
  }
  return run;
}

class CrashSafety : public StoreFixture {};

TEST_F(CrashSafety, KilledWritersNeverLoseAnAcknowledgedSaveOrLeaveAnUnreadableFile) {
  {
    auto created = createdStore(kPassword);
    ASSERT_TRUE(created);
  }
  std::mt19937 random(20240607);
  std::map<int, int> lastAcknowledged;  // note -> save
  int next = 0;
  int rounds = 0;
  int killsDuringWork = 0;
  QElapsedTimer total;
  total.start();
  while (next < kSaves && rounds < kMaxRounds) {
    ++rounds;
    const bool duringOpen = rounds % 6 == 0;
    const int killAfter = std::uniform_int_distribution<int>(0, duringOpen ? 60 : 300)(random);
    const WriterRun run = runWriter(root(), next, killAfter, duringOpen);
    ASSERT_TRUE(run.exitCode == -1 || run.exitCode == 0) << "the writer failed with " << run.exitCode;
    for (int i : run.acknowledged) {
      ASSERT_EQ(i, next) << "acknowledgements arrive in order";
      lastAcknowledged[i % kNotes] = i;
      ++next;
    }
    if (!run.finished) ++killsDuringWork;

    // The store as a restarted application finds it.
    NoteManager::setCachedBlobPassword(QString());
    NoteManager store(root());
    ASSERT_TRUE(store.connectToDatabase(kPassword)) << "round " << rounds;
    // Leftovers of writes that never committed are dropped beside the start.
    NoteManager::waitForLeftoverSweeps(store.databaseBundleURL());
    const QString blobPassword = NoteManager::cachedBlobPassword();
    for (const QString& folder : {store.contentDirectoryURL(), store.attachmentDirectoryURL()}) {
      for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
        EXPECT_FALSE(name.startsWith('.')) << "left behind: " << name.toStdString();
        EXPECT_TRUE(EncryptedContainer::decrypt(readFile(folder + "/" + name), blobPassword))
            << "unreadable: " << name.toStdString();
      }
    }
    for (const Content& content : store.allContents()) {
      EXPECT_TRUE(store.readContentFile(content.identifier)) << "no body for " << content.identifier.toStdString();
    }
    for (const Attachment& attachment : store.allAttachments()) {
      EXPECT_TRUE(store.attachmentData(attachment.identifier) && store.thumbnailDataForAttachment(attachment.identifier) &&
                  store.thumbnailLargeDataForAttachment(attachment.identifier))
          << "missing files of " << attachment.identifier.toStdString();
    }
    for (const auto& [k, save] : lastAcknowledged) {
      const auto note = store.noteWithIdentifier(noteIdentifier(k));
      ASSERT_TRUE(note) << "save " << save;
      const int stored = note->summary.mid(5).toInt();
      // The acknowledged save, or a later one that committed just before the kill.
      EXPECT_GE(stored, save);
      EXPECT_LE(stored, next);
      const auto body = store.contentDataForNote(note->identifier);
      ASSERT_TRUE(body);
      EXPECT_TRUE(body->data.startsWith("save " + QByteArray::number(stored) + "\n")) << "note " << k;
    }
    if (HasFailure()) return;
  }
  EXPECT_EQ(next, kSaves) << "after " << rounds << " rounds";
  EXPECT_GT(killsDuringWork, 5);
  RecordProperty("rounds", rounds);
  std::printf("crash test: %d rounds, %d kills, %lld ms\n", rounds, killsDuringWork, total.elapsed());
}

}  // namespace
