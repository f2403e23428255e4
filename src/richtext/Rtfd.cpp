#include "richtext/Rtfd.h"

#include "richtext/Rtf.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QSet>
#include <QTemporaryDir>
#include <QtEndian>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brimwald {

namespace {

const char kMagic[8] = {'B', 'W', 'R', 'T', 'F', 'D', '\r', '\n'};
constexpr quint32 kVersion = 1;
const QString kTextFileName = QStringLiteral("TXT.rtf");
constexpr int kMaxNameBytes = 255;
constexpr int kMaxSanitizedBytes = 200;

using PackageFile = package_entries::Entry;

// "name 2.ext" for a sanitised name, shortened so that it stays a sanitised name itself.
QString numberedFileName(const QString& base, int n) {
  const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
  const QString extension = dot > 0 && base.size() - dot <= 16 ? base.mid(dot) : QString();
  QString stem = extension.isEmpty() ? base : base.left(dot);
  const QString suffix = QStringLiteral(" %1").arg(n) + extension;
  while (stem.size() > 1 && (stem + suffix).toUtf8().size() > kMaxSanitizedBytes) {
    stem.chop(stem.size() >= 2 && stem.back().isLowSurrogate() ? 2 : 1);
  }
  return stem + suffix;
}

// Picks the package file name of every attachment character (text order); equal attachments
// with the same name share one file. files receives the attachment files to write.
std::vector<QString> assignFileNames(const AttributedString& text, std::vector<PackageFile>& files) {
  std::vector<QString> names;
  QHash<QString, int> taken;  // lower-cased name -> index into files, or -1 for reserved
  taken.insert(kTextFileName.toLower(), -1);
  struct Given {
    QString requested;
    std::shared_ptr<const TextAttachment> attachment;
    QString name;
  };
  std::vector<Given> given;
  for (const AttributedString::AttachmentAt& at : text.attachments()) {
    const TextAttachment& a = *at.attachment;
    const QString base = sanitizedAttachmentFileName(a.fileName);
    QString chosen;
    for (const Given& g : given) {
      if (g.requested == base &&
          (g.attachment == at.attachment || g.attachment->contents == a.contents)) {
        chosen = g.name;
        break;
      }
    }
    if (chosen.isEmpty()) {
      chosen = base;
      for (int n = 2; taken.contains(chosen.toLower()); ++n) chosen = numberedFileName(base, n);
      taken.insert(chosen.toLower(), int(files.size()));
      files.push_back({chosen, a.contents});
      given.push_back({base, at.attachment, chosen});
    }
    names.push_back(chosen);
  }
  return names;
}


const package_entries::Layout& rtfdLayout() {
  static const package_entries::Layout layout{kMagic,           kVersion,          1, quint32(kMaxRtfdEntries),
                                              kMaxNameBytes,    kMaxRtfdFileSize,  kMaxRtfdTotalSize,
                                              &isPlainPackageFileName};
  return layout;
}

}  // namespace

