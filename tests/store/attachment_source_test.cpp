// Paperclips whose bytes are still in the user's file: the save seals them straight from the
// file, refuses a file that is gone or changes while it is read, and leaves nothing behind.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/AttachmentSource.h"
#include "store/SaveTestSupport.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

using T = SaveTransactionType;

const QString kNote = "Note-EEEEEEEE-0000-0000-0000-000000000001";
const QString kAttachment = "Attachment-EEEEEEEE-0000-0000-0000-000000000001";

// The generator state is local and starts from a fixed seed, so equal sizes give equal bytes, and
// a shorter result is a prefix of a longer one. The first step wraps modulo 2^32 to 87628868,
// whose top byte makes data[0] equal to 5.
QByteArray patterned(qint64 size) {
  QByteArray data(size, Qt::Uninitialized);
  quint32 state = 12345;
  for (qint64 i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods,
    // which could hide a swapped or repeated chunk.
    data[i] = char(state >> 24);
  }
  return data;
}

// WriteOnly truncates, so shorter data leaves no tail of an earlier file. A folder at the path
// makes the open fail and the result false. The file is closed when the function returns, so
// callers can reopen or rename it at once.
bool writeWhole(const QString& path, const QByteArray& data) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

class AttachmentSourceSave : public SaveFixture {
 protected:
  void SetUp() override {
    SaveFixture::SetUp();
    ASSERT_TRUE(sourceFolder_.isValid());
    sourcePath = sourceFolder_.filePath("movie.mov");
    contents = patterned(3 * 1024 * 1024 + 5);  // a few stream chunks and a partial one
    ASSERT_TRUE(writeWhole(sourcePath, contents));
  }

  // The clip holds its two thumbnails in memory, but its main bytes only through the source. The
  // source is described at this call, so the file must exist now; tests that alter or remove it do
  // so afterwards.
  Paperclip fileBacked() {
    Paperclip clip(kAttachment, "movie.mov", "com.apple.quicktime-movie", std::nullopt, QByteArray("small"),
                   QByteArray("large"), PaperclipStatus::new_);
    clip.source = AttachmentSource::describe(sourcePath);
    EXPECT_TRUE(clip.source.has_value());
    return clip;
  }

  // Every file of the attachment folder, hidden ones included.
  QStringList attachmentFolder() const {
    // Without QDir::Hidden, leftovers whose names start with a dot would go unnoticed. Sorting by
    // name lets callers compare with a fixed list.
    return QDir(store->attachmentDirectoryURL()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
  }

  QString sourcePath;
  QByteArray contents;

 private:
  QTemporaryDir sourceFolder_;
};

TEST_F(AttachmentSourceSave, FileBackedPaperclipIsStoredByteIdenticalByAddAndUpdate) {
  for (const bool update : {false, true}) {
    SCOPED_TRACE(update ? "update" : "add");
    // Both rounds share one store, so the update round takes identifiers ending in 0002 and the
    // files of both can be counted at the end. The replacement works in place, hence the copy of
    // the constant.
    const QString note = update ? QString(kNote).replace("0001", "0002") : kNote;
    const QString attachment = update ? QString(kAttachment).replace("0001", "0002") : kAttachment;
    Paperclip clip = fileBacked();
    clip.identifier = attachment;
    if (update) {
      // The note is first saved without a paperclip, so the attachment arrives only with the
      // update, which names the content the first save created.
      ASSERT_TRUE(save({SaveTransaction(T::addNotePackage, makePackage(makeNote(note, kUnfiled), "body"))}));
      const auto content = store->contentForNote(note);
      ASSERT_TRUE(content.has_value());
      ASSERT_TRUE(save({SaveTransaction(T::updateNotePackage,
                                        makePackage(makeNote(note, kUnfiled), "body 2", content->identifier, {clip}))}));
    } else {
      ASSERT_TRUE(
          save({SaveTransaction(T::addNotePackage, makePackage(makeNote(note, kUnfiled), "body", {}, {clip}))}));
    }
    const auto stored = store->attachmentData(attachment);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), contents.size());
    // Compared as a plain bool, so a mismatch doesn't print megabytes of binary data.
    EXPECT_TRUE(*stored == contents);
    EXPECT_EQ(store->thumbnailDataForAttachment(attachment), std::optional<QByteArray>("small"));
    EXPECT_EQ(store->thumbnailLargeDataForAttachment(attachment), std::optional<QByteArray>("large"));
    const auto row = store->attachmentWithIdentifier(attachment);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->noteIdentifier, note);
    // The same bytes as the whole-buffer seal: the file opens with the plain decrypt too.
    EXPECT_EQ(openFile(fileOf(attachment)), std::optional<QByteArray>(contents));
  }
  // Nothing but the two attachments' files: no pending or temporary file is left.
  const QString second = QString(kAttachment).replace("0001", "0002");
  EXPECT_EQ(attachmentFolder(), (QStringList{kAttachment, kAttachment + ".thumb", kAttachment + ".thumbLarge", second,
                                             second + ".thumb", second + ".thumbLarge"}));
}

