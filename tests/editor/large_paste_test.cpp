// Large HTML pasted into a note body: it is read on a worker thread behind the progress sheet,
// costs time and memory in proportion to its size, and a paste beyond the bounds (text length,
// table cells) is refused whole with an alert that says why, leaving the note as it was.
#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include "EditorTestSupport.h"
#include "editor/TextView.h"
#include "kit/HtmlReader.h"
#include "kit/ProgressViewController.h"
#include "support/ChildProcessProbe.h"

#include <cstdio>

namespace brimwald {
namespace {

using test::EditorFixture;

QString htmlTable(int rows, int columns) {
  QString html = QStringLiteral("<html><body><table>");
  for (int r = 0; r < rows; ++r) {
    html += QLatin1String("<tr>");
    for (int c = 0; c < columns; ++c) html += QStringLiteral("<td>%1</td>").arg(c);
    html += QLatin1String("</tr>");
  }
  return html + QStringLiteral("</table></body></html>");
}

// Paragraphs each with its own left margin (and so its own paragraph style).
QString styledParagraphs(int count) {
  QString html = QStringLiteral("<html><body>");
  for (int i = 0; i < count; ++i) html += QStringLiteral("<p style=\"margin-left:%1px\">line %2</p>").arg(i % 997).arg(i);
  return html + QStringLiteral("</body></html>");
}

Attributes body() {
  Attributes a;
  a.font = Font{QStringLiteral("Helvetica"), {}, 400, false, 12};
  return a;
}

TEST(LargePasteTest, BigHtmlPastesInTimeAndMemoryLinearInItsSize) {
  const struct {
    const char* name;
    QString html;
    QString shownStart;  // the pasted text starts with it (after any empty paragraph)
  } cases[] = {
      {"a table of 1000 x 1000 cells (10 MB)", htmlTable(1000, 1000), QStringLiteral("0\n1\n2")},
      {"200,000 paragraphs each with its own margin (8 MB)", styledParagraphs(200000), QStringLiteral("line 0\nline 1")},
  };
  for (const auto& c : cases) {
    const test::ChildRun run = test::runInChildProcess([&] {
      TextView view;
      view.resize(800, 600);
      view.show();
      view.setAttributedString(AttributedString(QStringLiteral("before"), body()));
      view.setSelectedRange({6, 0});
      QMimeData data;
      data.setHtml(c.html);
      if (!view.pasteMimeData(data)) return QByteArray("refused");
      if (!QTest::qWaitFor([&] { return !view.pasteInProgress(); }, 240000)) return QByteArray("never done");
      QTextDocument* document = view.document();
      document->documentLayout()->blockBoundingRect(document->lastBlock());
      QString text = view.textStorage().string().mid(6, 200);
      while (text.startsWith(u'\n')) text.remove(0, 1);
      return text.left(c.shownStart.size()).toUtf8();
    }, 240, 4096);
    ASSERT_TRUE(run.finished) << c.name;
    EXPECT_EQ(QString::fromUtf8(run.result), c.shownStart) << c.name;
    // Generous bounds: each takes seconds; the table's cells cost Qt's HTML import most of its
    // memory (about 1.6 GiB), the paragraphs a few hundred MiB.
    EXPECT_LT(run.cpuSeconds, test::cpuBoundSeconds(90.0)) << c.name;
    EXPECT_LT(run.peakMiB, test::memoryBoundMiB(3072)) << c.name;
    std::printf("%s: %lld characters, %.2f s, %.0f MiB\n", c.name, static_cast<long long>(c.html.size()),
                run.cpuSeconds, run.peakMiB);
  }
}

class LargePasteWindowTest : public EditorFixture {
 protected:
  // Pastes data into the view and waits until the paste is over; the view's text.
  void pasteAndWait(TextView& view, const QMimeData& data) {
    view.pasteMimeData(data);
    ASSERT_TRUE(QTest::qWaitFor([&] {
      queue_->runPending();
      return !view.pasteInProgress();
    }, 120000));
  }
};

TEST_F(LargePasteWindowTest, PastesBeyondTheBoundsAreRefusedWholeWithTheirReason) {
  const struct {
    const char* name;
    std::function<void(QMimeData&)> fill;
    QString reason;
  } cases[] = {
      {"more than 50 MB of plain text",
       [](QMimeData& data) { data.setText(QString(kMaxRichTextInputLength + 1, QChar(u'x'))); },
       richTextRefusalMessage(RichTextReadStatus::tooLong)},
      {"more than 50 MB of HTML",
       [](QMimeData& data) { data.setHtml(QStringLiteral("<p>") + QString(kMaxRichTextInputLength, QChar(u'x'))); },
       richTextRefusalMessage(RichTextReadStatus::tooLong)},
      {"more than 2,000,000 table cells",
       [](QMimeData& data) {
         data.setHtml(QStringLiteral("<table><tr>") + QString(QStringLiteral("<td>c")).repeated(kMaxHtmlTableCells + 1));
       },
       richTextRefusalMessage(RichTextReadStatus::tooManyTableCells)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    window.resize(700, 500);
    auto* view = new TextView(&window);
    view->resize(700, 500);
    window.show();
    view->setAttributedString(AttributedString(QStringLiteral("kept as it was"), plain()));
    view->setSelectedRange({5, 2});
    QMimeData data;
    c.fill(data);
    const std::size_t alertsBefore = alerts_->shownAlerts().size();
    alerts_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("could not be pasted"));
    pasteAndWait(*view, data);
    ASSERT_EQ(alerts_->shownAlerts().size(), alertsBefore + 1);
    EXPECT_EQ(alerts_->shownAlerts().back().informative, c.reason);
    EXPECT_FALSE(c.reason.isEmpty());
    EXPECT_EQ(view->textStorage().string(), QStringLiteral("kept as it was"));
    EXPECT_FALSE(view->canUndo());
  }
}

TEST_F(LargePasteWindowTest, ALargePasteShowsItsSheetAndCancelLeavesTheTextAsItWas) {
  QWidget window;
  window.resize(700, 500);
  auto* view = new TextView(&window);
  view->resize(700, 500);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  view->setAttributedString(AttributedString(QStringLiteral("kept"), plain()));
  view->setSelectedRange({4, 0});
  QMimeData data;
  data.setHtml(htmlTable(1000, 1000));

  // The paste returns at once; the sheet is up and the window's event loop runs on.
  ASSERT_TRUE(view->pasteMimeData(data));
  ASSERT_TRUE(view->pasteInProgress());
  QPointer<ProgressViewController> sheet = window.findChild<ProgressViewController*>(QStringLiteral("progressSheet"));
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_TRUE(sheet->isCancellable());
  auto* cancel = sheet->findChild<QPushButton*>(QStringLiteral("cancelButton"));
  ASSERT_NE(cancel, nullptr);
  QTest::mouseClick(cancel, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] {
    queue_->runPending();
    return !view->pasteInProgress();
  }, 120000));
  EXPECT_EQ(view->textStorage().string(), QStringLiteral("kept"));
  EXPECT_FALSE(view->canUndo());
  EXPECT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }, 5000));  // closed at once

  // A smaller one pasted and left alone goes in where the paste was asked for, as one undo step.
  data.setHtml(htmlTable(300, 300));
  ASSERT_TRUE(view->pasteMimeData(data));
  ASSERT_TRUE(QTest::qWaitFor([&] {
    queue_->runPending();
    return !view->pasteInProgress();
  }, 120000));
  EXPECT_TRUE(view->textStorage().string().startsWith(QStringLiteral("kept")));
  EXPECT_TRUE(view->textStorage().string().contains(QStringLiteral("\n299")));
  EXPECT_TRUE(view->canUndo());
  view->undoEdit();
  EXPECT_EQ(view->textStorage().string(), QStringLiteral("kept"));
}

}  // namespace
}  // namespace brimwald
