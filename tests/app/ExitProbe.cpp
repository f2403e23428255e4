// A process that ends the way the application does, for the exit tests:
//   ExitProbe store <folder>      opens the shared store in <folder>, then returns from main
//                                 (the shared store goes with the static objects);
//   ExitProbe queue               destroys the QCoreApplication while a posted task still holds
//                                 the last reference to a QObject;
//   ExitProbe application         runs the application itself (the caller sets the XDG folders)
//                                 on a new store, with an in-memory keyring that holds its
//                                 password, and closes every window once the first sync has
//                                 ended, as a user quits.
// Exit code 0 when it ended normally; a fault shows as a crash, an abort or a hang.
#include "app/ApplicationMain.h"
#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "store/NoteManager.h"
#include "store/ShareStore.h"
#include "sync/Cloud.h"
#include "sync/CloudNames.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QWidget>

#include <cstdio>
#include <memory>

using namespace brimwald;

int main(int argc, char** argv) {
  const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  if (mode == QLatin1String("store") && argc > 2) {
    NoteManager::setRootFolder(QString::fromLocal8Bit(argv[2]));
    {
      QCoreApplication application(argc, argv);
      NoteManager& store = NoteManager::shared();
      if (!store.createDatabase(QStringLiteral("exit probe password"))) {
        std::fprintf(stderr, "cannot create the store\n");
        return 2;
      }
      // As the application quits: the folder list queued for the share file is written first.
      ShareStore::flushFolderExports();
    }
    std::printf("returning\n");
    std::fflush(stdout);
    return 0;
  }
  if (mode == QLatin1String("queue")) {
    {
      QApplication application(argc, argv);
      auto object = std::make_shared<QObject>();
      // An event of its own waits too: its destruction takes those out of the queue.
      QCoreApplication::postEvent(object.get(), new QEvent(QEvent::User));
      MainQueue::post([object] { object->setObjectName(QStringLiteral("ran")); });
      object.reset();  // the posted task holds the last reference
    }
    std::printf("returning\n");
    std::fflush(stdout);
    return 0;
  }
  if (mode == QLatin1String("application")) {
    setDefaultSecretBackend(makeInMemorySecretBackend());
    if (!NoteManager(NoteManager::rootFolder()).createDatabase(QStringLiteral("exit probe password"))) {
      std::fprintf(stderr, "cannot create the store\n");
      return 2;
    }
    // The windows close once nothing syncs (the quit would ask otherwise).
    const ObserverToken finished = NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(CloudNotificationNames::syncFinished), [](const Notification&) {
          MainQueue::post([] {
            if (Cloud::shared().isSyncing()) return;
            std::printf("closing the windows\n");
            std::fflush(stdout);
            for (QWidget* window : QApplication::topLevelWidgets()) {
              if (window->isVisible()) window->close();
            }
          });
        });
    char* arguments[] = {argv[0], nullptr};
    int count = 1;
    const int code = runApplication(count, arguments);
    std::printf("returning %d\n", code);
    std::fflush(stdout);
    return code;
  }
  std::fprintf(stderr, "usage: ExitProbe store <folder> | queue | application\n");
  return 64;
}
