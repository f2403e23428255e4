/*
 * Opens a movie from memory or from a file with FFmpeg and gives a reason, ready to show, when it
 * has too many tracks or too large a picture. openMovieData feeds FFmpeg through the read and seek
 * callbacks, which share one MemoryReader; openMovieFile lets FFmpeg read the file itself.
 * movieRefusal goes from the cheapest check to the dearest: stream count, stated sizes, and last
 * the packets of video streams that state no size. An empty text means that no reason to refuse
 * was found.
 */
#include "kit/MovieInput.h"

#include "kit/Localization.h"

#include <QFile>
#include <QLocale>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace brimwald {

namespace {

int readFromMemory(void* opaque, uint8_t* buffer, int size) {
  auto* reader = static_cast<MovieInput::MemoryReader*>(opaque);
  const long long left = reader->data.size() - reader->position;
  // FFmpeg wants AVERROR_EOF at the end, not 0. With 100 bytes left and room for 64, the calls
  // return 64, 36 and then AVERROR_EOF.
  if (left <= 0) return AVERROR_EOF;
  const int count = int(std::min<long long>(left, size));
  std::memcpy(buffer, reader->data.constData() + reader->position, size_t(count));
  reader->position += count;
  return count;
}

int64_t seekInMemory(void* opaque, int64_t offset, int whence) {
  auto* reader = static_cast<MovieInput::MemoryReader*>(opaque);
  const int64_t size = reader->data.size();
  // This asks for the size only, so the position must not move.
  if (whence & AVSEEK_SIZE) return size;
  int64_t target = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = reader->position + offset; break;
    case SEEK_END: target = size + offset; break;
    default: return -1;
  }
  // The end itself is a valid target, where the next read reports end of file. A refused seek
  // leaves the position alone: with 1000 bytes, SEEK_END and -100 gives 900, while +1 is refused.
  if (target < 0 || target > size) return -1;
  reader->position = target;
  return target;
}

// Attachment bytes come from other installations: only the container formats of movies.
constexpr const char* kMovieFormats = "mov,mp4,matroska,webm,avi,mpeg,mpegts";

// Must run before the open, which consults both lists. The strings are copied with av_strdup
// because the context frees them itself; false means a copy failed.
bool restrictFormats(AVFormatContext* format, const char* protocols) {
  format->format_whitelist = av_strdup(kMovieFormats);
  format->protocol_whitelist = av_strdup(protocols);
  return format->format_whitelist && format->protocol_whitelist;
}

QString tooLarge(int width, int height) {
  return L(QStringLiteral("PhotoViewer"), QStringLiteral("movie.too-large"),
           QStringLiteral("This movie's picture is too large to play (%1 × %2 pixels; the largest is 8K)."))
      .arg(QLocale().toString(width), QLocale().toString(height));
}

// Why a stream's stated picture size is refused, or nothing.
QString pictureRefusal(const AVStream* stream) {
  const int width = stream->codecpar->width;
  const int height = stream->codecpar->height;
  // The pixel limit catches pictures whose sides both fit but whose area does not. The cast comes
  // first so that the product is computed in 64 bits. A size of 0 passes here and is left to
  // movieRefusal.
  if (width > kMaximumMovieSide || height > kMaximumMovieSide || (long long)width * height > kMaximumMoviePixels) {
    return tooLarge(width, height);
  }
  return {};
}

