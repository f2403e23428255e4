// The RTF writer. It follows the state that a reader builds while it reads the output (character
// formatting, paragraph formatting, groups) and writes a change only where the text's attributes
// differ from that state, so the output is compact and the same text always gives the same bytes.

#include "richtext/Rtf.h"

#include <QHash>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace brimwald {

namespace {

// A twip is a twentieth of a point, so 12.5 points gives 250. The clamp runs on the double because
// converting an out-of-range double to int is undefined.
int toTwips(double points) {
  const double t = std::round(points * 20.0);
  return int(std::clamp(t, -633600.0, 633600.0));
}

// The character attributes that ensureChars compares as a unit; a difference in one field rewrites
// the whole set.
struct CharFormat {
  std::optional<Font> font;
  std::optional<RgbaColor> foreground;
  std::optional<RgbaColor> background;
  UnderlineStyle underline = UnderlineStyle::None;
  StrikethroughStyle strikethrough = StrikethroughStyle::None;

  static CharFormat of(const Attributes& a) {
    return {a.font, a.foregroundColor, a.backgroundColor, a.underline, a.strikethrough};
  }
  friend bool operator==(const CharFormat&, const CharFormat&) = default;
};

// What a reader would hold at the current point of the output. An RTF group restores the
// formatting it started with when it closes, so a link group needs this saved and put back.
struct State {
  CharFormat chars;
  ParagraphStyle paragraph;
};

bool isPng(const QByteArray& b) { return b.startsWith("\x89PNG\r\n\x1a\n"); }
bool isJpeg(const QByteArray& b) { return b.startsWith("\xFF\xD8\xFF"); }

// Pixel size from the image header, or {0, 0}.
std::pair<int, int> pixelSize(const QByteArray& b) {
  // Going through unsigned char stops bytes above 0x7F from sign-extending when they are combined
  // below.
  auto u8 = [&](qsizetype i) { return int(static_cast<unsigned char>(b[i])); };
  // After the 8-byte signature come the first chunk's length and type, so the big-endian width
  // starts at byte 16 and the height at 20; both need 24 bytes.
  if (isPng(b) && b.size() >= 24) {
    const int w = (u8(16) << 24) | (u8(17) << 16) | (u8(18) << 8) | u8(19);
    const int h = (u8(20) << 24) | (u8(21) << 16) | (u8(22) << 8) | u8(23);
    // A value with the top bit set turns negative as an int and becomes 0, which writeAttachment
    // treats as unknown.
    return {std::max(w, 0), std::max(h, 0)};
  }
  if (isJpeg(b)) {
    qsizetype i = 2;
    // Each segment is a 0xFF byte, a marker and a two-byte length. The bound keeps the furthest
    // read, at i + 8, inside the data.
    while (i + 9 < b.size()) {
      if (u8(i) != 0xFF) return {0, 0};
      const int marker = u8(i + 1);
      const int length = (u8(i + 2) << 8) | u8(i + 3);
      // These markers start a frame, whose header carries height and then width. C4, C8 and CC lie
      // in the same range but are not frame headers.
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        return {(u8(i + 7) << 8) | u8(i + 8), (u8(i + 5) << 8) | u8(i + 6)};
      }
      // The length counts its own two bytes, so less than 2 is malformed. A length of 16 moves i
      // by 18, past the marker and the segment.
      if (length < 2) return {0, 0};
      i += 2 + length;
    }
  }
  return {0, 0};
}

class Writer {
 public:
  Writer(const AttributedString& text, rtf_detail::AttachmentForm form, const std::vector<QString>& fileNames)
      : text_(text), form_(form), fileNames_(fileNames) {}

  // Call it once per Writer: output, tables and reader state build up in the members and are not
  // reset.
  QByteArray write();

