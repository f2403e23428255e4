#pragma once
// Measuring and exporting movies for the attachment import: what a movie would weigh at each
// of our two presets, and exports that write a smaller QuickTime (MOV) file.
//
// Presets (ours; the sizes are those a notes app syncs comfortably):
//   medium      fits 640 x 360, H.264 about 1.2 Mb/s, AAC 96 kb/s
//   960x540     fits 960 x 540, H.264 about 3.5 Mb/s, AAC 128 kb/s
// Pictures are never enlarged; the source's rotation is kept.
//
// measure() reads headers only (never decodes): exportable = the file opens and has a video
// stream with a decoder; the estimate = duration x (video + audio bitrate) / 8.
// startExport() runs the export on a worker thread of its own. Its progress (0..1) and its
// completion are handed to the main queue (MainQueue::post); cancel() may be called from the
// main thread at any time and makes the export end as cancelled, with no output file left.
//
// The FFmpeg implementation (standard()) uses libavformat, libavcodec (libx264 or, missing
// that, MPEG-4 part 2; the native AAC encoder), libswscale and libswresample.

#include <QString>
#include <functional>
#include <memory>

namespace brimwald {

enum class VideoPreset { medium, high960x540 };

struct VideoPresetSettings {
  int maxWidth;
  int maxHeight;
  qint64 videoBitRate;  // bits per second
  qint64 audioBitRate;
};
VideoPresetSettings videoPresetSettings(VideoPreset preset);

struct MovieMeasurement {
  bool exportable = false;
  qint64 mediumEstimate = 0;  // bytes
  qint64 highEstimate = 0;
};

// How one export ended.
struct VideoExportResult {
  enum class Status { completed, failed, cancelled } status = Status::failed;
  QString error;  // for failed: what went wrong, for the user
};

class VideoExport {
 public:
  virtual ~VideoExport() = default;
  virtual void cancel() = 0;
};

class VideoExportService {
 public:
  using Progress = std::function<void(double fraction)>;
  using Completion = std::function<void(const VideoExportResult& result)>;

  virtual ~VideoExportService() = default;
  virtual MovieMeasurement measure(const QString& path) = 0;
  // Exports source to output (which must not exist yet). progress and completion run on the
  // main queue; completion runs exactly once, and a completed export has a readable output.
  virtual std::shared_ptr<VideoExport> startExport(const QString& source, const QString& output, VideoPreset preset,
                                                   Progress progress, Completion completion) = 0;

  // The FFmpeg service.
  static std::shared_ptr<VideoExportService> standard();
};

}  // namespace brimwald
