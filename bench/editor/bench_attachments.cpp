// The attachment import's costly paths next to what they cannot avoid:
// - importing and saving a 500 MB movie unchanged: the process's peak resident memory above
//   what it held before, next to the file's size (goal: within 1.2x), and the same through
//   the whole-file path that reads the movie into memory first, for comparison;
// - measuring a 1 GB movie next to a 10 MB one (headers only; goal: within 2x);
// - exporting a 10-second 1080p clip at each preset next to decoding it alone, with the
//   longest time the main thread went without running its events during the export.
//
// The movies are made here: a 10-second 1920x1080 H.264 clip (libx264, 25 fps) in an MP4,
// padded to the wanted size with a "free" box of zeros at its end (a sparse file, so that
// reading it costs no disk time). Runs offscreen on a real store in a temporary folder.

#include "editor/AttachmentImporter.h"
#include "editor/VideoExportService.h"
#include "foundation/MainQueue.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "kit/UserDefaults.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/SaveRequest.h"

#include "BenchSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

using namespace brimwald;

namespace {

void report(const char* what, double value, const char* unit) { std::printf("%-62s %12.3f %s\n", what, value, unit); }

// A field of /proc/self/status in kB ("VmHWM:", "VmRSS:").
qint64 statusKb(const char* field) {
  QFile status("/proc/self/status");
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
  }
  return -1;
}

// Starts a new peak: VmHWM falls back to the current resident size.
bool resetPeak() {
  QFile refs("/proc/self/clear_refs");
  return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

bool writeClip(const QString& path, int width, int height, int frames) {
  AVFormatContext* out = nullptr;
  const QByteArray name = QFile::encodeName(path);
  if (avformat_alloc_output_context2(&out, nullptr, nullptr, name.constData()) < 0) return false;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return false;
  AVCodecContext* encoder = avcodec_alloc_context3(codec);
  encoder->width = width;
  encoder->height = height;
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->time_base = {1, 25};
  encoder->framerate = {25, 1};
  encoder->bit_rate = 4'000'000;
  if (out->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "ultrafast", 0);
  bool ok = avcodec_open2(encoder, codec, &options) >= 0;
  av_dict_free(&options);
  AVStream* stream = avformat_new_stream(out, nullptr);
  avcodec_parameters_from_context(stream->codecpar, encoder);
  stream->time_base = encoder->time_base;
  ok = ok && avio_open(&out->pb, name.constData(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(out, nullptr) >= 0;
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
  for (int i = 0; ok && i < frames; ++i) {
    av_frame_make_writable(frame);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) frame->data[0][y * frame->linesize[0] + x] = uint8_t(x + y + i * 3);
    }
    for (int y = 0; y < height / 2; ++y) {
      for (int x = 0; x < width / 2; ++x) {
        frame->data[1][y * frame->linesize[1] + x] = uint8_t(128 + y + i);
        frame->data[2][y * frame->linesize[2] + x] = uint8_t(64 + x - i);
      }
    }
    frame->pts = i;
    avcodec_send_frame(encoder, frame);
    drain();
  }
  avcodec_send_frame(encoder, nullptr);
  drain();
  if (ok) av_write_trailer(out);
  avio_closep(&out->pb);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&encoder);
  avformat_free_context(out);
  return ok;
}

// A copy of the clip grown to `total` bytes by a "free" box of zeros at its end.
bool paddedCopy(const QString& clip, const QString& path, qint64 total) {
  QFile::remove(path);
  if (!QFile::copy(clip, path)) return false;
  QFile file(path);
  if (!file.open(QIODevice::ReadWrite)) return false;
  const qint64 box = total - file.size();
  if (box < 8 || box > 0xffffffffLL) return false;
  const quint32 size = quint32(box);
  const char header[8] = {char(size >> 24), char(size >> 16), char(size >> 8), char(size), 'f', 'r', 'e', 'e'};
  file.seek(file.size());
  return file.write(header, 8) == 8 && file.resize(total);
}

// Decodes every video frame of the file; the number of frames.
int decodeAll(const QString& path) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, QFile::encodeName(path).constData(), nullptr, nullptr) < 0) return -1;
  avformat_find_stream_info(format, nullptr);
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodec* codec = avcodec_find_decoder(format->streams[index]->codecpar->codec_id);
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(decoder, format->streams[index]->codecpar);
  avcodec_open2(decoder, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int frames = 0;
  auto receive = [&] {
    while (avcodec_receive_frame(decoder, frame) >= 0) ++frames;
  };
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == index) {
      avcodec_send_packet(decoder, packet);
      receive();
    }
    av_packet_unref(packet);
  }
  avcodec_send_packet(decoder, nullptr);
  receive();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  return frames;
}

