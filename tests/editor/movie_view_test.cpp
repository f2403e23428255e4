// The movie view: what the player shows while a movie plays, and the movies it refuses before
// a player or a thumbnail decoder is made.

#include "MovieTestSupport.h"
#include "kit/KitFixtures.h"

#include <QtTest>
#include <gtest/gtest.h>

#include "editor/MediaBackendCheck.h"
#include "editor/MediaView.h"
#include "kit/Thumbnails.h"
#include "support/ChildProcessProbe.h"

#include <QLabel>
#include <QTemporaryDir>

#include <cstdio>
#include <QToolButton>

#if __has_include(<QVideoWidget>)
#include <QMediaPlayer>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>
#endif

namespace brimwald::test {
namespace {

bool backendAnswered() {
  const MediaBackendCheck::State state = MediaBackendCheck::shared().state();
  return state == MediaBackendCheck::State::available || state == MediaBackendCheck::State::unavailable;
}

#if __has_include(<QVideoWidget>)
// Shows the view at the given size and waits until the media backend has answered and the view
// has made its player.
::testing::AssertionResult showWithPlayer(MediaView& view, QSize size) {
  view.resize(size);
  view.show();
  if (!QTest::qWaitForWindowExposed(&view)) return ::testing::AssertionFailure() << "the view was never exposed";
  if (!QTest::qWaitFor(backendAnswered, 120'000)) return ::testing::AssertionFailure() << "the media backend never answered";
  if (MediaBackendCheck::shared().state() != MediaBackendCheck::State::available)
    return ::testing::AssertionFailure() << "no media backend";
  if (!view.hasPlayer()) return ::testing::AssertionFailure() << "the view made no player";
  return ::testing::AssertionSuccess();
}

// Every frame the player shows is one of the movie's own frames (FFmpeg's decoding of the same
// file), within what colour conversion and scaling change.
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
    auto* video = view.findChild<QVideoWidget*>();
    ASSERT_NE(video, nullptr);
    std::vector<QImage> shown;
    QObject::connect(video->videoSink(), &QVideoSink::videoFrameChanged, &view, [&](const QVideoFrame& frame) {
      if (frame.isValid() && shown.size() < 200) shown.push_back(frame.toImage());
    });
    QTest::mouseClick(view.findChild<QToolButton*>("playPauseButton"), Qt::LeftButton);
    // To the end of the movie (a few frames may be dropped on a loaded machine).
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.size() + 3 >= source.size() || !view.isPlaying(); }, 120'000))
        << shown.size() << " frames shown";
    EXPECT_GE(shown.size(), 5u);
    ASSERT_FALSE(view.playbackUnavailable());
    view.pause();
    for (size_t i = 0; i < shown.size(); ++i) {
      ASSERT_FALSE(shown[i].isNull()) << "frame " << i;
      double best = 1e9;
      for (const QImage& frame : source) best = std::min(best, meanDifference(frame, shown[i]));
      EXPECT_LT(best, 6.0) << "frame " << i << " matches no frame of the movie";
    }
  }
}

// The video output stays hidden behind the movie's picture until a real frame has reached it:
// shown earlier, it paints whatever its surface holds while the player prerolls. The same after
// the player starts again without sound (no sound server), and after the movie ends.
TEST(MovieView, VideoOutputShowsOnlyRealFrames) {
  av_log_set_level(AV_LOG_ERROR);
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("Holiday.mp4"));
  // H.264 with an AAC track, whose preroll is the longest.
  const QByteArray bytes = writeMovie(path, MovieRecipe{"mp4", AV_CODEC_ID_H264, 640, 360, 25, 1, 0, true});
  if (bytes.isEmpty()) GTEST_SKIP() << "this FFmpeg cannot encode the movie";
  QImage poster(640, 360, QImage::Format_RGB32);
  poster.fill(Qt::darkGreen);

  MediaView view(bytes, QStringLiteral("Holiday.mp4"), poster);
  ASSERT_TRUE(showWithPlayer(view, QSize(700, 460)));
  auto* video = view.findChild<QVideoWidget*>();
  auto* player = view.findChild<QMediaPlayer*>();
  ASSERT_NE(video, nullptr);
  ASSERT_NE(player, nullptr);
  EXPECT_FALSE(video->isVisible());

