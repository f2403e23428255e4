// Paging through the list of a viewer window with the real list and editor, in a session that
// has not read the notes yet (each body file has salts of its own, so each needs its keys
// derived once): the main thread derives no key, the worker does, and every note shows with
// its text. A note shown before opens again from the kept keys. A burst of Page Down shows the
// note selected last from its top, laid out as far as the view shows it, the rest after. Keys
// held down (repeats) show no note until they are let go or stop for a moment: the notes passed
// by are never loaded, and the editor is empty and read-only meanwhile.
#include <gtest/gtest.h>

#include <QMap>
#include <QSet>
#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QThreadPool>

#include "EditorTestSupport.h"
#include "crypto/EncryptedContainer.h"
#include "editor/ContentTextView.h"
#include "editor/NoteEditorPane.h"
#include "store/ContentKeys.h"
#include "viewer/NoteListModel.h"
#include "viewer/NoteListViewController.h"
#include "viewer/WindowController.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

namespace EC = EncryptedContainer;

constexpr int kNotes = 40;

class NotePagingKeysTest : public EditorFixture {
 protected:
  // The store's own folders (the viewer lists "All"), and its two welcome notes first.
  bool withWelcomeNotes() const override { return true; }
  void TearDown() override {
    viewer_.reset();
    EditorFixture::TearDown();
  }

  NoteListViewController& makeViewer() {
    NoteEditorServices services;
    services.defaults = defaults_.get();
    ViewerPanes panes;
    auto pane = std::make_unique<NoteEditorPane>(*store_, queue_->clock(), services);
    pane_ = pane.get();
    panes.editor = std::move(pane);
    viewer_ = std::make_unique<WindowController>(*store_, nullptr, std::move(panes));
    viewer_->resize(1100, 640);
    viewer_->selectFolderWithIdentifier(HardcodedFolderIdentifiers::all);
    viewer_->show();
    auto* list = dynamic_cast<NoteListViewController*>(&viewer_->listPane());
    EXPECT_NE(list, nullptr);
    return *list;
  }

  // The note selected in the list, once the editor shows it.
  std::optional<QString> shownSelection(NoteListViewController& list) {
    const QStringList selected = list.selectedNoteIdentifiers();
    if (selected.size() != 1) return std::nullopt;
    const bool shown = QTest::qWaitFor(
        [&] {
          queue_->runPending();
          return pane_->editor().representedNoteIdentifier() == selected.first();
        },
        60'000);
    if (!shown) return std::nullopt;
    return selected.first();
  }

  // A key pressed in the list; a repeat comes after the release of the one before, as the
  // window system sends a key held down.
  void press(NoteListViewController& list, Qt::Key key, bool repeat) {
    if (repeat) {
      QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(), true);
      QCoreApplication::sendEvent(list.listView(), &release);
    }
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, QString(), repeat);
    QCoreApplication::sendEvent(list.listView(), &event);
  }
  void letGo(NoteListViewController& list, Qt::Key key) {
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QCoreApplication::sendEvent(list.listView(), &release);
  }

  // Whether the text view draws nothing but its background (no text, no prompt to type).
  static bool drawsNothing(ContentTextView& view) {
    const QImage image = view.viewport()->grab().toImage();
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (image.pixel(x, y) != image.pixel(0, 0)) return false;
      }
    }
    return true;
  }

  // The editor shows no note, and takes neither typing nor any other change; it does not
  // invite typing either.
  void expectShowsNoNote() {
    NoteViewController& editor = pane_->editor();
    ContentTextView& view = *editor.contentTextView();
    EXPECT_EQ(editor.representedNoteIdentifier(), std::nullopt);
    EXPECT_EQ(view.textStorage().string(), QString());
    EXPECT_TRUE(drawsNothing(view)) << "the editor draws something while it waits for a note";
    EXPECT_TRUE(view.isReadOnly());
    EXPECT_FALSE(editor.canEditTags());
    QTest::keyClicks(&view, QStringLiteral("stale"));
    EXPECT_EQ(view.textStorage().string(), QString());
    EXPECT_FALSE(editor.dirty());
  }

  std::unique_ptr<WindowController> viewer_;
  NoteEditorPane* pane_ = nullptr;
};