namespace package_entries {

QByteArray write(const Layout& layout, const std::vector<Entry>& entries) {
  QByteArray out;
  qsizetype total = 16;
  for (const Entry& e : entries) total += 12 + e.name.toUtf8().size() + e.contents.size();
  out.reserve(total);
  auto u32 = [&](quint32 v) {
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
  };
  auto u64 = [&](quint64 v) {
    char b[8];
    qToLittleEndian(v, b);
    out.append(b, 8);
  };
  out.append(layout.magic, 8);
  u32(layout.version);
  u32(quint32(entries.size()));
  for (const Entry& e : entries) {
    const QByteArray name = e.name.toUtf8();
    u32(quint32(name.size()));
    out.append(name);
    u64(quint64(e.contents.size()));
    out.append(e.contents);
  }
  return out;
}

std::optional<std::vector<Entry>> read(const QByteArray& data, const Layout& layout) {
  if (data.size() < 16 || std::memcmp(data.constData(), layout.magic, 8) != 0) return std::nullopt;
  const char* p = data.constData() + 8;
  const char* end = data.constData() + data.size();
  if (qFromLittleEndian<quint32>(p) != layout.version) return std::nullopt;
  const quint32 count = qFromLittleEndian<quint32>(p + 4);
  p += 8;
  if (count < layout.minEntries || count > layout.maxEntries) return std::nullopt;
  std::vector<Entry> entries;
  entries.reserve(count);
  QSet<QString> names;
  qint64 total = 0;
  for (quint32 i = 0; i < count; ++i) {
    if (end - p < 4) return std::nullopt;
    const quint32 nameLength = qFromLittleEndian<quint32>(p);
    p += 4;
    if (nameLength < 1 || nameLength > quint32(layout.maxNameBytes) || quint64(end - p) < nameLength) {
      return std::nullopt;
    }
    const QString name = QString::fromUtf8(p, qsizetype(nameLength));
    if (name.toUtf8() != QByteArray(p, qsizetype(nameLength)) || !layout.nameIsValid(name)) return std::nullopt;
    p += nameLength;
    if (end - p < 8) return std::nullopt;
    const quint64 length = qFromLittleEndian<quint64>(p);
    p += 8;
    if (length > quint64(layout.maxEntrySize) || length > quint64(end - p)) return std::nullopt;
    total += qint64(length);
    if (total > layout.maxTotalSize) return std::nullopt;
    if (names.contains(name)) return std::nullopt;
    names.insert(name);
    entries.push_back({name, QByteArray(p, qsizetype(length))});  // shares nothing: a copy of the slice
    p += length;
  }
  if (p != end) return std::nullopt;
  return entries;
}

std::optional<QByteArray> readFileAt(int dirFd, const QString& name, qint64& budget) {
  if (!isPlainPackageFileName(name)) return std::nullopt;
  const QByteArray encoded = name.toUtf8();
  const int fd = ::openat(dirFd, encoded.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<QByteArray> result;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxRtfdFileSize && st.st_size <= budget) {
    QByteArray bytes;
    bytes.resize(qsizetype(st.st_size));
    qsizetype got = 0;
    bool ok = true;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, std::size_t(bytes.size() - got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;  // a file that shrank while read: keep what it holds now
        break;
      }
      got += n;
    }
    if (ok) {
      bytes.resize(got);
      budget -= got;
      result = std::move(bytes);
    }
  }
  ::close(fd);
  return result;
}

bool writeNewFile(const QString& dir, const QString& name, const QByteArray& contents) {
  QFile file(dir + QLatin1Char('/') + name);
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return false;
  if (file.write(contents) != contents.size()) return false;
  return file.flush();
}

bool renameFolderIntoPlace(const QString& from, const QString& target) {
  const QByteArray source = QFile::encodeName(from);
  const QByteArray destination = QFile::encodeName(target);
  // Never replace what appeared at the target meanwhile (rename would take an empty folder's place).
  if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, destination.constData(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (QFileInfo::exists(target) || ::rename(source.constData(), destination.constData()) != 0) return false;
  }
  return true;
}

}  // namespace package_entries

bool isPlainPackageFileName(const QString& name) {
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
  if (name.toUtf8().size() > kMaxNameBytes) return false;
  for (QChar c : name) {
    const char16_t u = c.unicode();
    if (u < 0x20 || u == 0x7F || u == '/' || u == '\\') return false;
  }
  return QString::fromUtf8(name.toUtf8()) == name;  // no unpaired surrogates
}

QString sanitizedAttachmentFileName(const QString& name) {
  QString s = name;
  const qsizetype slash = std::max(s.lastIndexOf(QLatin1Char('/')), s.lastIndexOf(QLatin1Char('\\')));
  if (slash >= 0) s = s.mid(slash + 1);
  QString clean;
  clean.reserve(s.size());
  for (qsizetype i = 0; i < s.size(); ++i) {
    const QChar c = s[i];
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) continue;
    if (c.isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
      clean += c;
      clean += s[++i];
      continue;
    }
    if (c.isSurrogate()) continue;
    clean += c;
  }
  clean = clean.trimmed();
  if (clean.isEmpty() || clean == QLatin1String(".") || clean == QLatin1String("..")) return QStringLiteral("Attachment");
  if (clean.toUtf8().size() > kMaxSanitizedBytes) {
    const qsizetype dot = clean.lastIndexOf(QLatin1Char('.'));
    QString extension = dot > 0 && clean.size() - dot <= 16 ? clean.mid(dot) : QString();
    QString stem = extension.isEmpty() ? clean : clean.left(dot);
    while (!stem.isEmpty() && (stem + extension).toUtf8().size() > kMaxSanitizedBytes) {
      stem.chop(stem.size() >= 2 && stem.back().isLowSurrogate() ? 2 : 1);
    }
    clean = stem + extension;
  }
  return clean;
}

