// Blob files: sealing with the blob password, reading them back, removal, re-keying (also
// while other writers run, and after an interruption), finishing commits after a crash, and
// what waits for the files of a commit that are not in place yet.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "store/SaveTestSupport.h"
#include "support/Seams.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

using T = SaveTransactionType;

const QString kContent = "Content-EEEEEEEE-0000-0000-0000-000000000001";
const QString kAttachment = "Attachment-EEEEEEEE-0000-0000-0000-000000000001";
const QString kPassword = "correct horse";

class BlobFiles : public SaveFixture {
 protected:
  bool writeContent(const QByteArray& data, const QString& content = kContent, bool alreadyEncrypted = false) {
    return store->writeContentFile(data, content, alreadyEncrypted);
  }
  std::unique_ptr<NoteManager> reopen() {
    auto other = manager();
    EXPECT_TRUE(other->connectToDatabase(kPassword));
    return other;
  }
  static std::optional<QByteArray> openWith(const QString& path, const QString& password) {
    return EncryptedContainer::decrypt(readFile(path), password);
  }
};

TEST_F(BlobFiles, WithoutABlobPasswordNothingIsReadOrWritten) {
  ASSERT_TRUE(writeContent("body"));
  ASSERT_TRUE(store->writeAttachmentFiles("a", "t", "l", kAttachment, false));
  NoteManager::setCachedBlobPassword(QString());
  const QStringList before = treeOf(store->databaseBundleURL());
  EXPECT_FALSE(store->readContentFile(kContent));
  EXPECT_FALSE(store->attachmentData(kAttachment));
  EXPECT_FALSE(store->thumbnailDataForAttachment(kAttachment));
  EXPECT_FALSE(writeContent("other"));
  EXPECT_FALSE(writeContent("sealed elsewhere", kContent, true));
  EXPECT_FALSE(store->writeAttachmentFiles("a", "t", "l", kAttachment, true));
  EXPECT_EQ(treeOf(store->databaseBundleURL()), before);
}

TEST_F(BlobFiles, EachWriteSealsAfreshAndServerBlobsAreStoredAsTheyCame) {
  ASSERT_TRUE(writeContent("same"));
  const QByteArray first = readFile(fileOf(kContent));
  ASSERT_TRUE(writeContent("same"));
  EXPECT_NE(readFile(fileOf(kContent)), first);
  EXPECT_EQ(store->readContentFile(kContent), "same");

  const QByteArray fromServer = EncryptedContainer::encrypt("server body", NoteManager::cachedBlobPassword());
  ASSERT_TRUE(writeContent(fromServer, kContent, true));
  EXPECT_EQ(readFile(fileOf(kContent)), fromServer);
  EXPECT_EQ(store->readContentFile(kContent), "server body");

  // Sealed with another password: unreadable here.
  ASSERT_TRUE(writeContent(EncryptedContainer::encrypt("foreign", "another password"), kContent, true));
  EXPECT_FALSE(store->readContentFile(kContent));
}

TEST_F(BlobFiles, RemovalFollowsTheRowsAndLeavesNoThumbnailBehind) {
  const QString note = "Note-EEEEEEEE-0000-0000-0000-000000000001";
  put(Content(kContent, note));
  ASSERT_TRUE(writeContent("body"));
  ASSERT_TRUE(store->writeAttachmentFiles("a", "t", "l", kAttachment, false));
  ASSERT_TRUE(QFile::remove(fileOf(kAttachment)));
  EXPECT_FALSE(store->deleteAttachmentFiles(kAttachment));  // the main file was missing ...
  EXPECT_TRUE(treeOf(store->attachmentDirectoryURL()).isEmpty());  // ... but nothing is left behind

  ASSERT_TRUE(store->write([&](db::Connection& c) {
    return objects::remove<Content>(c, db::Predicate::equal("identifier", kContent)).has_value();
  }));
  EXPECT_FALSE(store->deleteContentFile(note));  // found through the row, which is gone
  EXPECT_TRUE(QFile::exists(fileOf(kContent)));
  EXPECT_TRUE(store->deleteContentFileOfContent(kContent));
  EXPECT_FALSE(QFile::exists(fileOf(kContent)));
}

