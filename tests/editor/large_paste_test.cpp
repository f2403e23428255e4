// Large HTML pasted into a note body: it is read on a worker thread behind the progress sheet and
// then shown in slices from the event loop behind the same sheet, costs time and memory in
// proportion to its size, and a paste beyond the bounds (text length, table cells) is refused
// whole with an alert that says why, leaving the note as it was. Cancel while it is read or shown
// leaves the note as it was too.
#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include "EditorTestSupport.h"
#include "LargeHtmlSamples.h"
#include "editor/TextDisplay.h"
#include "editor/TextView.h"
#include "foundation/ProcessMemory.h"
#include "kit/DisplayBridge.h"
#include "kit/HtmlReader.h"
#include "kit/ProgressViewController.h"
#include "support/ChildProcessProbe.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

namespace brimwald {
namespace {

using test::EditorFixture;
using test::htmlTable;
using test::sizedSpans;
using test::styledParagraphs;

Attributes body() {
  Attributes a;
  a.font = Font{QStringLiteral("Helvetica"), {}, 400, false, 12};
  return a;
}

// Pastes html after "before" in a new shown view and waits until it is in and laid out; the
// view's text, or why there is none.
std::optional<QString> pastedIntoNewView(const QString& html, QByteArray& failure) {
  TextView view;
  view.resize(800, 600);
  view.show();
  view.setAttributedString(AttributedString(QStringLiteral("before"), body()));
  view.setSelectedRange({6, 0});
  QMimeData data;
  data.setHtml(html);
  if (!view.pasteMimeData(data)) {
    failure = "refused";
    return std::nullopt;
  }
  if (!QTest::qWaitFor([&] { return !view.pasteInProgress(); }, 240000)) {
    failure = "never done";
    return std::nullopt;
  }
  QTextDocument* document = view.document();
  document->documentLayout()->blockBoundingRect(document->lastBlock());
  return view.textStorage().string();
}

TEST(LargePasteTest, BigHtmlPastesInTimeAndMemoryLinearInItsSize) {
  const struct {
    const char* name;
    QString html;
    QString shownStart;  // the pasted text starts with it (after any empty paragraph)
  } cases[] = {
      {"a table of 300 x 300 cells (1 MB)", htmlTable(300, 300), QStringLiteral("0\n1\n2")},
      {"200,000 paragraphs each with its own margin (8 MB)", styledParagraphs(200000), QStringLiteral("line 0\nline 1")},
      {"300,000 spans in 500 font sizes (14 MB)", sizedSpans(300000), QStringLiteral("w0 w1 w2")},
  };
  for (const auto& c : cases) {
    const test::ChildRun run = test::runInChildProcess([&] {
      QByteArray failure;
      const std::optional<QString> pasted = pastedIntoNewView(c.html, failure);
      if (!pasted) return failure;
      QString text = pasted->mid(6, 200);
      while (text.startsWith(u'\n')) text.remove(0, 1);
      return text.left(c.shownStart.size()).toUtf8();
    }, 240, 4096);
    ASSERT_TRUE(run.finished) << c.name;
    EXPECT_EQ(QString::fromUtf8(run.result), c.shownStart) << c.name;
    // Generous bounds: each takes seconds and a few hundred MiB, most of it Qt's layout.
    EXPECT_LT(run.cpuSeconds, test::cpuBoundSeconds(60.0)) << c.name;
    EXPECT_LT(run.peakMiB, test::memoryBoundMiB(1536)) << c.name;
    std::printf("%s: %lld characters, %.2f s, %.0f MiB\n", c.name, static_cast<long long>(c.html.size()),
                run.cpuSeconds, run.peakMiB);
  }
}

// The numbers 0 to 999 after spaces: a row of htmlTable(rows, 1000) past the grid bound, as pasted.
QString flattenedRow() {
  QStringList cells;
  for (int c = 0; c < 1000; ++c) cells << QString::number(c);
  return cells.join(u' ');
}

TEST(LargePasteTest, ABigTablePastesToItsEndInTimeAndMemoryLinearInItsRows) {
  // 1,000 cells a row: past the first 100 rows the grid bound is reached and each row is one line.
  const int rows[] = {200, 1000};
  test::ChildRun runs[2];
  for (int i = 0; i < 2; ++i) {
    runs[i] = test::runInChildProcess([&] {
      QByteArray failure;
      const std::optional<QString> pasted = pastedIntoNewView(htmlTable(rows[i], 1000), failure);
      if (!pasted) return failure;
      const QStringList lines = pasted->split(u'\n');
      return QByteArray::number(lines.count(flattenedRow())) + ' ' + lines.value(lines.size() - 2).left(19).toUtf8();
    }, 240, 4096);
    ASSERT_TRUE(runs[i].finished) << rows[i];
    // Every row past the bound is there, each on a line of its own, the last before the line of
    // the text the paste went into.
    EXPECT_EQ(runs[i].result, QByteArray::number(rows[i] - 100) + " 0 1 2 3 4 5 6 7 8 9") << rows[i];
    std::printf("a table of %d x 1000 cells pasted: %.2f s, %.0f MiB\n", rows[i], runs[i].cpuSeconds, runs[i].peakMiB);
  }
  // 10 MB of HTML: seconds and a few hundred MiB, most of it for the 100,000 cells of the grid.
  EXPECT_LT(runs[1].cpuSeconds, test::cpuBoundSeconds(30.0));
  EXPECT_LT(runs[1].peakMiB, test::memoryBoundMiB(768));
  // Five times the rows, at most about five times the work (with room for noise).
  EXPECT_LT(runs[1].cpuSeconds, 6 * runs[0].cpuSeconds + 1.0);
  // The 800 rows more (9.5 MB of HTML) take at most 16 bytes of memory for each byte of theirs.
  // AddressSanitizer also keeps freed blocks resident for a while (its quarantine, 256 MiB by
  // default), and the larger paste frees more of them: there the difference of the two peaks is
  // 310-330 MiB, 49 MiB with the quarantine turned off, and 36 MiB without the sanitizer.
  EXPECT_LT(runs[1].peakMiB - runs[0].peakMiB, test::memoryBoundMiB(16 * 9.5) + test::kQuarantineMiB);
}

double mainThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Puts data on the clipboard, pastes it with the key after "before" in a new shown view and
// turns the event loop, each turn waiting for its event, until the paste is in. What the main
// thread spent in the longest step of it (the key's or one turn's processor time), then how
// many times the text holds `line`.
QByteArray longestStepOfPaste(QMimeData* data, const QString& line) {
  TextView view;
  view.resize(800, 600);
  view.show();
  view.setAttributedString(AttributedString(QStringLiteral("before"), body()));
  view.setSelectedRange({6, 0});
  QGuiApplication::clipboard()->setMimeData(data);
  QCoreApplication::processEvents();
  double start = mainThreadSeconds();
  QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
  double longest = mainThreadSeconds() - start;
  while (view.pasteInProgress()) {
    start = mainThreadSeconds();
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    longest = std::max(longest, mainThreadSeconds() - start);
  }
  return QByteArray::number(longest) + ' ' + QByteArray::number(view.textStorage().string().count(line));
}

TEST(LargePasteTest, NoStepOfAPasteNearTheLimitCostsTheMainThreadInProportionToItsSize) {
  // Text as another application offers it: bytes, which the paste takes as they are and leaves
  // to the worker to decode and read. About 45 MB of plain text, 12 MB of HTML paragraphs.
  const QByteArray line = QByteArray("pasted words ").repeated(76) + "end\n";
  const QByteArray plain = line.repeated(45000);
  QByteArray html = "<html><body>";
  for (int i = 0; i < 12000; ++i) html += "<p>" + line.chopped(1) + "</p>";
  html += "</body></html>";
  const struct {
    const char* name;
    const char* format;
    const QByteArray& bytes;
    int lines;
  } cases[] = {
      {"45 MB of plain text", "text/plain", plain, 45000},
      {"12 MB of HTML paragraphs", "text/html", html, 12000},
  };
  for (const auto& c : cases) {
    const test::ChildRun run = test::runInChildProcess([&] {
      configureAllocator();  // as the application's main does
      auto* data = new QMimeData;
      data->setData(QString::fromLatin1(c.format), c.bytes);
      return longestStepOfPaste(data, QString::fromLatin1(line.chopped(1)));
    }, 240, 4096);
    ASSERT_TRUE(run.finished) << c.name;
    const QList<QByteArray> result = run.result.split(' ');
    ASSERT_EQ(result.size(), 2) << c.name << ": " << run.result.constData();
    EXPECT_EQ(result[1].toInt(), c.lines) << c.name;  // all of it went in
    // A slice of the display and its layout at most, about 0.015 s here; taking, decoding,
    // copying or inserting the whole text on the main thread took 1.9 s (plain) and 0.4 s (HTML)
    // in one step, and growing the display's text buffer copied all of it (0.05-0.2 s).
    if (test::kApplicationAllocator) {
      EXPECT_LT(result[0].toDouble(), 0.2) << c.name;
    }
    std::printf("%s pasted: longest step of the main thread %.3f s; %.2f s, %.0f MiB in all\n", c.name,
                result[0].toDouble(), run.cpuSeconds, run.peakMiB);
  }
}

class LargePasteWindowTest : public EditorFixture {
 protected:
  // A text view of 700x500 in the shown window, holding `text` with `selection` selected.
  TextView* showView(QWidget& window, const AttributedString& text, TextRange selection) {
    window.resize(700, 500);
    auto* view = new TextView(&window);
    view->resize(700, 500);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    view->setAttributedString(text);
    view->setSelectedRange(selection);
    return view;
  }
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
    TextView* view = showView(window, AttributedString(QStringLiteral("kept as it was"), plain()), {5, 2});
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
  TextView* view = showView(window, AttributedString(QStringLiteral("kept"), plain()), {4, 0});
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

// The document read back is the part of the model it shows, and each block has its paragraph's
// style.
void expectDocumentShowsText(const TextView& view) {
  const QTextDocument& document = *view.document();
  const TextParts& parts = view.parts();
  const AttributedString shown = attributedStringFromDocument(document, {0, document.characterCount() - 1}, 1.0);
  const AttributedString part = view.textStorage().substring({parts.start(), parts.end() - parts.start()});
  EXPECT_EQ(shown.string(), part.string());
  EXPECT_TRUE(shown == part);
  const AttributedString& model = view.textStorage();
  int checked = 0;
  for (QTextBlock block = document.begin(); block.isValid() && checked < 5000; block = block.next(), ++checked) {
    const qsizetype start = view.modelPosition(block.position());
    if (start >= model.length()) continue;
    ASSERT_TRUE(block.blockFormat().property(DisplayProperty::ParagraphStyle).value<ParagraphStyle>() ==
                model.attributesAt(start).paragraphStyle)
        << "block at " << start;
  }
}

TEST_F(LargePasteWindowTest, TheWindowKeepsWorkingWhileALargePasteIsReadAndTheTextChangesOnlyAtTheEnd) {
  QWidget window;
  TextView* view = showView(window, AttributedString(QStringLiteral("kept"), plain()), {4, 0});
  QMimeData data;
  data.setHtml(styledParagraphs(20000));
  ASSERT_GE(data.html().size(), TextView::kBackgroundPasteLength);

  // Turns of the event loop, counted by a timer of no interval, while the paste is read.
  int turnsWhileReading = 0;
  QTimer tick;
  tick.setInterval(0);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    if (view->pasteInProgress()) ++turnsWhileReading;
  });
  tick.start();
  ASSERT_TRUE(view->pasteMimeData(data));
  QPointer<ProgressViewController> sheet = window.findChild<ProgressViewController*>(QStringLiteral("progressSheet"));
  ASSERT_NE(sheet, nullptr);
  bool textKeptWhileReading = true;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    queue_->runPending();
    if (view->pasteInProgress()) {
      textKeptWhileReading = textKeptWhileReading && view->textStorage().string() == QStringLiteral("kept");
    }
    return !view->pasteInProgress();
  }, 120000));
  tick.stop();
  EXPECT_GT(turnsWhileReading, 0);
  EXPECT_TRUE(textKeptWhileReading);
  EXPECT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }, 5000));
  EXPECT_TRUE(view->textStorage().string().startsWith(QStringLiteral("kept")));
  EXPECT_TRUE(view->textStorage().string().endsWith(QStringLiteral("line 19999")));
  // The caret is where the paste ends, in the parts shown, and the document holds only those.
  EXPECT_EQ(view->selectedRange(), (TextRange{view->textStorage().length(), 0}));
  EXPECT_LT(view->document()->blockCount(), 5000);
  expectDocumentShowsText(*view);
  ASSERT_TRUE(view->canUndo());
  EXPECT_EQ(view->undoActionName(), QStringLiteral("Paste"));
  view->undoEdit();
  EXPECT_EQ(view->textStorage().string(), QStringLiteral("kept"));
  EXPECT_EQ(view->document()->toPlainText(), QStringLiteral("kept"));
}

