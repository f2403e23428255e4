/*
 * Runs a thread that sleeps in poll() on two descriptors, one for inotify events and one that
 * tells it to stop. Each read is turned into a list of finished files, which is posted to the main
 * queue as one call of the delegate. The thread and the posted calls hold the shared state, not
 * the monitor, so they never touch a destroyed object. Stopping clears the alive flag, wakes and
 * joins the thread, and closes the descriptors last.
 */
#include "editor/DirectoryMonitor.h"

#include "foundation/MainQueue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace brimwald {

namespace {

constexpr uint32_t kFileEvents = IN_CLOSE_WRITE | IN_MOVED_TO;
// Creation matters only for noticing new subfolders; created plain files are passed over until
// they are closed or moved in.
constexpr uint32_t kFolderEvents = kFileEvents | IN_CREATE;

// Whether no one holds the file open for writing: only then can a read lease be had.
bool writtenCompletely(const QString& path) {
  // Without O_NONBLOCK, opening a named pipe would wait for a writer; O_NOFOLLOW makes a symbolic
  // link fail and so not count.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool leased = ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  const bool busy = !leased && errno == EAGAIN;
  if (leased) ::fcntl(fd, F_SETLEASE, F_UNLCK);
  ::close(fd);
  // Where leases cannot be had at all (another owner, a file system without them) the file
  // is taken for written: it was there before the folder could be watched.
  return !busy;
}

}  // namespace

struct DirectoryMonitor::Shared {
  std::mutex mutex;
  Delegate delegate;  // read on the main queue only
  std::atomic<bool> alive{true};
};

DirectoryMonitor::DirectoryMonitor(QString directory)
    : directory_(std::move(directory)), shared_(std::make_shared<Shared>()) {}

DirectoryMonitor::~DirectoryMonitor() {
  stopMonitoring();
}

void DirectoryMonitor::setDelegate(Delegate delegate) {
  shared_->delegate = std::move(delegate);
}

bool DirectoryMonitor::startMonitoring() {
  if (thread_.joinable()) return true;
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) return false;
  if (inotify_add_watch(inotify_, QFile::encodeName(directory_).constData(), kFolderEvents) < 0) {
    ::close(inotify_);
    inotify_ = -1;
    return false;
  }
  stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_ < 0) {
    ::close(inotify_);
    inotify_ = -1;
    return false;
  }
  shared_->alive = true;
  // The thread works on copies, so it reads no member that the main thread may change.
  const int fd = inotify_, stop = stop_;
  std::shared_ptr<Shared> shared = shared_;
  const QString top = directory_;
  thread_ = std::thread([fd, stop, shared, top] {
    QHash<int, QString> subfolders;  // watch -> name of a watched subfolder
    alignas(inotify_event) char buffer[16 * 1024];
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const ssize_t length = read(fd, buffer, sizeof buffer);
      if (length <= 0) continue;
      QStringList names;
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // An event is a fixed header followed by len bytes of padded name, so both must be added
        // to reach the next one.
        at += ssize_t(sizeof(inotify_event) + event->len);
        // Events about a watched folder itself, such as IN_IGNORED once it is deleted, carry no
        // name.
        if (event->len == 0) continue;
        const QString name = QFile::decodeName(event->name);
        const auto folder = subfolders.constFind(event->wd);
        if (folder != subfolders.constEnd()) {
          if (!(event->mask & IN_ISDIR)) names.append(*folder + u'/' + name);
          continue;
        }
        if (!(event->mask & IN_ISDIR)) {
          if (event->mask & kFileEvents) names.append(name);
          continue;
        }
        if (!(event->mask & (IN_CREATE | IN_MOVED_TO))) continue;
        // A subfolder: watched first, then what was written into it before is looked at.
        const QString path = top + u'/' + name;
        // A file finished between this call and the listing below can turn up in both, so the
        // delegate may get a name twice, but none is lost in the gap.
        const int watch = inotify_add_watch(fd, QFile::encodeName(path).constData(), kFileEvents | IN_DONT_FOLLOW | IN_ONLYDIR);
        if (watch < 0) continue;
        // A folder renamed inside the top folder keeps its watch number, so this replaces the old
        // name with the new one.
        subfolders.insert(watch, name);
        const QFileInfoList files = QDir(path).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QFileInfo& file : files) {
          if (!file.isSymLink() && writtenCompletely(file.filePath())) names.append(name + u'/' + file.fileName());
        }
      }
      if (names.isEmpty()) continue;
      MainQueue::post([shared, names] {
        if (shared->alive && shared->delegate) shared->delegate(names);
      });
    }
  });
  return true;
}

void DirectoryMonitor::stopMonitoring() {
  shared_->alive = false;
  if (thread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(stop_, &one, sizeof one);
    // The descriptors are closed only after the join, as the thread may be polling them until
    // then.
    thread_.join();
  }
  if (inotify_ >= 0) ::close(inotify_);
  if (stop_ >= 0) ::close(stop_);
  inotify_ = stop_ = -1;
}

}  // namespace brimwald
