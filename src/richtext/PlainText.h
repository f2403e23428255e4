#pragma once
// Plain-text files as rich text, for the import of text files as notes.
//
// The bytes are read as: UTF-8, UTF-16 or UTF-32 when a byte-order mark says so (the mark is
// dropped); else UTF-8 when every byte sequence is valid UTF-8; else Windows-1252 (every byte
// decodes). A text holding a NUL character is no text file (a binary file, or UTF-16 without a
// mark) and is refused. Line ends stay as they are.
//
// Any thread; no state.

#include "richtext/AttributedString.h"

#include <QByteArray>
#include <optional>

namespace brimwald {

// The text of the bytes with no attributes; nullopt when it holds a NUL character.
std::optional<AttributedString> attributedStringFromPlainText(const QByteArray& bytes);

}  // namespace brimwald
