// The movie view: what the player shows while a movie plays, and the movies it refuses before
// a player or a thumbnail decoder is made.

#include "MovieTestSupport.h"
#include "kit/KitFixtures.h"

#include <QtTest>
#include <gtest/gtest.h>

#include "editor/MediaBackendCheck.h"
#include "editor/MediaView.h"

#include <QTemporaryDir>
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
    EXPECT_GE(shown.size(), source.size() / 2);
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

}  // namespace
}  // namespace brimwald::test
