// The embedded backend beyond the common contract: the account outside the application,
// the encrypted file and its key, asset files, and installations in two processes.

#include "CloudTestSupport.h"
#include "clouddb/CloudContainer.h"
#include "clouddb/CloudOperationSupport.h"
#include "clouddb/EmbeddedBackend.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "support/TestEnvironment.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryFile>
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <map>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

using namespace brimwald;
using namespace brimwald::test;

namespace {

const CloudZoneID kZone(QStringLiteral("NoteZone"));

std::pair<CloudAccountStatus, std::optional<CloudError>> accountStatusOf(CloudContainer& c) {
  std::promise<std::pair<CloudAccountStatus, std::optional<CloudError>>> p;
  c.accountStatus([&](CloudAccountStatus s, const std::optional<CloudError>& e) { p.set_value({s, e}); });
  return p.get_future().get();
}

std::pair<std::optional<CloudRecordID>, std::optional<CloudError>> userOf(CloudContainer& c) {
  std::promise<std::pair<std::optional<CloudRecordID>, std::optional<CloudError>>> p;
  c.fetchUserRecordID([&](const std::optional<CloudRecordID>& id, const std::optional<CloudError>& e) { p.set_value({id, e}); });
  return p.get_future().get();
}

int modeOf(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

void writeAccountFile(const QString& status, const QString& folder = {}) {
  QDir().mkpath(QFileInfo(cloudAccountFilePath()).absolutePath());
  QSettings file(cloudAccountFilePath(), QSettings::IniFormat);
  file.clear();
  file.setValue(QStringLiteral("Account/status"), status);
  if (!folder.isEmpty()) file.setValue(QStringLiteral("Account/folder"), folder);
  file.sync();
}

class EmbeddedBackendTest : public ::testing::Test {
 protected:
  std::shared_ptr<CloudContainer> make(std::optional<QString> folder = std::nullopt) {
    EmbeddedCloudOptions options;
    options.secretBackend = secrets_;
    options.folder = folder;
    options.watchInterval = std::chrono::milliseconds(50);
    return makeEmbeddedCloudContainer(options);
  }

  ScopedXdgEnvironment env_;
  std::shared_ptr<SecretBackend> secrets_ = makeInMemorySecretBackend();
};

TEST_F(EmbeddedBackendTest, DefaultAccountIsAPrivateLocalFolderWithOneStableUser) {
  auto a = make();
  EXPECT_EQ(accountStatusOf(*a).first, CloudAccountStatus::available);
  const auto [user, error] = userOf(*a);
  ASSERT_TRUE(user) << error->fullDescription().toStdString();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^_[0-9a-f]{32}$")).match(user->recordName).hasMatch()) << user->recordName.toStdString();
  EXPECT_EQ(userOf(*make()).first, user);

  const QString folder = env_.dataHome() + QStringLiteral("/Brimwald Cloud");
  EXPECT_EQ(defaultCloudBackendFolder(), folder);
  EXPECT_EQ(modeOf(folder), 0700);
  EXPECT_EQ(modeOf(folder + QStringLiteral("/CloudDatabase.sqlite")), 0600);

  std::promise<bool> reachable;
  a->addReachabilityObserver([&](bool r) { reachable.set_value(r); });
  EXPECT_TRUE(reachable.get_future().get());
}

TEST_F(EmbeddedBackendTest, AccountFileDecidesStatusAndFolder) {
  const auto defaultUser = userOf(*make()).first;
  ASSERT_TRUE(defaultUser);
  const QString elsewhere = env_.root() + QStringLiteral("/shared account");

  writeAccountFile(QStringLiteral("available"), elsewhere);
  auto moved = make();
  const auto otherUser = userOf(*moved).first;
  ASSERT_TRUE(otherUser);
  EXPECT_NE(otherUser, defaultUser);
  EXPECT_TRUE(QFileInfo::exists(elsewhere + QStringLiteral("/CloudDatabase.sqlite")));

  const struct {
    const char* text;
    CloudAccountStatus status;
  } cases[] = {
      {"noAccount", CloudAccountStatus::noAccount},
      {"restricted", CloudAccountStatus::restricted},
      {"couldNotDetermine", CloudAccountStatus::couldNotDetermine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    writeAccountFile(QString::fromLatin1(c.text));
    auto container = make();
    EXPECT_EQ(accountStatusOf(*container).first, c.status);
    EXPECT_EQ(userOf(*container).second->code, CloudErrorCode::notAuthenticated);
    const auto saved = modifyRecords(container->privateDatabase(), {makeNote(QStringLiteral("Note-1"), kZone, QStringLiteral("x"))});
    ASSERT_TRUE(saved.error);
    EXPECT_EQ(saved.error->code, CloudErrorCode::notAuthenticated);
  }
}

TEST_F(EmbeddedBackendTest, AChangedAccountIsAnnounced) {
  auto container = make();
  std::atomic<int> changes{0};
  container->addAccountChangedObserver([&] { ++changes; });
  writeAccountFile(QStringLiteral("noAccount"));
  ASSERT_TRUE(eventually([&] { return changes == 1; }));
  writeAccountFile(QStringLiteral("available"), env_.root() + QStringLiteral("/other"));
  ASSERT_TRUE(eventually([&] { return changes == 2; }));
  EXPECT_EQ(accountStatusOf(*container).first, CloudAccountStatus::available);
}

TEST_F(EmbeddedBackendTest, TheFileIsEncryptedWithAKeyFromTheKeyring) {
  const QString folder = env_.root() + QStringLiteral("/account");
  const QString canary = QStringLiteral("Canary note text 7f3a9c — never in the clear");
  {
    auto container = make(folder);
    ASSERT_FALSE(modifyZones(container->privateDatabase(), {kZone.zoneName}));
    ASSERT_FALSE(modifyRecords(container->privateDatabase(), {makeNote(QStringLiteral("Note-Canary"), kZone, canary)}).error);
    // While it is open, with the write-ahead log in use, and after it is closed.
    QDirIterator open(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (open.hasNext()) EXPECT_FALSE(readFile(open.next()).contains(canary.toUtf8())) << open.filePath().toStdString();
  }
  QDirIterator closed(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (closed.hasNext()) EXPECT_FALSE(readFile(closed.next()).contains(canary.toUtf8())) << closed.filePath().toStdString();

  const auto key = secrets_->read(QStringLiteral("Brimwald Cloud"), QFileInfo(folder).canonicalFilePath(), std::nullopt);
  ASSERT_EQ(key.status, SecretLookup::Status::found);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(QString::fromLatin1(key.data)).hasMatch());

  const QByteArray path = QFile::encodeName(folder + QStringLiteral("/CloudDatabase.sqlite"));
  auto tryOpen = [&](const QByteArray& keySql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (!keySql.isEmpty()) sqlite3_exec(db, keySql.constData(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA cipher_page_size = 4096", nullptr, nullptr, nullptr);
    const int rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
    return rc;
  };
  EXPECT_NE(tryOpen({}), SQLITE_OK);
  EXPECT_NE(tryOpen("PRAGMA key = \"x'" + QByteArray(64, '0') + "'\""), SQLITE_OK);
  EXPECT_EQ(tryOpen("PRAGMA key = \"x'" + key.data + "'\""), SQLITE_OK);
}

TEST_F(EmbeddedBackendTest, WithoutItsKeyTheDatabaseStaysClosedAndUntouched) {
  const QString folder = env_.root() + QStringLiteral("/account");
  {
    auto container = make(folder);
    ASSERT_FALSE(modifyZones(container->privateDatabase(), {kZone.zoneName}));
  }
  const QString file = folder + QStringLiteral("/CloudDatabase.sqlite");
  const QByteArray before = QCryptographicHash::hash(readFile(file), QCryptographicHash::Sha256);
  ASSERT_FALSE(secrets_->remove(QStringLiteral("Brimwald Cloud"), QFileInfo(folder).canonicalFilePath(), std::nullopt));

  auto container = make(folder);
  const auto [status, error] = accountStatusOf(*container);
  EXPECT_EQ(status, CloudAccountStatus::couldNotDetermine);
  ASSERT_TRUE(error);
  const auto saved = modifyRecords(container->privateDatabase(), {makeNote(QStringLiteral("Note-1"), kZone, QStringLiteral("x"))});
  ASSERT_TRUE(saved.error);
  EXPECT_EQ(saved.error->code, CloudErrorCode::accountTemporarilyUnavailable);
  EXPECT_EQ(QCryptographicHash::hash(readFile(file), QCryptographicHash::Sha256), before);
  EXPECT_EQ(secrets_->read(QStringLiteral("Brimwald Cloud"), QFileInfo(folder).canonicalFilePath(), std::nullopt).status,
            SecretLookup::Status::notFound);
}

// The keyring of the tests, counting its reads.
class CountingSecretBackend final : public SecretBackend {
 public:
  explicit CountingSecretBackend(std::shared_ptr<SecretBackend> inner) : inner_(std::move(inner)) {}
  SecretLookup read(const QString& service, const QString& account, const std::optional<QString>& group) override {
    ++reads;
    return inner_->read(service, account, group);
  }
  std::optional<SecretLookup> write(const QString& service, const QString& account, const std::optional<QString>& group,
                                    const QByteArray& secret) override {
    return inner_->write(service, account, group, secret);
  }
  std::optional<SecretLookup> remove(const QString& service, const QString& account,
                                     const std::optional<QString>& group) override {
    return inner_->remove(service, account, group);
  }
  std::atomic<int> reads{0};

 private:
  std::shared_ptr<SecretBackend> inner_;
};

// Runs SQL on the account's database with its key from the keyring, as another program would;
// the rows' values go to `rows`, one row a line.
bool runOnDatabase(SecretBackend& secrets, const QString& folder, const char* sql, QString* rows = nullptr) {
  const auto key = secrets.read(QStringLiteral("Brimwald Cloud"), QFileInfo(folder).canonicalFilePath(), std::nullopt);
  if (key.status != SecretLookup::Status::found) return false;
  sqlite3* db = nullptr;
  sqlite3_open_v2(QFile::encodeName(folder + QStringLiteral("/CloudDatabase.sqlite")).constData(), &db,
                  SQLITE_OPEN_READWRITE, nullptr);
  const QByteArray keySql = "PRAGMA key = \"x'" + key.data + "'\"";
  sqlite3_exec(db, keySql.constData(), nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA cipher_page_size = 4096", nullptr, nullptr, nullptr);
  auto collect = [](void* out, int count, char** values, char**) {
    auto* text = static_cast<QString*>(out);
    for (int i = 0; text && i < count; ++i) *text += QString::fromUtf8(values[i] ? values[i] : "") + QLatin1Char(' ');
    if (text) *text += QLatin1Char('\n');
    return 0;
  };
  const int rc = sqlite3_exec(db, sql, collect, rows, nullptr);
  sqlite3_close_v2(db);
  return rc == SQLITE_OK;
}

// Opening an account's database collects no garbage (that is the container's maintenance, off
// the caller's thread), and a database of the layout before the index of its deletion records
// gets it when opened.
TEST_F(EmbeddedBackendTest, OpeningLeavesGarbageToMaintenanceAndIndexesTheDeletionRecordsOfAnEarlierLayout) {
  const QString folder = env_.root() + QStringLiteral("/account");
  {
    auto container = make(folder);
    ASSERT_FALSE(modifyZones(container->privateDatabase(), {kZone.zoneName}));
  }
  ASSERT_TRUE(runOnDatabase(*secrets_, folder, "DROP INDEX records_tombstones"));
  // An asset file that no record names, older than the grace time.
  const QString unused = folder + QStringLiteral("/Assets/") + QString(64, QLatin1Char('a'));
  {
    QFile file(unused);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("left behind");
  }
  const timeval old[2] = {{QDateTime::currentSecsSinceEpoch() - 7200, 0}, {QDateTime::currentSecsSinceEpoch() - 7200, 0}};
  ASSERT_EQ(::utimes(QFile::encodeName(unused).constData(), old), 0);

  auto container = make(folder);
  EXPECT_EQ(accountStatusOf(*container).first, CloudAccountStatus::available);
  EXPECT_TRUE(QFileInfo::exists(unused)) << "collected while opening";
  QString plan;
  ASSERT_TRUE(runOnDatabase(*secrets_, folder,
                            "EXPLAIN QUERY PLAN SELECT max(seq) FROM records WHERE deleted = 1 AND modified < 0", &plan));
  EXPECT_TRUE(plan.contains(QStringLiteral("records_tombstones"))) << plan.toStdString();

  container->performMaintenance();
  EXPECT_FALSE(QFileInfo::exists(unused));
}

// A database of the layout before name keys: its records table without the column, found by
// an index of (zone, name). Opening brings it over; every record is found by its name
// afterwards: a save with the stored version's tag goes through, one that does not know of the
// stored version is refused, a deletion takes the record away, and no name is stored twice.
TEST_F(EmbeddedBackendTest, ADatabaseOfTheLayoutBeforeNameKeysIsBroughtOverAndFindsEveryRecord) {
  const QString folder = env_.root() + QStringLiteral("/account");
  QList<CloudRecord> saved;
  {
    auto container = make(folder);
    ASSERT_FALSE(modifyZones(container->privateDatabase(), {kZone.zoneName}));
    QList<CloudRecord> records;
    for (int i = 0; i < 50; ++i)
      records.append(makeNote(QStringLiteral("Note-%1").arg(i), kZone, QStringLiteral("text %1").arg(i)));
    const auto outcome = modifyRecords(container->privateDatabase(), records);
    ASSERT_FALSE(outcome.error);
    saved = outcome.saved;
  }
  ASSERT_TRUE(runOnDatabase(*secrets_, folder,
                            "BEGIN;"
                            "CREATE TABLE earlier(id INTEGER PRIMARY KEY, zone TEXT NOT NULL, name TEXT NOT NULL,"
                            " type TEXT NOT NULL, tag TEXT NOT NULL, created INTEGER NOT NULL, modified INTEGER NOT NULL,"
                            " seq INTEGER NOT NULL, deleted INTEGER NOT NULL, fields BLOB, marker TEXT, markerTag TEXT);"
                            "INSERT INTO earlier SELECT id, zone, name, type, tag, created, modified, seq, deleted, fields,"
                            " marker, markerTag FROM records;"
                            "DROP TABLE records;"
                            "ALTER TABLE earlier RENAME TO records;"
                            "DROP TABLE name_keys;"
                            "DROP TABLE name_keys_recent;"
                            "CREATE UNIQUE INDEX records_by_name ON records(zone, name);"
                            "CREATE INDEX records_by_seq ON records(zone, seq);"
                            "CREATE INDEX records_tombstones ON records(seq, modified) WHERE deleted = 1;"
                            "UPDATE meta SET value = '1' WHERE key = 'schema';"
                            "COMMIT;"));

  auto container = make(folder);
  CloudDatabase& db = container->privateDatabase();
  CloudRecord known = saved[7].systemFieldsOnly();
  known.setValue(QStringLiteral("searchable"), QStringLiteral("changed"));
  const auto save = modifyRecords(db, {known}, {saved[3].recordID()}, false);
  ASSERT_TRUE(save.finished);
  EXPECT_FALSE(save.error) << (save.error ? save.error->fullDescription().toStdString() : "");
  const auto blind = modifyRecords(db, {makeNote(QStringLiteral("Note-9"), kZone, QStringLiteral("blind"))});
  ASSERT_TRUE(blind.error);
  const CloudError* refused = blind.itemError(QStringLiteral("Note-9"), kZone);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, CloudErrorCode::serverRecordChanged);

  const auto fetched = fetchZoneChanges(db, kZone);
  QStringList changed = fetched.changedNames();
  EXPECT_EQ(changed.size(), 49);
  EXPECT_EQ(QSet<QString>(changed.begin(), changed.end()).size(), 49) << "a name stored twice";
  EXPECT_EQ(fetched.deletedNames(), QStringList{QStringLiteral("Note-3")});
  ASSERT_TRUE(fetched.record(QStringLiteral("Note-7")));
  EXPECT_EQ(fetched.record(QStringLiteral("Note-7"))->stringValue(QStringLiteral("searchable")), QStringLiteral("changed"));

  QString layout;
  ASSERT_TRUE(runOnDatabase(*secrets_, folder,
                            "SELECT value FROM meta WHERE key = 'schema';"
                            "SELECT count(*) FROM records WHERE nameKey IS NULL;"
                            "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'records' ORDER BY name",
                            &layout));
  EXPECT_EQ(layout, QStringLiteral("4 \n0 \nrecords_by_seq \nrecords_tombstones \n"));
}

// Takes a database of this layout back to the one before the tables of name keys: the keys in
// an index of the records.
constexpr const char* kBackToTheLayoutBeforeNameKeyTables =
    "BEGIN;"
    "DROP TRIGGER records_name_key_added;"
    "DROP TRIGGER records_name_key_removed;"
    "DROP TABLE name_keys;"
    "DROP TABLE name_keys_recent;"
    "CREATE INDEX records_by_name_key ON records(nameKey);"
    "UPDATE meta SET value = '3' WHERE key = 'schema';"
    "COMMIT;";

// Where the name keys are: "<in name_keys> <in name_keys_recent> <records> <records with a key in
// both or in neither>".
QString nameKeyPlaces(SecretBackend& secrets, const QString& folder) {
  QString places;
  runOnDatabase(secrets, folder,
                "SELECT (SELECT count(*) FROM name_keys), (SELECT count(*) FROM name_keys_recent),"
                " (SELECT count(*) FROM records),"
                " (SELECT count(*) FROM records r WHERE (SELECT count(*) FROM name_keys k WHERE k.nameKey = r.nameKey"
                " AND k.record = r.id) + (SELECT count(*) FROM name_keys_recent k WHERE k.nameKey = r.nameKey"
                " AND k.record = r.id) <> 1)",
                &places);
  return places;
}

// What a database's records answer by name: a save with the stored version's tag goes through,
// one that does not know of the stored version is refused, a deletion takes the record away,
// a fetch by name finds the record, and no name is listed twice.
void expectEveryRecordFoundByName(CloudDatabase& db, const QList<CloudRecord>& saved, const QStringList& sample) {
  QHash<QString, CloudRecord> byName;
  for (const CloudRecord& r : saved) byName.insert(r.recordID().recordName, r);
  for (const QString& name : sample) {
    SCOPED_TRACE(name.toStdString());
    ASSERT_TRUE(byName.contains(name));
    const auto blind = modifyRecords(db, {makeNote(name, kZone, QStringLiteral("blind"))});
    ASSERT_TRUE(blind.error);
    const CloudError* refused = blind.itemError(name, kZone);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, CloudErrorCode::serverRecordChanged);
  }
  CloudFetchRecordsOperation fetch;
  for (const QString& name : sample) fetch.recordIDs.append(CloudRecordID(name, kZone));
  QMap<CloudRecordID, CloudRecord> found;
  const auto fetchError = runForError(db, fetch, [&](auto& o, auto done) {
    o.fetchRecordsCompleted = [&, done](const QMap<CloudRecordID, CloudRecord>& records, const std::optional<CloudError>& e) {
      found = records;
      done(e);
    };
  });
  EXPECT_FALSE(fetchError);
  EXPECT_EQ(found.size(), sample.size());
  CloudRecord known = byName.value(sample.first()).systemFieldsOnly();
  known.setValue(QStringLiteral("searchable"), QStringLiteral("changed"));
  const auto save = modifyRecords(db, {known}, {CloudRecordID(sample.last(), kZone)});
  EXPECT_FALSE(save.error) << (save.error ? save.error->fullDescription().toStdString() : "");

  const auto fetched = fetchZoneChanges(db, kZone);
  const QStringList changed = fetched.changedNames();
  EXPECT_EQ(changed.size(), saved.size() - 1);
  EXPECT_EQ(QSet<QString>(changed.begin(), changed.end()).size(), changed.size()) << "a name stored twice";
  EXPECT_EQ(fetched.deletedNames(), QStringList{sample.last()});
  ASSERT_TRUE(fetched.record(sample.first()));
  EXPECT_EQ(fetched.record(sample.first())->stringValue(QStringLiteral("searchable")), QStringLiteral("changed"));
}

// A database of the layout before the tables of name keys: its keys in an index of the
// records. Opening brings it over: every key is in name_keys once, and every record is found
// by its name as before.
TEST_F(EmbeddedBackendTest, ADatabaseOfTheLayoutBeforeNameKeyTablesIsBroughtOverAndFindsEveryRecord) {
  const QString folder = env_.root() + QStringLiteral("/account");
  QList<CloudRecord> saved;
  {
    auto container = make(folder);
    ASSERT_FALSE(modifyZones(container->privateDatabase(), {kZone.zoneName}));
    QList<CloudRecord> records;
    for (int i = 0; i < 60; ++i)
      records.append(makeNote(QStringLiteral("Note-%1").arg(i), kZone, QStringLiteral("text %1").arg(i)));
    const auto outcome = modifyRecords(container->privateDatabase(), records);
    ASSERT_FALSE(outcome.error);
    saved = outcome.saved;
  }
  ASSERT_TRUE(runOnDatabase(*secrets_, folder, kBackToTheLayoutBeforeNameKeyTables));

  auto container = make(folder);
  expectEveryRecordFoundByName(container->privateDatabase(), saved,
                               {QStringLiteral("Note-7"), QStringLiteral("Note-0"), QStringLiteral("Note-59"),
                                QStringLiteral("Note-31")});
  EXPECT_EQ(nameKeyPlaces(*secrets_, folder), QStringLiteral("60 0 60 0 \n"));
  QString layout;
  ASSERT_TRUE(runOnDatabase(*secrets_, folder,
                            "SELECT value FROM meta WHERE key = 'schema';"
                            "SELECT name FROM sqlite_master WHERE type IN ('index', 'trigger') AND tbl_name = 'records'"
                            " ORDER BY name",
                            &layout));
  EXPECT_EQ(layout, QStringLiteral("4 \nrecords_by_seq \nrecords_name_key_added \nrecords_name_key_removed \n"
                                   "records_tombstones \n"));
}

// Records saved over many batches: the keys of the recent ones move to name_keys together once
// there are enough of them, and every record is found by its name wherever its key is. A
// zone's deletion takes its records' keys along.
TEST_F(EmbeddedBackendTest, RecordsAreFoundByNameBeforeAndAfterTheirKeysMoveAndTheirKeysGoWithThem) {
  const QString folder = env_.root() + QStringLiteral("/account");
  auto container = make(folder);
  CloudDatabase& db = container->privateDatabase();
  ASSERT_FALSE(modifyZones(db, {kZone.zoneName}));
  const int total = int(clouddb::EmbeddedBackend::kRecentNameKeysLimit) + 500;
  QList<CloudRecord> saved;
  for (int first = 0; first < total; first += 400) {
    QList<CloudRecord> batch;
    for (int i = first; i < std::min(total, first + 400); ++i)
      batch.append(makeNote(QStringLiteral("Note-%1").arg(i), kZone, QStringLiteral("text %1").arg(i)));
    const auto outcome = modifyRecords(db, batch);
    ASSERT_FALSE(outcome.error) << outcome.error->fullDescription().toStdString();
    saved += outcome.saved;
  }
  // The batch that brought the recent keys to the limit moved them; the later ones wait.
  const int moved = (int(clouddb::EmbeddedBackend::kRecentNameKeysLimit) + 399) / 400 * 400;
  EXPECT_EQ(nameKeyPlaces(*secrets_, folder), QStringLiteral("%1 %2 %3 0 \n").arg(moved).arg(total - moved).arg(total));
  // Names whose keys moved, and names whose keys are recent.
  expectEveryRecordFoundByName(db, saved,
                               {QStringLiteral("Note-5"), QStringLiteral("Note-%1").arg(moved - 1),
                                QStringLiteral("Note-%1").arg(moved), QStringLiteral("Note-%1").arg(total - 1),
                                QStringLiteral("Note-17")});
  EXPECT_EQ(nameKeyPlaces(*secrets_, folder).section(QLatin1Char(' '), 2), QStringLiteral("%1 0 \n").arg(total));

  ASSERT_FALSE(modifyZones(db, {}, {kZone.zoneName}));
  EXPECT_EQ(nameKeyPlaces(*secrets_, folder), QStringLiteral("0 0 0 0 \n"));
}

// Bytes that packing cannot shrink: a record that carries them keeps its fields plain.
QByteArray noise(int size) {
  QByteArray bytes;
  quint32 state = 2463534242u;
  for (int i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes.append(char(state & 0xff));
  }
  return bytes;
}

// The form of each record's stored fields (its first byte: 01 plain, 02 packed), by name.
QString fieldForms(SecretBackend& secrets, const QString& folder) {
  QString forms;
  runOnDatabase(secrets, folder, "SELECT name, hex(substr(fields, 1, 1)) FROM records ORDER BY name", &forms);
  return forms;
}

// A database of the layout before packed fields holds plain fields only. Opening brings it
// over: its records read as they were, a note's long text saved from then on is packed and
// reads back as it was written, and a record whose bytes packing cannot shrink stays plain.
TEST_F(EmbeddedBackendTest, ADatabaseOfTheLayoutBeforePackedFieldsIsBroughtOverAndReadsItsRecordsAsBefore) {
  const QString folder = env_.root() + QStringLiteral("/account");
  const QString longText = QStringLiteral("A line of a long note, \u00e9t\u00e9 compris. ").repeated(200);
  QList<CloudRecord> saved;
  {
    auto container = make(folder);
    ASSERT_FALSE(modifyZones(container->privateDatabase(), {kZone.zoneName}));
    CloudRecord withNoise = makeNote(QStringLiteral("Note-Noise"), kZone, QStringLiteral("short"));
    withNoise.setValue(QStringLiteral("picture"), noise(6000));
    const auto outcome =
        modifyRecords(container->privateDatabase(), {makeNote(QStringLiteral("Note-Short"), kZone, QStringLiteral("short")), withNoise});
    ASSERT_FALSE(outcome.error);
    saved = outcome.saved;
  }
  ASSERT_EQ(fieldForms(*secrets_, folder), QStringLiteral("Note-Noise 01 \nNote-Short 01 \n"));
  ASSERT_TRUE(runOnDatabase(*secrets_, folder, kBackToTheLayoutBeforeNameKeyTables));
  ASSERT_TRUE(runOnDatabase(*secrets_, folder, "UPDATE meta SET value = '2' WHERE key = 'schema'"));

  auto container = make(folder);
  CloudDatabase& db = container->privateDatabase();
  const auto before = fetchZoneChanges(db, kZone);
  ASSERT_EQ(before.changedNames(), (QStringList{"Note-Short", "Note-Noise"}));
  EXPECT_EQ(before.record(QStringLiteral("Note-Short"))->stringValue(QStringLiteral("searchable")), QStringLiteral("short"));
  EXPECT_EQ(before.record(QStringLiteral("Note-Noise"))->bytesValue(QStringLiteral("picture")), noise(6000));

  CloudRecord grown = saved[0].systemFieldsOnly();
  grown.setValue(QStringLiteral("searchable"), longText);
  const auto save = modifyRecords(db, {grown, makeNote(QStringLiteral("Note-Long"), kZone, longText)});
  ASSERT_FALSE(save.error) << save.error->fullDescription().toStdString();
  const auto after = fetchZoneChanges(db, kZone);
  ASSERT_EQ(after.changedNames(), (QStringList{"Note-Noise", "Note-Short", "Note-Long"}));
  EXPECT_EQ(after.record(QStringLiteral("Note-Short"))->stringValue(QStringLiteral("searchable")), longText);
  EXPECT_EQ(after.record(QStringLiteral("Note-Long"))->stringValue(QStringLiteral("searchable")), longText);
  EXPECT_EQ(after.record(QStringLiteral("Note-Long"))->int64Value(QStringLiteral("version")), 1);
  EXPECT_EQ(after.record(QStringLiteral("Note-Noise"))->bytesValue(QStringLiteral("picture")), noise(6000));
  EXPECT_EQ(fieldForms(*secrets_, folder), QStringLiteral("Note-Long 02 \nNote-Noise 01 \nNote-Short 02 \n"));
  QString schema;
  ASSERT_TRUE(runOnDatabase(*secrets_, folder, "SELECT value FROM meta WHERE key = 'schema'", &schema));
  EXPECT_EQ(schema, QStringLiteral("4 \n"));
}

// Packed fields that do not unpack to what their header says are damage: the record reads as
// unreadable, and the fetch hands over every other record.
TEST_F(EmbeddedBackendTest, PackedFieldsThatDoNotUnpackReadAsUnreadable) {
  const std::map<QString, const char*> damages = {
      {QStringLiteral("a length over the limit"),
       "UPDATE records SET fields = X'02FFFFFF7F' || substr(fields, 6) WHERE name = 'Note-Damaged'"},
      {QStringLiteral("a length other than the frame's"),
       "UPDATE records SET fields = substr(fields, 1, 1) || CASE WHEN substr(fields, 2, 1) = X'00' THEN X'01' ELSE X'00' END"
       " || substr(fields, 3) WHERE name = 'Note-Damaged'"},
      {QStringLiteral("a frame cut short"),
       "UPDATE records SET fields = substr(fields, 1, length(fields) - 3) WHERE name = 'Note-Damaged'"},
      {QStringLiteral("no frame at all"), "UPDATE records SET fields = substr(fields, 1, 5) WHERE name = 'Note-Damaged'"},
  };
  const QString longText = QStringLiteral("Words that repeat, and repeat again. ").repeated(100);
  int run = 0;
  for (const auto& [damage, sql] : damages) {
    SCOPED_TRACE(damage.toStdString());
    const QString folder = env_.root() + QStringLiteral("/account-%1").arg(++run);
    auto container = make(folder);
    CloudDatabase& db = container->privateDatabase();
    ASSERT_FALSE(modifyZones(db, {kZone.zoneName}));
    ASSERT_FALSE(modifyRecords(db, {makeNote(QStringLiteral("Note-Before"), kZone, longText),
                                    makeNote(QStringLiteral("Note-Damaged"), kZone, longText),
                                    makeNote(QStringLiteral("Note-After"), kZone, longText)})
                     .error);
    ASSERT_EQ(fieldForms(*secrets_, folder), QStringLiteral("Note-After 02 \nNote-Before 02 \nNote-Damaged 02 \n"));
    ASSERT_TRUE(runOnDatabase(*secrets_, folder, sql));
    const auto fetched = fetchZoneChanges(db, kZone);
    EXPECT_FALSE(fetched.completion(kZone)->error);
    EXPECT_EQ(fetched.changedNames(), (QStringList{"Note-Before", "Note-After"}));
    EXPECT_EQ(fetched.unreadableNames(), QStringList{QStringLiteral("Note-Damaged")});
    EXPECT_EQ(fetched.record(QStringLiteral("Note-After"))->stringValue(QStringLiteral("searchable")), longText);
  }
}

// A database of a layout this version does not know is left as it is.
TEST_F(EmbeddedBackendTest, ADatabaseOfALaterLayoutIsNotOpened) {
  const QString folder = env_.root() + QStringLiteral("/account");
  {
    auto container = make(folder);
    ASSERT_FALSE(modifyZones(container->privateDatabase(), {kZone.zoneName}));
  }
  ASSERT_TRUE(runOnDatabase(*secrets_, folder, "UPDATE meta SET value = '5' WHERE key = 'schema'"));
  auto container = make(folder);
  const auto refused = modifyZones(container->privateDatabase(), {QStringLiteral("Other")});
  ASSERT_TRUE(refused);
  QString schema;
  ASSERT_TRUE(runOnDatabase(*secrets_, folder, "SELECT value FROM meta WHERE key = 'schema'", &schema));
  EXPECT_EQ(schema, QStringLiteral("5 \n"));
}

// A home folder moved elsewhere: the database is there, but the keyring files its key under
// the old path. The account check says why; nothing tries again unless asked.
TEST_F(EmbeddedBackendTest, AFolderWhoseKeyIsMissingIsTriedAgainOnlyWhenAsked) {
  const QString before = env_.root() + QStringLiteral("/home");
  ASSERT_TRUE(QDir().mkpath(before));
  {
    auto container = make(before + QStringLiteral("/Brimwald Cloud"));
    ASSERT_FALSE(modifyZones(container->privateDatabase(), {kZone.zoneName}));
  }
  const QString moved = env_.root() + QStringLiteral("/moved home");
  ASSERT_TRUE(QDir().rename(before, moved));

  auto keyring = std::make_shared<CountingSecretBackend>(secrets_);
  EmbeddedCloudOptions options;
  options.secretBackend = keyring;
  options.folder = moved + QStringLiteral("/Brimwald Cloud");
  // A poll of old would try every millisecond.
  options.watchInterval = std::chrono::milliseconds(1);
  auto container = makeEmbeddedCloudContainer(options);
  container->addRemoteNotificationObserver([](const CloudNotification&) {});
  ASSERT_TRUE(eventually([&] { return keyring->reads >= 1; })) << "the watch looks once";

  const auto [status, error] = accountStatusOf(*container);
  EXPECT_EQ(status, CloudAccountStatus::couldNotDetermine);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->description.contains(moved)) << error->description.toStdString();
  EXPECT_TRUE(error->description.contains(QStringLiteral("moved"))) << error->description.toStdString();
  for (int ask = 2; ask <= 10; ++ask) EXPECT_EQ(accountStatusOf(*container).first, CloudAccountStatus::couldNotDetermine);
  EXPECT_EQ(keyring->reads, 11) << "one look of the watch and one per account check, nothing between";
  EXPECT_FALSE(QFileInfo::exists(moved + QStringLiteral("/Brimwald Cloud/.lock")));
}

// A folder that this installation has synced with goes away: moved aside (or renamed), or
// left empty (the mount point of a disk that is not mounted), while the container has it open
// or before the next launch opens it. The account check and every operation say why, and
// nothing is made in its place: no folder, no database, no other key. Put back, the same
// account goes on.
enum class Gone { movedAside, emptied };
struct GoneFolderCase {
  Gone gone;
  bool newLaunch;  // a new container opens the folder (else the one that had it open)
};

class GoneFolderTest : public EmbeddedBackendTest, public ::testing::WithParamInterface<GoneFolderCase> {};

TEST_P(GoneFolderTest, NothingIsMadeInItsPlaceAndTheSameAccountGoesOnOnceItIsBack) {
  const QString folder = env_.root() + QStringLiteral("/shared/Brimwald Cloud");
  const QString aside = env_.root() + QStringLiteral("/shared/Brimwald Cloud (moved)");
  ASSERT_TRUE(QDir().mkpath(QFileInfo(folder).absolutePath()));
  auto container = make(folder);
  ASSERT_FALSE(modifyZones(container->privateDatabase(), {kZone.zoneName}));
  ASSERT_FALSE(modifyRecords(container->privateDatabase(), {makeNote(QStringLiteral("Note-1"), kZone, QStringLiteral("kept"))}).error);
  const auto user = userOf(*container).first;
  ASSERT_TRUE(user);
  const QString keyPath = QFileInfo(folder).canonicalFilePath();
  const auto key = secrets_->read(QStringLiteral("Brimwald Cloud"), keyPath, std::nullopt);
  ASSERT_EQ(key.status, SecretLookup::Status::found);

  ASSERT_TRUE(QDir().rename(folder, aside));
  if (GetParam().gone == Gone::emptied) {
    ASSERT_TRUE(QDir().mkdir(folder));
  }
  if (GetParam().newLaunch) container = make(folder);

  const auto [status, error] = accountStatusOf(*container);
  EXPECT_EQ(status, CloudAccountStatus::couldNotDetermine);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, CloudErrorCode::accountTemporarilyUnavailable);
  EXPECT_TRUE(error->description.contains(QStringLiteral("The cloud folder \"%1\" is not there").arg(folder)))
      << error->description.toStdString();
  const auto saved = modifyRecords(container->privateDatabase(), {makeNote(QStringLiteral("Note-2"), kZone, QStringLiteral("new"))});
  ASSERT_TRUE(saved.error);
  EXPECT_EQ(saved.error->code, CloudErrorCode::accountTemporarilyUnavailable);
  EXPECT_TRUE(fetchZoneChanges(container->privateDatabase(), kZone, std::nullopt).error);

  if (GetParam().gone == Gone::emptied) {
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot), QStringList());
    ASSERT_TRUE(QDir().rmdir(folder));
  } else {
    EXPECT_FALSE(QFileInfo::exists(folder));
  }
  const auto after = secrets_->read(QStringLiteral("Brimwald Cloud"), keyPath, std::nullopt);
  ASSERT_EQ(after.status, SecretLookup::Status::found);
  EXPECT_EQ(after.data, key.data) << "the folder's key stays as it was";

  ASSERT_TRUE(QDir().rename(aside, folder));
  const auto [backStatus, backError] = accountStatusOf(*container);
  EXPECT_EQ(backStatus, CloudAccountStatus::available) << (backError ? backError->description.toStdString() : "");
  EXPECT_EQ(userOf(*container).first, user) << "the same account, not a new one";
  const auto back = fetchZoneChanges(container->privateDatabase(), kZone, std::nullopt);
  EXPECT_FALSE(back.error);
  EXPECT_EQ(back.changedNames(), QStringList{QStringLiteral("Note-1")});
  EXPECT_FALSE(modifyRecords(container->privateDatabase(), {makeNote(QStringLiteral("Note-2"), kZone, QStringLiteral("new"))}).error);
}

INSTANTIATE_TEST_SUITE_P(Ways, GoneFolderTest,
                         ::testing::Values(GoneFolderCase{Gone::movedAside, false}, GoneFolderCase{Gone::movedAside, true},
                                           GoneFolderCase{Gone::emptied, false}, GoneFolderCase{Gone::emptied, true}),
                         [](const auto& info) {
                           return std::string(info.param.gone == Gone::movedAside ? "MovedAside" : "Emptied") +
                                  (info.param.newLaunch ? "AtLaunch" : "DuringASession");
                         });

// A folder named in the account file whose parent is not there (a disk that is not mounted) is
// never made, nor is its parent; the account's own folder in the data folder of a new user is
// made with its parents (DefaultAccountIsAPrivateLocalFolderWithOneStableUser).
TEST_F(EmbeddedBackendTest, AFolderWhoseParentIsNotThereIsNotMade) {
  const QString parent = env_.root() + QStringLiteral("/media/disk");
  const QString folder = parent + QStringLiteral("/Brimwald Cloud");
  writeAccountFile(QStringLiteral("available"), folder);
  auto container = make();
  const auto [status, error] = accountStatusOf(*container);
  EXPECT_EQ(status, CloudAccountStatus::couldNotDetermine);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, CloudErrorCode::accountTemporarilyUnavailable);
  EXPECT_TRUE(error->description.contains(QStringLiteral("nor is the folder \"%1\"").arg(parent))) << error->description.toStdString();
  EXPECT_FALSE(QFileInfo::exists(env_.root() + QStringLiteral("/media")));
  EXPECT_EQ(secrets_->read(QStringLiteral("Brimwald Cloud"), folder, std::nullopt).status, SecretLookup::Status::notFound);

