// Clicking the welcome notes in the first viewer window of a new store only shows them: no note
// is written, so none is uploaded and the list keeps its order.
#include "AppTestSupport.h"

#include <QListView>

#include "foundation/NotificationCenter.h"
#include "store/Identifiers.h"
#include "store/SaveRequest.h"
#include "viewer/NoteListModel.h"
#include "viewer/NoteListViewController.h"

namespace brimwald::test {
namespace {

class SelectionSavesNothingTest : public AppFixture {};

// The starting order and both notes are read before the first click, then compared with the list
// after each click and with the store at the end.
TEST_F(SelectionSavesNothingTest, ClickingTheWelcomeNotesKeepsThemAndTheirOrder) {
  modal_->answerDialog(setUpWith(QString::fromLatin1(kPassword)));
  launch();
  ASSERT_EQ(app_->viewerWindowControllers().size(), 1u);
  ViewerWindowController* viewer = app_->viewerWindowControllers().front();
  // Polls for up to five seconds, since rows 0 and 1 are read by index below.
  ASSERT_TRUE(QTest::qWaitFor([&] { return listedNotes(viewer) == 2; }, 5000));
  WindowController* controller = controllerOf(viewer);
  auto* list = dynamic_cast<NoteListViewController*>(&controller->listPane());
  ASSERT_NE(list, nullptr);
  const QStringList order = {list->model().noteIdentifierAt(0), list->model().noteIdentifierAt(1)};
  const auto welcome = store_->noteWithIdentifier(QString::fromLatin1(HardcodedNoteIdentifiers::welcome));
  const auto benefits = store_->noteWithIdentifier(QString::fromLatin1(HardcodedNoteIdentifiers::welcomeBenefits));
  ASSERT_TRUE(welcome && benefits);

  // Counting starts once both notes are listed, so updates posted before this point do not count.
  int updates = 0;
  const ObserverToken token = NotificationCenter::defaultCenter().addObserver(
      QString::fromLatin1(NoteManagerNotifications::notesUpdated), [&](const Notification&) { ++updates; });
  // The clicks go to rows 0, 1, 0, 1. A single round would never leave the note in row 1 for
  // another one, so a write made on leaving it would be missed.
  for (int round = 0; round < 2; ++round) {
    for (int row : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", row " << row);
      // visualRect() gives viewport coordinates, so the click goes to the viewport and not to the
      // list view itself.
      const QPoint centre = list->listView()->visualRect(list->model().index(row)).center();
      QTest::mouseClick(list->listView()->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
      // Pending work finishes before the checks, so a late save or re-sort shows up in the round
      // and row that caused it.
      EXPECT_TRUE(waitForIdle());
      ASSERT_NE(editorOf(viewer), nullptr);
      EXPECT_EQ(editorOf(viewer)->representedNoteIdentifier(), order[row]);
      EXPECT_FALSE(editorOf(viewer)->dirty());
      EXPECT_EQ(list->model().noteIdentifierAt(0), order[0]);
      EXPECT_EQ(list->model().noteIdentifierAt(1), order[1]);
    }
  }
  EXPECT_EQ(updates, 0);
  // Reading the note again also catches a changed edit date that came without a notification.
  EXPECT_EQ(store_->noteWithIdentifier(QString::fromLatin1(HardcodedNoteIdentifiers::welcome))->dateEdited,
            welcome->dateEdited);
  EXPECT_EQ(store_->noteWithIdentifier(QString::fromLatin1(HardcodedNoteIdentifiers::welcomeBenefits))->dateEdited,
            benefits->dateEdited);
}

}  // namespace
}  // namespace brimwald::test
