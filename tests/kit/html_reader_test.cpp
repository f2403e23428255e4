// The HTML reader shared by import and paste: lists and headings as the platform's reader makes
// them, nesting bounded before Qt's parser sees it, and hostile inputs that end quickly in
// bounded memory (measured in a child process).
#include "kit/HtmlReader.h"

#include "support/ChildProcessProbe.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>

namespace brimwald {
namespace {

// The deepest nesting of the elements of explicitly closed HTML (as boundedHtml writes it).
int nestingDepth(const QString& html) {
  // The groups are the slash of an end tag, the lower-case name, and the slash of a self-closing
  // tag. The match ends at the first ">", so a ">" inside an attribute value would cut the tag
  // short.
  static const QRegularExpression tag(QStringLiteral("<(/?)([a-z0-9:._-]+)[^>]*?(/?)>"));
  int depth = 0;
  int deepest = 0;
  for (auto it = tag.globalMatch(html); it.hasNext();) {
    const auto match = it.next();
    if (!match.captured(3).isEmpty()) continue;  // self-closing
    // For <div><p>x</p></div> the depth goes 1, 2, 1, 0 and the result is 2. Text between tags
    // does not count.
    depth += match.captured(1).isEmpty() ? 1 : -1;
    deepest = std::max(deepest, depth);
  }
  return deepest;
}

QString repeated(int count, const QString& piece) {
  QString s;
  // Reserves the final size once, so even 100,000 pieces are appended without growing the string
  // again and again.
  s.reserve(piece.size() * count);
  for (int i = 0; i < count; ++i) s += piece;
  return s;
}

// The paragraphs of a text.
QStringList paragraphs(const AttributedString& text) { return text.string().split(QLatin1Char('\n')); }

// The attributes of the first character of the paragraph that starts with prefix.
const Attributes* paragraphAttributes(const AttributedString& text, const QString& prefix) {
  qsizetype start = 0;
  for (const QString& line : paragraphs(text)) {
    // The pointer leads into text, so it is good only while text lives unchanged. The first
    // matching paragraph wins.
    if (line.startsWith(prefix)) return &text.attributesAt(start);
    // The extra 1 is the newline that split took away: after "before", 6 characters long, the next
    // paragraph starts at 7.
    start += line.size() + 1;
  }
  return nullptr;
}

TEST(HtmlReaderTest, ListsKeepTheirMarkersAndIndent) {
  const struct {
    const char* name;
    QString html;
    // Each line is marker, tab and text, so the marker is real text of the result and not only a
    // style.
    QStringList lines;
    std::vector<int> levels;  // list level of each line; 0: not in a list
  } cases[] = {
      {"bullets", QStringLiteral("<ul><li>one</li><li>two</li></ul>"), {"\u2022\tone", "\u2022\ttwo"}, {1, 1}},
      {"numbers", QStringLiteral("<ol><li>one<li>two<li>three</ol>"), {"1.\tone", "2.\ttwo", "3.\tthree"}, {1, 1, 1}},
      {"nested", QStringLiteral("<ul><li>a<ul><li>b<ul><li>c</li></ul></li></ul></li><li>d</li></ul>"),
       {"\u2022\ta", "\u25e6\tb", "\u25aa\tc", "\u2022\td"},
       {1, 2, 3, 1}},
      {"numbers inside bullets", QStringLiteral("<ul><li>a<ol><li>x</li><li>y</li></ol></li></ul>"),
       {"\u2022\ta", "1.\tx", "2.\ty"},
       {1, 2, 2}},
      {"letters and roman numerals",
       QStringLiteral("<ol type=\"a\"><li>x<li>y</ol><ol style=\"list-style-type: upper-roman\"><li>p<li>q<li>r<li>s</ol>"),
       {"a.\tx", "b.\ty", "I.\tp", "II.\tq", "III.\tr", "IV.\ts"},
       {1, 1, 1, 1, 1, 1}},
      {"text around", QStringLiteral("<p>before</p><ul><li>a</li><li>b</li></ul><p>after</p>"),
       {"before", "\u2022\ta", "\u2022\tb", "after"},
       {0, 1, 1, 0}},
      {"a start and a value", QStringLiteral("<ol start=\"5\"><li>a<li>b<li value=\"10\">c<li>d</ol>"),
       {"5.\ta", "6.\tb", "10.\tc", "11.\td"},
       {1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    const AttributedString text = attributedStringFromHtml(c.html);
    // This has to stop the test on a mismatch, because the offsets below are added up from the
    // expected lines.
    ASSERT_EQ(paragraphs(text), c.lines) << c.name;
    qsizetype start = 0;
    for (std::size_t i = 0; i < c.levels.size(); ++i) {
      const ParagraphStyle& style = text.attributesAt(start).paragraphStyle;
      // The text of an item hangs at one indent per level, and its marker starts half an indent to
      // the left. On level 2 that puts the text at 2 and the marker at 1.5 times kHtmlListIndent,
      // with a tab stop carrying the first line on to the text.
      const double indent = kHtmlListIndent * c.levels[i];
      EXPECT_DOUBLE_EQ(style.headIndent, indent) << c.name << " line " << i;
      // Lines outside a list are held only to a head indent of 0; their first line and tab stops
      // are left open.
      if (c.levels[i] > 0) {
        EXPECT_DOUBLE_EQ(style.firstLineHeadIndent, indent - kHtmlListIndent / 2) << c.name << " line " << i;
        EXPECT_EQ(style.tabStops, (TabStops{{indent, TabAlignment::Left}})) << c.name << " line " << i;
      }
      start += c.lines[qsizetype(i)].size() + 1;
    }
  }
}

TEST(HtmlReaderTest, ALongListIsNumberedToItsEnd) {
  QString html = QStringLiteral("<ol>");
  for (int i = 1; i <= 1000; ++i) html += QStringLiteral("<li>item %1</li>").arg(i);
  const QStringList lines = paragraphs(attributedStringFromHtml(html + QStringLiteral("</ol><p>after</p>")));
  // 1,000 items and the paragraph after the list.
  ASSERT_EQ(lines.size(), 1001);
  for (int i = 1; i <= 1000; ++i) ASSERT_EQ(lines[i - 1], QStringLiteral("%1.\titem %1").arg(i));
  EXPECT_EQ(lines.last(), QStringLiteral("after"));
}

TEST(HtmlReaderTest, HeadingsAreBoldAndLargerOverTheBaseSize) {
  Attributes base;
  base.font = Font{QStringLiteral("Avenir Next"), QString(), 400, false, 14};
  const struct {
    const char* name;
    QString html;
    // A reference, yet the rows may give a temporary Attributes{}: brace initialization of the
    // array keeps those temporaries alive as long as cases.
    const Attributes& base;
    // Headings scale the base size by 2, 1.5 and 1.17. Without a base font the sizes come out as
    // from 12 points: 24, 18 and 14.04; over 14 points h1 gives 28.
    double size;
  } cases[] = {
      {"h1", QStringLiteral("<h1>Head</h1><p>body</p>"), Attributes{}, 24},
      {"h2", QStringLiteral("<h2>Head</h2><p>body</p>"), Attributes{}, 18},
      {"h3", QStringLiteral("<h3>Head</h3><p>body</p>"), Attributes{}, 14.04},
      {"h1 over a 14 point base", QStringLiteral("<h1>Head</h1><p>body</p>"), base, 28},
      {"h3 over a 14 point base", QStringLiteral("<h3>Head</h3><p>body</p>"), base, 14 * 1.17},
  };
  for (const auto& c : cases) {
    const AttributedString text = attributedStringFromHtml(c.html, c.base);
    ASSERT_EQ(paragraphs(text), (QStringList{"Head", "body"})) << c.name;
    const Attributes* head = paragraphAttributes(text, QStringLiteral("Head"));
    ASSERT_TRUE(head && head->font) << c.name;
    EXPECT_DOUBLE_EQ(head->font->pointSize, c.size) << c.name;
    EXPECT_TRUE(head->font->isBold()) << c.name;
    // Without a base font the heading still gets a font for its size and weight, but the family
    // stays empty.
    EXPECT_EQ(head->font->family, c.base.font ? c.base.font->family : QString()) << c.name;
    // The body keeps the base: no font of its own without one.
    const Attributes* body = paragraphAttributes(text, QStringLiteral("body"));
    ASSERT_TRUE(body) << c.name;
    // Compares the optionals themselves, so with no base the body must have no font at all, not
    // just a default one.
    EXPECT_EQ(body->font, c.base.font) << c.name;
  }
}

TEST(HtmlReaderTest, WhatTheHtmlSaysOverTheBase) {
  Attributes base;
  base.font = Font{QStringLiteral("Avenir Next"), QStringLiteral("AvenirNext-Regular"), 400, false, 14};
  base.foregroundColor = RgbaColor{10, 20, 30, 255};
  const AttributedString text = attributedStringFromHtml(
      QStringLiteral("<p>plain <b>bold</b> <i>it</i> <font color=\"#ff0000\">red</font> "
                     "<a href=\"https://example.org/\">link</a> <a href=\"relative.html\">rel</a> "
                     "<img src=\"file:///etc/hostname\">line<br>next</p>"),
      base);
  // The picture leaves no character behind, and the line break becomes a newline.
  EXPECT_EQ(text.string(), QStringLiteral("plain bold it red link rel line\nnext"));
  // Looks at the first place where the word occurs, so a word must not turn up earlier inside
  // another one. The attributes are copied out.
  auto at = [&](const QString& word) { return text.attributesAt(text.string().indexOf(word)); };
  EXPECT_EQ(at(QStringLiteral("plain")).font, base.font);
  EXPECT_EQ(at(QStringLiteral("plain")).foregroundColor, base.foregroundColor);
  ASSERT_TRUE(at(QStringLiteral("bold")).font);
  EXPECT_TRUE(at(QStringLiteral("bold")).font->isBold());
  // Bold changes the weight alone; family and size still come from the base.
  EXPECT_EQ(at(QStringLiteral("bold")).font->family, QStringLiteral("Avenir Next"));
  EXPECT_DOUBLE_EQ(at(QStringLiteral("bold")).font->pointSize, 14);
  EXPECT_TRUE(at(QStringLiteral("it")).font->italic);
  EXPECT_EQ(at(QStringLiteral("red")).foregroundColor, (RgbaColor{255, 0, 0, 255}));
  EXPECT_EQ(at(QStringLiteral("link")).link, QStringLiteral("https://example.org/"));
  // A relative address has nothing to be resolved against, so the link is dropped while its text
  // stays.
  EXPECT_TRUE(at(QStringLiteral("rel")).link.isEmpty());
  // The picture names a local file. It must not be read into the text as an attachment.
  EXPECT_FALSE(text.containsAttachments());
}

TEST(HtmlReaderTest, NestingIsBoundedAndTheTextKept) {
  const struct {
    const char* name;
    QString html;
    QStringList words;  // must all be in the text
  } cases[] = {
      {"nested divs", repeated(500, QStringLiteral("<div>w")) + repeated(500, QStringLiteral("</div>")), {"w"}},
      {"nested inline elements", repeated(300, QStringLiteral("<b><i><span>x")), {"x"}},
      {"unclosed paragraphs stay paragraphs", repeated(300, QStringLiteral("<p>para")), {"para"}},
      {"unclosed list items stay items", QStringLiteral("<ul>") + repeated(300, QStringLiteral("<li>item")), {"item"}},
      {"cells without a table", repeated(300, QStringLiteral("<td>cell")), {"cell"}},
      {"end tags of nothing", QStringLiteral("<div>a") + repeated(300, QStringLiteral("</span></div>")) + "b", {"a", "b"}},
  };
  for (const auto& c : cases) {
    const QString bounded = boundedHtml(c.html);
    // The depth is measured on the rewritten HTML, where implied end tags are written out. On the
    // raw input 300 unclosed paragraphs would count as 300 levels.
    EXPECT_LE(nestingDepth(bounded), kMaxHtmlNesting) << c.name;
    // Reads the raw input, not the bounded string, so the whole path through the reader is
    // covered.
    const AttributedString text = attributedStringFromHtml(c.html);
    for (const QString& word : c.words) EXPECT_TRUE(text.string().contains(word)) << c.name << ": " << word.toStdString();
  }
  // Implied ends are made explicit where Qt's parser makes them: 300 paragraphs, 300 items.
  EXPECT_EQ(paragraphs(attributedStringFromHtml(repeated(300, QStringLiteral("<p>para")))).count(QStringLiteral("para")),
            300);
  // Counts whole lines, so every item must come out on its own line with its own bullet. Items
  // nested in each other would get other indents or markers.
  EXPECT_EQ(paragraphs(attributedStringFromHtml(QStringLiteral("<ul>") + repeated(300, QStringLiteral("<li>item"))))
                .count(QStringLiteral("\u2022\titem")),
            300);
  // Blocks left out for their depth still end their lines.
  const AttributedString deep = attributedStringFromHtml(repeated(100, QStringLiteral("<div>")) +
                                                         QStringLiteral("<div>first</div><div>second</div>"));
  EXPECT_TRUE(paragraphs(deep).contains(QStringLiteral("first"))) << deep.string().toStdString();
  EXPECT_TRUE(paragraphs(deep).contains(QStringLiteral("second"))) << deep.string().toStdString();
}

TEST(HtmlReaderTest, RowsPastTheGridBoundStayLinesWithTheirCellsAfterSpaces) {
  // Each row is 1,000 grid cells wide: the first 100 rows fill the grid, the last three are past it.
  QString html = QStringLiteral("<table>");
  // The spans add up to 998 + 1 + 1 = 1,000 cells a row, so rows 0 to 99 make 100,000 cells. arg
  // puts the row number into all three cells.
  for (int r = 0; r < 103; ++r) html += QStringLiteral("<tr><td colspan=998>a%1</td><td>b%1</td><td>c%1</td></tr>").arg(r);
  html += QStringLiteral("</table><p>after</p>");
  const QStringList lines = paragraphs(attributedStringFromHtml(html));
  // The first and the last row inside the bound: there each cell is a paragraph of its own.
  for (const char* cell : {"a0", "c0", "a99", "c99"}) {
    EXPECT_TRUE(lines.contains(QLatin1String(cell))) << cell;
  }
  for (int r = 100; r < 103; ++r) {
    const QString row = QStringLiteral("a%1 b%1 c%1").arg(r);
    // A count of exactly 1 catches a row that was lost as well as one that was written twice.
    EXPECT_EQ(lines.count(row), 1) << row.toStdString();
  }
  EXPECT_EQ(lines.count(QStringLiteral("after")), 1);
}

TEST(HtmlReaderTest, HostileInputsEndQuicklyInBoundedMemory) {
  // Puts a different number into each piece, so that names, classes and addresses do not repeat
  // and nothing can be shared between them.
  auto numbered = [](int count, const QString& pattern) {
    QString s;
    for (int i = 0; i < count; ++i) s += pattern.arg(i);
    return s;
  };
  // Small inputs that ask for far more work than their length suggests. The table of 20,000 rows,
  // about 640,000 characters long, describes 20 million grid cells.
  const struct {
    const char* name;
    QString html;
    QString expectedStart;
  } cases[] = {
      {"100,000 nested divs", repeated(100000, QStringLiteral("<div>d")) + repeated(100000, QStringLiteral("</div>")),
       QStringLiteral("d")},
      {"32,000 nested inline elements",
       repeated(8000, QStringLiteral("<b><i><span><font color=red>x")) + repeated(8000, QStringLiteral("</font></span></i></b>")),
       QStringLiteral("x")},
      {"100,000 nested lists", repeated(100000, QStringLiteral("<ul><li>i")), QStringLiteral("\u2022\ti")},
      {"100,000 items of one list", QStringLiteral("<ol>") + repeated(100000, QStringLiteral("<li>i")), QStringLiteral("1.\ti")},
      {"100,000 unmatched end tags in deep nesting",
       repeated(5000, QStringLiteral("<div>")) + repeated(100000, QStringLiteral("</span>")) + QStringLiteral("e"),
       QStringLiteral("e")},
      {"a table of 20,000 rows 1,000 columns wide",
       QStringLiteral("<table>") + repeated(20000, QStringLiteral("<tr><td colspan=1000>t</td></tr>")), QStringLiteral("t")},
      {"cells spanning into every later row", QStringLiteral("<table>") + repeated(20000, QStringLiteral("<tr><td rowspan=1000>r")),
       QStringLiteral("r")},
      {"20,000 font families", numbered(20000, QStringLiteral("<span style=\"font-family: f%1\">f</span>")), QStringLiteral("f")},
      {"20,000 style sheets and paragraphs", numbered(20000, QStringLiteral("<style>.c%1 { color: red }</style><p class=c1>s</p>")),
       QStringLiteral("s")},
      {"20,000 pictures and anchors", numbered(20000, QStringLiteral("<img src=\"p%1.png\"><a name=\"a%1\">a</a>")),
       QStringLiteral("a")},
      {"an unended comment and attribute", QStringLiteral("z<!--") + repeated(100000, QStringLiteral("<div a=\"")),
       QStringLiteral("z")},
  };
  for (const auto& c : cases) {
    // Each input runs in a process of its own, so a crash or a runaway allocation ends that child
    // and not the test program, and time and peak memory belong to this input alone.
    const test::ChildRun run = test::runInChildProcess([&] {
      const AttributedString text = attributedStringFromHtml(c.html);
      // (A table at the start of a document comes after an empty paragraph.)
      qsizetype start = 0;
      while (start < text.length() && text.string()[start] == u'\n') ++start;
      // Sends back just as many characters as are compared, not the whole text, which can be very
      // long.
      return text.string().mid(start, c.expectedStart.size()).toUtf8();
    });
    // A child that did not finish has no result worth comparing, so the test stops before reading
    // it.
    ASSERT_TRUE(run.finished) << c.name;
    EXPECT_EQ(QString::fromUtf8(run.result), c.expectedStart) << c.name;
    EXPECT_LT(run.cpuSeconds, 20.0) << c.name;  // a failure guard: each takes well under a second
    EXPECT_LT(run.peakMiB, test::memoryBoundMiB(256)) << c.name;
    // The length is cast because %lld needs a long long, whatever type qsizetype is on the
    // platform.
    std::printf("%s: %lld characters, %.2f s, %.0f MiB\n", c.name, static_cast<long long>(c.html.size()), run.cpuSeconds,
                run.peakMiB);
  }
}

}  // namespace
}  // namespace brimwald
