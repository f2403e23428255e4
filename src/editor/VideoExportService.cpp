/*
 * Re-encodes a movie into a smaller MOV file on a detached worker thread, and estimates beforehand
 * how many bytes that file would take. The worker's Transcoder opens the decoders and encoders,
 * pushes the source through decoding, scaling or resampling, encoding and muxing packet by packet,
 * and at the end drains those stages in the same order. Its steps report failure as a non-empty
 * QString, which run() turns into a result. A cancel reaches the worker through the atomic flag of
 * a job object shared with the caller, while progress and the result travel back through
 * MainQueue.
 */
#include "editor/VideoExportService.h"

#include "foundation/MainQueue.h"

#include <QElapsedTimer>
#include <QFile>

#include <atomic>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace brimwald {

VideoPresetSettings videoPresetSettings(VideoPreset preset) {
  switch (preset) {
    case VideoPreset::high960x540:
      return {960, 540, 3'500'000, 128'000};
    case VideoPreset::medium:
      // Medium leaves the switch and shares the return below, so a value outside the enum also
      // gets the medium settings.
      break;
  }
  return {640, 360, 1'200'000, 96'000};
}

namespace {

QString averror(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return QString::fromUtf8(text);
}

struct InputCloser {
  // avformat_close_input wants the address of a pointer and nulls it; here that is the local
  // parameter, which is enough because unique_ptr drops its own copy.
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

Input openInput(const QString& path) {
  AVFormatContext* context = nullptr;
  // On failure avformat_open_input frees the context itself, so there is nothing to release before
  // returning null.
  if (avformat_open_input(&context, QFile::encodeName(path).constData(), nullptr, nullptr) < 0) return nullptr;
  return Input(context);
}

// The output size for a source size: fits the box, never enlarged, even numbers.
std::pair<int, int> fittedSize(int width, int height, int maxWidth, int maxHeight) {
  // One factor serves both sides, so the proportions hold: 1920 x 1080 in a 960 x 540 box gives
  // 0.5. A portrait 1080 x 1920 is measured against 540 x 960 instead and also gets 0.5.
  double scale = std::min({1.0, double(maxWidth) / width, double(maxHeight) / height});
  // A portrait source fits the box turned on its side.
  if (height > width) scale = std::min({1.0, double(maxHeight) / width, double(maxWidth) / height});
  // Clearing the lowest bit rounds down to even, which YUV 4:2:0 needs because its colour planes
  // have half the width and height. For 853 x 480 in 640 x 360 the scale is 0.75, so the width
  // goes from 639 to 638. The minimum of 2 keeps a very thin picture from ending at zero.
  int w = std::max(2, int(width * scale) & ~1);
  int h = std::max(2, int(height * scale) & ~1);
  return {w, h};
}

class FfmpegExport final : public VideoExport {
 public:
  // Written by the caller's thread and polled by the worker, hence atomic.
  std::atomic<bool> cancelled{false};
  void cancel() override { cancelled = true; }
};

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;

// One export, run on its own thread. Returns the result; the output is removed unless completed.
class Transcoder {
 public:
  Transcoder(QString source, QString output, VideoPreset preset, FfmpegExport& job,
             std::function<void(double)> progress)
      : source_(std::move(source)), output_(std::move(output)), preset_(videoPresetSettings(preset)), job_(job),
        progress_(std::move(progress)) {}

  // Runs after any outcome, including a setup that stopped halfway, so each member may still be
  // null. avformat_free_context does not close the output file, which is why pb is closed first.
  ~Transcoder() {
    if (out_) {
      if (out_->pb) avio_closep(&out_->pb);
      avformat_free_context(out_);
    }
    sws_freeContext(sws_);
    swr_free(&swr_);
    if (fifo_) av_audio_fifo_free(fifo_);
    av_frame_free(&frame_);
    av_frame_free(&scaled_);
    av_packet_free(&packet_);
  }

  // The cancelled flag is looked at before the failure text, so a cancel that arrives after the
  // last packet still wins and the finished file is removed. For a failure only the error is set,
  // since the status starts out as failed.
  VideoExportResult run() {
    VideoExportResult result;
    const QString failure = transcode();
    if (job_.cancelled) {
      result.status = VideoExportResult::Status::cancelled;
    } else if (!failure.isEmpty()) {
      result.error = failure;
    } else {
      result.status = VideoExportResult::Status::completed;
    }
    if (result.status != VideoExportResult::Status::completed) {
      // Closed before the removal because some platforms refuse to delete an open file.
      // avio_closep nulls pb, so the destructor does not close it a second time.
      if (out_ && out_->pb) avio_closep(&out_->pb);
      QFile::remove(output_);
    }
    return result;
  }

 private:
  // Returns an empty string on success. The order matters: encoders are opened before their
  // streams are described, and the streams must exist before the header is written.
  QString transcode() {
    in_ = openInput(source_);
    if (!in_) return QStringLiteral("The movie cannot be opened.");
    if (avformat_find_stream_info(in_.get(), nullptr) < 0) return QStringLiteral("The movie cannot be read.");
    videoIndex_ = av_find_best_stream(in_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (videoIndex_ < 0) return QStringLiteral("The movie has no picture.");
    // Negative without an audio stream. Packets never carry a negative stream index, so the loop
    // below then skips audio without a further check.
    audioIndex_ = av_find_best_stream(in_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // Zero stands for an unknown length, for which the loop reports no progress.
    duration_ = in_->duration > 0 ? double(in_->duration) / AV_TIME_BASE : 0;

    // The format is named outright, so the extension of the output path does not decide it.
    if (avformat_alloc_output_context2(&out_, nullptr, "mov", QFile::encodeName(output_).constData()) < 0 || !out_) {
      return QStringLiteral("The compressed movie cannot be made.");
    }
    if (QString e = openVideo(); !e.isEmpty()) return e;
    if (audioIndex_ >= 0) {
      if (QString e = openAudio(); !e.isEmpty()) audioIndex_ = -1;  // the picture alone, then
    }
    int code = avio_open(&out_->pb, QFile::encodeName(output_).constData(), AVIO_FLAG_WRITE);
    if (code < 0) return QStringLiteral("The compressed movie cannot be written: %1").arg(averror(code));
    if ((code = avformat_write_header(out_, nullptr)) < 0) {
      return QStringLiteral("The compressed movie cannot be written: %1").arg(averror(code));
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    // The flag is checked once per packet, so a cancel takes effect after the packet in hand.
    // Packets of other streams are read and dropped.
    while (!job_.cancelled) {
      code = av_read_frame(in_.get(), packet_);
      if (code == AVERROR_EOF) break;
      if (code < 0) return QStringLiteral("The movie cannot be read: %1").arg(averror(code));
      QString e;
      if (packet_->stream_index == videoIndex_) {
        e = decode(videoDecoder_.get(), packet_, true);
      } else if (packet_->stream_index == audioIndex_) {
        e = decode(audioDecoder_.get(), packet_, false);
      }
      // Released before the error check so that both ways out leave the packet empty for reuse.
      av_packet_unref(packet_);
      if (!e.isEmpty()) return e;
      // At most one report per 100 ms keeps the main queue from filling up. At 30 s of a 120 s
      // movie the fraction is 0.25; the clamp covers timestamps outside the stated duration.
      if (progress_ && duration_ > 0 && sinceProgress.elapsed() >= 100) {
        sinceProgress.restart();
        progress_(std::clamp(lastVideoSeconds_ / duration_, 0.0, 1.0));
      }
    }
    // The text only ends the function early; run() sees the flag first and does not pass it on.
    if (job_.cancelled) return QStringLiteral("Cancelled");
    // A null packet makes the decoder hand out the frames it still holds, and a null frame does
    // the same for the encoder. The decoder must go first, because its last frames still have to
    // be encoded.
    if (QString e = decode(videoDecoder_.get(), nullptr, true); !e.isEmpty()) return e;
    if (QString e = encodeVideo(nullptr); !e.isEmpty()) return e;
    if (audioIndex_ >= 0) {
      if (QString e = decode(audioDecoder_.get(), nullptr, false); !e.isEmpty()) return e;
      // Between the audio decoder and its encoder sits the FIFO, whose remainder, shorter than a
      // full frame, is sent here.
      if (QString e = drainAudio(true); !e.isEmpty()) return e;
      if (QString e = encode(audioEncoder_.get(), audioStream_, nullptr); !e.isEmpty()) return e;
    }
    // The trailer writes the index that a MOV player needs, so it can come only after the last
    // packet of both streams.
    if ((code = av_write_trailer(out_)) < 0) return QStringLiteral("The compressed movie cannot be finished: %1").arg(averror(code));
    avio_closep(&out_->pb);
    if (progress_) progress_(1.0);
    return {};
  }

  QString openVideo() {
    AVStream* in = in_->streams[videoIndex_];
    const AVCodec* decoder = avcodec_find_decoder(in->codecpar->codec_id);
    if (!decoder) return QStringLiteral("The movie's picture cannot be decoded.");
    videoDecoder_.reset(avcodec_alloc_context3(decoder));
    avcodec_parameters_to_context(videoDecoder_.get(), in->codecpar);
    // Zero lets libavcodec choose the number of threads; the encoder below gets the same.
    videoDecoder_->thread_count = 0;
    if (avcodec_open2(videoDecoder_.get(), decoder, nullptr) < 0) return QStringLiteral("The movie's picture cannot be decoded.");

    const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
    if (!encoder) encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!encoder) return QStringLiteral("No video encoder is installed.");
    videoEncoder_.reset(avcodec_alloc_context3(encoder));
    auto [w, h] = fittedSize(in->codecpar->width, in->codecpar->height, preset_.maxWidth, preset_.maxHeight);
    videoEncoder_->width = w;
    videoEncoder_->height = h;
    videoEncoder_->pix_fmt = AV_PIX_FMT_YUV420P;
    videoEncoder_->bit_rate = preset_.videoBitRate;
    // Both sides shrink by the same factor, so the shape of a pixel carries over from the source.
    videoEncoder_->sample_aspect_ratio = in->codecpar->sample_aspect_ratio;
    AVRational rate = av_guess_frame_rate(in_.get(), in, nullptr);
    if (rate.num <= 0 || rate.den <= 0) rate = {30, 1};
    videoEncoder_->framerate = rate;
    // Sharing the source stream's time base lets scaleAndEncode() pass decoded timestamps on
    // without converting them.
    videoEncoder_->time_base = in->time_base;
    videoEncoder_->gop_size = 60;
    videoEncoder_->thread_count = 0;
    // Containers with this flag keep the codec headers once in the file header instead of in the
    // stream. It must be set before avcodec_open2.
    if (out_->oformat->flags & AVFMT_GLOBALHEADER) videoEncoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    // "preset" is an option of libx264 itself, so the MPEG-4 fallback does not get it.
    if (QByteArray(encoder->name) == "libx264") av_dict_set(&options, "preset", "veryfast", 0);
    const int code = avcodec_open2(videoEncoder_.get(), encoder, &options);
    av_dict_free(&options);
    if (code < 0) return QStringLiteral("The video encoder failed: %1").arg(averror(code));
    videoStream_ = avformat_new_stream(out_, nullptr);
    // Copied only after the encoder is open, since opening it fills in the codec headers.
    avcodec_parameters_from_context(videoStream_->codecpar, videoEncoder_.get());
    videoStream_->time_base = videoEncoder_->time_base;
    // Keep the rotation.
    size_t size = 0;
    // The pixels stay as stored and only the display matrix is copied. A movie stored as 1920 x
    // 1080 with a quarter turn is therefore fitted as landscape and turned by the player.
    if (const uint8_t* matrix = av_stream_get_side_data(in, AV_PKT_DATA_DISPLAYMATRIX, &size)) {
      if (uint8_t* copy = av_stream_new_side_data(videoStream_, AV_PKT_DATA_DISPLAYMATRIX, size)) {
        memcpy(copy, matrix, size);
      }
    }
    sws_ = sws_getContext(videoDecoder_->width, videoDecoder_->height, videoDecoder_->pix_fmt, w, h,
                          AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws_) return QStringLiteral("The movie's picture cannot be scaled.");
    // A single picture buffer, reused for each frame of the movie.
    scaled_ = av_frame_alloc();
    scaled_->format = AV_PIX_FMT_YUV420P;
    scaled_->width = w;
    scaled_->height = h;
    if (av_frame_get_buffer(scaled_, 0) < 0) return QStringLiteral("Out of memory.");
    return {};
  }

  // A non-empty return only tells transcode() to go on without sound; its text is dropped. The
  // output stream is added after the last step that can fail, so giving up leaves no empty audio
  // track in the file.
  QString openAudio() {
    AVStream* in = in_->streams[audioIndex_];
    const AVCodec* decoder = avcodec_find_decoder(in->codecpar->codec_id);
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!decoder || !encoder) return QStringLiteral("no audio");
    audioDecoder_.reset(avcodec_alloc_context3(decoder));
    avcodec_parameters_to_context(audioDecoder_.get(), in->codecpar);
    if (avcodec_open2(audioDecoder_.get(), decoder, nullptr) < 0) return QStringLiteral("no audio");
    audioEncoder_.reset(avcodec_alloc_context3(encoder));
    // Keeps mono and stereo and mixes anything wider down to stereo: 6 channels become 2, and an
    // unknown count of 0 becomes 1.
    av_channel_layout_default(&audioEncoder_->ch_layout, std::min(2, std::max(1, audioDecoder_->ch_layout.nb_channels)));
    audioEncoder_->sample_rate = audioDecoder_->sample_rate > 0 ? audioDecoder_->sample_rate : 48000;
    audioEncoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    audioEncoder_->bit_rate = preset_.audioBitRate;
    // One tick is one sample, so drainAudio() can use its running sample count as the timestamp.
    audioEncoder_->time_base = {1, audioEncoder_->sample_rate};
    if (out_->oformat->flags & AVFMT_GLOBALHEADER) audioEncoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(audioEncoder_.get(), encoder, nullptr) < 0) return QStringLiteral("no audio");
    if (swr_alloc_set_opts2(&swr_, &audioEncoder_->ch_layout, audioEncoder_->sample_fmt, audioEncoder_->sample_rate,
                            &audioDecoder_->ch_layout, audioDecoder_->sample_fmt, audioDecoder_->sample_rate, 0,
                            nullptr) < 0 ||
        swr_init(swr_) < 0) {
      return QStringLiteral("no audio");
    }
    // Decoded frames and encoder frames differ in length, and the FIFO evens that out. 4096
    // samples is only the starting size, as av_audio_fifo_write enlarges it when needed.
    fifo_ = av_audio_fifo_alloc(audioEncoder_->sample_fmt, audioEncoder_->ch_layout.nb_channels, 4096);
    audioStream_ = avformat_new_stream(out_, nullptr);
    avcodec_parameters_from_context(audioStream_->codecpar, audioEncoder_.get());
    audioStream_->time_base = audioEncoder_->time_base;
    return {};
  }

  // Sends one packet, or null to drain, and handles each frame that comes out before returning.
  // Because the decoder is emptied every time, it can accept the next packet.
  QString decode(AVCodecContext* decoder, AVPacket* packet, bool video) {
    int code = avcodec_send_packet(decoder, packet);
    if (code < 0 && code != AVERROR_EOF) return QStringLiteral("The movie cannot be decoded: %1").arg(averror(code));
    while (true) {
      code = avcodec_receive_frame(decoder, frame_);
      // EAGAIN means the decoder wants another packet, EOF that it is fully drained; both end this
      // call normally.
      if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return {};
      if (code < 0) return QStringLiteral("The movie cannot be decoded: %1").arg(averror(code));
      QString e = video ? scaleAndEncode() : resampleAudio();
      av_frame_unref(frame_);
      if (!e.isEmpty()) return e;
    }
  }

  QString scaleAndEncode() {
    // The encoder may still hold a reference to the previous picture. This gives scaled_ a buffer
    // of its own in that case, so that scaling does not overwrite a frame waiting to be encoded.
    if (av_frame_make_writable(scaled_) < 0) return QStringLiteral("Out of memory.");
    sws_scale(sws_, frame_->data, frame_->linesize, 0, frame_->height, scaled_->data, scaled_->linesize);
    int64_t pts = frame_->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = lastVideoPts_ + 1;
    // Encoders need strictly rising timestamps. After 1000, a frame stamped 1000 or 990, or one
    // without a stamp, gets 1001.
    if (pts <= lastVideoPts_) pts = lastVideoPts_ + 1;
    lastVideoPts_ = pts;
    lastVideoSeconds_ = pts * av_q2d(in_->streams[videoIndex_]->time_base);
    // Used for progress only: a stamp of 5 s in a movie that starts at 2 s counts as 3 s. The
    // timestamp written to the file is not shifted.
    if (in_->start_time != AV_NOPTS_VALUE) lastVideoSeconds_ -= double(in_->start_time) / AV_TIME_BASE;
    scaled_->pts = pts;
    return encodeVideo(scaled_);
  }

  QString encodeVideo(AVFrame* frame) { return encode(videoEncoder_.get(), videoStream_, frame); }

  QString resampleAudio() {
    // An upper bound that includes samples the resampler still holds; swr_convert returns the real
    // count.
    const int outSamples = swr_get_out_samples(swr_, frame_->nb_samples);
    uint8_t** buffer = nullptr;
    if (av_samples_alloc_array_and_samples(&buffer, nullptr, audioEncoder_->ch_layout.nb_channels, outSamples,
                                           audioEncoder_->sample_fmt, 0) < 0) {
      return QStringLiteral("Out of memory.");
    }
    const int converted =
        swr_convert(swr_, buffer, outSamples, const_cast<const uint8_t**>(frame_->extended_data), frame_->nb_samples);
    if (converted > 0) av_audio_fifo_write(fifo_, reinterpret_cast<void**>(buffer), converted);
    // The samples of all channels lie in one block that buffer[0] points to, so it is freed before
    // the array of pointers.
    av_freep(&buffer[0]);
    av_freep(&buffer);
    return drainAudio(false);
  }

  // Cuts the FIFO into encoder frames. With a frame size of 1024 and 2500 samples waiting, two
  // frames go out and 452 samples stay for later. Only the last call may pass true, because just
  // the final frame may be short.
  QString drainAudio(bool all) {
    // A frame size of 0 means the encoder takes any length, and 1024 is then used.
    const int frameSize = audioEncoder_->frame_size > 0 ? audioEncoder_->frame_size : 1024;
    while (av_audio_fifo_size(fifo_) >= frameSize || (all && av_audio_fifo_size(fifo_) > 0)) {
      const int n = std::min(frameSize, av_audio_fifo_size(fifo_));
      AVFrame* frame = av_frame_alloc();
      frame->nb_samples = n;
      av_channel_layout_copy(&frame->ch_layout, &audioEncoder_->ch_layout);
      frame->format = audioEncoder_->sample_fmt;
      frame->sample_rate = audioEncoder_->sample_rate;
      if (av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        return QStringLiteral("Out of memory.");
      }
      av_audio_fifo_read(fifo_, reinterpret_cast<void**>(frame->data), n);
      frame->pts = audioSamples_;
      audioSamples_ += n;
      QString e = encode(audioEncoder_.get(), audioStream_, frame);
      av_frame_free(&frame);
      if (!e.isEmpty()) return e;
    }
    return {};
  }

  // Serves both encoders. One frame may yield no packet or several, so packets are taken until the
  // encoder asks for more input or is drained.
  QString encode(AVCodecContext* encoder, AVStream* stream, AVFrame* frame) {
    int code = avcodec_send_frame(encoder, frame);
    if (code < 0 && code != AVERROR_EOF) return QStringLiteral("The encoder failed: %1").arg(averror(code));
    AVPacket* packet = av_packet_alloc();
    QString failure;
    while (true) {
      code = avcodec_receive_packet(encoder, packet);
      if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) break;
      if (code < 0) {
        failure = QStringLiteral("The encoder failed: %1").arg(averror(code));
        break;
      }
      // The muxer may have changed the stream's time base while writing the header, so packet
      // times are converted from the encoder's.
      av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      // Takes over the packet's data and leaves it blank, so the same packet can be filled again
      // on the next round.
      code = av_interleaved_write_frame(out_, packet);
      if (code < 0) {
        failure = QStringLiteral("The compressed movie cannot be written: %1").arg(averror(code));
        break;
      }
    }
    av_packet_free(&packet);
    return failure;
  }

  QString source_, output_;
  VideoPresetSettings preset_;
  FfmpegExport& job_;
  std::function<void(double)> progress_;
  Input in_;
  AVFormatContext* out_ = nullptr;
  int videoIndex_ = -1, audioIndex_ = -1;
  double duration_ = 0, lastVideoSeconds_ = 0;
  // Low enough that the first real timestamp, even a negative one, counts as rising.
  int64_t lastVideoPts_ = std::numeric_limits<int64_t>::min() / 2;
  int64_t audioSamples_ = 0;
  CodecContext videoDecoder_, videoEncoder_, audioDecoder_, audioEncoder_;
  AVStream* videoStream_ = nullptr;
  AVStream* audioStream_ = nullptr;
  SwsContext* sws_ = nullptr;
  SwrContext* swr_ = nullptr;
  AVAudioFifo* fifo_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* scaled_ = nullptr;
  AVPacket* packet_ = nullptr;
};

class FfmpegVideoExportService final : public VideoExportService {
 public:
  MovieMeasurement measure(const QString& path) override {
    MovieMeasurement measurement;
    Input input = openInput(path);
    if (!input) return measurement;
    const AVStream* video = nullptr;
    bool audio = false;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
      const AVStream* stream = input->streams[i];
      // Cover art is stored as a video stream, so a song with a picture would otherwise pass for a
      // movie.
      if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
          !video) {
        video = stream;
      }
      if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio = true;
    }
    if (!video || !avcodec_find_decoder(video->codecpar->codec_id)) return measurement;
    double seconds = input->duration > 0 ? double(input->duration) / AV_TIME_BASE : 0;
    // Some files give no overall duration, and the video stream's own is used then. If that is
    // missing too, the movie stays exportable with estimates of 0.
    if (seconds <= 0 && video->duration > 0) seconds = video->duration * av_q2d(video->time_base);
    measurement.exportable = true;
    // For 60 s with sound, medium gives 60 x 1,296,000 / 8 = 9,720,000 bytes; without sound it is
    // 9,000,000.
    auto estimate = [&](VideoPreset preset) {
      const VideoPresetSettings s = videoPresetSettings(preset);
      return qint64(seconds * double(s.videoBitRate + (audio ? s.audioBitRate : 0)) / 8.0);
    };
    measurement.mediumEstimate = estimate(VideoPreset::medium);
    measurement.highEstimate = estimate(VideoPreset::high960x540);
    return measurement;
  }

  std::shared_ptr<VideoExport> startExport(const QString& source, const QString& output, VideoPreset preset,
                                           Progress progress, Completion completion) override {
    auto job = std::make_shared<FfmpegExport>();
    // The thread is detached and never joined, so it captures everything by value and holds its
    // own reference to the job. The caller may drop the returned handle without ending the export.
    std::thread([job, source, output, preset, progress = std::move(progress), completion = std::move(completion)] {
      auto report = [progress, job](double fraction) {
        // The flag is read when posting, so a report queued before a cancel can still arrive after
        // it.
        if (progress && !job->cancelled) MainQueue::post([progress, fraction] { progress(fraction); });
      };
      // The temporary Transcoder is destroyed at the end of this statement, so its files and
      // codecs are released before the completion is posted.
      VideoExportResult result = Transcoder(source, output, preset, *job, report).run();
      MainQueue::post([completion, result] {
        if (completion) completion(result);
      });
    }).detach();
    return job;
  }
};

}  // namespace

std::shared_ptr<VideoExportService> VideoExportService::standard() {
  // Created on the first call and shared by all callers until the program ends.
  static auto service = std::make_shared<FfmpegVideoExportService>();
  return service;
}

}  // namespace brimwald
