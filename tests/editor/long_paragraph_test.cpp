// Paragraphs far longer than any line: the text view shows them as runs of bounded length, so
// that setting, typing into and pasting into them costs time in proportion to what changed.
// The cost cases run in a child process (processor time and memory measured); the rest checks
// that the runs are invisible to the text: positions, keys, selection, hit testing, read-back.
#include "editor/TextDisplay.h"
#include "editor/TextView.h"
#include "kit/DisplayBridge.h"

#include "support/ChildProcessProbe.h"

#include <QAbstractTextDocumentLayout>
#include <QMimeData>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <cstdio>

namespace brimwald {
namespace {

Attributes body() {
  Attributes a;
  a.font = Font{QStringLiteral("Helvetica"), {}, 400, false, 12};
  return a;
}

// length characters in one paragraph: words, or one unbroken word.
QString line(qsizetype length, bool spaces) {
  QString text;
  text.reserve(length);
  for (qsizetype i = 0; i < length; ++i) {
    text += spaces && i % 7 == 6 ? QChar(u' ') : QChar(char16_t(u'a' + i % 26));
  }
  return text;
}

// Lays out the whole document (Qt lays out lazily) and returns its height.
qreal layOutAll(TextView& view) {
  QTextDocument* document = view.document();
  return document->documentLayout()->blockBoundingRect(document->lastBlock()).bottom();
}

TEST(LongParagraphTest, SettingTypingAndPastingCostWhatChanged) {
  struct Case {
    const char* name;
    QString text;
    QString paste;  // pasted in the middle after the keys, if any
  };
  const Case cases[] = {
      {"a line of 1,000,000 characters without spaces", line(1'000'000, false), {}},
      {"a paragraph of 1,000,000 characters in words", line(1'000'000, true), {}},
      {"2 MB without spaces pasted into a short line", QStringLiteral("short line"), line(2'000'000, false)},
  };
  for (const Case& c : cases) {
    const test::ChildRun run = test::runInChildProcess([&] {
      TextView view;
      view.resize(800, 600);
      view.show();
      view.setAttributedString(AttributedString(c.text, body()));
      layOutAll(view);
      qsizetype at = view.textStorage().length() / 2;
      view.setSelectedRange({at, 0});
      for (int key = 0; key < 40; ++key) {
        QTest::keyClick(&view, Qt::Key_X);
        layOutAll(view);
        view.viewport()->repaint();
      }
      if (!c.paste.isEmpty()) {
        QMimeData data;
        data.setText(c.paste);
        view.pasteMimeData(data);
        // Read on the worker, then shown in slices: each turn of the event loop waits for its event.
        while (view.pasteInProgress()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        layOutAll(view);
        QTest::keyClick(&view, Qt::Key_Y);
        layOutAll(view);
      }
      return QByteArray::number(view.textStorage().length());
    }, 120);
    ASSERT_TRUE(run.finished) << c.name;
    EXPECT_EQ(run.result.toLongLong(), c.text.size() + 40 + (c.paste.isEmpty() ? 0 : c.paste.size() + 1)) << c.name;
    // Failure guards: each takes a few seconds, most of it the one layout of the whole text.
    EXPECT_LT(run.cpuSeconds, 30.0) << c.name;
    EXPECT_LT(run.peakMiB, test::memoryBoundMiB(1024)) << c.name;
    std::printf("%s: %.2f s, %.0f MiB\n", c.name, run.cpuSeconds, run.peakMiB);
  }
}

// A long paragraph with an indent, spacing and an attachment, between two short ones.
AttributedString styledLongParagraph(bool spaces) {
  Attributes styled = body();
  styled.paragraphStyle.firstLineHeadIndent = 30;
  styled.paragraphStyle.headIndent = 10;
  styled.paragraphStyle.paragraphSpacing = 8;
  AttributedString text(QStringLiteral("Before\n"), body());
  text.append(line(9000, spaces), styled);
  auto file = std::make_shared<TextAttachment>(TextAttachment{QStringLiteral("a.pdf"), QByteArray("%PDF-"), SizeF{30, 40}});
  text.append(AttributedString::fromAttachment(file, styled));
  Attributes bold = styled;
  bold.font->weight = 700;
  text.append(line(30000, spaces), bold);
  text.append(QStringLiteral("\nAfter"), body());
  return text;
}

class LongParagraphViewTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    view_.resize(800, 600);
    view_.show();
    view_.setAttributedString(styledLongParagraph(GetParam()));
    // The parts come from the event loop as the view nears them: scrolled down until the
    // document holds the whole text (short enough that none is dropped), then back to the top.
    for (int i = 0; i < 20 && !view_.parts().holdsAll(); ++i) {
      view_.verticalScrollBar()->setValue(view_.verticalScrollBar()->maximum());
      ASSERT_TRUE(QTest::qWaitFor([&] { return !view_.showsPartsPending(); }));
    }
    ASSERT_TRUE(view_.parts().holdsAll());
    view_.verticalScrollBar()->setValue(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view_.showsPartsPending(); }));
    ASSERT_TRUE(view_.parts().holdsAll());
    layOutAll(view_);
    breaks_ = view_.runBreaks().positions();
    ASSERT_GE(breaks_.size(), 3u);
  }
  // The document read back, run breaks and all, is the model.
  void expectDocumentShowsModel() {
    const AttributedString shown =
        attributedStringFromDocument(*view_.document(), {0, view_.document()->characterCount() - 1}, 1.0);
    EXPECT_EQ(shown.string(), view_.textStorage().string());
    EXPECT_TRUE(shown == view_.textStorage());
    // Each block is laid out in its paragraph's style, a continuing run without indent.
    const AttributedString& model = view_.textStorage();
    for (QTextBlock block = view_.document()->begin(); block.isValid(); block = block.next()) {
      EXPECT_LE(block.length(), kLongParagraphLength + 1);
      const qsizetype start = view_.modelPosition(block.position());
      if (start >= model.length()) continue;
      const QTextBlockFormat format = block.blockFormat();
      EXPECT_TRUE(format.property(DisplayProperty::ParagraphStyle).value<ParagraphStyle>() ==
                  model.attributesAt(start).paragraphStyle)
          << "block at " << start;
      const bool continues = view_.runBreaks().contains(start);
      EXPECT_EQ(format.boolProperty(kRunContinuationProperty), continues) << "block at " << start;
      if (continues) { EXPECT_EQ(format.textIndent(), 0) << "block at " << start; }
    }
  }
  TextView view_;
  std::vector<qsizetype> breaks_;
};