  // Every time the output becomes visible, the frame it then holds is a real one.
  struct Watch : QObject {
    QVideoWidget* video = nullptr;
    int shows = 0;
    int showsWithoutFrame = 0;
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (watched == video && event->type() == QEvent::Show) {
        ++shows;
        if (!video->videoSink()->videoFrame().isValid()) ++showsWithoutFrame;
      }
      return false;
    }
  } watch;
  watch.video = video;
  video->installEventFilter(&watch);
  int validFrames = 0;
  QObject::connect(video->videoSink(), &QVideoSink::videoFrameChanged, &view,
                   [&](const QVideoFrame& frame) { validFrames += frame.isValid() ? 1 : 0; });
  // A failed sound output makes the view play the movie again, without sound, in a new player;
  // from then on the output is hidden until the new run's first frame.
  const auto currentPlayer = [&view] { return view.findChild<QMediaPlayer*>(QStringLiteral("moviePlayer")); };

  QTest::mouseClick(view.findChild<QToolButton*>("playPauseButton"), Qt::LeftButton);
  EXPECT_FALSE(video->isVisible()) << "shown before the player delivered a frame";
  ASSERT_TRUE(QTest::qWaitFor([&] { return validFrames >= 3 || !view.isPlaying(); }, 120'000));
  ASSERT_FALSE(view.playbackUnavailable());
  ASSERT_GE(validFrames, 1);
  EXPECT_TRUE(video->isVisible());
  EXPECT_EQ(watch.showsWithoutFrame, 0) << "of " << watch.shows << " times shown";

  // Where the sound output has not failed by itself (a sound server runs, or its failure is
  // not reported), the player reports it failed, as it does where none runs.
  ASSERT_TRUE(view.isPlaying());
  if (currentPlayer()->audioOutput())
    emit currentPlayer()->errorOccurred(QMediaPlayer::ResourceError, QStringLiteral("Failed to connect"));
  QMediaPlayer* silent = currentPlayer();
  ASSERT_NE(silent, nullptr);
  EXPECT_NE(silent, player) << "the player that lost its sound plays on";
  EXPECT_EQ(silent->audioOutput(), nullptr);
  EXPECT_FALSE(video->isVisible()) << "still shown while the player starts again";
  // The failed player's pipeline may report its sound failure again, late: the silent run
  // plays on.
  if (QPointer<QMediaPlayer> failed = player; failed && failed != silent)
    emit failed->errorOccurred(QMediaPlayer::ResourceError, QStringLiteral("Failed to connect"));
  const int framesBeforeRestart = validFrames;
  ASSERT_TRUE(QTest::qWaitFor([&] { return validFrames >= framesBeforeRestart + 3 || !view.isPlaying(); }, 120'000));
  ASSERT_FALSE(view.playbackUnavailable());
  EXPECT_GT(validFrames, framesBeforeRestart);
  EXPECT_TRUE(video->isVisible());
  EXPECT_EQ(watch.showsWithoutFrame, 0) << "of " << watch.shows << " times shown";

  // Paused, the output keeps the frame it shows.
  view.pause();
  EXPECT_TRUE(video->isVisible());
  view.play();
  // At the end the output shows the last frame, or, once the player lets go of it, the picture.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isPlaying(); }, 120'000));
  EXPECT_TRUE(!video->isVisible() || video->videoSink()->videoFrame().isValid());
  EXPECT_EQ(watch.showsWithoutFrame, 0);
}
#endif

// A movie made in a child process, whose frames may take hundreds of megabytes to encode.
QByteArray movieMadeApart(const MovieRecipe& recipe) {
  const ChildRun run = runInChildProcess([&] {
    av_log_set_level(AV_LOG_ERROR);
    QTemporaryDir dir;
    return writeMovie(dir.filePath(QStringLiteral("movie.") + recipe.container), recipe);
  }, 300, 3072);
  return run.finished ? run.result : QByteArray();
}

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
