// Sealing the blob files of a save request on several threads: every file of a request of
// many notes reads back exactly, one file that cannot be made fails the request at its
// transaction with nothing left behind, a file written earlier in the same request is read
// whole, and re-keying many files leaves each readable with the new password only.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "store/BlobSealing.h"
#include "store/SaveTestSupport.h"
#include "support/Seams.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

using T = SaveTransactionType;

QString noteId(int n) { return QString("Note-CCCCCCCC-0000-0000-0000-%1").arg(n, 12, 10, QChar('0')); }
QString attachmentId(int n) { return QString("Attachment-CCCCCCCC-0000-0000-0000-%1").arg(n, 12, 10, QChar('0')); }
QByteArray bodyOf(int n) { return "body of note " + QByteArray::number(n) + QByteArray(n * 37 % 900, 'b'); }
QByteArray blobOf(int n) { return "attachment " + QByteArray::number(n) + QByteArray(1000 + n * 613 % 70000, char('a' + n % 26)); }

class ParallelSealing : public SaveFixture {
 protected:
  void TearDown() override {
    seams::failWhen(seams::Point::blobSealing, nullptr);
    SaveFixture::TearDown();
  }

  // Note n of a request: its body and, when withAttachment, one attachment, kept in a file of
  // the source folder instead of in memory when fromFile.
  std::shared_ptr<NotePackage> package(int n, bool withAttachment, bool fromFile = false) {
    std::vector<Paperclip> clips;
    if (withAttachment) {
      Paperclip clip = makePaperclip(attachmentId(n), blobOf(n));
      if (fromFile) {
        const QString path = sources_.filePath(QString("source-%1.bin").arg(n));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(*clip.data) == clip.data->size());
        file.close();
        clip.data.reset();
        clip.source = AttachmentSource::describe(path);
        EXPECT_TRUE(clip.source);
      }
      clips.push_back(clip);
    }
    return makePackage(makeNote(noteId(n), kUnfiled), bodyOf(n), std::nullopt, clips);
  }
  QString sourcePath(int n) const { return sources_.filePath(QString("source-%1.bin").arg(n)); }

  QStringList blobTree() const {
    return treeOf(store->databaseBundleURL() + "/Content") + treeOf(store->databaseBundleURL() + "/Attachment");
  }

  // Every file of note n reads back exactly, also through another instance of the store.
  void expectNoteReadsBack(NoteManager& manager, int n, bool withAttachment) {
    const auto content = manager.contentDataForNote(noteId(n));
    ASSERT_TRUE(content) << n;
    EXPECT_EQ(content->data, bodyOf(n));
    if (!withAttachment) return;
    EXPECT_EQ(manager.attachmentData(attachmentId(n)), blobOf(n)) << n;
    EXPECT_EQ(manager.thumbnailDataForAttachment(attachmentId(n)), blobOf(n).left(8) + "thumb") << n;
    EXPECT_EQ(manager.thumbnailLargeDataForAttachment(attachmentId(n)), blobOf(n).left(8) + "large") << n;
  }

  QTemporaryDir sources_;
};

// Which threads sealed files, and whether two files were being sealed at the same time.
class SealingWitness {
 public:
  explicit SealingWitness(int expectedFiles) : expected_(expectedFiles) {
    seams::failWhen(seams::Point::blobSealing, [this](std::string_view) {
      std::unique_lock lock(mutex_);
      threads_.insert(std::this_thread::get_id());
      ++started_;
      // The first file waits (a while at most) for a second one to start beside it; sealed one
      // after another the second could never start before the first is done.
      if (started_ == 1 && expected_ > 1) {
        overlapped_ = changed_.wait_for(lock, std::chrono::seconds(60), [&] { return started_ > 1; });
      }
      changed_.notify_all();
      return false;
    });
  }
  ~SealingWitness() { seams::failWhen(seams::Point::blobSealing, nullptr); }
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  bool overlapped() {
    std::lock_guard lock(mutex_);
    return overlapped_;
  }

 private:
  const int expected_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::thread::id> threads_;
  int started_ = 0;
  bool overlapped_ = false;
};

struct ManyCase {
  const char* name;
  int notes;
  bool withAttachments;
  bool someFromFiles;
  int files() const { return notes * (withAttachments ? 4 : 1); }
};

class ParallelSealingSizes : public ParallelSealing, public ::testing::WithParamInterface<ManyCase> {};

