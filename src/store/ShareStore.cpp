#include "store/ShareStore.h"

#include <QtEndian>
#include <QtGlobal>
#include <variant>

#include "crypto/EncryptedContainer.h"
#include "foundation/DebugLog.h"
#include "keychain/KeychainPasswordItem.h"
#include "store/NoteManager.h"

namespace brimwald {

namespace {

constexpr char kMagic[4] = {'B', 'W', 'S', 'F'};
constexpr quint8 kVersion = 1;

void logLine(const QString& line) {
  qWarning("%s", qUtf8Printable(line));
  debugLog(line);
}

void appendBigEndian(QByteArray& out, quint32 value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.append(char((value >> shift) & 0xff));
}

bool readBigEndian(const QByteArray& in, qsizetype& at, int bytes, quint32& value) {
  if (at + bytes > in.size()) return false;
  value = 0;
  for (int k = 0; k < bytes; ++k) value = (value << 8) | quint8(in.at(at + k));
  at += bytes;
  return true;
}

}  // namespace

ShareStore::ShareStore(QString storePath, QString encryptionPassword)
    : _storePath(std::move(storePath)), _encryptionPassword(std::move(encryptionPassword)) {}

ShareStore::~ShareStore() = default;

bool ShareStore::open() {
  if (_realm) return true;
  db::OpenOptions options;
  options.create = true;
  auto outcome = db::Connection::open(_storePath, options);
  if (outcome.error != db::OpenError::none) {
    logLine(QStringLiteral("ShareStore: cannot open the share store: ") + outcome.message);
    return false;
  }
  auto& connection = *outcome.connection;
  const bool ready = connection.write([&] {
    return connection.exec("CREATE TABLE IF NOT EXISTS ShareFolder (folderArchive BLOB)") &&
           connection.exec("CREATE TABLE IF NOT EXISTS ShareNote (noteArchive BLOB)");
  });
  if (!ready) {
    logLine(QStringLiteral("ShareStore: cannot prepare the share store: ") + connection.lastError());
    return false;
  }
  _realm = std::move(outcome.connection);
  return true;
}

bool ShareStore::exportFolders(const std::vector<Folder>& folders) {
  if (!_realm || _encryptionPassword.isEmpty()) return false;
  // Sealing (two key derivations per folder) happens before the write lock is taken.
  std::vector<QByteArray> sealed;
  sealed.reserve(folders.size());
  for (const Folder& folder : folders) {
    sealed.push_back(EncryptedContainer::encrypt(encodeFolderArchive(folder), _encryptionPassword));
  }
  db::Connection& connection = *_realm;
  const bool written = connection.write([&] {
    if (!connection.exec("DELETE FROM ShareFolder")) return false;
    auto insert = connection.prepare("INSERT INTO ShareFolder (folderArchive) VALUES (?)");
    if (!insert.valid()) return false;
    for (const QByteArray& archive : sealed) {
      insert.reset();
      if (!insert.bind(1, archive) || !insert.run()) return false;
    }
    return true;
  });
  if (!written) logLine(QStringLiteral("ShareStore: the folder export failed: ") + connection.lastError());
  return written;
}

std::optional<std::vector<QByteArray>> ShareStore::folderArchives() {
  if (!_realm) return std::nullopt;
  auto statement = _realm->prepare("SELECT folderArchive FROM ShareFolder ORDER BY rowid");
  if (!statement.valid()) return std::nullopt;
  std::vector<QByteArray> out;
  for (;;) {
    switch (statement.step()) {
      case db::Statement::Step::row: out.push_back(statement.blob(0)); break;
      case db::Statement::Step::done: return out;
      case db::Statement::Step::error: return std::nullopt;
    }
  }
}

QByteArray ShareStore::encodeFolderArchive(const Folder& folder) {
  const std::pair<const char*, QString> entries[] = {
      {ShareFolderKeys::identifier, folder.identifier},
      {ShareFolderKeys::name, folder.name},
      {ShareFolderKeys::parentIdentifier, folder.parentIdentifier.value_or(QString())},
      {ShareFolderKeys::type, QString::number(folder.type)},
  };
  QByteArray out(kMagic, 4);
  out.append(char(kVersion));
  out.append(char(std::size(entries)));
  for (const auto& [key, value] : entries) {
    const QByteArray k(key);
    const QByteArray v = value.toUtf8();
    appendBigEndian(out, quint32(k.size()), 2);
    out.append(k);
    appendBigEndian(out, quint32(v.size()), 4);
    out.append(v);
  }
  return out;
}

std::optional<QMap<QString, QString>> ShareStore::decodeFolderArchive(const QByteArray& archive) {
  if (archive.size() < 6 || !archive.startsWith(QByteArray(kMagic, 4)) || quint8(archive.at(4)) != kVersion) {
    return std::nullopt;
  }
  const int count = quint8(archive.at(5));
  qsizetype at = 6;
  QMap<QString, QString> out;
  for (int i = 0; i < count; ++i) {
    quint32 keyLength = 0;
    quint32 valueLength = 0;
    if (!readBigEndian(archive, at, 2, keyLength) || at + keyLength > archive.size()) return std::nullopt;
    const QString key = QString::fromUtf8(archive.mid(at, keyLength));
    at += keyLength;
    if (!readBigEndian(archive, at, 4, valueLength) || at + qsizetype(valueLength) > archive.size()) {
      return std::nullopt;
    }
    out.insert(key, QString::fromUtf8(archive.mid(at, valueLength)));
    at += valueLength;
  }
  if (at != archive.size()) return std::nullopt;
  return out;
}

std::optional<QMap<QString, QString>> ShareStore::openFolderArchive(const QByteArray& sealed, const QString& password) {
  const auto archive = EncryptedContainer::decrypt(sealed, password);
  if (!archive) return std::nullopt;
  return decodeFolderArchive(*archive);
}

bool ShareStore::exportFolders(NoteManager& manager) {
  if (!manager.isOpen()) return false;
  const auto password = KeychainPasswordItem::databasePassword().readPassword();
  const auto* text = std::get_if<QString>(&password);
  if (!text || text->isEmpty()) {
    const QString why = text ? QStringLiteral("empty password")
                             : std::get<KeychainPasswordItem::Error>(password).description();
    logLine(QStringLiteral("ShareStore: no database password from the keychain (%1); folder list not exported")
                .arg(why));
    return false;
  }
  ShareStore share(manager.shareStoreURL(), *text);
  if (!share.open()) return false;
  return share.exportFolders(manager.allFolders());
}

}  // namespace brimwald
