#pragma once
// Pictures decoded for display at the size they are shown, never at their full size first.
//
// A picture's size comes from its header alone. Decoding asks the reader for the shown size
// (QImageReader::setScaledSize), so that a format that decodes at a reduced scale (JPEG: an
// eighth, a quarter or a half) never holds the full-size picture: a 200-megapixel photo shown
// 1000 pixels wide costs a few megabytes, and Qt's decode limit, which counts the decoded
// picture, does not refuse it. Formats without a reduced decode are read whole and shrunk,
// within Qt's decode limit as before. Pictures are shown as their EXIF orientation says (as the
// thumbnails are): sizes are those of the picture turned upright.
//
// Pure functions, callable on any thread.

#include <QByteArray>
#include <QImage>
#include <QSize>

namespace brimwald {

// The pixel size a picture's bytes hold, as it is shown; invalid when they are no picture Qt
// reads.
QSize pictureSize(const QByteArray& data);

// The picture shrunk, keeping its proportions, to fit within `pixels` (never enlarged); a null
// image when it cannot be read. `size` is its pictureSize when the caller knows it already.
QImage decodePictureToFit(const QByteArray& data, const QSize& pixels, QSize size = {});

}  // namespace brimwald
