// Movie compression during an attachment import: the sheet, what is added, Cancel and failures.

#include "AttachmentTestSupport.h"

#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>

namespace brimwald::test {
namespace {

// Gives tests a fake export service whose jobs end only when a test calls finish(), so the states
// between start and end can be checked without real encoding.
class VideoCompressionTest : public EditorFixture {
 protected:
  void SetUp() override {
    EditorFixture::SetUp();
    video_ = std::make_shared<FakeVideoService>();
  }
  // Alternates between the task queue and the Qt event loop until the condition holds, because an
  // import moves through both. The condition is evaluated repeatedly, and once more after the
  // loop, so it must have no side effects. A timeout is recorded as a failure but does not stop
  // the calling test.
  void pumpUntil(const std::function<bool()>& done, qint64 limitMs = 60'000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limitMs) {
      if (queue_->runPending() == 0) queue_->waitForTask(20);
      QCoreApplication::processEvents();
      // Deferred deletions are not delivered by processEvents() when no event loop is running, so
      // objects released with deleteLater() would otherwise stay alive.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_TRUE(done()) << "timed out";
  }
  NoteViewController& editor(std::shared_ptr<VideoExportService> service) {
    NoteViewController& e = makeEditor();
    e.show();
    // The service has to be in place before importAttachments() is called, as that call already
    // starts the exports.
    e.attachmentImporter()->setVideoExportService(std::move(service));
    return e;
  }
  QString path(const QString& name) const { return dir_.path() + "/" + name; }
  static QStringList names(const Paperclips& list) {
    QStringList out;
    for (const Paperclip& clip : list._items) out << clip.filename;
    return out;
  }
  void exportable(const QStringList& movies) {
    // Entries are keyed by the full path. A movie that is not entered here is treated as not
    // exportable, which one of the tests below relies on.
    for (const QString& m : movies) video_->measurements[m] = {true, 1000, 2000};
  }
  std::shared_ptr<FakeVideoService> video_;
};

TEST_F(VideoCompressionTest, OneMovieIsCompressedWithARisingBar) {
  const QString source = writeClip(path("Holiday.m4v"), 1280, 720, 50);
  NoteViewController& e = editor(VideoExportService::standard());
  e.attachmentImporter()->importAttachments({}, {}, {source}, false, false);
  VideoCompressor* compressor = e.attachmentImporter()->videoCompressor();
  ASSERT_NE(compressor, nullptr);
  // The sheet may be deleted while events are pumped. QPointer then turns null, so the later check
  // accepts a sheet that is gone as well as one that is hidden.
  QPointer<QDialog> sheet = compressor->sheet();
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(compressor->message(), "Compressing Video");
  auto* bar = sheet->findChild<QProgressBar*>("compressionProgress");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->value(), 0);
  std::vector<int> values;
  // Connected after the starting value was checked, so the list holds just the changes made during
  // the export.
  QObject::connect(bar, &QProgressBar::valueChanged, [&](int v) { values.push_back(v); });
  // Taken now because the compressor may be gone once the import has ended.
  const QString folder = compressor->exportFolder();
  pumpUntil([&] { return !e.paperclips()->_items.empty(); });
  EXPECT_FALSE(sheet && sheet->isVisible());
  ASSERT_FALSE(values.empty());
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_EQ(values.back(), bar ? 1000 : values.back());

