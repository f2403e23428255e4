/*
 * Packs a folder tree into one byte buffer and unpacks it again. Packing walks the tree through
 * directory descriptors and feeds one Writer, with the entry count and byte budget shared by all
 * levels of the recursion. Unpacking first decodes the whole buffer and checks that each folder
 * precedes its contents, and only then touches the disk, where the tree grows in a temporary
 * sibling folder that is finally renamed. Both directions use the same layout object, so their
 * limits and path rule agree.
 */
#include "richtext/FolderArchive.h"

#include "richtext/Rtfd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace brimwald {

namespace {

const char kMagic[8] = {'B', 'W', 'F', 'O', 'L', 'D', '\r', '\n'};
constexpr quint32 kVersion = 1;

bool nameIsArchivePath(const QString& path) {
  return isFolderArchivePath(path);
}

const package_entries::Layout& archiveLayout() {
  static const package_entries::Layout layout{kMagic,
                                              kVersion,
                                              0,
                                              quint32(kMaxRtfdEntries),
                                              kMaxFolderArchivePathBytes,
                                              kMaxRtfdFileSize,
                                              kMaxRtfdTotalSize,
                                              &nameIsArchivePath};
  return layout;
}

QString withoutTrailingSlash(const QString& path) {
  return path.endsWith(QLatin1Char('/')) ? path.chopped(1) : path;
}

// Gives the parent without a trailing slash, or an empty string at the top level: "a/b/" and "a/b"
// both give "a", "a/" gives "".
QString parentOf(const QString& path) {
  const QString plain = withoutTrailingSlash(path);
  const qsizetype slash = plain.lastIndexOf(QLatin1Char('/'));
  return slash < 0 ? QString() : plain.left(slash);
}

// Adds the contents of the folder open as dirFd (its path in the archive: prefix) in name order.
// Each file goes into the archive as soon as it is read, so that its bytes are held once.
bool addFolder(int dirFd, const QString& prefix, package_entries::Writer& archive, int& entries, qint64& budget,
               bool* tooLarge) {
  // closedir closes the descriptor it was given, and dirFd is still needed below for fstatat and
  // openat, so the listing works on a duplicate.
  const int listFd = ::dup(dirFd);
  if (listFd < 0) return false;
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return false;
  }
  std::vector<QByteArray> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  // Sorting by bytes makes the entry order independent of the order in which the file system lists
  // names.
  std::sort(names.begin(), names.end());

