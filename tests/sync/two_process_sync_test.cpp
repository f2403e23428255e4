// Two installations in two processes on one backend: a save in one reaches the other without
// anyone asking the other to sync, because the commit makes the backend send the other a
// silent push, which starts its sync. Needs a Secret Service (the backend's key is kept
// there, for both processes); without one the test is skipped.
#include <gtest/gtest.h>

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
  const QString account = QStringLiteral("probe");
  if (backend->write(service, account, std::nullopt, "probe")) return false;
  const bool ok = backend->read(service, account, std::nullopt).status == SecretLookup::Status::found;
  backend->remove(service, account, std::nullopt);
  return ok;
}

// One helper process and the lines it printed so far.
class HelperProcess {
 public:
  HelperProcess(const QString& root, const QString& backend, const QString& name) {
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start(QStringLiteral(SYNC_HELPER_PATH), {root, backend, name});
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

TEST(TwoProcessSync, ASilentPushStartsTheOtherInstallationsSync) {
  if (!secretServiceAvailable()) GTEST_SKIP() << "no Secret Service on this session bus";
  ScopedXdgEnvironment env;
  const QString backend = env.root() + QStringLiteral("/cloud");
  {
    // The backend is made here first, so that both processes share its key.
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
  KeychainPasswordItem{QStringLiteral("Brimwald Cloud"), QFileInfo(backend).canonicalFilePath(), std::nullopt,
                       makeSecretServiceBackend()}
      .deleteItem();
}

}  // namespace