TEST_F(BlobFiles, ReencryptingRekeysEveryFileAndStoresThePassword) {
  put(Content(kContent, "Note-1"));
  put(Attachment(kAttachment, "Note-1", "a.png", "public.png"));
  ASSERT_TRUE(writeContent("body"));
  ASSERT_TRUE(store->writeAttachmentFiles("blob", "small", "large", kAttachment, false));
  ASSERT_TRUE(QFile::remove(fileOf(kAttachment, "thumbLarge")));
  const QString old = NoteManager::cachedBlobPassword();

  EXPECT_FALSE(store->reencryptFiles(QString()));
  EXPECT_EQ(NoteManager::cachedBlobPassword(), old);

  // The same password: every file is sealed anew and reads back the same.
  const QByteArray before = readFile(fileOf(kContent));
  ASSERT_TRUE(store->reencryptFiles(old));
  EXPECT_NE(readFile(fileOf(kContent)), before);
  EXPECT_EQ(store->readContentFile(kContent), "body");

  const QString next = "the server's blob password";
  ASSERT_TRUE(store->reencryptFiles(next));
  EXPECT_EQ(NoteManager::cachedBlobPassword(), next);
  EXPECT_EQ(NoteManager::pendingBlobPassword(), "");
  EXPECT_EQ(store->settingValueForKey("blobPassword"), next);
  EXPECT_EQ(openWith(fileOf(kContent), next), "body");
  EXPECT_EQ(openWith(fileOf(kAttachment), next), "blob");
  EXPECT_EQ(openWith(fileOf(kAttachment, "thumb"), next), "small");
  EXPECT_EQ(openWith(fileOf(kAttachment, "thumbLarge"), next), "small");
  EXPECT_FALSE(openWith(fileOf(kContent), old));
}

TEST_F(BlobFiles, AnInterruptedRekeyLeavesEveryFileReadableAndIsFinishedLater) {
  const QString old = NoteManager::cachedBlobPassword();
  const QString next = "the server's blob password";
  const QString second = "Content-EEEEEEEE-0000-0000-0000-000000000002";
  put(Content(kContent, "Note-1"));
  put(Content(second, "Note-2"));
  ASSERT_TRUE(writeContent("old body"));
  ASSERT_TRUE(writeContent(EncryptedContainer::encrypt("rekeyed body", next), second, true));
  // The re-key stopped after the second file: the store remembers the password it brought.
  ASSERT_TRUE(save({SaveTransaction(T::putSetting, Setting("blobPasswordPending", next))}));
  store.reset();
  NoteManager::setCachedBlobPassword(QString());

  store = reopen();
  EXPECT_EQ(NoteManager::cachedBlobPassword(), old);
  EXPECT_EQ(NoteManager::pendingBlobPassword(), next);
  EXPECT_EQ(store->readContentFile(kContent), "old body");
  EXPECT_EQ(store->readContentFile(second), "rekeyed body");
  // Writers already seal with the new password.
  ASSERT_TRUE(writeContent("written meanwhile"));
  EXPECT_EQ(openWith(fileOf(kContent), next), "written meanwhile");

  ASSERT_TRUE(store->reencryptFiles(next));
  EXPECT_EQ(NoteManager::pendingBlobPassword(), "");
  EXPECT_EQ(store->settingValueForKey("blobPasswordPending"), QString());
  EXPECT_EQ(openWith(fileOf(kContent), next), "written meanwhile");
  EXPECT_EQ(openWith(fileOf(second), next), "rekeyed body");
}

