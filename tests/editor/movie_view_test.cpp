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
    view.resize(640, 520);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_TRUE(QTest::qWaitFor(backendAnswered, 120'000));
    ASSERT_EQ(MediaBackendCheck::shared().state(), MediaBackendCheck::State::available);
    ASSERT_TRUE(view.hasPlayer());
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
    // The 8K frame alone is 47 MiB (and 127 MiB as RGB).
    EXPECT_LT(run.peakMiB, memoryBoundMiB(30));
    std::printf("%s thumbnail: %.2f s, %.0f MiB\n", c.name, run.cpuSeconds, run.peakMiB);
  }
}

}  // namespace
}  // namespace brimwald::test
