// RTF read and write throughput on a 1 MB styled document, against a plain byte scan of the same
// bytes (the speed of touching the memory once). Prints MB/s and the ratios, for a densely styled
// document (an attribute change every few words) and a lightly styled one (one per paragraph).
// Then small inputs that once cost far more than their size, each read, written as RTFD and read
// back in a child process of its own: seconds and peak memory (goal: under 5 s and 500 MB).

#include "BenchSupport.h"
#include "richtext/Rtf.h"
#include "richtext/Rtfd.h"

#include <QByteArray>

#include <chrono>
#include <functional>
#include <cstdio>
#include <utility>

using namespace brimwald;

namespace {

// About 1 MB of RTF: paragraphs of mixed fonts, sizes, colours, links and accented text.
AttributedString styledDocument(int wordsPerRun) {
  AttributedString text;
  const QString words[] = {QStringLiteral("lorem "), QStringLiteral("ipsum "), QStringLiteral("dolor "),
                           QStringLiteral("sit "), QStringLiteral("amet, "), QStringLiteral("caf\u00e9 "),
                           QStringLiteral("consectetur "), QStringLiteral("adipiscing "), QStringLiteral("elit. ")};
  const QString families[] = {QStringLiteral("Helvetica"), QStringLiteral("Avenir Next"), QStringLiteral("Menlo")};
  Attributes a;
  int n = 0;
  while (rtfData(text).size() < 1024 * 1024) {
    for (int k = 0; k < 4000 / wordsPerRun; ++k, ++n) {
      a.font = Font{families[n % 3], QString(), n % 7 == 0 ? 700 : 400, n % 11 == 0, 12.0 + n % 4};
      a.foregroundColor = n % 5 == 0 ? std::optional<RgbaColor>(RgbaColor{std::uint8_t(n % 200), 40, 90, 255}) : std::nullopt;
      a.underline = n % 13 == 0 ? UnderlineStyle::Single : UnderlineStyle::None;
      a.link = n % 17 == 0 ? QStringLiteral("https://example.org/%1").arg(n % 50) : QString();
      a.paragraphStyle.alignment = TextAlignment((n / 40) % 5);
      QString run;
      for (int w = 0; w < wordsPerRun + n % 4; ++w) run += words[(n + w) % 9];
      if (n % 40 == 39 || wordsPerRun > 1) run += QLatin1Char('\n');
      text.append(run, a);
    }
  }
  return text;
}

template <typename F>
double secondsPerRun(F&& f) {
  return bench::secondsPerRun(std::forward<F>(f), 1.0, 5);
}

volatile std::size_t sink;

}  // namespace

int measure(const char* name, const AttributedString& document) {
  const QByteArray rtf = rtfData(document);
  const double megabytes = double(rtf.size()) / (1024.0 * 1024.0);
  const std::optional<AttributedString> parsed = attributedStringFromRtf(rtf);
  if (!parsed || !(*parsed == document)) {
    std::fprintf(stderr, "%s: the document did not read back\n", name);
    return 1;
  }

  const double scan = secondsPerRun([&] {
    std::size_t marks = 0;
    const char* p = rtf.constData();
    for (qsizetype i = 0; i < rtf.size(); ++i) marks += p[i] == '\\' || p[i] == '{' || p[i] == '}';
    sink = marks;
  });
  const double read = secondsPerRun([&] { sink = std::size_t(attributedStringFromRtf(rtf)->length()); });
  const double write = secondsPerRun([&] { sink = std::size_t(rtfData(*parsed).size()); });

  std::printf("%s: %.2f MB of RTF, %lld characters, %zu attribute runs\n", name, megabytes,
              static_cast<long long>(document.length()), document.runs().size());
  std::printf("  byte scan: %8.1f MB/s\n", megabytes / scan);
  std::printf("  read:      %8.1f MB/s  (%.3f of the byte scan)\n", megabytes / read, scan / read);
  std::printf("  write:     %8.1f MB/s  (%.3f of the byte scan)\n", megabytes / write, scan / write);
  return 0;
}

// The input of a case: pieces until size bytes.
QByteArray filled(qsizetype size, const std::function<QByteArray(int)>& piece) {
  QByteArray rtf = "{\\rtf1 ";
  for (int i = 0; rtf.size() < size; ++i) rtf += piece(i);
  return rtf + "}";
}

int measureSmallInputs() {
  QByteArray stops;
  for (int i = 1; i <= 64; ++i) stops += "\\tx" + QByteArray::number(i * 20);
  const struct {
    const char* name;
    QByteArray rtf;
  } cases[] = {
      {"1 MB of tabs", filled(1 << 20, [](int) { return QByteArray("\\tab"); })},
      {"1 MB of tab stops", filled(1 << 20, [](int i) { return "\\tx" + QByteArray::number(i % 9) + (i % 127 == 0 ? " x\\par\\pard " : ""); })},
      {"8 MB of tab stops", filled(8 << 20, [](int i) { return "\\tx" + QByteArray::number(i % 9) + (i % 127 == 0 ? " x\\par\\pard " : ""); })},
      {"64 stops, then paragraphs of other indents",
       filled(1 << 20, [&](int i) { return (i == 0 ? stops : QByteArray()) + "\\li" + QByteArray::number(i) + " x\\par "; })},
      {"300,000 paragraphs of their own style and text",
       filled(6 << 20, [](int i) { return "\\li" + QByteArray::number(i) + " " + QByteArray::number(i) + "\\par "; })},
      {"a picture scaled to 3,168,000 points", "{\\rtf1{\\pict\\pngblip\\picscalex10000\\picscaley10000\\picwgoal633600\\pichgoal633600 89}}"},
  };
  std::printf("small inputs (read, RTFD written and read back, in a child process each):\n");
  int status = 0;
  for (const auto& c : cases) {
    const bench::ChildFigures figures = bench::measureInChild([&] {
      const std::optional<AttributedString> text = attributedStringFromRtf(c.rtf);
      if (text) sink = std::size_t(attributedStringFromRtfdData(rtfdData(*text))->length());
    });
    std::printf("  %-48s %7.2f MB  %6.2f s  peak %6.0f MiB\n", c.name, double(c.rtf.size()) / (1024.0 * 1024.0),
                figures.seconds, figures.peakMiB);
    if (figures.seconds < 0) status = 1;
  }
  return status;
}

int main() {
  int status = measure("densely styled", styledDocument(1));
  status |= measure("lightly styled", styledDocument(60));
  status |= measureSmallInputs();
  return status;
}
