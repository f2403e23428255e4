#pragma once
// Pieces of the attachment tests: files made by the test (pictures, sparse files of a given
// size, short H.264 clips written with libx264), a video service whose measurements and
// exports the test controls, and a pump that runs the main queue until the imports are done.

#include "EditorTestSupport.h"

#include "editor/AttachmentImporter.h"
#include "editor/AttachmentStrip.h"
#include "editor/VideoCompressor.h"
#include "kit/TypeIdentifiers.h"

#include <QBuffer>
#include <QColor>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>

#include <map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace brimwald::test {

inline QString writePicture(const QString& path, QColor colour, QSize size = {320, 240}) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(colour);
  QPainter painter(&image);
  painter.fillRect(QRect(10, 10, size.width() / 3, size.height() / 3), Qt::white);
  painter.end();
  EXPECT_TRUE(image.save(path));
  return path;
}

// The PNG bytes of a picture in one colour.
inline QByteArray pngBytes(QColor colour, QSize size) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, "PNG"));
  return bytes;
}

inline QString writeSparse(const QString& path, qint64 size) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  EXPECT_TRUE(file.resize(size));
  return path;
}

inline QString writeBytes(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
  return path;
}

// A clip of `frames` frames at 25 fps, H.264 in an MP4 (or the container of the extension).
inline QString writeClip(const QString& path, int width = 320, int height = 180, int frames = 25) {
  AVFormatContext* out = nullptr;
  const QByteArray name = QFile::encodeName(path);
  if (avformat_alloc_output_context2(&out, nullptr, nullptr, name.constData()) < 0) {
    ADD_FAILURE() << "no container for " << path.toStdString();
    return path;
  }
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  AVCodecContext* encoder = avcodec_alloc_context3(codec);
  encoder->width = width;
  encoder->height = height;
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->time_base = {1, 25};
  encoder->framerate = {25, 1};
  encoder->bit_rate = 400'000;
  if (out->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "ultrafast", 0);
  EXPECT_GE(avcodec_open2(encoder, codec, &options), 0);
  av_dict_free(&options);
  AVStream* stream = avformat_new_stream(out, nullptr);
  avcodec_parameters_from_context(stream->codecpar, encoder);
  stream->time_base = encoder->time_base;
  EXPECT_GE(avio_open(&out->pb, name.constData(), AVIO_FLAG_WRITE), 0);
  EXPECT_GE(avformat_write_header(out, nullptr), 0);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(encoder, packet) >= 0) {
      av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      av_interleaved_write_frame(out, packet);
    }
  };
  for (int i = 0; i < frames; ++i) {
    av_frame_make_writable(frame);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) frame->data[0][y * frame->linesize[0] + x] = uint8_t(x + y + i * 3);
    }
    for (int y = 0; y < height / 2; ++y) {
      for (int x = 0; x < width / 2; ++x) {
        frame->data[1][y * frame->linesize[1] + x] = uint8_t(128 + y);
        frame->data[2][y * frame->linesize[2] + x] = uint8_t(64 + x);
      }
    }
    frame->pts = i;
    avcodec_send_frame(encoder, frame);
    drain();
  }
  avcodec_send_frame(encoder, nullptr);
  drain();
  av_write_trailer(out);
  avio_closep(&out->pb);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&encoder);
  avformat_free_context(out);
  return path;
}

// Measurements by path; exports that end when the test says so.
class FakeVideoService final : public VideoExportService {
 public:
  struct Job final : VideoExport {
    QString source, output;
    VideoPreset preset;
    Progress progress;
    Completion completion;
    bool cancelled = false;
    void cancel() override { cancelled = true; }
  };

  std::map<QString, MovieMeasurement> measurements;
  std::vector<std::shared_ptr<Job>> jobs;

  MovieMeasurement measure(const QString& path) override {
    auto it = measurements.find(path);
    return it == measurements.end() ? MovieMeasurement{} : it->second;
  }
  std::shared_ptr<VideoExport> startExport(const QString& source, const QString& output, VideoPreset preset,
                                           Progress progress, Completion completion) override {
    auto job = std::make_shared<Job>();
    job->source = source;
    job->output = output;
    job->preset = preset;
    job->progress = std::move(progress);
    job->completion = std::move(completion);
    jobs.push_back(job);
    return job;
  }
  // Ends job i: completed writes `bytes` (a copy of the source when empty) as its output.
  void finish(size_t i, VideoExportResult::Status status, const QString& error = {}) {
    Job& job = *jobs.at(i);
    if (status == VideoExportResult::Status::completed) {
      QFile::copy(job.source, job.output);
    } else {
      writeBytes(job.output, "partial");  // what a broken export leaves
    }
    job.completion({status, error});
  }
};

}  // namespace brimwald::test
