#include "foundation/FileFlush.h"

#include "foundation/Seams.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace brimwald {

namespace {

bool flush(const QString& path, int flags) {
  const QByteArray name = QFile::encodeName(path);
  const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  if (!((::close(fd) == 0) && ok)) return false;
  seams::ask(seams::Point::flushedToDisk, std::string_view(name.constData(), size_t(name.size())));
  return true;
}

bool flushOne(const QString& path) { return flush(path, 0); }

}  // namespace

bool flushFilesTogether(const std::vector<QString>& paths) {
  constexpr size_t kFilesPerThread = 8;
  constexpr size_t kMaximumThreads = 8;
  const size_t threads = std::min(kMaximumThreads, (paths.size() + kFilesPerThread - 1) / kFilesPerThread);
  if (threads <= 1) return std::all_of(paths.begin(), paths.end(), flushOne);
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  auto work = [&] {
    for (size_t i = next++; i < paths.size() && ok; i = next++) {
      if (!flushOne(paths[i])) ok = false;
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  try {
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones there (and this one) flush all the files.
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  return ok;
}

bool flushFoldersOf(const std::vector<QString>& paths) {
  QSet<QString> done;
  for (const QString& path : paths) {
    const QString folder = QFileInfo(path).absolutePath();
    if (done.contains(folder)) continue;
    if (!flush(folder, O_DIRECTORY)) return false;
    done.insert(folder);
  }
  return true;
}

}  // namespace brimwald
