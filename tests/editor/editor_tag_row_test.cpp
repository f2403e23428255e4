// The editor's tag row is the Tags area's row: a tag typed into it is stored for the note.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>

#include "EditorTestSupport.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

class EditorTagRowTest : public EditorFixture {
 protected:
  // Clicks the row's placeholder pill, types the name and presses Return.
  void typeTag(NoteViewController& editor, const QString& name) {
    auto* placeholder = editor.findChild<QLineEdit*>(QStringLiteral("tagPlaceholder"));
    ASSERT_NE(placeholder, nullptr);
    QTest::mouseClick(placeholder, Qt::LeftButton, {}, QPoint(10, 5));
    QTest::keyClicks(placeholder, name);
    QTest::keyClick(placeholder, Qt::Key_Return);
    advance(1);  // the pill's animation, then the assignment
  }
  QStringList storedTagNames(const QString& note) {
    QStringList names;
    for (const TagAssignment& assignment : store_->tagAssignmentsForNote(note)) {
      if (auto tag = store_->tagWithIdentifier(assignment.tagIdentifier)) names << tag->name;
    }
    names.sort();
    return names;
  }
};

TEST_F(EditorTagRowTest, ATagTypedIntoTheRowIsStoredForTheNote) {
  const QString note = storeNote(AttributedString("Shopping list", plain()));
  NoteViewController& editor = makeEditor();
  editor.show();
  editor.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&editor));
  ASSERT_EQ(editor.specifyRepresentedNoteIdentifier(note), LoadOutcome::loaded);

  typeTag(editor, "Errands");
  EXPECT_TRUE(editor.dirty());
  EXPECT_EQ(editor.saveNote().outcome, SaveOutcome::saved);
  EXPECT_EQ(storedTagNames(note), QStringList{"Errands"});

  // Shown again after a reload from the store.
  ASSERT_TRUE(editor.clearRepresentedNote(false));
  ASSERT_EQ(editor.specifyRepresentedNoteIdentifier(note), LoadOutcome::loaded);
  typeTag(editor, "Weekend");
  editor.saveNote();
  EXPECT_EQ(storedTagNames(note), (QStringList{"Errands", "Weekend"}));
  saveScreenshot(editor, "editor_tag_row");
}

}  // namespace