TEST_F(NotePagingKeysTest, PagingThroughNotesOfANewSessionDerivesNoKeyOnTheMainThread) {
  QMap<QString, QString> texts;
  for (int i = 0; i < kNotes; ++i) {
    const QString text = QStringLiteral("Paged note %1\nits own body %1").arg(i);
    texts.insert(storeNote(AttributedString(text, plain())), text);
  }
  // A new session: none of the files' keys are at hand (sealing them kept them here).
  EC::clearKeyCache();

  NoteListViewController& list = makeViewer();
  ASSERT_EQ(list.model().rowCount(), kNotes + 2);
  const QString start = list.model().noteIdentifierAt(2);  // the first of these notes
  ASSERT_TRUE(texts.contains(start));
  list.selectNotesWithIdentifiers({start}, true);
  list.focus();
  ASSERT_TRUE(QTest::qWaitForWindowActive(viewer_.get()));
  const quint64 mainThreadBefore = EC::derivationsOnThisThread();

  QStringList seen;
  const auto expectShown = [&](const std::optional<QString>& note) {
    ASSERT_TRUE(note.has_value());
    ASSERT_TRUE(texts.contains(*note));
    EXPECT_EQ(pane_->editor().contentTextView()->textStorage().string(), texts.value(*note));
    seen << *note;
  };
  expectShown(shownSelection(list));
  for (int i = 0; i < 4 && list.selectedRows().value(0) < kNotes - 1; ++i) {
    QTest::keyClick(list.listView(), Qt::Key_PageDown);
    expectShown(shownSelection(list));
  }
  for (int i = 0; i < 3; ++i) {
    QTest::keyClick(list.listView(), Qt::Key_Down);
    expectShown(shownSelection(list));
  }
  ASSERT_GE(QSet<QString>(seen.begin(), seen.end()).size(), 4);
  EXPECT_EQ(EC::derivationsOnThisThread(), mainThreadBefore);
  const quint64 derived = EC::keyCacheStatistics().derivations;
  EXPECT_GE(derived, 2u * quint64(seen.size()));

  // Back to the first note: its keys are kept, nothing is derived anywhere, and it shows at once.
  list.selectNotesWithIdentifiers({seen.first()}, true);
  EXPECT_EQ(pane_->editor().representedNoteIdentifier(), seen.first());
  EXPECT_EQ(pane_->editor().contentTextView()->textStorage().string(), texts.value(seen.first()));
  EXPECT_EQ(EC::keyCacheStatistics().derivations, derived);
  EXPECT_EQ(EC::derivationsOnThisThread(), mainThreadBefore);
}

// A note chosen while another still waits for its keys overtakes it, and a search highlight
// asked for meanwhile reaches the note that shows.
TEST_F(NotePagingKeysTest, ANewerChoiceOvertakesANoteWaitingForItsKeys) {
  const QString first = storeNote(AttributedString(QStringLiteral("First waiting note"), plain()));
  const QString second = storeNote(AttributedString(QStringLiteral("Second note with a word"), plain()));
  EC::clearKeyCache();
  NoteListViewController& list = makeViewer();
  ASSERT_EQ(list.model().rowCount(), 4);

  list.selectNotesWithIdentifiers({first}, true);
  EXPECT_EQ(pane_->representedNoteIdentifier(), first);  // the pane answers the note it will show
  list.selectNotesWithIdentifiers({second}, true);
  pane_->highlightSearchTerms(SearchInfo{QStringLiteral("word")});
  // The editor never shows the first: it goes from no note to the second.
  QStringList shown;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        if (const auto now = pane_->editor().representedNoteIdentifier(); now && (shown.isEmpty() || shown.last() != *now))
          shown << *now;
        return pane_->editor().representedNoteIdentifier() == second;
      },
      60'000));
  EXPECT_EQ(shown, QStringList{second});
  EXPECT_EQ(pane_->representedNoteIdentifier(), second);
  EXPECT_EQ(pane_->editor().contentTextView()->textStorage().string(), QStringLiteral("Second note with a word"));
  EXPECT_TRUE(pane_->editor().searchTermHighlighter().hasHighlighting());
}