 private:
  // Leaves the delimiter pending. The text writers add a space only if the next character would
  // otherwise be read as part of the control word or swallowed by it.
  void word(const char* w) {
    out_ += '\\';
    out_ += w;
    needDelimiter_ = true;
  }
  void word(const char* w, long long param) {
    out_ += '\\';
    out_ += w;
    char digits[24];
    int n = 0;
    // Negating in unsigned arithmetic gives the right magnitude even for the smallest long long.
    // Digits come out lowest first and are then written in reverse.
    unsigned long long v = param < 0 ? 0ull - static_cast<unsigned long long>(param) : static_cast<unsigned long long>(param);
    do {
      digits[n++] = char('0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (param < 0) out_ += '-';
    while (n > 0) out_ += digits[--n];
    needDelimiter_ = true;
  }
  // Adds no delimiter, so the string must not begin with a letter, digit, space or hyphen; a
  // brace, backslash, semicolon, quote or newline ends a preceding control word by itself.
  void raw(const char* s) {
    out_ += s;
    needDelimiter_ = false;
  }
  void openGroup() { raw("{"); }
  void closeGroup() { raw("}"); }
  void unicode(char16_t c) { word("u", c > 32767 ? static_cast<long long>(c) - 65536 : static_cast<long long>(c)); }
  // Text inside a destination (names, field instructions): escapes only.
  void plainText(const QString& s);
  void bodyText(QStringView s);

  int fontIndex(const Font& font);
  int colorIndex(const std::optional<RgbaColor>& color);
  void collectTables();
  void writeHeader();
  void ensureParagraph(const ParagraphStyle& style);
  void ensureChars(const CharFormat& format);
  void ensureLink(const QString& link);
  void writeAttachment(const TextAttachment& attachment, const QString& fileName);
  void writeHex(const QByteArray& bytes);

  // The text and the file names are held by reference, so both must outlive the Writer.
  const AttributedString& text_;
  rtf_detail::AttachmentForm form_;
  const std::vector<QString>& fileNames_;
  // Counts the attachment characters written so far and is the index of the next entry in
  // fileNames_.
  std::size_t nextAttachment_ = 0;

  QByteArray out_;
  bool needDelimiter_ = false;

  // Only family and face make a font table entry; size, weight and italic are written with the
  // runs by ensureChars.
  struct FontKey {
    QString family, face;
    friend bool operator==(const FontKey&, const FontKey&) = default;
  };
  friend size_t qHash(const FontKey& k, size_t seed) { return qHashMulti(seed, k.family, k.face); }
  std::vector<FontKey> fonts_;
  QHash<FontKey, int> fontIndex_;
  // The colour with index n is at position n - 1, because index 0 has no entry here.
  std::vector<RgbaColor> colors_;
  QHash<quint32, int> colorIndex_;

  State state_;
  // Holds the state from before the open link's group. A link is closed before another opens, so
  // there is at most one entry.
  std::vector<State> saved_;
  QString openLink_;
};

void Writer::plainText(const QString& s) {
  for (QChar qc : s) {
    const char16_t c = qc.unicode();
    if (c == '\\' || c == '{' || c == '}') {
      const char esc[3] = {'\\', char(c), 0};
      raw(esc);
    } else if (c >= 0x20 && c < 0x7F && c != ';') {
      if (needDelimiter_ && (std::isalnum(int(c)) || c == ' ' || c == '-')) out_ += ' ';
      out_ += char(c);
      needDelimiter_ = false;
    } else {
      unicode(c);
    }
  }
}

void Writer::bodyText(QStringView s) {
  const char16_t* data = reinterpret_cast<const char16_t*>(s.data());
  for (qsizetype i = 0; i < s.size(); ++i) {
    const char16_t c = data[i];
    if (c >= 0x20 && c < 0x7F) {
      // A span of plain ASCII goes out in one piece.
      qsizetype j = i;
      while (j < s.size() && data[j] >= 0x20 && data[j] < 0x7F && data[j] != '\\' && data[j] != '{' && data[j] != '}') ++j;
      // The span is empty only when c itself is a backslash or brace, which is escaped below.
      // Otherwise only the span's first character can need a delimiter.
      if (j > i) {
        if (needDelimiter_ && (std::isalnum(int(c)) || c == ' ' || c == '-')) out_ += ' ';
        const qsizetype at = out_.size();
        out_.resize(at + (j - i));
        char* dst = out_.data() + at;
        for (qsizetype k = i; k < j; ++k) *dst++ = char(data[k]);
        needDelimiter_ = false;
        // The loop's ++i then lands on j.
        i = j - 1;
        continue;
      }
      if (c == '\\' || c == '{' || c == '}') {
        out_ += '\\';
        out_ += char(c);
        needDelimiter_ = false;
        continue;
      }
      if (needDelimiter_ && (std::isalnum(int(c)) || c == ' ' || c == '-')) out_ += ' ';
      out_ += char(c);
      needDelimiter_ = false;
      continue;
    }
    switch (c) {
      // The newline after \par ends the control word and is ignored by readers, so it adds no
      // text.
      case u'\n': raw("\\par\n"); break;
      case u'\t': word("tab"); break;
      // U+2028 breaks a line inside a paragraph, hence \line and not \par.
      case 0x2028: word("line"); break;
      case 0x000C: word("page"); break;
      default: unicode(c); break;
    }
  }
}

int Writer::fontIndex(const Font& font) {
  return fontIndex_.value(FontKey{font.family, font.face}, 0);
}

// Returns 0 for no colour, which ensureChars takes as nothing to write.
int Writer::colorIndex(const std::optional<RgbaColor>& color) {
  if (!color) return 0;
  // Must pack the channels exactly as collectTables does, or lookups miss. Opaque red gives
  // 0xFF0000FF; alpha is part of the key, so two opacities of one colour are separate entries.
  const quint32 key = quint32(color->red) << 24 | quint32(color->green) << 16 | quint32(color->blue) << 8 | color->alpha;
  return colorIndex_.value(key, 0);
}

// Fills the tables in order of first use, which fixes the index numbers. It has to run before the
// header and before any index lookup.
void Writer::collectTables() {
  auto addColor = [&](const std::optional<RgbaColor>& color) {
    if (!color) return;
    const quint32 key = quint32(color->red) << 24 | quint32(color->green) << 16 | quint32(color->blue) << 8 | color->alpha;
    if (colorIndex_.contains(key)) return;
    colors_.push_back(*color);
    colorIndex_.insert(key, int(colors_.size()));  // index 0 is "automatic"
  };
  for (const AttributedString::Run& run : text_.runs()) {
    const Attributes& a = *run.attributes;
    if (a.font) {
      FontKey key{a.font->family, a.font->face};
      if (!fontIndex_.contains(key)) {
        // The size is taken before the push, so the first font gets index 0, the one \deff names.
        fontIndex_.insert(key, int(fonts_.size()));
        fonts_.push_back(key);
      }
    }
    addColor(a.foregroundColor);
    addColor(a.backgroundColor);
  }
}

// Leaves the outermost group open; write() closes it after the body.
void Writer::writeHeader() {
  raw("{");
  word("rtf1");
  word("ansi");
  word("ansicpg", 1252);
  if (!fonts_.empty()) word("deff", 0);
  word("uc", 0);
  raw("\n{");
  word("fonttbl");
  for (std::size_t i = 0; i < fonts_.size(); ++i) {
    openGroup();
    word("f", qsizetype(i));
    word("fnil");
    word("fcharset", 0);
    const FontKey& key = fonts_[i];
    // With a face, the entry's visible name is the face, and the family goes into a \* group that
    // readers skip if they do not know it.
    const bool hasFace = !key.face.isEmpty();
    // The delimiter is written outright and the flag cleared, so plainText cannot add a second
    // space that would become part of the name.
    out_ += ' ';
    needDelimiter_ = false;
    plainText(hasFace ? key.face : key.family);
    if (hasFace) {
      openGroup();
      raw("\\*");
      word("bwfamily");
      out_ += ' ';
      needDelimiter_ = false;
      plainText(key.family);
      closeGroup();
    }
    raw(";}");
  }
  raw("}\n{");
  word("colortbl");
  // The lone semicolon is entry 0, the automatic colour.
  raw(";");
  bool anyAlpha = false;
  for (const RgbaColor& c : colors_) {
    word("red", c.red);
    word("green", c.green);
    word("blue", c.blue);
    raw(";");
    anyAlpha = anyAlpha || c.alpha != 255;
  }
  raw("}\n");
  // Runs parallel to the colour table, including an empty entry 0, so one index serves both. It is
  // left out when every alpha is 255.
  if (anyAlpha) {
    raw("{\\*");
    word("bwalphatbl");
    raw(";");
    for (const RgbaColor& c : colors_) {
      word("bwalpha", c.alpha);
      raw(";");
    }
    raw("}\n");
  }
}

namespace {

// The words that set a style's line heights: \sl (negative: exactly) and \bwslmax.
std::pair<int, int> lineHeightWords(const ParagraphStyle& style) {
  const int minimum = std::max(0, toTwips(style.minimumLineHeight));
  const int maximum = std::max(0, toTwips(style.maximumLineHeight));
  // Equal limits mean an exact height: 18 and 18 points give {-360, 0}, while 12 and 24 give {240,
  // 480}.
  if (minimum > 0 && maximum == minimum) return {-minimum, 0};
  return {minimum, maximum};
}

bool startsWith(const TabStops& tabs, const TabStops& prefix) {
  // std::equal reads as many stops from tabs as prefix has, so the sizes must be checked first.
  if (prefix.size() > tabs.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), tabs.begin());
}

}  // namespace

void Writer::ensureParagraph(const ParagraphStyle& style) {
  if (state_.paragraph == style) return;
  // Tab stops can only be added until the next \pard. A style whose stops continue the current
  // ones is written as its new stops and the settings that changed, so that paragraphs sharing
  // many stops do not repeat them; any other style starts again from \pard.
  static const ParagraphStyle kPard;
  // With stops at 36 and 72 points in force, a style with 36, 72 and 108 adds just \tx2160; one
  // with only 36 needs \pard. With no stops in force it also restarts.
  const bool continues = !state_.paragraph.tabStops.empty() && startsWith(style.tabStops, state_.paragraph.tabStops);
  // The baseline for every comparison below: the current style, or the defaults that \pard brings
  // back.
  const ParagraphStyle& from = continues ? state_.paragraph : kPard;
  if (!continues) word("pard");
  for (std::size_t i = from.tabStops.size(); i < style.tabStops.size(); ++i) {
    const TabStop& tab = style.tabStops[i];
    // The alignment word applies to the \tx that follows it, so it comes first.
    switch (tab.alignment) {
      case TabAlignment::Left: break;
      case TabAlignment::Right: word("tqr"); break;
      case TabAlignment::Center: word("tqc"); break;
      case TabAlignment::Decimal: word("tqdec"); break;
    }
    word("tx", toTwips(tab.location));
  }
  const int head = toTwips(style.headIndent);
  // \fi is relative to \li: a head indent of 36 points and a first line at 18 give \li720\fi-360.
  // Rounding before subtracting makes the two add up to the rounded first-line indent.
  const int first = toTwips(style.firstLineHeadIndent) - head;
  if (head != toTwips(from.headIndent)) word("li", head);
  if (first != toTwips(from.firstLineHeadIndent) - toTwips(from.headIndent)) word("fi", first);
  if (toTwips(style.tailIndent) != toTwips(from.tailIndent)) word("ri", toTwips(style.tailIndent));
  if (toTwips(style.paragraphSpacingBefore) != toTwips(from.paragraphSpacingBefore)) {
    word("sb", toTwips(style.paragraphSpacingBefore));
  }
  if (toTwips(style.paragraphSpacing) != toTwips(from.paragraphSpacing)) word("sa", toTwips(style.paragraphSpacing));
  const auto [lineSpacing, lineMaximum] = lineHeightWords(style);
  const auto [fromSpacing, fromMaximum] = lineHeightWords(from);
  if (lineSpacing != fromSpacing) {
    word("sl", lineSpacing);
    // Marks \sl as a height in twips, not a multiple of the line.
    word("slmult", 0);
  }
  if (lineMaximum != fromMaximum) word("bwslmax", lineMaximum);
  if (style.alignment != from.alignment) {
    switch (style.alignment) {
      case TextAlignment::Natural: word("ql"); word("qnatural"); break;  // other readers: left
      case TextAlignment::Left: word("ql"); break;
      case TextAlignment::Right: word("qr"); break;
      case TextAlignment::Center: word("qc"); break;
      case TextAlignment::Justified: word("qj"); break;
    }
  }
  if (style.baseWritingDirection != from.baseWritingDirection) {
    switch (style.baseWritingDirection) {
      case WritingDirection::Natural: word("ltrpar"); word("pardirnatural"); break;
      case WritingDirection::LeftToRight: word("ltrpar"); break;
      case WritingDirection::RightToLeft: word("rtlpar"); break;
    }
  }
  state_.paragraph = style;
}

// \plain clears all character formatting, so attributes that ended need no "off" words, but
// everything still in force must be written again.
void Writer::ensureChars(const CharFormat& format) {
  if (state_.chars == format) return;
  word("plain");
  if (format.font) {
    const Font& font = *format.font;
    word("f", fontIndex(font));
    const double halfPoints = font.pointSize * 2.0;
    const long long fs = std::clamp<long long>(std::llround(halfPoints), 1, 3276);
    word("fs", fs);
    // \fs counts half points. 12.25 points gives \fs25, and \bwfs1225 keeps the exact size in
    // hundredths; 11.5 points is \fs23 alone. Sizes cut by the clamp also get \bwfs.
    if (std::abs(halfPoints - double(fs)) > 1e-9) word("bwfs", std::clamp<long long>(std::llround(font.pointSize * 100.0), 1, 163800));
    const int weight = std::clamp(font.weight, 1, 1000);
    if (weight >= 600) word("b");
    // 400 and 700 are fully told by the absence or presence of \b. A weight of 600 gives
    // \b\bwweight600, and 300 gives only \bwweight300.
    if (weight != 400 && weight != 700) word("bwweight", weight);
    if (font.italic) word("i");
  }
  switch (format.underline) {
    case UnderlineStyle::None: break;
    case UnderlineStyle::Single: word("ul"); break;
    case UnderlineStyle::Double: word("uldb"); break;
    case UnderlineStyle::Thick: word("ulth"); break;
  }
  switch (format.strikethrough) {
    case StrikethroughStyle::None: break;
    case StrikethroughStyle::Single: word("strike"); break;
    case StrikethroughStyle::Double: word("striked", 1); break;
  }
  if (int i = colorIndex(format.foreground)) word("cf", i);
  if (int i = colorIndex(format.background)) word("cb", i);
  state_.chars = format;
}

// Must run before ensureParagraph and ensureChars: closing a link rolls the state back, and they
// then write whatever the rollback undid.
void Writer::ensureLink(const QString& link) {
  if (link == openLink_) return;
  if (!openLink_.isEmpty()) {
    // Closes the result group and the field group; a reader falls back to the formatting from
    // before the field, and state_ follows.
    raw("}}");
    state_ = saved_.back();
    saved_.pop_back();
    openLink_.clear();
  }
  if (link.isEmpty()) return;
  saved_.push_back(state_);
  raw("{");
  word("field");
  raw("{\\*");
  word("fldinst");
  raw("{HYPERLINK \"");
  QString escaped = link;
  // Backslashes go first, or those added before quotes would be doubled too. This is the field
  // instruction's own quoting; plainText then escapes the backslashes again for RTF, so a quote
  // ends up as \\".
  escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
  escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
  plainText(escaped);
  raw("\"}}{");
  word("fldrslt");
  openLink_ = link;
}

void Writer::writeHex(const QByteArray& bytes) {
  static const char digits[] = "0123456789abcdef";
  const qsizetype lines = (bytes.size() + 63) / 64;
  out_.reserve(out_.size() + bytes.size() * 2 + lines + 1);
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    // The newline before the first digit also keeps hex digits from running into the parameter of
    // the preceding control word.
    if (i % 64 == 0) out_ += '\n';
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    out_ += digits[b >> 4];
    out_ += digits[b & 15];
  }
  needDelimiter_ = false;
}

