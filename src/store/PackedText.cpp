#include "store/PackedText.h"

#include "foundation/PackingContexts.h"

#include <sqlcipher/sqlite3.h>
#include <zstd.h>

#include <QByteArray>
#include <algorithm>
#include <atomic>
#include <cstring>

namespace brimwald::db {

namespace {

constexpr unsigned char kPackingVersion = 1;
constexpr size_t kHeaderBytes = 5;
// Far above any search text the store writes (a few hundred kilobytes at most): a value that
// claims more is damaged, and is never given the memory it asks for.
constexpr size_t kUnpackedLimitBytes = size_t(64) * 1024 * 1024;
// Packing level: fast enough that a save of thousands of notes hardly notices it. On notes of
// a few kilobytes of prose the fastest level packs about as tight as level 3 (52% of the
// bytes against 52%) in two thirds of the time; below it the packing falls off (80%).
constexpr int kPackingLevel = 1;
// A thread's unpacking buffer is given back once a value this large passed through it.
constexpr size_t kBufferKeptBytes = size_t(4) * 1024 * 1024;
// The same for the buffers of packing (every saving thread has them).
constexpr size_t kPackBufferKeptBytes = size_t(256) * 1024;

// The text in UTF-8 as QString::toUtf8 makes it (an unpaired surrogate becomes '?'), into out.
void toUtf8(QStringView text, std::string& out) {
  out.resize(size_t(text.size()) * 3);
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  const char16_t* from = text.utf16();
  const char16_t* const end = from + text.size();
  while (from < end) {
    const char16_t c = *from++;
    if (c < 0x80) {
      *to++ = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
      *to++ = static_cast<unsigned char>(0xC0 | (c >> 6));
      *to++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (!QChar::isSurrogate(c)) {
      *to++ = static_cast<unsigned char>(0xE0 | (c >> 12));
      *to++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *to++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (QChar::isHighSurrogate(c) && from < end && QChar::isLowSurrogate(*from)) {
      const char32_t u = QChar::surrogateToUcs4(c, *from++);
      *to++ = static_cast<unsigned char>(0xF0 | (u >> 18));
      *to++ = static_cast<unsigned char>(0x80 | ((u >> 12) & 0x3F));
      *to++ = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
      *to++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
    } else {
      *to++ = '?';
    }
  }
  out.resize(size_t(to - reinterpret_cast<unsigned char*>(out.data())));
}

void reportDamageOnce() {
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) qWarning("A packed text in the store is damaged; it reads as empty text");
}

enum class Form { plain, unpacked, damaged };

// Unpacks bytes when they are a packed text (into buffer); plain when they are not one.
Form unpack(const unsigned char* bytes, size_t size, std::string& buffer) {
  if (!bytes || size < kHeaderBytes || bytes[0] != kPackingVersion) return Form::plain;
  const size_t length = size_t(bytes[1]) | size_t(bytes[2]) << 8 | size_t(bytes[3]) << 16 | size_t(bytes[4]) << 24;
  const unsigned char* frame = bytes + kHeaderBytes;
  const size_t frameSize = size - kHeaderBytes;
  if (length > kUnpackedLimitBytes || ZSTD_getFrameContentSize(frame, frameSize) != length) {
    reportDamageOnce();
    return Form::damaged;
  }
  ZSTD_DCtx* const unpacker = threadUnpackingContext();
  if (!unpacker) return Form::damaged;
  if (buffer.capacity() > kBufferKeptBytes && length <= kBufferKeptBytes) std::string().swap(buffer);
  buffer.resize(length);
  const size_t written = ZSTD_decompressDCtx(unpacker, buffer.data(), length, frame, frameSize);
  if (ZSTD_isError(written) || written != length) {
    buffer.clear();
    reportDamageOnce();
    return Form::damaged;
  }
  return Form::unpacked;
}

std::string_view unpackedBlob(const void* data, int size, std::string& buffer) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  switch (unpack(bytes, size_t(std::max(size, 0)), buffer)) {
    case Form::plain: return bytes ? std::string_view(static_cast<const char*>(data), size_t(size)) : std::string_view();
    case Form::unpacked: return buffer;
    case Form::damaged: break;
  }
  return {};
}

std::string_view textView(const unsigned char* text, int size) {
  return text ? std::string_view(reinterpret_cast<const char*>(text), size_t(std::max(size, 0))) : std::string_view();
}

void noteTextFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  thread_local std::string buffer;
  const std::string_view text = unpackedUtf8(argv[0], buffer);
  sqlite3_result_text64(ctx, text.data() ? text.data() : "", sqlite3_uint64(text.size()), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
  if (buffer.capacity() > kBufferKeptBytes) std::string().swap(buffer);
}

}  // namespace

Value packedText(const QString& text) {
  // The text and its frame are made in buffers of the thread's own, and only the packed value
  // gets memory of its own: a bulk save packs thousands of texts in a row.
  thread_local std::string utf8;
  thread_local std::string frame;
  struct Release {
    ~Release() {
      if (utf8.capacity() > kPackBufferKeptBytes) std::string().swap(utf8);
      if (frame.capacity() > kPackBufferKeptBytes) std::string().swap(frame);
    }
  } release;
  toUtf8(text, utf8);
  if (qsizetype(utf8.size()) < kPackedTextMinimumBytes || utf8.size() > kUnpackedLimitBytes) return Value(text);
  ZSTD_CCtx* const packer = threadPackingContext();
  if (!packer) return Value(text);
  // Packing must save bytes, or the text is kept as it is.
  const size_t room = utf8.size() - kHeaderBytes - 1;
  frame.resize(room);
  const size_t written = ZSTD_compressCCtx(packer, frame.data(), room, utf8.data(), utf8.size(), kPackingLevel);
  if (ZSTD_isError(written)) return Value(text);
  const auto length = quint32(utf8.size());
  QByteArray packed(qsizetype(kHeaderBytes + written), Qt::Uninitialized);
  packed[0] = char(kPackingVersion);
  for (int i = 0; i < 4; ++i) packed[1 + i] = char((length >> (8 * i)) & 0xff);
  std::memcpy(packed.data() + kHeaderBytes, frame.data(), written);
  return Value(packed);
}

QString unpackedText(const Statement& statement, int column) {
  thread_local std::string buffer;
  const std::string_view text = unpackedUtf8(statement.handle(), column, buffer);
  QString out = QString::fromUtf8(text.data(), qsizetype(text.size()));
  if (buffer.capacity() > kBufferKeptBytes) std::string().swap(buffer);
  return out;
}

std::string_view unpackedUtf8(sqlite3_value* value, std::string& buffer) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL: return {};
    case SQLITE_BLOB: {
      const void* data = sqlite3_value_blob(value);
      return unpackedBlob(data, sqlite3_value_bytes(value), buffer);
    }
    default: {
      const unsigned char* text = sqlite3_value_text(value);
      return textView(text, sqlite3_value_bytes(value));
    }
  }
}

std::string_view unpackedUtf8(sqlite3_stmt* statement, int column, std::string& buffer) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL: return {};
    case SQLITE_BLOB: {
      const void* data = sqlite3_column_blob(statement, column);
      return unpackedBlob(data, sqlite3_column_bytes(statement, column), buffer);
    }
    default: {
      const unsigned char* text = sqlite3_column_text(statement, column);
      return textView(text, sqlite3_column_bytes(statement, column));
    }
  }
}

bool registerPackedTextFunction(sqlite3* db) {
  return sqlite3_create_function_v2(db, "bw_note_text", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    noteTextFunction, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace brimwald::db
