// Reading RTF as word processors and other writers produce it.

#include "richtext/Rtf.h"
#include "richtext/Rtfd.h"

#include "richtext/RichTextSamples.h"

#include <QFile>

#include <gtest/gtest.h>

namespace brimwald {
namespace {

// Reads RTF that a test expects to be valid. ASSERT cannot be used in a function that returns a
// value, so a failure is recorded and an empty document returned; the checks of the caller then
// fail as well instead of reading an empty optional.
AttributedString readOrFail(const QByteArray& rtf) {
  std::optional<AttributedString> s = attributedStringFromRtf(rtf);
  EXPECT_TRUE(s.has_value()) << rtf.constData();
  return s.value_or(AttributedString());
}

// The attributes of the first occurrence of needle.
const Attributes& at(const AttributedString& s, const QString& needle) {
  // Only the first occurrence counts, so a needle must be chosen so that its first match lies in
  // the run under test. In "see here and there", here is found at 4 and not inside there.
  const qsizetype i = s.string().indexOf(needle);
  EXPECT_GE(i, 0) << needle.toStdString() << " not in " << s.string().toStdString();
  return s.attributesAt(i);
}

// One reading case: the RTF and the exact text it must give. The name is only used in failure
// messages.
struct TextCase {
  const char* name;
  QByteArray rtf;
  QString text;
};

// Checks the text alone. Bytes are decoded by the code page of the document, unless the current
// font has a charset of its own: with \f0 in charset 128 the four bytes 82 a0 82 a2 make two
// Japanese characters, and after \f1 the byte e9 is Windows-1252 again. Raw CR and LF are no text,
// while a backslash before a line end is a paragraph break. \line becomes U+2028, to stay apart
// from the \n of \par.
TEST(RtfReadTest, FixturesGiveTheRightText) {
  const TextCase cases[] = {
      {"ascii", "{\\rtf1\\ansi Hello, world.}", QStringLiteral("Hello, world.")},
      {"unicode with one fallback byte", "{\\rtf1\\ansi\\uc1 \\u8364\\'80 {\\uc2\\u26085\\'93\\'fa}x\\u8364?}",
       QStringLiteral("\u20ac \u65e5x\u20ac")},
      {"signed 16-bit values and surrogate pairs", "{\\rtf1\\uc0 \\u-10179\\u-8704 \\u-4}",
       QStringLiteral("\U0001F600") + QChar(0xFFFC)},
      {"cp1252", "{\\rtf1\\ansi\\ansicpg1252 caf\\'e9 \\'80}", QStringLiteral("caf\u00e9 \u20ac")},
      {"mac roman", "{\\rtf1\\mac caf\\'8e}", QStringLiteral("caf\u00e9")},
      {"mac roman code page", "{\\rtf1\\ansi\\ansicpg10000 caf\\'8e}", QStringLiteral("caf\u00e9")},
      {"cp1251", "{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8}", QStringLiteral("\u041f\u0440\u0438")},
      {"cp932 from the font charset",
       "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0\\fcharset128 MS Gothic;}{\\f1 Times;}}\\f0 \\'82\\'a0\\'82\\'a2\\f1 \\'e9}",
       QStringLiteral("\u3042\u3044\u00e9")},
      {"raw 8-bit bytes", "{\\rtf1\\ansi\\ansicpg1252 caf\xe9}", QStringLiteral("caf\u00e9")},
      {"binary data in a skipped group", "{\\rtf1 a{\\*\\unknown\\bin4 }}{x}b}", QStringLiteral("ab")},
      {"binary data in text is dropped", "{\\rtf1 a\\bin3 {}}b}", QStringLiteral("ab")},
      {"special characters",
       "{\\rtf1 a\\tab b\\line c\\par d\\~e\\emdash\\endash\\bullet\\lquote\\rquote\\ldblquote\\rdblquote\\{\\}\\\\}",
       QStringLiteral("a\tb\u2028c\nd\u00a0e\u2014\u2013\u2022\u2018\u2019\u201c\u201d{}\\")},
      {"table as tabs and lines",
       "{\\rtf1\\trowd\\cellx1000\\cellx2000\\pard\\intbl A\\cell B\\cell\\row\\trowd\\cellx1000 C\\cell\\row after}",
       QStringLiteral("A\tB\nC\nafter")},
      {"destinations that hold no text",
       "{\\rtf1{\\info{\\title T}{\\author A}}{\\stylesheet{\\s0 Normal;}}{\\*\\generator G;}{\\header H}Body{\\footnote "
       "F}{\\*\\bkmkstart x}.}",
       QStringLiteral("Body.")},
      {"object shows its result", "{\\rtf1 x{\\object\\objemb{\\*\\objdata 0102}{\\result y}}z}", QStringLiteral("xyz")},
      {"line breaks in the file", "{\\rtf1 a\r\nb\\\nc}", QStringLiteral("ab\nc")},
      {"unknown words and ignorable groups", "{\\rtf1\\foo12 a\\bar b{\\*\\baz c}d}", QStringLiteral("abd")},
      {"field without link keeps its result", "{\\rtf1{\\field{\\*\\fldinst PAGE}{\\fldrslt 7}}}", QStringLiteral("7")},
      {"list text stays", "{\\rtf1{\\listtext 1.\\tab}Item}", QStringLiteral("1.\tItem")},
  };
  for (const TextCase& c : cases) {
    const std::optional<AttributedString> s = attributedStringFromRtf(c.rtf);
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_EQ(s->string(), c.text) << c.name;
  }
}

// A group starts with the formatting of its parent and gives back its own changes when it closes.
// So c keeps the Courier New of the group around it and adds bold, italic and size, while d after
// it has none of the three.
TEST(RtfReadTest, NestedGroupsRestoreTheFontOfTheirParent) {
  const AttributedString s = readOrFail(
      "{\\rtf1{\\fonttbl{\\f0\\fswiss Helvetica;}{\\f1\\fmodern Courier New;}}\\f0\\fs20 a{\\f1 b{\\b\\i\\fs31 c}d}e}");
  EXPECT_EQ(s.string(), QStringLiteral("abcde"));
  // \fs counts half points: \fs20 is 10 points, and the \fs31 below is 15.5. Weight 400 is regular
  // and 700 is what \b gives.
  const Font helvetica{QStringLiteral("Helvetica"), QString(), 400, false, 10};
  const Font courier{QStringLiteral("Courier New"), QString(), 400, false, 10};
  EXPECT_EQ(at(s, "a").font, helvetica);
  EXPECT_EQ(at(s, "b").font, courier);
  EXPECT_EQ(at(s, "c").font, (Font{QStringLiteral("Courier New"), QString(), 700, true, 15.5}));
  EXPECT_EQ(at(s, "d").font, courier);
  EXPECT_EQ(at(s, "e").font, helvetica);
}

TEST(RtfReadTest, PlainTextWithoutFontFormattingHasNoFont) {
  const AttributedString s = readOrFail("{\\rtf1{\\fonttbl{\\f0 Times;}}plain \\f0 times\\plain  none}");
  // A font table alone gives no text a font; only a \f word does. \plain takes the font away again
  // and does not put a default in its place, so the last check finds none either.
  EXPECT_FALSE(at(s, "plain").font);
  EXPECT_EQ(at(s, "times").font->family, QStringLiteral("Times"));
  EXPECT_FALSE(at(s, "none").font);
}

TEST(RtfReadTest, CharacterFormatting) {
  const AttributedString s = readOrFail(
      "{\\rtf1{\\colortbl;\\red255\\green0\\blue0;\\red0\\green128\\blue255;}"
      "{\\ul u}{\\uldb d}{\\ulth t}{\\uld dot}{\\ul\\ulnone n}{\\strike one}{\\striked1 two}"
      "{\\cf1 red}{\\cf1\\cb2 onblue}{\\highlight2 hl}{\\cf9 nocolor}}");
  EXPECT_EQ(at(s, "u").underline, UnderlineStyle::Single);
  EXPECT_EQ(at(s, "d").underline, UnderlineStyle::Double);
  EXPECT_EQ(at(s, "t").underline, UnderlineStyle::Thick);
  // There is no dotted style to map to in what the test expects: a dotted underline is kept as a
  // single one, not dropped.
  EXPECT_EQ(at(s, "dot").underline, UnderlineStyle::Single);
  EXPECT_EQ(at(s, "n").underline, UnderlineStyle::None);
  EXPECT_EQ(at(s, "one").strikethrough, StrikethroughStyle::Single);
  EXPECT_EQ(at(s, "two").strikethrough, StrikethroughStyle::Double);
  EXPECT_EQ(at(s, "red").foregroundColor, (RgbaColor{255, 0, 0, 255}));
  EXPECT_FALSE(at(s, "red").backgroundColor);
  EXPECT_EQ(at(s, "onblue").backgroundColor, (RgbaColor{0, 128, 255, 255}));
  // \highlight takes its number from the same colour table as \cb and ends up in the same
  // attribute.
  EXPECT_EQ(at(s, "hl").backgroundColor, (RgbaColor{0, 128, 255, 255}));
  EXPECT_FALSE(at(s, "nocolor").foregroundColor);  // an index past the table
}

TEST(RtfReadTest, ParagraphFormattingHoldsForTheWholeParagraph) {
  // Lengths are in twips, 20 to the point. \tqr sets the alignment of the next \tx only, so the
  // stop at 2880 is right-aligned and the one at 720 goes back to left.
  const AttributedString s = readOrFail(
      "{\\rtf1\\pard\\qc\\li720\\fi-360\\ri100\\sb120\\sa240\\sl-300\\slmult0\\rtlpar\\tqr\\tx2880\\tx720 first "
      "{\\b line}\\par\\pard\\qj\\sl280\\slmult0 second\\par\\pard third}");
  ParagraphStyle first;
  first.alignment = TextAlignment::Center;
  first.baseWritingDirection = WritingDirection::RightToLeft;
  first.headIndent = 36;
  // \fi is relative to \li, while this field is measured from the margin: 720 - 360 = 360 twips,
  // or 18 points.
  first.firstLineHeadIndent = 18;
  first.tailIndent = 5;
  first.paragraphSpacingBefore = 6;
  first.paragraphSpacing = 12;
  // A negative \sl is an exact height, so it sets both bounds: 300 / 20 = 15. The positive \sl280
  // of the second paragraph means at least, and sets only the minimum of 14.
  first.minimumLineHeight = first.maximumLineHeight = 15;
  // The stops stay in the order of the file and are not sorted by position.
  first.tabStops = {{144, TabAlignment::Right}, {36, TabAlignment::Left}};
  EXPECT_EQ(at(s, "first").paragraphStyle, first);
  EXPECT_EQ(at(s, "line").paragraphStyle, first);
  // The line break belongs to the paragraph it ends, so it carries that paragraph's style and not
  // the next one's.
  EXPECT_EQ(s.attributesAt(s.string().indexOf('\n')).paragraphStyle, first);
  ParagraphStyle second;
  second.alignment = TextAlignment::Justified;
  second.minimumLineHeight = 14;
  EXPECT_EQ(at(s, "second").paragraphStyle, second);
  // \pard clears everything, the line height of the paragraph before included.
  EXPECT_EQ(at(s, "third").paragraphStyle, ParagraphStyle{});
}

TEST(RtfReadTest, HyperlinkFieldsLinkTheirResult) {
  // The address is escaped twice. The C++ string holds \\"b\\" as RTF; the RTF reader makes that
  // \"b\", and the field instruction is then unquoted to "b". The \o switch with its tip must not
  // get into the link, and \l names a place in the document, which becomes a link starting with #.
  const AttributedString s = readOrFail(
      "{\\rtf1 see {\\field{\\*\\fldinst{\\rtlch HYPERLINK \"https://example.org/?a=\\\\\"b\\\\\"\" \\\\o \"tip\"}}"
      "{\\fldrslt{\\ul here}}} and {\\field{\\*\\fldinst HYPERLINK \\\\l \"part2\"}{\\fldrslt there}}.}");
  EXPECT_EQ(s.string(), QStringLiteral("see here and there."));
  EXPECT_EQ(at(s, "here").link, QStringLiteral("https://example.org/?a=\"b\""));
  EXPECT_EQ(at(s, "here").underline, UnderlineStyle::Single);
  EXPECT_EQ(at(s, "there").link, QStringLiteral("#part2"));
  // The text on both sides of a field stays without a link.
  EXPECT_TRUE(at(s, "see").link.isEmpty());
  EXPECT_TRUE(at(s, "and").link.isEmpty());
}

TEST(RtfReadTest, PicturesBecomeAttachments) {
  const QByteArray png = test::tinyPng();
  const QByteArray jpeg = test::tinyJpeg();
  // The first picture comes in two forms, as writers do for older readers: \shppict is used and
  // \nonshppict skipped, so it appears once. The digits of \blipuid are not picture data. The
  // second is raw bytes after \bin, whose count must match exactly, since JPEG data may hold
  // braces. The EMF picture is dropped without leaving a placeholder.
  const QByteArray rtf = "{\\rtf1 a{\\*\\shppict{\\pict{\\*\\blipuid 00ff}\\pngblip\\picw3\\pich2\\picwgoal45\\pichgoal30\n" +
                         png.toHex() + "\n}}{\\nonshppict{\\pict\\wmetafile8 0102}}b{\\pict\\jpegblip\\picscalex50\\picscaley200"
                         "\\picwgoal400\\pichgoal200\\bin" + QByteArray::number(jpeg.size()) + " " + jpeg +
                         "}c{\\pict\\emfblip 0102}d}";
  const AttributedString s = readOrFail(rtf);
  EXPECT_EQ(s.string(), QStringLiteral("a\ufffcb\ufffccd"));
  const auto attachments = s.attachments();
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(attachments[0].attachment->contents, png);
  // RTF pictures carry no name, so one is made from the picture type.
  EXPECT_EQ(attachments[0].attachment->fileName, QStringLiteral("image.png"));
  // The goals in twips decide, not the pixel counts of \picw and \pich: 45 / 20 = 2.25 and 30 / 20
  // = 1.5.
  EXPECT_EQ(attachments[0].attachment->imageSize, (SizeF{2.25, 1.5}));
  EXPECT_EQ(attachments[1].attachment->contents, jpeg);
  EXPECT_EQ(attachments[1].attachment->fileName, QStringLiteral("image.jpg"));
  // Goal times scale: 400 / 20 * 50 % = 10, and 200 / 20 * 200 % = 20.
  EXPECT_EQ(attachments[1].attachment->imageSize, (SizeF{10, 20}));
}

TEST(RtfReadTest, NeXTGraphicAttachmentsComeFromThePackage) {
  const QByteArray txt =
      "{\\rtf1\\ansi\\ansicpg1252\\cocoartf1000\n{\\fonttbl\\f0\\fswiss\\fcharset0 Helvetica;}\n"
      "\\pard\\f0\\fs24 before {{\\NeXTGraphic Pasted Graphic 2.png \\width640 \\height480 \\noorient\n}\xac}after "
      "{{\\NeXTGraphic missing.pdf \\width20 \\height20}\\u-4}\\par\n{{\\NeXTGraphic ../escape.png}}}";
  // A flat RTFD holding TXT.rtf and one of the files.
  auto entry = [](const QByteArray& name, const QByteArray& data) {
    QByteArray e;
    // Written in the machine's byte order, which agrees with the header below on a little-endian
    // machine.
    const quint32 n = quint32(name.size());
    e.append(reinterpret_cast<const char*>(&n), 4).append(name);
    const quint64 d = quint64(data.size());
    e.append(reinterpret_cast<const char*>(&d), 8).append(data);
    return e;
  };
  // Signature, version 1 and a count of 3, low byte first. The length is passed because the
  // literal holds zero bytes, at which it would otherwise end.
  QByteArray flat("BWRTFD\r\n\1\0\0\0\3\0\0\0", 16);
  // escape.png is present under its bare name, so the check further down shows that ../escape.png
  // is not shortened to fit it. missing.pdf has no entry at all.
  flat += entry("TXT.rtf", txt) + entry("Pasted Graphic 2.png", test::tinyPng()) + entry("escape.png", "x");
  ASSERT_TRUE(isRtfdData(flat));
  const std::optional<AttributedString> s = attributedStringFromRtfdData(flat);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->string(), QStringLiteral("before \ufffcafter \ufffc\n\ufffc"));
  const auto attachments = s->attachments();
  ASSERT_EQ(attachments.size(), 3u);
  EXPECT_EQ(attachments[0].attachment->fileName, QStringLiteral("Pasted Graphic 2.png"));
  EXPECT_EQ(attachments[0].attachment->contents, test::tinyPng());
  // \width and \height are twips as well: 640 / 20 = 32 and 480 / 20 = 24.
  EXPECT_EQ(attachments[0].attachment->imageSize, (SizeF{32, 24}));
  // The attachment character is formatted like the text around it, so text typed next to it can go
  // on in the same font.
  EXPECT_EQ(at(*s, QString(QChar(0xfffc))).font->family, QStringLiteral("Helvetica"));
  // A file the package lacks, or a name that leaves it, keeps its place without contents.
  EXPECT_EQ(attachments[1].attachment->fileName, QStringLiteral("missing.pdf"));
  EXPECT_TRUE(attachments[1].attachment->contents.isEmpty());
  EXPECT_EQ(attachments[2].attachment->fileName, QStringLiteral("../escape.png"));
  EXPECT_TRUE(attachments[2].attachment->contents.isEmpty());

