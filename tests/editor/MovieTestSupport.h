/*
 * Encodes a synthetic movie from a recipe, writes it to disk and returns the file's bytes; the
 * other half decodes a movie into images and measures how far two pictures differ. Painted
 * pictures and an optional tone go through their encoders, and the packets are interleaved into
 * one container. Failures show as empty results and not as test failures, so a caller has to check
 * for them. No state is kept between calls.
 */
#pragma once
// Movies made in the tests with FFmpeg's own libraries, and their frames decoded by FFmpeg to
// compare with what the application shows.

#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QString>

#include <cmath>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace brimwald::test {

// Width and height should be even, because the pattern paints colour planes of exactly half the
// size. The defaults give two seconds of picture: 50 frames at 25 a second.
struct MovieRecipe {
  const char* container = "mp4";
  AVCodecID codec = AV_CODEC_ID_H264;
  int width = 160;
  int height = 120;
  int frames = 50;  // at 25 frames a second
  int streams = 1;  // copies of the video stream (the same packets in each)
  int bFrames = 0;  // pictures predicted from both sides, as cameras and phones write them
  bool sound = false;  // an AAC track beside the picture
  bool grain = false;  // fine noise over the pattern, which makes a file of megabytes
};

// A pattern that moves from frame to frame and has colour in every part, so that a frame that
// is grey, smeared or shifted differs from every source frame.
inline void paintPatternFrame(AVFrame* frame, int index, bool grain = false) {
  const int w = frame->width, h = frame->height;
  // The seed depends on the index alone, so a frame gets the same noise in every run. It must not
  // be zero, as the xorshift below would then stay at zero.
  uint32_t seed = 2463534242u + uint32_t(index);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
      const int noise = grain ? int(seed % 17) - 8 : 0;
      // Brightness runs from 24 to 223, or 16 to 231 with noise of -8 to 8, so it never wraps in a
      // byte. Without grain, x = 10, y = 5, index = 2 gives 24 + 37 = 61. Rows are stepped by
      // linesize, which may be larger than the width.
      frame->data[0][y * frame->linesize[0] + x] = uint8_t(24 + noise + ((x * 2 + y + index * 6) % 200));
    }
  }
  // In 4:2:0 one colour sample covers two by two pixels. One plane varies across and the other
  // down, at different speeds, and both stay within 40 to 219.
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      frame->data[1][y * frame->linesize[1] + x] = uint8_t(40 + (x * 4 + index * 3) % 180);
      frame->data[2][y * frame->linesize[2] + x] = uint8_t(40 + (y * 4 + index) % 180);
    }
  }
}

