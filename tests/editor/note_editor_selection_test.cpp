// Selecting notes in a viewer window with the real list and editor only shows them: nothing is
// written, so no note is uploaded and the list keeps its order.
#include <gtest/gtest.h>

#include <QTest>

#include "EditorTestSupport.h"
#include "editor/NoteEditorPane.h"
#include "foundation/NotificationCenter.h"
#include "viewer/NoteListModel.h"
#include "viewer/NoteListViewController.h"
#include "viewer/WindowController.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

class NoteEditorSelectionTest : public EditorFixture {
 protected:
  bool withWelcomeNotes() const override { return true; }
  void TearDown() override {
    viewer_.reset();
    EditorFixture::TearDown();
  }

  std::unique_ptr<WindowController> viewer_;
};

TEST_F(NoteEditorSelectionTest, ClickingTheWelcomeNotesSavesNothingAndKeepsTheOrder) {
  const std::optional<Note> welcomeBefore = store_->noteWithIdentifier(HardcodedNoteIdentifiers::welcome);
  const std::optional<Note> benefitsBefore = store_->noteWithIdentifier(HardcodedNoteIdentifiers::welcomeBenefits);
  ASSERT_TRUE(welcomeBefore && benefitsBefore);

  int updates = 0;
  const ObserverToken token = NotificationCenter::defaultCenter().addObserver(
      QString::fromLatin1(NoteManagerNotifications::notesUpdated), [&](const Notification&) { ++updates; });

  NoteEditorServices services;
  services.defaults = defaults_.get();
  ViewerPanes panes;
  panes.editor = std::make_unique<NoteEditorPane>(*store_, queue_->clock(), services);
  viewer_ = std::make_unique<WindowController>(*store_, nullptr, std::move(panes));
  viewer_->resize(1100, 640);
  auto* list = dynamic_cast<NoteListViewController*>(&viewer_->listPane());
  ASSERT_NE(list, nullptr);
  // As at launch: the folder is chosen before the window shows.
  viewer_->selectFolderWithIdentifier(HardcodedFolderIdentifiers::all);
  viewer_->show();
  ASSERT_EQ(list->model().rowCount(), 2);
  const QStringList order = {list->model().noteIdentifierAt(0), list->model().noteIdentifierAt(1)};

  auto settle = [&] {
    QCoreApplication::processEvents();
    queue_->runPending();
    QCoreApplication::processEvents();
  };
  settle();
  EXPECT_FALSE(viewer_->editorPane().isDirty());
  // Each note in turn, twice, and with time passing so that any autosave would have fired.
  for (int round = 0; round < 2; ++round) {
    for (int row : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", row " << row);
      const QPoint centre = list->listView()->visualRect(list->model().index(row)).center();
      QTest::mouseClick(list->listView()->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
      settle();
      EXPECT_EQ(viewer_->editorPane().representedNoteIdentifier(), order[row]);
      EXPECT_FALSE(viewer_->editorPane().isDirty());
      queue_->advance(60'000);
      settle();
      EXPECT_FALSE(viewer_->editorPane().isDirty());
      EXPECT_EQ(list->model().noteIdentifierAt(0), order[0]);
      EXPECT_EQ(list->model().noteIdentifierAt(1), order[1]);
      // Whatever marks the shown note edited without changing it, leaving it writes nothing.
      viewer_->editorPane().setDirty(true);
    }
  }
  settle();
  EXPECT_EQ(updates, 0);
  EXPECT_EQ(store_->noteWithIdentifier(HardcodedNoteIdentifiers::welcome)->dateEdited, welcomeBefore->dateEdited);
  EXPECT_EQ(store_->noteWithIdentifier(HardcodedNoteIdentifiers::welcomeBenefits)->dateEdited,
            benefitsBefore->dateEdited);
}

}  // namespace
