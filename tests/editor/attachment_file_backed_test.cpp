// Large files stay in the user's file until the save: no copy in memory, the stored
// attachment is the file byte for byte, and a file gone before the save is named and taken out.

#include "AttachmentTestSupport.h"

#include <QDir>
#include <QRandomGenerator>

#include "foundation/PrivateTemporaryFolder.h"
#include "kit/Thumbnails.h"

namespace brimwald::test {
namespace {

class AttachmentFileBackedTest : public EditorFixture {
 protected:
  NoteViewController& editor() {
    NoteViewController& made = makeEditor();
    made.attachmentImporter()->setVideoExportService(nullptr);
    return made;
  }
  void settle(NoteViewController& editor) {
    QElapsedTimer timer;
    timer.start();
    while (editor.attachmentImporter()->pendingBatches() > 0 && timer.elapsed() < 60'000) {
      if (queue_->runPending() == 0) queue_->waitForTask(20);
    }
    ASSERT_EQ(editor.attachmentImporter()->pendingBatches(), 0);
    queue_->runPending();
  }
  QString path(const QString& name) const { return dir_.path() + "/" + name; }
  QByteArray readAll(const QString& file) const {
    QFile in(file);
    EXPECT_TRUE(in.open(QIODevice::ReadOnly));
    return in.readAll();
  }
  // Every file of the store's attachment folder, hidden ones included.
  QStringList attachmentFolder() const {
    return QDir(store_->attachmentDirectoryURL()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
  }
};

TEST_F(AttachmentFileBackedTest, LargeFilesAreNotReadIntoMemoryAndAreStoredByteIdentical) {
  // A sparse file with a few marks, so that an offset or a lost chunk shows.
  const qint64 size = 64 * 1024 * 1024 + 3;
  const QString big = writeSparse(path("Backup.bin"), size);
  {
    QFile file(big);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    for (const qint64 at : {qint64(0), size / 2 + 1, size - 16}) {
      file.seek(at);
      file.write("mark" + QByteArray::number(at));
    }
  }
  ASSERT_EQ(QFileInfo(big).size(), size);
  const QString small = writeBytes(path("Small.bin"), QByteArray(AttachmentImporter::kInMemoryAttachmentLimit, 's'));
  // Dropped files live in a private temporary folder that may go before the save.
  PrivateTemporaryFolder dropFolder(kDropFolderPrefix);
  ASSERT_TRUE(dropFolder.isValid());
  const QString dropped = writeSparse(dropFolder.path() + "/Dropped.bin", 16 * 1024 * 1024);
  NoteViewController& editor = this->editor();
  editor.attachmentImporter()->importAttachments({big, small, dropped}, {}, {}, true, false);
  settle(editor);
  ASSERT_EQ(editor.paperclips()->_items.size(), 3u);
  const Paperclip& fileBacked = editor.paperclips()->_items[0];
  EXPECT_EQ(fileBacked.filename, "Backup.bin");
  EXPECT_FALSE(fileBacked.data.has_value());
  ASSERT_TRUE(fileBacked.source.has_value());
  EXPECT_EQ(fileBacked.source->path, big);
  EXPECT_EQ(fileBacked.source->size, size);
  EXPECT_TRUE(fileBacked.thumbnailData && fileBacked.thumbnailLargeData);
  // Files up to the limit are read as before.
  for (const size_t i : {size_t(1), size_t(2)}) {
    const Paperclip& inMemory = editor.paperclips()->_items[i];
    SCOPED_TRACE(inMemory.filename.toStdString());
    EXPECT_TRUE(inMemory.data.has_value());
    EXPECT_FALSE(inMemory.source.has_value());
  }

  const QString identifier = fileBacked.identifier;
  ASSERT_EQ(editor.saveNote().outcome, SaveOutcome::saved);
  const auto stored = store_->attachmentData(identifier);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), size);
  EXPECT_TRUE(*stored == readAll(big));
}

TEST_F(AttachmentFileBackedTest, LargePicturesGetThumbnailsFromAScaledDecode) {
  // Noise does not compress: a PNG above the in-memory limit.
  QImage noise(2000, 1600, QImage::Format_RGB32);
  QRandomGenerator random(7);
  for (int y = 0; y < noise.height(); ++y) {
    auto* line = reinterpret_cast<quint32*>(noise.scanLine(y));
    for (int x = 0; x < noise.width(); ++x) line[x] = 0xff000000u | (random.generate() & 0xffffffu);
  }
  const QString picture = path("Noise.png");
  ASSERT_TRUE(noise.save(picture));
  ASSERT_GT(QFileInfo(picture).size(), AttachmentImporter::kInMemoryAttachmentLimit);

  NoteViewController& editor = this->editor();
  editor.attachmentImporter()->importAttachments({}, {picture}, {}, true, false);
  settle(editor);
  ASSERT_EQ(editor.paperclips()->_items.size(), 1u);
  const Paperclip& clip = editor.paperclips()->_items[0];
  EXPECT_FALSE(clip.data.has_value());
  EXPECT_EQ(clip.type, TypeIdentifiers::png);
  ASSERT_TRUE(clip.thumbnailData && clip.thumbnailLargeData);
  // The sizes of thumbnails made from the whole picture in memory, give or take a rounding.
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "large" : "small");
    const auto whole = thumbnailForImageData(readAll(picture), "png", large);
    ASSERT_TRUE(whole.has_value());
    const QSize expected = QImage::fromData(whole->jpegData).size();
    const QSize made = QImage::fromData(large ? *clip.thumbnailLargeData : *clip.thumbnailData).size();
    EXPECT_EQ(made.width(), large ? 1536 : 512);
    EXPECT_EQ(made.width(), expected.width());
    EXPECT_NEAR(made.height(), expected.height(), 1);
  }
  // The viewer and export read the bytes through the paperclip.
  EXPECT_EQ(clip.bytes(), std::optional<QByteArray>(readAll(picture)));
}