  // The same TXT.rtf read as plain RTF: the references stay, without contents.
  const AttributedString plain = readOrFail(txt);
  // The text must be the same with or without the package, placeholders included.
  EXPECT_EQ(plain.string(), s->string());
  EXPECT_TRUE(plain.attachments()[0].attachment->contents.isEmpty());
}

TEST(RtfReadTest, LibreOfficeStyleDocument) {
  // A fixture written by hand in the style of LibreOffice's RTF export.
  QFile file(QStringLiteral(BRIMWALD_RICHTEXT_FIXTURES "/libreoffice-style.rtf"));
  // Unlike the broken corpus, which goes on without this fixture, this test fails if the file does
  // not open.
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const AttributedString s = readOrFail(file.readAll());
  EXPECT_EQ(s.string(), QStringLiteral("Heading in Liberation Sans\n"
                                       "Plain, bold, italic, sixteen points, red and highlighted.\n"
                                       "Caf\u00e9 costs 3 \u20ac, see the menu.\n"));
  // The paragraph spacing and font of the heading are checked apart from the body, whose values
  // differ, so formatting that leaks from one paragraph into the next is noticed.
  EXPECT_EQ(at(s, "Heading").font, (Font{QStringLiteral("Liberation Sans"), QString(), 700, false, 14}));
  EXPECT_EQ(at(s, "Heading").paragraphStyle.paragraphSpacingBefore, 12);
  EXPECT_EQ(at(s, "Heading").paragraphStyle.paragraphSpacing, 6);
  const Font serif{QStringLiteral("Liberation Serif"), QString(), 400, false, 12};
  EXPECT_EQ(at(s, "Plain").font, serif);
  EXPECT_EQ(at(s, "Plain").paragraphStyle.alignment, TextAlignment::Left);
  EXPECT_EQ(at(s, "Plain").paragraphStyle.baseWritingDirection, WritingDirection::LeftToRight);
  EXPECT_EQ(at(s, "bold").font->weight, 700);
  // Each run is also checked for what it must not have: bold is not italic, and italic is back at
  // weight 400.
  EXPECT_FALSE(at(s, "bold").font->italic);
  EXPECT_TRUE(at(s, "italic").font->italic);
  EXPECT_EQ(at(s, "italic").font->weight, 400);
  EXPECT_EQ(at(s, "sixteen").font->pointSize, 16);
  EXPECT_EQ(at(s, "red").foregroundColor, (RgbaColor{201, 33, 30, 255}));
  EXPECT_EQ(at(s, "highlighted").backgroundColor, (RgbaColor{255, 255, 0, 255}));
  // The text directly after the red word, where a colour that was not reset would show first.
  EXPECT_FALSE(at(s, " and").foregroundColor);
  EXPECT_EQ(at(s, "Caf").paragraphStyle.alignment, TextAlignment::Center);
  EXPECT_EQ(at(s, "the menu").link, QStringLiteral("https://example.org/menu?day=1"));
  EXPECT_EQ(at(s, "the menu").foregroundColor, (RgbaColor{0, 0, 128, 255}));
  EXPECT_EQ(at(s, "the menu").underline, UnderlineStyle::Single);
  // The text just before the link, to show that the link starts where the field does.
  EXPECT_TRUE(at(s, ", see").link.isEmpty());
}

}  // namespace
}  // namespace brimwald
