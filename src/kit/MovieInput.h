#pragma once
// A movie opened with FFmpeg from bytes in memory (custom I/O: no copy reaches the disk) or
// from a file, and the limits a movie must keep before anything decodes its pictures.
//
// Only the container formats of movies are probed, and nothing may open another file or a
// network address (playlists, references). movieRefusal looks at the container's header only:
// a picture larger than 8K (more than 7680 x 4320 pixels in area, or a side beyond 8192) or
// more than kMaximumMovieStreams streams is refused with a sentence that says why, so that
// neither a player nor a thumbnail decoder is made for it. Where the header does not state a
// picture's size, the streams are probed (avformat_find_stream_info) once the stream count is
// known to be within the limit.
//
// Callable on any thread; one MovieInput per thread.

#include <QByteArray>
#include <QString>

#include <memory>

struct AVFormatContext;
struct AVIOContext;

namespace brimwald {

constexpr long long kMaximumMoviePixels = 7680LL * 4320;
constexpr int kMaximumMovieSide = 8192;
constexpr int kMaximumMovieStreams = 16;

struct MovieInput {
  struct MemoryReader {
    QByteArray data;
    long long position = 0;
  };
  AVFormatContext* format = nullptr;
  AVIOContext* io = nullptr;
  std::unique_ptr<MemoryReader> reader;

  MovieInput() = default;
  MovieInput(const MovieInput&) = delete;
  MovieInput& operator=(const MovieInput&) = delete;
  ~MovieInput();
};

// Nothing when the bytes or the file are no movie FFmpeg reads.
std::unique_ptr<MovieInput> openMovieData(const QByteArray& data);
std::unique_ptr<MovieInput> openMovieFile(const QString& path);

// Why the movie's pictures must not be decoded, or an empty string when they may.
QString movieRefusal(MovieInput& input);
// The same for movie bytes; bytes that are no readable movie are not refused here (the player
// or the thumbnail says so in its own way).
QString movieRefusalForData(const QByteArray& data);

}  // namespace brimwald