TEST_P(ParallelSealingSizes, EveryFileOfTheRequestReadsBackExactly) {
  const ManyCase& c = GetParam();
  std::vector<SaveTransaction> transactions;
  for (int n = 0; n < c.notes; ++n) {
    transactions.emplace_back(T::addNotePackage, package(n, c.withAttachments, c.someFromFiles && n % 3 == 0));
  }
  SealingWitness witness(c.files());
  SaveRequest request(std::move(transactions));
  ASSERT_TRUE(store->saveRequest(request));
  EXPECT_EQ(witness.started(), c.files());

  const auto threads = witness.threads();
  if (c.files() == 1) {
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  } else {
    EXPECT_LE(int(threads.size()), std::min(c.files(), blobs::sealingThreadLimit()));
    if (blobs::sealingThreadLimit() > 1) { EXPECT_TRUE(witness.overlapped()); }
  }

  for (int n = 0; n < c.notes; ++n) expectNoteReadsBack(*store, n, c.withAttachments);
  auto other = manager();
  ASSERT_TRUE(other->connectToDatabase("correct horse"));
  for (int n = 0; n < c.notes; ++n) expectNoteReadsBack(*other, n, c.withAttachments);
  // Exactly the files of the request, nothing pending or temporary beside them.
  EXPECT_EQ(blobTree().size(), qsizetype(c.files()));
  for (const QString& name : blobTree()) EXPECT_FALSE(name.section('/', -1).startsWith('.')) << name.toStdString();
  EXPECT_EQ(posts.size(), size_t(c.notes));
}

