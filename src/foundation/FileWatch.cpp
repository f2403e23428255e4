#include "foundation/FileWatch.h"

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

namespace brimwald {

FileWatch::FileWatch(QStringList files, std::function<void()> changed, std::chrono::milliseconds fallbackInterval)
    : changed_(std::move(changed)),
      watcher_(std::make_unique<QFileSystemWatcher>()),
      poll_(std::make_unique<QTimer>()),
      followUp_(std::make_unique<QTimer>()) {
  poll_->setInterval(fallbackInterval);
  QObject::connect(poll_.get(), &QTimer::timeout, watcher_.get(), [this] {
    watchAgain();
    if (changed_) changed_();
  });
  followUp_->setSingleShot(true);
  QObject::connect(followUp_.get(), &QTimer::timeout, watcher_.get(), [this] {
    if (++followUps_ < std::size(kFollowUpMs)) followUp_->start(kFollowUpMs[followUps_]);
    if (changed_) changed_();
  });
  // A file removed or renamed away is no longer watched: its folder's event adds it again
  // once it is back.
  auto onEvent = [this](const QString&) { eventArrived(); };
  QObject::connect(watcher_.get(), &QFileSystemWatcher::fileChanged, watcher_.get(), onEvent);
  QObject::connect(watcher_.get(), &QFileSystemWatcher::directoryChanged, watcher_.get(), onEvent);
  setFiles(std::move(files));
}

FileWatch::~FileWatch() {
  poll_->stop();
  followUp_->stop();
  QObject::disconnect(watcher_.get(), nullptr, nullptr, nullptr);
}

void FileWatch::eventArrived() {
  watchAgain();
  followUps_ = 0;
  followUp_->start(kFollowUpMs[0]);
  if (changed_) changed_();
}

void FileWatch::setFiles(QStringList files) {
  files_ = std::move(files);
  const QStringList watched = watcher_->files() + watcher_->directories();
  if (!watched.isEmpty()) watcher_->removePaths(watched);
  watchAgain();
}

bool FileWatch::isPolling() const { return poll_->isActive(); }

void FileWatch::watchAgain() {
  bool complete = true;
  QStringList watched = watcher_->files() + watcher_->directories();
  auto watch = [&](const QString& path) {
    if (watched.contains(path)) return;
    if (watcher_->addPath(path)) watched.append(path);
    else complete = false;
  };
  for (const QString& file : files_) {
    watch(QFileInfo(file).absolutePath());
    // A missing file is looked for again when its folder changes.
    if (QFileInfo::exists(file)) watch(file);
  }
  if (complete) poll_->stop();
  else if (!poll_->isActive()) poll_->start();
}

}  // namespace brimwald
