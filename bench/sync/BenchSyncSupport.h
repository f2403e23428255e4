#pragma once

// Set-up shared by the first-sync benchmarks: a store filled with notes and attachments, one
// installation's engine with the times of its states, a sync run to its end, peak memory.

#include <sys/resource.h>

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "clouddb/CloudContainer.h"
#include "crypto/EncryptedContainer.h"
#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "foundation/ManualMainQueue.h"
#include "store/NoteManager.h"
#include "sync/Cloud.h"
#include "sync/CloudNames.h"

namespace brimwald::bench {

inline double peakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

// Peak resident memory of one phase: resetPeakMemory() before it, phasePeakMegabytes() after
// it. Where the peak cannot be reset, the process's peak so far.
inline bool& peakResettable() {
  static bool resettable = false;
  return resettable;
}
inline void resetPeakMemory() {
  QFile clear(QStringLiteral("/proc/self/clear_refs"));
  peakResettable() = clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}
inline double phasePeakMegabytes() {
  const double hwm = peakResettable() ? statusMegabytes("VmHWM:") : 0;
  return hwm > 0 ? hwm : peakMegabytes();
}

// Rows of a store counted in the store, without loading them.
template <class T>
inline qint64 countRows(NoteManager& store) {
  if (!store.connection()) return -1;
  return objects::count<T>(*store.connection(), db::Predicate::all()).orNothing().value_or(-1);
}

inline QByteArray filler(int bytes, char seed) {
  QByteArray data(bytes, Qt::Uninitialized);
  quint32 x = quint32(seed) * 2654435761u + 1;
  for (int i = 0; i < bytes; ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = char('a' + (x >> 16) % 26);
  }
  return data;
}

struct Options {
  int notes = 10000;
  int attachments = 500;
  int bodyBytes = 5 * 1024;
  int attachmentBytes = 200 * 1024;

  // bench_sync* [notes] [attachments] [body bytes] [attachment bytes]; a smoke run's
  // defaults are a few notes and small attachments.
  static Options fromArguments(int argc, char** argv) {
    Options o;
    if (smokeRun()) {
      o.notes = 100;
      o.attachments = 10;
      o.attachmentBytes = 20 * 1024;
    }
    if (argc > 1) o.notes = std::atoi(argv[1]);
    if (argc > 2) o.attachments = std::atoi(argv[2]);
    if (argc > 3) o.bodyBytes = std::atoi(argv[3]);
    if (argc > 4) o.attachmentBytes = std::atoi(argv[4]);
    return o;
  }
};

// Fills the store: notes in the Unfiled folder, each with a body; the first ones also carry
// one attachment each. The blobs are sealed with the store's blob password on every core
// (sealing derives two keys per file, which would otherwise dominate the set-up), written
// as already-sealed blobs, and then everything is queued for upload as new.
inline void fill(const QString& root, const QString& password, const Options& o) {
  NoteManager store(root);
  if (!store.connectToDatabase(password)) {
    std::fprintf(stderr, "cannot open store A\n");
    std::exit(1);
  }
  const QString blobPassword = store.settingValueForKey(QString::fromLatin1(Settings::blobPassword)).value_or(QString());
  const QString words = QStringLiteral("the quick brown fox jumps over the lazy dog and keeps running ");
  const int threads = std::max(1, QThread::idealThreadCount());
  const int perRequest = 200;
  for (int first = 0; first < o.notes; first += perRequest) {
    const int count = std::min(o.notes, first + perRequest) - first;
    std::vector<Note> notes{size_t(count)};
    std::vector<Content> contents{size_t(count)};
    std::vector<std::optional<Attachment>> attachments{size_t(count)};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int k = t; k < count; k += threads) {
          const int i = first + k;
          Note& note = notes[size_t(k)];
          note.identifier = newIdentifier(IdentifierPrefixes::note);
          note.folderIdentifier = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
          note.searchable = QStringLiteral("Note %1 ").arg(i) + words.repeated(o.bodyBytes / int(words.size()) * 4 / 5);
          note.summary = note.searchable.left(200);
          note.timeZoneIdentifier = QStringLiteral("Europe/Berlin");
          Content& content = contents[size_t(k)];
          content.identifier = newIdentifier(IdentifierPrefixes::content);
          content.noteIdentifier = note.identifier;
          content.cloudBlob = EncryptedContainer::encrypt(filler(o.bodyBytes, char(i)), blobPassword);
          if (i < o.attachments) {
            Attachment attachment(newIdentifier(IdentifierPrefixes::attachment), note.identifier,
                                  QStringLiteral("picture.jpg"), QStringLiteral("public.jpeg"));
            attachment.cloudBlob = EncryptedContainer::encrypt(filler(o.attachmentBytes, char(i)), blobPassword);
            attachment.cloudThumbnail = EncryptedContainer::encrypt(filler(4 * 1024, char(i + 1)), blobPassword);
            attachment.cloudThumbnailLarge = EncryptedContainer::encrypt(filler(16 * 1024, char(i + 2)), blobPassword);
            attachments[size_t(k)] = std::move(attachment);
          }
        }
      });
    }
    for (auto& worker : workers) worker.join();
    CloudSaveRequest request;
    for (int k = 0; k < count; ++k) {
      request.append(CloudSaveTransaction(CloudSaveTransactionType::addNote, notes[size_t(k)]));
      request.append(CloudSaveTransaction(CloudSaveTransactionType::addContent, contents[size_t(k)]));
      if (attachments[size_t(k)])
        request.append(CloudSaveTransaction(CloudSaveTransactionType::addAttachment, *attachments[size_t(k)]));
    }
    if (!store.saveCloudRequest(request)) {
      std::fprintf(stderr, "cannot fill store A\n");
      std::exit(1);
    }
  }
  if (!store.queueAllRecordsAsAdded()) {
    std::fprintf(stderr, "cannot queue store A\n");
    std::exit(1);
  }
}

