// One installation of the application in a process of its own, for the test that proves that
// a silent push starts the other installation's sync. Its store lives below <root>; its cloud
// is the embedded backend in <backend folder>, whose key is kept in the Secret Service (as
// the test process keeps it); the store's own password stays in a keyring of this process.
//
//   sync_helper <root> <backend folder> <name>
//
// It syncs once at start, syncs again on every silent push of "PrivateDatabase", and asks
// for a sync after every save (as the application does). It prints, one per line:
//   "synced"          after every sync run
//   "push"            when a silent push arrives
//   "has <summary>"   for every note it did not have before, after a sync run
// and reads commands from standard input:
//   "add <text>"      saves a new note with this text
//   "quit"            ends the process
// It ends by itself after 120 seconds.

#include <QCoreApplication>
#include <QSet>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

#include "foundation/NotificationCenter.h"
#include "keychain/KeychainPasswordItem.h"
#include "store/NoteManager.h"
#include "sync/Cloud.h"
#include "sync/CloudNames.h"

using namespace brimwald;

namespace {

void say(const QString& line) {
  std::printf("%s\n", qPrintable(line));
  std::fflush(stdout);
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
  if (argc != 4) return 64;
  const QString root = QString::fromLocal8Bit(argv[1]);
  const QString backendFolder = QString::fromLocal8Bit(argv[2]);
  const QString name = QString::fromLocal8Bit(argv[3]);
  const QString password = QStringLiteral("database password of ") + name;

  setDefaultSecretBackend(makeInMemorySecretBackend());
  NoteManager store(root);
  if (!store.createDatabase(password)) return 2;

  EmbeddedCloudOptions options;
  options.folder = backendFolder;
  options.secretBackend = makeSecretServiceBackend();
  options.watchInterval = std::chrono::milliseconds(100);
  auto container = makeEmbeddedCloudContainer(options);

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
      if (line == QLatin1String("quit")) app.quit();
      else if (line.startsWith(QLatin1String("add "))) addNote(store, line.mid(4));
    }
  });
  QTimer::singleShot(120000, &app, &QCoreApplication::quit);

  cloud->sync(CloudSyncPurpose::initial);
  const int result = app.exec();
  container->removeObserver(pushes);
  cloud.reset();
  return result;
}
