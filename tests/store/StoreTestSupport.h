#pragma once
// Shared pieces of the store tests: a temporary root folder, an in-memory keyring that
// counts writes, and a store made in it.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <ostream>
#include <memory>
#include <sqlcipher/sqlite3.h>

#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "store/NoteManager.h"
#include "store/NoteSearchIndex.h"
#include "store/ShareStore.h"
#include "support/Seams.h"

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) { *os << '[' << list.join("|").toStdString() << ']'; }
inline void PrintTo(const QByteArray& bytes, std::ostream* os) { *os << "bytes(" << bytes.toHex().toStdString() << ')'; }

namespace brimwald::test {

// An in-memory keyring that counts the writes it is asked for.
class CountingSecretBackend final : public SecretBackend {
 public:
  SecretLookup read(const QString& service, const QString& account,
                    const std::optional<QString>& accessGroup) override {
    return memory.read(service, account, accessGroup);
  }
  std::optional<SecretLookup> write(const QString& service, const QString& account,
                                    const std::optional<QString>& accessGroup, const QByteArray& secret) override {
    ++writes;
    return memory.write(service, account, accessGroup, secret);
  }
  std::optional<SecretLookup> remove(const QString& service, const QString& account,
                                     const std::optional<QString>& accessGroup) override {
    return memory.remove(service, account, accessGroup);
  }
  std::optional<QString> password() const {
    auto bytes = memory.storedSecret(kKeychainService, kKeychainAccount);
    if (!bytes) return std::nullopt;
    return QString::fromUtf8(*bytes);
  }

  InMemorySecretBackend memory;
  std::atomic<int> writes{0};
};

// A temporary root folder and an in-memory keyring for the duration of a test.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    previousBackend_ = defaultSecretBackend();
    keyring_ = std::make_shared<CountingSecretBackend>();
    setDefaultSecretBackend(keyring_);
    NoteManager::setCachedBlobPassword(QString());
  }
  void TearDown() override {
    setDefaultSecretBackend(previousBackend_);
    seams::failWhen(seams::Point::storeCreationStep, nullptr);
  }

  QString root() const { return dir_.path(); }
  std::unique_ptr<NoteManager> manager() const { return std::make_unique<NoteManager>(root()); }
  // A freshly created, open store. Unless withDefaultRecords, what creation adds beside the
  // blob password (settings, special folders, welcome notes and their files) is removed
  // again, so that a test starts from an empty store; the default records have tests of
  // their own. The share store's folder export that creation queued is written before it returns.
  std::unique_ptr<NoteManager> createdStore(const QString& password = QStringLiteral("correct horse"),
                                            bool withDefaultRecords = false) {
    auto store = manager();
    EXPECT_TRUE(store->createDatabase(password));
    if (!withDefaultRecords && store->isOpen()) { EXPECT_TRUE(removeDefaultRecords(*store)); }
    ShareStore::flushFolderExports();  // the folder list creation queued: no write left running
    return store;
  }
  static bool removeDefaultRecords(NoteManager& store) {
    return store.write([&](db::Connection& c) {
      for (const char* content : {HardcodedContentIdentifiers::welcome, HardcodedContentIdentifiers::welcomeBenefits}) {
        store.deleteContentFileOfContent(content);
      }
      return objects::remove<Content>(c, db::Predicate::all()).has_value() &&
             objects::remove<Note>(c, db::Predicate::all()).has_value() &&
             objects::remove<Folder>(c, db::Predicate::all()).has_value() &&
             objects::remove<Setting>(c, db::Predicate::in(RealmSettingKeys::theKey,
                                                          QStringList{Settings::createdDate, Settings::databaseVersion}))
                 .has_value();
    });
  }

  QTemporaryDir dir_;
  std::shared_ptr<SecretBackend> previousBackend_;
  std::shared_ptr<CountingSecretBackend> keyring_;
};

// Opens the store's database as another program would: a SQLite connection of its own, keyed,
// with the search index's functions so that its triggers run. Null on failure; the caller
// closes it with sqlite3_close_v2.
inline sqlite3* openAsAnotherProgram(NoteManager& store, const QString& password = QStringLiteral("correct horse")) {
  const auto key = NoteManager::readEncryptionKeyFile(store.encryptionKeyFileURL(), password);
  if (!key) return nullptr;
  sqlite3* other = nullptr;
  if (sqlite3_open_v2(QFile::encodeName(store.realmStoreURL()).constData(), &other, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close_v2(other);
    return nullptr;
  }
  const QByteArray pragma = "PRAGMA key = \"x'" + sqlcipherRawKey(*key).toHex() + "'\"";
  if (sqlite3_exec(other, pragma.constData(), nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(other, "PRAGMA cipher_page_size = 4096", nullptr, nullptr, nullptr) != SQLITE_OK ||
      !brimwald::search::registerFunctions(other)) {
    sqlite3_close_v2(other);
    return nullptr;
  }
  return other;
}

// Inserts the rows in one write of the store; false when any insert fails.
template <class T>
bool insertRows(NoteManager& store, std::vector<T>& rows) {
  return store.write([&](db::Connection& c) {
    for (auto& row : rows) {
      if (!objects::insert(c, row)) return false;
    }
    return true;
  });
}

inline QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every entry below a folder, relative, sorted (hidden ones included).
inline QStringList treeOf(const QString& folder) {
  QStringList out;
  QDir base(folder);
  std::function<void(const QString&)> walk = [&](const QString& path) {
    for (const QFileInfo& info :
         QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
      out << base.relativeFilePath(info.filePath());
      if (info.isDir() && !info.isSymLink()) walk(info.filePath());
    }
  };
  walk(folder);
  out.sort();
  return out;
}

}  // namespace brimwald::test