// One installation: its store, its engine, the times at which its states began.
struct Installation {
  QString root;
  QString password;
  std::shared_ptr<CloudContainer> container;
  std::unique_ptr<Cloud> cloud;
  std::mutex mutex;
  std::map<QString, qint64> firstState;  // state line -> first time (ms)
  std::map<QString, qint64> lastState;
  QElapsedTimer clock;
  std::atomic<int> finished{0};
  ObserverToken token;

  std::unique_ptr<NoteManager> openStore() const {
    auto store = std::make_unique<NoteManager>(root);
    if (!store->connectToDatabase(password)) std::fprintf(stderr, "cannot open %s\n", qPrintable(root));
    return store;
  }

  qint64 between(const char* from, const char* to) {
    std::lock_guard lock(mutex);
    const QString a = QStringLiteral("SYNC > STATE > ") + from, b = QStringLiteral("SYNC > STATE > ") + to;
    if (!firstState.count(a) || !lastState.count(b)) return -1;
    return lastState[b] - firstState[a];
  }
};

// refreshMainStore: what the engine runs on the main queue before its notifications (the
// application refreshes its main-thread store); none by default.
inline void startEngine(Installation& in, std::shared_ptr<CloudContainer> container, std::shared_ptr<MainQueue> mainQueue,
                        std::function<void()> refreshMainStore = [] {}) {
  in.container = std::move(container);
  CloudDependencies deps;
  deps.container = in.container;
  deps.store.rootFolder = in.root;
  deps.store.databasePassword = [password = in.password]() -> std::optional<QString> { return password; };
  deps.mainQueue = mainQueue;
  deps.refreshSharedStore = std::move(refreshMainStore);
  Installation* self = &in;
  deps.logSink = [self](const QString& line) {
    if (!line.startsWith(QLatin1String("SYNC > STATE > "))) return;
    std::lock_guard lock(self->mutex);
    const qint64 now = self->clock.elapsed();
    self->firstState.emplace(line, now);
    self->lastState[line] = now;
  };
  in.clock.start();
  in.cloud = std::make_unique<Cloud>(deps);
  in.cloud->setLogMode(Cloud::LogMode::concise);
  in.token = NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(CloudNotificationNames::syncFinished),
                                                             in.cloud.get(), [self](const Notification&) { ++self->finished; });
}

// Runs what the main queue has due, or else waits a little for the engine's threads: the
// queue may also hold tasks that never come due on its manual clock (the live list's poll),
// and waiting for "any task" would then spin.
// Runs what is due, or sleeps until another thread posts work: a pump that looked every
// millisecond would spend CPU with the wall time (the longer a loaded machine takes, the more),
// which the application's event loop does not.
inline void pumpMainQueue(ManualMainQueue& queue) {
  if (queue.runPending() == 0) queue.waitForDueTask(100);
}

inline void runSync(Installation& in, ManualMainQueue& queue) {
  // The engine learns that the network is there from the container, asynchronously.
  while (!in.cloud->isReachable()) pumpMainQueue(queue);
  const int before = in.finished;
  in.cloud->sync(CloudSyncPurpose::initial);
  while (in.finished == before || in.cloud->syncState() != CloudSycState::idle) pumpMainQueue(queue);
}

}  // namespace brimwald::bench
