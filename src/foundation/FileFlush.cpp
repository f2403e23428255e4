/*
 * Calls fsync on files given by path or by a descriptor still open, and reports each success at
 * the seam point flushedToDisk. Both list overloads share one template, which hands out files
 * through an atomic index to the calling thread and its helpers. Folders are flushed one after
 * another on the calling thread.
 */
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

void announceFlushed(const QByteArray& name) {
  seams::ask(seams::Point::flushedToDisk, std::string_view(name.constData(), size_t(name.size())));
}

bool flush(const QString& path, int flags) {
  const QByteArray name = QFile::encodeName(path);
  const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  // close stands first in the test, so the descriptor is released even when fsync failed.
  if (!((::close(fd) == 0) && ok)) return false;
  announceFlushed(name);
  return true;
}

bool flushOne(const QString& path) { return flush(path, 0); }

bool flushOne(const FileToFlush& file) {
  if (file.descriptor < 0) return flushOne(file.path);
  if (::fsync(file.descriptor) != 0) return false;
  announceFlushed(QFile::encodeName(file.path));
  return true;
}

template <class File>
bool flushAll(const std::vector<File>& files) {
  constexpr size_t kFilesPerThread = 8;
  constexpr size_t kMaximumThreads = 8;
  // Rounds up and counts the calling thread: 8 files give 1 and stay here, 9 give 2, 57 or more
  // give 8.
  const size_t threads = std::min(kMaximumThreads, (files.size() + kFilesPerThread - 1) / kFilesPerThread);
  if (threads <= 1) return std::all_of(files.begin(), files.end(), [](const File& file) { return flushOne(file); });
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  auto work = [&] {
    // Each index goes to one thread. ok is tested after the claim, so after a failure a thread
    // finishes the file in hand and takes no other.
    for (size_t i = next++; i < files.size() && ok; i = next++) {
      if (!flushOne(files[i])) ok = false;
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

}  // namespace

bool flushFilesTogether(const std::vector<QString>& paths) { return flushAll(paths); }

bool flushFilesTogether(const std::vector<FileToFlush>& files) { return flushAll(files); }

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
