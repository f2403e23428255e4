// The HTML reader shared by import and paste (kit/HtmlReader): a 1 MB page of ordinary markup
// (paragraphs, lists, a table, links, headings), then hostile pages that once took minutes in
// Qt's parser, each in a child process of its own: seconds and peak memory (goal: under 5 s and
// 500 MB). Runs offscreen.

#include "kit/HtmlReader.h"

#include "BenchSupport.h"

#include <QGuiApplication>

#include <cstdio>

using namespace brimwald;

namespace {

QString repeated(int count, const QString& piece) {
  QString s;
  s.reserve(piece.size() * count);
  for (int i = 0; i < count; ++i) s += piece;
  return s;
}

QString numbered(int count, const QString& pattern) {
  QString s;
  for (int i = 0; i < count; ++i) s += pattern.arg(i);
  return s;
}

// About 1 MB of what a web page holds.
QString ordinaryPage() {
  QString page = QStringLiteral("<html><head><style>.note { color: #333 } h2 { margin: 4px }</style></head><body>");
  for (int i = 0; page.size() < 1024 * 1024; ++i) {
    page += QStringLiteral("<h2>Section %1</h2><p class=note>Some <b>bold</b> and <i>italic</i> text with a "
                           "<a href=\"https://example.org/%1\">link</a> in a paragraph of ordinary length.</p>"
                           "<ul><li>first item</li><li>second item<ol><li>nested</li></ol></li></ul>"
                           "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>")
                .arg(i);
  }
  return page + QStringLiteral("</body></html>");
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const struct {
    const char* name;
    QString html;
  } cases[] = {
      {"an ordinary 1 MB page", ordinaryPage()},
      {"100,000 nested divs", repeated(100000, QStringLiteral("<div>d")) + repeated(100000, QStringLiteral("</div>"))},
      {"32,000 nested inline elements", repeated(16000, QStringLiteral("<span><b>x"))},
      {"100,000 items of one list", QStringLiteral("<ol>") + repeated(100000, QStringLiteral("<li>i"))},
      {"100,000 nested lists", repeated(100000, QStringLiteral("<ul><li>i"))},
      {"20,000 rows 1,000 columns wide", QStringLiteral("<table>") + repeated(20000, QStringLiteral("<tr><td colspan=1000>t"))},
      {"20,000 font families", numbered(20000, QStringLiteral("<span style=\"font-family: f%1\">f</span>"))},
      {"20,000 style sheets and paragraphs", numbered(20000, QStringLiteral("<style>.c%1 { color: red }</style><p class=c1>s</p>"))},
      {"20,000 pictures and anchors", numbered(20000, QStringLiteral("<img src=\"p%1.png\"><a name=\"a%1\">a</a>"))},
  };
  int status = 0;
  for (const auto& c : cases) {
    const bench::ChildFigures figures = bench::measureInChild([&] {
      const AttributedString text = attributedStringFromHtml(c.html);
      if (text.isEmpty()) std::printf("(no text)\n");
    });
    std::printf("%-36s %6.2f MB  %6.2f s  peak %6.0f MiB\n", c.name, double(c.html.size() * 2) / (1024.0 * 1024.0),
                figures.seconds, figures.peakMiB);
    if (figures.seconds < 0) status = 1;
  }
  return status;
}