  // Once the disk is there, the account is made on it.
  ASSERT_TRUE(QDir().mkpath(parent));
  EXPECT_EQ(accountStatusOf(*container).first, CloudAccountStatus::available);
  EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/CloudDatabase.sqlite")));
}

// A folder that cannot be written is said to be read-only, not that it cannot be made.
TEST_F(EmbeddedBackendTest, AReadOnlyFolderIsSaidToBeReadOnly) {
  const QString folder = env_.root() + QStringLiteral("/account");
  auto container = make(folder);
  ASSERT_FALSE(modifyZones(container->privateDatabase(), {kZone.zoneName}));
  container.reset();
  // Made immutable: root cannot write it either.
  QProcess chattr;
  chattr.start(QStringLiteral("chattr"), {QStringLiteral("+i"), folder});
  if (!chattr.waitForFinished(60000) || chattr.exitStatus() != QProcess::NormalExit || chattr.exitCode() != 0)
    GTEST_SKIP() << "chattr +i is not available or refused here";
  struct Undo {
    QString folder;
    ~Undo() { QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), folder}); }
  } undo{folder};

  container = make(folder);
  const auto [status, error] = accountStatusOf(*container);
  EXPECT_EQ(status, CloudAccountStatus::couldNotDetermine);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, CloudErrorCode::accountTemporarilyUnavailable);
  EXPECT_EQ(error->description, QStringLiteral("The cloud folder \"%1\" is read-only: Brimwald cannot sync until it can write "
                                               "there. Syncing resumes by itself once it can.")
                                    .arg(folder));
}

