// A process that ends the way the application does, for the exit tests:
//   ExitProbe store <folder>      opens the shared store in <folder>, then returns from main
//                                 (the shared store goes with the static objects);
//   ExitProbe queue               destroys the QCoreApplication while a posted task still holds
//                                 the last reference to a QObject;
//   ExitProbe application         runs the application itself (the caller sets the XDG folders)
//                                 on a new store, with an in-memory keyring that holds its
//                                 password, and closes every window once the first sync has
//                                 ended, as a user quits;
//   ExitProbe select-all <notes>  the same on a store of <notes> more notes: once the first
//                                 sync has ended and the whole list is shown, clicks the first
//                                 note, presses Ctrl+A in the list and then Ctrl+Q, printing
//                                 "selected <n> of <rows>" and, as the process ends, the
//                                 processor time of all its threads from the Ctrl+Q on
//                                 ("quit cpu <seconds>").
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

#include "store/Identifiers.h"
#include "store/ObjectStore.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTest>
#include <QWidget>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

using namespace brimwald;

namespace {

// The processor time of every thread of the process so far, in seconds.
double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Prints the processor time since the quit began when the process ends: made before any other
// static object of the run, it goes after all of them (the shared store among them).
struct QuitCpuReport {
  double quitStarted = -1;
  ~QuitCpuReport() {
    if (quitStarted < 0) return;
    std::printf("quit cpu %.3f\n", processCpuSeconds() - quitStarted);
    std::fflush(stdout);
  }
};

// The viewer window's note list, once it shows every note of the store (not only its first rows).
QAbstractItemView* wholeNoteList(int rows) {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (!window->isVisible()) continue;
    auto* list = window->findChild<QAbstractItemView*>(QStringLiteral("noteListView"));
    if (list && list->model() && list->model()->rowCount() >= rows) return list;
  }
  return nullptr;
}

// Clicks the first note of the list, selects every note with Ctrl+A, then quits with Ctrl+Q.
void selectAllAndQuit(QAbstractItemView* list, QuitCpuReport& report) {
  QWidget* window = list->window();
  window->activateWindow();
  if (!QTest::qWaitForWindowActive(window)) std::printf("the window did not become active\n");
  const QPoint first = list->visualRect(list->model()->index(0, 0)).center();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, first);
  QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
  const int rows = list->model()->rowCount();
  std::printf("selected %lld of %d\n", static_cast<long long>(list->selectionModel()->selectedRows().size()), rows);
  std::fflush(stdout);
  report.quitStarted = processCpuSeconds();
  QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
}

}  // namespace

int main(int argc, char** argv) {
  static QuitCpuReport quitReport;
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
  const bool selectAll = mode == QLatin1String("select-all") && argc > 2;
  if (mode == QLatin1String("application") || selectAll) {
    setDefaultSecretBackend(makeInMemorySecretBackend());
    const int notes = selectAll ? std::atoi(argv[2]) : 0;
    {
      NoteManager creator(NoteManager::rootFolder());
      if (!creator.createDatabase(QStringLiteral("exit probe password"))) {
        std::fprintf(stderr, "cannot create the store\n");
        return 2;
      }
      // Written as rows, a thousand to a write: none waits for an upload.
      for (int start = 0; start < notes; start += 1000) {
        const bool written = creator.write([&](db::Connection& c) {
          for (int i = start; i < std::min(notes, start + 1000); ++i) {
            const QString id = QStringLiteral("Note-P-%1").arg(i);
            Note note(id, QStringLiteral("Note %1").arg(i), 1000 + i, 1000 + i, "UTC",
                      HardcodedFolderIdentifiers::unfiled, QStringLiteral("Note %1 body").arg(i), false, 0, 0);
            Content content(newIdentifier(IdentifierPrefixes::content), id);
            if (!objects::insert(c, content) || !objects::insert(c, note)) return false;
          }
          return true;
        });
        if (!written) {
          std::fprintf(stderr, "cannot write the notes\n");
          return 2;
        }
      }
    }
    // The windows close once nothing syncs (the quit would ask otherwise).
    const ObserverToken finished = NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(CloudNotificationNames::syncFinished), [selectAll, notes](const Notification&) {
          MainQueue::post([selectAll, notes] {
            if (Cloud::shared().isSyncing()) return;
            if (selectAll) {
              // The whole list comes from a worker after its first rows.
              static bool started = false;
              if (started) return;
              started = true;
              auto attempt = std::make_shared<std::function<void()>>();
              *attempt = [attempt, notes] {
                if (QAbstractItemView* list = wholeNoteList(notes)) {
                  *attempt = [] {};
                  selectAllAndQuit(list, quitReport);
                  return;
                }
                // Its first rows: again when the list is reloaded with the rest.
                for (QWidget* window : QApplication::topLevelWidgets()) {
                  auto* list = window->findChild<QAbstractItemView*>(QStringLiteral("noteListView"));
                  if (list && list->model()) {
                    QObject::connect(list->model(), &QAbstractItemModel::modelReset, list,
                                     [attempt] { MainQueue::post([attempt] { (*attempt)(); }); },
                                     Qt::SingleShotConnection);
                    return;
                  }
                }
                std::printf("no note list\n");
              };
              (*attempt)();
              return;
            }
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
  std::fprintf(stderr, "usage: ExitProbe store <folder> | queue | application | select-all <notes>\n");
  return 64;
}
