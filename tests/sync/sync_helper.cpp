// One installation of the application in a process of its own, for the tests of two
// installations in two processes. Its store lives below <root> (made on the first start,
// opened on later ones); its cloud is the embedded backend in <backend folder>, whose key is
// kept in the Secret Service (as the test process keeps it); the store's own password stays
// in a keyring of this process.
//
//   sync_helper <root> <backend folder> <name> [quiet]
//
// It syncs once at start (not with "quiet"), syncs again on every silent push of
// "PrivateDatabase", and asks for a sync after every save (as the application does). It
// prints, one per line:
//   "synced"          after every sync run
//   "push"            when a silent push arrives
//   "has <summary>"   for every note it did not have before, after a sync run
//   "ready"           once it reads commands
// and reads commands from standard input:
//   "add <text>"      saves a new note with this text
//   "edit <text>"     saves new text into the note it holds (the one note besides the
//                     welcome notes)
//   "sync"            asks for a sync
//   "show"            prints "shows <summary>" for every note besides the welcome notes,
//                     "pending <n>" with the number of upload-queue rows, then "shown"
//   "kill <point>"    the process kills itself (SIGKILL) with its next push: at
//                     "before-request" (the upload never leaves), "after-commit" (the server
//                     committed, the answer never arrives) or "during-write-back" (the new
//                     change tags are written, the queue rows not yet removed)
//   "quit"            ends the process
// It ends by itself after 120 seconds.

#include <QCoreApplication>
#include <QSet>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "foundation/NotificationCenter.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "store/NoteManager.h"
#include "sync/Cloud.h"
#include "sync/CloudNames.h"
#include "sync/CloudPushUpload.h"
#include "support/Seams.h"

using namespace brimwald;

namespace {

void say(const QString& line) {
  std::printf("%s\n", qPrintable(line));
  std::fflush(stdout);
}

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

enum class KillPoint { none, beforeRequest, afterCommit };

// Passes everything on to the backend, but can end the process around the next upload.
class KillSwitchContainer final : public CloudContainer, public CloudDatabase {
 public:
  explicit KillSwitchContainer(std::shared_ptr<CloudContainer> inner) : inner_(std::move(inner)) {}
  void arm(KillPoint point) { armed_ = point; }

  CloudDatabase& privateDatabase() override { return *this; }
  void accountStatus(std::function<void(CloudAccountStatus, const std::optional<CloudError>&)> completion) override {
    inner_->accountStatus(std::move(completion));
  }
  void fetchUserRecordID(
      std::function<void(const std::optional<CloudRecordID>&, const std::optional<CloudError>&)> completion) override {
    inner_->fetchUserRecordID(std::move(completion));
  }
  CloudObserverID addAccountChangedObserver(std::function<void()> observer) override {
    return inner_->addAccountChangedObserver(std::move(observer));
  }
  CloudObserverID addReachabilityObserver(std::function<void(bool)> observer) override {
    return inner_->addReachabilityObserver(std::move(observer));
  }
  CloudObserverID addRemoteNotificationObserver(std::function<void(const CloudNotification&)> observer) override {
    return inner_->addRemoteNotificationObserver(std::move(observer));
  }
  void removeObserver(CloudObserverID id) override { inner_->removeObserver(id); }

  void add(CloudFetchDatabaseChangesOperation op) override { db().add(std::move(op)); }
  void add(CloudFetchRecordZoneChangesOperation op) override { db().add(std::move(op)); }
  void add(CloudFetchRecordZonesOperation op) override { db().add(std::move(op)); }
  void add(CloudModifyRecordZonesOperation op) override { db().add(std::move(op)); }
  void add(CloudFetchRecordsOperation op) override { db().add(std::move(op)); }
  void add(CloudModifyRecordsOperation op) override {
    if (!op.recordsToSave.isEmpty()) {
      const KillPoint point = armed_.exchange(KillPoint::none);
      if (point == KillPoint::beforeRequest) die();
      if (point == KillPoint::afterCommit) op.modifyRecordsCompleted = [](const auto&, const auto&, const auto&) { die(); };
    }
    db().add(std::move(op));
  }
  void add(CloudFetchSubscriptionsOperation op) override { db().add(std::move(op)); }
  void add(CloudModifySubscriptionsOperation op) override { db().add(std::move(op)); }

 private:
  CloudDatabase& db() { return inner_->privateDatabase(); }
  std::shared_ptr<CloudContainer> inner_;
  std::atomic<KillPoint> armed_{KillPoint::none};
};

// The notes besides the welcome notes, by identifier.
std::vector<Note> userNotes(NoteManager& store) {
  std::vector<Note> notes;
  for (const Note& note : store.allObjects<Note>())
    if (!isHardcodedNoteIdentifier(note.identifier)) notes.push_back(note);
  std::sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.identifier < b.identifier; });
  return notes;
}

