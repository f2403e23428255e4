/*
 * Turns 8-bit text in a numbered code page into UTF-16 with iconv. The constructor opens a
 * converter, falling back to 1252, then either keeps it for a multi-byte page or runs the upper
 * 128 byte values through it once and closes it. From then on a null handle_ makes decode look
 * bytes up in table_, while a set one makes it run the converter. The cache at the end holds one
 * decoder per requested number.
 */
#include "richtext/CodePage.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace brimwald {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// A table of single bytes can't serve these pages: a character may take several bytes or, in 1258,
// combine with the mark after it.
bool isMultiByteCodePage(int cp) {
  switch (cp) {
    case 932: case 936: case 949: case 950: case 1258: case 1361: case 10001: case 65001:
      return true;
    default:
      return false;
  }
}

// iconv names to try for a code page, best first.
std::vector<const char*> iconvNames(int cp, char* scratch, std::size_t scratchSize) {
  switch (cp) {
    case 10000: return {"MACINTOSH"};
    case 10001: return {"CP932"};  // Mac Japanese: close enough to Shift JIS
    case 10006: return {"MAC-GREEK", "ISO-8859-7"};
    case 10007: return {"MAC-CYRILLIC", "MACCYRILLIC"};
    case 10029: return {"MAC-CENTRALEUROPE"};
    case 1361: return {"JOHAB"};
    case 950: return {"CP950", "BIG5"};
    case 936: return {"CP936", "GBK"};
    case 20127: return {"ASCII"};
    case 65001: return {"UTF-8"};
    default: break;
  }
  // The name is built in scratch, so the caller's buffer must outlive the returned pointers. 28592
  // gives "ISO-8859-2".
  if (cp >= 28591 && cp <= 28599) {
    std::snprintf(scratch, scratchSize, "ISO-8859-%d", cp - 28590);
    return {scratch};
  }
  std::snprintf(scratch, scratchSize, "CP%d", cp);
  return {scratch};
}

iconv_t openIconv(int cp) {
  char scratch[32];
  for (const char* name : iconvNames(cp, scratch, sizeof scratch)) {
    // The byte order is spelled out because glibc starts plain "UTF-16" output with a byte order
    // mark.
    iconv_t h = iconv_open("UTF-16LE", name);
    if (h != reinterpret_cast<iconv_t>(-1)) return h;
  }
  return reinterpret_cast<iconv_t>(-1);
}

}  // namespace

int codePageForCharset(int charset) {
  switch (charset) {
    case 77: return 10000;
    case 78: return 10001;
    case 128: return 932;
    case 129: return 949;
    case 130: return 1361;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    case 254: return 437;
    case 255: return 850;
    default: return 0;  // 0 ANSI, 1 default, 2 symbol and the rest: the document's code page
  }
}

CodePageDecoder::CodePageDecoder(int codePage) : codePage_(codePage) {
  iconv_t h = openIconv(codePage);
  if (h == reinterpret_cast<iconv_t>(-1)) {
    codePage_ = 1252;
    h = openIconv(1252);
  }
  // After a failed open codePage_ is 1252, so an unsupported multi-byte page takes the table path
  // below.
  if (isMultiByteCodePage(codePage_) && h != reinterpret_cast<iconv_t>(-1)) {
    handle_ = h;
    return;
  }
  for (int b = 0; b < 256; ++b) {
    table_[std::size_t(b)] = b < 0x80 ? char16_t(b) : kReplacement;
  }
  if (h == reinterpret_cast<iconv_t>(-1)) return;
  for (int b = 0x80; b < 256; ++b) {
    char in = char(b);
    char16_t outChar[4] = {};
    char* inPtr = &in;
    std::size_t inLeft = 1;
    char* outPtr = reinterpret_cast<char*>(outChar);
    std::size_t outLeft = sizeof outChar;
    iconv(h, nullptr, nullptr, nullptr, nullptr);
    // One byte must give exactly one UTF-16 unit, leaving 6 of the 8 output bytes; otherwise the
    // entry stays U+FFFD.
    if (iconv(h, &inPtr, &inLeft, &outPtr, &outLeft) != std::size_t(-1) && outLeft == sizeof outChar - 2) {
      table_[std::size_t(b)] = outChar[0];
    }
  }
  iconv_close(h);
}

CodePageDecoder::~CodePageDecoder() {
  if (handle_) iconv_close(static_cast<iconv_t>(handle_));
}

void CodePageDecoder::decode(const char* bytes, qsizetype size, QString& out) const {
  if (size <= 0) return;
  if (!handle_) {
    const qsizetype base = out.size();
    out.resize(base + size);
    char16_t* dst = reinterpret_cast<char16_t*>(out.data()) + base;
    for (qsizetype i = 0; i < size; ++i) dst[i] = table_[static_cast<unsigned char>(bytes[i])];
    return;
  }
  iconv_t h = static_cast<iconv_t>(handle_);
  // Each call starts in the initial state, so a character split between two calls is not joined.
  iconv(h, nullptr, nullptr, nullptr, nullptr);
  // Every input byte gives at most two UTF-16 units (four-byte UTF-8 sequences give a pair).
  const qsizetype base = out.size();
  out.resize(base + 2 * size + 2);
  char* inPtr = const_cast<char*>(bytes);
  std::size_t inLeft = std::size_t(size);
  char* outStart = reinterpret_cast<char*>(out.data() + base);
  char* outPtr = outStart;
  std::size_t outLeft = std::size_t(2 * size + 2) * 2;
  while (inLeft > 0) {
    // On failure inPtr stands at the offending byte. UTF-8 41 FF 42 writes "A", stops at FF,
    // writes U+FFFD, skips one byte and goes on with "B".
    if (iconv(h, &inPtr, &inLeft, &outPtr, &outLeft) != std::size_t(-1)) break;
    if (errno == E2BIG) break;  // cannot happen with the room made above
    // An invalid byte, or a sequence cut short at the end: one replacement character for it.
    const char16_t replacement = kReplacement;
    std::memcpy(outPtr, &replacement, 2);
    outPtr += 2;
    outLeft -= 2;
    if (errno == EINVAL) break;
    ++inPtr;
    --inLeft;
    iconv(h, nullptr, nullptr, nullptr, nullptr);
  }
  // A converter may hold back a character in case a mark follows; this writes it out before the
  // length is taken.
  iconv(h, nullptr, nullptr, &outPtr, &outLeft);
  out.resize(base + (outPtr - outStart) / 2);
}

const CodePageDecoder& CodePageDecoders::get(int codePage) {
  // Keyed by the requested number, even where the decoder fell back to 1252. The unique_ptr keeps
  // returned references valid as the map grows.
  auto it = decoders_.find(codePage);
  if (it == decoders_.end()) it = decoders_.emplace(codePage, std::make_unique<CodePageDecoder>(codePage)).first;
  return *it->second;
}

}  // namespace brimwald
