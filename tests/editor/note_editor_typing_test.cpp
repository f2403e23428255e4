// What the user types into the note editor looks like the text where the caret is: the
// typing attributes follow the caret when it moves by mouse, arrow keys or program, while the
// editor's own changes of them (the bold first line, Bold at the caret) hold for the typing.
#include <gtest/gtest.h>

#include <QTest>
#include <QTextCursor>

#include "EditorTestSupport.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

class NoteEditorTypingTest : public EditorFixture {
 protected:
  static Attributes title() {
    Attributes a = plain(18);
    a.font->weight = 700;
    return a;
  }
  static Attributes body() {
    Attributes a = plain(13);
    a.foregroundColor = RgbaColor{110, 110, 110, 255};
    return a;
  }
  // "Heading\n" in the title's look, then "encrypted words" in the grey body's look.
  static AttributedString twoLooks() {
    AttributedString text(QStringLiteral("Heading\n"), title());
    text.append(QStringLiteral("encrypted words"), body());
    return text;
  }
  NoteViewController& shownEditor() {
    NoteViewController& editor = makeEditor();
    editor.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&editor));
    return editor;
  }
  static void clickAt(TextView* view, qsizetype index) {
    QTextCursor cursor(view->document());
    cursor.setPosition(int(index));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->cursorRect(cursor).center());
  }
  static bool boldChecked(TextView* view) {
    CommandState state;
    view->validateCommand(QString::fromLatin1(StandardCommands::toggleBold), state);
    return state.checked.value_or(false);
  }
};

TEST_F(NoteEditorTypingTest, TypedTextTakesTheLookAtTheCaret) {
  const qsizetype bodyStart = 8;  // "Heading\n"
  struct Case {
    const char* name;
    std::function<void(TextView*)> move;
    qsizetype insertedAt;
    Attributes look;
  };
  const Case cases[] = {
      {"at the start after loading", [](TextView*) {}, 0, title()},
      {"clicked into the body", [&](TextView* v) { clickAt(v, bodyStart + 5); }, bodyStart + 5, body()},
      {"clicked at the start of the body", [&](TextView* v) { clickAt(v, bodyStart); }, bodyStart, body()},
      {"at the end of the heading", [&](TextView* v) { clickAt(v, bodyStart - 1); }, bodyStart - 1, title()},
      {"clicked into the body, then into the heading",
       [&](TextView* v) {
         clickAt(v, bodyStart + 5);
         clickAt(v, 3);
       },
       3, title()},
      {"arrow keys to the end", [](TextView* v) { QTest::keyClick(v, Qt::Key_End, Qt::ControlModifier); },
       qsizetype(23), body()},
      {"arrow keys down into the body",
       [](TextView* v) {
         QTest::keyClick(v, Qt::Key_Down);
         QTest::keyClick(v, Qt::Key_Right);
       },
       bodyStart + 1, body()},
      {"a selection from the body into the heading's end",
       [&](TextView* v) {
         clickAt(v, bodyStart + 3);
         for (int i = 0; i < 5; ++i) QTest::keyClick(v, Qt::Key_Left, Qt::ShiftModifier);
       },
       qsizetype(6), title()},
      {"a selection in the body", [&](TextView* v) { v->setSelectedRange({bodyStart + 2, 4}); }, bodyStart + 2,
       body()},
      {"placed by the program", [&](TextView* v) { v->setSelectedRange({bodyStart + 9, 0}); }, bodyStart + 9, body()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString note = storeNote(twoLooks());
    NoteViewController& editor = shownEditor();
    ASSERT_EQ(editor.specifyRepresentedNoteIdentifier(note), LoadOutcome::loaded);
    TextView* view = editor.contentTextView();
    c.move(view);
    // The Format menu shows the look the typing will have.
    EXPECT_EQ(boldChecked(view), c.look.font->isBold());
    QTest::keyClicks(view, QStringLiteral("Hello"));
    const AttributedString& text = view->textStorage();
    const AttributedString typed(QStringLiteral("Hello"), c.look);
    EXPECT_EQ(text.substring({c.insertedAt, 5}), typed);
    ASSERT_EQ(editor.saveNote().outcome, SaveOutcome::saved);
    EXPECT_EQ(storedText(note)->substring({c.insertedAt, 5}), typed);
    editors_.clear();
  }
}

TEST_F(NoteEditorTypingTest, TheEditorsOwnTypingLookHoldsUntilTheCaretMoves) {
  struct Case {
    const char* name;
    std::function<void(NoteViewController&)> edit;
    QString text;
    std::vector<bool> boldAt;  // per character of text
  };
  const Case cases[] = {
      // A new note: the first line is bold, and moving the caret inside it keeps it so.
      {"first line, caret moved back and forth",
       [](NoteViewController& e) {
         type(e, "Ab");
         QTest::keyClick(e.contentTextView(), Qt::Key_Left);
         QTest::keyClick(e.contentTextView(), Qt::Key_Right);
         type(e, "c\nde");
       },
       "Abc\nde", {true, true, true, false, false, false}},
      // Bold at the caret holds for what follows until the caret moves away.
      {"Bold at the caret, then a click back into the text",
       [](NoteViewController& e) {
         type(e, "Ab\ncd ");
         e.contentTextView()->performCommand(QString::fromLatin1(StandardCommands::toggleBold), {});
         type(e, "EF");
         e.contentTextView()->setSelectedRange({4, 0});
         type(e, "g");
       },
       "Ab\ncgd EF", {true, true, false, false, false, false, false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoteViewController& editor = shownEditor();
    c.edit(editor);
    const AttributedString& text = editor.contentTextView()->textStorage();
    ASSERT_EQ(text.string(), c.text);
    for (qsizetype i = 0; i < text.length(); ++i) {
      EXPECT_EQ(text.attributesAt(i).font->isBold(), c.boldAt[size_t(i)]) << "at " << i;
    }
    editors_.clear();
  }
  // A loaded one-line note is still in its first line: typing at its end goes on in bold, and
  // Return ends the bold line.
  Attributes bold = plain();
  bold.font->weight = 700;
  const QString note = storeNote(AttributedString(QStringLiteral("Title"), bold));
  NoteViewController& editor = shownEditor();
  ASSERT_EQ(editor.specifyRepresentedNoteIdentifier(note), LoadOutcome::loaded);
  clickAt(editor.contentTextView(), 5);
  type(editor, "s\nx");
  const AttributedString& text = editor.contentTextView()->textStorage();
  ASSERT_EQ(text.string(), "Titles\nx");
  EXPECT_TRUE(text.attributesAt(5).font->isBold());
  EXPECT_FALSE(text.attributesAt(7).font->isBold());
}

}  // namespace