TEST_F(AttachmentFileBackedTest, AFileGoneBeforeTheSaveIsNamedTakenOutAndNothingIsHalfWritten) {
  const QString gone = writeSparse(path("Movie Draft.bin"), 32 * 1024 * 1024);
  const QString kept = writeSparse(path("Kept.bin"), 32 * 1024 * 1024);
  NoteViewController& editor = this->editor();
  editor.attachmentImporter()->importAttachments({gone, kept}, {}, {}, true, false);
  settle(editor);
  ASSERT_EQ(editor.paperclips()->_items.size(), 2u);
  const QString keptIdentifier = editor.paperclips()->_items[1].identifier;
  const QStringList before = attachmentFolder();
  ASSERT_TRUE(QFile::remove(gone));

  alerts_->answerAlert(kAlertFirstButtonReturn, false, "taken out of the note");
  // The rest of the note saves at once.
  ASSERT_EQ(editor.saveNote().outcome, SaveOutcome::saved);
  queue_->runPending();
  ASSERT_EQ(alerts_->shownAlerts().size(), 1u);
  EXPECT_TRUE(alerts_->shownAlerts()[0].informative.contains("Movie Draft.bin"));
  EXPECT_FALSE(alerts_->shownAlerts()[0].informative.contains("Kept.bin"));
  ASSERT_EQ(editor.paperclips()->_items.size(), 1u);
  EXPECT_EQ(editor.paperclips()->_items[0].filename, "Kept.bin");
  EXPECT_FALSE(editor.dirty());
  ASSERT_TRUE(editor.representedNoteIdentifier().has_value());
  EXPECT_EQ(store_->attachmentIdentifiersForNote(*editor.representedNoteIdentifier()), QStringList{keptIdentifier});
  EXPECT_EQ(store_->attachmentData(keptIdentifier)->size(), 32 * 1024 * 1024);
  QStringList expected = before + QStringList{keptIdentifier, keptIdentifier + ".thumb", keptIdentifier + ".thumbLarge"};
  expected.sort();
  EXPECT_EQ(attachmentFolder(), expected);  // no pending, temporary or partial file
}

TEST_F(AttachmentFileBackedTest, AnEditorClosedAfterTheFileWentStillSavesTheRestOfTheNote) {
  const QString gone = writeSparse(path("Gone.bin"), 32 * 1024 * 1024);
  NoteViewController& editor = this->editor();
  editor.attachmentImporter()->importAttachments({gone}, {}, {}, true, false);
  settle(editor);
  ASSERT_EQ(editor.paperclips()->_items.size(), 1u);
  ASSERT_TRUE(QFile::remove(gone));
  editors_.clear();  // the editor saves as it goes
  queue_->runPending();
  EXPECT_EQ(store_->allNotesResults()->count(), 1);
  EXPECT_TRUE(store_->allAttachments().empty());
  EXPECT_TRUE(attachmentFolder().isEmpty());
}

}  // namespace
}  // namespace brimwald::test
