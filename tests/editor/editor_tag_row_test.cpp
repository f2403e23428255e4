// The editor's tag row is the Tags area's row: a tag typed into it is stored for the note.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QAbstractButton>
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
  // Stored at once, without waiting for the autosave: the tag browser's counts and the list's
  // tag filter see it as soon as the row does.
  EXPECT_FALSE(editor.dirty());
  EXPECT_EQ(storedTagNames(note), QStringList{"Errands"});
  QString errands;
  for (const Tag& tag : store_->allTags()) {
    if (tag.name == "Errands") errands = tag.identifier;
  }
  EXPECT_EQ(store_->tagAssignmentCountsByTag().value(errands), 1);

  // Shown again after a reload from the store.
  ASSERT_TRUE(editor.clearRepresentedNote(false));
  ASSERT_EQ(editor.specifyRepresentedNoteIdentifier(note), LoadOutcome::loaded);
  typeTag(editor, "Weekend");
  EXPECT_EQ(storedTagNames(note), (QStringList{"Errands", "Weekend"}));
  saveScreenshot(editor, "editor_tag_row");
}

TEST_F(EditorTagRowTest, AllTagsOpensTheBrowserWhoseChoicesTheNoteSaves) {
  SaveRequest request;
  const QString tag = newIdentifier(IdentifierPrefixes::tag);
  request.append(SaveTransaction(SaveTransactionType::addTag, Tag(tag, QStringLiteral("Errands"))));
  ASSERT_TRUE(store_->saveRequest(request));
  const QString note = storeNote(AttributedString("Shopping list", plain()));
  NoteViewController& editor = makeEditor();
  editor.show();
  editor.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&editor));
  ASSERT_EQ(editor.specifyRepresentedNoteIdentifier(note), LoadOutcome::loaded);

  auto* placeholder = editor.findChild<QLineEdit*>(QStringLiteral("tagPlaceholder"));
  ASSERT_NE(placeholder, nullptr);
  QTest::mouseClick(placeholder, Qt::LeftButton, {}, QPoint(10, 5));
  advance(1);
  QAbstractButton* allTags = nullptr;
  for (QWidget* widget : QApplication::allWidgets()) {
    auto* button = qobject_cast<QAbstractButton*>(widget);
    if (button && button->objectName().startsWith("tagPopoverButton") && button->text() == "All Tags" && button->isVisible()) {
      allTags = button;
    }
  }
  ASSERT_NE(allTags, nullptr);
  allTags->click();
  QWidget* item = nullptr;
  QWidget* browser = nullptr;
  for (QWidget* widget : QApplication::allWidgets()) {
    if (widget->objectName() == "tagBrowser" && widget->isVisible()) browser = widget;
  }
  ASSERT_NE(browser, nullptr);
  for (QWidget* widget : browser->findChildren<QWidget*>(QStringLiteral("tagBrowserItem"))) {
    if (widget->toolTip() == "Errands") item = widget;
  }
  ASSERT_NE(item, nullptr);
  QTest::mouseClick(item, Qt::LeftButton, {}, QPoint(10, 13));
  QCoreApplication::processEvents();
  EXPECT_FALSE(editor.dirty());  // the row is told when the browser closes
  browser->window()->close();
  QCoreApplication::processEvents();
  advance(1);
  EXPECT_FALSE(editor.dirty());  // stored at once
  EXPECT_EQ(storedTagNames(note), QStringList{"Errands"});
  EXPECT_EQ(store_->tagAssignmentCountsByTag().value(tag), 1);
}

}  // namespace
