// The editor's scroll bar stands for the whole note when a long note is shown in parts: its
// thumb takes the view anywhere in the note, and every way of scrolling moves the thumb with
// the text. A short note keeps the view's own, exact scroll bar.
#include "editor/TextView.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTextDocument>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cstdlib>

namespace brimwald {
namespace {

constexpr int kParagraphs = 100'000;
// The estimate of the text outside what the document holds may be off by this share of it.
constexpr int kTolerance = kParagraphs / 50;

Attributes body() {
  Attributes a;
  a.font = Font{QStringLiteral("Helvetica"), {}, 400, false, 12};
  return a;
}

// count paragraphs "line i".
AttributedString lines(int count) {
  QString text;
  text.reserve(qsizetype(count) * 12);
  for (int i = 0; i < count; ++i) text += QStringLiteral("line %1\n").arg(i);
  return AttributedString(text, body());
}

// count paragraphs "paragraph i" with words after them, each with its own indent: blocks of one
// to four lines.
AttributedString indentedParagraphs(int count) {
  AttributedStringBuilder builder;
  for (int i = 0; i < count; ++i) {
    Attributes a = body();
    a.paragraphStyle.headIndent = a.paragraphStyle.firstLineHeadIndent = i % 97;
    builder.setAttributes(std::make_shared<const Attributes>(a));
    builder.append(QStringLiteral("paragraph %1 %2\n").arg(i).arg(QStringLiteral("word ").repeated(i % 60)));
  }
  return builder.finish();
}

const struct {
  const char* name;
  AttributedString (*text)(int);
} kTexts[] = {{"lines", lines}, {"indented paragraphs of one to four lines", indentedParagraphs}};

// The number of the paragraph that holds text position `index` (each starts with a word and its
// number).
int paragraphAt(const TextView& view, qsizetype index) {
  const QString& text = view.textStorage().string();
  qsizetype start = index >= text.size() ? text.size() - 1 : index;
  while (start > 0 && text.at(start - 1) != u'\n') --start;
  const qsizetype space = text.indexOf(u' ', start);
  qsizetype end = space + 1;
  while (end < text.size() && text.at(end).isDigit()) ++end;
  return text.mid(space + 1, end - space - 1).toInt();
}

int firstShownParagraph(const TextView& view) { return paragraphAt(view, view.characterIndexAt(QPoint(4, 4))); }
int lastShownParagraph(const TextView& view) {
  return paragraphAt(view, view.characterIndexAt(QPoint(4, view.viewport()->height() - 4)));
}

void settle(const TextView& view) {
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.showsPartsPending(); }, 120000));
}

// Where the thumb of `bar` is, in its own coordinates.
QRect thumbRect(QScrollBar& bar) {
  QStyleOptionSlider option;
  option.initFrom(&bar);
  option.subControls = QStyle::SC_All;
  option.orientation = bar.orientation();
  option.minimum = bar.minimum();
  option.maximum = bar.maximum();
  option.sliderPosition = bar.sliderPosition();
  option.sliderValue = bar.value();
  option.singleStep = bar.singleStep();
  option.pageStep = bar.pageStep();
  return bar.style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, &bar);
}

// Presses the thumb, drags it by `dy` pixels in steps as a hand does, and lets go.
void dragThumb(QScrollBar& bar, int dy) {
  const QPoint from = thumbRect(bar).center();
  QTest::mousePress(&bar, Qt::LeftButton, {}, from);
  constexpr int kMoves = 8;
  for (int move = 1; move <= kMoves; ++move) {
    const QPoint at = from + QPoint(0, dy * move / kMoves);
    QMouseEvent event(QEvent::MouseMove, at, bar.mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&bar, &event);
  }
  QTest::mouseRelease(&bar, Qt::LeftButton, {}, from + QPoint(0, dy));
}

class WholeTextScrollBarTest : public ::testing::Test {
 protected:
  void show(AttributedString text) {
    view.resize(700, 500);
    view.show();
    view.setAttributedString(std::move(text));
    settle(view);
  }
  TextView view;
};

TEST_F(WholeTextScrollBarTest, TheThumbTakesTheViewToTheSamePlaceInTheNote) {
  for (const auto& kind : kTexts) {
    SCOPED_TRACE(kind.name);
    show(kind.text(kParagraphs));
    QScrollBar* bar = view.scrollBar();
    ASSERT_NE(bar, view.verticalScrollBar());
    // The range is the whole note's: far more than the parts the document holds.
    EXPECT_GT(bar->maximum(), 50 * view.document()->documentLayout()->documentSize().height());
    const struct {
      double share;
      int paragraph;  // the first paragraph shown
    } places[] = {{0.5, kParagraphs / 2}, {0.25, kParagraphs / 4}, {0.9, kParagraphs * 9 / 10}, {0, 0}};
    for (const auto& place : places) {
      SCOPED_TRACE(place.share);
      const int value = int(bar->maximum() * place.share);
      bar->setValue(value);
      settle(view);
      EXPECT_NEAR(firstShownParagraph(view), place.paragraph, kTolerance);
      // The thumb stays where it was put once the parts near it came in.
      EXPECT_NEAR(bar->value(), value, bar->maximum() / 200);
      EXPECT_EQ(view.scrollBar(), bar);
    }
    // Its end shows the note's end.
    bar->setValue(bar->maximum());
    settle(view);
    EXPECT_EQ(lastShownParagraph(view), kParagraphs - 1);
    EXPECT_GE(bar->value(), bar->maximum() - 4 * bar->singleStep());
  }
}