struct ParserDeleter {
  void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// The picture sizes the parsers find in the first packets of the video streams whose header
// states none; the input is then wound back to its start.
QString parsedPictureRefusal(MovieInput& input) {
  AVFormatContext* format = input.format;
  constexpr int kMostPackets = 256;
  struct Probe {
    std::unique_ptr<AVCodecParserContext, ParserDeleter> parser;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context;
  };
  // Indexed by stream number and sized for the streams known now. Reading packets can add streams,
  // hence the range check in the loop below. open counts the sizes still wanted and ends that loop
  // at 0.
  std::vector<Probe> probes(format->nb_streams);
  int open = 0;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* parameters = format->streams[i]->codecpar;
    if (parameters->codec_type != AVMEDIA_TYPE_VIDEO || (parameters->width > 0 && parameters->height > 0)) continue;
    probes[i].parser.reset(av_parser_init(parameters->codec_id));
    probes[i].context.reset(avcodec_alloc_context3(nullptr));
    // A stream whose codec has no parser is dropped and not counted, so it does not keep the loop
    // reading.
    if (!probes[i].parser || !probes[i].context || avcodec_parameters_to_context(probes[i].context.get(), parameters) < 0) {
      probes[i] = {};
      continue;
    }
    probes[i].parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;  // a container's packet is a whole frame
    ++open;
  }
  QString refusal;
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  for (int count = 0; open > 0 && refusal.isEmpty() && count < kMostPackets && packet; ++count) {
    if (av_read_frame(format, packet.get()) < 0) break;
    Probe* probe = unsigned(packet->stream_index) < probes.size() ? &probes[size_t(packet->stream_index)] : nullptr;
    if (probe && probe->parser) {
      uint8_t* out = nullptr;
      int outSize = 0;
      const uint8_t* data = packet->data;
      int left = packet->size;
      while (left > 0) {
        const int used = av_parser_parse2(probe->parser.get(), probe->context.get(), &out, &outSize, data, left,
                                          packet->pts, packet->dts, packet->pos);
        if (used <= 0) break;
        data += used;
        left -= used;
      }
      // Some parsers note the size in themselves, others in the codec context; the larger value
      // picks the one that was set, so 0 and 720 give 720.
      const int width = std::max(probe->parser->width, probe->context->width);
      const int height = std::max(probe->parser->height, probe->context->height);
      if (width > 0 && height > 0) {
        if (width > kMaximumMovieSide || height > kMaximumMovieSide || (long long)width * height > kMaximumMoviePixels) {
          refusal = tooLarge(width, height);
        }
        *probe = {};
        --open;
      }
    }
    av_packet_unref(packet.get());
  }
  avio_seek(format->pb, 0, SEEK_SET);
  avformat_seek_file(format, -1, INT64_MIN, 0, 0, AVSEEK_FLAG_BACKWARD);
  return refusal;
}

}  // namespace

MovieInput::~MovieInput() {
  // The context goes first because it may still use io. With AVFMT_FLAG_CUSTOM_IO it leaves io to
  // this destructor, and the buffer is freed through io since FFmpeg may have replaced the one
  // first allocated.
  avformat_close_input(&format);
  if (io) {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
}

std::unique_ptr<MovieInput> openMovieData(const QByteArray& data) {
  auto input = std::make_unique<MovieInput>();
  input->reader = std::make_unique<MovieInput::MemoryReader>(MovieInput::MemoryReader{data, 0});
  constexpr int kBufferSize = 64 * 1024;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  if (!buffer) return nullptr;
  input->io = avio_alloc_context(buffer, kBufferSize, 0, input->reader.get(), readFromMemory, nullptr, seekInMemory);
  if (!input->io) {
    // io owns the buffer only once it has been created, so here it is freed by hand. The early
    // returns further down leave the clean-up to MovieInput's destructor.
    av_free(buffer);
    return nullptr;
  }
  input->format = avformat_alloc_context();
  if (!input->format || !restrictFormats(input->format, "none")) return nullptr;
  input->format->pb = input->io;
  input->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (avformat_open_input(&input->format, nullptr, nullptr, nullptr) < 0) {
    input->format = nullptr;  // freed by the failed open
    return nullptr;
  }
  return input;
}

std::unique_ptr<MovieInput> openMovieFile(const QString& path) {
  auto input = std::make_unique<MovieInput>();
  input->format = avformat_alloc_context();
  if (!input->format || !restrictFormats(input->format, "file")) return nullptr;
  if (avformat_open_input(&input->format, QFile::encodeName(path).constData(), nullptr, nullptr) < 0) {
    input->format = nullptr;
    return nullptr;
  }
  return input;
}

QString movieRefusal(MovieInput& input) {
  AVFormatContext* format = input.format;
  if (!format) return {};
  if (format->nb_streams > unsigned(kMaximumMovieStreams)) {
    return L(QStringLiteral("PhotoViewer"), QStringLiteral("movie.too-many-streams"),
             QStringLiteral("This movie has too many tracks to play (%1; the most is %2)."))
        .arg(QLocale().toString(format->nb_streams), QLocale().toString(kMaximumMovieStreams));
  }
  bool unknownSize = false;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if (QString refusal = pictureRefusal(stream); !refusal.isEmpty()) return refusal;
    // The loop goes on, so a later stream that states too large a size is refused without reading
    // packets.
    if (stream->codecpar->width <= 0 || stream->codecpar->height <= 0) unknownSize = true;
  }
  if (!unknownSize) return {};
  // The header does not say (MPEG-4 Part 2 in MP4, MPEG transport streams): the codecs'
  // parsers read it from the first packets' headers, which decodes no picture.
  return parsedPictureRefusal(input);
}

QString movieRefusalForData(const QByteArray& data) {
  // Data that cannot be opened gives the empty text as well, so an empty result does not prove
  // that the data is a movie.
  std::unique_ptr<MovieInput> input = openMovieData(data);
  return input ? movieRefusal(*input) : QString();
}

}  // namespace brimwald
