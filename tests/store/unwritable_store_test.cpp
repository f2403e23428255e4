// A store that cannot be written opens for reading: a full disk (the process may write no file
// past a small size, so that the room a write needs is refused as on a full disk) and a folder
// that cannot be written (made immutable; without a log beside the file, the file is read as
// unchanging). Every row reads, every write fails at once and changes nothing; once the
// condition goes, the store goes on writing through the same connection, and a query made
// meanwhile sees what is written. A read-only folder that holds the log of a writer that
// crashed opens for reading too, with the commits that are only in the log, and changes
// nothing there.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <csignal>
#include <map>
#include <sys/resource.h>

#include "store/Paperclips.h"
#include "store/StoreFiles.h"
#include "store/StoreTestSupport.h"
#include "store/TagAssignmentLog.h"
#include "support/CrashedStoreWriter.h"
#include "support/ReadOnlyFolder.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

const QString kPassword = QStringLiteral("correct horse");

struct Condition {
  const char* name;
  storefiles::Writability expected;
  // False, with the reason, where this machine cannot make the condition.
  std::function<bool(const NoteManager& store, QString& reason)> apply;
  std::function<void(const NoteManager& store)> undo;
};

rlimit previousLimit{};
void (*previousHandler)(int) = SIG_DFL;

bool chattr(const char* flag, const QString& path, QString& reason) {
  QProcess process;
  process.start(QStringLiteral("chattr"), {QString::fromLatin1(flag), path});
  const bool ok = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
  if (!ok) reason = QStringLiteral("chattr %1 is not available or refused here (%2)")
                        .arg(QString::fromLatin1(flag), QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
  return ok;
}

std::vector<Condition> conditions() {
  return {
      {"full disk", storefiles::Writability::diskFull,
       [](const NoteManager&, QString& reason) {
         rlimit limited{};
         if (::getrlimit(RLIMIT_FSIZE, &previousLimit) != 0) {
           reason = QStringLiteral("getrlimit failed");
           return false;
         }
         limited = previousLimit;
         limited.rlim_cur = 64 * 1024;
         previousHandler = std::signal(SIGXFSZ, SIG_IGN);
         return ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
       },
       [](const NoteManager&) {
         ::setrlimit(RLIMIT_FSIZE, &previousLimit);
         std::signal(SIGXFSZ, previousHandler);
       }},
      {"read-only folder", storefiles::Writability::readOnly,
       [](const NoteManager& store, QString& reason) { return chattr("+i", store.databaseBundleURL(), reason); },
       [](const NoteManager& store) {
         QString ignored;
         chattr("-i", store.databaseBundleURL(), ignored);
       }},
  };
}

class UnwritableStore : public StoreFixture {};

TEST_F(UnwritableStore, OpensForReadingAndGoesOnWritingOnceItCan) {
  int ran = 0;
  QStringList skipped;
  for (const Condition& condition : conditions()) {
    SCOPED_TRACE(condition.name);
    const QString root = dir_.path() + QStringLiteral("/") + QString::fromLatin1(condition.name);
    {
      NoteManager creator(root);
      ASSERT_TRUE(creator.createDatabase(kPassword));
      ShareStore::flushFolderExports();
    }
    NoteManager store(root);
    QString reason;
    if (!condition.apply(store, reason)) {
      skipped << QStringLiteral("%1: %2").arg(QString::fromLatin1(condition.name), reason);
      continue;
    }
    ++ran;
    const QByteArray fileBefore = storefiles::readWholeFile(store.realmStoreURL()).value_or(QByteArray());

    ASSERT_EQ(store.openDatabase(kPassword), OpenResult::ok);
    EXPECT_EQ(store.writability(), condition.expected);
    EXPECT_TRUE(store.isReadOnly());
    // Every row reads: the welcome notes, their bodies, the settings.
    const auto notes = store.allNotesResults();
    ASSERT_TRUE(notes.has_value());
    EXPECT_EQ(notes->count(), 2);
    EXPECT_TRUE(store.contentDataForNote(QString::fromLatin1(HardcodedNoteIdentifiers::welcomeBenefits)).has_value());
    EXPECT_TRUE(store.readSetting(QString::fromLatin1(Settings::blobPassword)).isFound());
    // Every write fails at once, and the file is as it was.
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::addFolder,
                                   Folder(newIdentifier(IdentifierPrefixes::folder), QStringLiteral("new"), std::nullopt, FolderType::regular)));
    EXPECT_FALSE(store.saveRequest(request));
    // Asking again while nothing changed leaves it reading.
    EXPECT_FALSE(store.reopenWhenWritable());
    EXPECT_EQ(store.writability(), condition.expected);

    condition.undo(store);
    EXPECT_EQ(storefiles::readWholeFile(store.realmStoreURL()).value_or(QByteArray()), fileBefore);
    ASSERT_TRUE(store.reopenWhenWritable());
    EXPECT_FALSE(store.isReadOnly());
    SaveRequest again;
    again.append(SaveTransaction(SaveTransactionType::addFolder,
                                 Folder(newIdentifier(IdentifierPrefixes::folder), QStringLiteral("new"), std::nullopt, FolderType::regular)));
    EXPECT_TRUE(store.saveRequest(again));
    Note note;
    note.identifier = newIdentifier(IdentifierPrefixes::note);
    note.folderIdentifier = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
    note.summary = note.searchable = QStringLiteral("written once it could");
    SaveRequest add;
    add.append(SaveTransaction(SaveTransactionType::addNotePackage,
                               std::make_shared<NotePackage>(note, std::nullopt, QByteArray("body"),
                                                             std::make_shared<Paperclips>(),
                                                             std::make_shared<TagAssignmentLog>())));
    EXPECT_TRUE(store.saveRequest(add));
    // The query made while the store could not be written sees it.
    EXPECT_EQ(notes->count(), 3);
    store.close();

    NoteManager reader(root);
    ASSERT_TRUE(reader.connectToDatabase(kPassword));
    EXPECT_FALSE(reader.isReadOnly());
    EXPECT_TRUE(reader.noteWithIdentifier(note.identifier).has_value());
  }
  if (ran == 0) GTEST_SKIP() << skipped.join(QStringLiteral("; ")).toStdString();
  for (const QString& line : skipped) std::printf("[   NOTE   ] skipped: %s\n", qPrintable(line));
}

