// HTML pasted into a note body with Ctrl+V: lists and headings come in as they are imported, over
// the typing attributes, and deeply nested HTML pastes quickly with its text.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QTest>

#include "EditorTestSupport.h"
#include "editor/ContentTextView.h"
#include "kit/HtmlReader.h"
#include "support/ChildProcessProbe.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

class HtmlPasteTest : public EditorFixture {
 protected:
  // Pastes the HTML into an empty view with the typing attributes given; the view's text.
  AttributedString paste(ContentTextView& view, const QString& html) {
    auto* data = new QMimeData;
    data->setHtml(html);
    QApplication::clipboard()->setMimeData(data);
    QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
    // A large paste is read on a worker thread and goes in once it is read.
    EXPECT_TRUE(QTest::qWaitFor([&] {
      queue_->runPending();
      return !view.pasteInProgress();
    }, 300000));  // only a failure guard, far above what a loaded machine takes
    return view.textStorage();
  }
};

TEST_F(HtmlPasteTest, ListsAndHeadingsOverTheTypingAttributes) {
  ContentTextView view(nullptr, defaults_.get());
  view.setTypingAttributes(plain(14));
  const AttributedString text =
      paste(view, QStringLiteral("<h1>Plan</h1><ol><li>First</li><li>Second</li></ol><ul><li>Dot</li></ul><p>End</p>"));
  EXPECT_EQ(text.string(), QStringLiteral("Plan\n1.\tFirst\n2.\tSecond\n\u2022\tDot\nEnd"));
  const Attributes& heading = text.attributesAt(0);
  ASSERT_TRUE(heading.font);
  EXPECT_EQ(heading.font->family, plain(14).font->family);
  EXPECT_DOUBLE_EQ(heading.font->pointSize, 28);
  EXPECT_TRUE(heading.font->isBold());
  const Attributes& item = text.attributesAt(text.string().indexOf(QStringLiteral("2.")));
  EXPECT_EQ(item.font, plain(14).font);
  EXPECT_DOUBLE_EQ(item.paragraphStyle.headIndent, kHtmlListIndent);
  EXPECT_EQ(item.paragraphStyle.tabStops, (TabStops{{kHtmlListIndent, TabAlignment::Left}}));
  EXPECT_EQ(text.attributesAt(text.length() - 1).font, plain(14).font);
}

TEST_F(HtmlPasteTest, DeeplyNestedHtmlPastesQuicklyWithItsText) {
  const struct {
    const char* name;
    QString html;
  } cases[] = {
      {"32,000 nested elements", QString(QStringLiteral("<span><b>")).repeated(16000) + QStringLiteral("deep")},
      {"100,000 nested divs",
       QString(QStringLiteral("<div>")).repeated(100000) + QStringLiteral("deep") + QString(QStringLiteral("</div>")).repeated(100000)},
  };
  for (const auto& c : cases) {
    ContentTextView view(nullptr, defaults_.get());
    view.setTypingAttributes(plain(14));
    const double processorBefore = processorSeconds();
    const AttributedString text = paste(view, c.html);
    const double seconds = processorSeconds() - processorBefore;
    EXPECT_EQ(text.string(), QStringLiteral("deep")) << c.name;
    EXPECT_LT(seconds, cpuBoundSeconds(20.0)) << c.name;  // a failure guard: each takes well under a second
    std::printf("%s: %.2f s of processor time\n", c.name, seconds);
  }
}

}  // namespace
