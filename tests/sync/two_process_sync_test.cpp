// Two installations in two processes on one backend: a save in one reaches the other without
// anyone asking the other to sync, because the commit makes the backend send the other a
// silent push, which starts its sync; and an installation whose process is killed around its
// push loses no acknowledged edit. Needs a Secret Service (the backend's key is kept there,
// for both processes); without one the tests are skipped.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "clouddb/CloudContainer.h"
#include "keychain/KeychainPasswordItem.h"
#include "support/TestEnvironment.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

bool secretServiceAvailable() {
  auto backend = makeSecretServiceBackend(5000);
  const QString service = QStringLiteral("Brimwald Sync Test Probe");
  // One probe per test process: tests run in parallel, and one's removal must not end
  // another's read.
  const QString account = QStringLiteral("probe %1").arg(QCoreApplication::applicationPid());
  if (backend->write(service, account, std::nullopt, "probe")) return false;
  const bool ok = backend->read(service, account, std::nullopt).status == SecretLookup::Status::found;
  backend->remove(service, account, std::nullopt);
  return ok;
}

// One helper process and the lines it printed so far.
class HelperProcess {
 public:
  HelperProcess(const QString& root, const QString& backend, const QString& name, bool quiet = false) {
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    QStringList arguments{root, backend, name};
    if (quiet) arguments << QStringLiteral("quiet");
    process_.start(QStringLiteral(SYNC_HELPER_PATH), arguments);
  }
  ~HelperProcess() {
    if (process_.state() == QProcess::NotRunning) return;
    send("quit");
    if (!process_.waitForFinished(10000)) process_.kill();
    process_.waitForFinished(5000);
  }

  void send(const QByteArray& line) {
    process_.write(line + '\n');
    process_.waitForBytesWritten(5000);
  }
  // Waits (at most `seconds`) until the helper printed a line for which `found` holds, from
  // line `from` on; its index, or -1.
  qsizetype waitFor(const std::function<bool(const QString&)>& found, int seconds, qsizetype from = 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      read();
      for (qsizetype i = from; i < lines_.size(); ++i)
        if (found(lines_[i])) return i;
      if (std::chrono::steady_clock::now() > end || process_.state() == QProcess::NotRunning) return -1;
      process_.waitForReadyRead(200);
    }
  }
  qsizetype waitForLine(const QString& line, int seconds, qsizetype from = 0) {
    return waitFor([&](const QString& l) { return l == line; }, seconds, from);
  }
  const QStringList& lines() {
    read();
    return lines_;
  }
  // Waits (at most `seconds`) until the process ended by a signal.
  bool waitForKill(int seconds) {
    return process_.waitForFinished(seconds * 1000) && process_.exitStatus() == QProcess::CrashExit;
  }
  // The "shows" and "pending" lines of one "show" command.
  QStringList show() {
    const qsizetype from = lines().size();
    send("show");
    const qsizetype end = waitForLine(QStringLiteral("shown"), 30, from);
    QStringList out;
    for (qsizetype i = from; i < end; ++i)
      if (lines_[i].startsWith(QLatin1String("shows ")) || lines_[i].startsWith(QLatin1String("pending "))) out << lines_[i];
    return out;
  }
  // Syncs until `show` prints `expected` (at most `seconds`); the last lines shown.
  QStringList syncUntilShown(const QStringList& expected, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    QStringList shown;
    while (std::chrono::steady_clock::now() < end) {
      const qsizetype from = lines().size();
      send("sync");
      if (waitForLine(QStringLiteral("synced"), 30, from) < 0) break;
      shown = show();
      if (shown == expected) break;
    }
    return shown;
  }
  QString diagnostics() {
    read();
    return lines_.join(QLatin1Char('\n')) + QStringLiteral("\nstderr: ") + QString::fromLocal8Bit(process_.readAllStandardError());
  }

 private:
  void read() {
    buffer_ += process_.readAllStandardOutput();
    qsizetype at;
    while ((at = buffer_.indexOf('\n')) >= 0) {
      lines_.append(QString::fromUtf8(buffer_.left(at)));
      buffer_.remove(0, at + 1);
    }
  }

  QProcess process_;
  QByteArray buffer_;
  QStringList lines_;
};

