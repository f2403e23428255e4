// Every main task by the keyboard alone in the real windows: make a note, tag it, mark it as a
// favourite, search for it, move into the results and open the hit. Each step's keys go to
// whatever holds the focus, as the keyboard's do; each step is checked in the windows and in
// the store before the next one starts.
#include "AppTestSupport.h"

#include "store/Identifiers.h"
#include "tags/RoundTagField.h"
#include "tags/TagRowController.h"

#include <QApplication>
#include <QLineEdit>

namespace brimwald::test {
namespace {

class KeyboardOnlyTest : public AppFixture {
 protected:
  static QWidget* focus() { return QApplication::focusWidget(); }
  QStringList storedTagNames(const QString& note) {
    QStringList names;
    for (const TagAssignment& assignment : store_->tagAssignmentsForNote(note)) {
      if (const auto tag = store_->tagWithIdentifier(assignment.tagIdentifier)) names << tag->name;
    }
    return names;
  }
};

TEST_F(KeyboardOnlyTest, MakeTagFavouriteSearchMoveIntoTheResultsAndOpenAHit) {
  modal_->answerDialog(setUpWith(QString::fromLatin1(kPassword)));
  launch();
  ASSERT_EQ(app_->viewerWindowControllers().size(), 1u);
  ViewerWindowController* viewer = app_->viewerWindowControllers().front();
  ASSERT_TRUE(QTest::qWaitFor([&] { return listedNotes(viewer) == 2; }, 5000));
  WindowController* window = controllerOf(viewer);
  ASSERT_NE(window, nullptr);
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  NoteViewController* editor = editorOf(viewer);
  ASSERT_NE(editor, nullptr);
  auto* list = dynamic_cast<NoteListViewController*>(&window->listPane());
  ASSERT_NE(list, nullptr);
  QString note;  // the new note's identifier, once it is stored

  struct Step {
    const char* name;
    QKeySequence key;  // pressed first (none: only typed)
    QString typed;     // then typed into what holds the focus
    std::function<bool()> reached;
  };
  const auto tagField = [] { return qobject_cast<RoundTagField*>(focus()); };
  // Each step is one key or one text: the next waits until the window has answered the last.
  const std::vector<Step> steps = {
      {"make a note", QKeySequence(QKeySequence::New), {},
       [&] { return focus() == editor->contentTextView() && editor->contentTextView()->toPlainText().isEmpty(); }},
      {"write in it", {}, QStringLiteral("Kiwi jam for the pantry"),
       [&] { return editor->contentTextView()->toPlainText() == "Kiwi jam for the pantry"; }},
      {"the tag field takes the focus", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T), {},
       [&] { return tagField() != nullptr; }},
      {"type a tag", {}, QStringLiteral("Pantry"), [&] { return tagField() && tagField()->text().startsWith("Pantry"); }},
      {"tag it", QKeySequence(Qt::Key_Return), {},
       [&] {
         if (editor->representedNoteIdentifier()) note = *editor->representedNoteIdentifier();
         return !note.isEmpty() && storedTagNames(note) == QStringList{"Pantry"};
       }},
      {"favourite it", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F), {},
       [&] {
         const auto stored = store_->noteWithIdentifier(note);
         return stored && stored->favorite;
       }},
      {"go to the search", QKeySequence(QKeySequence::Find), {}, [&] { return focus() == list->searchField(); }},
      {"search", {}, QStringLiteral("kiwi"), [&] { return list->searchField()->text() == "kiwi"; }},
      {"move into the results", QKeySequence(Qt::Key_Down), {},
       [&] { return focus() == list->listView() && list->selectedNoteIdentifiers() == QStringList{note}; }},
      {"open the hit", QKeySequence(Qt::Key_Return), {},
       [&] {
         return app_->noteWindowControllers().size() == 1 &&
                app_->noteWindowControllers().front()->representedNoteIdentifier() == note;
       }},
  };

  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The offscreen platform activates every window it shows; a window manager never activates
    // one that takes no focus (the tag row's popover), so activation stays with the viewer.
    if (QWidget* active = QApplication::activeWindow(); active && active->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus)) {
      window->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }
    ASSERT_NE(focus(), nullptr);
    if (!step.key.isEmpty()) {
      const QKeyCombination combination = step.key[0];
      QTest::keyClick(focus(), combination.key(), combination.keyboardModifiers());
    }
    if (!step.typed.isEmpty()) QTest::keyClicks(focus(), step.typed);
    // The tag row's animations and the saves run on the main queue.
    ASSERT_TRUE(QTest::qWaitFor(step.reached, 10000))
        << "the focus is in " << (focus() ? focus()->metaObject()->className() : "nothing") << " "
        << (focus() ? focus()->objectName().toStdString() : std::string()) << "; the note reads \""
        << editor->contentTextView()->toPlainText().left(60).toStdString() << "\"";
    saveScreenshot(QApplication::activeWindow(), QStringLiteral("keyboard-only-") + QString::fromLatin1(step.name).replace(' ', '-'));
  }
  EXPECT_EQ(list->model().rowCount(), 1);
  EXPECT_TRUE(waitForIdle());
}

}  // namespace
}  // namespace brimwald::test