TEST_P(LongParagraphViewTest, RunsShowTheParagraphUnchanged) {
  expectDocumentShowsModel();
  EXPECT_EQ(view_.document()->characterCount(),
            view_.textStorage().length() + qsizetype(breaks_.size()) + 1);
  // The runs continue the paragraph: only the first has the first-line indent and only the
  // last the spacing after it.
  const QTextBlock first = view_.document()->findBlock(view_.documentPosition(7));
  EXPECT_GT(first.blockFormat().textIndent(), 0);
  EXPECT_EQ(first.blockFormat().bottomMargin(), 0);
  const QTextBlock second = first.next();
  EXPECT_TRUE(second.blockFormat().boolProperty(kRunContinuationProperty));
  EXPECT_EQ(second.blockFormat().textIndent(), 0);
  EXPECT_EQ(second.blockFormat().leftMargin(), first.blockFormat().leftMargin());
  // No line is wider than the view, words or not: an unbroken line wraps anywhere.
  const qreal width = view_.viewport()->width();
  int lines = 0;
  for (QTextBlock block = first; block.isValid(); block = block.next()) {
    QTextLayout* layout = block.layout();
    for (int i = 0; i < layout->lineCount(); ++i) {
      EXPECT_LE(layout->lineAt(i).naturalTextWidth(), width) << "block at " << block.position();
      ++lines;
    }
  }
  EXPECT_GT(lines, 100);
}

TEST_P(LongParagraphViewTest, PositionsSelectionAndHitTestingCrossRunsUnchanged) {
  for (qsizetype b : breaks_) {
    for (qsizetype at : {b - 1, b, b + 1}) {
      view_.setSelectedRange({at, 0});
      EXPECT_EQ(view_.selectedRange(), (TextRange{at, 0})) << at;
      view_.setSelectedRange({at, 5});
      EXPECT_EQ(view_.selectedRange(), (TextRange{at, 5})) << at;
      view_.setSelectedRange({at - 5, 5});
      EXPECT_EQ(view_.selectedRange(), (TextRange{at - 5, 5})) << at;
      // A click where a character is drawn finds that character.
      QTextCursor cursor(view_.document());
      cursor.setPosition(int(view_.runBreaks().documentPosition(at, true)));
      view_.scrollRangeToVisible({at, 0});
      const QRect rect = view_.cursorRect(cursor);
      EXPECT_EQ(view_.characterIndexAt(rect.center() + QPoint(1, 0)), at) << at;
    }
  }
}