// Page Down held: each key's note overtakes the one before; the editor ends on the note selected
// last, from its top with the caret there, laid out as far as the view shows it and no
// further until the keys have stopped for a moment; then the rest comes. Typing lands in the
// note's text, at its start and at its end, before and after the rest came.
TEST_F(NotePagingKeysTest, ABurstOfPageDownShowsTheLastNoteFromItsTopAndTheRestAfter) {
  QMap<QString, QString> texts;
  for (int i = 0; i < kNotes; ++i) {
    QStringList lines;
    for (int line = 0; line < 90; ++line) {
      lines << QStringLiteral("Note %1 line %2: a sentence of ordinary words that fills most of a row.").arg(i).arg(line);
    }
    const QString text = lines.join(u'\n');
    ASSERT_GT(text.size(), 3 * TextView::kFirstViewLength);
    texts.insert(storeNote(AttributedString(text, plain())), text);
  }
  NoteListViewController& list = makeViewer();
  ASSERT_EQ(list.model().rowCount(), kNotes + 2);
  list.selectNotesWithIdentifiers({list.model().noteIdentifierAt(2)}, true);
  list.focus();
  ASSERT_TRUE(QTest::qWaitForWindowActive(viewer_.get()));
  ASSERT_TRUE(shownSelection(list).has_value());
  ContentTextView& view = *pane_->editor().contentTextView();
  view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum() / 2);  // the note before was scrolled

  for (int i = 0; i < 3; ++i) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_PageDown, Qt::NoModifier, QString(), i > 0);
    QCoreApplication::sendEvent(list.listView(), &press);
  }
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_PageDown, Qt::NoModifier);
  QCoreApplication::sendEvent(list.listView(), &release);
  const std::optional<QString> note = shownSelection(list);
  ASSERT_TRUE(note.has_value());
  ASSERT_NE(list.selectedRows().value(0), 2);
  const QString text = texts.value(*note);
  EXPECT_EQ(view.textStorage().string(), text);
  EXPECT_EQ(view.selectedRange(), (TextRange{0, 0}));
  EXPECT_EQ(view.verticalScrollBar()->value(), 0);
  // Laid out from the top past the bottom of the view, the rest of the text not yet there.
  const QTextDocument& document = *view.document();
  EXPECT_EQ(view.parts().start(), 0);
  EXPECT_FALSE(view.parts().holdsAll());
  EXPECT_TRUE(text.startsWith(document.toPlainText()));
  EXPECT_GT(document.documentLayout()->blockBoundingRect(document.lastBlock()).bottom(), view.viewport()->height());
  EXPECT_TRUE(view.showsPartsPending());

  // Typed at once: at the caret (the start), then at the end of the text.
  pane_->focusText();
  QTest::keyClicks(&view, QStringLiteral("Typed "));
  QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
  QTest::keyClicks(&view, QStringLiteral(" the end"));
  const QString edited = QStringLiteral("Typed ") + text + QStringLiteral(" the end");
  EXPECT_EQ(view.textStorage().string(), edited);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.showsPartsPending(); }, 60'000));

  // The whole text shown; the caret where the typing left it; more typing lands there.
  EXPECT_TRUE(view.parts().holdsAll());
  EXPECT_EQ(document.toPlainText(), edited);
  EXPECT_EQ(view.selectedRange(), (TextRange{edited.size(), 0}));
  QTest::keyClick(&view, Qt::Key_Home, Qt::ControlModifier);
  QTest::keyClicks(&view, QStringLiteral("First "));
  EXPECT_EQ(view.textStorage().string(), QStringLiteral("First ") + edited);
  EXPECT_EQ(document.toPlainText(), QStringLiteral("First ") + edited);
  pane_->saveNote();
  ASSERT_EQ(pane_->lastSaveResult().outcome, SaveOutcome::saved);
  const std::optional<AttributedString> stored = storedText(*note);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->string(), QStringLiteral("First ") + edited);
}

