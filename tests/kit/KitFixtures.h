/*
 * Draws test pictures and hands them back as a QImage, as encoded image or PDF bytes, or as a
 * movie file on disk. The byte-returning helpers write through a QBuffer into the array they
 * return. writeMovie encodes orientationPicture as every frame, so the colours tell a test whether
 * the display matrix was applied. Once its output context exists, a single ok flag carries the
 * outcome: a failed step skips the dependent ones but still reaches the common cleanup.
 */
#pragma once
// Small media made at run time for the kit's tests and benchmark: pictures, PDF documents and
// movies (MPEG-4 video in an MP4 file, written with FFmpeg's own encoder).

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QString>

#include <functional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace brimwald::test {

// Left half red, right half blue, a green band along the top: orientation can be read back.
inline QImage orientationPicture(const QSize& size) {
  QImage image(size, QImage::Format_RGB32);
  QPainter painter(&image);
  painter.fillRect(QRect(0, 0, size.width() / 2, size.height()), QColor(220, 0, 0));
  // Taking the remainder leaves no gap at odd widths: of 5 pixels, 2 are red and 3 blue.
  painter.fillRect(QRect(size.width() / 2, 0, size.width() - size.width() / 2, size.height()), QColor(0, 0, 220));
  // Painted last, over both halves. A height of 64 gives a band of 8 pixels, and a height of 8
  // still gets 2.
  painter.fillRect(QRect(0, 0, size.width(), std::max(2, size.height() / 8)), QColor(0, 200, 0));
  return image;
}

inline QByteArray encodedPicture(const QImage& image, const char* format, int quality = 90) {
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  writer.setQuality(quality);
  writer.write(image);
  return data;
}

// A one-page PDF of the given size in points, without margins (one unit of the painter is one
// point), drawn by draw.
inline QByteArray pdfPage(QSizeF points, const std::function<void(QPainter&)>& draw) {
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  QPdfWriter writer(&buffer);
  // ExactMatch keeps Qt from replacing the size with a standard one that is nearly equal.
  writer.setPageSize(QPageSize(points, QPageSize::Point, QString(), QPageSize::ExactMatch));
  writer.setPageMargins(QMarginsF());
  // A point is 1/72 inch, so at 72 dots per inch one painter unit is one point.
  writer.setResolution(72);
  QPainter painter(&writer);
  draw(painter);
  // Ending the painter finishes the PDF, so it has to happen before data is returned.
  painter.end();
  return data;
}

inline QByteArray pdfDocument(int pages) {
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  QPdfWriter writer(&buffer);
  writer.setPageSize(QPageSize(QPageSize::A4));
  writer.setResolution(72);
  QPainter painter(&writer);
  for (int page = 0; page < pages; ++page) {
    // The painter opens the first page itself, so 3 pages take 2 calls.
    if (page > 0) writer.newPage();
    painter.fillRect(QRect(0, 0, 200, 100), QColor(0, 0, 220));
    painter.drawText(QPointF(50, 200), QStringLiteral("Page %1").arg(page + 1));
  }
  painter.end();
  return data;
}

// Writes a movie of `frames` frames of orientationPicture(size) to `path`; the track carries a
// display matrix turning it `rotationCounterClockwise` degrees. Returns whether it worked.
inline bool writeMovie(const QString& path, const QSize& size, int frames = 2, double rotationCounterClockwise = 0) {
  const QByteArray file = QFile::encodeName(path);
  AVFormatContext* format = nullptr;
  // The only early return, as there is nothing to release yet.
  if (avformat_alloc_output_context2(&format, nullptr, "mp4", file.constData()) < 0) return false;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  AVStream* stream = codec ? avformat_new_stream(format, nullptr) : nullptr;
  AVCodecContext* encoder = codec ? avcodec_alloc_context3(codec) : nullptr;
  bool ok = stream && encoder;
  if (ok) {
    encoder->width = size.width();
    encoder->height = size.height();
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one frame: frame 1 has time stamp 1 and is shown after 1/25 second, or 40 ms.
    encoder->time_base = AVRational{1, 25};
    encoder->framerate = AVRational{25, 1};
    // Makes every frame a key frame, so each can be decoded alone.
    encoder->gop_size = 1;
    encoder->bit_rate = 400000;
    // MP4 keeps the codec headers in the file header and not in the packets. The flag only works
    // if set before the encoder is opened.
    if (format->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ok = avcodec_open2(encoder, codec, nullptr) >= 0 && avcodec_parameters_from_context(stream->codecpar, encoder) >= 0;
    stream->time_base = encoder->time_base;
  }
  if (ok && rotationCounterClockwise != 0) {
    // Nine 32-bit values form the 3x3 matrix. It has to be attached before the file header is
    // written, since it is stored with the track.
    auto* matrix = reinterpret_cast<int32_t*>(av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9));
    ok = matrix != nullptr;
    if (ok) av_display_rotation_set(matrix, rotationCounterClockwise);
  }
  ok = ok && avio_open(&format->pb, file.constData(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(format, nullptr) >= 0;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  if (ok) {
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = size.width();
    frame->height = size.height();
    ok = av_frame_get_buffer(frame, 0) >= 0;
  }
  const QImage picture = orientationPicture(size).convertToFormat(QImage::Format_RGB32);
  // Source and target have the same size, so only the pixel format changes.
  SwsContext* scaler = sws_getContext(size.width(), size.height(), AV_PIX_FMT_RGB32, size.width(), size.height(),
                                      AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  // Writes out the packets that are ready. The null frame tells the encoder that no more input
  // follows, so it also releases what it held back.
  auto drain = [&](bool flush) {
    if (flush) avcodec_send_frame(encoder, nullptr);
    while (avcodec_receive_packet(encoder, packet) == 0) {
      // Writing the header may change the stream's time base. With 1/12800, for example, time
      // stamp 1 becomes 512.
      av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      av_interleaved_write_frame(format, packet);
    }
  };
  for (int i = 0; ok && i < frames; ++i) {
    // The encoder may still hold the last frame's buffer. This gives the frame a buffer of its own
    // before it is overwritten.
    av_frame_make_writable(frame);
    const uint8_t* source[4] = {picture.constBits(), nullptr, nullptr, nullptr};
    const int strides[4] = {int(picture.bytesPerLine()), 0, 0, 0};
    sws_scale(scaler, source, strides, 0, size.height(), frame->data, frame->linesize);
    frame->pts = i;
    ok = avcodec_send_frame(encoder, frame) >= 0;
    drain(false);
  }
  if (ok) {
    // The trailer holds the index of the packets, so the delayed ones have to be written first.
    drain(true);
    ok = av_write_trailer(format) >= 0;
  }
  // These calls accept null, so they also serve after a failure. The file is closed before the
  // context that holds its handle is freed.
  sws_freeContext(scaler);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&encoder);
  if (format && format->pb) avio_closep(&format->pb);
  avformat_free_context(format);
  return ok;
}

}  // namespace brimwald::test