  ASSERT_EQ(e.paperclips()->_items.size(), 1u);
  const Paperclip& clip = e.paperclips()->_items[0];
  EXPECT_EQ(clip.filename, "Holiday.m4v");
  EXPECT_EQ(clip.type, TypeIdentifiers::quickTimeMovie);
  ASSERT_TRUE(clip.data && clip.thumbnailData && clip.thumbnailLargeData);
  // A QuickTime file opens with a four-byte box size, then the box type "ftyp" and the major brand
  // "qt  ". The content is therefore a QuickTime movie although the clip keeps its .m4v name.
  EXPECT_EQ(clip.data->mid(4, 8), QByteArray("ftypqt  "));
  // The medium preset fits 640 x 360.
  const QString check = writeBytes(path("check.mov"), *clip.data);
  const MovieMeasurement measured = VideoExportService::standard()->measure(check);
  EXPECT_TRUE(measured.exportable);
  AVFormatContext* input = nullptr;
  ASSERT_GE(avformat_open_input(&input, QFile::encodeName(check).constData(), nullptr, nullptr), 0);
  avformat_find_stream_info(input, nullptr);
  const int v = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  ASSERT_GE(v, 0);
  // The 1280 x 720 source is halved in both directions, so its 16:9 shape is kept.
  EXPECT_EQ(input->streams[v]->codecpar->width, 640);
  EXPECT_EQ(input->streams[v]->codecpar->height, 360);
  avformat_close_input(&input);
  queue_->runPending();
  EXPECT_TRUE(e.dirty());
  EXPECT_FALSE(QDir(folder).exists() && !QDir(folder).isEmpty());
}

TEST_F(VideoCompressionTest, ThreeMoviesCountUpAndArriveWithTheImages) {
  const QStringList movies = {writeClip(path("a.mp4")), writeClip(path("b.mp4")), writeClip(path("c.mp4"))};
  exportable(movies);
  const QString picture = writePicture(path("pic.png"), Qt::magenta);
  NoteViewController& e = editor(video_);
  e.attachmentImporter()->importAttachments({}, {picture}, movies, false, true);
  VideoCompressor* compressor = e.attachmentImporter()->videoCompressor();
  ASSERT_NE(compressor, nullptr);
  EXPECT_EQ(compressor->message(), "Compressing Video 1 of 3");
  auto* bar = compressor->sheet()->findChild<QProgressBar*>("compressionProgress");
  // A maximum of 0 makes QProgressBar show a busy indicator instead of a percentage, unlike the
  // single movie, whose bar counts up.
  EXPECT_EQ(bar->maximum(), 0);  // spins
  // All three exports exist from the start, while the message counts how many have finished. The
  // true passed last to the import goes with the 960 x 540 preset here.
  ASSERT_EQ(video_->jobs.size(), 3u);
  EXPECT_EQ(video_->jobs[0]->preset, VideoPreset::high960x540);
  EXPECT_NE(video_->jobs[0]->output, video_->jobs[1]->output);
  EXPECT_TRUE(video_->jobs[0]->output.endsWith("_video.mov"));

  video_->finish(0, VideoExportResult::Status::completed);
  pumpUntil([&] { return compressor->videoNumber() == 2; });
  EXPECT_EQ(compressor->message(), "Compressing Video 2 of 3");
  // Saves a picture of the sheet only when the environment variable names a folder. No check
  // depends on it.
  if (const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS"); !folder.isEmpty()) {
    compressor->sheet()->grab().save(folder + "/compression-sheet.png");
  }
  video_->finish(1, VideoExportResult::Status::completed);
  pumpUntil([&] { return compressor->videoNumber() == 3; });
  EXPECT_EQ(compressor->message(), "Compressing Video 3 of 3");
  EXPECT_TRUE(e.paperclips()->_items.empty());  // all together, at the end
  video_->finish(2, VideoExportResult::Status::completed);
  pumpUntil([&] { return e.paperclips()->_items.size() == 4; });
  // Images come first and the movies follow in the order in which they were passed.
  EXPECT_EQ(names(*e.paperclips()), (QStringList{"pic.png", "a.mp4", "b.mp4", "c.mp4"}));
}

TEST_F(VideoCompressionTest, CancelAddsNothingAndLeavesNoFile) {
  const QStringList movies = {writeClip(path("a.mp4")), writeClip(path("b.mp4"))};
  exportable(movies);
  QStringList pictures;
  for (const char* name : {"1.png", "2.png", "3.png"}) pictures << writePicture(path(name), Qt::darkCyan);
  NoteViewController& e = editor(video_);
  e.attachmentImporter()->importAttachments({}, pictures, movies, false, false);
  VideoCompressor* compressor = e.attachmentImporter()->videoCompressor();
  ASSERT_NE(compressor, nullptr);
  const QString folder = compressor->exportFolder();
  QTest::mouseClick(compressor->sheet()->findChild<QPushButton*>("compressionCancel"), Qt::LeftButton);
  ASSERT_EQ(video_->jobs.size(), 2u);
  // One click must reach both jobs, not just the one that the message is counting.
  EXPECT_TRUE(video_->jobs[0]->cancelled && video_->jobs[1]->cancelled);
  // The cancelled exports end later, each with a partial file that goes.
  video_->finish(0, VideoExportResult::Status::cancelled);
  video_->finish(1, VideoExportResult::Status::cancelled);
  pumpUntil([&] { return e.attachmentImporter()->pendingBatches() == 0; });
  pumpUntil([&] { return !QDir(folder).exists(); });
  // Nothing can be waited for when nothing should happen, so twenty more rounds give a late task
  // the chance to add a clip wrongly before the checks.
  for (int i = 0; i < 20; ++i) {
    queue_->runPending();
    QCoreApplication::processEvents();
  }
  EXPECT_TRUE(e.paperclips()->_items.empty());
  EXPECT_FALSE(e.dirty());
}

TEST_F(VideoCompressionTest, AFailedExportAttachesNothingPartialAndSaysWhy) {
  const QString movie = writeClip(path("Broken.mp4"));
  exportable({movie});
  const QString picture = writePicture(path("pic.png"), Qt::darkRed);
  NoteViewController& e = editor(video_);
  e.attachmentImporter()->importAttachments({}, {picture}, {movie}, false, false);
  VideoCompressor* compressor = e.attachmentImporter()->videoCompressor();
  ASSERT_NE(compressor, nullptr);
  video_->finish(0, VideoExportResult::Status::failed, "the encoder gave up");
  // Checked without pumping, so the partial file has to be removed as part of handling the failure
  // and not in a later task.
  EXPECT_FALSE(QFile::exists(video_->jobs[0]->output));
  EXPECT_TRUE(compressor->message().contains("the encoder gave up")) << compressor->message().toStdString();
  auto* goOn = compressor->sheet()->findChild<QPushButton*>("compressionContinue");
  ASSERT_NE(goOn, nullptr);
  EXPECT_FALSE(goOn->isHidden());
  // The answer is set up before the click, since the alert may come up while the click or the
  // pumping is still running.
  alerts_->answerAlert(kAlertFirstButtonReturn, false, "could not be attached");
  QTest::mouseClick(goOn, Qt::LeftButton);
  pumpUntil([&] { return e.attachmentImporter()->pendingBatches() == 0; });
  EXPECT_EQ(names(*e.paperclips()), QStringList{"pic.png"});
}

TEST_F(VideoCompressionTest, AnUnexportableMovieBesideImagesStillAddsTheImages) {
  const QString movie = writeSparse(path("odd.mov"), 5000);  // not measured as exportable
  const QString picture = writePicture(path("pic.png"), Qt::darkBlue);
  NoteViewController& e = editor(video_);
  alerts_->answerAlert(kAlertFirstButtonReturn, false, "could not be attached");
  e.attachmentImporter()->importAttachments({}, {picture}, {movie}, false, false);
  // Waits for both, because the batch and the compressor with its sheet end separately.
  pumpUntil([&] { return e.attachmentImporter()->pendingBatches() == 0 && !e.attachmentImporter()->videoCompressor(); });
  EXPECT_TRUE(video_->jobs.empty());
  EXPECT_TRUE(alerts_->shownAlerts().back().informative.contains("odd.mov"));
  EXPECT_EQ(names(*e.paperclips()), QStringList{"pic.png"});
  EXPECT_EQ(e.attachmentImporter()->videoCompressor(), nullptr);  // its sheet ended and it went
}

TEST_F(VideoCompressionTest, AnotherNoteShownCancelsTheCompressionAndNamesTheMovie) {
  const QString movie = writeClip(path("Late.mp4"));
  exportable({movie});
  NoteViewController& e = editor(video_);
  e.attachmentImporter()->importAttachments({}, {}, {movie}, false, false);
  ASSERT_EQ(video_->jobs.size(), 1u);
  alerts_->answerAlert(kAlertFirstButtonReturn, false, "another note");
  // Leaves the note while its export is still running. The job must be cancelled within this call,
  // but the batch ends only after the fake reports the cancellation below.
  e.clearRepresentedNote(true);
  EXPECT_TRUE(video_->jobs[0]->cancelled);
  video_->finish(0, VideoExportResult::Status::cancelled);
  pumpUntil([&] { return e.attachmentImporter()->pendingBatches() == 0; });
  queue_->runPending();
  ASSERT_FALSE(alerts_->shownAlerts().empty());
  EXPECT_TRUE(alerts_->shownAlerts().back().informative.contains("Late.mp4"));
  EXPECT_TRUE(e.paperclips()->_items.empty());
  EXPECT_FALSE(e.dirty());
}

TEST(VideoPresetTest, Estimates) {
  // This test runs without the fixture, so it makes its own folder. The UUID keeps runs at the
  // same time apart, and the folder is removed at the end.
  const QString dir = QDir::tempPath() + "/brimwald-preset-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
  QDir().mkpath(dir);
  const QString clip = writeClip(dir + "/two.mp4", 320, 180, 50);  // two seconds
  const MovieMeasurement m = VideoExportService::standard()->measure(clip);
  EXPECT_TRUE(m.exportable);
  // Estimates are in bytes: two seconds at 1,200,000 bits per second give 300,000, and at
  // 3,500,000 they give 875,000. The tolerances leave room for a clip length that is not exactly
  // two seconds.
  EXPECT_NEAR(double(m.mediumEstimate), 2.0 * 1'200'000 / 8, 20'000);
  EXPECT_NEAR(double(m.highEstimate), 2.0 * 3'500'000 / 8, 60'000);
  // A file that does not exist is reported as not exportable, so callers need no separate check
  // for it.
  EXPECT_FALSE(VideoExportService::standard()->measure(dir + "/missing.mp4").exportable);
  QDir(dir).removeRecursively();
}

}  // namespace
}  // namespace brimwald::test