TEST_F(WholeTextScrollBarTest, TypingAfterDraggingTheThumbToTheMiddleGoesInThere) {
  show(lines(kParagraphs));
  QScrollBar* bar = view.scrollBar();
  ASSERT_NE(bar, view.verticalScrollBar());
  // Today a drag to the bottom reached only a few hundred paragraphs further.
  dragThumb(*bar, bar->height() / 2 - thumbRect(*bar).center().y());
  settle(view);
  const int shown = firstShownParagraph(view);
  EXPECT_NEAR(shown, kParagraphs / 2, kTolerance);
  EXPECT_NEAR(bar->value(), bar->maximum() / 2, bar->maximum() / 50);
  // A click in the text there and a word typed.
  const QPoint inText(30, view.viewport()->height() / 2);
  const qsizetype clicked = view.characterIndexAt(inText);
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, inText);
  EXPECT_EQ(view.selectedRange().location, clicked);
  QTest::keyClicks(&view, QStringLiteral("typed"));
  const QString& text = view.textStorage().string();
  EXPECT_EQ(text.size(), lines(kParagraphs).length() + 5);
  const qsizetype typed = text.indexOf(QStringLiteral("typed"));
  EXPECT_EQ(typed, clicked);
  EXPECT_NEAR(paragraphAt(view, typed), shown, 40);
  // What was typed is in view, and the thumb did not move.
  settle(view);
  EXPECT_NEAR(firstShownParagraph(view), shown, 40);
  EXPECT_NEAR(bar->value(), bar->maximum() / 2, bar->maximum() / 50);
}

TEST_F(WholeTextScrollBarTest, TheThumbFollowsCtrlEndAndCtrlHome) {
  show(lines(kParagraphs));
  QScrollBar* bar = view.scrollBar();
  QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
  settle(view);
  EXPECT_EQ(view.selectedRange(), (TextRange{view.textStorage().length(), 0}));
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(lastShownParagraph(view), kParagraphs - 1);
  QTest::keyClick(&view, Qt::Key_Home, Qt::ControlModifier);
  settle(view);
  EXPECT_EQ(view.selectedRange(), (TextRange{0, 0}));
  EXPECT_EQ(bar->value(), 0);
  EXPECT_EQ(firstShownParagraph(view), 0);
}

// Every way of scrolling from the middle of the note moves the text and the thumb together, by
// about what it scrolls: the thumb says where the text shown is in the note.
TEST_F(WholeTextScrollBarTest, EveryWayOfScrollingMovesTheThumbWithTheText) {
  show(lines(kParagraphs));
  QScrollBar* bar = view.scrollBar();
  auto wheel = [](QWidget* target, int notches) {
    const QPoint at = target->rect().center();
    QWheelEvent event(at, target->mapToGlobal(at), {}, {0, -120 * notches}, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
  };
  const struct {
    const char* name;
    std::function<void()> scroll;
    int paragraphs;  // about how far down it scrolls
  } ways[] = {
      {"Page Down", [&] { QTest::keyClick(&view, Qt::Key_PageDown); }, 25},
      {"the wheel over the text", [&] { wheel(view.viewport(), 3); }, 9},
      {"the wheel over the scroll bar", [&] { wheel(bar, 3); }, 9},
      {"a click on the track below the thumb",
       [&] { QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, bar->height() - 30)); }, 25},
      {"arrow keys down", [&] { for (int i = 0; i < 60; ++i) QTest::keyClick(&view, Qt::Key_Down); }, 35},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    bar->setValue(bar->maximum() / 2);
    settle(view);
    view.setSelectedRange({view.characterIndexAt(QPoint(4, 4)), 0});
    settle(view);
    // Many times in a row: parts come and go above what is shown meanwhile.
    for (int time = 0; time < 12; ++time) {
      const int value = bar->value();
      const int first = firstShownParagraph(view);
      way.scroll();
      settle(view);
      const int moved = firstShownParagraph(view) - first;
      EXPECT_GT(moved, way.paragraphs / 3) << "time " << time;
      EXPECT_LT(moved, way.paragraphs * 3) << "time " << time;
      // The thumb moved as far as the text did, in the whole note's measure.
      const double lineHeight = double(bar->maximum() + bar->pageStep()) / kParagraphs;
      EXPECT_NEAR(bar->value() - value, moved * lineHeight, 4 * lineHeight) << "time " << time;
    }
    EXPECT_NEAR(firstShownParagraph(view), double(bar->value()) / bar->maximum() * (kParagraphs - 25), kTolerance);
  }
}

TEST_F(WholeTextScrollBarTest, AShortNoteKeepsTheViewsOwnExactScrollBar) {
  show(lines(200));
  ASSERT_TRUE(view.parts().holdsAll());
  QScrollBar* bar = view.scrollBar();
  EXPECT_EQ(bar, view.verticalScrollBar());
  EXPECT_FALSE(view.wholeTextScrollBar().isVisible());
  const QSizeF size = view.document()->documentLayout()->documentSize();
  EXPECT_EQ(bar->maximum(), qRound(size.height()) - view.viewport()->height());
  bar->setValue(bar->maximum());
  EXPECT_EQ(lastShownParagraph(view), 199);
  // A long note shown after it takes the whole note's bar, and a short one gives it back.
  view.setAttributedString(lines(kParagraphs));
  settle(view);
  EXPECT_TRUE(view.wholeTextScrollBar().isVisible());
  EXPECT_FALSE(view.verticalScrollBar()->isVisible());
  view.setAttributedString(lines(200));
  settle(view);
  EXPECT_EQ(view.scrollBar(), view.verticalScrollBar());
  EXPECT_FALSE(view.wholeTextScrollBar().isVisible());
  EXPECT_EQ(view.verticalScrollBar()->maximum(),
            qRound(view.document()->documentLayout()->documentSize().height()) - view.viewport()->height());
}

}  // namespace
}  // namespace brimwald