bool isRtfdData(const QByteArray& data) {
  return data.size() >= 8 && std::memcmp(data.constData(), kMagic, 8) == 0;
}

QByteArray rtfdData(const AttributedString& text) {
  std::vector<PackageFile> files;
  const std::vector<QString> names = assignFileNames(text, files);
  files.insert(files.begin(), PackageFile{kTextFileName, rtf_detail::writeRtf(text, rtf_detail::AttachmentForm::NeXTGraphic, names)});
  return package_entries::write(rtfdLayout(), files);
}

std::optional<AttributedString> attributedStringFromRtfdData(const QByteArray& data) {
  std::optional<std::vector<PackageFile>> entries = package_entries::read(data, rtfdLayout());
  if (!entries) return std::nullopt;
  QHash<QString, QByteArray> files;
  for (PackageFile& entry : *entries) files.insert(entry.name, std::move(entry.contents));
  const auto text = files.constFind(kTextFileName);
  if (text == files.constEnd()) return std::nullopt;
  return rtf_detail::readRtf(*text, [&](const QString& name) -> std::optional<QByteArray> {
    if (name == kTextFileName) return std::nullopt;
    auto it = files.constFind(name);
    if (it == files.constEnd()) return std::nullopt;
    return *it;
  });
}

std::optional<AttributedString> readRtfdPackage(const QString& path) {
  const QByteArray encoded = QFile::encodeName(path);
  const int dirFd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return std::nullopt;
  qint64 budget = kMaxRtfdTotalSize;
  std::optional<AttributedString> result;
  if (std::optional<QByteArray> rtf = package_entries::readFileAt(dirFd, kTextFileName, budget)) {
    QHash<QString, std::optional<QByteArray>> cache;
    result = rtf_detail::readRtf(*rtf, [&](const QString& name) -> std::optional<QByteArray> {
      if (name == kTextFileName) return std::nullopt;
      auto it = cache.constFind(name);
      if (it != cache.constEnd()) return *it;
      std::optional<QByteArray> bytes = package_entries::readFileAt(dirFd, name, budget);
      cache.insert(name, bytes);
      return bytes;
    });
  }
  ::close(dirFd);
  return result;
}

bool writeRtfdPackage(const QString& path, const AttributedString& text) {
  const QFileInfo target(path);
  if (target.exists() || target.isSymLink()) return false;
  const QString parent = target.absolutePath();
  QTemporaryDir temp(parent + QStringLiteral("/.") + target.fileName() + QStringLiteral("-XXXXXX"));
  if (!temp.isValid()) return false;

  std::vector<PackageFile> files;
  const std::vector<QString> names = assignFileNames(text, files);
  if (!package_entries::writeNewFile(temp.path(), kTextFileName, rtf_detail::writeRtf(text, rtf_detail::AttachmentForm::NeXTGraphic, names))) {
    return false;
  }
  for (const PackageFile& f : files) {
    if (!package_entries::writeNewFile(temp.path(), f.name, f.contents)) return false;
  }
  QFile::setPermissions(temp.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                         QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                         QFileDevice::ExeOther);
  if (!package_entries::renameFolderIntoPlace(temp.path(), target.absoluteFilePath())) return false;
  temp.setAutoRemove(false);
  return true;
}

std::optional<AttributedString> readRichTextFile(const QString& path) {
  const QFileInfo info(path);
  if (info.isDir()) return readRtfdPackage(path);
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxRtfdTotalSize) return std::nullopt;
  const QByteArray data = file.readAll();
  if (isRtfdData(data)) return attributedStringFromRtfdData(data);
  return attributedStringFromRtf(data);
}

}  // namespace brimwald