// Everything is written inside its own group, so state_ stays valid afterwards.
void Writer::writeAttachment(const TextAttachment& attachment, const QString& fileName) {
  // This form refers to the file by name and does not write the contents; the attachment character
  // follows the inner group.
  if (form_ == rtf_detail::AttachmentForm::NeXTGraphic) {
    raw("{{");
    word("NeXTGraphic");
    out_ += ' ';
    needDelimiter_ = false;
    plainText(fileName);
    if (attachment.imageSize) {
      out_ += ' ';
      word("width", toTwips(attachment.imageSize->width));
      out_ += ' ';
      word("height", toTwips(attachment.imageSize->height));
    }
    raw("}");
    unicode(kAttachmentCharacter);
    raw("}");
    return;
  }
  const bool png = isPng(attachment.contents);
  const bool picture = png || isJpeg(attachment.contents);
  raw("{");
  if (picture) {
    word("pict");
  } else {
    // Data that is neither PNG nor JPEG goes into a \* destination, so a reader that does not know
    // it skips the whole group.
    raw("\\*");
    word("bwattachment");
  }
  raw("{\\*");
  word("bwfilename");
  out_ += ' ';
  needDelimiter_ = false;
  plainText(fileName);
  raw("}");
  if (picture) {
    word(png ? "pngblip" : "jpegblip");
    const auto [w, h] = pixelSize(attachment.contents);
    if (w > 0 && h > 0) {
      word("picw", w);
      word("pich", h);
    }
  }
  // The display size in twips, independent of the pixel size above.
  if (attachment.imageSize) {
    word("picwgoal", toTwips(attachment.imageSize->width));
    word("pichgoal", toTwips(attachment.imageSize->height));
  }
  writeHex(attachment.contents);
  raw("}");
}

