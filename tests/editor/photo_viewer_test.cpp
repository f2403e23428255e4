// The attachment viewer: paging, deleting, saving a copy, and what it leaves on disk.

#include "AttachmentTestSupport.h"
#include "kit/KitFixtures.h"
#include "kit/PdfSamples.h"

#include "editor/AttachmentPreviewCard.h"
#include "editor/MediaBackendCheck.h"
#include "editor/MediaView.h"
#include "editor/PdfPageView.h"
#include "editor/PhotoWindowController.h"
#include "kit/ScaleImageView.h"

#include <QBuffer>
#include <QDirIterator>
#include <QLabel>
#include <QScreen>
#include <QSignalSpy>
#include <QToolButton>

#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace brimwald::test {
namespace {

// Encodes a picture in memory, with no file involved. A white block covers the middle third: at
// the default 480 by 320 it starts at (160, 106) and is 160 by 107. The painter ends before the
// save, so that all the drawing is in the image when it is encoded.
QByteArray png(QColor colour, QSize size = {480, 320}) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(colour);
  QPainter painter(&image);
  painter.fillRect(QRect(QPoint(size.width() / 3, size.height() / 3), size / 3), Qt::white);
  painter.end();
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return data;
}

// The identifier stands in for a missing name, and the same grey 64 by 64 thumbnail goes in both
// picture slots, so a test that must recognise the still or the thumbnail builds its own Paperclip
// instead. The status is existing, as for an attachment the note already had.
Paperclip item(const QString& id, const QString& type, QByteArray data, const QString& name = {}) {
  const QByteArray thumb = png(Qt::gray, {64, 64});
  return Paperclip(id, name.isEmpty() ? id : name, type, std::move(data), thumb, thumb, PaperclipStatus::existing);
}

// Holds one viewer window at a time, with counters for what the viewer reports to the outside:
// deletion notifications and requests to close. Time passes only as far as a test moves it with
// advance(), except where a test waits on real events through qWaitFor.
class PhotoViewerTest : public EditorFixture {
 protected:
  void SetUp() override {
    EditorFixture::SetUp();
    // These are fallback values; a test that wants deletion without a question sets the first key
    // to false before it acts.
    defaults_->registerDefaults({{"ShowPhotoDeletionConfirmation", true}, {"UsePhotoWindowAutoSaveName", false}});
    observer_ = NotificationCenter::defaultCenter().addObserver(kPhotoViewerAttachmentDeletedNotification,
                                                                [this](const Notification&) { ++deletedPosts_; });
  }
  void TearDown() override {
    // The observer's callback holds this fixture, so its token is let go first, before the window
    // and the base fixture are taken down.
    observer_ = {};
    // A test may have deleted the window itself. The QPointer is null by then, and deleting null
    // does nothing.
    delete window_.data();
    EditorFixture::TearDown();
  }

  // Makes a new window on each call and forgets the previous one without deleting it, so a test
  // that opens several deletes window_ at the end of each round. The returned reference lives no
  // longer than that window. Without a loader the viewer has just the bytes the list carries.
  PhotoViewController& open(std::shared_ptr<Paperclips> list, int index,
                            PhotoViewController::DataLoader loader = nullptr, QRect frame = QRect(100, 100, 640, 480)) {
    window_ = new PhotoWindowController;
    // The viewer only asks to be closed; closing the window is the caller's part. The count lets a
    // test tell a request from the viewer apart from its own call to close().
    window_->showAttachments(std::move(list), index, frame, *defaults_, std::move(loader), [this] {
      ++closes_;
      window_->close();
    });
    // Geometry, visibility and focus mean little until the window is on the screen, so each test
    // starts from an exposed window.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_));
    return *window_->viewController();
  }
  // Identifiers count from one while indexes count from zero: index 1 is Attachment-2. The colours
  // repeat after four, so the fifth picture has the first colour again.
  static std::shared_ptr<Paperclips> pictures(int count) {
    auto list = std::make_shared<Paperclips>();
    const QColor colours[] = {QColor(200, 60, 60), QColor(60, 160, 60), QColor(60, 90, 200), Qt::darkYellow};
    for (int i = 0; i < count; ++i) {
      list->append(item(QString("Attachment-%1").arg(i + 1), TypeIdentifiers::png, png(colours[i % 4])));
    }
    return list;
  }
  // Looks the button up by object name in the current window; the result is null when no such
  // child exists, and the callers here use it without a check.
  QToolButton* button(const char* name) const { return window_->findChild<QToolButton*>(name); }

  // Turns null by itself when the window is destroyed, which TearDown and the tests that close the
  // viewer rely on.
  QPointer<PhotoWindowController> window_;
  ObserverToken observer_;
  int deletedPosts_ = 0;
  int closes_ = 0;
};

