#include "editor/DirectoryMonitor.h"

#include "foundation/MainQueue.h"

#include <QFile>

#include <atomic>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace brimwald {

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
  if (inotify_add_watch(inotify_, QFile::encodeName(directory_).constData(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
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
  const int fd = inotify_, stop = stop_;
  std::shared_ptr<Shared> shared = shared_;
  thread_ = std::thread([fd, stop, shared] {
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
        if (event->len > 0 && !(event->mask & IN_ISDIR)) names.append(QFile::decodeName(event->name));
        at += ssize_t(sizeof(inotify_event) + event->len);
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
    thread_.join();
  }
  if (inotify_ >= 0) ::close(inotify_);
  if (stop_ >= 0) ::close(stop_);
  inotify_ = stop_ = -1;
}

}  // namespace brimwald
