/*
 * Builds attributed texts, and small files to attach to them, for tests that compare a text with
 * what comes back after storing it. The bytes go through makeAttachment and fromAttachment into
 * single characters that stand among the styled runs. Both text builders change the paragraph
 * style only after a line feed, since a style that changed inside a paragraph could not survive
 * being stored. One text is fixed, so tests may count on its contents; the other is drawn from a
 * generator seeded by the caller, so that a failing seed can be run again.
 */
#pragma once
// Sample rich texts shared by the rich-text tests: one hand-made text that uses every attribute,
// and seeded random texts for round-trip properties.

#include "richtext/AttributedString.h"

#include <QByteArray>
#include <QRandomGenerator>

#include <memory>

namespace brimwald::test {

// A valid 3 x 2 pixel PNG.
inline QByteArray tinyPng() {
  return QByteArray::fromHex(
      "89504e470d0a1a0a0000000d49484452000000030000000208060000009d74661a0000001249444154789c63f8cfc0"
      "f01f861990d8ff0195840bf58b454a490000000049454e44ae426082");
}

// The start of a JPEG: SOI, then a SOF0 segment for a 640 x 480 picture.
inline QByteArray tinyJpeg() {
  return QByteArray::fromHex("ffd8ffc000110801e0028003012200021101031101ffd9");
}

// The attachment is shared and constant, so copies of the attributes that hold it refer to the
// same object. Without a size, none is stated, which differs from a size of zero.
inline std::shared_ptr<const TextAttachment> makeAttachment(const QString& name, const QByteArray& bytes,
                                                            std::optional<SizeF> size = std::nullopt) {
  return std::make_shared<const TextAttachment>(TextAttachment{name, bytes, size});
}

// A text that uses every attribute the model has, attachments and awkward characters included.
// All lengths are whole twips, as the RTF forms keep them.
inline AttributedString richSample() {
  AttributedString s;
  Attributes heading;
  heading.font = Font{QStringLiteral("Avenir Next"), QStringLiteral("AvenirNext-DemiBold"), 600, false, 18};
  heading.foregroundColor = RgbaColor{0x20, 0x40, 0x60, 255};
  heading.paragraphStyle.alignment = TextAlignment::Center;
  heading.paragraphStyle.paragraphSpacing = 6;
  // Braces and backslash are RTF's own syntax and must be escaped to survive. The line feed
  // carries the heading's style because it ends that paragraph.
  s.append(QStringLiteral("Title with {braces} and \\backslash\n"), heading);

  Attributes body;
  body.font = Font{QStringLiteral("Helvetica"), QString(), 400, false, 12};
  body.paragraphStyle.alignment = TextAlignment::Justified;
  body.paragraphStyle.baseWritingDirection = WritingDirection::LeftToRight;
  body.paragraphStyle.headIndent = 18;
  body.paragraphStyle.firstLineHeadIndent = 36;
  // A twip is a twentieth of a point: 9.5 is 190 twips, the 4.25 below is 85 and the tab at 150.5
  // is 3010. A value such as 9.51 would be 190.2 and could not come back exactly.
  body.paragraphStyle.tailIndent = 9.5;
  body.paragraphStyle.paragraphSpacingBefore = 4.25;
  body.paragraphStyle.minimumLineHeight = 14;
  body.paragraphStyle.maximumLineHeight = 20;
  body.paragraphStyle.tabStops = {{28, TabAlignment::Left}, {100, TabAlignment::Right}, {150.5, TabAlignment::Center},
                                  {200, TabAlignment::Decimal}};
  // The emoji takes two UTF-16 units in a QString, and U+2028 breaks the line without ending the
  // paragraph, unlike a line feed.
  s.append(QStringLiteral("Plain, caf\u00e9, \u65e5\u672c\u8a9e, emoji \U0001F600,\ttab, nbsp\u00a0and line\u2028break. "),
           body);
  // The italic, link and marked runs start as copies of body, which keeps the paragraph style
  // equal up to the next line feed.
  Attributes italic = body;
  italic.font->italic = true;
  // RTF's usual font size counts half points, and 10.25 points are 20.5 of them, so this size is
  // lost if only that is written.
  italic.font->pointSize = 10.25;
  italic.underline = UnderlineStyle::Double;
  s.append(QStringLiteral("italic 10.25 double-underlined "), italic);
  Attributes link = body;
  // Quotes and backslashes have a meaning of their own in an RTF field instruction, where a link's
  // address stands.
  link.link = QStringLiteral("https://example.org/a b?q=\"x\"&p=\\y\u00e9");
  link.underline = UnderlineStyle::Single;
  link.foregroundColor = RgbaColor{0, 0, 255, 255};
  s.append(QStringLiteral("a link"), link);
  Attributes marked = body;
  // An RTF colour table holds red, green and blue only, so the alpha of 128 has to be kept some
  // other way.
  marked.backgroundColor = RgbaColor{255, 255, 0, 128};
  marked.strikethrough = StrikethroughStyle::Double;
  marked.underline = UnderlineStyle::Thick;
  s.append(QStringLiteral(" marked\n"), marked);

  Attributes light;
  light.font = Font{QStringLiteral("Avenir"), QString(), 300, true, 13};
  light.strikethrough = StrikethroughStyle::Single;
  light.paragraphStyle.alignment = TextAlignment::Right;
  light.paragraphStyle.baseWritingDirection = WritingDirection::RightToLeft;
  light.paragraphStyle.minimumLineHeight = 16;
  light.paragraphStyle.maximumLineHeight = 16;
  s.append(QStringLiteral("light italic, exact line height\n"), light);

  Attributes noFont;  // no font at all, but a colour
  noFont.foregroundColor = RgbaColor{0, 0, 0, 255};
  noFont.paragraphStyle.maximumLineHeight = 30;
  s.append(QStringLiteral("no font here "), noFont);
  Attributes picture = body;
  // The picture stands in the same paragraph as the text around it and must share its style;
  // plainInParagraph does so for the same reason.
  picture.paragraphStyle = noFont.paragraphStyle;
  s.append(AttributedString::fromAttachment(makeAttachment(QStringLiteral("picture.png"), tinyPng(), SizeF{150, 100}), picture));
  s.append(QStringLiteral(" between "), noFont);
  Attributes plainInParagraph;
  plainInParagraph.paragraphStyle = noFont.paragraphStyle;
  // The length is given because the bytes contain a NUL, at which a plain C string would end: 22
  // bytes come before it, and with the NUL and the x there are 24.
  s.append(AttributedString::fromAttachment(
      makeAttachment(QStringLiteral("notes \u00e9t\u00e9.pdf"), QByteArray("%PDF-1.4 {not}\\ really\0x", 24)),
      plainInParagraph));
  s.append(QStringLiteral("\n\n"), noFont);
  s.append(QStringLiteral("last paragraph without a line feed"), Attributes{});
  return s;
}

// A random text built from pools of attributes. Each paragraph has one paragraph style, as the
// RTF forms keep paragraph formatting per paragraph.
inline AttributedString randomSample(quint32 seed) {
  QRandomGenerator rng(seed);
  // Gives 0 to n - 1, so a test such as pick(4) != 0 holds three times in four. Bounds used as
  // array indexes must equal the array's size, for instance 10 for pieces.
  auto pick = [&](int n) { return int(rng.bounded(n)); };
  const QString pieces[] = {QStringLiteral("word "), QStringLiteral("caf\u00e9 "), QStringLiteral("{x}\\ "),
                            QStringLiteral("\u4e2d\u6587"), QStringLiteral("\t"), QStringLiteral("\U0001F680"),
                            QStringLiteral("- 12 "), QStringLiteral("a\u2028b"), QStringLiteral(";,\"'"),
                            QStringLiteral("\n")};
  const QString families[] = {QStringLiteral("Helvetica"), QStringLiteral("Times New Roman"), QStringLiteral("Menlo"),
                              QStringLiteral("")};
  AttributedString s;
  ParagraphStyle paragraph;
  const int count = 1 + pick(60);
  for (int i = 0; i < count; ++i) {
    Attributes a;
    if (pick(4) != 0) {
      Font f;
      f.family = families[pick(4)];
      if (pick(3) == 0) f.face = f.family + QStringLiteral("-Bold");
      const int weights[] = {400, 700, 500, 300, 900};
      f.weight = weights[pick(5)];
      f.italic = pick(2) == 0;
      // 10.25 and 13.33 points are 20.5 and 26.66 half points, so sizes between the usual steps
      // are covered as well.
      const double sizes[] = {12, 9.5, 10.25, 36, 13.33};
      f.pointSize = sizes[pick(5)];
      a.font = f;
    }
    // The values in a braced list are drawn from left to right by the rules of the language, so
    // the colour's parts keep their order in the random sequence.
    if (pick(3) == 0) a.foregroundColor = RgbaColor{quint8(pick(256)), quint8(pick(256)), quint8(pick(256)), quint8(pick(2) ? 255 : 77)};
    if (pick(5) == 0) a.backgroundColor = RgbaColor{quint8(pick(256)), 0, quint8(pick(256)), 255};
    // The casts assume enumerators numbered from 0: here 0 to 3 can be drawn. A new enumerator is
    // not covered until the bound is raised.
    a.underline = UnderlineStyle(pick(4));
    a.strikethrough = StrikethroughStyle(pick(3));
    if (pick(5) == 0) a.link = QStringLiteral("https://example.com/%1").arg(pick(3));
    a.paragraphStyle = paragraph;
    if (pick(8) == 0) {
      // Unique names: repeated ones are numbered when stored (tested on their own).
      const QString name = QStringLiteral("file%1.%2").arg(i).arg(pick(2) ? QStringLiteral("png") : QStringLiteral("bin"));
      const QByteArray bytes = name.endsWith(QLatin1String("png")) ? tinyPng() : QByteArray(pick(40), char(pick(256)));
      std::optional<SizeF> size;
      // Quarter points from 0 to 99.75, each 5 twips, so sizes are whole twips too.
      if (pick(2)) size = SizeF{double(pick(400)) / 4, double(pick(400)) / 4};
      s.append(AttributedString::fromAttachment(makeAttachment(name, bytes, size), a));
      continue;
    }
    const QString piece = pieces[pick(10)];
    s.append(piece, a);
    // The new style is drawn only after the line feed was appended, because the line feed still
    // belongs to the paragraph it ends.
    if (piece.contains(QLatin1Char('\n'))) {
      paragraph = ParagraphStyle{};
      paragraph.alignment = TextAlignment(pick(5));
      paragraph.baseWritingDirection = WritingDirection(pick(3));
      paragraph.headIndent = pick(100) / 4.0;
      paragraph.firstLineHeadIndent = pick(100) / 4.0;
      paragraph.tailIndent = pick(3) == 0 ? 12 : 0;
      paragraph.paragraphSpacing = pick(2) * 3.5;
      paragraph.paragraphSpacingBefore = pick(2) * 1.25;
      paragraph.minimumLineHeight = pick(2) * 15;
      // Either equal to the minimum (15 and 15 is an exact height), or 0 or 22. A maximum below
      // the minimum occurs only as 0, beside a minimum of 15.
      paragraph.maximumLineHeight = pick(2) ? paragraph.minimumLineHeight : pick(2) * 22;
      for (int t = pick(4); t > 0; --t) paragraph.tabStops.push_back({double(pick(400)) / 2, TabAlignment(pick(4))});
    }
  }
  return s;
}

}  // namespace brimwald::test