TEST_F(EmbeddedBackendTest, AssetsAreStoredOnceByContentAndCollectedWhenUnused) {
  const QString folder = env_.root() + QStringLiteral("/account");
  auto container = make(folder);
  CloudDatabase& db = container->privateDatabase();
  ASSERT_FALSE(modifyZones(db, {kZone.zoneName}));
  QTemporaryFile first, second;
  ASSERT_TRUE(first.open() && second.open());
  first.write("first blob");
  second.write("second blob");
  first.flush();
  second.flush();

  CloudRecord a(QStringLiteral("content"), CloudRecordID(QStringLiteral("Content-A"), kZone));
  a.setValue(QStringLiteral("contentBlob"), CloudAsset{first.fileName()});
  CloudRecord b(QStringLiteral("content"), CloudRecordID(QStringLiteral("Content-B"), kZone));
  b.setValue(QStringLiteral("contentBlob"), CloudAsset{first.fileName()});
  auto saved = modifyRecords(db, {a, b});
  ASSERT_FALSE(saved.error);
  const QDir assets(folder + QStringLiteral("/Assets"));
  const auto hashOf = [](const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
  };
  EXPECT_EQ(assets.entryList(QDir::Files), QStringList{hashOf("first blob")});

  // A takes the second blob, B goes away: the first blob is no longer named.
  CloudRecord a2 = saved.saved[0].systemFieldsOnly();
  a2.setValue(QStringLiteral("contentBlob"), CloudAsset{second.fileName()});
  ASSERT_FALSE(modifyRecords(db, {a2}, {b.recordID()}).error);
  CloudGarbageCollection now;
  now.assetGrace = std::chrono::seconds(-60);
  ASSERT_FALSE(collectCloudGarbage(folder, now, secrets_));
  EXPECT_EQ(assets.entryList(QDir::Files), QStringList{hashOf("second blob")});

  QByteArray read;
  ZoneFetchRequest request;
  request.zones = {kZone};
  request.onRecord = [&](const CloudRecord& r) { read = readFile(r.assetValue(QStringLiteral("contentBlob"))->filePath); };
  fetchZoneChanges(db, request);
  EXPECT_EQ(read, QByteArray("second blob"));
  // Files handed out for one fetch do not outlive it.
  EXPECT_TRUE(eventually([&] {
    return QDir(folder + QStringLiteral("/Downloads")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty();
  }));
}

// The clean-up passes over every reference and asset file only when a write since the last
// pass left something to remove, or when the last pass is its interval ago: a stray file that
// no record names (an upload whose record never came) shows which runs made the pass.
TEST_F(EmbeddedBackendTest, TheCleanUpPassesOverTheFilesOnlyAfterADeletionOrOnceItIsDue) {
  const QString folder = env_.root() + QStringLiteral("/account");
  auto container = make(folder);
  CloudDatabase& db = container->privateDatabase();
  ASSERT_FALSE(modifyZones(db, {kZone.zoneName}));
  QTemporaryFile blob;
  ASSERT_TRUE(blob.open());
  blob.write("kept blob");
  blob.flush();
  CloudRecord a(QStringLiteral("content"), CloudRecordID(QStringLiteral("Content-A"), kZone));
  a.setValue(QStringLiteral("contentBlob"), CloudAsset{blob.fileName()});
  CloudRecord b(QStringLiteral("note"), CloudRecordID(QStringLiteral("Note-B"), kZone));
  b.setValue(QStringLiteral("summary"), QStringLiteral("plain"));
  const auto saved = modifyRecords(db, {a, b});
  ASSERT_FALSE(saved.error);

  const QDir assets(folder + QStringLiteral("/Assets"));
  const QString stray = assets.filePath(QString(64, QLatin1Char('e')));
  const auto putStray = [&] {
    QFile file(stray);
    return file.open(QIODevice::WriteOnly) && file.write("stray") == 5;
  };
  CloudGarbageCollection options;
  options.assetGrace = std::chrono::seconds(-60);
  const auto collectedStray = [&](const CloudGarbageCollection& with) {
    const std::optional<CloudError> error = collectCloudGarbage(folder, with, secrets_);
    EXPECT_FALSE(error) << (error ? error->fullDescription().toStdString() : std::string());
    return !QFileInfo::exists(stray);
  };

  // The first clean-up of a folder makes the pass (this one's saves marked nothing to remove).
  ASSERT_TRUE(putStray());
  EXPECT_TRUE(collectedStray(options));
  // Nothing deleted since: no pass, however often it is asked for within its interval.
  ASSERT_TRUE(putStray());
  EXPECT_FALSE(collectedStray(options));
  EXPECT_FALSE(collectedStray(options));
  // A record saved without an asset it did not have leaves nothing to remove either.
  CloudRecord b2 = saved.saved[1].systemFieldsOnly();
  b2.setValue(QStringLiteral("summary"), QStringLiteral("changed"));
  ASSERT_FALSE(modifyRecords(db, {b2}).error);
  EXPECT_FALSE(collectedStray(options));
  // A deletion does: the next clean-up makes the pass, and the one after it does not.
  ASSERT_FALSE(modifyRecords(db, {}, {b.recordID()}).error);
  EXPECT_TRUE(collectedStray(options));
  ASSERT_TRUE(putStray());
  EXPECT_FALSE(collectedStray(options));
  // A record that takes another asset leaves its old one unnamed: both go.
  QTemporaryFile other;
  ASSERT_TRUE(other.open());
  other.write("new blob");
  other.flush();
  CloudRecord a2 = saved.saved[0].systemFieldsOnly();
  a2.setValue(QStringLiteral("contentBlob"), CloudAsset{other.fileName()});
  ASSERT_FALSE(modifyRecords(db, {a2}).error);
  EXPECT_EQ(assets.entryList(QDir::Files).size(), 3);
  EXPECT_TRUE(collectedStray(options));
  EXPECT_EQ(assets.entryList(QDir::Files),
            QStringList{QString::fromLatin1(QCryptographicHash::hash("new blob", QCryptographicHash::Sha256).toHex())});
  // Once the interval is over, the pass is made with nothing deleted.
  ASSERT_TRUE(putStray());
  CloudGarbageCollection due = options;
  due.interval = std::chrono::seconds(0);
  EXPECT_TRUE(collectedStray(due));
}

// A modification with many assets (and some shared by two records) lands every one under its
// hash with its bytes, read-only, and leaves no temporary copy behind. A fetch of them hands
// out one record's files at a time and none are left once it is over.
TEST_F(EmbeddedBackendTest, ManyAssetsOfOneModificationAreAllStoredWhole) {
  const QString folder = env_.root() + QStringLiteral("/account");
  auto container = make(folder);
  CloudDatabase& db = container->privateDatabase();
  ASSERT_FALSE(modifyZones(db, {kZone.zoneName}));
  constexpr int kFiles = 37;
  std::vector<std::unique_ptr<QTemporaryFile>> files;
  QSet<QString> hashes;
  QList<CloudRecord> records;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(std::make_unique<QTemporaryFile>());
    ASSERT_TRUE(files.back()->open());
    const QByteArray bytes = QByteArray("asset ") + QByteArray::number(i) + QByteArray(i * 4099, char('a' + i % 26));
    files.back()->write(bytes);
    files.back()->flush();
    hashes.insert(QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    CloudRecord r(QStringLiteral("content"), CloudRecordID(QStringLiteral("Content-%1").arg(i), kZone));
    r.setValue(QStringLiteral("contentBlob"), CloudAsset{files.back()->fileName()});
    records.push_back(r);
  }
  for (int i = 0; i < 5; ++i) {  // the same bytes again, under other records
    CloudRecord r(QStringLiteral("content"), CloudRecordID(QStringLiteral("Copy-%1").arg(i), kZone));
    r.setValue(QStringLiteral("contentBlob"), CloudAsset{files[size_t(i * 7)]->fileName()});
    records.push_back(r);
  }
  const auto saved = modifyRecords(db, records);
  ASSERT_FALSE(saved.error);
  ASSERT_EQ(saved.saved.size(), records.size());

  const QDir assets(folder + QStringLiteral("/Assets"));
  const QStringList stored = assets.entryList(QDir::Files | QDir::Hidden);
  EXPECT_EQ(QSet<QString>(stored.begin(), stored.end()), hashes);
  for (const QString& name : stored) {
    const QString path = assets.filePath(name);
    EXPECT_EQ(QString::fromLatin1(QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256).toHex()), name);
    EXPECT_EQ(modeOf(path), 0400) << name.toStdString();
  }

  std::map<QString, QByteArray> read;
  const QString downloads = folder + QStringLiteral("/Downloads");
  auto downloadedFiles = [&] {
    QStringList out;
    QDirIterator it(downloads, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) out.append(it.next());
    return out;
  };
  QStringList moreThanItsOwn;
  ZoneFetchRequest request;
  request.zones = {kZone};
  request.onRecord = [&](const CloudRecord& r) {
    const QString path = r.assetValue(QStringLiteral("contentBlob"))->filePath;
    if (downloadedFiles() != QStringList{path}) moreThanItsOwn.append(r.recordID().recordName);
    read[r.recordID().recordName] = readFile(path);
  };
  ASSERT_TRUE(fetchZoneChanges(db, request).finished);
  EXPECT_TRUE(moreThanItsOwn.isEmpty()) << moreThanItsOwn.join(QLatin1Char(' ')).toStdString();
  EXPECT_TRUE(downloadedFiles().isEmpty());
  ASSERT_EQ(read.size(), records.size());
  for (int i = 0; i < kFiles; ++i) {
    files[size_t(i)]->seek(0);
    EXPECT_EQ(read[QStringLiteral("Content-%1").arg(i)], files[size_t(i)]->readAll()) << i;
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(read[QStringLiteral("Copy-%1").arg(i)], read[QStringLiteral("Content-%1").arg(i * 7)]);
}

TEST_F(EmbeddedBackendTest, MissingAssetFileFailsItsRecord) {
  auto container = make(env_.root() + QStringLiteral("/account"));
  ASSERT_FALSE(modifyZones(container->privateDatabase(), {kZone.zoneName}));
  CloudRecord r(QStringLiteral("content"), CloudRecordID(QStringLiteral("Content-A"), kZone));
  r.setValue(QStringLiteral("contentBlob"), CloudAsset{env_.root() + QStringLiteral("/missing")});
  const auto result = modifyRecords(container->privateDatabase(), {r});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.itemError(QStringLiteral("Content-A"), kZone)->code, CloudErrorCode::assetFileNotFound);
}

