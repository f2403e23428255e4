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
    // Watched again before the look: a write after it brings an event, one before it is seen.
    if (!resting_.isEmpty()) watchAgain();
    look();
  });
  // A file removed or renamed away is no longer watched: its folder's event adds it again
  // once it is back. A file written in place stays watched, or rests until the follow-up.
  QObject::connect(watcher_.get(), &QFileSystemWatcher::fileChanged, watcher_.get(),
                   [this](const QString& path) { eventArrived(!watcher_->files().contains(path)); });
  QObject::connect(watcher_.get(), &QFileSystemWatcher::directoryChanged, watcher_.get(),
                   [this](const QString&) { eventArrived(true); });
  setFiles(std::move(files));
}

FileWatch::~FileWatch() {
  poll_->stop();
  followUp_->stop();
  QObject::disconnect(watcher_.get(), nullptr, nullptr, nullptr);
}

void FileWatch::eventArrived(bool watchAnew) {
  if (watchAnew) watchAgain();
  followUps_ = 0;
  followUp_->start(kFollowUpMs[0]);
  // While a writer is at work the events come close together: one look at once, then one a
  // first follow-up later at most; the follow-ups after the last event see what came between.
  if (sinceLook_.isValid() && sinceLook_.elapsed() < kFollowUpMs[0]) {
    rest();
    return;
  }
  look();
}

void FileWatch::rest() {
  const QStringList watchedFiles = watcher_->files();
  if (watchedFiles.isEmpty()) return;
  watcher_->removePaths(watchedFiles);
  resting_ += watchedFiles;
}

void FileWatch::look() {
  sinceLook_.start();
  if (changed_) changed_();
}

void FileWatch::setFiles(QStringList files) {
  files_ = std::move(files);
  const QStringList watched = watcher_->files() + watcher_->directories();
  if (!watched.isEmpty()) watcher_->removePaths(watched);
  watchAgain();
}

bool FileWatch::isPolling() const { return poll_->isActive(); }

bool FileWatch::watches(const QString& path) const {
  return watcher_->files().contains(path) || watcher_->directories().contains(path) || resting_.contains(path);
}

void FileWatch::watchAgain() {
  resting_.clear();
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