// Texts too long to show at once: the parts near what the view shows, the rest from the event loop.
AttributedString indentedParagraphs(int count) {
  AttributedStringBuilder builder;
  for (int i = 0; i < count; ++i) {
    Attributes a = body();
    a.paragraphStyle.headIndent = a.paragraphStyle.firstLineHeadIndent = i % 97;
    builder.setAttributes(std::make_shared<const Attributes>(a));
    builder.append(QStringLiteral("paragraph %1\n").arg(i));
  }
  return builder.finish();
}

TEST(LongTextShownInPartsTest, EveryTextReadsBackUnchangedWhereverItIsShown) {
  // Parts end where a block ends: at paragraph ends, at run breaks of long paragraphs, and
  // never inside a line break stand-in or an attachment.
  AttributedString mixed = indentedParagraphs(3000);
  mixed.append(QString(200000, QChar(u'x')), body());
  mixed.append(QStringLiteral("\nwith\rreturns\r"), body());
  mixed.append(AttributedString::fromAttachment(
      std::make_shared<TextAttachment>(TextAttachment{QStringLiteral("a.pdf"), QByteArray("%PDF-"), SizeF{30, 40}}),
      body()));
  mixed.append(indentedParagraphs(3000));
  const struct {
    const char* name;
    AttributedString text;
  } cases[] = {
      {"30,000 paragraphs each with its own indent", indentedParagraphs(30000)},
      {"an unbroken line of 300,000 characters", AttributedString(QString(300000, QChar(u'y')), body())},
      {"paragraphs, a long line, returns and an attachment", mixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextView view;
    view.resize(700, 500);
    view.show();
    view.setAttributedString(c.text);
    EXPECT_LT(view.document()->characterCount(), c.text.length());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.showsPartsPending(); }, 120000));
    expectDocumentShowsText(view);
    // Scrolled down a page at a time: parts come and go, and each shows its text.
    for (int page = 0; page < 40; ++page) {
      QTest::keyClick(&view, Qt::Key_PageDown);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !view.showsPartsPending(); }, 120000));
    }
    expectDocumentShowsText(view);
    // The end, the middle and back to the start.
    QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(view.selectedRange(), (TextRange{c.text.length(), 0}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.showsPartsPending(); }, 120000));
    expectDocumentShowsText(view);
    view.setSelectedRange({c.text.length() / 2, 0});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.showsPartsPending(); }, 120000));
    expectDocumentShowsText(view);
    QTest::keyClick(&view, Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(view.selectedRange(), (TextRange{0, 0}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.showsPartsPending(); }, 120000));
    expectDocumentShowsText(view);
    EXPECT_TRUE(view.textStorage() == c.text);
  }
}