bool saveWithAttachment(NoteManager& store, Paperclip paperclip) {
  auto clips = std::make_shared<Paperclips>();
  clips->append(std::move(paperclip));
  const QString identifier = newIdentifier(IdentifierPrefixes::note);
  Note note(identifier, "movie", 100, 200, "UTC", HardcodedFolderIdentifiers::unfiled, "movie", false, 0, 0);
  auto package = std::make_shared<NotePackage>(note, std::nullopt, QByteArray("body"), clips,
                                               std::make_shared<TagAssignmentLog>());
  SaveRequest request({SaveTransaction(SaveTransactionType::addNotePackage, package)});
  return store.saveRequest(request);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  av_log_set_level(AV_LOG_ERROR);  // the encoder's statistics are no figures of ours
  QTemporaryDir dir;
  setDefaultSecretBackend(std::make_shared<InMemorySecretBackend>());
  UserDefaults::setStandard(std::make_shared<UserDefaults>(dir.path() + "/Brimwald.conf"));
  NoteManager store(dir.path() + "/store");
  if (!store.createDatabase("bench password")) {
    std::fprintf(stderr, "cannot create a store\n");
    return 1;
  }
  const QString clip = dir.path() + "/clip.mp4";
  // A smoke run makes a small clip and small files: the figures mean nothing then.
  const int clipFrames = bench::normalOrSmoke(250, 10);
  if (!writeClip(clip, bench::normalOrSmoke(1920, 320), bench::normalOrSmoke(1080, 180), clipFrames)) {
    std::fprintf(stderr, "cannot write the 1080p clip (libx264 missing?)\n");
    return 1;
  }
  report("generated 10-s 1080p clip", QFileInfo(clip).size() / 1e6, "MB");

  // ---- import and save of a 500 MB movie, unchanged
  {
    const qint64 size = bench::normalOrSmoke<qint64>(500'000'000, 5'000'000);
    const QString movie = dir.path() + "/Holiday.mp4";
    if (!paddedCopy(clip, movie, size)) return 1;
    const auto measureImport = [&](bool wholeFile) {
      resetPeak();
      const qint64 baseline = statusKb("VmRSS:");
      std::optional<Paperclip> paperclip =
          AttachmentImporter::paperclipForFile(movie, AttachmentImporter::Kind::movie);
      if (paperclip && wholeFile) {  // the path that reads the file into memory first
        QFile file(movie);
        file.open(QIODevice::ReadOnly);
        paperclip->data = file.readAll();
        paperclip->source.reset();
      }
      const bool saved = paperclip && saveWithAttachment(store, std::move(*paperclip));
      const qint64 peak = statusKb("VmHWM:");
      if (!saved) std::fprintf(stderr, "the import or the save failed\n");
      return double(peak - baseline) * 1024;
    };
    const double streamed = measureImport(false);
    const double whole = measureImport(true);
    report("movie file size", size / 1e6, "MB");
    report("import + save, peak memory above baseline", streamed / 1e6, "MB");
    std::printf("%-62s %12.3f (goal <= 1.2)\n", "  ratio to the file size", streamed / size);
    report("same, reading the file into memory first", whole / 1e6, "MB");
    std::printf("%-62s %12.3f\n", "  ratio to the file size", whole / size);
    QFile::remove(movie);
  }

  // ---- measuring reads headers only
  {
    auto service = VideoExportService::standard();
    const QString small = dir.path() + "/small.mp4";
    const QString large = dir.path() + "/large.mp4";
    if (!paddedCopy(clip, small, bench::normalOrSmoke<qint64>(10'000'000, 1'000'000)) ||
        !paddedCopy(clip, large, bench::normalOrSmoke<qint64>(1'000'000'000, 10'000'000))) {
      return 1;
    }
    bool exportable = true;
    const double smallSeconds = bench::secondsPerRun([&] { exportable = service->measure(small).exportable && exportable; });
    const double largeSeconds = bench::secondsPerRun([&] { exportable = service->measure(large).exportable && exportable; });
    if (!exportable) std::fprintf(stderr, "a padded movie did not measure as exportable\n");
    report("measure a 10 MB movie", smallSeconds * 1e3, "ms");
    report("measure a 1 GB movie", largeSeconds * 1e3, "ms");
    std::printf("%-62s %12.3f (goal <= 2)\n", "  ratio", largeSeconds / smallSeconds);
    QFile::remove(small);
    QFile::remove(large);
  }

  // ---- exports per preset next to decoding alone
  {
    int frames = 0;
    const double decodeMs = bench::timeMs([&] { frames = decodeAll(clip); });
    report("decode the 10-s 1080p clip alone", decodeMs / 1e3, "s");
    if (frames != clipFrames) std::fprintf(stderr, "decoded %d frames, not %d\n", frames, clipFrames);
    auto service = VideoExportService::standard();
    for (const auto& [preset, name] : {std::pair{VideoPreset::medium, "medium"},
                                       std::pair{VideoPreset::high960x540, "960x540"}}) {
      const QString output = dir.path() + "/export-" + name + ".mov";
      QFile::remove(output);
      QEventLoop loop;
      std::optional<VideoExportResult> result;
      // The main thread's longest gap between two ticks of a 5 ms timer during the export.
      QElapsedTimer sinceTick;
      qint64 longestGap = 0;
      QTimer ticker;
      QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, sinceTick.restart());
      });
      QElapsedTimer elapsed;
      elapsed.start();
      sinceTick.start();
      ticker.start(5);
      auto job = service->startExport(clip, output, preset, [](double) {}, [&](const VideoExportResult& r) {
        result = r;
        loop.quit();
      });
      if (!result) loop.exec();
      const double seconds = elapsed.elapsed() / 1e3;
      ticker.stop();
      if (!result || result->status != VideoExportResult::Status::completed) {
        std::fprintf(stderr, "the %s export failed: %s\n", name, result ? qPrintable(result->error) : "no result");
        continue;
      }
      const QString label = QStringLiteral("export at %1").arg(QString::fromLatin1(name));
      report(qPrintable(label), seconds, "s");
      std::printf("%-62s %12.3f\n", "  ratio to decoding alone", seconds / (decodeMs / 1e3));
      report("  output size", QFileInfo(output).size() / 1e6, "MB");
      report("  longest main-thread gap (5 ms ticks)", double(longestGap), "ms");
    }
  }
  return 0;
}