// An asset whose bytes never change is kept as a second name for its file, not a copy: the
// cloud's asset outlives the source (the store deleting its blob file). Any other asset is
// copied: a source rewritten in place after the upload leaves the cloud's bytes as they were.
TEST_F(EmbeddedBackendTest, AnAssetIsLinkedOnlyWhenItsBytesNeverChangeAndOutlivesItsSource) {
  struct Case {
    const char* name;
    bool fixedBytes;
    int namesOfSource;  // the source's link count right after the upload
  };
  const Case cases[] = {{"fixed bytes, source deleted", true, 2}, {"any file, source rewritten in place", false, 1}};
  const QString folder = env_.root() + QStringLiteral("/account");
  auto container = make(folder);
  CloudDatabase& db = container->privateDatabase();
  ASSERT_FALSE(modifyZones(db, {kZone.zoneName}));
  const QString sources = env_.root() + QStringLiteral("/store blobs");
  ASSERT_TRUE(QDir().mkpath(sources));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray bytes = QByteArray("the blob of case ") + c.name;
    const QString source = sources + QStringLiteral("/blob%1").arg(n);
    const QString recordName = QStringLiteral("Content-%1").arg(n++);
    {
      QFile file(source);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    }
    CloudRecord r(QStringLiteral("content"), CloudRecordID(recordName, kZone));
    r.setValue(QStringLiteral("contentBlob"), CloudAsset{source, c.fixedBytes});
    ASSERT_FALSE(modifyRecords(db, {r}).error);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(source).constData(), &st), 0);
    EXPECT_EQ(int(st.st_nlink), c.namesOfSource);
    if (c.fixedBytes) {
      ASSERT_TRUE(QFile::remove(source));
    } else {
      QFile file(source);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write("changed") == 7);
    }
    QByteArray read;
    ZoneFetchRequest request;
    request.zones = {kZone};
    request.onRecord = [&](const CloudRecord& fetched) {
      if (fetched.recordID().recordName == recordName)
        read = readFile(fetched.assetValue(QStringLiteral("contentBlob"))->filePath);
    };
    fetchZoneChanges(db, request);
    EXPECT_EQ(read, bytes);
  }
  // Nothing of either upload is left under a temporary name.
  EXPECT_TRUE(QDir(folder + QStringLiteral("/Assets")).entryList({QStringLiteral(".tmp-*")}, QDir::Files | QDir::Hidden).isEmpty());
}

