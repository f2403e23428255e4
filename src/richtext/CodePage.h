#pragma once
// Decoding of the 8-bit text of RTF files (Windows and Mac code pages) through glibc's iconv.
// Single-byte code pages are turned into a 256-entry table once; multi-byte ones (Shift JIS,
// GBK, Big5, UHC, Johab, UTF-8) go through iconv for every piece of text.

#include <QString>

#include <array>
#include <map>
#include <memory>

namespace brimwald {

class CodePageDecoder {
 public:
  // An unknown or unsupported code page decodes as Windows-1252.
  explicit CodePageDecoder(int codePage);
  ~CodePageDecoder();
  CodePageDecoder(const CodePageDecoder&) = delete;
  CodePageDecoder& operator=(const CodePageDecoder&) = delete;

  int codePage() const { return codePage_; }
  bool isMultiByte() const { return handle_ != nullptr; }

  // Appends the text of bytes to out. Bytes that do not decode become U+FFFD; a multi-byte
  // sequence cut short at the end also becomes U+FFFD.
  void decode(const char* bytes, qsizetype size, QString& out) const;

 private:
  int codePage_;
  void* handle_ = nullptr;  // iconv_t for multi-byte code pages
  std::array<char16_t, 256> table_{};
};

// The code page an RTF font charset (\fcharsetN) stands for; 0 when it means "the document's".
int codePageForCharset(int charset);

// Decoders made on first use, one per code page; owned by one reader (not thread-safe).
class CodePageDecoders {
 public:
  const CodePageDecoder& get(int codePage);

 private:
  std::map<int, std::unique_ptr<CodePageDecoder>> decoders_;
};

}  // namespace brimwald
