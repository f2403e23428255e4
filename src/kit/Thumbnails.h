#pragma once
// JPEG thumbnails of attachments, stored beside each attachment by the note editor and the
// import of the earlier product's database.
//
// Sizes: small 512 pixels on the longer side, large 1536; JPEG quality 70.
// - thumbnailForImageData: a picture scaled so that its longer side is exactly the size
//   (small pictures are enlarged), with the type identifier of the file-name extension.
// - thumbnailForFileURL / thumbnailForData: a picture (QImageReader, shrunk to fit), the first
//   page of a PDF (poppler) or the first frame of a movie (FFmpeg), each fitted within the
//   size and never enlarged; anything else gets the "DefaultThumbnail" picture, and so does a
//   PDF page too complex to render within renderPdfPage's budget (kit/PdfRendering.h).
// - thumbnailsForFileURL / thumbnailsForData: both sizes from a single decode, the small one
//   scaled from the large (what the import uses: a file is read and rendered once).
// - thumbnailForMovie: the first frame with the track's rotation applied, shrunk to fit; none
//   for a movie beyond 8K or of more than 16 streams (movieRefusal: nothing is decoded).
//
// Attachment bytes are decoded from memory: no copy of them ever reaches the disk (movies are
// read through FFmpeg's custom I/O over the bytes). Failures give nothing, never throw; only a
// movie that cannot be read writes "Error generating thumbnail: ..." to standard output.
//
// Pure functions; callable on any thread (the main thread in practice).

#include <QByteArray>
#include <QImage>
#include <QString>

#include <optional>

namespace brimwald {

struct Thumbnail {
  QByteArray jpegData;
  QString typeIdentifier;
};

constexpr int kSmallThumbnailSize = 512;
constexpr int kLargeThumbnailSize = 1536;
constexpr int kThumbnailJpegQuality = 70;

// The thumbnail of a file and the file's type identifier (from its extension; "public.data"
// when unknown). Files with no preview get "DefaultThumbnail"; nothing only when even that
// cannot be encoded.
std::optional<Thumbnail> thumbnailForFileURL(const QString& path, bool large);

// A picture's thumbnail; nothing when the bytes are no picture Qt reads or the extension
// has no type identifier.
std::optional<Thumbnail> thumbnailForImageData(const QByteArray& data, const QString& extension, bool large);

// The first frame of a movie file (or of movie bytes), nothing when it cannot be read.
std::optional<QByteArray> thumbnailForMovie(const QString& path, bool large);
std::optional<QByteArray> thumbnailForMovieData(const QByteArray& data, bool large);

// As thumbnailForFileURL for bytes held in memory; `name` gives the extension (and so the
// type identifier) only, it never names a file.
std::optional<Thumbnail> thumbnailForData(const QByteArray& data, const QString& name, bool large);

struct ThumbnailPair {
  Thumbnail small;
  Thumbnail large;
};

// Both thumbnails of a file, or of bytes named `name`, from one preview: as thumbnailForFileURL
// and thumbnailForData with both sizes.
std::optional<ThumbnailPair> thumbnailsForFileURL(const QString& path);
std::optional<ThumbnailPair> thumbnailsForData(const QByteArray& data, const QString& name);

// The primary screen's device pixel ratio, 1 without a screen.
double screenScaleFactor();

// The picture of files without a preview: the named picture "DefaultThumbnail", or a plain
// document sheet drawn once when the resources have none.
QImage defaultThumbnailImage();

}  // namespace brimwald