// The pages of this process's batches and the checkpoints of its commits change the database's
// files hundreds of times a batch: the watch looks into the database once per commit at most,
// however its wake-ups fall. A commit of a writer that tells nobody (a connection of its own,
// as a program of an earlier version writes) is still heard.
TEST_F(EmbeddedBackendTest, TheWatchLooksOncePerCommitAndStillHearsAWriterThatTellsNobody) {
  std::atomic<int> looks{0};
  EmbeddedCloudOptions options;
  options.secretBackend = secrets_;
  options.folder = env_.root() + QStringLiteral("/watched");
  options.commitsLookedAt = [&] { ++looks; };
  auto container = makeEmbeddedCloudContainer(options);
  CloudDatabase& db = container->privateDatabase();
  ASSERT_FALSE(modifyZones(db, {kZone.zoneName}));
  ASSERT_FALSE(saveSubscription(db, QStringLiteral("PrivateDatabase")));
  std::atomic<int> pushes{0};
  container->addRemoteNotificationObserver([&](const CloudNotification&) { ++pushes; });
  // Following begins with a look.
  ASSERT_TRUE(eventually([&] { return looks >= 1; }));

  // Batches of a megabyte each: some 250 pages of the log a batch, and checkpoints.
  constexpr int kBatches = 12;
  const QString text(4096, QLatin1Char('x'));
  const int before = looks;
  for (int b = 0; b < kBatches; ++b) {
    QList<CloudRecord> batch;
    for (int i = 0; i < 250; ++i) batch.append(makeNote(QStringLiteral("Note-%1-%2").arg(b).arg(i), kZone, text));
    ASSERT_FALSE(modifyRecords(db, batch).error);
  }
  // A commit, and the log's restart after a checkpoint, each publish once.
  EXPECT_LT(looks - before, 2 * kBatches);
  EXPECT_EQ(pushes.load(), 0);  // its own commits are no other installation's

  ASSERT_TRUE(runOnDatabase(*secrets_, *options.folder,
                            "INSERT INTO commits(seq, installation, time) SELECT max(seq) + 1, 'elsewhere', 0 FROM commits"));
  EXPECT_TRUE(eventually([&] { return pushes >= 1; }));
}