TEST(LongTextShownInPartsTest, TypingAnywhereChangesOnlyWhatWasTyped) {
  const AttributedString text = indentedParagraphs(30000);
  TextView view;
  view.resize(700, 500);
  view.show();
  view.setAttributedString(text);
  // Keys at the top go in at once.
  view.setSelectedRange({0, 0});
  QTest::keyClicks(&view, QStringLiteral("ab"));
  EXPECT_TRUE(view.textStorage().string().startsWith(QStringLiteral("abparagraph 0\n")));
  // An edit past what is shown shows the parts around it.
  const qsizetype end = view.textStorage().length();
  EXPECT_TRUE(view.replaceCharactersByUser({end, 0}, QStringLiteral("the end")));
  EXPECT_EQ(view.parts().end(), view.textStorage().length());
  AttributedString expected = text;
  expected.replaceCharacters({0, 0}, AttributedString(QStringLiteral("ab"), text.attributesAt(0)));
  expected.replaceCharacters({expected.length(), 0}, AttributedString(QStringLiteral("the end"), view.typingAttributes()));
  EXPECT_EQ(view.textStorage().string(), expected.string());
  expectDocumentShowsText(view);
  // Backspace at the start of the parts shown takes the line end before them.
  const qsizetype start = view.parts().start();
  ASSERT_GT(start, 0);
  view.setSelectedRange({start, 0});
  if (view.parts().start() == start) {
    QTest::keyClick(&view, Qt::Key_Backspace);
    EXPECT_EQ(view.textStorage().length(), expected.length() - 1);
    expectDocumentShowsText(view);
  }
  // Select All takes all of the text, shown or not; Copy and typing over it take all of it too.
  view.setAttributedString(text);
  QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(view.selectedRange(), (TextRange{0, text.length()}));
  QTest::keyClick(&view, Qt::Key_Z);
  EXPECT_EQ(view.textStorage().string(), QStringLiteral("z"));
  expectDocumentShowsText(view);
  view.undoEdit();
  EXPECT_TRUE(view.textStorage() == text);
}

