/*
 * Checks when the note editor writes to the store and what it writes, on a test clock that is
 * moved by hand. An edit makes the editor dirty and starts its autosave timer; the clock is then
 * advanced and the times of the store's notifications are compared. Other tests save directly,
 * switch notes or take the password away, then read the stored note back.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "EditorTestSupport.h"
#include "foundation/NotificationCenter.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

// Lists the time of each save, whether it added a note or updated one, so that a save too many
// shows as well as a late one.
class NoteEditorSaveTest : public EditorFixture {
 protected:
  void SetUp() override {
    EditorFixture::SetUp();
    addedObserver_ = NotificationCenter::defaultCenter().addObserver(
        NoteManagerNotifications::notesAdded, [this](const Notification&) { saveTimes.push_back(elapsed()); });
    updatedObserver_ = NotificationCenter::defaultCenter().addObserver(
        NoteManagerNotifications::notesUpdated, [this](const Notification&) { saveTimes.push_back(elapsed()); });
    start_ = queue_->clock()->nowMs();
  }
  double elapsed() const { return double(queue_->clock()->nowMs() - start_) / 1000.0; }
  // Types one character at every whole second from now up to `until` seconds after the start.
  void typeEverySecondUntil(NoteViewController& editor, double until) {
    while (elapsed() < until) {
      type(editor, "a");
      advance(1);
    }
    // The loop leaves the clock at `until`, and this character is typed at that moment: for 12,
    // thirteen characters at 0 to 12.
    type(editor, "a");
  }

  std::vector<double> saveTimes;
  qint64 start_ = 0;
  ObserverToken addedObserver_, updatedObserver_;
};

TEST_F(NoteEditorSaveTest, TypingWithoutPauseIsSavedAfterTwoMinutes) {
  NoteViewController& editor = makeEditor();
  typeEverySecondUntil(editor, 135);
  // The first character, at 0, starts the timer, which fires every ten seconds. The typing never
  // pauses, so the fires up to 120 save nothing and the one at 130, past two minutes, does.
  EXPECT_EQ(saveTimes, std::vector<double>{130});
}

TEST_F(NoteEditorSaveTest, APauseIsSavedAtTheNextFire) {
  NoteViewController& editor = makeEditor();
  typeEverySecondUntil(editor, 12);
  advance(30);
  // The fire at 10 falls amid the typing and saves nothing. The last character comes at 12, so the
  // fire at 20 finds a pause and saves; the timer then stops, as nothing is left to write.
  EXPECT_EQ(saveTimes, std::vector<double>{20});
  EXPECT_FALSE(editor.dirty());
  EXPECT_FALSE(editor.autosaveTimerRunning());
}

TEST_F(NoteEditorSaveTest, EditsWithoutAnEditTimeAreSavedAtTheFirstFire) {
  const std::vector<std::pair<const char*, std::function<void(NoteViewController&)>>> edits = {
      {"place", [](NoteViewController& e) { e.locationChanged(48.1, 11.5); }},
      {"edited date", [](NoteViewController& e) { e.infoDateEditedChanged(600'000'000); }},
      {"created date", [](NoteViewController& e) { e.infoDateCreatedChanged(600'000'000); }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    saveTimes.clear();
    start_ = queue_->clock()->nowMs();
    NoteViewController& editor = makeEditor();
    advance(3);
    edit(editor);
    EXPECT_TRUE(editor.dirty());
    advance(20);
    // The edit at 3 starts the timer, and its first fire at 3 + 10 = 13 saves. These edits are not
    // typing, so there is no pause to wait for.
    EXPECT_EQ(saveTimes, std::vector<double>{13});
  }
}

TEST_F(NoteEditorSaveTest, AFailedSaveKeepsTheTextShowsANoticeAndIsTriedAgain) {
  NoteViewController& editor = makeEditor();
  QSignalSpy failures(&editor, &NoteViewController::saveFailed);
  type(editor, "Precious words");
  NoteManager::setCachedBlobPassword(QString());
  advance(10);
  EXPECT_TRUE(saveTimes.empty());
  EXPECT_EQ(failures.count(), 1);
  EXPECT_TRUE(editor.dirty());
  EXPECT_TRUE(editor.saveNoticeShown());
  // The editor is never shown here, so isVisible() would be false; isVisibleTo() asks only whether
  // the notice is hidden within the editor.
  EXPECT_TRUE(editor.findChild<QWidget*>("editorNotice")->isVisibleTo(&editor));
  EXPECT_TRUE(editor.autosaveTimerRunning());
  // The owner's explicit save says why it failed.
  EXPECT_EQ(editor.saveNote().outcome, SaveOutcome::refused);

  NoteManager::setCachedBlobPassword(store_->databaseBundleURL(), QStringLiteral("correct horse"));
  advance(20);
  ASSERT_EQ(saveTimes.size(), 1u);
  EXPECT_FALSE(editor.dirty());
  EXPECT_FALSE(editor.saveNoticeShown());
  EXPECT_EQ(storedText(*editor.representedNoteIdentifier())->string(), "Precious words");
}

TEST_F(NoteEditorSaveTest, FirstSaveAddsSecondUpdatesAndAHandSetDateLastsOneUpdate) {
  RecordingDelegate delegate;
  NoteViewController& editor = makeEditor(&delegate);
  EXPECT_EQ(editor.saveNote().outcome, SaveOutcome::clean);
  type(editor, "First");
  const SaveResult first = editor.saveNote();
  ASSERT_EQ(first.outcome, SaveOutcome::saved);
  const QString id = *editor.representedNoteIdentifier();
  EXPECT_TRUE(id.startsWith("Note-"));
  EXPECT_EQ(first.note->identifier, id);
  EXPECT_EQ(saveTimes.size(), 1u);
  EXPECT_FALSE(editor.contentIdentifier().isEmpty());
  EXPECT_EQ(editor.contentIdentifier(), store_->contentForNote(id)->identifier);

  editor.infoDateEditedChanged(650'000'000);
  ASSERT_EQ(editor.saveNote().outcome, SaveOutcome::saved);
  EXPECT_EQ(*editor.representedNoteIdentifier(), id);
  EXPECT_EQ(store_->noteWithIdentifier(id)->dateEdited, 650'000'000);
  EXPECT_EQ(store_->allObjects<Note>().size(), 1u);

  advance(100);
  type(editor, " more");
  ASSERT_EQ(editor.saveNote().outcome, SaveOutcome::saved);
  // The date set by hand held for one save only. Typing and saving happen at the same clock time,
  // so the edit date is now and not 650'000'000.
  EXPECT_DOUBLE_EQ(store_->noteWithIdentifier(id)->dateEdited, nowSeconds());
  EXPECT_EQ(storedText(id)->string(), "First more");
  EXPECT_EQ(store_->allObjects<Note>().size(), 1u);
}

TEST_F(NoteEditorSaveTest, TheScaleNeverReachesTheStoredText) {
  defaults_->set("EntryFontSizeConstant", 9);
  NoteViewController& editor = makeEditor();
  type(editor, "Big\nsmall");
  ASSERT_EQ(editor.saveNote().outcome, SaveOutcome::saved);
  const AttributedString stored = *storedText(*editor.representedNoteIdentifier());
  // Index 0 is in the first line and 6 is the "a" of "small", so both lines are seen to be stored
  // at 12 points although the editor shows them scaled.
  EXPECT_EQ(stored.attributesAt(0).font->pointSize, 12);
  EXPECT_EQ(stored.attributesAt(6).font->pointSize, 12);

  // Loading and rescaling through every constant leaves the note as stored: nothing to write.
  const QString id = *editor.representedNoteIdentifier();
  const QByteArray before = *storedBytes(id);
  NoteViewController& other = makeEditor();
  other.specifyRepresentedNoteIdentifier(id);
  for (int constant = 1; constant <= 9; ++constant) {
    defaults_->set("EntryFontSizeConstant", constant);
    NotificationCenter::defaultCenter().post(kEntryTextScaleChangedNotification);
    EXPECT_FALSE(other.dirty());
  }
  // Marking the editor dirty by hand makes saveNote() go as far as comparing its text with the
  // stored one; they are equal, so it answers clean and writes nothing.
  other.setDirty(true);
  EXPECT_EQ(other.saveNote().outcome, SaveOutcome::clean);
  EXPECT_FALSE(other.dirty());
  EXPECT_EQ(*storedBytes(id), before);
}

}  // namespace

namespace {

TEST_F(NoteEditorSaveTest, NothingTypedIsLostOnSwitchCloseOrFailure) {
  const QString first = storeNote(AttributedString("First", plain()));
  const QString second = storeNote(AttributedString("Second", plain()));
  {
    // Built in this block and not by makeEditor(), so that the closing brace destroys it before
    // the last check. The services are filled by position, with the defaults in seventh place.
    NoteViewController editor(*store_, queue_->clock(), {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                         defaults_.get()});
    editor.specifyRepresentedNoteIdentifier(first);
    type(editor, "1 ");
    // Switching to another note saves the edits of the first.
    EXPECT_EQ(editor.specifyRepresentedNoteIdentifier(second), LoadOutcome::loaded);
    EXPECT_EQ(storedText(first)->string(), "1 First");
    type(editor, "2 ");
    // A save that fails keeps the editor on its note with the edits.
    NoteManager::setCachedBlobPassword(QString());
    EXPECT_EQ(editor.specifyRepresentedNoteIdentifier(first), LoadOutcome::keptUnsaved);
    EXPECT_FALSE(editor.clearRepresentedNote(true));
    EXPECT_EQ(editor.representedNoteIdentifier(), second);
    EXPECT_EQ(editor.contentTextView()->textStorage().string(), "2 Second");
    EXPECT_TRUE(editor.dirty());
    // The password must be back before the block ends, because the editor's destruction does the
    // last save. The caret still stands after "2 ", so "3 " makes "2 3 Second".
    NoteManager::setCachedBlobPassword(store_->databaseBundleURL(), QStringLiteral("correct horse"));
    type(editor, "3 ");
    // The editor goes away with unsaved edits (its window closed without a save).
  }
  EXPECT_EQ(storedText(second)->string(), "2 3 Second");
}

}  // namespace

#include "kit/WindowRegistry.h"

namespace {

TEST_F(NoteEditorSaveTest, ANoteWindowIsTitledAndNamedAfterItsNote) {
  RecordingDelegate owner(true);
  QWidget window;
  auto* editor = new NoteViewController(*store_, queue_->clock(),
                                        {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, defaults_.get()},
                                        &window);
  editor->setDelegate(&owner);
  WindowRegistry::shared().add(&window, "NewNoteWindow:X");
  // The seconds count from the start of 2001 in UTC: 8101 days and 73'700 seconds, which is 20:28
  // UTC on that day.
  editor->infoDateEditedChanged(700'000'100);  // 2023-03-08
  EXPECT_EQ(window.windowTitle(), "March 8, 2023");
  type(*editor, "Window note");
  ASSERT_EQ(editor->saveNote().outcome, SaveOutcome::saved);
  EXPECT_EQ(WindowRegistry::shared().identifier(&window), "NoteWindow:" + *editor->representedNoteIdentifier());
  // A save does not retitle the window; loading does.
  EXPECT_EQ(window.windowTitle(), "March 8, 2023");
  // The registry is shared by the whole process while the window lives only in this test, so it is
  // taken out before it is destroyed.
  WindowRegistry::shared().remove(&window);
}

}  // namespace
