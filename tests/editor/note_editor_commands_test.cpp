/*
 * Drives a NoteViewController through its commands (delete, move, copy, place, tags, star, search
 * highlighting, menu checks) and compares what the editor holds with what the store holds. The
 * tests work on the store, defaults, alerts and queue of EditorFixture, so a setting or an alert
 * answer has to be in place before the command that uses it. Outside services are replaced by
 * functions in NoteEditorServices; ScriptedTagRow goes in that way and reports back through the
 * delegate it was handed. Table tests run their rows in one fixture, so notes and settings left by
 * one row are still there for the next.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMimeData>

#include "EditorTestSupport.h"
#include "editor/TextDisplay.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

// A tag row that the test drives as the user would.
class ScriptedTagRow final : public EditorTagRow {
 public:
  // The parent widget deletes view_, so the row keeps only a plain pointer to it.
  explicit ScriptedTagRow(QWidget* parent) : view_(new QWidget(parent)) {}
  QWidget* view() override { return view_; }
  void setDelegate(TagRowControllerDelegate* delegate) override { delegate_ = delegate; }
  void setRepresentedNoteIdentifier(const std::optional<QString>& identifier) override { note = identifier; }
  void setAssignedTags(std::shared_ptr<TagAssignmentLog> log) override { log_ = std::move(log); }
  void setIsFavorite(bool favorite) override { favorite_ = favorite; }
  bool isFavorite() const override { return favorite_; }
  void reloadAllTags() override { ++reloads; }
  void refreshVisibleTags() override { ++refreshes; }
  void resizeStackView() override {}

  // Needs setDelegate() and setAssignedTags() first. The entry goes into the shared log before the
  // delegate is told, so the delegate finds it there. While the row has no note, the entry carries
  // an empty note identifier.
  void assign(const QString& tag) {
    log_->assignTag(tag, note.value_or(QString()));
    delegate_->tagRowControllerTagAssignmentsChanged(favorite_);
  }
  // Sends the opposite of favorite_ without changing it. The row's own state moves only through
  // setIsFavorite(), so without that call a second star() would send the same value again.
  void star() { delegate_->tagRowControllerTagAssignmentsChanged(!favorite_); }

  std::optional<QString> note;
  int reloads = 0, refreshes = 0;

 private:
  QWidget* view_;
  TagRowControllerDelegate* delegate_ = nullptr;
  std::shared_ptr<TagAssignmentLog> log_;
  bool favorite_ = false;
};

class NoteEditorCommandsTest : public EditorFixture {
 protected:
  // The caller's pointer is filled when makeTagRow runs, not when this returns. The lambda keeps
  // the address, so the caller's variable must live as long as the factory can be called, and the
  // row itself belongs to whoever takes the returned unique_ptr.
  NoteEditorServices withScriptedTagRow(ScriptedTagRow** row) {
    NoteEditorServices services;
    services.makeTagRow = [row](NoteManager&, QWidget* parent) {
      auto made = std::make_unique<ScriptedTagRow>(parent);
      *row = made.get();
      return made;
    };
    return services;
  }
  // The note must be in the store, since the lookup result is dereferenced unchecked.
  QString folderOf(const QString& note) { return store_->noteWithIdentifier(note)->folderIdentifier; }
};

TEST_F(NoteEditorCommandsTest, DeleteFlows) {
  const QString trash = HardcodedFolderIdentifiers::trash;
  const QString unfiled = HardcodedFolderIdentifiers::unfiled;
  struct Case {
    const char* name;
    bool stored;
    bool edited;
    bool confirmation;
    std::optional<int> answer;  // none: no alert expected
    bool tick;
    bool trashed;        // the stored note ends in the Trash
    // Also true for the note that was never stored: discarding it counts as a deletion for the
    // owner although nothing reaches the Trash.
    bool ownerTold;
    // The ticked box counts only together with the first button: ticked with Delete turns the
    // setting from true to false, ticked with Cancel leaves it true.
    bool confirmationAfter;
  };
  const Case cases[] = {
      {"clean, no confirmation", true, false, false, std::nullopt, false, true, true, false},
      {"clean, Delete with the box ticked", true, false, true, kAlertFirstButtonReturn, true, true, true, false},
      {"clean, Cancel with the box ticked", true, false, true, kAlertSecondButtonReturn, true, false, false, true},
      {"dirty, Discard & Delete", true, true, true, kAlertFirstButtonReturn, false, true, true, true},
      {"dirty, Cancel", true, true, true, kAlertSecondButtonReturn, false, false, false, true},
      {"never stored, Discard & Delete", false, true, true, kAlertFirstButtonReturn, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each row because a row can change it: the ticked Delete leaves it false, and
    // the Cancel row after it needs true.
    defaults_->set("ShowNoteDeletionConfirmation", c.confirmation);
    // Notes of earlier rows stay in the store, so the never stored case is compared with this
    // count and not with zero.
    const size_t notesBefore = store_->allObjects<Note>().size();
    const QString note = c.stored ? storeNote(AttributedString("Stored text", plain())) : QString();
    RecordingDelegate owner;
    NoteViewController& editor = makeEditor(&owner);
    if (c.stored) editor.specifyRepresentedNoteIdentifier(note);
    if (c.edited) type(editor, "Unsaved ");
    // Queued before deleteAction(), which uses up the answer while it runs.
    if (c.answer) alerts_->answerAlert(*c.answer, c.tick);
    editor.deleteAction();
    // An answer still waiting here would mean that the expected alert never came up.
    EXPECT_EQ(alerts_->pendingAnswers(), 0);
    EXPECT_EQ(owner.deletions, c.ownerTold ? 1 : 0);
    EXPECT_EQ(defaults_->boolValue("ShowNoteDeletionConfirmation"), c.confirmationAfter);
    if (c.stored) {
      EXPECT_EQ(folderOf(note), c.trashed ? trash : unfiled);
      // What goes to the Trash is the stored text, never the unsaved one.
      EXPECT_EQ(storedText(note)->string(), "Stored text");
      // Discard & Delete ends clean (edited and trashed), while Cancel on an edited note leaves it
      // dirty, so the unsaved text is still there to save.
      EXPECT_EQ(editor.dirty(), c.edited && !c.trashed);
    } else {
      EXPECT_EQ(store_->allObjects<Note>().size(), notesBefore);
      EXPECT_FALSE(editor.dirty());
      EXPECT_TRUE(editor.contentTextView()->textStorage().isEmpty());
    }
  }
}

TEST_F(NoteEditorCommandsTest, AFailedMoveToTheTrashKeepsTheNoteAndSaysSo) {
  // With the confirmation off, the one answer queued below is left for the failure message.
  defaults_->set("ShowNoteDeletionConfirmation", false);
  const QString note = storeNote(AttributedString("Stays", plain()));
  RecordingDelegate owner;
  NoteViewController& editor = makeEditor(&owner);
  editor.specifyRepresentedNoteIdentifier(note);
  // Changed only after the note is stored and loaded, so those steps still run with the earlier
  // password and the move is the step expected to fail.
  NoteManager::setCachedBlobPassword(QString());
  alerts_->answerAlert(kAlertFirstButtonReturn, false, "could not be moved to the Trash");
  editor.deleteAction();
  EXPECT_EQ(owner.deletions, 0);
  EXPECT_EQ(editor.folderIdentifier(), QString(HardcodedFolderIdentifiers::unfiled));
  EXPECT_EQ(folderOf(note), QString(HardcodedFolderIdentifiers::unfiled));
}

TEST_F(NoteEditorCommandsTest, MoveAndCopy) {
  const QString note = storeNote(AttributedString("Movable", plain()));
  NoteViewController& editor = makeEditor();
  editor.specifyRepresentedNoteIdentifier(note);
  // The note is already in this folder, so the move must not count as an edit.
  editor.moveToFolderWithIdentifier(HardcodedFolderIdentifiers::unfiled);
  EXPECT_FALSE(editor.dirty());
  editor.moveToFolderWithIdentifier("Folder-A");
  EXPECT_TRUE(editor.dirty());
  EXPECT_EQ(folderOf(note), QString(HardcodedFolderIdentifiers::unfiled));  // no immediate save
  // The copy first saves the pending move: the original lands in Folder-A, the duplicate in
  // Folder-B, and the editor stays on the original.
  editor.copyToFolderWithIdentifier("Folder-B");
  EXPECT_FALSE(editor.dirty());
  EXPECT_EQ(folderOf(note), "Folder-A");
  EXPECT_EQ(store_->noteCountInFolder("Folder-B"), 1);
  EXPECT_EQ(editor.representedNoteIdentifier(), note);
}

TEST_F(NoteEditorCommandsTest, BoldFirstLine) {
  struct Case {
    const char* name;
    // The setting is inverted: true means that the first line stays plain.
    bool unbold;
    std::function<void(NoteViewController&)> edit;
    QString text;
    std::vector<bool> boldAt;  // per character of text
  };
  auto pasteLines = [](NoteViewController& e) {
    QTest::keyClicks(e.contentTextView(), "Ti");
    QMimeData data;
    data.setText("tle\nsecond");
    e.contentTextView()->pasteMimeData(data);
    // Puts the cursor behind "second", so that the "!" typed later lands at the end and not inside
    // the pasted text.
    e.contentTextView()->setSelectedRange({e.contentTextView()->textStorage().length(), 0});
    QApplication::processEvents();
  };
  const Case cases[] = {
      {"first character and Return", false, [](NoteViewController& e) { type(e, "Ab\ncd"); }, "Ab\ncd",
       {true, true, false, false, false}},
      {"switched off", true, [](NoteViewController& e) { type(e, "Ab\ncd"); }, "Ab\ncd",
       {false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    defaults_->set("UnboldFirstLineOfText", c.unbold);
    NoteViewController& editor = makeEditor();
    c.edit(editor);
    const AttributedString& text = editor.contentTextView()->textStorage();
    // Stops the test on a mismatch, because the loop indexes boldAt by text position and a longer
    // text would read past its end.
    ASSERT_EQ(text.string(), c.text);
    for (qsizetype i = 0; i < text.length(); ++i) {
      EXPECT_EQ(text.attributesAt(i).font->isBold(), c.boldAt[size_t(i)]) << "at " << i;
    }
    ASSERT_EQ(editor.saveNote().outcome, SaveOutcome::saved);
    EXPECT_EQ(storedText(*editor.representedNoteIdentifier())->attributesAt(0).font->isBold(), c.boldAt[0]);
  }
  // Pasted lines end the first line; what is typed after the paste is plain again.
  defaults_->set("UnboldFirstLineOfText", false);
  NoteViewController& editor = makeEditor();
  pasteLines(editor);
  queue_->runPending();
  type(editor, "!");
  const AttributedString& text = editor.contentTextView()->textStorage();
  EXPECT_EQ(text.string(), "Title\nsecond!");
  EXPECT_TRUE(text.attributesAt(0).font->isBold());
  // The last character is the typed "!", at index 12 of 13.
  EXPECT_FALSE(text.attributesAt(text.length() - 1).font->isBold());
}

TEST_F(NoteEditorCommandsTest, PlaceChoices) {
  NoteEditorServices services;
  services.currentCoordinate = [] { return std::pair<double, double>{52.5, 13.4}; };
  NoteViewController& editor = makeEditor(nullptr, services);
  EXPECT_EQ(editor.latitude(), 0);  // made before any clear: no place yet
  // A forced clear takes the current coordinate, so the latitude goes from 0 to 52.5.
  editor.clearRepresentedNote(true);
  EXPECT_EQ(editor.latitude(), 52.5);
  // Either coordinate differing makes a new place; the same place changes nothing.
  editor.locationChanged(52.5, 13.4);
  EXPECT_FALSE(editor.dirty());
  // Only the longitude differs, from 13.4 to 2.35, and that alone has to make the editor dirty.
  editor.locationChanged(52.5, 2.35);
  EXPECT_TRUE(editor.dirty());
  EXPECT_EQ(editor.longitude(), 2.35);
  // The place the user chose stays when the new note is first saved.
  ASSERT_EQ(editor.saveNote().outcome, SaveOutcome::saved);
  const Note stored = *store_->noteWithIdentifier(*editor.representedNoteIdentifier());
  EXPECT_EQ(stored.latitude, 52.5);
  EXPECT_EQ(stored.longitude, 2.35);
  // A new note without a chosen place takes where the computer is.
  NoteViewController& other = makeEditor(nullptr, services);
  // This editor was never cleared, so its place has to be filled in by the time the note is saved.
  type(other, "here");
  ASSERT_EQ(other.saveNote().outcome, SaveOutcome::saved);
  EXPECT_EQ(store_->noteWithIdentifier(*other.representedNoteIdentifier())->longitude, 13.4);
}

TEST_F(NoteEditorCommandsTest, TagsAndStarOfANewNote) {
  const QString tag = newIdentifier(IdentifierPrefixes::tag);
  SaveRequest addTag({SaveTransaction(SaveTransactionType::addTag, Tag(tag, "Work"))});
  ASSERT_TRUE(store_->saveRequest(addTag));
  ScriptedTagRow* row = nullptr;
  NoteViewController& editor = makeEditor(nullptr, withScriptedTagRow(&row));
  // The factory has to have run inside makeEditor(), or the calls below would go through a null
  // pointer.
  ASSERT_TRUE(row);
  // The note has no identifier yet, so the log entry starts with an empty one; the stored
  // assignment is checked below for the real one.
  row->assign(tag);
  row->star();
  // Tag and star edits are saved at once, without waiting for the autosave.
  EXPECT_FALSE(editor.dirty());
  EXPECT_TRUE(editor.isFavorite());
  ASSERT_TRUE(editor.representedNoteIdentifier());
  const QString note = *editor.representedNoteIdentifier();
  EXPECT_TRUE(store_->noteWithIdentifier(note)->favorite);
  const auto assignments = store_->tagAssignmentsForNote(note);
  ASSERT_EQ(assignments.size(), 1u);
  EXPECT_EQ(assignments[0].noteIdentifier, note);
  // Saving also updates the entry in the editor's log, which no longer counts as a new assignment.
  EXPECT_EQ(editor.tagAssignmentLog()->_entries[0].status, TagAssignmentStatus::alreadyAssigned);
  EXPECT_EQ(row->note, note);  // the row knows the note once it is stored

  // A tag deleted in the store leaves the log without making the editor dirty.
  SaveRequest deleteTag({SaveTransaction(SaveTransactionType::deleteTag, tag)});
  // The log is checked right after this call, so the editor has to hear of the deletion while the
  // request is being saved.
  ASSERT_TRUE(store_->saveRequest(deleteTag));
  EXPECT_TRUE(editor.tagAssignmentLog()->_entries.empty());
  EXPECT_FALSE(editor.dirty());
  EXPECT_GE(row->reloads, 1);
}

TEST_F(NoteEditorCommandsTest, HighlightingIsNeverStored) {
  AttributedString text("one two one", plain());
  // The blue covers the second "one" (characters 8 to 10), so a search hit lies on top of a colour
  // that belongs to the note.
  text.setBackgroundColor({8, 3}, RgbaColor{0, 0, 255, 255});
  const QString note = storeNote(text);
  NoteViewController& editor = makeEditor();
  editor.show();
  editor.specifyRepresentedNoteIdentifier(note);
  editor.highlightSearchTerms({"one", false});
  EXPECT_TRUE(editor.searchTermHighlighter().hasHighlighting());
  EXPECT_EQ(editor.contentTextView()->shownSearchHits().size(), 2u);
  editor.locationChanged(1, 1);  // an edit that leaves the text alone
  // Gives the autosave time to run; nothing in this test calls saveNote().
  advance(10);
  EXPECT_FALSE(editor.dirty());
  EXPECT_EQ(*storedText(note), text);  // blue stays, no highlight colour
  // A click (a selection change) ends the highlighting.
  editor.contentTextView()->setSelectedRange({1, 0});
  EXPECT_FALSE(editor.searchTermHighlighter().hasHighlighting());
  EXPECT_TRUE(editor.contentTextView()->shownSearchHits().empty());
  // Not while the user works in the text.
  editor.contentTextView()->setFocus();
  // A window that is not active gets no focus, so this part is checked only where the focus was
  // really given.
  if (editor.contentTextView()->hasFocus()) {
    editor.highlightSearchTerms({"one", false});
    EXPECT_FALSE(editor.searchTermHighlighter().hasHighlighting());
  }
}

TEST_F(NoteEditorCommandsTest, MenuValidation) {
  bool shields = false;
  NoteEditorServices services;
  // Captured by reference, so flipping shields later changes the answer of an editor that already
  // exists.
  services.privacyShieldsShowing = [&shields] { return shields; };
  NoteViewController& editor = makeEditor(nullptr, services);
  EXPECT_TRUE(editor.validateAction(NoteViewController::Action::noteInfo));
  // Refused even with the shields down, so this result does not depend on them.
  EXPECT_FALSE(editor.validateAction(NoteViewController::Action::other));
  shields = true;
  EXPECT_FALSE(editor.validateAction(NoteViewController::Action::noteInfo));
}

}  // namespace
