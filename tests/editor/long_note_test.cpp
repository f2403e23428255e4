// Notes of very many paragraphs: a keystroke costs the text view what it costs in a small note,
// wherever the caret is, and the first key after opening and a jump to the end are instant. Each
// case runs in a child process that measures the processor time of its keys alone.
#include "editor/TextView.h"

#include "editor/IndentedParagraphs.h"
#include "support/ChildProcessProbe.h"

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <cstdio>

namespace brimwald {
namespace {

Attributes body() {
  Attributes a;
  a.font = Font{QStringLiteral("Helvetica"), {}, 400, false, 12};
  return a;
}

// count lines "line i" in one style.
AttributedString plainLines(int count) {
  QString text;
  text.reserve(qsizetype(count) * 12);
  for (int i = 0; i < count; ++i) text += QStringLiteral("line %1\n").arg(i);
  return AttributedString(text, body());
}

// Lays out what the document holds to its end (Qt lays out lazily) and draws the view.
void layOutAndDraw(TextView& view) {
  QTextDocument* document = view.document();
  document->documentLayout()->blockBoundingRect(document->lastBlock());
  view.viewport()->repaint();
}

enum class Caret { start, middle, end };

struct KeyCosts {
  double firstKey = 0;  // placing the caret (Ctrl+End for the end) and the first key, seconds
  double perKey = 0;    // each key after it, with the view drawn, seconds
};

// Opens the text as the editor does, lets the event loop show it, places the caret and types;
// the processor time of the keys. The typed text must be in the model where the caret was.
QByteArray typeInto(AttributedString text, Caret caret) {
  constexpr int kKeys = 30;
  TextView view;
  view.resize(800, 600);
  view.show();
  const qsizetype length = text.length();
  view.setAttributedString(std::move(text));
  // What the event loop does after opening, as a user looks at the note before typing.
  if (!QTest::qWaitFor([&] { return !view.showsPartsPending(); }, 120000)) return "never shown";
  layOutAndDraw(view);
  const double start = test::processorSeconds();
  qsizetype at = 0;
  switch (caret) {
    case Caret::start: view.setSelectedRange({0, 0}); break;
    case Caret::middle:
      at = length / 2;
      while (at > 0 && view.textStorage().string().at(at - 1) != u'\n') --at;
      view.setSelectedRange({at, 0});
      break;
    case Caret::end:
      QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
      at = length;
      break;
  }
  QTest::keyClick(&view, Qt::Key_A);
  layOutAndDraw(view);
  const double first = test::processorSeconds();
  for (int key = 0; key < kKeys; ++key) {
    QTest::keyClick(&view, Qt::Key_B);
    layOutAndDraw(view);
  }
  const double done = test::processorSeconds();
  const QString& typed = view.textStorage().string();
  if (typed.size() != length + 1 + kKeys) return "length " + QByteArray::number(typed.size());
  if (typed.mid(at, 1 + kKeys) != QStringLiteral("a") + QString(kKeys, u'b')) {
    return "typed elsewhere: " + typed.mid(at, 1 + kKeys).toUtf8();
  }
  return QByteArray::number(first - start) + ' ' + QByteArray::number((done - first) / kKeys);
}

TEST(LongNoteTest, KeystrokeCostsAsInASmallNoteWhereverTheCaretIs) {
  struct Case {
    const char* name;
    std::function<AttributedString()> text;
  };
  const Case notes[] = {
      {"100,000 lines", [] { return plainLines(100'000); }},
      {"300,000 lines", [] { return plainLines(300'000); }},
      {"300,000 paragraphs each with its own indent",
       [] { return test::indentedParagraphs(300'000, 300'000, body()); }},
  };
  const std::pair<Caret, const char*> places[] = {
      {Caret::start, "at the start"}, {Caret::middle, "in the middle"}, {Caret::end, "after Ctrl+End"}};
  for (const Case& note : notes) {
    for (const auto& [caret, place] : places) {
      const test::ChildRun run = test::runInChildProcess([&] { return typeInto(note.text(), caret); }, 300);
      ASSERT_TRUE(run.finished) << note.name << ", " << place;
      const QList<QByteArray> figures = run.result.split(' ');
      ASSERT_EQ(figures.size(), 2) << note.name << ", " << place << ": " << run.result.constData();
      KeyCosts costs{figures[0].toDouble(), figures[1].toDouble()};
      std::printf("%s, %s: first key %.1f ms, then %.2f ms a key\n", note.name, place, costs.firstKey * 1000,
                  costs.perKey * 1000);
      // A keystroke in a small note costs about a millisecond of processor time; one that laid
      // out the note after the caret took 0.3 to 0.8 s here.
      EXPECT_LT(costs.firstKey, test::cpuBoundSeconds(0.1)) << note.name << ", " << place;
      EXPECT_LT(costs.perKey, test::cpuBoundSeconds(0.012)) << note.name << ", " << place;
    }
  }
}

}  // namespace
}  // namespace brimwald
