/*
 * Turns attributed text with attachments into flat RTFD data or a package folder, and reads either
 * back. Writing first settles a file name for each attachment, then has the RTF writer produce
 * TXT.rtf with those names, and last stores TXT.rtf and the attachment files through a Writer or
 * in a temporary folder. Reading goes the other way: TXT.rtf is found first, and the RTF reader
 * asks a callback for attachments by name. Flat data is parsed whole before that, while a package
 * folder is read file by file against one shared byte budget.
 */
#include "richtext/Rtfd.h"

#include "foundation/BoundedFileRead.h"
#include "foundation/OutsideNames.h"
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

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brimwald {

namespace {

// Exactly eight bytes with no terminating null, so it has to be copied and compared with an
// explicit length, not as a C string.
const char kMagic[8] = {'B', 'W', 'R', 'T', 'F', 'D', '\r', '\n'};
constexpr quint32 kVersion = 1;
const QString kTextFileName = QStringLiteral("TXT.rtf");
constexpr int kMaxNameBytes = 255;
// Counted in UTF-8 bytes and kept below kMaxNameBytes, so a sanitised or numbered name also passes
// the length check in isPlainPackageFileName.
constexpr int kMaxSanitizedBytes = 200;

using PackageFile = package_entries::Entry;

// "name 2.ext" for a sanitised name, shortened so that it stays a sanitised name itself.
QString numberedFileName(const QString& base, int n) {
  const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
  // An extension counts only when its dot is not the first character and it is at most 16 units
  // long, dot included. "photo.png" with 2 splits into "photo" and ".png" and gives "photo 2.png";
  // ".profile" has no extension and gives ".profile 2".
  const QString extension = dot > 0 && base.size() - dot <= 16 ? base.mid(dot) : QString();
  QString stem = extension.isEmpty() ? base : base.left(dot);
  const QString suffix = QStringLiteral(" %1").arg(n) + extension;
  // Only the stem is shortened, so the number that makes the name unique survives. A surrogate
  // pair goes as a whole, since half of one would not survive the trip through UTF-8.
  while (stem.size() > 1 && (stem + suffix).toUtf8().size() > kMaxSanitizedBytes) {
    stem.chop(stem.size() >= 2 && stem.back().isLowSurrogate() ? 2 : 1);
  }
  return stem + suffix;
}

// Picks the package file name of every attachment character (text order); equal attachments
// with the same name share one file. files receives the attachment files to write. Linear in the
// number of attachments and the bytes of their contents: the earlier files are found by hash,
// and each name's next free number is remembered.
std::vector<QString> assignFileNames(const AttributedString& text, std::vector<PackageFile>& files) {
  std::vector<QString> names;
  QSet<QString> taken;           // lower-cased names given so far
  QHash<QString, int> nextNumber;  // lower-cased base name -> the number to try next
  // Reserves the text's own name: an attachment called "txt.RTF" becomes "txt 2.RTF" and cannot
  // clash with TXT.rtf, even where file names ignore case.
  taken.insert(kTextFileName.toLower());
  QHash<const TextAttachment*, QString> byAttachment;
  QHash<QString, QHash<QByteArray, QString>> byContents;  // base name -> contents -> name given
  for (const AttributedString::AttachmentAt& at : text.attachments()) {
    const TextAttachment& a = *at.attachment;
    // The same attachment object met again is recognised by its address, which spares hashing its
    // contents a second time.
    if (const auto same = byAttachment.constFind(&a); same != byAttachment.constEnd()) {
      names.push_back(*same);
      continue;
    }
    const QString base = sanitizedAttachmentFileName(a.fileName);
    // Keyed by the exact base name, while taken ignores case: "A.png" and "a.png" with equal
    // contents still become two files, "A.png" and "a 2.png".
    QHash<QByteArray, QString>& given = byContents[base];
    QString chosen = given.value(a.contents);
    // A sanitised name is never empty, so an empty value means these contents have no file under
    // this name yet.
    if (chosen.isEmpty()) {
      chosen = base;
      if (taken.contains(chosen.toLower())) {
        int& n = nextNumber[base.toLower()];
        // A new hash entry starts at 0, and numbering starts at 2. Three different attachments
        // named "a.png" become "a.png", "a 2.png" and "a 3.png", leaving 4 as the next number. The
        // loop still checks taken, because "a 2.png" may also be some attachment's own name.
        if (n < 2) n = 2;
        do {
          chosen = numberedFileName(base, n++);
        } while (taken.contains(chosen.toLower()));
      }
      taken.insert(chosen.toLower());
      files.push_back({chosen, a.contents});
      given.insert(a.contents, chosen);
    }
    byAttachment.insert(&a, chosen);
    // One name is pushed per attachment character, shared files included, so names lines up index
    // by index with text.attachments().
    names.push_back(chosen);
  }
  return names;
}


const package_entries::Layout& rtfdLayout() {
  // Static because Writer keeps only a reference to its layout, which must outlive it. The minimum
  // of one entry stands for TXT.rtf.
  static const package_entries::Layout layout{kMagic,           kVersion,          1, quint32(kMaxRtfdEntries),
                                              kMaxNameBytes,    kMaxRtfdFileSize,  kMaxRtfdTotalSize,
                                              &isPlainPackageFileName};
  return layout;
}

}  // namespace

namespace package_entries {

Writer::Writer(const Layout& layout) : layout_(layout) {
  out_.append(layout.magic, 8);
  char b[8] = {};
  // Fills only the first four bytes of b; the other four stay zero as the place for the count.
  qToLittleEndian(layout.version, b);
  out_.append(b, 8);  // the version, and the count that finish() fills in
}

bool Writer::add(const QString& name, const QByteArray& contents) {
  if (refused_) return false;
  const QByteArray encoded = name.toUtf8();
  // Everything is checked before the first append, so a refused entry never leaves half of itself
  // in the buffer. total_ counts contents only, not names or length fields.
  if (count_ >= layout_.maxEntries || encoded.isEmpty() || encoded.size() > layout_.maxNameBytes ||
      contents.size() > layout_.maxEntrySize || total_ + contents.size() > layout_.maxTotalSize) {
    // A refusal is final: later adds and finish() fail as well, and the buffer is released at
    // once.
    refused_ = true;
    out_ = QByteArray();
    return false;
  }
  char b[8];
  qToLittleEndian(quint32(encoded.size()), b);
  out_.append(b, 4);
  out_.append(encoded);
  qToLittleEndian(quint64(contents.size()), b);
  out_.append(b, 8);
  out_.append(contents);
  ++count_;
  total_ += contents.size();
  return true;
}

std::optional<QByteArray> Writer::finish() {
  if (refused_ || count_ < layout_.minEntries) return std::nullopt;
  // The count sits at offset 12, after eight bytes of magic and four of version. The buffer is
  // then moved out, so finish() ends the writer's use.
  qToLittleEndian(count_, out_.data() + 12);
  return std::move(out_);
}

std::optional<QByteArray> write(const Layout& layout, const std::vector<Entry>& entries) {
  if (entries.size() > layout.maxEntries) return std::nullopt;
  Writer writer(layout);
  qint64 total = 16;
  // Twelve bytes are the two length fields, and a UTF-16 unit takes at most three bytes in UTF-8.
  // "a.png" with 100 bytes of contents is estimated at 12 + 15 + 100 = 127 and takes 117.
  for (const Entry& e : entries) total += 12 + e.name.size() * 3 + e.contents.size();
  // A larger estimate means that the contents exceed the total or some name is too long. Nothing
  // is reserved then, and the adds below refuse.
  if (total <= 16 + layout.maxTotalSize + qint64(entries.size()) * (12 + 3 * layout.maxNameBytes)) {
    writer.reserve(qsizetype(total));
  }
  for (const Entry& e : entries) {
    if (!writer.add(e.name, e.contents)) return std::nullopt;
  }
  return writer.finish();
}

std::optional<std::vector<Entry>> read(const QByteArray& data, const Layout& layout) {
  if (data.size() < 16 || std::memcmp(data.constData(), layout.magic, 8) != 0) return std::nullopt;
  const char* p = data.constData() + 8;
  const char* end = data.constData() + data.size();
  if (qFromLittleEndian<quint32>(p) != layout.version) return std::nullopt;
  const quint32 count = qFromLittleEndian<quint32>(p + 4);
  p += 8;
  // Checked before reserve(), so that a damaged count cannot ask for a huge allocation.
  if (count < layout.minEntries || count > layout.maxEntries) return std::nullopt;
  std::vector<Entry> entries;
  entries.reserve(count);
  QSet<QString> names;
  qint64 total = 0;
  for (quint32 i = 0; i < count; ++i) {
    // Lengths are compared with the bytes left, not added to p first, which could carry the
    // pointer past the buffer.
    if (end - p < 4) return std::nullopt;
    const quint32 nameLength = qFromLittleEndian<quint32>(p);
    p += 4;
    if (nameLength < 1 || nameLength > quint32(layout.maxNameBytes) || quint64(end - p) < nameLength) {
      return std::nullopt;
    }
    const QString name = QString::fromUtf8(p, qsizetype(nameLength));
    // fromUtf8 replaces malformed bytes instead of failing, so encoding the name again and
    // comparing reveals them: a lone 0xFF comes back as the three bytes of U+FFFD.
    if (name.toUtf8() != QByteArray(p, qsizetype(nameLength)) || !layout.nameIsValid(name)) return std::nullopt;
    p += nameLength;
    if (end - p < 8) return std::nullopt;
    const quint64 length = qFromLittleEndian<quint64>(p);
    p += 8;
    // Compared while still unsigned: a length above the signed 64-bit range would turn negative in
    // the casts below and pass as small.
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

namespace {

// Opens the plain file `name` directly inside the folder open as dirFd, for a read of at most
// `bound` bytes: -1 for a name that is no plain package file name, a file that cannot be opened,
// a symbolic link or a special file, or one that says it is larger than bound (then
// *overBudget becomes true: it is not read at all).
int openPlainFileAt(int dirFd, const QString& name, qint64 bound, bool* overBudget) {
  // With no separator and no ".." in the name, openat can only reach an entry of this very folder.
  if (!isPlainPackageFileName(name)) return -1;
  const QByteArray encoded = name.toUtf8();
  // O_NOFOLLOW makes the open fail on a symbolic link. O_NONBLOCK keeps a named pipe without a
  // writer from blocking here, so that the type check below can turn it away.
  const int fd = ::openat(dirFd, encoded.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  // Asks the open descriptor rather than the path, so the file checked is the file that will be
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > bound) {
    // When fstat itself failed, st is still all zero and is no regular file, so a failed call is
    // not reported as over budget.
    if (S_ISREG(st.st_mode) && st.st_size > bound && overBudget) *overBudget = true;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<QByteArray> readFileAt(int dirFd, const QString& name, qint64& budget, bool* overBudget) {
  // A negative budget counts as 0, which still lets an empty file through.
  const qint64 bound = std::min(kMaxRtfdFileSize, std::max<qint64>(budget, 0));
  const int fd = openPlainFileAt(dirFd, name, bound, overBudget);
  if (fd < 0) return std::nullopt;
  // What the file holds, not what it claims: a sparse or growing file is stopped at the bound.
  BoundedRead read = readBounded(fd, bound);
  ::close(fd);
  if (read.status == BoundedReadStatus::tooLarge && overBudget) *overBudget = true;
  if (read.status != BoundedReadStatus::ok) return std::nullopt;
  // Only a successful read is charged; a refused file leaves the budget as it was.
  budget -= read.bytes.size();
  return std::move(read.bytes);
}

bool Writer::addFileAt(int dirFd, const QString& name, const QString& entryName, qint64& budget, bool* overBudget) {
  if (refused_) return false;
  const QByteArray encoded = entryName.toUtf8();
  // These failures end the writer, as in add(). A file that cannot be read, further down, only
  // returns false and leaves the writer usable for the next entry.
  if (count_ >= layout_.maxEntries || encoded.isEmpty() || encoded.size() > layout_.maxNameBytes) {
    refused_ = true;
    out_ = QByteArray();
    return false;
  }
  // The tightest of three limits applies: one entry, what is left of the layout's total, and the
  // caller's budget. total_ never exceeds maxTotalSize, so the second is not negative.
  const qint64 bound = std::min({layout_.maxEntrySize, layout_.maxTotalSize - total_, std::max<qint64>(budget, 0)});
  const int fd = openPlainFileAt(dirFd, name, bound, overBudget);
  if (fd < 0) return false;
  const qsizetype start = out_.size();
  char b[8];
  qToLittleEndian(quint32(encoded.size()), b);
  out_.append(b, 4);
  out_.append(encoded);
  out_.append(8, '\0');  // the length, once it is known
  // Kept as an offset, not a pointer, because appending the contents may move the buffer.
  const qsizetype lengthAt = out_.size() - 8;
  // Read straight into the buffer: the file's bytes are held once.
  const BoundedReadStatus status = appendBounded(fd, bound, out_);
  ::close(fd);
  if (status != BoundedReadStatus::ok) {
    if (status == BoundedReadStatus::tooLarge && overBudget) *overBudget = true;
    // Takes back the name, the length field and any contents already appended. count_ and total_
    // have not changed yet, so the buffer still agrees with them.
    out_.truncate(start);
    return false;
  }
  // With start at 16 and a five-byte name, lengthAt is 25 and the contents begin at 33; a final
  // size of 133 gives a length of 100.
  const qint64 length = out_.size() - lengthAt - 8;
  qToLittleEndian(quint64(length), out_.data() + lengthAt);
  ++count_;
  total_ += length;
  budget -= length;
  return true;
}

bool writeNewFile(const QString& dir, const QString& name, const QByteArray& contents) {
  QFile file(dir + QLatin1Char('/') + name);
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return false;
  if (file.write(contents) != contents.size()) return false;
  // Empties Qt's write buffer while the result can still be returned; left to the destructor, a
  // full disk would go unnoticed.
  return file.flush();
}

bool renameFolderIntoPlace(const QString& from, const QString& target) {
  const QByteArray source = QFile::encodeName(from);
  const QByteArray destination = QFile::encodeName(target);
  // Never replace what appeared at the target meanwhile (rename would take an empty folder's place).
  if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, destination.constData(), RENAME_NOREPLACE) != 0) {
    // EINVAL and ENOSYS are the answers of a file system or kernel without RENAME_NOREPLACE, and
    // only they lead to the plain rename. Any other error, such as EEXIST for a taken target,
    // fails at once.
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
  // Both kinds of separator count, whatever system the name came from: "C:\pics\a.png" gives
  // "a.png". A name that ends in a separator leaves nothing and becomes "Attachment" below.
  const qsizetype slash = std::max(s.lastIndexOf(QLatin1Char('/')), s.lastIndexOf(QLatin1Char('\\')));
  if (slash >= 0) s = s.mid(slash + 1);
  QString clean;
  clean.reserve(s.size());
  for (qsizetype i = 0; i < s.size(); ++i) {
    const QChar c = s[i];
    if (isHiddenNameCharacter(c.unicode())) continue;
    // A complete surrogate pair is copied as one character; halves without a partner are dropped
    // below, so the result can be encoded as UTF-8 and read back unchanged.
    if (c.isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
      clean += c;
      clean += s[++i];
      continue;
    }
    if (c.isSurrogate()) continue;
    clean += c;
  }
  // Trimmed only after characters were dropped, since their removal can bring spaces to either
  // end.
  clean = clean.trimmed();
  if (clean.isEmpty() || clean == QLatin1String(".") || clean == QLatin1String("..")) return QStringLiteral("Attachment");
  if (clean.toUtf8().size() > kMaxSanitizedBytes) {
    // The extension is kept and the stem gives way: 300 letters followed by ".png" become 196
    // letters and ".png", 200 bytes in all.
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

namespace {

// The flat data of files already named: TXT.rtf, then each file, whose bytes are let go as soon
// as they are in the buffer (the text that held them gone before, each is held once or twice
// only for itself).
QByteArray flatData(const QByteArray& rtf, std::vector<PackageFile>& files) {
  // TXT.rtf takes one entry itself, so a count equal to the limit is already one file too many.
  if (files.size() >= std::size_t(kMaxRtfdEntries)) return {};
  qint64 total = 16 + 12 + kTextFileName.size() + rtf.size();
  for (const PackageFile& file : files) total += 12 + file.name.size() * 3 + file.contents.size();
  // Refuses an impossible size before any memory is reserved for it.
  if (total > 16 + kMaxRtfdTotalSize + qint64(kMaxRtfdEntries) * (12 + 3 * kMaxNameBytes)) return {};
  package_entries::Writer writer(rtfdLayout());
  writer.reserve(qsizetype(total));
  if (!writer.add(kTextFileName, rtf)) return {};
  for (PackageFile& file : files) {
    if (!writer.add(file.name, file.contents)) return {};
    file.contents = QByteArray();
  }
  // Sound data has at least its 16-byte header, so empty data can only mean a refusal.
  return writer.finish().value_or(QByteArray());
}

}  // namespace

QByteArray rtfdData(const AttributedString& text) {
  std::vector<PackageFile> files;
  const std::vector<QString> names = assignFileNames(text, files);
  if (files.size() >= std::size_t(kMaxRtfdEntries)) return {};
  return flatData(rtf_detail::writeRtf(text, rtf_detail::AttachmentForm::NeXTGraphic, names), files);
}

QByteArray rtfdDataTakingText(AttributedString&& text) {
  std::vector<PackageFile> files;
  const std::vector<QString> names = assignFileNames(text, files);
  if (files.size() >= std::size_t(kMaxRtfdEntries)) return {};
  const QByteArray rtf = rtf_detail::writeRtf(text, rtf_detail::AttachmentForm::NeXTGraphic, names);
  // Has to come after writeRtf, which still reads the text.
  text = AttributedString();  // its attachments' bytes are now held by files alone
  return flatData(rtf, files);
}

int rtfdAttachmentFileCount(const AttributedString& text) {
  std::vector<PackageFile> files;
  // Runs the same naming as the writers, so the count agrees with the files they would make; the
  // contents are shared by QByteArray, not copied.
  assignFileNames(text, files);
  return int(files.size());
}

std::optional<AttributedString> attributedStringFromRtfdData(const QByteArray& data) {
  std::optional<std::vector<PackageFile>> entries = package_entries::read(data, rtfdLayout());
  if (!entries) return std::nullopt;
  QHash<QString, QByteArray> files;
  // read() has refused repeated names, so no insert replaces an earlier file.
  for (PackageFile& entry : *entries) files.insert(entry.name, std::move(entry.contents));
  const auto text = files.constFind(kTextFileName);
  if (text == files.constEnd()) return std::nullopt;
  return rtf_detail::readRtf(*text, [&](const QString& name) -> std::optional<QByteArray> {
    // The text cannot be its own attachment; such a reference is treated like a missing file.
    if (name == kTextFileName) return std::nullopt;
    auto it = files.constFind(name);
    if (it == files.constEnd()) return std::nullopt;
    return *it;
  });
}

std::optional<AttributedString> readRtfdPackage(const QString& path, RtfdLimit* limit) {
  RtfdLimit ignored = RtfdLimit::none;
  // Gives the code below and the callback one place to record a limit, whether or not the caller
  // asked for it.
  RtfdLimit& met = limit ? *limit : ignored;
  met = RtfdLimit::none;
  const QByteArray encoded = QFile::encodeName(path);
  // All files are opened relative to this descriptor, so they come from one folder even if the
  // path is renamed or replaced during the read.
  const int dirFd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return std::nullopt;
  qint64 budget = kMaxRtfdImportSize;
  bool overBudget = false;
  std::optional<AttributedString> result;
  if (std::optional<QByteArray> rtf = package_entries::readFileAt(dirFd, kTextFileName, budget, &overBudget)) {
    // Remembers failures as well as contents: a name the text mentions repeatedly is opened once
    // and charged to the budget once.
    QHash<QString, std::optional<QByteArray>> cache;
    result = rtf_detail::readRtf(*rtf, [&](const QString& name) -> std::optional<QByteArray> {
      // Once a limit is met no more files are opened. The RTF reader may run on to its end, but
      // its result is thrown away below.
      if (name == kTextFileName || met != RtfdLimit::none) return std::nullopt;
      auto it = cache.constFind(name);
      if (it != cache.constEnd()) return *it;
      // Each name is a file of its own in the note (equal contents under one name aside): past
      // the entry limit the package is refused, before its files are read.
      if (cache.size() >= kMaxRtfdEntries - 1) {
        met = RtfdLimit::entries;
        return std::nullopt;
      }
      std::optional<QByteArray> bytes = package_entries::readFileAt(dirFd, name, budget, &overBudget);
      if (overBudget) met = RtfdLimit::size;
      cache.insert(name, bytes);
      return bytes;
    });
  }
  ::close(dirFd);
  // Covers a TXT.rtf that is itself too large, in which case the callback never ran to set the
  // limit.
  if (overBudget && met == RtfdLimit::none) met = RtfdLimit::size;
  if (met != RtfdLimit::none) return std::nullopt;
  // The cache counted the names asked for; this counts the files the finished text would need when
  // written, which is the measure the writers refuse by.
  if (result && rtfdAttachmentFileCount(*result) >= kMaxRtfdEntries) {
    met = RtfdLimit::entries;
    return std::nullopt;
  }
  return result;
}

bool writeRtfdPackage(const QString& path, const AttributedString& text) {
  const QFileInfo target(path);
  // exists() follows links and is false for one whose destination is gone, so links are tested
  // separately.
  if (target.exists() || target.isSymLink()) return false;
  const QString parent = target.absolutePath();
  // Built in the target's own parent folder, so that the final rename stays within one file
  // system. For "Note.rtfd" the template is ".Note.rtfd-XXXXXX", with the X's replaced by Qt. Each
  // early return below lets the destructor delete the folder.
  QTemporaryDir temp(parent + QStringLiteral("/.") + target.fileName() + QStringLiteral("-XXXXXX"));
  if (!temp.isValid()) return false;

  std::vector<PackageFile> files;
  const std::vector<QString> names = assignFileNames(text, files);
  if (files.size() >= std::size_t(kMaxRtfdEntries)) return false;
  if (!package_entries::writeNewFile(temp.path(), kTextFileName, rtf_detail::writeRtf(text, rtf_detail::AttachmentForm::NeXTGraphic, names))) {
    return false;
  }
  for (const PackageFile& f : files) {
    if (!package_entries::writeNewFile(temp.path(), f.name, f.contents)) return false;
  }
  // QTemporaryDir creates its folder for the owner alone; this opens it to reading by others, as
  // 0755, before it appears under its final name.
  QFile::setPermissions(temp.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                         QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                         QFileDevice::ExeOther);
  if (!package_entries::renameFolderIntoPlace(temp.path(), target.absoluteFilePath())) return false;
  // Only after the rename succeeded: until then the temporary folder must still be removed on
  // failure.
  temp.setAutoRemove(false);
  return true;
}

std::optional<AttributedString> readRichTextFile(const QString& path, RtfdLimit* limit) {
  if (limit) *limit = RtfdLimit::none;
  const QFileInfo info(path);
  if (info.isDir()) return readRtfdPackage(path, limit);
  BoundedRead read = readFileBounded(path, kMaxRtfdImportSize);
  if (read.status == BoundedReadStatus::tooLarge && limit) *limit = RtfdLimit::size;
  if (read.status != BoundedReadStatus::ok) return std::nullopt;
  // The leading bytes decide between flat data and RTF; the file's extension plays no part.
  if (isRtfdData(read.bytes)) return attributedStringFromRtfdData(read.bytes);
  std::optional<AttributedString> text = attributedStringFromRtf(read.bytes);
  // An RTF file's pictures are attachment files of the note too.
  if (text && rtfdAttachmentFileCount(*text) >= kMaxRtfdEntries) {
    if (limit) *limit = RtfdLimit::entries;
    return std::nullopt;
  }
  return text;
}

}  // namespace brimwald
