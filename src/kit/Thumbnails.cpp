/*
 * Turns pictures, PDFs and movies, given as a path or as bytes, into JPEG thumbnails. The preview
 * functions read the first 16 bytes and pick a decoder by content: PDF first, then movie, then
 * whatever Qt can read as a picture. A null QImage is the failure value handed from step to step;
 * encodeJpeg turns it into an empty optional, and there the default picture can step in. The calls
 * for picture bytes and for movies bypass that fallback and give nothing on failure. A pair comes
 * from one large preview, whose scaled copy is the small picture.
 */
#include "kit/Thumbnails.h"

#include "kit/ImageExtensions.h"
#include "kit/MovieInput.h"
#include "kit/NamedImages.h"
#include "kit/PdfRendering.h"
#include "kit/TypeIdentifiers.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTransform>

#include <poppler-qt6.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace brimwald {

namespace {

int thumbnailSize(bool large) { return large ? kLargeThumbnailSize : kSmallThumbnailSize; }

// A null image gives an empty optional, which previewOrDefault takes as its cue for the default
// picture.
std::optional<QByteArray> encodeJpeg(const QImage& image) {
  if (image.isNull()) return std::nullopt;
  // JPEG has no alpha: transparent parts become white, as on a page.
  QImage opaque(image.size(), QImage::Format_RGB32);
  opaque.fill(Qt::white);
  {
    // The inner block ends the painter before the writer reads the image it paints on.
    QPainter painter(&opaque);
    painter.drawImage(0, 0, image);
  }
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(kThumbnailJpegQuality);
  if (!writer.write(opaque) || data.isEmpty()) return std::nullopt;
  return data;
}

// The size that fits within maxSide on both sides, never larger than the original.
QSize fittedSize(const QSize& size, int maxSide) {
  if (size.width() <= maxSide && size.height() <= maxSide) return size;
  // One factor for both sides keeps the proportions: 4000 x 3000 at 1536 gives 0.384, so 1536 x
  // 1152.
  const double scale = size.width() >= size.height() ? double(maxSide) / size.width() : double(maxSide) / size.height();
  // The floor of 1 matters for very thin pictures: 10000 x 2 at 512 makes the short side 0.1,
  // which would round to 0 and leave an empty image.
  return QSize(std::max(1, int(std::lround(size.width() * scale))), std::max(1, int(std::lround(size.height() * scale))));
}

// --- pictures --------------------------------------------------------------------------------

QImage readPicture(QIODevice* device, int maxSide) {
  QImageReader reader(device);
  reader.setAutoTransform(true);
  // This is the stored size, before the orientation is applied. The limit is the same for both
  // sides, so a picture turned by 90 degrees afterwards still fits.
  const QSize size = reader.size();
  if (size.isValid() && (size.width() > maxSide || size.height() > maxSide)) {
    // Decoding at the target size saves most of the work on large JPEGs.
    reader.setScaledSize(fittedSize(size, maxSide));
  }
  QImage image = reader.read();
  if (image.isNull()) return image;
  // Catches pictures whose size the reader could not tell beforehand, which were therefore decoded
  // in full.
  if (image.width() > maxSide || image.height() > maxSide) {
    image = image.scaled(fittedSize(image.size(), maxSide), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  return image;
}

bool looksLikePicture(QIODevice* device) {
  // readPicture later starts its own reader on the same device, so the check depends on canRead
  // leaving the read position where it was.
  QImageReader reader(device);
  return reader.canRead();
}

// --- PDF -------------------------------------------------------------------------------------

bool looksLikePdf(const QByteArray& head) { return head.startsWith("%PDF-"); }

// The first page within the render budget: a page too complex to draw in it has no preview
// (and gets the default picture).
QImage renderFirstPage(std::unique_ptr<Poppler::Document> document, int maxSide) {
  // A file that did not load, needs a password or has no pages ends as a null image, like every
  // other failure here.
  if (!document || document->isLocked() || document->numPages() < 1) return QImage();
  std::unique_ptr<Poppler::Page> page(document->page(0));
  if (!page) return QImage();
  const QSizeF points = page->pageSizeF();
  // Written as a negated test so that a NaN size is turned away too; the sizes are divisors below.
  if (!(points.width() > 0 && points.height() > 0)) return QImage();
  document->setRenderHint(Poppler::Document::Antialiasing);
  document->setRenderHint(Poppler::Document::TextAntialiasing);
  // Page sizes are in points, 72 to the inch. An A4 page 842 points high at 1536 needs about 131
  // dpi, which puts its longer side at maxSide.
  const double dpi = 72.0 * maxSide / std::max(points.width(), points.height());
  QImage image = renderPdfPage(*page, dpi, dpi).image;
  if (image.isNull()) return image;
  // Holds the limit even when the rendered page comes out larger than the resolution aimed for.
  if (image.width() > maxSide || image.height() > maxSide) {
    image = image.scaled(fittedSize(image.size(), maxSide), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  return image;
}

// --- movies ----------------------------------------------------------------------------------

struct CodecContextDeleter {
  // FFmpeg's free functions take the address of the pointer and set it to null; here that is the
  // parameter's own copy, which unique_ptr no longer needs. The frame and packet deleters work the
  // same way.
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

QString ffmpegError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return QString::fromUtf8(text);
}

// The flush makes the line appear at once even when standard output is a pipe or a file, where it
// would otherwise wait in a buffer.
void reportMovieFailure(const QString& description) {
  std::printf("Error generating thumbnail: %s\n", description.toUtf8().constData());
  std::fflush(stdout);
}

// Clockwise degrees that turn the stored frame upright (0, 90, 180 or 270).
int uprightRotation(const AVStream* stream) {
  const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (!matrix) return 0;
  // FFmpeg gives the angle counterclockwise and NaN for a matrix that cannot be inverted; NaN must
  // be caught before the rounding below.
  const double counterClockwise = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (std::isnan(counterClockwise)) return 0;
  // Negated to clockwise and rounded to a quarter turn: -90 becomes 90, while 90 becomes -90 and
  // then 270 through the correction below.
  int degrees = int(std::lround(-counterClockwise / 90.0)) * 90;
  degrees %= 360;
  if (degrees < 0) degrees += 360;
  return degrees;
}

// The first frame, converted and shrunk to fit maxSide after rotation. Sets `error` on failure.
QImage decodeFirstFrame(MovieInput& input, int maxSide, QString& error) {
  // Too large a picture or too many streams: nothing is decoded.
  if (QString refusal = movieRefusal(input); !refusal.isEmpty()) {
    error = refusal;
    return QImage();
  }
  // Some containers reveal their streams' parameters only once packets are read. This may itself
  // decode frames, so it has to come after the refusal test.
  int result = avformat_find_stream_info(input.format, nullptr);
  if (result < 0) {
    error = ffmpegError(result);
    return QImage();
  }
  const AVCodec* codec = nullptr;
  // Passing &codec makes the search skip streams for which no decoder is available.
  const int streamIndex = av_find_best_stream(input.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (streamIndex < 0 || !codec) {
    error = QStringLiteral("The file holds no video track.");
    return QImage();
  }
  AVStream* stream = input.format->streams[streamIndex];
  std::unique_ptr<AVCodecContext, CodecContextDeleter> decoder(avcodec_alloc_context3(codec));
  const bool configured = decoder && avcodec_parameters_to_context(decoder.get(), stream->codecpar) >= 0;
  if (configured) {
    // One thread holds one frame at a time; a decoder that can decode at a half, a quarter or
    // an eighth of the size (MJPEG, MPEG-4 Part 2) does so down to the thumbnail's size, so
    // the full-size frame never exists.
    decoder->thread_count = 1;
    const int longer = std::max(stream->codecpar->width, stream->codecpar->height);
    // Halves the size while the longer side stays at least maxSide: 3840 at 512 goes to 1920 and
    // 960, but not to 480, so lowres is 2 if the codec allows it. The remaining scaling then never
    // has to enlarge what was reduced here.
    int lowres = 0;
    while (lowres < codec->max_lowres && (longer >> (lowres + 1)) >= maxSide) ++lowres;
    // Has to be set before avcodec_open2, as does the thread count.
    decoder->lowres = lowres;
  }
  if (!configured || (result = avcodec_open2(decoder.get(), codec, nullptr)) < 0) {
    // When configuring failed, result still holds the success of the stream search, so the general
    // message is used.
    error = result < 0 ? ffmpegError(result) : QStringLiteral("The video cannot be decoded.");
    return QImage();
  }
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  bool haveFrame = false;
  bool flushing = false;
  // Each pass feeds at most one packet and then asks for a frame. Decoders may need several
  // packets before the first one comes out.
  while (!haveFrame) {
    if (!flushing) {
      result = av_read_frame(input.format, packet.get());
      if (result < 0) {
        // The end of the file and a read error are treated alike: the null packet tells the
        // decoder to hand out the frames it still holds back, so a very short movie can yield its
        // picture here.
        flushing = true;
        avcodec_send_packet(decoder.get(), nullptr);
      } else {
        if (packet->stream_index == streamIndex) avcodec_send_packet(decoder.get(), packet.get());
        // Each successful read hands over a new reference, also for packets of other streams, and
        // it must be released before the packet is reused.
        av_packet_unref(packet.get());
      }
    }
    result = avcodec_receive_frame(decoder.get(), frame.get());
    if (result == 0) {
      haveFrame = true;
    } else if (result == AVERROR(EAGAIN) && !flushing) {
      // The decoder wants more input; reading goes on until a frame arrives or the file ends.
      continue;
    } else if (result == AVERROR(EAGAIN) || result == AVERROR_EOF || flushing) {
      // Once flushing, no further input can come, so any result other than a frame ends the loop.
      error = QStringLiteral("The movie has no frame that can be decoded.");
      return QImage();
    } else {
      error = ffmpegError(result);
      return QImage();
    }
  }
  // Taken from the frame and not from the stream's parameters, since lowres makes the decoded
  // frame smaller than the stream says.
  const int width = frame->width;
  const int height = frame->height;
  if (width <= 0 || height <= 0) {
    error = QStringLiteral("The movie's frame has no size.");
    return QImage();
  }
  const int rotation = uprightRotation(stream);
  const bool sideways = rotation == 90 || rotation == 270;
  // Fit the upright frame, then scale the stored one to the matching size.
  const QSize upright = fittedSize(sideways ? QSize(height, width) : QSize(width, height), maxSide);
  // A stored 1920 x 1080 frame with rotation 90 is 1080 x 1920 upright, which fits 512 as 288 x
  // 512; the scaler is therefore asked for 512 x 288 and the turn comes last.
  const QSize target = sideways ? upright.transposed() : upright;
  SwsContext* scaler = sws_getContext(width, height, AVPixelFormat(frame->format), target.width(), target.height(),
                                      AV_PIX_FMT_RGB32, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!scaler) {
    error = QStringLiteral("The movie's frame cannot be converted.");
    return QImage();
  }
  QImage image(target, QImage::Format_RGB32);
  // RGB32 is a packed format, so the first plane is the whole image. Both libraries define it as a
  // 32-bit value in the machine's byte order, and the scaler can write straight into the QImage.
  uint8_t* planes[4] = {image.bits(), nullptr, nullptr, nullptr};
  int strides[4] = {int(image.bytesPerLine()), 0, 0, 0};
  sws_scale(scaler, frame->data, frame->linesize, 0, height, planes, strides);
  sws_freeContext(scaler);
  // QTransform turns clockwise on an image, whose y axis points down, which matches what
  // uprightRotation returns.
  if (rotation != 0) image = image.transformed(QTransform().rotate(rotation));
  return image;
}

// The previews pass false for report, since a default picture stands in for them; the movie calls
// pass true because their caller gets nothing.
QImage movieFrame(std::unique_ptr<MovieInput> input, int maxSide, bool report) {
  QString error;
  QImage image;
  if (!input) {
    error = QStringLiteral("The file is not a movie that can be read.");
  } else {
    image = decodeFirstFrame(*input, maxSide, error);
  }
  if (image.isNull() && report) reportMovieFailure(error);
  return image;
}

bool looksLikeMovie(const QByteArray& head) {
  // ISO media ("....ftyp"), QuickTime ("moov", "mdat", "wide"), Matroska/WebM, AVI, MPEG.
  if (head.size() >= 12) {
    // ISO and QuickTime files open with a four-byte box size, followed by the box's type in bytes
    // 4 to 7.
    const QByteArray box = head.mid(4, 4);
    if (box == "ftyp" || box == "moov" || box == "mdat" || box == "wide" || box == "free") return true;
    // RIFF alone is not enough: WAV and WebP files start with it too, and the form type at byte 8
    // tells them apart.
    if (head.startsWith("RIFF") && head.mid(8, 4) == "AVI ") return true;
  }
  if (head.startsWith("\x1A\x45\xDF\xA3")) return true;
  // The length is given because the signature starts with zero bytes. Without it the array would
  // be empty, and every file starts with an empty array.
  if (head.startsWith(QByteArray("\x00\x00\x01\xBA", 4))) return true;
  return false;
}

// The preview of a file's bytes, or a null image when there is none.
QImage previewOfData(const QByteArray& data, int maxSide) {
  const QByteArray head = data.left(16);
  if (looksLikePdf(head)) {
    return renderFirstPage(std::unique_ptr<Poppler::Document>(Poppler::Document::loadFromData(data)), maxSide);
  }
  if (looksLikeMovie(head)) return movieFrame(openMovieData(data), maxSide, false);
  // QBuffer wants a non-const array; opened read-only, it does not write to it.
  QBuffer buffer(const_cast<QByteArray*>(&data));
  buffer.open(QIODevice::ReadOnly);
  if (looksLikePicture(&buffer)) return readPicture(&buffer, maxSide);
  return QImage();
}

QImage previewOfFile(const QString& path, int maxSide) {
  QFile file(path);
  // isFile keeps out folders, which have no bytes to look at.
  if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) return QImage();
  const QByteArray head = file.read(16);
  // The picture check and its reader work from the current position, so the 16 bytes read for the
  // signature have to be given back.
  file.seek(0);
  if (looksLikePdf(head)) {
    return renderFirstPage(std::unique_ptr<Poppler::Document>(Poppler::Document::load(path)), maxSide);
  }
  if (looksLikeMovie(head)) return movieFrame(openMovieFile(path), maxSide, false);
  if (looksLikePicture(&file)) return readPicture(&file, maxSide);
  return QImage();
}

// The type identifier stays that of the file even when the picture is the default one, which is
// encoded at its own size whatever size was asked for.
std::optional<Thumbnail> previewOrDefault(const QImage& preview, const QString& typeIdentifier) {
  if (auto data = encodeJpeg(preview)) return Thumbnail{*data, typeIdentifier};
  if (auto data = encodeJpeg(defaultThumbnailImage())) return Thumbnail{*data, typeIdentifier};
  return std::nullopt;
}

// Both sizes from one preview made at the large size: the file is decoded (a PDF page rendered)
// once.
std::optional<ThumbnailPair> previewPairOrDefault(const QImage& largePreview, const QString& typeIdentifier) {
  // Starts as a shared copy of the large preview and stays so when that already fits 512: 300 x
  // 200 serves for both, while 1536 x 1152 is scaled to 512 x 384. A null preview leads both to
  // the default picture.
  QImage smallPreview = largePreview;
  if (!largePreview.isNull()) {
    const QSize size = fittedSize(largePreview.size(), kSmallThumbnailSize);
    if (size != largePreview.size()) smallPreview = largePreview.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  auto small = previewOrDefault(smallPreview, typeIdentifier);
  auto large = previewOrDefault(largePreview, typeIdentifier);
  // Both sizes or neither: callers never receive half a pair.
  if (!small || !large) return std::nullopt;
  return ThumbnailPair{std::move(*small), std::move(*large)};
}

}  // namespace

QImage defaultThumbnailImage() {
  // The named picture is looked up on every call and wins over the drawn sheet; one that turns out
  // null falls through to it.
  if (hasNamedImage(QStringLiteral("DefaultThumbnail"))) {
    const QImage named = namedImage(QStringLiteral("DefaultThumbnail"));
    if (!named.isNull()) return named;
  }
  // Drawn on the first call that needs it; C++ guarantees that a static local is initialized once
  // even when several threads arrive together.
  static const QImage image = [] {
    QImage sheet(QSize(256, 256), QImage::Format_ARGB32_Premultiplied);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    painter.setRenderHint(QPainter::Antialiasing);
    // A page with a folded corner and a few lines of text, in the greys of the palette.
    QPainterPath page;
    page.moveTo(64, 24);
    page.lineTo(160, 24);
    page.lineTo(200, 64);
    page.lineTo(200, 232);
    page.lineTo(64, 232);
    page.closeSubpath();
    painter.setPen(QPen(QColor(180, 180, 180), 3));
    painter.setBrush(QColor(246, 246, 246));
    painter.drawPath(page);
    painter.drawLine(QPointF(160, 24), QPointF(160, 64));
    painter.drawLine(QPointF(160, 64), QPointF(200, 64));
    painter.setPen(QPen(QColor(200, 200, 200), 6, Qt::SolidLine, Qt::RoundCap));
    // Five lines of text, at y = 96, 122, 148, 174 and 200.
    for (int y = 96; y <= 200; y += 26) painter.drawLine(QPointF(88, y), QPointF(176, y));
    return sheet;
  }();
  return image;
}

double screenScaleFactor() {
  // Screens exist only with a running application object, so it is tested before asking for one.
  QScreen* screen = QGuiApplication::instance() ? QGuiApplication::primaryScreen() : nullptr;
  return screen ? screen->devicePixelRatio() : 1.0;
}

std::optional<Thumbnail> thumbnailForFileURL(const QString& path, bool large) {
  const QString typeIdentifier = TypeIdentifiers::forFile(path);
  return previewOrDefault(previewOfFile(path, thumbnailSize(large)), typeIdentifier);
}

std::optional<Thumbnail> thumbnailForImageData(const QByteArray& data, const QString& extension, bool large) {
  QBuffer buffer(const_cast<QByteArray*>(&data));
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  const int side = thumbnailSize(large);
  if (const QSize size = reader.size(); size.isValid() && (size.width() > side || size.height() > side)) {
    reader.setScaledSize(fittedSize(size, side));  // large JPEGs decode at a fraction of the cost
  }
  const QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  const QString typeIdentifier = TypeIdentifiers::forExtension(extension);
  // forExtension gives an empty identifier for an unknown extension, unlike forFileName, which
  // falls back to a general type; here that means no thumbnail.
  if (typeIdentifier.isEmpty()) return std::nullopt;
  auto jpeg = encodeJpeg(resizeImageToMaxPixelSize(image, thumbnailSize(large)));
  if (!jpeg) return std::nullopt;
  return Thumbnail{*jpeg, typeIdentifier};
}

std::optional<QByteArray> thumbnailForMovie(const QString& path, bool large) {
  // A movie that cannot be read leaves a null image, so encodeJpeg returns nothing and no default
  // picture is used.
  return encodeJpeg(movieFrame(openMovieFile(path), thumbnailSize(large), true));
}

std::optional<QByteArray> thumbnailForMovieData(const QByteArray& data, bool large) {
  return encodeJpeg(movieFrame(openMovieData(data), thumbnailSize(large), true));
}

std::optional<Thumbnail> thumbnailForData(const QByteArray& data, const QString& name, bool large) {
  const QString typeIdentifier = TypeIdentifiers::forFileName(name);
  return previewOrDefault(previewOfData(data, thumbnailSize(large)), typeIdentifier);
}

std::optional<ThumbnailPair> thumbnailsForFileURL(const QString& path) {
  // Previews are made at the large size, from which the pair's small one can be reduced without
  // loss of sharpness.
  return previewPairOrDefault(previewOfFile(path, kLargeThumbnailSize), TypeIdentifiers::forFile(path));
}

std::optional<ThumbnailPair> thumbnailsForData(const QByteArray& data, const QString& name) {
  return previewPairOrDefault(previewOfData(data, kLargeThumbnailSize), TypeIdentifiers::forFileName(name));
}

}  // namespace brimwald
