// Texts of very many distinct attributes shown as documents: the time grows with the text, not
// with the square of its distinct paragraph styles or font families (Qt's format collection
// would compare formats that differ only in those one by one). In a child process.
#include "kit/DisplayBridge.h"

#include "support/ChildProcessProbe.h"

#include <QTextDocument>

#include <gtest/gtest.h>

#include <functional>

namespace brimwald {
namespace {

TEST(DisplayManyFormatsTest, DistinctStylesAndFamiliesShowInLinearTime) {
  auto text = [](int paragraphs, const std::function<void(Attributes&, int)>& vary) {
    AttributedStringBuilder builder;
    for (int i = 0; i < paragraphs; ++i) {
      Attributes a;
      vary(a, i);
      builder.setAttributes(std::make_shared<const Attributes>(std::move(a)));
      builder.append(QStringLiteral("%1\n").arg(i));
    }
    return builder.finish();
  };
  const struct {
    const char* name;
    AttributedString text;
  } cases[] = {
      {"100,000 paragraph styles", text(100000, [](Attributes& a, int i) { a.paragraphStyle.headIndent = i / 20.0; })},
      {"100,000 tab stop lists",
       text(100000, [](Attributes& a, int i) { a.paragraphStyle.tabStops = TabStops{{i / 20.0, TabAlignment::Left}}; })},
      {"50,000 font families", text(50000, [](Attributes& a, int i) { a.font = Font{QStringLiteral("F%1").arg(i)}; })},
  };
  for (const auto& c : cases) {
    const test::ChildRun run = test::runInChildProcess([&] {
      const std::unique_ptr<QTextDocument> document = makeDisplayDocument(c.text);
      return QByteArray::number(document->blockCount());
    }, 60);
    ASSERT_TRUE(run.finished) << c.name;
    EXPECT_EQ(run.result.toLongLong(), c.text.string().count(u'\n') + 1) << c.name;
    EXPECT_LT(run.cpuSeconds, 20.0) << c.name;  // a failure guard: each takes about a second
    EXPECT_LT(run.peakMiB, test::memoryBoundMiB(400)) << c.name;
    std::printf("%s: %.2f s, %.0f MiB\n", c.name, run.cpuSeconds, run.peakMiB);
  }
}

}  // namespace
}  // namespace brimwald