INSTANTIATE_TEST_SUITE_P(Table, ParallelSealingSizes,
                         ::testing::Values(ManyCase{"OneFile", 1, false, false},
                                           ManyCase{"TwoFiles", 2, false, false},
                                           ManyCase{"OneNoteWithAnAttachment", 1, true, false},
                                           ManyCase{"ManyNotesWithAttachmentsSomeFromFiles", 40, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A request of many notes (after an update of a stored note) in which files cannot be made.
struct FailureCase {
  const char* name;
  std::vector<int> failingNotes;  // whose attachment's large thumbnail cannot be written
  int vanishingSource;            // the note whose attachment's file is gone (-1: none)
  bool laterTransactionFails;     // a transaction after the notes fails by itself
  int expectedIndex;              // the transaction reported
};

class ParallelSealingFailures : public ParallelSealing, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ParallelSealingFailures, OneFileThatCannotBeMadeFailsTheRequestAtItsTransactionAndLeavesNothing) {
  const FailureCase& c = GetParam();
  constexpr int kNotes = 30;
  const int stored = 1000;
  ASSERT_TRUE(save({SaveTransaction(T::addNotePackage, package(stored, true))}));
  const QString storedContent = store->contentForNote(noteId(stored))->identifier;
  const QStringList treeBefore = blobTree();
  const QByteArray storedFileBefore = readFile(fileOf(storedContent));
  const QByteArray storedAttachmentBefore = readFile(fileOf(attachmentId(stored)));
  clearQueue();
  forgetRecorded();

  // Transaction 0 rewrites the stored note; transaction n + 1 adds note n.
  std::vector<SaveTransaction> transactions;
  transactions.emplace_back(T::updateNotePackage, makePackage(makeNote(noteId(stored), kUnfiled, "second"),
                                                              "second body", storedContent,
                                                              {makePaperclip(attachmentId(stored), "x", PaperclipStatus::deleted)}));
  for (int n = 0; n < kNotes; ++n) transactions.emplace_back(T::addNotePackage, package(n, n % 2 == 0, n % 4 == 0));
  if (c.laterTransactionFails) transactions.emplace_back(T::deleteFolder, QString("Folder-CCCCCCCC-0000-0000-0000-000000000009"));
  if (c.vanishingSource >= 0) { ASSERT_TRUE(QFile::remove(sourcePath(c.vanishingSource))); }
  // An attachment's large thumbnail is the last file its note queues: failing it leaves the
  // note's other files made (and to be thrown away).
  std::set<QString> failingPaths;
  for (int n : c.failingNotes) failingPaths.insert(fileOf(attachmentId(n), "thumbLarge"));
  seams::failWhen(seams::Point::blobSealing, [failingPaths](std::string_view path) {
    return failingPaths.count(QString::fromUtf8(path.data(), qsizetype(path.size()))) > 0;
  });
  SaveRequest request(std::move(transactions));
  for (int n : c.failingNotes) {
    ASSERT_FALSE(request._transactions[size_t(n + 1)].notePackage->paperclips->_items.empty()) << n;
  }

  EXPECT_FALSE(store->saveRequest(request));
  EXPECT_EQ(request.failedTransactionIndex, c.expectedIndex);
  for (const auto& transaction : request._transactions) EXPECT_FALSE(transaction.executeSuccessful);

  // Nothing of the request is left: no row, no file (pending or not), no queue entry, no post.
  for (int n = 0; n < kNotes; ++n) EXPECT_FALSE(store->noteWithIdentifier(noteId(n))) << n;
  EXPECT_EQ(blobTree(), treeBefore);
  EXPECT_EQ(readFile(fileOf(storedContent)), storedFileBefore);
  EXPECT_EQ(readFile(fileOf(attachmentId(stored))), storedAttachmentBefore);
  EXPECT_EQ(store->noteWithIdentifier(noteId(stored))->summary, "summary");
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(posts.empty());
  EXPECT_TRUE(syncRequests.empty());

  // The store goes on: the same notes save afterwards.
  seams::failWhen(seams::Point::blobSealing, nullptr);
  std::vector<SaveTransaction> again;
  for (int n = 0; n < kNotes; ++n) again.emplace_back(T::addNotePackage, package(n, n % 2 == 0));
  ASSERT_TRUE(save(std::move(again)));
  for (int n = 0; n < kNotes; ++n) expectNoteReadsBack(*store, n, n % 2 == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParallelSealingFailures,
    ::testing::Values(FailureCase{"WriteOfTheFirstNewNoteFails", {0}, -1, false, 1},
                      FailureCase{"WriteInTheMiddleFails", {14}, -1, false, 15},
                      FailureCase{"WriteOfTheLastNoteFails", {28}, -1, false, 29},
                      FailureCase{"TheEarliestOfTwoFailuresIsReported", {22, 6}, -1, false, 7},
                      FailureCase{"ASourceFileVanishes", {}, 12, false, 13},
                      FailureCase{"AFailingFileBeforeAFailingTransactionIsReported", {10}, -1, true, 11},
                      FailureCase{"ALaterTransactionFailsAfterEveryFileWasMade", {}, -1, true, 31}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ParallelSealing, AFileWrittenEarlierInTheRequestIsReadWholeByALaterTransaction) {
  const QString folder = "Folder-CCCCCCCC-0000-0000-0000-000000000001";
  put(Folder(folder, "Copies", std::nullopt, FolderType::regular));
  std::vector<SaveTransaction> transactions;
  for (int n = 0; n < 12; ++n) transactions.emplace_back(T::addNotePackage, package(n, true, n % 2 == 1));
  QStringList originals;
  for (int n = 0; n < 12; ++n) originals << noteId(n);
  transactions.emplace_back(T::copyNotes, originals, folder);
  SaveRequest request(std::move(transactions));
  ASSERT_TRUE(store->saveRequest(request));

  const QStringList copies = request._transactions.back().returnedNoteIdentifiers;
  ASSERT_EQ(copies.size(), 12);
  std::multiset<QByteArray> bodies, blobsCopied;
  for (const QString& copy : copies) {
    bodies.insert(store->contentDataForNote(copy)->data);
    const QStringList attachments = store->attachmentIdentifiersForNote(copy);
    ASSERT_EQ(attachments.size(), 1);
    blobsCopied.insert(*store->attachmentData(attachments[0]));
  }
  std::multiset<QByteArray> expectedBodies, expectedBlobs;
  for (int n = 0; n < 12; ++n) {
    expectedBodies.insert(bodyOf(n));
    expectedBlobs.insert(blobOf(n));
  }
  EXPECT_EQ(bodies, expectedBodies);
  EXPECT_EQ(blobsCopied, expectedBlobs);
}

TEST_F(ParallelSealing, ANoteSavedTwiceInOneRequestKeepsItsLastBodyAndNoOtherFile) {
  ASSERT_TRUE(save({SaveTransaction(T::addNotePackage, package(0, false))}));
  const QString content = store->contentForNote(noteId(0))->identifier;
  std::vector<SaveTransaction> transactions;
  for (int version = 1; version <= 6; ++version) {
    transactions.emplace_back(T::updateNotePackage, makePackage(makeNote(noteId(0), kUnfiled), "version " + QByteArray::number(version), content));
    transactions.emplace_back(T::addNotePackage, package(version, true));
  }
  ASSERT_TRUE(save(std::move(transactions)));
  EXPECT_EQ(store->contentDataForNote(noteId(0))->data, "version 6");
  for (int n = 1; n <= 6; ++n) expectNoteReadsBack(*store, n, true);
  EXPECT_EQ(blobTree().size(), 1 + 6 * 4);
  for (const QString& name : blobTree()) EXPECT_FALSE(name.section('/', -1).startsWith('.')) << name.toStdString();
}

TEST_F(ParallelSealing, RekeyingManyFilesLeavesEachReadableWithTheNewPasswordOnly) {
  constexpr int kNotes = 24;
  std::vector<SaveTransaction> transactions;
  for (int n = 0; n < kNotes; ++n) transactions.emplace_back(T::addNotePackage, package(n, n % 3 == 0));
  ASSERT_TRUE(save(std::move(transactions)));
  // One attachment has lost its large thumbnail; one body was sealed with a foreign password.
  ASSERT_TRUE(QFile::remove(fileOf(attachmentId(3), "thumbLarge")));
  const QString foreignContent = store->contentForNote(noteId(5))->identifier;
  const QByteArray foreign = EncryptedContainer::encrypt("foreign", "another installation");
  {
    QFile file(fileOf(foreignContent));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(foreign) == foreign.size());
  }
  const QString old = NoteManager::cachedBlobPassword();
  const QString next = "the server's blob password";

  ASSERT_TRUE(store->reencryptFiles(next));

  const auto openWith = [](const QString& path, const QString& password) {
    return EncryptedContainer::decrypt(readFile(path), password);
  };
  for (int n = 0; n < kNotes; ++n) {
    const QString content = store->contentForNote(noteId(n))->identifier;
    if (n == 5) {
      EXPECT_EQ(readFile(fileOf(content)), foreign);  // unreadable: left as it was
      continue;
    }
    EXPECT_EQ(openWith(fileOf(content), next), bodyOf(n)) << n;
    EXPECT_FALSE(openWith(fileOf(content), old)) << n;
    if (n % 3 != 0) continue;
    const QByteArray large = n == 3 ? blobOf(n).left(8) + "thumb" : blobOf(n).left(8) + "large";
    const std::vector<std::pair<QString, QByteArray>> files{{fileOf(attachmentId(n)), blobOf(n)},
                                                            {fileOf(attachmentId(n), "thumb"), blobOf(n).left(8) + "thumb"},
                                                            {fileOf(attachmentId(n), "thumbLarge"), large}};
    for (const auto& [path, plain] : files) {
      EXPECT_EQ(openWith(path, next), plain) << path.toStdString();
      EXPECT_FALSE(openWith(path, old)) << path.toStdString();
    }
  }
  for (const QString& name : blobTree()) EXPECT_FALSE(name.section('/', -1).startsWith('.')) << name.toStdString();
}

TEST(SealBatch, BigFilesAreSealedAtMostTwoAtATimeAndEveryFileIsDone) {
  std::atomic<int> bigRunning{0}, mostBig{0}, done{0}, bigDone{0};
  const QByteArray data(64 * 1024, 'z');
  {
    blobs::SealBatch batch(8);
    int bigAdded = 0;
    for (int i = 0; i < 12; ++i) {
      const bool big = i % 2 == 0;
      bigAdded += big ? 1 : 0;
      batch.add(QString("/nowhere/%1").arg(i), big, [&, big] {
        if (big) {
          const int now = ++bigRunning;
          int seen = mostBig;
          while (now > seen && !mostBig.compare_exchange_weak(seen, now)) {
          }
        }
        EncryptedContainer::encrypt(data, "password");  // real work, so that seals overlap
        if (big) {
          --bigRunning;
          ++bigDone;
        }
        ++done;
        return true;
      });
      // The caller never leaves more big files outstanding than may be sealed at once.
      EXPECT_LE(bigAdded - bigDone.load(), blobs::kBigSealsAtOnce) << i;
    }
    EXPECT_EQ(batch.drain(), std::nullopt);
    EXPECT_EQ(done.load(), 12);
    EXPECT_LE(batch.mostThreadsAtOnce(), 8);
  }
  EXPECT_GE(mostBig.load(), 1);
  EXPECT_LE(mostBig.load(), blobs::kBigSealsAtOnce);
}

}  // namespace
