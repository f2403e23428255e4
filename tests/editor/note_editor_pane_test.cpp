/*
 * Drives a note editor through the pane that a viewer window holds: a note is loaded, typed into,
 * saved and deleted, and a delegate that records what it is told shows what reaches the owner.
 */
#include <gtest/gtest.h>

#include "EditorTestSupport.h"
#include "editor/NoteEditorPane.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

class PaneOwner final : public EditorPaneDelegate {
 public:
  void editorPaneDidDeleteNote() override { ++deletions; }
  bool editorPaneIsInNoteWindow() const override { return false; }
  void editorPaneDirtyChanged(bool dirty) override { dirtyChanges.push_back(dirty); }
  int deletions = 0;
  std::vector<bool> dirtyChanges;
};

class NoteEditorPaneTest : public EditorFixture {};

TEST_F(NoteEditorPaneTest, TheViewerDrivesTheEditorThroughItsPane) {
  // With the confirmation off, deleteAction() further down runs straight through to the owner,
  // with no alert to answer.
  defaults_->set("ShowNoteDeletionConfirmation", false);
  const QString note = storeNote(AttributedString("Pane note", plain()));
  PaneOwner owner;
  NoteEditorServices services;
  services.defaults = defaults_.get();
  NoteEditorPane pane(*store_, queue_->clock(), services);
  pane.setDelegate(&owner);
  pane.specifyRepresentedNoteIdentifier(note);
  EXPECT_EQ(pane.representedNoteIdentifier(), note);
  type(pane.editor(), "Edited ");
  EXPECT_TRUE(pane.isDirty());
  pane.saveNote();
  EXPECT_EQ(pane.lastSaveResult().outcome, SaveOutcome::saved);
  EXPECT_EQ(owner.dirtyChanges, (std::vector<bool>{true, false}));
  EXPECT_EQ(storedText(note)->string(), "Edited Pane note");
  pane.editor().deleteAction();
  EXPECT_EQ(owner.deletions, 1);
  pane.clearRepresentedNoteWithForceForNewNote(true);
  EXPECT_FALSE(pane.representedNoteIdentifier());
  // The window controller deletes the widget before the pane.
  delete pane.widget();
  // The pane is still alive here and goes after its widget, so it has to notice the deletion and
  // give null from now on.
  EXPECT_EQ(pane.widget(), nullptr);
}

}  // namespace
