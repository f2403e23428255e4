#pragma once
// Tells its owner when files that other writers (other processes, other connections) change,
// without waking the process while nothing changes: inotify through QFileSystemWatcher, on
// each file and on its folder, so that a file made later, removed or replaced by a rename is
// watched again at once. Where the system cannot watch a path (no inotify, no watch left, a
// folder that does not exist), it calls the owner every fallback interval instead (a poll),
// until every path is watched again.
//
// An event tells that a writer is at work, not that its work can be seen yet (a database
// writer's log grows before its commit is published in memory that is shared, not written):
// after the events stop, `changed` runs a few more times (kFollowUpMs after the last event),
// then nothing runs until the next event. Events close together (a writer at work) bring one
// call at once and then at most one every first follow-up interval. Meanwhile the files rest
// unwatched (their folders stay watched): a writer at work, this process's own included, would
// otherwise queue an event and wake this thread with every write (a sync's batch writes hundreds
// of pages to a database's log). At the follow-up they are watched again before `changed`
// runs, so that nothing written while they rested goes unseen.
//
// Lives on the thread that makes it, which must run a Qt event loop: the events and `changed`
// arrive there. `changed` may run for writes that change nothing the owner cares about (its
// own, a file's times): the owner looks and decides.
//
//   FileWatch watch({databasePath + "-wal", databasePath}, [this] { lookForWrites(); }, 1000ms);

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>

class QFileSystemWatcher;
class QTimer;

namespace brimwald {

class FileWatch {
 public:
  FileWatch(QStringList files, std::function<void()> changed, std::chrono::milliseconds fallbackInterval);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Watches these files from now on (their folders too).
  void setFiles(QStringList files);
  const QStringList& files() const { return files_; }
  // Whether a path could not be watched, so that the poll runs.
  bool isPolling() const;
  // Whether the file (or folder) is watched now, or rests until the next follow-up.
  bool watches(const QString& path) const;
  // Whether the files rest unwatched until the next follow-up (a writer is at work).
  bool isResting() const { return !resting_.isEmpty(); }

  // The looks after the last event, each counted from the one before.
  static constexpr int kFollowUpMs[] = {50, 250, 1000};

 private:
  // Adds every file and folder that is not watched yet; starts or stops the poll.
  void watchAgain();
  // An event; watchAnew when a path may have gone from the watch (a folder's event, a file
  // removed or replaced).
  void eventArrived(bool watchAnew);
  void look();
  // Stops watching the files until the next follow-up.
  void rest();

  QStringList files_;
  std::function<void()> changed_;
  std::unique_ptr<QFileSystemWatcher> watcher_;
  std::unique_ptr<QTimer> poll_;
  std::unique_ptr<QTimer> followUp_;
  size_t followUps_ = 0;  // taken since the last event
  QElapsedTimer sinceLook_;  // since `changed` last ran
  QStringList resting_;      // the files taken from the watch until the next follow-up
};

}  // namespace brimwald