// Writes the movie; an empty array when this FFmpeg lacks the encoder or the muxer refuses.
inline QByteArray writeMovie(const QString& path, const MovieRecipe& recipe) {
  AVFormatContext* format = nullptr;
  const QByteArray file = QFile::encodeName(path);
  if (avformat_alloc_output_context2(&format, nullptr, recipe.container, file.constData()) < 0) return {};
  const AVCodec* codec = avcodec_find_encoder(recipe.codec);
  AVCodecContext* encoder = codec ? avcodec_alloc_context3(codec) : nullptr;
  // From here on a failure only clears ok; later steps are skipped and control still reaches the
  // common cleanup at the end.
  bool ok = encoder != nullptr;
  std::vector<AVStream*> streams;
  if (ok) {
    encoder->width = recipe.width;
    encoder->height = recipe.height;
    encoder->pix_fmt = recipe.codec == AV_CODEC_ID_MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    // With a time base of 1/25 a picture's timestamp is simply its index.
    encoder->time_base = AVRational{1, 25};
    encoder->framerate = AVRational{25, 1};
    encoder->gop_size = 25;
    encoder->max_b_frames = recipe.bFrames;
    encoder->bit_rate = 2'000'000;
    encoder->thread_count = 1;
    // Containers with this flag keep the codec headers in the file header and not in the packets.
    // The encoder has to know before it is opened.
    if (format->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    if (recipe.codec == AV_CODEC_ID_H264) {
      av_dict_set(&options, "preset", recipe.bFrames > 0 ? "fast" : "ultrafast", 0);
      // A lower crf keeps more detail: 4 preserves the noise that makes the file large, where 18
      // would smooth more of it away.
      av_dict_set(&options, "crf", recipe.grain ? "4" : "18", 0);
    }
    ok = avcodec_open2(encoder, codec, &options) >= 0;
    // avcodec_open2 leaves options the encoder did not recognise in the dictionary, so it is freed
    // whether or not the open succeeded.
    av_dict_free(&options);
    for (int i = 0; ok && i < recipe.streams; ++i) {
      AVStream* stream = avformat_new_stream(format, nullptr);
      ok = stream && avcodec_parameters_from_context(stream->codecpar, encoder) >= 0;
      // Only a wish: writing the header may choose another time base, which is why packets are
      // rescaled before they are written.
      if (ok) stream->time_base = encoder->time_base;
      streams.push_back(stream);
    }
  }
  const AVCodec* aac = recipe.sound ? avcodec_find_encoder(AV_CODEC_ID_AAC) : nullptr;
  AVCodecContext* audio = aac ? avcodec_alloc_context3(aac) : nullptr;
  AVStream* audioStream = nullptr;
  if (ok && recipe.sound) {
    // A recipe that asks for sound fails as a whole when there is no AAC encoder, instead of
    // giving a silent movie.
    ok = audio != nullptr;
    if (ok) {
      audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
      audio->sample_rate = 44100;
      audio->bit_rate = 64000;
      audio->time_base = AVRational{1, 44100};
      av_channel_layout_default(&audio->ch_layout, 2);
      if (format->oformat->flags & AVFMT_GLOBALHEADER) audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      audioStream = avformat_new_stream(format, nullptr);
      ok = audioStream && avcodec_open2(audio, aac, nullptr) >= 0 &&
           avcodec_parameters_from_context(audioStream->codecpar, audio) >= 0;
      if (ok) audioStream->time_base = audio->time_base;
    }
  }
  // The header comes after all streams are added, as it describes them and settles their time
  // bases.
  ok = ok && avio_open(&format->pb, file.constData(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(format, nullptr) >= 0;
  AVPacket* packet = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(encoder, packet) == 0) {
      for (AVStream* stream : streams) {
        // Each stream needs its own packet, because the timestamps and stream index are changed
        // and the muxer takes over the reference. If the muxer settled on 1/12800, timestamp 1 in
        // 1/25 would become 512.
        AVPacket* copy = av_packet_clone(packet);
        av_packet_rescale_ts(copy, encoder->time_base, stream->time_base);
        copy->stream_index = stream->index;
        av_interleaved_write_frame(format, copy);
        av_packet_free(&copy);
      }
      av_packet_unref(packet);
    }
  };
  AVFrame* sound = av_frame_alloc();
  qint64 samples = 0;
  auto writeSound = [&](qint64 until, bool flush) {
    AVPacket* out = av_packet_alloc();
    // Sound is added in whole encoder frames until it reaches the end of the current picture. A
    // picture lasts 44100 / 25 = 1764 samples, so with frames of 1024 the first call writes two
    // and stops at 2048.
    while (ok && audio && samples < until) {
      sound->format = AV_SAMPLE_FMT_FLTP;
      sound->nb_samples = audio->frame_size;
      sound->sample_rate = 44100;
      // The buffer is allocated once, after format and sample count are set, since its size
      // follows from them.
      if (!sound->buf[0]) ok = av_channel_layout_copy(&sound->ch_layout, &audio->ch_layout) >= 0 && av_frame_get_buffer(sound, 0) >= 0;
      ok = ok && av_frame_make_writable(sound) >= 0;
      for (int channel = 0; ok && channel < 2; ++channel) {
        auto* data = reinterpret_cast<float*>(sound->data[channel]);
        // The phase comes from the running sample count, so the 440 Hz tone continues without a
        // click from one frame to the next.
        for (int n = 0; n < sound->nb_samples; ++n) data[n] = 0.1f * float(std::sin(2 * M_PI * 440 * double(samples + n) / 44100));
      }
      sound->pts = samples;
      samples += sound->nb_samples;
      ok = ok && avcodec_send_frame(audio, sound) >= 0;
      while (avcodec_receive_packet(audio, out) == 0) {
        av_packet_rescale_ts(out, audio->time_base, audioStream->time_base);
        out->stream_index = audioStream->index;
        av_interleaved_write_frame(format, out);
      }
    }
    // A null frame tells the encoder to give up what it still holds. The flushing call passes 0
    // for until, so the loop above adds no new samples.
    if (flush && audio) {
      avcodec_send_frame(audio, nullptr);
      while (avcodec_receive_packet(audio, out) == 0) {
        av_packet_rescale_ts(out, audio->time_base, audioStream->time_base);
        out->stream_index = audioStream->index;
        av_interleaved_write_frame(format, out);
      }
    }
    av_packet_free(&out);
  };
  AVFrame* picture = av_frame_alloc();
  if (ok) {
    picture->format = encoder->pix_fmt;
    picture->width = recipe.width;
    picture->height = recipe.height;
    ok = av_frame_get_buffer(picture, 0) >= 0;
  }
  for (int i = 0; ok && i < recipe.frames; ++i) {
    // The encoder may still refer to the last picture's buffer; painting over it would change a
    // frame not yet encoded.
    ok = av_frame_make_writable(picture) >= 0;
    paintPatternFrame(picture, i, recipe.grain);
    picture->pts = i;
    ok = ok && avcodec_send_frame(encoder, picture) >= 0;
    drain();
    writeSound(qint64(i + 1) * 44100 / 25, false);
  }
  if (ok) {
    // Frames held back, for instance for prediction from both sides, come out only after this null
    // frame. The trailer has to follow the last packet of both picture and sound.
    avcodec_send_frame(encoder, nullptr);
    drain();
    writeSound(0, true);
    ok = av_write_trailer(format) >= 0;
  }
  av_frame_free(&picture);
  av_frame_free(&sound);
  av_packet_free(&packet);
  avcodec_free_context(&encoder);
  avcodec_free_context(&audio);
  // Freeing the format context does not close its file. Closing also flushes buffered output, so
  // it must precede reading the file back.
  if (format && format->pb) avio_closep(&format->pb);
  avformat_free_context(format);
  if (!ok) return {};
  QFile written(path);
  return written.open(QIODevice::ReadOnly) ? written.readAll() : QByteArray();
}

// Every video frame of a movie file, decoded by FFmpeg and converted to RGB32 at its own size.
inline std::vector<QImage> decodeMovieFrames(const QString& path) {
  std::vector<QImage> frames;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, QFile::encodeName(path).constData(), nullptr, nullptr) < 0) return frames;
  const AVCodec* codec = nullptr;
  // The index is negative when there is no video stream or no decoder for it; the decoder then
  // stays null and the result is empty.
  const int index = avformat_find_stream_info(format, nullptr) >= 0
                        ? av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0)
                        : -1;
  AVCodecContext* decoder = index >= 0 ? avcodec_alloc_context3(codec) : nullptr;
  if (decoder && avcodec_parameters_to_context(decoder, format->streams[index]->codecpar) >= 0 &&
      avcodec_open2(decoder, codec, nullptr) >= 0) {
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Frames arrive in display order, whatever order their packets had in the file, so the
    // vector's index is the frame's place in the movie.
    auto receive = [&] {
      while (avcodec_receive_frame(decoder, frame) == 0) {
        QImage image(frame->width, frame->height, QImage::Format_RGB32);
        SwsContext* scaler = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                            frame->height, AV_PIX_FMT_RGB32, SWS_BICUBIC, nullptr, nullptr, nullptr);
        uint8_t* planes[4] = {image.bits(), nullptr, nullptr, nullptr};
        int strides[4] = {int(image.bytesPerLine()), 0, 0, 0};
        // Source and target have the same size, so this only converts the colours, writing
        // directly into the image's memory.
        sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
        sws_freeContext(scaler);
        frames.push_back(image);
      }
    };
    while (av_read_frame(format, packet) >= 0) {
      if (packet->stream_index == index) avcodec_send_packet(decoder, packet);
      av_packet_unref(packet);
      // Emptying the decoder after each packet leaves it ready to accept the next one.
      receive();
    }
    // A null packet releases the frames the decoder holds back; without it the last ones could be
    // missing.
    avcodec_send_packet(decoder, nullptr);
    receive();
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  return frames;
}

// The mean absolute difference of two pictures' colour channels (0-255), the second scaled to
// the first's size.
inline double meanDifference(const QImage& a, QImage b) {
  const QImage x = a.convertToFormat(QImage::Format_RGB32);
  if (b.size() != x.size()) b = b.scaled(x.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  b = b.convertToFormat(QImage::Format_RGB32);
  double sum = 0;
  for (int y = 0; y < x.height(); ++y) {
    const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(y));
    const auto* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int i = 0; i < x.width(); ++i) {
      sum += std::abs(qRed(p[i]) - qRed(q[i])) + std::abs(qGreen(p[i]) - qGreen(q[i])) + std::abs(qBlue(p[i]) - qBlue(q[i]));
    }
  }
  // Every pixel contributes three channels. If all pixels are (10, 20, 30) in one picture and (13,
  // 20, 24) in the other, the result is (3 + 0 + 6) / 3 = 3.
  return sum / (3.0 * x.width() * x.height());
}

}  // namespace brimwald::test