TEST(LongTextShownInPartsTest, TheCaretAfterALongPasteIsWhereThePasteEnds) {
  TextView view;
  view.resize(700, 500);
  view.show();
  view.setAttributedString(AttributedString(QStringLiteral("before after"), body()));
  view.setSelectedRange({7, 0});
  QMimeData data;
  data.setText(QStringLiteral("line\n").repeated(40000));
  ASSERT_TRUE(view.pasteMimeData(data));
  EXPECT_EQ(view.textStorage().length(), 12 + 200000);
  EXPECT_EQ(view.selectedRange(), (TextRange{7 + 200000, 0}));
  EXPECT_EQ(view.textCursor().position(), view.documentPosition(7 + 200000));
  QTest::keyClick(&view, Qt::Key_X);
  EXPECT_TRUE(view.textStorage().string().endsWith(QStringLiteral("line\nxafter")));
  EXPECT_EQ(view.selectedRange(), (TextRange{7 + 200001, 0}));
  expectDocumentShowsText(view);
  view.setSelectedRange({0, 0});
  ASSERT_TRUE(view.pasteMimeData(data));
  EXPECT_EQ(view.textCursor().position(), view.documentPosition(200000));
  EXPECT_EQ(view.selectedRange(), (TextRange{200000, 0}));
}