TEST_F(PhotoViewerTest, TheOnlyAttachmentIsDeletedAndTheViewerClosesAQuarterSecondLater) {
  auto list = pictures(1);
  PhotoViewController& viewer = open(list, 0);
  EXPECT_FALSE(button("navigateForwardButton")->isVisible());
  EXPECT_FALSE(button("navigateBackButton")->isVisible());
  EXPECT_EQ(viewer.currentViewKind(), PhotoViewController::ViewKind::image);

  // The answer is queued before the key press, since the question is asked and answered while the
  // deletion is being handled. The first button confirms.
  alerts_->answerAlert(kAlertFirstButtonReturn, false, "Delete Photo");
  QTest::keyClick(viewer.placeholder(), Qt::Key_Backspace);
  queue_->runPending();
  // Confirming only schedules the removal. At 0.249 seconds the picture is still listed, and the
  // last 0.001 brings the clock to the quarter second at which it goes.
  EXPECT_EQ(list->visibleCount(), 1);
  advance(0.249);
  EXPECT_EQ(list->visibleCount(), 1);
  EXPECT_EQ(deletedPosts_, 0);
  advance(0.001);
  EXPECT_EQ(list->visibleCount(), 0);
  // The deleted attachment stays in the list with a changed status; only the visible count drops,
  // from 1 to 0. Code that walks _items directly therefore still meets it.
  EXPECT_EQ(list->_items[0].status, PaperclipStatus::deleted);
  EXPECT_EQ(deletedPosts_, 1);
  // Nothing is left to show, so the viewer asks once to be closed.
  EXPECT_EQ(closes_, 1);
  EXPECT_EQ(alerts_->shownAlerts()[0].informative, "Are you sure you want to delete this photo?");
}