TEST_F(AttachmentSourceSave, OutsideAWriteTheFileTakesItsPlaceWhole) {
  const auto source = AttachmentSource::describe(sourcePath);
  ASSERT_TRUE(source.has_value());
  ASSERT_TRUE(store->writeAttachmentFilesFromSource(*source, "s", "l", kAttachment));
  EXPECT_EQ(store->attachmentData(kAttachment), std::optional<QByteArray>(contents));
  ASSERT_TRUE(QFile::remove(sourcePath));
  // The description outlives the file, so this call fails only when it comes to read it. The
  // attachment stored by the first call must survive that failure intact.
  EXPECT_FALSE(store->writeAttachmentFilesFromSource(*source, "s", "l", kAttachment));
  EXPECT_EQ(store->attachmentData(kAttachment), std::optional<QByteArray>(contents));
  EXPECT_EQ(attachmentFolder(), (QStringList{kAttachment, kAttachment + ".thumb", kAttachment + ".thumbLarge"}));
}

TEST_F(AttachmentSourceSave, ASourceGoneBeforeTheSaveFailsItWholeAndLeavesNoFile) {
  const struct {
    const char* what;
    // A failed ASSERT inside one of these functions leaves only that function, not the loop that
    // calls it.
    std::function<void(const QString&)> change;
  } cases[] = {
      {"removed", [](const QString& path) { ASSERT_TRUE(QFile::remove(path)); }},
      {"replaced by a folder",
       [](const QString& path) {
         ASSERT_TRUE(QFile::remove(path));
         ASSERT_TRUE(QDir().mkdir(path));
       }},
      {"replaced by a pipe",
       [](const QString& path) {
         ASSERT_TRUE(QFile::remove(path));
         // Opening a pipe for reading normally blocks until a writer appears, and none does here:
         // the case finishes only if the source is refused without waiting.
         ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
       }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    // Each round needs a regular file again before the clip is described. A folder at the path
    // makes the write fail, so that case is let through here and replaced below.
    ASSERT_TRUE(writeWhole(sourcePath, contents) || QFileInfo(sourcePath).isDir());
    if (QFileInfo(sourcePath).isDir()) {
      ASSERT_TRUE(QDir().rmdir(sourcePath));
      ASSERT_TRUE(writeWhole(sourcePath, contents));
    }
    const Paperclip clip = fileBacked();
    test.change(sourcePath);
    EXPECT_FALSE(clip.bytes().has_value());
    forgetRecorded();
    EXPECT_FALSE(save({SaveTransaction(T::addNotePackage, makePackage(makeNote(kNote, kUnfiled), "body", {}, {clip}))}));
    EXPECT_FALSE(store->noteWithIdentifier(kNote).has_value());
    EXPECT_FALSE(store->attachmentWithIdentifier(kAttachment).has_value());
    EXPECT_EQ(attachmentFolder(), QStringList());
    // The note's body belongs to the same save, so its content file must be absent too, even under
    // a hidden pending name.
    EXPECT_TRUE(QDir(store->contentDirectoryURL()).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty());
    // A folder needs rmdir, while a pipe is unlinked like a file. In the "removed" case there is
    // nothing to delete, and the result is ignored.
    QFileInfo(sourcePath).isDir() ? void(QDir().rmdir(sourcePath)) : void(QFile::remove(sourcePath));
  }
}

TEST_F(AttachmentSourceSave, ASourceChangedSinceTheImportIsStoredAsItIsAtTheSave) {
  const Paperclip clip = fileBacked();
  // 1006 bytes against the 3145733 described: a difference from the time of the import is
  // accepted, and only a change during the read is refused.
  const QByteArray now = patterned(1000) + "edited";
  ASSERT_TRUE(writeWhole(sourcePath, now));
  EXPECT_EQ(clip.bytes(), std::optional<QByteArray>(now));
  ASSERT_TRUE(save({SaveTransaction(T::addNotePackage, makePackage(makeNote(kNote, kUnfiled), "body", {}, {clip}))}));
  EXPECT_EQ(store->attachmentData(kAttachment), std::optional<QByteArray>(now));
}

TEST_F(AttachmentSourceSave, InMemoryBytesWinOverASource) {
  Paperclip clip = fileBacked();
  clip.data = QByteArray("in memory");
  // With the file gone, any attempt to read the source would fail the save.
  ASSERT_TRUE(QFile::remove(sourcePath));
  EXPECT_EQ(clip.bytes(), std::optional<QByteArray>("in memory"));
  ASSERT_TRUE(save({SaveTransaction(T::addNotePackage, makePackage(makeNote(kNote, kUnfiled), "body", {}, {clip}))}));
  EXPECT_EQ(store->attachmentData(kAttachment), std::optional<QByteArray>("in memory"));
}

// A file that changes while it is read is never taken, whatever the change.
TEST(AttachmentSourceRead, AFileChangedDuringTheReadIsRefused) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString path = folder.filePath("source");
  const QByteArray original = patterned(256 * 1024);
  const struct {
    const char* what;
    std::function<void()> change;
    attachmentsource::ReadResult expected;
  } cases[] = {
      {"nothing", [] {}, attachmentsource::ReadResult::ok},
      {"appended",
       [&] {
         QFile file(path);
         ASSERT_TRUE(file.open(QIODevice::Append));
         file.write("more");
       },
       attachmentsource::ReadResult::changed},
      {"truncated", [&] { ASSERT_TRUE(QFile::resize(path, 1000)); }, attachmentsource::ReadResult::changed},
      {"rewritten in place with the same size",
       [&] {
         // ReadWrite keeps the length, and offset 10 lies in the half already read, so neither the
         // size nor the bytes still to come reveal the edit.
         QFile file(path);
         ASSERT_TRUE(file.open(QIODevice::ReadWrite));
         file.seek(10);
         file.write("x");
         // Closed before the times are set, since a later flush would update the modification time
         // again.
         file.close();
         // The access time is left alone and the modification time set to 12345 seconds after the
         // epoch, so it differs however coarse the file system's clock is.
         struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
       },
       attachmentsource::ReadResult::changed},
      {"replaced by another file",
       [&] {
         // The replacement has the same bytes and size, and the open handle still reads the old
         // file; what differs is which file the path names.
         ASSERT_TRUE(writeWhole(path + ".new", original));
         ASSERT_EQ(::rename(QFile::encodeName(path + ".new").constData(), QFile::encodeName(path).constData()), 0);
       },
       attachmentsource::ReadResult::changed},
      {"removed", [&] { ASSERT_TRUE(QFile::remove(path)); }, attachmentsource::ReadResult::missing},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    ASSERT_TRUE(writeWhole(path, original));
    QByteArray read;
    // The change falls between two reads: 131072 of the 262144 bytes are taken before it and the
    // rest after it. The callback returns the number of bytes it consumed.
    const auto result = attachmentsource::readUnchanged(path, [&](QIODevice& in) -> std::optional<qint64> {
      read = in.read(original.size() / 2);
      test.change();
      read += in.readAll();
      return read.size();
    });
    EXPECT_EQ(result, test.expected);
  }
  // Without a file at the path from the start, the result is missing as well, though this callback
  // would report success with zero bytes.
  EXPECT_EQ(attachmentsource::readUnchanged(folder.filePath("none"), [](QIODevice&) { return std::optional<qint64>(0); }),
            attachmentsource::ReadResult::missing);
}

}  // namespace