TEST_F(BlobFiles, SavesDuringARekeyNeverLeaveAFileWithTheOldPassword) {
  const QString next = "the server's blob password";
  std::vector<QString> notes;
  for (int n = 0; n < 16; ++n) {
    const QString note = QString("Note-EEEEEEEE-0000-0000-0000-%1").arg(n, 12, 10, QChar('0'));
    ASSERT_TRUE(save({SaveTransaction(T::addNotePackage, makePackage(makeNote(note, kUnfiled), "v0"))}));
    notes.push_back(note);
  }
  auto rekeyer = reopen();
  // The re-key seals no file again before the saves below have run a few rounds with the new
  // password in force, so that they meet it however fast either side is.
  std::mutex mutex;
  std::condition_variable changed;
  bool resealing = false;
  int rounds = 0;
  seams::runAt(seams::Point::blobResealing, [&] {
    std::unique_lock lock(mutex);
    resealing = true;
    changed.notify_all();
    changed.wait(lock, [&] { return rounds >= 3; });
  });
  std::atomic<bool> done{false};
  std::thread rekey([&] {
    EXPECT_TRUE(rekeyer->reencryptFiles(next));
    done = true;
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return resealing; });
  }
  // The first and the last notes are saved again and again until the re-key is over.
  int version = 0;
  while (!done) {
    {
      std::lock_guard lock(mutex);
      rounds = version;
      changed.notify_all();
    }
    ++version;
    for (const QString& note : {notes.front(), notes.back()}) {
      const QString content = store->contentForNote(note)->identifier;
      ASSERT_TRUE(save({SaveTransaction(T::updateNotePackage,
                                        makePackage(makeNote(note, kUnfiled), "v" + QByteArray::number(version), content))}));
    }
  }
  rekey.join();
  seams::runAt(seams::Point::blobResealing, nullptr);
  EXPECT_GT(version, 3);
  for (const QString& note : notes) {
    const QString content = store->contentForNote(note)->identifier;
    EXPECT_TRUE(openWith(fileOf(content), next)) << note.toStdString();
  }
  EXPECT_EQ(store->contentDataForNote(notes.back())->data, "v" + QByteArray::number(version));
}

TEST_F(BlobFiles, TheFirstOpenAfterACrashFinishesCommittedFilesAndDropsTheRest) {
  const QString note = "Note-EEEEEEEE-0000-0000-0000-000000000001";
  const QString removedContent = "Content-EEEEEEEE-0000-0000-0000-000000000009";
  const QString keptContent = "Content-EEEEEEEE-0000-0000-0000-000000000008";
  put(Content(kContent, note));
  put(Content(keptContent, note));
  ASSERT_TRUE(writeContent("old"));
  ASSERT_TRUE(writeContent("deleted body", removedContent));
  ASSERT_TRUE(writeContent("kept body", keptContent));
  const QString password = NoteManager::cachedBlobPassword();
  const QString folder = store->contentDirectoryURL();

  // What a crash between a commit and its renames leaves: the commit's marker (with its
  // removals) and pending file, plus the pending file of a write that never committed.
  auto writeRaw = [](const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  };
  writeRaw(folder + "/." + kContent + ".pending-00aa11bb22cc33dd-1", EncryptedContainer::encrypt("committed", password));
  writeRaw(folder + "/." + keptContent + ".pending-ffeeddccbbaa9988-1", EncryptedContainer::encrypt("uncommitted", password));
  writeRaw(folder + "/." + keptContent + ".Ab12Cd", "a cut-off atomic write");
  ASSERT_TRUE(save({SaveTransaction(T::putSetting, Setting("blobCommit-00aa11bb22cc33dd",
                                                           "Content/" + removedContent + "\nContent/" + keptContent +
                                                               "\n../../outside"))}));
  store.reset();

  store = reopen();
  EXPECT_EQ(store->readContentFile(kContent), "committed");
  EXPECT_EQ(store->readContentFile(keptContent), "kept body");  // still named by its row
  EXPECT_FALSE(QFile::exists(fileOf(removedContent)));
  EXPECT_EQ(treeOf(folder), (QStringList{kContent, keptContent}));
  EXPECT_FALSE(store->settingValueForKey("blobCommit-00aa11bb22cc33dd"));
}