void editNote(NoteManager& store, const QString& text) {
  const std::vector<Note> notes = userNotes(store);
  if (notes.size() != 1) return say(QStringLiteral("error editing: %1 notes").arg(notes.size()));
  Note note = notes.front();
  const std::optional<Content> content = store.contentForNote(note.identifier);
  if (!content) return say(QStringLiteral("error editing: no content"));
  note.summary = text;
  note.searchable = text;
  note.dateEdited += 1;
  note.rowId = 0;
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::updateNotePackage,
                                 std::make_shared<NotePackage>(note, content->identifier, text.toUtf8(),
                                                               std::make_shared<Paperclips>(),
                                                               std::make_shared<TagAssignmentLog>())));
  if (!store.saveRequest(request)) say(QStringLiteral("error saving"));
}

void addNote(NoteManager& store, const QString& text) {
  Note note;
  note.identifier = newIdentifier(IdentifierPrefixes::note);
  note.folderIdentifier = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
  note.summary = text;
  note.searchable = text;
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::addNotePackage,
                                 std::make_shared<NotePackage>(note, std::nullopt, text.toUtf8(),
                                                               std::make_shared<Paperclips>(),
                                                               std::make_shared<TagAssignmentLog>())));
  if (!store.saveRequest(request)) say(QStringLiteral("error saving"));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 4 && argc != 5) return 64;
  const QString root = QString::fromLocal8Bit(argv[1]);
  const QString backendFolder = QString::fromLocal8Bit(argv[2]);
  const QString name = QString::fromLocal8Bit(argv[3]);
  const bool quiet = argc == 5 && QString::fromLocal8Bit(argv[4]) == QLatin1String("quiet");
  const QString password = QStringLiteral("database password of ") + name;

  setDefaultSecretBackend(makeInMemorySecretBackend());
  NoteManager store(root);
  if (!store.connectToDatabase(password) && !store.createDatabase(password)) return 2;

  EmbeddedCloudOptions options;
  options.folder = backendFolder;
  options.secretBackend = makeSecretServiceBackend();
  options.watchInterval = std::chrono::milliseconds(100);
  auto backend = makeEmbeddedCloudContainer(options);
  auto container = std::make_shared<KillSwitchContainer>(backend);

  CloudDependencies deps;
  deps.container = container;
  deps.store.rootFolder = root;
  deps.store.databasePassword = [password]() -> std::optional<QString> { return password; };
  deps.refreshSharedStore = [&store] { store.refresh(); };
  auto cloud = std::make_unique<Cloud>(deps);
  cloud->installAsSyncRequester();

  QSet<QString> known;
  for (const Note& note : store.allObjects<Note>()) known.insert(note.identifier);
  auto finished = NotificationCenter::defaultCenter().addObserver(
      QString::fromLatin1(CloudNotificationNames::syncFinished), cloud.get(), [&](const Notification&) {
        for (const Note& note : store.allObjects<Note>()) {
          if (known.contains(note.identifier)) continue;
          known.insert(note.identifier);
          say(QStringLiteral("has ") + note.summary);
        }
        say(QStringLiteral("synced"));
      });
  const CloudObserverID pushes = container->addRemoteNotificationObserver([&](const CloudNotification& n) {
    if (n.subscriptionID != QLatin1String("PrivateDatabase")) return;
    MainQueue::post([&] {
      say(QStringLiteral("push"));
      cloud->sync(CloudSyncPurpose::remoteNotification);
    });
  });

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      app.quit();
      return;
    }
    for (const QString& line : QString::fromUtf8(buffer, int(n)).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
      if (line == QLatin1String("quit")) {
        app.quit();
      } else if (line.startsWith(QLatin1String("add "))) {
        addNote(store, line.mid(4));
      } else if (line.startsWith(QLatin1String("edit "))) {
        editNote(store, line.mid(5));
      } else if (line == QLatin1String("sync")) {
        cloud->sync(CloudSyncPurpose::userInitiated);
      } else if (line == QLatin1String("show")) {
        store.refresh();
        for (const Note& note : userNotes(store)) say(QStringLiteral("shows ") + note.summary);
        say(QStringLiteral("pending %1").arg(store.allChanges().size()));
        say(QStringLiteral("shown"));
      } else if (line == QLatin1String("kill before-request")) {
        container->arm(KillPoint::beforeRequest);
      } else if (line == QLatin1String("kill after-commit")) {
        container->arm(KillPoint::afterCommit);
      } else if (line == QLatin1String("kill during-write-back")) {
        seams::runAt(seams::Point::pushWriteBack, [] { die(); });
      }
    }
  });
  QTimer::singleShot(120000, &app, &QCoreApplication::quit);

  if (!quiet) cloud->sync(CloudSyncPurpose::initial);
  say(QStringLiteral("ready"));
  const int result = app.exec();
  container->removeObserver(pushes);
  cloud.reset();
  return result;
}
