// The movie view: what the player shows while a movie plays, what a large movie costs in a small
// view, and the movies it refuses before a player or a thumbnail decoder is made.

#include "MovieTestSupport.h"
#include "kit/KitFixtures.h"

#include <QtTest>
#include <gtest/gtest.h>

#include "editor/MediaBackendCheck.h"
#include "editor/MediaView.h"
#include "kit/Thumbnails.h"
#include "support/ChildProcessProbe.h"

#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>

#include <cstdio>
#include <ctime>
#include <functional>

#if BRIMWALD_HAVE_GSTREAMER
#include <glib.h>
#endif

namespace brimwald::test {
namespace {

bool backendAnswered() {
  const MediaBackendCheck::State state = MediaBackendCheck::shared().state();
  return state == MediaBackendCheck::State::available || state == MediaBackendCheck::State::unavailable;
}

// Runs the event loop until done() holds. False once this process (with the player's threads)
// has spent cpuSeconds of processor time on it, a failure guard far beyond what the work takes.
bool pumpUntil(const std::function<bool()>& done, double cpuSeconds = 120) {
  // Looks again now and then at conditions that no event of this thread announces.
  QTimer heartbeat;
  heartbeat.start(20);
  const double start = processorSeconds();
  while (!done()) {
    if (processorSeconds() - start > cpuBoundSeconds(cpuSeconds)) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// The movie written into dir, which the caller keeps; empty where this FFmpeg cannot encode it.
QByteArray movieIn(const QTemporaryDir& dir, const QString& name, const MovieRecipe& recipe) {
  av_log_set_level(AV_LOG_ERROR);
  return dir.isValid() ? writeMovie(dir.filePath(name), recipe) : QByteArray();
}

// The area of the view that the picture fills (the play button's strip below it), in pixels.
QSize pictureArea(const MediaView& view) { return (view.size() - QSize(20, 60)) * view.devicePixelRatioF(); }

// A movie made in a child process, whose frames may take hundreds of megabytes to encode.
QByteArray movieMadeApart(const MovieRecipe& recipe) {
  const ChildRun run = runInChildProcess([&] {
    av_log_set_level(AV_LOG_ERROR);
    QTemporaryDir dir;
    return writeMovie(dir.filePath(QStringLiteral("movie.") + recipe.container), recipe);
  }, 300, 3072);
  return run.finished ? run.result : QByteArray();
}

#if BRIMWALD_HAVE_GSTREAMER
// Shows the view at the given size and waits until the media backend has answered and the view
// has made its player.
::testing::AssertionResult showWithPlayer(MediaView& view, QSize size) {
  view.resize(size);
  view.show();
  if (!QTest::qWaitForWindowExposed(&view)) return ::testing::AssertionFailure() << "the view was never exposed";
  if (!pumpUntil(backendAnswered)) return ::testing::AssertionFailure() << "the media backend never answered";
  if (MediaBackendCheck::shared().state() != MediaBackendCheck::State::available)
    return ::testing::AssertionFailure() << "no media backend";
  if (!view.hasPlayer()) return ::testing::AssertionFailure() << "the view made no player";
  return ::testing::AssertionSuccess();
}

// Every frame the view shows is one of the movie's own frames (FFmpeg's decoding of the same
// file), within what colour conversion and scaling change, and no larger than its picture area.
TEST(MovieView, PlayingFramesMatchTheMovie) {
  struct Case {
    const char* name;
    MovieRecipe recipe;
  };
  const Case cases[] = {
      {"Trip.mp4", MovieRecipe{"mp4", AV_CODEC_ID_H264, 160, 120, 50, 1}},
      {"Clip.mov", MovieRecipe{"mov", AV_CODEC_ID_MPEG4, 176, 144, 50, 1}},
      // As a phone writes it: B-frames, AAC sound, and megabytes that the player reads in parts.
      {"Phone.mp4", MovieRecipe{"mp4", AV_CODEC_ID_H264, 480, 360, 75, 1, 3, true, true}},
  };
  av_log_set_level(AV_LOG_ERROR);
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = dir.filePath(c.name);
    const QByteArray bytes = writeMovie(path, c.recipe);
    if (bytes.isEmpty()) GTEST_SKIP() << "this FFmpeg cannot encode the movie";
    const std::vector<QImage> source = decodeMovieFrames(path);
    ASSERT_GE(int(source.size()), c.recipe.frames - 2);

    MediaView view(bytes, c.name, source.front());
    ASSERT_TRUE(showWithPlayer(view, QSize(640, 520)));
    std::vector<QImage> shown;
    QObject::connect(&view, &MediaView::frameShown, &view, [&] {
      if (shown.size() < 200) shown.push_back(view.frame());
    });
    QTest::mouseClick(view.findChild<QToolButton*>("playPauseButton"), Qt::LeftButton);
    ASSERT_TRUE(view.isPlaying());
    // To the end of the movie (frames may be skipped on a loaded machine).
    ASSERT_TRUE(pumpUntil([&] { return !view.isPlaying(); })) << shown.size() << " frames shown";
    ASSERT_FALSE(view.playbackUnavailable());
    EXPECT_EQ(view.findChild<QToolButton*>("playPauseButton")->text(), QStringLiteral("▶"));
    EXPECT_GE(shown.size(), 5u);
    for (size_t i = 0; i < shown.size(); ++i) {
      ASSERT_FALSE(shown[i].isNull()) << "frame " << i;
      EXPECT_EQ(shown[i].size(), QSize(c.recipe.width, c.recipe.height)) << "frame " << i;
      double best = 1e9;
      for (const QImage& frame : source) best = std::min(best, meanDifference(frame, shown[i]));
      EXPECT_LT(best, 6.0) << "frame " << i << " matches no frame of the movie";
    }
    // Ended, the last frame stays; played again, the movie starts from its beginning.
    EXPECT_FALSE(view.frame().isNull());
    const size_t firstRun = shown.size();
    view.play();
    ASSERT_TRUE(pumpUntil([&] { return !view.isPlaying(); }));
    EXPECT_GE(shown.size() - firstRun, 5u);
  }
}

// The movie's picture shows until the player's first frame has arrived, and then the player's
// frames, scaled into the picture area.
TEST(MovieView, ThePictureShowsUntilTheFirstFrame) {
  QTemporaryDir dir;
  // H.264 with an AAC track, whose preroll is the longest.
  const QByteArray bytes = movieIn(dir, "Holiday.mp4", MovieRecipe{"mp4", AV_CODEC_ID_H264, 640, 360, 25, 1, 0, true});
  if (bytes.isEmpty()) GTEST_SKIP() << "this FFmpeg cannot encode the movie";
  QImage poster(640, 360, QImage::Format_RGB32);
  poster.fill(Qt::darkGreen);

  MediaView view(bytes, QStringLiteral("Holiday.mp4"), poster);
  ASSERT_TRUE(showWithPlayer(view, QSize(700, 460)));
  const auto middle = [&view] {
    const QImage shot = view.grab().toImage();
    return shot.pixelColor(shot.width() / 2, (shot.height() - 40) / 2);
  };
  EXPECT_EQ(middle(), QColor(Qt::darkGreen));
  int frames = 0;
  bool posterWithFrame = false;
  QObject::connect(&view, &MediaView::frameShown, &view, [&] { ++frames; });
  QTest::mouseClick(view.findChild<QToolButton*>("playPauseButton"), Qt::LeftButton);
  // Until the first frame, the picture; every look at the view while frames come shows a frame.
  EXPECT_TRUE(view.frame().isNull());
  EXPECT_EQ(middle(), QColor(Qt::darkGreen));
  ASSERT_TRUE(pumpUntil([&] {
    if (!view.frame().isNull() && middle() == QColor(Qt::darkGreen)) posterWithFrame = true;
    return frames >= 3 || !view.isPlaying();
  }));
  ASSERT_FALSE(view.playbackUnavailable());
  ASSERT_GE(frames, 1);
  EXPECT_FALSE(posterWithFrame);
  const QImage frame = view.frame();
  const QColor shown = middle();
  const QColor expected = frame.pixelColor(frame.width() / 2, frame.height() / 2);
  EXPECT_NEAR(shown.red(), expected.red(), 24);
  EXPECT_NEAR(shown.green(), expected.green(), 24);
  EXPECT_NEAR(shown.blue(), expected.blue(), 24);

  // Paused, the view keeps its frame.
  view.pause();
  EXPECT_FALSE(view.frame().isNull());
  view.play();
  ASSERT_TRUE(pumpUntil([&] { return !view.isPlaying(); }));
  EXPECT_FALSE(view.frame().isNull());
  EXPECT_FALSE(view.playbackUnavailable());
}

// Bytes that no demuxer reads fail the player twice (with sound, then without): the view then
// says the movie cannot play, keeps its picture and has no play button.
TEST(MovieView, AMovieThePlayerCannotReadSaysSo) {
  QByteArray bytes(200'000, '\0');
  for (int i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 7919) >> 3);
  QImage poster(64, 48, QImage::Format_RGB32);
  poster.fill(Qt::blue);
  MediaView view(bytes, QStringLiteral("Broken.mp4"), poster);
  ASSERT_TRUE(showWithPlayer(view, QSize(400, 300)));
  view.play();
  ASSERT_TRUE(pumpUntil([&] { return view.playbackUnavailable(); }));
  EXPECT_FALSE(view.isPlaying());
  EXPECT_FALSE(view.hasPlayer());
  auto* line = view.findChild<QLabel*>("playbackUnavailableLabel");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->text(), "Broken.mp4\nThis movie cannot be played on this computer.");
  EXPECT_FALSE(view.findChild<QToolButton*>("playPauseButton")->isVisible());
  const QImage shot = view.grab().toImage();
  EXPECT_EQ(shot.pixelColor(shot.width() / 2, (shot.height() - 40) / 2), QColor(Qt::blue));
}

// A movie larger than the view is scaled down in the player: the frames that reach the view
// are at most its picture area, with the movie's aspect, and follow the view when it grows.
TEST(MovieView, FramesOfALargeMovieAreAtMostTheViewsSize) {
  QTemporaryDir dir;
  const QByteArray bytes = movieIn(dir, "Wide.mp4", MovieRecipe{"mp4", AV_CODEC_ID_H264, 1920, 1080, 60, 1});
  if (bytes.isEmpty()) GTEST_SKIP() << "this FFmpeg cannot encode the movie";
  const std::vector<QImage> source = decodeMovieFrames(dir.filePath("Wide.mp4"));
  ASSERT_FALSE(source.empty());

  MediaView view(bytes, QStringLiteral("Wide.mp4"), QImage());
  ASSERT_TRUE(showWithPlayer(view, QSize(320, 300)));
  std::vector<QImage> shown;
  QObject::connect(&view, &MediaView::frameShown, &view, [&] { shown.push_back(view.frame()); });
  view.play();
  ASSERT_TRUE(pumpUntil([&] { return shown.size() >= 3 || !view.isPlaying(); }));
  ASSERT_FALSE(shown.empty());
  EXPECT_GT(view.playedMs(), 0);
  const QSize small = pictureArea(view);
  for (const QImage& frame : shown) {
    EXPECT_LE(frame.width(), small.width());
    EXPECT_LE(frame.height(), small.height());
    EXPECT_NEAR(double(frame.width()) / frame.height(), 16.0 / 9.0, 0.02);
  }
  EXPECT_EQ(shown.back().width(), small.width()) << "the frame does not fill the area's width";
  // An HD picture converts with BT.709's colours in the player and BT.601's in FFmpeg's
  // default conversion: the bound allows that, a wrong or garbled picture differs by far more.
  double best = 1e9;
  for (const QImage& frame : source) {
    best = std::min(best, meanDifference(frame.scaled(shown.back().size(), Qt::IgnoreAspectRatio,
                                                      Qt::SmoothTransformation), shown.back()));
  }
  EXPECT_LT(best, 24.0) << "the scaled frame matches no frame of the movie";

  // A larger view gets larger frames, still within its area.
  view.resize(660, 460);
  const QSize large = pictureArea(view);
  ASSERT_TRUE(pumpUntil([&] { return shown.back().width() > small.width() || !view.isPlaying(); }));
  ASSERT_TRUE(view.isPlaying()) << "the movie ended before the frames grew";
  EXPECT_LE(shown.back().width(), large.width());
  EXPECT_LE(shown.back().height(), large.height());
  EXPECT_EQ(shown.back().width(), large.width());
}

// A view of a playing movie ends at once and cleanly: its pipeline stops after it, and nothing of
// the pipeline reaches the view once it is gone (AddressSanitizer sees any late call).
TEST(MovieView, DestroyingAPlayingViewStopsItsPlayer) {
  QTemporaryDir dir;
  const QByteArray bytes = movieIn(dir, "Long.mp4", MovieRecipe{"mp4", AV_CODEC_ID_H264, 320, 240, 250, 1, 0, true});
  if (bytes.isEmpty()) GTEST_SKIP() << "this FFmpeg cannot encode the movie";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto* view = new MediaView(bytes, QStringLiteral("Long.mp4"), QImage());
    ASSERT_TRUE(showWithPlayer(*view, QSize(400, 320)));
    int frames = 0;
    QObject::connect(view, &MediaView::frameShown, view, [&] { ++frames; });
    view->play();
    // Gone while frames arrive (round 0 and 2) or before the first one (round 1).
    if (round != 1) {
      ASSERT_TRUE(pumpUntil([&] { return frames >= 2 + round; }));
    }
    QPointer<MediaView> gone = view;
    delete view;
    EXPECT_TRUE(gone.isNull());
    // The queued calls of the pipeline's threads find no view; the pipeline ends on a worker.
    QCoreApplication::processEvents();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
  }
}

// In a small view, an 8K movie costs the decoder's frames and small scaled ones, never the
// full-size converted frames and their copies. Measured on a 2-core machine under load: about
// 130 MiB here, 270-320 MiB with a player that kept full-size frames.
TEST(MovieView, AnEightKMovieInASmallViewStaysWithinItsMemory) {
  const QByteArray bytes = movieMadeApart(MovieRecipe{"mov", AV_CODEC_ID_MJPEG, 7680, 4320, 8, 1});
  if (bytes.isEmpty()) GTEST_SKIP() << "this FFmpeg cannot encode the movie";
  MediaBackendCheck::shared().start();
  ASSERT_TRUE(pumpUntil(backendAnswered));
  if (MediaBackendCheck::shared().state() != MediaBackendCheck::State::available) GTEST_SKIP() << "no media backend";
  // The child has none of this process's threads: GLib's shared pool lets its idle ones go first,
  // or the child's pipeline would hand its streaming to one that is not there.
  g_thread_pool_stop_unused_threads();
  while (g_thread_pool_get_num_unused_threads() > 0) QThread::yieldCurrentThread();
  const ChildRun run = runInChildProcess([&] {
    MediaView view(bytes, QStringLiteral("Big.mov"), QImage());
    view.resize(320, 300);
    view.show();
    QSize largest;
    int frames = 0;
    QObject::connect(&view, &MediaView::frameShown, &view, [&] {
      ++frames;
      largest = largest.expandedTo(view.frame().size());
    });
    view.play();
    if (!pumpUntil([&] { return !view.isPlaying(); })) return QByteArray("never ended");
    if (view.playbackUnavailable()) return QByteArray("unavailable");
    const QSize area = pictureArea(view);
    return QByteArray::number(frames) + (largest.width() <= area.width() && largest.height() <= area.height()
                                             ? " frames within"
                                             : " frames larger");
  }, 300, 3072);
  ASSERT_TRUE(run.finished);
  EXPECT_TRUE(run.result.endsWith(" within")) << run.result.constData();
  EXPECT_FALSE(run.result.startsWith("0 ")) << run.result.constData();
  EXPECT_LT(run.peakMiB, memoryBoundMiB(200));
  std::printf("8K movie in a small view: %s, %.2f s, %.0f MiB\n", run.result.constData(), run.cpuSeconds,
              run.peakMiB);
}
#endif

// Pictures beyond 8K and files of many streams get neither a player nor a thumbnail decoder:
// the view says why, at the cost of reading the file's header.
TEST(MovieView, OversizedAndManyStreamMoviesAreRefusedBeforeDecoding) {
  struct Case {
    const char* name;
    MovieRecipe recipe;
    const char* reason;
  };
  const Case cases[] = {
      {"Big.mp4", MovieRecipe{"mp4", AV_CODEC_ID_MPEG4, 8000, 8000, 2, 1}, "too large to play (8,000 × 8,000 pixels"},
      {"Wide.mov", MovieRecipe{"mov", AV_CODEC_ID_MJPEG, 12000, 12000, 1, 1}, "too large to play (12,000 × 12,000 pixels"},
      {"Tracks.mp4", MovieRecipe{"mp4", AV_CODEC_ID_H264, 160, 120, 10, 1000}, "too many tracks to play (1,000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray bytes = movieMadeApart(c.recipe);
    if (bytes.isEmpty()) GTEST_SKIP() << "this FFmpeg cannot encode the movie";
    const ChildRun shown = runInChildProcess([&] {
      MediaView view(bytes, c.name, QImage());
      view.resize(640, 520);
      view.show();
      QCoreApplication::processEvents();
      auto* line = view.findChild<QLabel*>("playbackUnavailableLabel");
      if (view.hasPlayer() || !view.playbackUnavailable() || !line) return QByteArray("playable");
      return line->text().toUtf8();
    }, 120);
    ASSERT_TRUE(shown.finished);
    EXPECT_TRUE(QString::fromUtf8(shown.result).startsWith(QString(c.name) + "\n")) << shown.result.constData();
    EXPECT_TRUE(shown.result.contains(c.reason)) << shown.result.constData();
    EXPECT_LT(shown.peakMiB, memoryBoundMiB(100));
    EXPECT_LT(shown.cpuSeconds, 10.0);  // a failure guard
    const ChildRun thumbnail = runInChildProcess([&] {
      return thumbnailForMovieData(bytes, true) ? QByteArray("thumbnail") : QByteArray("none");
    }, 120);
    ASSERT_TRUE(thumbnail.finished);
    EXPECT_EQ(thumbnail.result.toStdString(), "none");
    EXPECT_LT(thumbnail.peakMiB, memoryBoundMiB(40));
    std::printf("%s: view %.2f s %.0f MiB, thumbnail %.2f s %.0f MiB\n", c.name, shown.cpuSeconds, shown.peakMiB,
                thumbnail.cpuSeconds, thumbnail.peakMiB);
  }
}

// Movies within the limits have thumbnails: an 8K one decoded at a reduced size by a decoder
// that can (never the full-size frame), and one whose header states no picture size, read
// again from its start after its parser found the size.
TEST(MovieView, ThumbnailsOfMoviesWithinTheLimits) {
  struct Case {
    const char* name;
    MovieRecipe recipe;
    const char* size;
  };
  const Case cases[] = {
      {"8K MJPEG", MovieRecipe{"mov", AV_CODEC_ID_MJPEG, 7680, 4320, 1, 1}, "1536x864"},
      {"MPEG-4 in MP4", MovieRecipe{"mp4", AV_CODEC_ID_MPEG4, 640, 480, 10, 1}, "640x480"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray bytes = movieMadeApart(c.recipe);
    if (bytes.isEmpty()) GTEST_SKIP() << "this FFmpeg cannot encode the movie";
    const ChildRun run = runInChildProcess([&] {
      const std::optional<QByteArray> jpeg = thumbnailForMovieData(bytes, true);
      const QImage image = jpeg ? QImage::fromData(*jpeg) : QImage();
      return QByteArray::number(image.width()) + "x" + QByteArray::number(image.height());
    }, 120);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.result.toStdString(), c.size);
    // The 8K frame alone is 47 MiB (and 127 MiB as RGB), on top of the 20-odd MiB that the
    // decoder and its reading take at any size.
    EXPECT_LT(run.peakMiB, memoryBoundMiB(40));
    std::printf("%s thumbnail: %.2f s, %.0f MiB\n", c.name, run.cpuSeconds, run.peakMiB);
  }
}

}  // namespace
}  // namespace brimwald::test