// Page Down held in a new session: the first press shows its note as a single key does; the
// repeats move the list and show no note, not even once their notes' keys could have been
// derived, and derive none of them. Let go, the editor shows the note selected last, editable:
// typing lands in it and is saved to it, and what was typed before the keys went to its own note.
TEST_F(NotePagingKeysTest, HeldPageDownShowsNoNotePassedByAndTheLastOnceLetGo) {
  QMap<QString, QString> texts;
  for (int i = 0; i < kNotes; ++i) {
    const QString text = QStringLiteral("Held note %1\nits own body %1").arg(i);
    texts.insert(storeNote(AttributedString(text, plain())), text);
  }
  EC::clearKeyCache();
  NoteListViewController& list = makeViewer();
  ASSERT_EQ(list.model().rowCount(), kNotes + 2);
  list.selectNotesWithIdentifiers({list.model().noteIdentifierAt(2)}, true);
  list.focus();
  ASSERT_TRUE(QTest::qWaitForWindowActive(viewer_.get()));
  const std::optional<QString> typedInto = shownSelection(list);
  ASSERT_TRUE(typedInto.has_value());
  ContentTextView& view = *pane_->editor().contentTextView();
  pane_->focusText();
  QTest::keyClicks(&view, QStringLiteral("Kept "));
  list.focus();

  press(list, Qt::Key_PageDown, false);
  const std::optional<QString> pressed = shownSelection(list);
  ASSERT_TRUE(pressed.has_value());
  ASSERT_NE(pressed, typedInto);
  EXPECT_EQ(view.textStorage().string(), texts.value(*pressed));
  EXPECT_FALSE(view.isReadOnly());

  QStringList passed;
  for (int i = 0; i < 3; ++i) {
    press(list, Qt::Key_PageDown, true);
    const QStringList selected = list.selectedNoteIdentifiers();
    ASSERT_EQ(selected.size(), 1);
    ASSERT_FALSE(passed.contains(selected.first()));
    passed << selected.first();
    EXPECT_EQ(pane_->representedNoteIdentifier(), selected.first());
    // Whatever a worker had begun for a note is done and delivered: still no note shows.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    queue_->runPending();
    expectShowsNoNote();
  }
  const QString last = passed.takeLast();
  for (const QString& note : passed) EXPECT_TRUE(contentKeyJob(*store_, note).has_value()) << "keys derived for a note passed by";

  letGo(list, Qt::Key_PageDown);
  ASSERT_EQ(shownSelection(list), last);
  EXPECT_EQ(view.textStorage().string(), texts.value(last));
  EXPECT_FALSE(view.isReadOnly());
  EXPECT_EQ(view.selectedRange(), (TextRange{0, 0}));
  EXPECT_EQ(view.verticalScrollBar()->value(), 0);
  pane_->focusText();
  QTest::keyClicks(&view, QStringLiteral("Typed "));
  pane_->saveNote();
  ASSERT_EQ(pane_->lastSaveResult().outcome, SaveOutcome::saved);

  const auto storedString = [&](const QString& note) {
    const std::optional<AttributedString> stored = storedText(note);
    return stored ? stored->string() : QStringLiteral("(unreadable)");
  };
  EXPECT_EQ(storedString(last), QStringLiteral("Typed ") + texts.value(last));
  EXPECT_EQ(storedString(*typedInto), QStringLiteral("Kept ") + texts.value(*typedInto));
  EXPECT_EQ(storedString(*pressed), texts.value(*pressed));
  for (const QString& note : passed) EXPECT_EQ(storedString(note), texts.value(note));
}