  for (const QByteArray& encoded : names) {
    const QString name = QString::fromUtf8(encoded);
    // Bytes that are not valid UTF-8 turn into U+FFFD and don't encode back to the same name, so
    // such a name fails the whole archive instead of being stored altered.
    if (name.toUtf8() != encoded || !isPlainPackageFileName(name)) return false;
    const QString path = prefix + name;
    // The extra byte leaves room for the "/" a folder's path gets; it is counted for files too.
    if (path.toUtf8().size() + 1 > kMaxFolderArchivePathBytes) return false;
    if (entries >= kMaxRtfdEntries) return false;
    struct stat st {};
    // Looks at the entry itself, so a symbolic link ends in the refusing branch below, whatever it
    // points to.
    if (::fstatat(dirFd, encoded.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      // The entry could have been replaced since fstatat; O_NOFOLLOW and O_DIRECTORY make the open
      // fail if it is now a link or not a folder.
      const int childFd = ::openat(dirFd, encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (childFd < 0) return false;
      ++entries;
      // The folder's own entry must go in before its contents, as folderArchiveEntries refuses a
      // path whose parent has not appeared yet.
      const bool ok = archive.add(path + QLatin1Char('/'), {}) &&
                      addFolder(childFd, path + QLatin1Char('/'), archive, entries, budget, tooLarge);
      ::close(childFd);
      if (!ok) return false;
    } else if (S_ISREG(st.st_mode)) {
      ++entries;
      if (!archive.addFileAt(dirFd, name, path, budget, tooLarge)) return false;
    } else {
      return false;  // symbolic links, devices, pipes, sockets
    }
  }
  return true;
}

}  // namespace

bool isFolderArchivePath(const QString& path) {
  if (path.isEmpty() || path.startsWith(QLatin1Char('/'))) return false;
  // Empty parts are kept so that "a//b" yields an empty component and is refused.
  const QStringList components = withoutTrailingSlash(path).split(QLatin1Char('/'), Qt::KeepEmptyParts);
  return std::all_of(components.begin(), components.end(), [](const QString& c) { return isPlainPackageFileName(c); });
}

bool isFolderArchiveData(const QByteArray& data) {
  return data.size() >= 8 && std::memcmp(data.constData(), kMagic, 8) == 0;
}

std::optional<QByteArray> folderArchiveData(const QString& folderPath, qint64 limit, bool* tooLarge) {
  const QByteArray encoded = QFile::encodeName(folderPath);
  const int dirFd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return std::nullopt;
  package_entries::Writer archive(archiveLayout());
  int entries = 0;
  // The caller's limit can lower the total allowed but not raise it. The budget is passed by
  // reference down the whole tree.
  qint64 budget = std::min(limit, kMaxRtfdTotalSize);
  const bool ok = addFolder(dirFd, QString(), archive, entries, budget, tooLarge);
  ::close(dirFd);
  if (!ok) return std::nullopt;
  return archive.finish();
}

std::optional<std::vector<FolderArchiveEntry>> folderArchiveEntries(const QByteArray& data) {
  std::optional<std::vector<package_entries::Entry>> entries = package_entries::read(data, archiveLayout());
  if (!entries) return std::nullopt;
  QSet<QString> folders;  // without the trailing "/"
  QSet<QString> taken;
  std::vector<FolderArchiveEntry> result;
  result.reserve(entries->size());
  for (package_entries::Entry& entry : *entries) {
    const QString plain = withoutTrailingSlash(entry.name);
    const QString parent = parentOf(entry.name);
    // Only folder entries reach this set, so "a/b" is refused both when "a/" comes later and when
    // "a" was stored as a file.
    if (!parent.isEmpty() && !folders.contains(parent)) return std::nullopt;
    if (taken.contains(plain)) return std::nullopt;  // "a" and "a/"
    taken.insert(plain);
    FolderArchiveEntry out{entry.name, std::move(entry.contents)};
    if (out.isFolder()) {
      if (!out.contents.isEmpty()) return std::nullopt;
      folders.insert(plain);
    }
    result.push_back(std::move(out));
  }
  return result;
}

bool writeFolderArchive(const QString& path, const QByteArray& data) {
  const std::optional<std::vector<FolderArchiveEntry>> entries = folderArchiveEntries(data);
  if (!entries) return false;
  const QFileInfo target(path);
  // exists() follows links and is false for a dangling one, so the link itself is tested as well.
  if (target.exists() || target.isSymLink()) return false;
  // Built beside the target so that the final rename stays within one file system. Until
  // auto-removal is switched off, every early return below deletes the partial tree.
  QTemporaryDir temp(target.absolutePath() + QStringLiteral("/.") + target.fileName() + QStringLiteral("-XXXXXX"));
  if (!temp.isValid()) return false;
  // The temporary folder is new and only this code writes in it: every path stays inside it, since
  // each component is a plain name and each folder was made here before anything in it.
  for (const FolderArchiveEntry& entry : *entries) {
    if (entry.isFolder()) {
      const QByteArray folder = QFile::encodeName(temp.path() + QLatin1Char('/') + entry.path.chopped(1));
      if (::mkdir(folder.constData(), 0755) != 0) return false;
    } else {
      const QString parent = parentOf(entry.path);
      // For "a/b.txt" the parent is "a", so the name starts at index 2; at the top level it is the
      // whole path.
      const QString name = entry.path.mid(parent.isEmpty() ? 0 : parent.size() + 1);
      const QString folder = parent.isEmpty() ? temp.path() : temp.path() + QLatin1Char('/') + parent;
      if (!package_entries::writeNewFile(folder, name, entry.contents)) return false;
    }
  }
  ::chmod(QFile::encodeName(temp.path()).constData(), 0755);
  if (!package_entries::renameFolderIntoPlace(temp.path(), target.absoluteFilePath())) return false;
  // The folder now lives under its final name, so the destructor has nothing left to remove.
  temp.setAutoRemove(false);
  return true;
}

}  // namespace brimwald
