#pragma once
// Watches one folder, and the folders made or moved into it (one level deep, not theirs), for
// files that were written completely: a file counts when it is closed after writing or moved
// in (inotify IN_CLOSE_WRITE, IN_MOVED_TO), never merely because it exists. A subfolder is
// watched from the moment its creation is seen; files written into it before then are looked
// at once and count when no one holds them open for writing (a read lease can be taken).
// The events are read on a thread of the monitor's own; the delegate is called on the main
// queue (MainQueue::post) with the names of the files completed, relative to the folder
// ("Photo.jpg", "Holiday/Beach.jpg"), and never after stopMonitoring() or the monitor's
// destruction.
//
// Made and used on the main thread.

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <thread>

namespace brimwald {

class DirectoryMonitor {
 public:
  using Delegate = std::function<void(const QStringList& completedNames)>;

  explicit DirectoryMonitor(QString directory);
  ~DirectoryMonitor();
  DirectoryMonitor(const DirectoryMonitor&) = delete;
  DirectoryMonitor& operator=(const DirectoryMonitor&) = delete;

  void setDelegate(Delegate delegate);
  // False when the folder cannot be watched. Starting twice does nothing.
  bool startMonitoring();
  void stopMonitoring();
  bool isMonitoring() const { return thread_.joinable(); }
  const QString& directory() const { return directory_; }

 private:
  struct Shared;
  QString directory_;
  std::shared_ptr<Shared> shared_;
  int inotify_ = -1;
  int stop_ = -1;
  std::thread thread_;
};

}  // namespace brimwald
