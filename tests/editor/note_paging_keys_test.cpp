// Paging through the list of a viewer window with the real list and editor, in a session that
// has not read the notes yet (each body file has salts of its own, so each needs its keys
// derived once): the main thread derives no key, the worker does, and every note shows with
// its text. A note shown before opens again from the kept keys.
#include <gtest/gtest.h>

#include <QMap>
#include <QSet>
#include <QTest>

#include "EditorTestSupport.h"
#include "crypto/EncryptedContainer.h"
#include "editor/ContentTextView.h"
#include "editor/NoteEditorPane.h"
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

}  // namespace