// The first frame is the editor's bounds less a margin; from a narrow editor pane the window
// still opens large enough to see a picture, around the same centre and on the screen.
TEST_F(PhotoViewerTest, TheFirstFrameIsNeverASliver) {
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  struct Case {
    const char* name;
    QRect given;
    QRect expected;
  };
  const QPoint middle = screen.center();
  // The expected frames follow from a least size of 480 by 360. The narrow pane spans middle - 119
  // to middle + 120; widened to 480 it spans middle - 239 to middle + 240, the same centre, and
  // its height of 400 is enough already. At the right edge the wider frame would leave the screen,
  // so it moves left until its right side is the screen's again; its height grows from 300 to 360,
  // which moves the top from 100 to 70.
  const std::vector<Case> cases = {
      {"large enough", QRect(100, 100, 640, 480), QRect(100, 100, 640, 480)},
      {"a narrow editor pane", QRect(middle.x() - 119, 100, 240, 400), QRect(middle.x() - 239, 100, 480, 400)},
      {"at the screen's right edge", QRect(screen.right() - 99, 100, 100, 300),
       QRect(screen.right() - 479, 70, 480, 360)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    defaults_->set(QStringLiteral("UsePhotoWindowAutoSaveName"), false);
    open(pictures(1), 0, nullptr, c.given);
    EXPECT_EQ(window_->geometry(), c.expected);
    delete window_.data();
  }
}

TEST_F(PhotoViewerTest, DeletingMiddleKeepsTheIndexAndLastGoesBack) {
  defaults_->set("ShowPhotoDeletionConfirmation", false);
  struct Case {
    int shown;
    int indexAfter;
    const char* shownAfter;
  };
  // Removing index 1 of three leaves the index alone, and Attachment-3 moves into it. Removing
  // index 2, the last, leaves no item there, so the index steps back to 1, where Attachment-2 is.
  for (const Case& c : {Case{1, 1, "Attachment-3"}, Case{2, 1, "Attachment-2"}}) {
    SCOPED_TRACE(c.shown);
    auto list = pictures(3);
    PhotoViewController& viewer = open(list, c.shown);
    viewer.trashAction();
    advance(0.25);
    EXPECT_EQ(list->visibleCount(), 2);
    EXPECT_EQ(viewer.currentIndex(), c.indexAfter);
    EXPECT_EQ(list->visibleItemAtIndex(viewer.currentIndex())->identifier, c.shownAfter);
    EXPECT_EQ(closes_, 0);
    delete window_.data();
  }
  // With the confirmation switched off, neither round may have asked anything.
  EXPECT_TRUE(alerts_->shownAlerts().empty());
}

TEST_F(PhotoViewerTest, KeysPageAndStopAtTheEnds) {
  auto list = pictures(3);
  PhotoViewController& viewer = open(list, 0);
  QTest::keyClick(viewer.placeholder(), Qt::Key_Left);
  EXPECT_EQ(viewer.currentIndex(), 0);
  EXPECT_FALSE(button("navigateBackButton")->isEnabled());
  // Three presses for two possible steps: the index goes 0, 1, 2 and then stays at 2 instead of
  // wrapping to the start.
  QTest::keyClick(viewer.placeholder(), Qt::Key_Right);
  QTest::keyClick(viewer.placeholder(), Qt::Key_Right);
  QTest::keyClick(viewer.placeholder(), Qt::Key_Right);
  EXPECT_EQ(viewer.currentIndex(), 2);
  EXPECT_FALSE(button("navigateForwardButton")->isEnabled());
  EXPECT_TRUE(button("navigateBackButton")->isEnabled());
}

TEST_F(PhotoViewerTest, DeleteQuestionNamesPhotoForAPdfAndMovieForAMovie) {
  auto list = std::make_shared<Paperclips>();
  list->append(item("Attachment-P", TypeIdentifiers::pdf,
                    pdfPage({612, 792}, [](QPainter& painter) { painter.fillRect(QRect(0, 0, 100, 100), Qt::red); }),
                    "Plan.pdf"));
  // The bytes are no movie on purpose: the movie view is chosen by the declared type, and the
  // wording of the question follows it.
  list->append(item("Attachment-M", TypeIdentifiers::mpeg4, "not really a movie", "Trip.mp4"));
  PhotoViewController& viewer = open(list, 0);
  EXPECT_EQ(viewer.currentViewKind(), PhotoViewController::ViewKind::pdf);
  // The second button cancels, and the true ticks the box for not asking again. The second
  // question below appears only if that tick was ignored along with the cancelled deletion.
  alerts_->answerAlert(kAlertSecondButtonReturn, true);
  viewer.trashAction();
  viewer.navigateForward();
  EXPECT_EQ(viewer.currentViewKind(), PhotoViewController::ViewKind::movie);
  alerts_->answerAlert(kAlertSecondButtonReturn);
  viewer.trashAction();
  ASSERT_EQ(alerts_->shownAlerts().size(), 2u);
  EXPECT_EQ(alerts_->shownAlerts()[0].message, "Delete Photo");
  EXPECT_EQ(alerts_->shownAlerts()[1].message, "Delete Movie");
  // Cancel with the box ticked changes nothing.
  EXPECT_TRUE(defaults_->boolValue("ShowPhotoDeletionConfirmation"));
  // Well past the quarter second a removal waits, so one wrongly scheduled by a cancelled question
  // would have run by now.
  advance(1);
  EXPECT_EQ(list->visibleCount(), 2);
}

// True once the check has reached one of its two final states. The check runs a child process, so
// a test has to wait for this before it looks at hasPlayer().
bool backendAnswered() {
  const MediaBackendCheck::State state = MediaBackendCheck::shared().state();
  return state == MediaBackendCheck::State::available || state == MediaBackendCheck::State::unavailable;
}

TEST_F(PhotoViewerTest, SlidingAwayAndClosingPauseAMovie) {
  auto list = std::make_shared<Paperclips>();
  list->append(item("Attachment-M", TypeIdentifiers::mpeg4, "movie bytes", "Trip.mp4"));
  list->append(item("Attachment-P", TypeIdentifiers::png, png(Qt::red)));
  PhotoViewController& viewer = open(list, 0);
  // The same view is used again after paging forward and back, so the test relies on the viewer
  // keeping it alive while another attachment shows.
  auto* movie = qobject_cast<MediaView*>(viewer.currentView());
  ASSERT_NE(movie, nullptr);
  // Whatever this machine's back-end: the view has a player exactly when the check found one.
  ASSERT_TRUE(QTest::qWaitFor(backendAnswered, 120'000));
  EXPECT_EQ(movie->hasPlayer(), MediaBackendCheck::shared().state() == MediaBackendCheck::State::available);
  // This is called whether or not there is a player. Without one it must have no effect, so the
  // expectations that follow hold on either kind of machine.
  movie->play();
  viewer.navigateForward();
  EXPECT_FALSE(movie->isPlaying());
  viewer.navigateBack();
  movie->play();
  window_->close();
  EXPECT_FALSE(movie->isPlaying());
}

// Where the multimedia back-end cannot make a player (here: the check's child crashes, as
// GStreamer without its plug-ins does), a movie shows its picture and says it cannot play.
TEST_F(PhotoViewerTest, WithoutAMultimediaBackEndAMovieShowsItsPictureAndSaysSo) {
  MediaBackendCheck& check = MediaBackendCheck::shared();
  // The shell sends the signal to its own process, so the child ends by a crash and not with an
  // exit code. The program is set before the viewer opens, so that the movie view meets this check
  // and not the real one.
  check.setProgram(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("kill -SEGV $$")});
  // The check is shared by the whole process. A destructor puts the real program back even when an
  // ASSERT leaves the test early; otherwise later movie tests would go on getting the crashing
  // child.
  struct Restore {
    ~Restore() { MediaBackendCheck::shared().setProgram(MediaBackendCheck::defaultProgram()); }
  } restore;
  auto list = std::make_shared<Paperclips>();
  // Blue thumbnails instead of the grey ones from item(), so that the pixel read further down can
  // only match if the still is really drawn.
  list->append(Paperclip("Attachment-M", "Trip.mp4", TypeIdentifiers::mpeg4, "movie bytes", png(Qt::blue, {64, 48}),
                         png(Qt::blue, {64, 48}), PaperclipStatus::existing));
  list->append(item("Attachment-P", TypeIdentifiers::png, png(Qt::red)));
  PhotoViewController& viewer = open(list, 0);
  auto* movie = qobject_cast<MediaView*>(viewer.currentView());
  ASSERT_NE(movie, nullptr);
  auto* play = movie->findChild<QToolButton*>("playPauseButton");
  ASSERT_NE(play, nullptr);
  // A click while the check runs is only a wish.
  QTest::mouseClick(play, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return check.state() == MediaBackendCheck::State::unavailable; }, 120'000));
  EXPECT_FALSE(movie->hasPlayer());
  EXPECT_TRUE(movie->playbackUnavailable());
  EXPECT_FALSE(movie->isPlaying());
  EXPECT_FALSE(play->isVisible());
  auto* line = movie->findChild<QLabel*>("playbackUnavailableLabel");
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(line->isVisible());
  EXPECT_EQ(line->text(), "Trip.mp4\nMovie playback is not available on this computer.");
  // Asking again after the answer must not start anything either.
  movie->play();
  EXPECT_FALSE(movie->isPlaying());

  // The still is shown.
  if (const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS"); !folder.isEmpty()) {
    window_->grab().save(folder + "/movie-without-playback.png");
  }
  const QImage shot = movie->grab().toImage();
  // Samples the middle column in the upper part of the view: in a grab of 640 by 480 this is (320,
  // 130).
  const QColor still = shot.pixelColor(shot.width() / 2, shot.height() / 4 + 10);
  EXPECT_EQ(still, QColor(Qt::blue));

  // The viewer goes on working.
  viewer.navigateForward();
  EXPECT_EQ(viewer.currentViewKind(), PhotoViewController::ViewKind::image);
  window_->close();
}

// A short H.264 movie with AAC sound, as cameras and phones make them, in an MP4 or MOV file.
// False when this FFmpeg has no H.264 or AAC encoder.
bool writeH264AacMovie(const QString& path, const char* container) {
  // Sets up the muxer, opens both encoders, writes the header, feeds pictures and sound in step,
  // then flushes and writes the trailer. A failure at this first call leaves nothing to free;
  // after it, each failure only clears ok and runs on to the common clean-up at the end.
  AVFormatContext* format = nullptr;
  if (avformat_alloc_output_context2(&format, nullptr, container, QFile::encodeName(path).constData()) < 0) return false;
  const AVCodec* videoCodec = avcodec_find_encoder(AV_CODEC_ID_H264);
  const AVCodec* audioCodec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  // A missing encoder gives a null context, which clears ok below, and the function then returns
  // false.
  AVCodecContext* video = videoCodec ? avcodec_alloc_context3(videoCodec) : nullptr;
  AVCodecContext* audio = audioCodec ? avcodec_alloc_context3(audioCodec) : nullptr;
  AVStream* videoStream = avformat_new_stream(format, nullptr);
  AVStream* audioStream = avformat_new_stream(format, nullptr);
  bool ok = video && audio && videoStream && audioStream;
  if (ok) {
    video->width = 160;
    video->height = 120;
    video->pix_fmt = AV_PIX_FMT_YUV420P;
    video->time_base = AVRational{1, 25};
    video->framerate = AVRational{25, 1};
    audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
    audio->sample_rate = 44100;
    audio->bit_rate = 64000;
    audio->time_base = AVRational{1, 44100};
    av_channel_layout_default(&audio->ch_layout, 2);
    for (AVCodecContext* c : {video, audio}) {
      // MP4 and MOV keep the codec's set-up data in the file header instead of in the stream. The
      // encoder must know this before it is opened, because it produces that data on opening.
      if (format->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    // The order matters: the stream parameters are copied from encoders that are already open,
    // since opening fills in their set-up data.
    ok = avcodec_open2(video, videoCodec, nullptr) >= 0 && avcodec_open2(audio, audioCodec, nullptr) >= 0 &&
         avcodec_parameters_from_context(videoStream->codecpar, video) >= 0 &&
         avcodec_parameters_from_context(audioStream->codecpar, audio) >= 0;
    // Only a wish: writing the header may choose another time base for the stream, which is why
    // drain() converts each packet.
    videoStream->time_base = video->time_base;
    audioStream->time_base = audio->time_base;
  }
  ok = ok && avio_open(&format->pb, QFile::encodeName(path).constData(), AVIO_FLAG_WRITE) >= 0 &&
       avformat_write_header(format, nullptr) >= 0;
  AVPacket* packet = av_packet_alloc();
  // Takes out the packets the encoder has ready and stops when it wants more input or is finished.
  // Times go from the encoder's units to the stream's: with a stream time base of 1/12800, picture
  // 1 at 1/25 second becomes 512. The interleaving write takes over the packet's data and leaves
  // it blank, so one packet serves for the whole file.
  auto drain = [&](AVCodecContext* c, AVStream* stream) {
    while (avcodec_receive_packet(c, packet) == 0) {
      av_packet_rescale_ts(packet, c->time_base, stream->time_base);
      packet->stream_index = stream->index;
      av_interleaved_write_frame(format, packet);
    }
  };
  AVFrame* picture = av_frame_alloc();
  AVFrame* sound = av_frame_alloc();
  if (ok) {
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = 160;
    picture->height = 120;
    sound->format = AV_SAMPLE_FMT_FLTP;
    // The encoder dictates how many samples go in a frame, and the number is known only once it is
    // open.
    sound->nb_samples = audio->frame_size;
    sound->sample_rate = 44100;
    ok = av_channel_layout_copy(&sound->ch_layout, &audio->ch_layout) >= 0 && av_frame_get_buffer(picture, 0) >= 0 &&
         av_frame_get_buffer(sound, 0) >= 0;
  }
  qint64 samples = 0;
  for (int i = 0; ok && i < 50; ++i) {  // two seconds
    // The encoder may still hold a reference to the last picture's buffer. Without this, drawing
    // the next picture could change one not yet encoded.
    av_frame_make_writable(picture);
    for (int y = 0; y < 120; ++y) {
      // A diagonal gradient that shifts by 5 with each picture, so the movie has motion. Sums past
      // 255 wrap: the bottom right corner of the first picture is 159 + 119 = 278, stored as 22.
      // Rows are found through linesize because they may be padded beyond the width.
      for (int x = 0; x < 160; ++x) picture->data[0][y * picture->linesize[0] + x] = uint8_t(x + y + i * 5);
    }
    // In YUV 4:2:0 the two colour planes have half the width and height, here 80 by 60. The
    // largest values, 237 and 177 + 49 = 226, fit in a byte.
    for (int y = 0; y < 60; ++y) {
      for (int x = 0; x < 80; ++x) {
        picture->data[1][y * picture->linesize[1] + x] = uint8_t(x * 3);
        picture->data[2][y * picture->linesize[2] + x] = uint8_t(y * 3 + i);
      }
    }
    picture->pts = i;
    ok = avcodec_send_frame(video, picture) >= 0;
    drain(video, videoStream);
    // Sound follows the pictures until it reaches the end of the current one. Picture 0 ends at
    // 44100 / 25 = 1764 samples, so with frames of 1024 two are sent, 2048 samples in all.
    // Multiplying instead of dividing keeps the comparison in whole numbers.
    while (ok && samples * 25 < qint64(i + 1) * 44100) {
      av_frame_make_writable(sound);
      for (int channel = 0; channel < 2; ++channel) {
        // The sample format is planar: each channel has its own array rather than alternating
        // within one.
        auto* data = reinterpret_cast<float*>(sound->data[channel]);
        // A quiet 440 Hz tone. Counting from the samples already sent keeps the wave continuous
        // from one frame to the next.
        for (int n = 0; n < sound->nb_samples; ++n) data[n] = 0.1f * float(std::sin(2 * M_PI * 440 * double(samples + n) / 44100));
      }
      sound->pts = samples;
      samples += sound->nb_samples;
      ok = avcodec_send_frame(audio, sound) >= 0;
      drain(audio, audioStream);
    }
  }
  if (ok) {
    // A null frame tells an encoder that no more input comes, and only then does it give up the
    // packets it held back. The trailer goes last, as it completes the index without which the
    // file cannot be played.
    avcodec_send_frame(video, nullptr);
    drain(video, videoStream);
    avcodec_send_frame(audio, nullptr);
    drain(audio, audioStream);
    ok = av_write_trailer(format) >= 0;
  }
  av_frame_free(&picture);
  av_frame_free(&sound);
  av_packet_free(&packet);
  avcodec_free_context(&video);
  avcodec_free_context(&audio);
  // Freeing the format context does not close the file opened with avio_open, so that is done
  // first.
  if (format && format->pb) avio_closep(&format->pb);
  avformat_free_context(format);
  return ok;
}

// On a machine set up by scripts/lib.sh the multimedia back-end works: H.264 with AAC sound in
// MP4 and MOV files plays in the movie view (without sound where no sound server runs).
TEST_F(PhotoViewerTest, AnH264MovieWithAacSoundPlays) {
  struct Case {
    const char* container;
    const char* name;
    QString type;
  };
  for (const Case& c : {Case{"mp4", "Trip.mp4", TypeIdentifiers::mpeg4}, Case{"mov", "Clip.mov", TypeIdentifiers::quickTimeMovie}}) {
    SCOPED_TRACE(c.name);
    const QString path = dir_.path() + "/" + c.name;
    // The skip ends the whole test, not just this round: an FFmpeg without the encoders fails for
    // both containers.
    if (!writeH264AacMovie(path, c.container)) GTEST_SKIP() << "this FFmpeg cannot encode H.264 and AAC";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    auto list = std::make_shared<Paperclips>();
    list->append(item("Attachment-M", c.type, file.readAll(), c.name));
    PhotoViewController& viewer = open(list, 0);
    auto* movie = qobject_cast<MediaView*>(viewer.currentView());
    ASSERT_NE(movie, nullptr);
    ASSERT_TRUE(QTest::qWaitFor(backendAnswered, 120'000));
    ASSERT_EQ(MediaBackendCheck::shared().state(), MediaBackendCheck::State::available)
        << "the multimedia back-end cannot make a player: are the GStreamer plug-ins of scripts/lib.sh installed?";
    ASSERT_TRUE(movie->hasPlayer());
    QTest::mouseClick(movie->findChild<QToolButton*>("playPauseButton"), Qt::LeftButton);
    // Playing runs on the real clock, not on advance(). The wait also ends when the view gives up
    // on playing, so a failure shows at once instead of after two minutes.
    EXPECT_TRUE(QTest::qWaitFor([&] { return movie->playedMs() >= 200 || movie->playbackUnavailable(); }, 120'000));
    EXPECT_FALSE(movie->playbackUnavailable());
    EXPECT_GE(movie->playedMs(), 200);
    delete window_.data();
  }
}

TEST(MediaBackendCheck, AnswersYesOnlyWhenTheChildExitsCleanly) {
  struct Case {
    const char* name;
    QString program;
    QStringList arguments;
    bool available;
  };
  // Only an exit code of 0 counts as yes. A child that dies by a signal and one that cannot be
  // started must also produce an answer, or a movie view would wait for it without end.
  const Case cases[] = {
      {"exit 0", "/bin/sh", {"-c", "exit 0"}, true},
      {"exit 1", "/bin/sh", {"-c", "exit 1"}, false},
      {"crash", "/bin/sh", {"-c", "kill -SEGV $$"}, false},
      {"abort", "/bin/sh", {"-c", "kill -ABRT $$"}, false},
      {"no such program", "/nonexistent/brimwald-media-check", {}, false},
      {"no program", "", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An object of its own for each case, since an answer is kept once given and the shared one
    // would carry it into other tests.
    MediaBackendCheck check;
    check.setProgram(c.program, c.arguments);
    // Listens before the start, so that an answer given during start() itself is counted too.
    QSignalSpy answered(&check, &MediaBackendCheck::answered);
    check.start();
    check.start();  // one child at a time
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answered.isEmpty(); }, 120'000));
    EXPECT_EQ(answered.size(), 1);
    EXPECT_EQ(answered.front().front().toBool(), c.available);
    EXPECT_EQ(check.state(), c.available ? MediaBackendCheck::State::available : MediaBackendCheck::State::unavailable);
    check.start();  // the answer stays
    EXPECT_EQ(answered.size(), 1);
  }
}

// A page's claimed size never becomes more pixels than the view can show: a page many times
// taller than wide shows narrower, at most kMaximumPageHeight pixels tall.
TEST_F(PhotoViewerTest, APdfPageOfAnyProportionsShowsInBoundedPixels) {
  struct Case {
    const char* name;
    QSizeF points;
  };
  // At 640 pixels wide the letter page is about 828 tall, but the tall strip would be 128,000;
  // held to 8192 it comes out about 41 wide. The wide strip is only about 3 pixels tall, where
  // rounding to whole pixels weighs much, hence the slack of two pixels over the width in the
  // comparison of proportions.
  for (const Case& c : {Case{"letter", {612, 792}}, Case{"tall strip", {10, 2000}}, Case{"wide strip", {2000, 10}}}) {
    SCOPED_TRACE(c.name);
    auto list = std::make_shared<Paperclips>();
    const QByteArray pdf = pdfPage(c.points, [&c](QPainter& painter) { painter.fillRect(QRectF(QPointF(), c.points), Qt::blue); });
    list->append(item("Attachment-P", TypeIdentifiers::pdf, pdf, "Strip.pdf"));
    PhotoViewController& viewer = open(list, 0);
    ASSERT_EQ(viewer.currentViewKind(), PhotoViewController::ViewKind::pdf);
    auto* view = qobject_cast<PdfPageView*>(viewer.currentView());
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->pageCount(), 1);
    // Waits for the page to leave the waiting state, not for it to be shown, so that a page given
    // up on fails at the next line and not after a minute.
    ASSERT_TRUE(QTest::qWaitFor([view] { return view->pageState(0) != PdfPageView::PageState::waiting; }, 60'000));
    ASSERT_EQ(view->pageState(0), PdfPageView::PageState::shown);
    const QRect page = view->pageRect(0);
    const QImage picture = view->pageImage(0);
    ASSERT_FALSE(picture.isNull());
    EXPECT_LE(page.width(), view->width());
    EXPECT_LE(page.height(), 8192);
    EXPECT_LE(picture.height(), 8192 * view->devicePixelRatioF());
    // The extra pixel allows for rounding where the device pixel ratio is not a whole number.
    EXPECT_LE(picture.width(), page.width() * view->devicePixelRatioF() + 1);
    // The proportions are the page's own.
    EXPECT_NEAR(double(page.height()) / page.width(), c.points.height() / c.points.width(),
                c.points.height() / c.points.width() * 0.05 + 2.0 / page.width());
    delete window_.data();
  }
}

TEST_F(PhotoViewerTest, ARemovalPendingAtCloseDeletesNothing) {
  defaults_->set("ShowPhotoDeletionConfirmation", false);
  auto list = pictures(2);
  PhotoViewController& viewer = open(list, 0);
  viewer.trashAction();
  EXPECT_TRUE(viewer.removalPending());
  window_->close();
  // Four times the delay of a removal: closing must have dropped the pending one, so neither the
  // list nor the notification count changes.
  advance(1);
  EXPECT_EQ(list->visibleCount(), 2);
  EXPECT_EQ(deletedPosts_, 0);
}

TEST_F(PhotoViewerTest, AStoredAttachmentWithoutBytesShowsAndSaves) {
  const QByteArray picture = png(QColor(10, 120, 200));
  auto stored = std::make_shared<Paperclips>();
  // The name carries folder parts, to see what the save panel makes of it, and the thumbnails
  // differ in size from the picture, to tell the two apart.
  stored->append(Paperclip("Attachment-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                           "../../Sneaky.png", TypeIdentifiers::png, picture, png(Qt::gray, {64, 64}),
                           png(Qt::gray, {64, 64}), PaperclipStatus::new_));
  const QString note = storeNote(AttributedString("With a picture", plain()), HardcodedFolderIdentifiers::unfiled, stored);
  NoteViewController& editor = makeEditor();
  ASSERT_EQ(editor.specifyRepresentedNoteIdentifier(note), LoadOutcome::loaded);
  ASSERT_EQ(editor.paperclips()->visibleCount(), 1);
  // Confirms the starting point: loading the note brings the attachment's entry but not its bytes,
  // so the viewer has to fetch them through the loader.
  ASSERT_FALSE(editor.paperclips()->_items[0].data);
  PhotoViewController& viewer = open(editor.paperclips(), 0, [this](const QString& id) { return store_->attachmentData(id); });
  auto* image = qobject_cast<ScaleImageView*>(viewer.currentView());
  ASSERT_NE(image, nullptr);
  // The size of the full picture; a fallback to the thumbnail would give 64 by 64.
  EXPECT_EQ(image->image().size(), QSize(480, 320));

  const QString target = dir_.path() + "/Copy.png";
  alerts_->answerSavePanel(target);
  viewer.exportAction();
  ASSERT_EQ(alerts_->shownSavePanels().size(), 1u);
  EXPECT_EQ(alerts_->shownSavePanels()[0].nameFieldValue, "Sneaky.png");  // a base name only
  QFile copy(target);
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  // Byte for byte what was stored, so the copy is not decoded and encoded again on the way.
  EXPECT_EQ(copy.readAll(), picture);
}

TEST_F(PhotoViewerTest, AfterSavingACopyTheViewerHasTheKeyboardAgainAndEscClosesIt) {
  open(pictures(2), 0);
  // Another window of the application holds the keyboard, as one may when the save panel goes.
  QWidget other;
  other.resize(240, 120);
  other.show();
  other.activateWindow();
  // The other window must really be active first, or finding the viewer active afterwards would
  // prove nothing.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  const QString target = dir_.path() + "/Copy.png";
  alerts_->answerSavePanel(target);
  QTest::mouseClick(button("saveButton"), Qt::LeftButton);
  ASSERT_EQ(alerts_->shownSavePanels().size(), 1u);
  EXPECT_TRUE(QFileInfo::exists(target));
  // The wait checks the pointer too, since the window could be destroyed while events are handled.
  ASSERT_TRUE(QTest::qWaitFor([&] { return window_ && window_->isActiveWindow(); }, 10000));
  QWidget* focus = QApplication::focusWidget();
  ASSERT_NE(focus, nullptr);
  EXPECT_EQ(focus->window(), window_.data());
  // Sent to the widget that has the focus, as a real key press would be, instead of to a widget
  // picked by the test.
  QTest::keyClick(focus, Qt::Key_Escape);
  // Closing may hide the window or destroy it as well; both count as closed.
  EXPECT_TRUE(!window_ || !window_->isVisible());
}

TEST_F(PhotoViewerTest, NothingDecryptedIsLeftInTemporaryFolders) {
  // New for each run, so that a file from an earlier run cannot match.
  const QByteArray canary = "canary-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
  auto list = std::make_shared<Paperclips>();
  list->append(item("Attachment-T", TypeIdentifiers::plainText, canary + " notes", "Notes.txt"));
  list->append(item("Attachment-Z", "public.zip-archive", canary + " zipped", "Archive.zip"));
  list->append(item("Attachment-M", TypeIdentifiers::mpeg4, canary + " movie", "Trip.mp4"));
  PhotoViewController& viewer = open(list, 0);
  auto* card = qobject_cast<AttachmentPreviewCard*>(viewer.currentView());
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(card->showsText());
  // Visits the archive and the movie and goes back once, so that all three attachments have been
  // shown and left before the search.
  viewer.navigateForward();
  viewer.navigateForward();
  viewer.navigateBack();
  window_->close();
  // Destroyed before the search, so what counts is what remains after the viewer's own clean-up.
  delete window_.data();
  // The two roots may be the same folder, which is then just searched twice.
  for (const QString& root : {QDir::tempPath(), QStandardPaths::writableLocation(QStandardPaths::TempLocation)}) {
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile file(it.next());
      // Temporary folders hold other programs' files too: those above 8 MiB or not readable are
      // passed over. The attachments here are well under a hundred bytes.
      if (file.size() > 8 * 1024 * 1024 || !file.open(QIODevice::ReadOnly)) continue;
      EXPECT_FALSE(file.readAll().contains(canary)) << file.fileName().toStdString();
    }
  }
}

// A picture or PDF that cannot be shown says so, as a movie that cannot be played does, on the
// card of its name, type and size (its copy can still be saved), never an empty black view.
TEST_F(PhotoViewerTest, AFileThatCannotBeShownSaysSo) {
  const QByteArray goodPdf = pdfPage({612, 792}, [](QPainter& painter) { painter.fillRect(QRect(0, 0, 50, 50), Qt::red); });
  // A PDF whose pages are behind a password nobody gave: the standard handler with keys that
  // the empty password does not open.
  const QByteArray lockedPdf = pdfOfObjects(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
       "<< /Filter /Standard /V 1 /R 2 /Length 40 /P -4 /O <" + QByteArray(64, 'A') + "> /U <" +
           QByteArray(64, 'B') + "> >>"})
                                   .replace("/Root 1 0 R", "/Root 1 0 R /Encrypt 4 0 R /ID [<0123456789ABCDEF0123456789ABCDEF>"
                                                           "<0123456789ABCDEF0123456789ABCDEF>]");
  const struct {
    const char* name;
    QString type;
    QByteArray data;
  } cases[] = {
      {"an empty JPEG", TypeIdentifiers::jpeg, QByteArray()},
      {"a JPEG of one byte", TypeIdentifiers::jpeg, QByteArray("\xFF", 1)},
      {"a PDF cut short before its pages", TypeIdentifiers::pdf, goodPdf.left(goodPdf.indexOf("2 0 obj"))},
      {"a PDF locked with a password", TypeIdentifiers::pdf, lockedPdf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = std::make_shared<Paperclips>();
    list->append(item("Attachment-X", c.type, c.data, "Broken file"));
    PhotoViewController& viewer = open(list, 0);
    EXPECT_EQ(viewer.currentViewKind(), PhotoViewController::ViewKind::preview);
    // The notice is looked up inside the viewer, and it must be visible as well as present, since
    // a hidden label could carry the text too.
    auto* notice = viewer.findChild<QLabel*>("previewNotice");
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), "This file cannot be shown");
    auto* name = viewer.findChild<QLabel*>("previewName");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), "Broken file");
    saveScreenshot(*window_, QStringLiteral("attachment-viewer-cannot-show"));
    delete window_.data();
  }
  // A sound PDF still shows its pages.
  auto list = std::make_shared<Paperclips>();
  // The same bytes that were cut short above, now whole: this shows that the cut caused the
  // refusal and not the way the sample is written.
  list->append(item("Attachment-P", TypeIdentifiers::pdf, goodPdf, "Plan.pdf"));
  EXPECT_EQ(open(list, 0).currentViewKind(), PhotoViewController::ViewKind::pdf);
}

TEST_F(PhotoViewerTest, Picture) {
  auto list = pictures(3);
  // Has neither a picture nor text to show, so it ends up on the preview card.
  list->append(item("Attachment-Z", "public.zip-archive", QByteArray(123'456, 'x'), "Archive.zip"));
  PhotoViewController& viewer = open(list, 1);
  const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS");
  QCoreApplication::processEvents();
  if (!folder.isEmpty()) window_->grab().save(folder + "/attachment-viewer.png");
  // From index 1, two steps lead past Attachment-3 to the archive at index 3.
  viewer.navigateForward();
  viewer.navigateForward();
  // A new view slides in. Its geometry matches the placeholder only once the slide is over, and a
  // picture taken earlier would catch it halfway.
  ASSERT_TRUE(QTest::qWaitFor([&] { return viewer.currentView()->geometry() == viewer.placeholder()->rect(); }, 30'000));
  if (!folder.isEmpty()) window_->grab().save(folder + "/attachment-viewer-card.png");
  EXPECT_EQ(viewer.currentViewKind(), PhotoViewController::ViewKind::preview);
}

}  // namespace
}  // namespace brimwald::test
