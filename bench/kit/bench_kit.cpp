// The kit's costly paths next to what they cannot avoid:
// - a 10,000-item job on the main thread behind the progress sheet, next to the job alone
//   (goal: at most 1.1 times as long);
// - thumbnails of a 6000 x 4000 JPEG, a 1080p movie and a 50-page PDF, each next to a plain
//   decode of the same bytes (full JPEG decode, first movie frame, first PDF page at 72 dpi).
// Runs offscreen; prints seconds per run and the ratios.

#include "kit/ProgressViewController.h"
#include "kit/Thumbnails.h"
#include "kit/KitFixtures.h"

#include "BenchSupport.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QTemporaryDir>

#include <poppler-qt6.h>

#include <chrono>
#include <cstdio>
#include <memory>

using namespace brimwald;

namespace {

using bench::secondsPerRun;

volatile int sink;

// One item of a job: a little hashing, about what a store step costs per note.
void workItem(int i) {
  QByteArray data = QByteArray::number(i).repeated(64);
  for (int k = 0; k < 8; ++k) data = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
  sink = data.at(0);
}

void runJob(int items) {
  auto progress = Progress::make(items);
  for (int i = 0; i < items; ++i) {
    workItem(i);
    progress->setCompletedUnitCount(i + 1);
  }
}

void report(const char* name, double subject, double baseline, const char* baselineName) {
  std::printf("%-28s %9.4f s   %-24s %9.4f s   ratio %.2f\n", name, subject, baselineName, baseline,
              subject / baseline);
}

QImage firstMovieFrame(const QString& path) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, QFile::encodeName(path).constData(), nullptr, nullptr) < 0) return {};
  avformat_find_stream_info(format, nullptr);
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(decoder, format->streams[index]->codecpar);
  avcodec_open2(decoder, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  bool got = false;
  while (!got && av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == index) avcodec_send_packet(decoder, packet);
    av_packet_unref(packet);
    got = avcodec_receive_frame(decoder, frame) == 0;
  }
  if (!got) {
    avcodec_send_packet(decoder, nullptr);
    got = avcodec_receive_frame(decoder, frame) == 0;
  }
  sink = got ? frame->width : 0;
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  constexpr int kItems = 10'000;
  const double alone = secondsPerRun([] { runJob(kItems); });
  ProgressViewController sheet;
  sheet.setInitialTitle(QStringLiteral("Copying Notes…"));
  sheet.setTotalUnitCount(kItems);
  sheet.show();
  QCoreApplication::processEvents();
  const double behindSheet = secondsPerRun([&sheet] {
    CurrentProgressScope scope(sheet.masterParentProgress(), kItems);
    runJob(kItems);
  });
  report("10,000-item job, sheet", behindSheet, alone, "job alone");
  std::printf("  sheet repaints: %d\n", sheet.synchronousRepaintCount());

  const QByteArray jpeg = test::encodedPicture(test::orientationPicture({6000, 4000}), "JPEG", 85);
  const double jpegThumbnail = secondsPerRun([&jpeg] { sink = int(thumbnailForData(jpeg, "photo.jpg", false)->jpegData.size()); });
  const double jpegDecode = secondsPerRun([&jpeg] { sink = QImage::fromData(jpeg, "JPEG").width(); });
  report("6000x4000 JPEG thumbnail", jpegThumbnail, jpegDecode, "full decode");

  QTemporaryDir folder;
  const QString moviePath = folder.filePath("clip.mp4");
  test::writeMovie(moviePath, {1920, 1080}, 10);
  QFile movieFile(moviePath);
  movieFile.open(QIODevice::ReadOnly);
  const QByteArray movie = movieFile.readAll();
  const double movieThumbnail = secondsPerRun([&movie] { sink = int(thumbnailForData(movie, "clip.mp4", false)->jpegData.size()); });
  const double movieDecode = secondsPerRun([&moviePath] { firstMovieFrame(moviePath); });
  report("1080p movie thumbnail", movieThumbnail, movieDecode, "first frame decode");

  const QByteArray pdf = test::pdfDocument(50);
  const double pdfThumbnail = secondsPerRun([&pdf] { sink = int(thumbnailForData(pdf, "paper.pdf", false)->jpegData.size()); });
  const double pdfDecode = secondsPerRun([&pdf] {
    std::unique_ptr<Poppler::Document> document(Poppler::Document::loadFromData(pdf));
    std::unique_ptr<Poppler::Page> page(document->page(0));
    sink = page->renderToImage(72, 72).width();
  });
  report("50-page PDF thumbnail", pdfThumbnail, pdfDecode, "page 1 at 72 dpi");
  return 0;
}