// With the keys at hand: a single key shows its note at once; a repeat waits until no newer one
// has come for the settling time (each repeat starts it again); a single key while a repeat's
// note waits shows its own note at once, and the waiting one never comes after it.
TEST_F(NotePagingKeysTest, HeldKeysWaitForTheChoicesToSettleAndASingleKeyShowsAtOnce) {
  QMap<QString, QString> texts;
  for (int i = 0; i < 8; ++i) {
    const QString text = QStringLiteral("Settled note %1").arg(i);
    texts.insert(storeNote(AttributedString(text, plain())), text);
  }
  NoteListViewController& list = makeViewer();
  list.selectNotesWithIdentifiers({list.model().noteIdentifierAt(2)}, true);
  list.focus();
  ASSERT_TRUE(shownSelection(list).has_value());
  NoteViewController& editor = pane_->editor();
  const auto selected = [&] { return list.selectedNoteIdentifiers().value(0); };

  press(list, Qt::Key_Down, false);
  EXPECT_EQ(editor.representedNoteIdentifier(), selected());
  EXPECT_EQ(editor.contentTextView()->textStorage().string(), texts.value(selected()));

  press(list, Qt::Key_Down, true);
  expectShowsNoNote();
  queue_->advance(NoteEditorPane::kSettleMs - 1);
  expectShowsNoNote();
  press(list, Qt::Key_Down, true);
  queue_->advance(NoteEditorPane::kSettleMs - 1);
  expectShowsNoNote();
  EXPECT_EQ(pane_->representedNoteIdentifier(), selected());
  queue_->advance(1);
  EXPECT_EQ(editor.representedNoteIdentifier(), selected());
  EXPECT_EQ(editor.contentTextView()->textStorage().string(), texts.value(selected()));
  EXPECT_FALSE(editor.contentTextView()->isReadOnly());

  press(list, Qt::Key_Down, true);
  expectShowsNoNote();
  press(list, Qt::Key_Up, false);
  const QString single = selected();
  EXPECT_EQ(editor.representedNoteIdentifier(), single);
  queue_->advance(NoteEditorPane::kSettleMs * 2);
  EXPECT_EQ(editor.representedNoteIdentifier(), single);
  EXPECT_EQ(editor.contentTextView()->textStorage().string(), texts.value(single));
  EXPECT_FALSE(editor.contentTextView()->isReadOnly());
}

// The prompt to type ("Type journal entry…") belongs to an empty note the editor takes typing
// for: an empty note shows it; while held keys pass empty notes by, the waiting editor does not
// show it (typing is refused there); the empty note selected once the keys are let go shows
// it again.
TEST_F(NotePagingKeysTest, AWaitingEditorDoesNotPromptForTypingAnEmptyNoteDoes) {
  for (int i = 0; i < 4; ++i) storeNote(AttributedString());
  NoteListViewController& list = makeViewer();
  list.selectNotesWithIdentifiers({list.model().noteIdentifierAt(2)}, true);
  list.focus();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer_.get()));
  ASSERT_TRUE(shownSelection(list).has_value());
  ContentTextView& view = *pane_->editor().contentTextView();
  ASSERT_EQ(view.textStorage().string(), QString());
  EXPECT_FALSE(drawsNothing(view)) << "an empty note shows no prompt to type";

  press(list, Qt::Key_Down, true);
  expectShowsNoNote();
  press(list, Qt::Key_Down, true);
  expectShowsNoNote();

  letGo(list, Qt::Key_Down);
  ASSERT_TRUE(shownSelection(list).has_value());
  ASSERT_EQ(view.textStorage().string(), QString());
  EXPECT_FALSE(view.isReadOnly());
  EXPECT_FALSE(drawsNothing(view)) << "the empty note selected last shows no prompt to type";
}

}  // namespace