// Every file below `folder` with a digest of its bytes.
std::map<QString, QByteArray> digests(const QString& folder) {
  std::map<QString, QByteArray> all;
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    all[path] = QCryptographicHash::hash(storefiles::readWholeFile(path).value_or(QByteArray("unreadable")),
                                         QCryptographicHash::Sha256);
  }
  return all;
}

// A writer crashed with its last saves in the log; then the folder became read-only (a disk
// remounted read-only after errors, say). The log's index may be left beside it, or may be
// lost (a copy that left it out): either way the store opens for reading, shows every save
// the writer made, and nothing in the folder changes; once it can be written, nothing is lost.
TEST_F(UnwritableStore, AReadOnlyFolderWithTheLogOfACrashOpensForReadingWithEveryCommit) {
  struct Case {
    const char* name;
    bool indexLeft;
  };
  for (const Case& left : {Case{"log and its index", true}, Case{"log without its index", false}}) {
    SCOPED_TRACE(left.name);
    const QString root = dir_.path() + QStringLiteral("/") + QString::fromLatin1(left.name);
    {
      NoteManager creator(root);
      ASSERT_TRUE(creator.createDatabase(kPassword));
      ShareStore::flushFolderExports();
    }
    constexpr int kSaves = 3;
    QString why;
    ASSERT_TRUE(crashWhileWriting(QStringLiteral(BRIMWALD_STORE_CRASH_WRITER), root, kPassword, kSaves, why))
        << why.toStdString();
    NoteManager store(root);
    const QString log = store.realmStoreURL() + QStringLiteral("-wal");
    const QString index = store.realmStoreURL() + QStringLiteral("-shm");
    ASSERT_GT(QFileInfo(log).size(), 0);
    ASSERT_TRUE(QFileInfo::exists(index));
    if (!left.indexLeft) {
      ASSERT_TRUE(QFile::remove(index));
    }

    ReadOnlyFolder condition;
    QString reason;
    if (!condition.apply(store.databaseBundleURL(), reason)) GTEST_SKIP() << reason.toStdString();
    const auto before = digests(store.databaseBundleURL());

    ASSERT_EQ(store.openDatabase(kPassword), OpenResult::ok) << store.lastOpenFailureReason().toStdString();
    EXPECT_TRUE(store.isReadOnly());
    EXPECT_EQ(store.writability(), storefiles::Writability::readOnly);
    // The saves are only in the log: reading the file alone would miss them.
    const auto notes = store.allNotesResults();
    ASSERT_TRUE(notes.has_value());
    EXPECT_EQ(notes->count(), 2 + kSaves);
    for (int save = 0; save < kSaves; ++save) {
      const auto note = store.noteWithIdentifier(crashWriterNoteIdentifier(save));
      ASSERT_TRUE(note.has_value()) << save;
      EXPECT_EQ(note->summary, QStringLiteral("save %1").arg(save));
      const auto content = store.contentDataForNote(crashWriterNoteIdentifier(save));
      ASSERT_TRUE(content.has_value()) << save;
      EXPECT_TRUE(content->data.startsWith("save " + QByteArray::number(save) + "\n")) << save;
    }
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::addFolder,
                                   Folder(newIdentifier(IdentifierPrefixes::folder), QStringLiteral("new"), std::nullopt, FolderType::regular)));
    EXPECT_FALSE(store.saveRequest(request));
    EXPECT_FALSE(store.reopenWhenWritable());
    EXPECT_EQ(digests(store.databaseBundleURL()), before);

    condition.undo();
    EXPECT_EQ(digests(store.databaseBundleURL()), before);
    ASSERT_TRUE(store.reopenWhenWritable());
    EXPECT_FALSE(store.isReadOnly());
    Note note;
    note.identifier = newIdentifier(IdentifierPrefixes::note);
    note.folderIdentifier = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
    note.summary = note.searchable = QStringLiteral("written once it could");
    SaveRequest add;
    add.append(SaveTransaction(SaveTransactionType::addNotePackage,
                               std::make_shared<NotePackage>(note, std::nullopt, QByteArray("body"),
                                                             std::make_shared<Paperclips>(),
                                                             std::make_shared<TagAssignmentLog>())));
    EXPECT_TRUE(store.saveRequest(add));
    EXPECT_EQ(notes->count(), 3 + kSaves);
    store.close();

    NoteManager reader(root);
    ASSERT_TRUE(reader.connectToDatabase(kPassword));
    EXPECT_FALSE(reader.isReadOnly());
    EXPECT_TRUE(reader.noteWithIdentifier(note.identifier).has_value());
    for (int save = 0; save < kSaves; ++save) {
      EXPECT_TRUE(reader.noteWithIdentifier(crashWriterNoteIdentifier(save)).has_value()) << save;
    }
  }
}

}  // namespace