// A store closed as the application quits leaves no commit marker, so the next open puts
// nothing in place: the files left over by a cut-off write (pending, streamed or atomic) are
// dropped beside the start, and the writes made meanwhile keep their files.
TEST_F(BlobFiles, LeftoversWithoutAMarkerAreDroppedBesideTheStart) {
  const QString note = "Note-EEEEEEEE-0000-0000-0000-000000000001";
  const QString other = "Content-EEEEEEEE-0000-0000-0000-000000000002";
  put(Content(kContent, note));
  put(Content(other, note));
  ASSERT_TRUE(writeContent("body"));
  const QString folder = store->contentDirectoryURL();
  const QString bundle = store->databaseBundleURL();
  store->close();
  store.reset();
  {
    auto reader = reopen();
    for (const Setting& setting : reader->allObjects<Setting>()) {
      EXPECT_FALSE(setting.theKey.startsWith("blobCommit-")) << "closing removes the markers of placed files";
    }
    NoteManager::waitForLeftoverSweeps(bundle);
  }
  auto writeRaw = [](const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  };
  writeRaw(folder + "/." + kContent + ".pending-ffeeddccbbaa9988-1", "uncommitted");
  writeRaw(folder + "/." + kContent + ".tmp-0011223344556677", "a cut-off streamed file");
  writeRaw(folder + "/." + other + ".Ab12Cd", "a cut-off atomic write");

  store = reopen();
  // Writes right after the open, whatever the sweep has reached.
  ASSERT_TRUE(writeContent("newer body", other));
  ASSERT_TRUE(writeContent("newest body"));
  NoteManager::waitForLeftoverSweeps(bundle);
  EXPECT_EQ(treeOf(folder), (QStringList{kContent, other}));
  EXPECT_EQ(store->readContentFile(kContent), "newest body");
  EXPECT_EQ(store->readContentFile(other), "newer body");
}

TEST_F(BlobFiles, ACommittedWriteLeavesNoPendingFileOrMarkerForLong) {
  const QString note = "Note-EEEEEEEE-0000-0000-0000-000000000001";
  ASSERT_TRUE(save({SaveTransaction(T::addNotePackage, makePackage(makeNote(note, kUnfiled), "body"))}));
  EXPECT_EQ(treeOf(store->contentDirectoryURL()), QStringList{store->contentForNote(note)->identifier});
  ASSERT_TRUE(save({SaveTransaction(T::putSetting, Setting("k", "v"))}));
  for (const Setting& setting : store->allObjects<Setting>()) EXPECT_FALSE(setting.theKey.startsWith("blobCommit-"));
}

TEST_F(BlobFiles, TheFilesOfASaveAndTheirFolderAreOnDiskBeforeItsCommit) {
  std::mutex mutex;
  QStringList events;  // paths flushed, then "commit"
  const auto record = [&](const QString& event) {
    std::lock_guard lock(mutex);
    events << event;
    return std::nullopt;
  };
  seams::Installed flushed(seams::Point::flushedToDisk, [&](std::string_view path) {
    return record(QString::fromUtf8(path.data(), qsizetype(path.size())));
  });
  seams::Installed committed(seams::Point::blobFilesCommitted, [&](std::string_view) { return record("commit"); });

  // Enough notes that their files are flushed on several threads.
  std::vector<SaveTransaction> transactions;
  QStringList notes;
  for (int i = 0; i < 40; ++i) {
    notes << QString("Note-EEEEEEEE-0000-0000-0000-%1").arg(i, 12, 10, QChar('0'));
    transactions.emplace_back(T::addNotePackage,
                              makePackage(makeNote(notes.back(), kUnfiled), "body " + QByteArray::number(i)));
  }
  ASSERT_TRUE(save(transactions));

  std::lock_guard lock(mutex);
  ASSERT_EQ(events.count("commit"), 1);
  const QStringList beforeCommit = events.mid(0, events.indexOf("commit"));
  const QString folder = QDir(store->contentDirectoryURL()).absolutePath();
  EXPECT_EQ(beforeCommit.count(folder), 1);
  for (const QString& note : notes) {
    const QString content = store->contentForNote(note)->identifier;
    const auto flushedFile = std::find_if(beforeCommit.begin(), beforeCommit.end(), [&](const QString& path) {
      return QFileInfo(path).absolutePath() == folder &&
             QFileInfo(path).fileName().startsWith("." + content + ".pending-");
    });
    ASSERT_NE(flushedFile, beforeCommit.end()) << note.toStdString();
    // Its name in the folder is flushed after the file itself.
    EXPECT_LT(flushedFile - beforeCommit.begin(), beforeCommit.indexOf(folder)) << note.toStdString();
  }
}