// ---- two processes ------------------------------------------------------------------------------

bool secretServiceAvailable() {
  auto backend = makeSecretServiceBackend();
  const QString service = QStringLiteral("Brimwald Cloud Test Probe");
  // One probe per test process: tests run in parallel, and one's removal must not end
  // another's read.
  const QString account = QStringLiteral("probe %1").arg(QCoreApplication::applicationPid());
  if (backend->write(service, account, std::nullopt, "probe")) return false;
  const bool ok = backend->read(service, account, std::nullopt).status == SecretLookup::Status::found;
  backend->remove(service, account, std::nullopt);
  return ok;
}

TEST(EmbeddedBackendProcesses, InstallationsInTwoProcessesSeeAndHearEachOther) {
  if (!secretServiceAvailable()) GTEST_SKIP() << "no Secret Service on this session bus";
  ScopedXdgEnvironment env;
  const QString folder = env.root() + QStringLiteral("/shared");
  EmbeddedCloudOptions options;  // the default keyring, as the helper uses
  options.folder = folder;
  auto container = makeEmbeddedCloudContainer(options);
  CloudDatabase& db = container->privateDatabase();
  ASSERT_FALSE(modifyZones(db, {kZone.zoneName}));
  ASSERT_FALSE(saveSubscription(db, QStringLiteral("PrivateDatabase")));
  std::atomic<int> pushes{0};
  container->addRemoteNotificationObserver([&](const CloudNotification&) { ++pushes; });

  // The other process writes; this one hears of it and reads it.
  QProcess writer;
  writer.start(QStringLiteral(CLOUDDB_HELPER_PATH),
               {QStringLiteral("save"), folder, QStringLiteral("Note-FromHelper"), QStringLiteral("written elsewhere")});
  ASSERT_TRUE(writer.waitForFinished(60000));
  ASSERT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().toStdString();
  ASSERT_TRUE(eventually([&] { return pushes >= 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(fetchZoneChanges(db, kZone).record(QStringLiteral("Note-FromHelper"))->stringValue(QStringLiteral("searchable")),
            QStringLiteral("written elsewhere"));

  // This one writes; the other process hears of it and reads it.
  QProcess listener;
  listener.start(QStringLiteral(CLOUDDB_HELPER_PATH), {QStringLiteral("wait-push"), folder, QStringLiteral("Note-FromTest")});
  ASSERT_TRUE(listener.waitForReadyRead(60000));
  ASSERT_TRUE(listener.readLine().startsWith("ready"));
  ASSERT_FALSE(modifyRecords(db, {makeNote(QStringLiteral("Note-FromTest"), kZone, QStringLiteral("written here"))}).error);
  ASSERT_TRUE(listener.waitForFinished(60000));
  const QByteArray output = listener.readAllStandardOutput();
  EXPECT_EQ(listener.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains("seen Note-FromHelper"));
  EXPECT_TRUE(output.contains("seen Note-FromTest"));

  container.reset();
  KeychainPasswordItem{QStringLiteral("Brimwald Cloud"), QFileInfo(folder).canonicalFilePath(), std::nullopt, nullptr}.deleteItem();
}

// A process killed while it holds the asset files of a fetch leaves them behind; the next
// process that opens the backend removes them, but never the files of a fetch that is running,
// nor anything else in the download folder.
TEST(EmbeddedBackendProcesses, TheNextOpeningRemovesWhatAKilledFetchLeftButNotARunningOnesFiles) {
  if (!secretServiceAvailable()) GTEST_SKIP() << "no Secret Service on this session bus";
  ScopedXdgEnvironment env;
  const QString folder = env.root() + QStringLiteral("/shared");
  const QString downloads = folder + QStringLiteral("/Downloads");
  EmbeddedCloudOptions options;  // the default keyring, as the helper uses
  options.folder = folder;
  QTemporaryFile asset;
  ASSERT_TRUE(asset.open());
  asset.write("picture bytes");
  asset.flush();
  const CloudRecordID id(QStringLiteral("Attachment-1"), kZone);
  {
    auto container = makeEmbeddedCloudContainer(options);
    ASSERT_FALSE(modifyZones(container->privateDatabase(), {kZone.zoneName}));
    CloudRecord r(QStringLiteral("attachment"), id);
    r.setValue(QStringLiteral("attachmentBlob"), CloudAsset{asset.fileName()});
    ASSERT_FALSE(modifyRecords(container->privateDatabase(), {r}).error);
  }
  const auto filesUnder = [&] {
    int n = 0;
    QDirIterator it(downloads, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      it.next();
      ++n;
    }
    return n;
  };

  QProcess fetcher;
  fetcher.start(QStringLiteral(CLOUDDB_HELPER_PATH), {QStringLiteral("fetch"), folder, id.recordName});
  ASSERT_TRUE(fetcher.waitForReadyRead(60000)) << fetcher.readAllStandardError().toStdString();
  ASSERT_TRUE(fetcher.readLine().startsWith("fetching"));
  ::kill(pid_t(fetcher.processId()), SIGKILL);
  ASSERT_TRUE(fetcher.waitForFinished(20000));
  EXPECT_EQ(filesUnder(), 1);
  ASSERT_TRUE(QDir().mkpath(downloads + QStringLiteral("/not a download")));
  QFile other(downloads + QStringLiteral("/not a download/kept.txt"));
  ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  other.close();

  // The opening of the backend, then a sweep while a fetch of this process holds its files.
  auto container = makeEmbeddedCloudContainer(options);
  QStringList whileFetching;
  QByteArray read;
  CloudFetchRecordsOperation fetch;
  fetch.recordIDs = {id};
  const auto error = runForError(container->privateDatabase(), fetch, [&](auto& o, auto done) {
    o.fetchRecordsCompleted = [&, done](const QMap<CloudRecordID, CloudRecord>& found, const std::optional<CloudError>& e) {
      whileFetching = QDir(downloads).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
      clouddb::removeLeftoverDownloads(downloads);
      if (const auto blob = found.value(id).assetValue(QStringLiteral("attachmentBlob"))) read = readFile(blob->filePath);
      done(e);
    };
  });
  EXPECT_FALSE(error);
  EXPECT_EQ(whileFetching.size(), 2) << whileFetching.join(QLatin1Char(' ')).toStdString();
  EXPECT_TRUE(whileFetching.contains(QStringLiteral("not a download")));
  EXPECT_EQ(read, QByteArray("picture bytes"));
  // The fetch's own folder goes once the operation is over, on its thread, just after the
  // completion handler returned.
  const auto entries = [&] { return QDir(downloads).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); };
  EXPECT_TRUE(eventually([&] { return entries() == QStringList{QStringLiteral("not a download")}; }))
      << entries().join(QLatin1Char(' ')).toStdString();
  EXPECT_EQ(filesUnder(), 1);  // the one that is not a download

  container.reset();
  KeychainPasswordItem{QStringLiteral("Brimwald Cloud"), QFileInfo(folder).canonicalFilePath(), std::nullopt, nullptr}.deleteItem();
}

}  // namespace
