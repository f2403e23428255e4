// The whole window on a real store with the welcome notes and nested folders, with the
// note list and the stand-in editor: what the user sees, and a picture of it when asked for.
#include "ViewerTestSupport.h"

#include <QTreeView>

#include "kit/WindowRegistry.h"
#include "viewer/NoteListModel.h"
#include "viewer/NoteListViewController.h"
#include "viewer/WindowController.h"

namespace brimwald {
namespace {

using test::ViewerFixture;

// Adds nothing to ViewerFixture; it only gives this test a suite name of its own.
class ViewerWindowPictureTest : public ViewerFixture {};

TEST_F(ViewerWindowPictureTest, WelcomeNotesAndNestedFolders) {
  ASSERT_TRUE(addFolder("Folder-W", "Work"));
  ASSERT_TRUE(addFolder("Folder-W1", "Clients", QString("Folder-W")));
  ASSERT_TRUE(addFolder("Folder-W11", "Northwind & Sons, quarterly planning and reviews", QString("Folder-W1")));
  ASSERT_TRUE(addFolder("Folder-H", "Home"));
  ASSERT_TRUE(addFolder("Folder-B", "<b>not bold</b>\nsecond line"));
  // The parent Folder-gone is never added, so the folder list has to cope with a folder whose
  // parent is missing.
  ASSERT_TRUE(addFolder("Folder-O", "Orphan from another device", QString("Folder-gone")));

  // The list slot is left null, and the window fills it with its own list, which the cast below
  // depends on.
  WindowController window(*store_, nullptr, ViewerPanes{nullptr, std::make_unique<test::FakeEditorPane>()});
  window.resize(1100, 640);
  window.show();
  window.selectFolderWithIdentifier(HardcodedFolderIdentifiers::all);
  window.selectFolderWithIdentifier("Folder-W11");

  auto* list = dynamic_cast<NoteListViewController*>(&window.listPane());
  ASSERT_NE(list, nullptr);
  // The folders were just created without notes, so the test returns to all notes before it counts
  // rows.
  window.selectFolderWithIdentifier(HardcodedFolderIdentifiers::all);
  // Two rows are the least the test can work with, since notes[0] and notes[1] are both read
  // below. The assertion stops before either index could run past the end.
  ASSERT_GE(list->model().rowCount(), 2) << "the welcome notes";
  screenshot(window, "viewer-all-notes");

  const QStringList notes = list->model().noteIdentifiers();
  list->selectNotesWithIdentifiers({notes[0]}, false);
  EXPECT_EQ(window.editorPaneKind(), WindowController::EditorPaneKind::editor);
  screenshot(window, "viewer-one-note");
  list->selectNotesWithIdentifiers({notes[0], notes[1]}, false);
  EXPECT_EQ(window.editorPaneKind(), WindowController::EditorPaneKind::multipleSelection);
  screenshot(window, "viewer-two-notes");

  // Both settings change while the window is open, so the last picture shows an existing window
  // restyled.
  UserDefaults::standard().set("UseDarkUITheme", false);
  UserDefaults::standard().set("UITextSize", 2);
  screenshot(window, "viewer-light-large");
}

}  // namespace
}  // namespace brimwald