// A big write of another instance (an import on a worker) has committed and its files are not
// in place yet: a save of other files goes ahead, and a reader of the write's rows gets the
// write's files, not their absence.
TEST_F(BlobFiles, FilesNotYetInPlaceHoldOnlyTheirOwnReaders) {
  const QString shown = "Note-EEEEEEEE-0000-0000-0000-000000000001";
  ASSERT_TRUE(save({SaveTransaction(T::addNotePackage, makePackage(makeNote(shown, kUnfiled), "before"))}));
  const QString shownContent = store->contentForNote(shown)->identifier;

  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  bool holdExpired = false;
  bool rowSeen = false;
  std::thread::id importer;
  seams::Installed hold(seams::Point::blobFilesCommitted, [&](std::string_view) -> std::optional<bool> {
    std::unique_lock lock(mutex);
    if (std::this_thread::get_id() != importer || held) return std::nullopt;
    held = true;
    changed.notify_all();
    // Bounded, so that a save that waits for these files fails the test instead of hanging it.
    holdExpired = !changed.wait_for(lock, std::chrono::minutes(1), [&] { return released; });
    return std::nullopt;
  });
  const auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };

  constexpr int kImported = 50;
  QStringList imported;
  std::vector<SaveTransaction> transactions;
  for (int i = 0; i < kImported; ++i) {
    imported << QString("Note-EEEEEEEE-1111-0000-0000-%1").arg(i, 12, 10, QChar('0'));
    transactions.emplace_back(T::addNotePackage,
                              makePackage(makeNote(imported.back(), kUnfiled), "imported " + QByteArray::number(i)));
  }
  bool importSaved = false;
  std::optional<QByteArray> read;
  std::thread import;
  std::thread reader;
  const auto finish = qScopeGuard([&] {
    release();
    if (import.joinable()) import.join();
    if (reader.joinable()) reader.join();
  });
  import = std::thread([&, open = store->instanceOpener()] {
    {
      std::lock_guard lock(mutex);
      importer = std::this_thread::get_id();
    }
    const std::unique_ptr<NoteManager> other = open();
    if (!other) return;
    const NoteManager::BulkWrite bulk(*other);
    SaveRequest request(std::move(transactions));
    importSaved = other->saveRequest(request);
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return held; }));
  }
  const auto last = store->contentForNote(imported.back());
  ASSERT_TRUE(last.has_value());  // committed ...
  ASSERT_FALSE(QFile::exists(fileOf(last->identifier)));  // ... and its file not in place

  // A reader of the imported rows reads the imported files once they are in place.
  reader = std::thread([&, open = store->instanceOpener()] {
    const std::unique_ptr<NoteManager> other = open();
    const auto content = other ? other->contentForNote(imported.back()) : std::nullopt;
    {
      std::lock_guard lock(mutex);
      rowSeen = true;
      changed.notify_all();
    }
    if (content) read = other->readContentFile(content->identifier);
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return rowSeen; }));
  }

  // Meanwhile a save of another note's file neither waits for the import's files nor meets them.
  EXPECT_TRUE(save({SaveTransaction(T::updateNotePackage, makePackage(makeNote(shown, kUnfiled), "after", shownContent))}));
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(holdExpired);
  }
  EXPECT_EQ(store->readContentFile(shownContent), "after");

  release();
  reader.join();
  import.join();
  EXPECT_TRUE(importSaved);
  EXPECT_FALSE(holdExpired);
  EXPECT_EQ(read, "imported " + QByteArray::number(kImported - 1));
  for (int i = 0; i < kImported; ++i) {
    EXPECT_EQ(store->contentDataForNote(imported[i])->data, "imported " + QByteArray::number(i));
  }
}

}  // namespace