QByteArray Writer::write() {
  collectTables();
  out_.reserve(text_.length() + 1024);
  writeHeader();

  const QString& s = text_.string();
  const std::vector<AttributedString::Run> runs = text_.runs();
  const ParagraphStyle* paragraphStyle = nullptr;  // the style of the paragraph being written
  bool atParagraphStart = true;
  qsizetype nextNewline = -2;  // position of the next "\n" at or after pos; -1: none
  for (const AttributedString::Run& run : runs) {
    const Attributes& a = *run.attributes;
    const CharFormat format = CharFormat::of(a);
    qsizetype pos = run.range.location;
    while (pos < run.range.end()) {
      // The style at a paragraph's first character holds for the whole paragraph; later runs in it
      // do not change it.
      if (atParagraphStart) paragraphStyle = &a.paragraphStyle;
      // Searches only once pos has passed the last newline found, so many runs in one long
      // paragraph do not rescan it. The initial -2 forces the first search.
      if (nextNewline != -1 && nextNewline < pos) nextNewline = s.indexOf(QLatin1Char('\n'), pos);
      const qsizetype newline = nextNewline;
      // A piece ends after its newline, so \par is written under its own paragraph's style:
      // "ab\ncd" in one run goes out as "ab\n" and "cd".
      qsizetype end = newline < 0 || newline >= run.range.end() ? run.range.end() : newline + 1;
      atParagraphStart = newline >= 0 && newline < run.range.end();
      ensureLink(a.link);
      ensureParagraph(*paragraphStyle);
      ensureChars(format);
      if (a.attachment) {
        // Each attachment character stands alone; the text between them is written as usual.
        qsizetype from = pos;
        for (qsizetype i = pos; i < end; ++i) {
          if (s[i].unicode() != kAttachmentCharacter) continue;
          bodyText(QStringView(s).mid(from, i - from));
          // Names are used up in the order of the attachment characters; past the end of the list,
          // the attachment's own name is used.
          const QString name = nextAttachment_ < fileNames_.size() ? fileNames_[nextAttachment_] : a.attachment->fileName;
          ++nextAttachment_;
          writeAttachment(*a.attachment, name);
          from = i + 1;
        }
        bodyText(QStringView(s).mid(from, end - from));
      } else {
        bodyText(QStringView(s).mid(pos, end - pos));
      }
      pos = end;
    }
  }
  // Closes a link that reaches the end of the text, so that the last brace matches the header's.
  ensureLink(QString());
  raw("}\n");
  return out_;
}

}  // namespace

namespace rtf_detail {

QByteArray writeRtf(const AttributedString& text, AttachmentForm form, const std::vector<QString>& fileNames) {
  return Writer(text, form, fileNames).write();
}

}  // namespace rtf_detail

// The empty list makes each attachment keep its own file name.
QByteArray rtfData(const AttributedString& text) {
  return rtf_detail::writeRtf(text, rtf_detail::AttachmentForm::Embedded, {});
}

}  // namespace brimwald
