// First sync of a large store from one installation to a fresh one through the embedded
// backend: installation A (notes with bodies, some with a large attachment) pushes
// everything, then installation B, new on the same account, pulls it all.
//
//   bench_sync [notes] [attachments] [body bytes] [attachment bytes]
//   default:    10000   500           5120         204800
//
// Prints the time of A's push (and of A's own first pull, which finds every record
// unchanged), the time of B's pull, records per second, and the peak resident memory after
// each phase: with assets streamed from files it should not grow with the number of records.

#include <sys/resource.h>

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchSyncSupport.h"
#include "clouddb/CloudContainer.h"
#include "crypto/EncryptedContainer.h"
#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "store/NoteManager.h"
#include "sync/Cloud.h"
#include "sync/CloudNames.h"

using namespace brimwald;

namespace {

using namespace bench;

int countFiles(const QString& folder) {
  int n = 0;
  QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const Options o = Options::fromArguments(argc, argv);

  QTemporaryDir dir;
  if (!dir.isValid()) return 1;
  auto secrets = std::make_shared<InMemorySecretBackend>();
  setDefaultSecretBackend(secrets);
  auto queue = std::make_shared<ManualMainQueue>();
  MainQueue::setInstance(queue);
  EmbeddedCloudOptions cloudOptions;
  cloudOptions.secretBackend = secrets;
  cloudOptions.folder = dir.path() + QStringLiteral("/cloud");

  Installation a, b;
  a.root = dir.path() + QStringLiteral("/A");
  a.password = QStringLiteral("password of A");
  b.root = dir.path() + QStringLiteral("/B");
  b.password = QStringLiteral("password of B");
  for (Installation* in : {&a, &b}) {
    NoteManager creator(in->root);
    if (!creator.createDatabase(in->password)) {
      std::fprintf(stderr, "cannot create a store\n");
      return 1;
    }
  }

  QElapsedTimer timer;
  timer.start();
  fill(a.root, a.password, o);
  const double fillSeconds = double(timer.elapsed()) / 1000.0;
  const qint64 records = qint64(a.openStore()->allChanges().size());
  std::printf("store A: %d notes with %d-byte bodies, %d attachments of %d bytes, %lld records queued (filled in %.1f s)\n",
              o.notes, o.bodyBytes, o.attachments, o.attachmentBytes, records, fillSeconds);
  const double afterFill = peakMegabytes();

  startEngine(a, makeEmbeddedCloudContainer(cloudOptions), queue);
  timer.restart();
  runSync(a, *queue);
  const double syncA = double(timer.elapsed()) / 1000.0;
  const double push = double(a.between("PUSH", "PULL")) / 1000.0;
  const double pullA = double(a.between("PULL", "SUBSCRIPTIONS")) / 1000.0;
  const qint64 left = qint64(a.openStore()->allChanges().size());
  const double afterPush = peakMegabytes();

  startEngine(b, makeEmbeddedCloudContainer(cloudOptions), queue);
  timer.restart();
  runSync(b, *queue);
  const double syncB = double(timer.elapsed()) / 1000.0;
  const double pullB = double(b.between("PULL", "SUBSCRIPTIONS")) / 1000.0;
  const qint64 notesB = qint64(b.openStore()->allObjects<Note>().size());
  const qint64 attachmentsB = qint64(b.openStore()->allAttachments().size());
  const double afterPull = peakMegabytes();

  std::printf("A push:            %7.2f s  %8.0f records/s  (%lld left in the queue)\n", push, double(records) / push, left);
  std::printf("A first pull:      %7.2f s  (its own records, all unchanged)\n", pullA);
  std::printf("A whole sync:      %7.2f s\n", syncA);
  std::printf("B pull:            %7.2f s  %8.0f records/s  (%lld notes, %lld attachments, %d blob files)\n", pullB,
              double(records) / pullB, notesB, attachmentsB,
              countFiles(b.root + QStringLiteral("/Library/Application Support/Brimwald")));
  std::printf("B whole sync:      %7.2f s\n", syncB);
  std::printf("A push + B pull:   %7.2f s\n", push + pullB);
  std::printf("peak memory:       %.0f MB after filling, %.0f MB after A's sync, %.0f MB after B's sync\n", afterFill,
              afterPush, afterPull);
  a.cloud.reset();
  b.cloud.reset();
  return left == 0 && notesB >= o.notes ? 0 : 1;
}