TEST_P(LongParagraphViewTest, KeysStepOneCharacterAcrossRunBreaks) {
  const qsizetype b = breaks_[1];
  view_.setSelectedRange({b - 3, 0});
  for (qsizetype expected = b - 2; expected <= b + 3; ++expected) {
    QTest::keyClick(&view_, Qt::Key_Right);
    EXPECT_EQ(view_.selectedRange(), (TextRange{expected, 0}));
  }
  for (qsizetype expected = b + 2; expected >= b - 3; --expected) {
    QTest::keyClick(&view_, Qt::Key_Left);
    EXPECT_EQ(view_.selectedRange(), (TextRange{expected, 0}));
  }
  view_.setSelectedRange({b - 1, 0});
  QTest::keyClick(&view_, Qt::Key_Right, Qt::ShiftModifier);
  QTest::keyClick(&view_, Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(view_.selectedRange(), (TextRange{b - 1, 2}));
}

// Edits at, across and around run breaks keep the model the text a plain string gets, and the
// document its display; undo brings every step back.
TEST_P(LongParagraphViewTest, EditsAroundRunBreaksChangeOnlyTheText) {
  QString expected = view_.textStorage().string();
  const AttributedString original = view_.textStorage();
  const qsizetype b = breaks_[1];
  struct Edit {
    const char* name;
    std::function<void()> act;
    std::function<void()> expect;
  };
  const Edit edits[] = {
      {"type at a break", [&] { view_.setSelectedRange({b, 0}); QTest::keyClicks(&view_, "XY"); },
       [&] { expected.insert(b, u"XY"); }},
      {"backspace at a break", [&] { view_.setSelectedRange({breaks_[2], 0}); QTest::keyClick(&view_, Qt::Key_Backspace); },
       [&] { expected.remove(breaks_[2] - 1, 1); }},
      {"delete at a break", [&] { view_.setSelectedRange({breaks_[0], 0}); QTest::keyClick(&view_, Qt::Key_Delete); },
       [&] { expected.remove(breaks_[0], 1); }},
      {"a new line at a break", [&] { view_.setSelectedRange({breaks_[0], 0}); QTest::keyClick(&view_, Qt::Key_Return); },
       [&] { expected.insert(breaks_[0], u'\n'); }},
      {"delete a selection over two breaks",
       [&] { view_.setSelectedRange({breaks_[0] - 10, breaks_[2] - breaks_[0] + 20}); QTest::keyClick(&view_, Qt::Key_Delete); },
       [&] { expected.remove(breaks_[0] - 10, breaks_[2] - breaks_[0] + 20); }},
      {"paste a long line", [&] {
         QMimeData data;
         data.setText(line(20000, false));
         view_.setSelectedRange({100, 0});
         view_.pasteMimeData(data);
       }, [&] { expected.insert(100, line(20000, false)); }},
      {"shorten a run to a few characters", [&] {
         view_.setSelectedRange({breaks_[1] + 2, breaks_[2] - breaks_[1] - 4});
         QTest::keyClick(&view_, Qt::Key_Backspace);
       }, [&] { expected.remove(breaks_[1] + 2, breaks_[2] - breaks_[1] - 4); }},
  };
  int steps = 0;
  for (const Edit& edit : edits) {
    breaks_ = view_.runBreaks().positions();
    ASSERT_GE(breaks_.size(), 3u) << edit.name;
    edit.act();
    ++steps;
    edit.expect();
    EXPECT_EQ(view_.textStorage().string(), expected) << edit.name;
    expectDocumentShowsModel();
    layOutAll(view_);
  }
  for (int i = 0; i < steps && view_.canUndo(); ++i) view_.undoEdit();
  EXPECT_TRUE(view_.textStorage() == original);
  expectDocumentShowsModel();
}

TEST_P(LongParagraphViewTest, SearchHitsAcrossARunBreakCoverTheirCharacters) {
  const qsizetype b = breaks_[0];
  view_.showSearchHits({{b - 3, 6}}, RgbaColor{255, 255, 0, 255});
  const QList<QTextEdit::ExtraSelection> selections = view_.extraSelections();
  ASSERT_EQ(selections.size(), 1);
  const QTextCursor cursor = selections.front().cursor;
  EXPECT_EQ(view_.modelPosition(cursor.selectionStart()), b - 3);
  EXPECT_EQ(view_.modelPosition(cursor.selectionEnd()), b + 3);
  EXPECT_EQ(cursor.selectedText().remove(QChar::ParagraphSeparator), view_.textStorage().string().mid(b - 3, 6));
}

INSTANTIATE_TEST_SUITE_P(WordsAndUnbrokenText, LongParagraphViewTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Words" : "Unbroken"; });

}  // namespace
}  // namespace brimwald
