/*
 * Drives NoteManager against real files under a root folder and checks what creating, opening,
 * changing the password and writing leave on disk, in the keychain and in the process. Most tests
 * create a store through one manager and then open the same root through another, so the result
 * has to come from the files and not from the creator's memory. Some state outlives a manager: the
 * cached blob password and the root folder are static, and the keychain item is reached without a
 * manager. Tests therefore reset or snapshot that state before they measure a change in it.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUuid>
#include <cstdio>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "crypto/EncryptedContainer.h"
#include "store/StoreFiles.h"
#include "store/StoreTestSupport.h"
#include "support/Seams.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

const QString kPassword = QStringLiteral("correct horse");

// Masks off the file type bits, so a private directory compares as plain 0700. When stat fails the
// zeroed struct yields 0, which matches none of the expected modes, and the message names the
// path.
mode_t modeOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << qPrintable(path);
  return st.st_mode & 0777;
}

// Runs f with standard output captured; answers what it printed.
template <class F>
std::string capturedStdout(F&& f) {
  // Text buffered before the call would otherwise be flushed into the temporary file and counted
  // as output of f.
  std::fflush(stdout);
  char name[] = "/tmp/bw-stdout-XXXXXX";
  const int fd = ::mkstemp(name);
  // The duplicate keeps the original standard output reachable while descriptor 1 points at the
  // temporary file. A failing expectation inside f prints there too, so its text shows up in the
  // returned string.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  f();
  // Has to run before the descriptor is put back. What f printed may still sit in the stdio buffer
  // and would then go to the real output, leaving the capture empty.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  // Reads the file by name, so it must come before the unlink.
  const QByteArray out = readFile(QString::fromLatin1(name));
  ::unlink(name);
  return out.toStdString();
}

using NoteManagerOpen = StoreFixture;

TEST_F(NoteManagerOpen, CreationLeavesAnEncryptedBundleKeyFileAndBlobPassword) {
  auto store = manager();
  // An empty password is refused before anything is made: the root has no entries afterwards, not
  // even parent folders.
  EXPECT_FALSE(store->createDatabase(QString()));
  EXPECT_FALSE(store->databaseExists());
  EXPECT_TRUE(treeOf(root()).isEmpty());

  ASSERT_TRUE(store->createDatabase(kPassword));
  EXPECT_TRUE(store->isOpen());
  EXPECT_TRUE(store->newlyCreated());
  EXPECT_EQ(store->databaseBundleURL(), root() + "/Library/Application Support/Brimwald/Library_1.bwdb");

  const QString bundle = store->databaseBundleURL();
  EXPECT_EQ(modeOf(bundle), 0700u);
  EXPECT_EQ(modeOf(store->contentDirectoryURL()), 0700u);
  EXPECT_EQ(modeOf(store->attachmentDirectoryURL()), 0700u);
  EXPECT_EQ(modeOf(store->encryptionKeyFileURL()), 0600u);
  EXPECT_EQ(modeOf(store->realmStoreURL()), 0600u);
  // The 64-byte key plus 82 bytes of container overhead. The size does not depend on the password,
  // so the password change test expects 146 again.
  EXPECT_EQ(QFileInfo(store->encryptionKeyFileURL()).size(), 146);
  // A write through the open store makes sure SQLite's write-ahead log and shared memory files
  // exist. They sit beside the database, so they need the same owner-only mode.
  ASSERT_TRUE(store->write([](db::Connection& c) {
    Setting setting(Settings::privacyEnabled, SettingsValues::no);
    return objects::addOrUpdate(c, setting);
  }));
  for (const char* suffix : {"-wal", "-shm"}) EXPECT_EQ(modeOf(store->realmStoreURL() + suffix), 0600u) << suffix;
  // Nothing of the staging folder stays behind.
  const QStringList beside = QDir(QFileInfo(bundle).absolutePath())
                                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  // Hidden entries are listed on purpose, because a staging folder's name starts with a dot.
  EXPECT_EQ(beside, QStringList{"Library_1.bwdb"});

  const auto blob = store->settingValueForKey(Settings::blobPassword);
  ASSERT_TRUE(blob);
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, hence
  // 44 characters including one padding sign.
  EXPECT_EQ(blob->size(), 44);
  EXPECT_EQ(QByteArray::fromBase64(blob->toLatin1()).size(), 32);
  EXPECT_EQ(NoteManager::cachedBlobPassword(), *blob);
  EXPECT_EQ(keyring_->password(), kPassword);

  const QByteArray storeBytes = readFile(store->realmStoreURL());
  // An unencrypted SQLite file starts with this text. Neither the header nor the setting's name or
  // value may be readable in the database file.
  EXPECT_FALSE(storeBytes.startsWith("SQLite format 3"));
  EXPECT_FALSE(storeBytes.contains(blob->toLatin1()));
  EXPECT_FALSE(storeBytes.contains("blobPassword"));

  // The key file holds a 64-byte key that only the password opens.
  const auto key = NoteManager::readEncryptionKeyFile(store->encryptionKeyFileURL(), kPassword);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64);
  EXPECT_FALSE(NoteManager::readEncryptionKeyFile(store->encryptionKeyFileURL(), "wrong"));
  // And the database opens with the key derived from it, and with nothing else.
  db::OpenOptions options;
  // The bytes in the key file are not the database key as such; sqlcipherRawKey derives it from
  // them.
  options.rawKey = sqlcipherRawKey(*key);
  EXPECT_EQ(db::Connection::open(store->realmStoreURL(), options).error, db::OpenError::none);
  options.rawKey = sqlcipherRawKey(QByteArray(64, '\0'));
  EXPECT_EQ(db::Connection::open(store->realmStoreURL(), options).error, db::OpenError::notADatabase);
  // Without a key the file is opened as plain SQLite, and the encrypted header is reported the
  // same way as a wrong key.
  options.rawKey.reset();
  EXPECT_EQ(db::Connection::open(store->realmStoreURL(), options).error, db::OpenError::notADatabase);

  // A second creation never replaces the store.
  auto other = manager();
  // A different password is used so that a replaced key file would show: the original password
  // must still connect on the next line.
  EXPECT_FALSE(other->createDatabase("another password"));
  EXPECT_TRUE(other->connectToDatabase(kPassword));
}

TEST_F(NoteManagerOpen, ConnectingWithRightAndWrongPasswords) {
  // The lambda lets the creating manager go out of scope before the test goes on, and keeps just
  // the blob password for the comparison after reconnecting.
  const QString blob = [&] {
    auto store = createdStore(kPassword);
    return *store->settingValueForKey(Settings::blobPassword);
  }();
  const QByteArray keyFileBefore = readFile(manager()->encryptionKeyFileURL());
  const QStringList treeBefore = treeOf(root());
  // Creation filled the static cache. Emptying it shows that a failed connect leaves it empty and
  // that the successful one below fills it again.
  NoteManager::setCachedBlobPassword(QString());
  const int writesBefore = keyring_->writes;

  auto store = manager();
  std::string printed = capturedStdout([&] {
    EXPECT_FALSE(store->connectToDatabase("wrong password"));
    EXPECT_FALSE(store->connectToDatabase(QString()));
  });
  // A wrong password is an ordinary outcome and prints nothing, unlike a damaged store. It also
  // leaves the key file, the folder tree and the keychain as they were.
  EXPECT_EQ(printed, "");
  EXPECT_EQ(store->lastOpenResult(), OpenResult::wrongPassword);
  EXPECT_FALSE(store->isOpen());
  EXPECT_EQ(NoteManager::cachedBlobPassword(), QString());
  EXPECT_EQ(readFile(store->encryptionKeyFileURL()), keyFileBefore);
  EXPECT_EQ(treeOf(root()), treeBefore);
  EXPECT_EQ(keyring_->writes, writesBefore);
  EXPECT_EQ(keyring_->password(), kPassword);

  EXPECT_TRUE(store->connectToDatabase(kPassword));
  // Opening a manager that is already open with the right password answers ok again and is no
  // error.
  EXPECT_EQ(store->openDatabase(kPassword), OpenResult::ok);
  EXPECT_EQ(NoteManager::cachedBlobPassword(), blob);
  // The keychain already holds this password: it is not written again.
  EXPECT_EQ(keyring_->writes, writesBefore);
  EXPECT_TRUE(store->verifyPassword(kPassword));
  EXPECT_FALSE(store->verifyPassword("wrong"));
  EXPECT_FALSE(store->verifyPassword(QString()));
}

TEST_F(NoteManagerOpen, KeychainIsWrittenOnlyWhenItsPasswordDiffersAndNeverFatally) {
  createdStore(kPassword);
  // savePassword answers an optional error, so no value means success. Saving directly, without
  // the manager, leaves the keychain holding a password that differs from the store's.
  ASSERT_TRUE(KeychainPasswordItem::databasePassword().savePassword("stale").has_value() == false);
  // Counted after the stale save, so the difference checked below is the single write made by
  // connecting.
  const int writes = keyring_->writes;
  auto store = manager();
  ASSERT_TRUE(store->connectToDatabase(kPassword));
  EXPECT_EQ(keyring_->writes, writes + 1);
  EXPECT_EQ(keyring_->password(), kPassword);

  // A keyring that fails: opening still works, the failure is a value.
  keyring_->memory.failWith(2);
  // readPassword answers a variant with the password at index 0 and the error at index 1. This
  // confirms that the keyring really fails before the manager is tried against it.
  ASSERT_TRUE(KeychainPasswordItem::databasePassword().readPassword().index() == 1);
  auto second = manager();
  EXPECT_TRUE(second->connectToDatabase(kPassword));
  ASSERT_TRUE(second->lastKeychainError().has_value());
  EXPECT_FALSE(second->lastKeychainError()->description().contains(kPassword));
  // Without a keychain password no background instance opens.
  EXPECT_EQ(NoteManager::initOpeningExistingStore(root()), nullptr);
  // The saved password survived the simulated failure, so the background instance opens again. The
  // null answer above therefore came from the unreadable keychain and not from the store.
  keyring_->memory.failWith(std::nullopt);
  EXPECT_NE(NoteManager::initOpeningExistingStore(root()), nullptr);
}

TEST_F(NoteManagerOpen, CreationWithAFailingKeychainStillCreatesAUsableStore) {
  keyring_->memory.failWith(5);
  auto store = manager();
  ASSERT_TRUE(store->createDatabase(kPassword));
  EXPECT_TRUE(store->lastKeychainError().has_value());
  // The keychain works again but never received the password. Connecting with it still succeeds,
  // since the key file and database were written without the keychain's help.
  keyring_->memory.failWith(std::nullopt);
  EXPECT_TRUE(manager()->connectToDatabase(kPassword));
}

TEST_F(NoteManagerOpen, ConnectingNeverCreatesAnything) {
  auto store = manager();
  const std::string printed = capturedStdout([&] { EXPECT_FALSE(store->connectToDatabase(kPassword)); });
  // An absent store is told apart from a wrong password by its own result, and it prints nothing.
  // Neither way of opening may leave folders behind in the empty root.
  EXPECT_EQ(store->lastOpenResult(), OpenResult::missing);
  EXPECT_FALSE(store->databaseExists());
  EXPECT_TRUE(treeOf(root()).isEmpty());
  EXPECT_EQ(printed, "");
  EXPECT_EQ(NoteManager::initOpeningExistingStore(root()), nullptr);
  EXPECT_TRUE(treeOf(root()).isEmpty());
}

TEST_F(NoteManagerOpen, MissingAndDamagedStoresAreToldApartFromAWrongPassword) {
  // One way to spoil a finished store and what opening it must answer. The manager handed to
  // damage serves for its paths. In this table missing files stay silent, while damaged ones print
  // an error line.
  struct Case {
    const char* name;
    std::function<void(NoteManager&)> damage;
    OpenResult expected;
    bool prints;
  };
  const Case cases[] = {
      {"database file deleted", [](NoteManager& m) { QFile::remove(m.realmStoreURL()); }, OpenResult::missing, false},
      {"key file deleted", [](NoteManager& m) { QFile::remove(m.encryptionKeyFileURL()); }, OpenResult::missing,
       false},
      {"key file truncated",
       [](NoteManager& m) { storefiles::writeFileAtomically(m.encryptionKeyFileURL(), QByteArray(100, 'x')); },
       OpenResult::damaged, true},
      {"key file sealing a key of the wrong size",
       [](NoteManager& m) {
         // Sealed with the right password, so it decrypts, but it holds 48 bytes where 64 are
         // needed. That has to count as damage and not as a wrong password.
         storefiles::writeFileAtomically(m.encryptionKeyFileURL(),
                                         EncryptedContainer::encrypt(QByteArray(48, 'k'), kPassword));
       },
       OpenResult::damaged, true},
      {"database file overwritten",
       [](NoteManager& m) { storefiles::writeFileAtomically(m.realmStoreURL(), QByteArray(8192, 'z')); },
       OpenResult::damaged, true},
      {"database file replaced by a plain SQLite file",
       [](NoteManager& m) {
         // The encrypted file has to go first: opening it without a key fails as notADatabase, so
         // no plain database could be made in its place.
         QFile::remove(m.realmStoreURL());
         db::OpenOptions options;
         options.create = true;
         auto plain = db::Connection::open(m.realmStoreURL(), options);
         ASSERT_TRUE(plain.connection);
         // SQLite writes nothing into a new database file until there is content, so the table is
         // what gives the file its plain header.
         plain.connection->exec("CREATE TABLE Note(identifier TEXT)");
       },
       OpenResult::damaged, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root. Files left by the previous case would otherwise still
    // be there when the next store is created.
    QDir(root()).removeRecursively();
    QDir().mkpath(root());
    { createdStore(kPassword); }
    auto victim = manager();
    c.damage(*victim);
    // Taken after the damage, so the comparison at the end covers just what the failed open did:
    // it must not repair, recreate or delete anything.
    const QStringList treeBefore = treeOf(root());
    auto store = manager();
    const std::string printed = capturedStdout([&] { EXPECT_EQ(store->openDatabase(kPassword), c.expected); });
    EXPECT_FALSE(store->isOpen());
    EXPECT_EQ(!printed.empty(), c.prints) << printed;
    if (c.prints) {
      // With start position 0, rfind matches at the very beginning or not at all, which makes this
      // a prefix check.
      EXPECT_EQ(printed.rfind("Error connecting to database: ", 0), 0u) << printed;
    }
    EXPECT_EQ(treeOf(root()), treeBefore);  // nothing made, nothing changed
  }
}

TEST_F(NoteManagerOpen, FailedCreationRemovesEverythingItMade) {
  for (const char* step : {"keyFile", "blobPasswordSetting"}) {
    SCOPED_TRACE(step);
    // The hook receives the name of a creation step and makes that step fail when it answers true.
    // The two names stop creation at different points, and both must end with no bundle and no
    // keychain password.
    seams::failWhen(seams::Point::storeCreationStep, [step](std::string_view s) { return s == step; });
    auto store = manager();
    EXPECT_FALSE(store->createDatabase(kPassword));
    EXPECT_FALSE(store->isOpen());
    EXPECT_FALSE(store->databaseExists());
    EXPECT_FALSE(keyring_->password().has_value());
    // Parent folders may remain. Searching for the suffix catches the finished bundle as well as a
    // staging folder, since both names contain it.
    for (const QString& entry : treeOf(root())) {
      EXPECT_FALSE(entry.contains("bwdb")) << qPrintable(entry);
    }
  }
  // Removes the hook; with it in place the creations below would still fail at the last step.
  seams::failWhen(seams::Point::storeCreationStep, nullptr);
  // A staging folder left by a creation that was cut off is cleared by the next one.
  const QString parent = QFileInfo(manager()->databaseBundleURL()).absolutePath();
  ASSERT_TRUE(QDir().mkpath(parent + "/.Library_1.bwdb.new-crashed/Content"));
  // A bundle that holds only empty folders (an old failed open) does not block creation...
  auto store = manager();
  ASSERT_TRUE(store->createContentDirectory());
  ASSERT_TRUE(store->createAttachmentDirectory());
  EXPECT_TRUE(store->createDatabase(kPassword));
  // The lone entry proves two things: the crashed staging folder was cleared, and the empty bundle
  // was replaced by a complete store.
  EXPECT_EQ(QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"Library_1.bwdb"});
  // ...but one that holds a file does.
  QDir(store->databaseBundleURL()).removeRecursively();
  ASSERT_TRUE(store->createDatabaseBundleDirectory());
  ASSERT_TRUE(storefiles::writeFileAtomically(store->databaseBundleURL() + "/notes.txt", "keep me"));
  // Creation must refuse here and leave the foreign file untouched, because a bundle with any file
  // in it may hold someone's data.
  EXPECT_FALSE(manager()->createDatabase(kPassword));
  EXPECT_EQ(readFile(store->databaseBundleURL() + "/notes.txt"), "keep me");
}

TEST_F(NoteManagerOpen, ChangingThePassword) {
  auto store = createdStore(kPassword);
  const QString keyFile = store->encryptionKeyFileURL();
  const QByteArray before = readFile(keyFile);
  // Kept for the comparison below: changing the password seals the same database key again, so the
  // database itself stays readable with the key it already has.
  const auto key = NoteManager::readEncryptionKeyFile(keyFile, kPassword);

  // A wrong old password, an empty new one and an empty old one are each refused. The key file
  // must stay identical byte for byte and the keychain must keep the old password.
  EXPECT_FALSE(store->changePassword("wrong old", "new password"));
  EXPECT_FALSE(store->changePassword(kPassword, QString()));
  EXPECT_FALSE(store->changePassword(QString(), "new password"));
  EXPECT_EQ(readFile(keyFile), before);
  EXPECT_EQ(keyring_->password(), kPassword);

  ASSERT_TRUE(store->changePassword(kPassword, "new password"));
  EXPECT_FALSE(store->verifyPassword(kPassword));
  EXPECT_TRUE(store->verifyPassword("new password"));
  EXPECT_EQ(keyring_->password(), "new password");
  // The change works with helper files next to the key file, and neither may outlast it.
  EXPECT_FALSE(QFile::exists(store->temporaryEncryptionKeyFileURL()));
  EXPECT_FALSE(QFile::exists(store->databaseBundleURL() + "/Database.mutexb"));
  EXPECT_EQ(QFileInfo(keyFile).size(), 146);
  EXPECT_EQ(modeOf(keyFile), 0600u);
  EXPECT_EQ(NoteManager::readEncryptionKeyFile(keyFile, "new password"), key);

  auto reopened = manager();
  EXPECT_FALSE(reopened->connectToDatabase(kPassword));
  EXPECT_TRUE(reopened->connectToDatabase("new password"));
  // Takes its password from the keychain, so it opens only if the change updated the keychain
  // along with the key file.
  EXPECT_NE(NoteManager::initOpeningExistingStore(root()), nullptr);
}

TEST_F(NoteManagerOpen, BackgroundInstancesNeedBundleKeyFileAndKeychainPassword) {
  createdStore(kPassword);
  EXPECT_NE(NoteManager::initOpeningExistingStore(root()), nullptr);
  // An empty answer means the save succeeded. The conditions are then broken one at a time: first
  // a keychain password that does not fit, then none at all.
  ASSERT_FALSE(KeychainPasswordItem::databasePassword().savePassword("no longer valid"));
  EXPECT_EQ(NoteManager::initOpeningExistingStore(root()), nullptr);
  ASSERT_FALSE(KeychainPasswordItem::databasePassword().deleteItem());
  EXPECT_EQ(NoteManager::initOpeningExistingStore(root()), nullptr);
  // Putting the right password back makes the instance open again, so the last null answer can be
  // blamed on the deleted key file alone.
  ASSERT_FALSE(KeychainPasswordItem::databasePassword().savePassword(kPassword));
  EXPECT_NE(NoteManager::initOpeningExistingStore(root()), nullptr);
  QFile::remove(manager()->encryptionKeyFileURL());
  EXPECT_EQ(NoteManager::initOpeningExistingStore(root()), nullptr);
}

TEST_F(NoteManagerOpen, SettingsAndLookupsAnswerEmptyWhileClosed) {
  auto closed = manager();
  EXPECT_FALSE(closed->settingValueForKey(Settings::blobPassword));
  // The callback would answer true, so the false result can only come from the store being closed.
  EXPECT_FALSE(closed->write([](db::Connection&) { return true; }));
  auto store = createdStore(kPassword);
  EXPECT_FALSE(store->settingValueForKey("noSuchKey"));
}

TEST_F(NoteManagerOpen, FailingWritesRollBackEntirely) {
  auto store = createdStore(kPassword);
  EXPECT_FALSE(store->write([](db::Connection& c) {
    Folder folder("Folder-1", "A", std::nullopt, FolderType::regular);
    Setting setting("privacyEnabled", "yes");
    // Both rows are written first, then the trailing false makes the callback report failure.
    // Everything done inside the callback has to be undone, not just the last statement.
    return objects::insert(c, folder) && objects::addOrUpdate(c, setting) && false;
  }));
  EXPECT_FALSE(store->folderWithIdentifier("Folder-1"));
  EXPECT_FALSE(store->settingValueForKey(Settings::privacyEnabled));
}

TEST_F(NoteManagerOpen, TwoThreadsWritingThroughTheirOwnManagersNeverFailBusy) {
  createdStore(kPassword);
  constexpr int kPerThread = 500;
  std::atomic<int> failures{0};
  auto worker = [&](const QString& prefix) {
    // Each thread opens its own manager inside the worker, so the threads meet at the database
    // file and not at a shared connection.
    auto store = NoteManager::initOpeningExistingStore(root());
    if (!store) {
      // Counts every planned write as failed, so a thread that could not open its store cannot
      // pass unnoticed.
      failures += kPerThread;
      return;
    }
    for (int i = 0; i < kPerThread; ++i) {
      const bool ok = store->write([&](db::Connection& c) {
        Note note;
        note.identifier = prefix + QString::number(i);
        // The prefix doubles as the folder, which lets the notes be counted per thread.
        // Identifiers run from Note-A0 to Note-A499 and likewise for B, so the threads never
        // collide on one.
        note.folderIdentifier = prefix;
        Change change(note.identifier, ChangeRecordType::note, ChangeType::added, false);
        return objects::insert(c, note) && objects::insert(c, change);
      });
      if (!ok) ++failures;
    }
  };
  std::thread a(worker, QStringLiteral("Note-A"));
  std::thread b(worker, QStringLiteral("Note-B"));
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  auto store = manager();
  ASSERT_TRUE(store->connectToDatabase(kPassword));
  EXPECT_EQ(store->noteCountInFolder("Note-A"), kPerThread);
  EXPECT_EQ(store->noteCountInFolder("Note-B"), kPerThread);
  // Each write stores a note and its change together, so 2 threads with 500 writes each must leave
  // 1000 changes.
  EXPECT_EQ(store->allObjects<Change>().size(), size_t(2 * kPerThread));
}

TEST_F(NoteManagerOpen, SharedInstanceUsesTheProcessWideRootFolder) {
  NoteManager::setRootFolder(root());
  EXPECT_EQ(NoteManager::rootFolder(), root());
  // Neither this constructor nor the later call without arguments is given a folder, so both have
  // to fall back on the static root set above.
  EXPECT_EQ(NoteManager().databaseBundleURL(), root() + "/Library/Application Support/Brimwald/Library_1.bwdb");
  createdStore(kPassword);
  EXPECT_NE(NoteManager::initOpeningExistingStore(), nullptr);
}

// Only inside a throw-away session (scripts/test, CI): the test writes the application's own
// keyring item, which a developer's desktop keyring may hold for real.
bool throwAwayKeyringSession() {
  if (!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")) return false;
  // A home folder below the temporary folder marks a throw-away session. The added slash keeps a
  // sibling such as /tmpfoo from passing as a folder inside /tmp.
  return qEnvironmentVariableIsSet("CI") || QDir::homePath().startsWith(QDir::tempPath() + "/");
}

TEST(NoteManagerSecretService, OpensWithThePasswordKeptInTheRealKeyring) {
  if (!throwAwayKeyringSession()) GTEST_SKIP() << "no throw-away Secret Service session (run through scripts/test)";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto previous = defaultSecretBackend();
  setDefaultSecretBackend(makeSecretServiceBackend());
  // Read after the backend was switched, so this is the real keyring's entry, to be put back at
  // the end.
  const auto before = KeychainPasswordItem::databasePassword().readPassword();
  // The random part makes the password unique, so a match further down cannot come from an entry
  // left by an earlier run.
  const QString password = "real keyring " + QUuid::createUuid().toString();
  {
    NoteManager store(dir.path());
    ASSERT_TRUE(store.createDatabase(password));
    EXPECT_FALSE(store.lastKeychainError().has_value());
  }
  const auto stored = KeychainPasswordItem::databasePassword().readPassword();
  // Must hold before the next line, because std::get throws when the variant holds the error
  // instead.
  ASSERT_EQ(stored.index(), 0u);
  EXPECT_EQ(std::get<QString>(stored), password);
  // Gets no password from the test; it can open only with the one that creation stored in the real
  // keyring.
  auto background = NoteManager::initOpeningExistingStore(dir.path());
  ASSERT_NE(background, nullptr);
  EXPECT_TRUE(background->settingValueForKey(Settings::blobPassword).has_value());
  {
    NoteManager store(dir.path());
    ASSERT_TRUE(store.changePassword(password, password + "2"));
  }
  EXPECT_EQ(std::get<QString>(KeychainPasswordItem::databasePassword().readPassword()), password + "2");
  EXPECT_NE(NoteManager::initOpeningExistingStore(dir.path()), nullptr);
  // If no password could be read at the start, the entry made here is deleted instead. Both
  // branches need the real backend, so the previous one is reinstated after them.
  if (const auto* old = std::get_if<QString>(&before)) {
    KeychainPasswordItem::databasePassword().savePassword(*old);
  } else {
    KeychainPasswordItem::databasePassword().deleteItem();
  }
  setDefaultSecretBackend(previous);
}

}  // namespace
