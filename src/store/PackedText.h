#pragma once
// Long texts packed in the store file: a note's search text (Note.searchable, the only packed
// column) of a few kilobytes, with the rest of its row, then fits one page of the file
// instead of filling most of two, and reading it back costs about what decrypting the second
// page did. Every reader of the column takes both forms below: the object mapping (which
// packs what it writes), the search index's upkeep, and the SQL functions bw_contains,
// bw_folded_contains, bw_search_signature and bw_note_text (for other programs: the text of
// either form). Thread-safe: each thread packs and unpacks with contexts of its own.
//
// A packed column's values (a stored format: never change the meaning of version 1, add a
// version instead):
//   TEXT   the text itself, UTF-8: texts shorter than kPackedTextMinimumBytes, texts that
//          packing would not shrink, and every value written before packing existed (store
//          files of schema version 1) or by a program that does not pack
//   BLOB   byte 0      1, the packing's version
//          bytes 1-4   the length of the text in UTF-8 bytes, 32-bit little-endian
//          bytes 5...  the UTF-8 text as one Zstandard frame (RFC 8878)
//   NULL   NULL
// A BLOB that is not a packed text in this form (none is written) reads as its bytes, as it
// did before packing existed.

#include <sqlcipher/sqlite3.h>

#include <QString>
#include <string>
#include <string_view>

#include "store/Database.h"

namespace brimwald::db {

// A text under a kilobyte fits a page several times over, with its summary (which repeats it):
// packing it would save little for its time.
inline constexpr qsizetype kPackedTextMinimumBytes = 1024;

// The value to store for a text in a packed column.
Value packedText(const QString& text);

// The text of a packed column's value.
QString unpackedText(const Statement& statement, int column);

// The UTF-8 text of a packed column's value: a view of the value itself (TEXT, or a BLOB that
// is not packed) or of buffer, which holds the unpacked text. Valid until the value or the
// buffer changes. NULL gives an empty view.
std::string_view unpackedUtf8(sqlite3_value* value, std::string& buffer);
std::string_view unpackedUtf8(sqlite3_stmt* statement, int column, std::string& buffer);

// Registers bw_note_text(value): the text of a packed column's value (NULL for NULL).
bool registerPackedTextFunction(sqlite3* db);

}  // namespace brimwald::db