// Makes the backend in the folder first, so that every process shares its key.
void makeBackend(const QString& backend) {
  EmbeddedCloudOptions options;
  options.folder = backend;
  options.secretBackend = makeSecretServiceBackend();
  auto container = makeEmbeddedCloudContainer(options);
  std::promise<void> done;
  CloudFetchRecordZonesOperation fetch;
  fetch.fetchRecordZonesCompleted = [&](const auto&, const auto&) { done.set_value(); };
  container->privateDatabase().add(std::move(fetch));
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

void forgetBackendKey(const QString& backend) {
  KeychainPasswordItem{QStringLiteral("Brimwald Cloud"), QFileInfo(backend).canonicalFilePath(), std::nullopt,
                       makeSecretServiceBackend()}
      .deleteItem();
}

TEST(TwoProcessSync, ASilentPushStartsTheOtherInstallationsSync) {
  if (!secretServiceAvailable()) GTEST_SKIP() << "no Secret Service on this session bus";
  ScopedXdgEnvironment env;
  const QString backend = env.root() + QStringLiteral("/cloud");
  makeBackend(backend);
  if (HasFatalFailure()) return;
  {
    HelperProcess a(env.root() + QStringLiteral("/a"), backend, QStringLiteral("A"));
    ASSERT_GE(a.waitForLine(QStringLiteral("synced"), 60), 0) << a.diagnostics().toStdString();
    HelperProcess b(env.root() + QStringLiteral("/b"), backend, QStringLiteral("B"));
    ASSERT_GE(b.waitForLine(QStringLiteral("synced"), 60), 0) << b.diagnostics().toStdString();

    // A saves; B is told nothing, hears the push and syncs.
    const qsizetype bBefore = b.lines().size();
    a.send("add written in A");
    const qsizetype arrived = b.waitForLine(QStringLiteral("has written in A"), 60, bBefore);
    ASSERT_GE(arrived, 0) << "A:\n" << a.diagnostics().toStdString() << "\nB:\n" << b.diagnostics().toStdString();
    const qsizetype pushed = b.waitForLine(QStringLiteral("push"), 0, bBefore);
    EXPECT_GE(pushed, 0);
    EXPECT_LT(pushed, arrived);

    // And the other way round.
    const qsizetype aBefore = a.lines().size();
    b.send("add written in B");
    ASSERT_GE(a.waitForLine(QStringLiteral("has written in B"), 60, aBefore), 0)
        << "A:\n" << a.diagnostics().toStdString() << "\nB:\n" << b.diagnostics().toStdString();
    EXPECT_GE(a.waitForLine(QStringLiteral("push"), 0, aBefore), 0);
  }
  forgetBackendKey(backend);
}

// A is killed with its push of an edit: before the request leaves, after the server
// committed it (the answer never arrives), and in the middle of writing the answer back.
// Started again, A edits the note once more and syncs: that edit is what both installations
// end up with, and nothing is left to send.
TEST(TwoProcessSync, AnEditAfterAProcessKilledAroundItsPushSurvivesOnBothInstallations) {
  if (!secretServiceAvailable()) GTEST_SKIP() << "no Secret Service on this session bus";
  ScopedXdgEnvironment env;
  const QString backend = env.root() + QStringLiteral("/cloud");
  makeBackend(backend);
  if (HasFatalFailure()) return;
  const QString rootA = env.root() + QStringLiteral("/a");
  {
    auto a = std::make_unique<HelperProcess>(rootA, backend, QStringLiteral("A"));
    ASSERT_GE(a->waitForLine(QStringLiteral("synced"), 60), 0) << a->diagnostics().toStdString();
    HelperProcess b(env.root() + QStringLiteral("/b"), backend, QStringLiteral("B"));
    ASSERT_GE(b.waitForLine(QStringLiteral("synced"), 60), 0) << b.diagnostics().toStdString();
    const qsizetype bBefore = b.lines().size();
    a->send("add version 1");
    ASSERT_GE(b.waitForLine(QStringLiteral("has version 1"), 60, bBefore), 0) << b.diagnostics().toStdString();

    for (const char* point : {"before-request", "after-commit", "during-write-back"}) {
      SCOPED_TRACE(point);
      a->send(QByteArray("kill ") + point);
      a->send(QByteArray("edit sent when killed ") + point);
      ASSERT_TRUE(a->waitForKill(60)) << a->diagnostics().toStdString();

      a = std::make_unique<HelperProcess>(rootA, backend, QStringLiteral("A"), true);
      ASSERT_GE(a->waitForLine(QStringLiteral("ready"), 60), 0) << a->diagnostics().toStdString();
      const QString text = QStringLiteral("edited after the restart from ") + QLatin1String(point);
      const qsizetype from = a->lines().size();
      a->send("edit " + text.toUtf8());
      ASSERT_GE(a->waitForLine(QStringLiteral("synced"), 60, from), 0) << a->diagnostics().toStdString();

      const QStringList expected{QStringLiteral("shows ") + text, QStringLiteral("pending 0")};
      const auto joined = [](const QStringList& lines) { return lines.join(QStringLiteral(" / ")).toStdString(); };
      EXPECT_EQ(joined(a->syncUntilShown(expected, 60)), joined(expected)) << a->diagnostics().toStdString();
      EXPECT_EQ(joined(b.syncUntilShown(expected, 60)), joined(expected)) << b.diagnostics().toStdString();
      if (HasFailure()) break;
    }
  }
  forgetBackendKey(backend);
}

}  // namespace
