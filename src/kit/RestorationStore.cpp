/*
 * Turns a list of window records into one JSON document on disk and back. Saving builds the whole
 * text in memory, then swaps it in through a temporary file; loading checks from the outside in
 * (file, document, version, list, entry, value) and drops only the part that fails, except that a
 * fault above the entries gives an empty list. The two value converters are halves of one format,
 * so a kind added to one needs the other. An object holds only the path, so each call starts from
 * the disk.
 */
#include "kit/RestorationStore.h"

#include "foundation/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>
#include <QWidget>

#include <cmath>

#include <sys/stat.h>
#include <unistd.h>

namespace brimwald {

namespace {

constexpr int kVersion = 1;
constexpr qint64 kMaximumFileSize = 16 * 1024 * 1024;  // far above any real list

// Integer kinds are widened to qint64, so an int 3 comes back from decodeValue as a qint64 3.
// Kinds not listed, such as bool, double and unsigned 64-bit, give nullopt, and save then leaves
// out the key.
std::optional<QJsonValue> encodeValue(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
      return QJsonValue(static_cast<qint64>(value.toLongLong()));
    case QMetaType::QString:
      return QJsonValue(value.toString());
    case QMetaType::QStringList:
      return QJsonValue(QJsonArray::fromStringList(value.toStringList()));
    default:
      return std::nullopt;
  }
}

// Booleans, nulls and objects match no branch and end at the last nullopt. The number 3.0 is
// accepted as 3, while 2.5 is refused.
std::optional<QVariant> decodeValue(const QJsonValue& value) {
  if (value.isString()) return QVariant(value.toString());
  if (value.isDouble()) {
    const double d = value.toDouble();
    // Only whole numbers that JSON carries exactly.
    if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9007199254740992.0) return std::nullopt;
    return QVariant(static_cast<qint64>(d));
  }
  if (value.isArray()) {
    QStringList list;
    for (const QJsonValue& item : value.toArray()) {
      // One wrong item refuses the whole list: ["A", 3] gives nothing, not a shortened ["A"].
      if (!item.isString()) return std::nullopt;
      list << item.toString();
    }
    return QVariant(list);
  }
  return std::nullopt;
}

}  // namespace

QString RestorationStore::defaultFilePath() {
  return Paths::stateHome() + QStringLiteral("/Brimwald/WindowRestoration.json");
}

RestorationStore::RestorationStore(QString filePath) : filePath_(std::move(filePath)) {}

bool RestorationStore::save(const std::vector<WindowRestoration>& windows) const {
  QJsonArray list;
  for (const WindowRestoration& w : windows) {
    // load skips an entry with an empty identifier, so writing one would serve nothing.
    if (w.identifier.isEmpty()) continue;
    QJsonObject entry;
    entry.insert("identifier", w.identifier);
    // The geometry is raw bytes, which a JSON string can't carry; base64 is plain ASCII, so
    // Latin-1 converts it without loss.
    if (!w.geometry.isEmpty()) entry.insert("geometry", QString::fromLatin1(w.geometry.toBase64()));
    QJsonObject state;
    for (auto it = w.state.begin(); it != w.state.end(); ++it) {
      if (const auto v = encodeValue(it.value())) state.insert(it.key(), *v);
    }
    entry.insert("state", state);
    list.append(entry);
  }
  QJsonObject root;
  root.insert("version", kVersion);
  root.insert("windows", list);
  const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Indented);

  const QFileInfo target(filePath_);
  const QString folder = target.absolutePath();
  if (!QDir().mkpath(folder)) return false;
  ::chmod(QFile::encodeName(folder).constData(), 0700);

  // It must lie in the target's folder, because rename can't move a file across file systems. On
  // each early return below, the destructor removes it.
  QTemporaryFile temp(folder + QStringLiteral("/.WindowRestoration-XXXXXX"));  // made 0600
  temp.setAutoRemove(true);
  if (!temp.open()) return false;
  // The order matters: write fills Qt's buffer, flush hands it to the system, fsync pushes it to
  // the disk. Renaming before that could leave the final name on incomplete data after a crash.
  if (temp.write(bytes) != bytes.size() || !temp.flush() || ::fsync(temp.handle()) != 0) return false;
  ::fchmod(temp.handle(), 0600);
  const QByteArray tempName = QFile::encodeName(temp.fileName());
  const QByteArray finalName = QFile::encodeName(target.absoluteFilePath());
  // The POSIX call replaces an existing target in one step, whereas QFile::rename refuses when the
  // target exists.
  if (::rename(tempName.constData(), finalName.constData()) != 0) return false;
  temp.setAutoRemove(false);  // it has become the file
  return true;
}

std::vector<WindowRestoration> RestorationStore::load() const {
  QFile file(filePath_);
  // The size is tested before readAll, so an oversized file is never pulled into memory.
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMaximumFileSize) return {};
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return {};
  const QJsonObject root = doc.object();
  if (!root.value("version").isDouble() || root.value("version").toDouble() != kVersion) return {};
  if (!root.value("windows").isArray()) return {};

  std::vector<WindowRestoration> out;
  for (const QJsonValue& item : root.value("windows").toArray()) {
    if (!item.isObject()) continue;
    const QJsonObject entry = item.toObject();
    const QJsonValue identifier = entry.value("identifier");
    if (!identifier.isString() || identifier.toString().isEmpty()) continue;
    WindowRestoration w;
    w.identifier = identifier.toString();
    if (entry.value("geometry").isString()) {
      // Aborting on errors makes a bad character fail the decoding instead of being skipped. The
      // geometry then stays empty and the window is still kept.
      const auto decoded = QByteArray::fromBase64Encoding(entry.value("geometry").toString().toLatin1(),
                                                          QByteArray::AbortOnBase64DecodingErrors);
      if (decoded) w.geometry = *decoded;
    }
    if (entry.value("state").isObject()) {
      const QJsonObject state = entry.value("state").toObject();
      for (auto it = state.begin(); it != state.end(); ++it) {
        if (const auto v = decodeValue(it.value())) w.state.insert(it.key(), *v);
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

void RestorationStore::clear() const {
  QFile::remove(filePath_);
}

QByteArray RestorationStore::captureGeometry(const QWidget& window) {
  return window.saveGeometry();
}

bool RestorationStore::applyGeometry(QWidget& window, const QByteArray& geometry) {
  if (geometry.isEmpty()) return false;
  return window.restoreGeometry(geometry);
}

}  // namespace brimwald