TEST(LongTextShownInPartsTest, ShowingANoteOfManyStylesCostsTimeAndMemoryOfWhatIsShown) {
  const int counts[] = {30000, 120000};
  double seconds[2] = {};
  for (int i = 0; i < 2; ++i) {
    const test::ChildRun run = test::runInChildProcess([&] {
      const AttributedString text = indentedParagraphs(counts[i]);
      TextView view;
      view.resize(800, 600);
      view.show();
      view.setAttributedString(text);
      if (!QTest::qWaitFor([&] { return !view.showsPartsPending(); }, 240000)) return QByteArray("never shown");
      QTextDocument* document = view.document();
      document->documentLayout()->blockBoundingRect(document->lastBlock());
      return QByteArray::number(document->blockCount());
    }, 240, 4096);
    ASSERT_TRUE(run.finished) << counts[i];
    // The parts near the top, whatever the length.
    EXPECT_GT(run.result.toInt(), 100);
    EXPECT_LT(run.result.toInt(), 3000);
    EXPECT_LT(run.peakMiB, test::memoryBoundMiB(counts[i] / 100.0)) << counts[i];  // under 1 KB a paragraph
    seconds[i] = run.cpuSeconds;
    std::printf("%d indented paragraphs shown: %.2f s, %.0f MiB\n", counts[i], run.cpuSeconds, run.peakMiB);
  }
  // Four times the paragraphs, at most about four times the work (with room for noise).
  EXPECT_LT(seconds[1], 6 * seconds[0] + 1.0);
}

TEST(LongTextShownInPartsTest, SettingALongNoteCostsTheMainThreadAboutTheSameWhateverItsLength) {
  // The text goes in as its first part at once, the rest from the event loop: the call costs
  // the main thread's processor time for that part, and hardly more for 30 times the text.
  const int counts[] = {10000, 300000};
  double work[2] = {};
  for (int i = 0; i < 2; ++i) {
    const test::ChildRun run = test::runInChildProcess([&] {
      AttributedString text = indentedParagraphs(counts[i]);
      TextView view;
      view.resize(800, 600);
      view.show();
      QCoreApplication::processEvents();
      timespec before{}, after{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
      view.setAttributedString(std::move(text));
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
      return QByteArray::number(double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9);
    }, 120, 4096);
    ASSERT_TRUE(run.finished) << counts[i];
    work[i] = run.result.toDouble();
    std::printf("a note of %d indented paragraphs set: %.3f s of the main thread\n", counts[i], work[i]);
  }
  // About 0.01 s here; copying or laying out the whole note took 0.2 s and more.
  EXPECT_LT(work[1] - work[0], test::cpuBoundSeconds(0.12));
}

}  // namespace
}  // namespace brimwald
