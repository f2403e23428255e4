// The application's real windows: the viewer (sidebar, note list, note editor) on the welcome
// notes with the shell's menus, a note window holding the note editor, and an edit typed into
// the viewer's editor that is in the store after quitting.
#include "AppTestSupport.h"

#include "editor/EntryTextMetrics.h"
#include "foundation/NotificationCenter.h"
#include "store/Identifiers.h"
#include "viewer/ViewerCommands.h"

#include <QMenuBar>
#include <QPointer>
#include <QWindow>

namespace brimwald::test {
namespace {

const QString kWelcome = QString::fromLatin1(HardcodedNoteIdentifiers::welcome);

class RealWindowsTest : public AppFixture {
 protected:
  ViewerWindowController* firstLaunch() {
    modal_->answerDialog(setUpWith(QString::fromLatin1(kPassword)));
    launch();
    EXPECT_EQ(app_->viewerWindowControllers().size(), 1u);
    if (app_->viewerWindowControllers().empty()) return nullptr;
    ViewerWindowController* viewer = app_->viewerWindowControllers().front();
    EXPECT_TRUE(QTest::qWaitFor([&] { return listedNotes(viewer) == 2; }, 5000));
    return viewer;
  }
  static QStringList menuTitles(QMainWindow* window) {
    QStringList titles;
    for (QAction* action : window->menuBar()->actions()) titles << action->text().remove(QLatin1Char('&'));
    return titles;
  }
  static QString storedText(NoteManager& store, const QString& noteIdentifier) {
    const auto note = store.noteWithIdentifier(noteIdentifier);
    return note ? note->searchable : QString();
  }
};

TEST_F(RealWindowsTest, TheViewerComesUpOnTheWelcomeNotesWithTheShellsMenus) {
  ViewerWindowController* viewer = firstLaunch();
  ASSERT_NE(viewer, nullptr);
  WindowController* controller = controllerOf(viewer);
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(viewer->window(), controller);
  EXPECT_TRUE(controller->isVisible());
  EXPECT_EQ(controller->selectedFolderIdentifier(), QString::fromLatin1(HardcodedFolderIdentifiers::all));
  EXPECT_NE(dynamic_cast<NoteListViewController*>(&controller->listPane()), nullptr);
  ASSERT_NE(editorOf(viewer), nullptr);

  // One menu bar: the shell's menus with the viewer's View menu; the viewer's commands in them.
  EXPECT_EQ(menuTitles(controller),
            (QStringList{QStringLiteral("File"), QStringLiteral("Edit"), QStringLiteral("View"), QStringLiteral("Format"),
                         QStringLiteral("Note"), QStringLiteral("Window"), QStringLiteral("Help")}));
  EXPECT_TRUE(app_->fileMenu()->actions().contains(commands_.action(QString::fromLatin1(ViewerCommandNames::newFolder))));
  EXPECT_TRUE(app_->noteMenu()->actions().contains(commands_.action(QString::fromLatin1(ViewerCommandNames::noteInfo))));
  // No two commands share a shortcut (an ambiguous one runs neither).
  QHash<QString, QString> owners;
  for (const QString& name : commands_.commandNames()) {
    for (const QKeySequence& key : commands_.action(name)->shortcuts()) {
      EXPECT_FALSE(owners.contains(key.toString()))
          << name.toStdString() << " and " << owners.value(key.toString()).toStdString();
      owners.insert(key.toString(), name);
    }
  }

  // Selecting a welcome note shows its text in the note editor.
  selectNotes(viewer, {kWelcome});
  EXPECT_EQ(editorOf(viewer)->representedNoteIdentifier(), kWelcome);
  EXPECT_EQ(controller->editorPaneKind(), WindowController::EditorPaneKind::editor);
  const QString shown = editorOf(viewer)->contentTextView()->toPlainText();
  EXPECT_FALSE(shown.isEmpty());
  EXPECT_TRUE(storedText(*store_, kWelcome).startsWith(shown.left(20)));
  saveScreenshot(controller, QStringLiteral("real-viewer"));
  EXPECT_TRUE(waitForIdle());
}

TEST_F(RealWindowsTest, ANoteWindowOpensTheRealEditorAndSavesWhenClosed) {
  ViewerWindowController* viewer = firstLaunch();
  ASSERT_NE(viewer, nullptr);
  app_->openWindowForNoteWithIdentifier(kWelcome);
  ASSERT_EQ(app_->noteWindowControllers().size(), 1u);
  auto* window = dynamic_cast<NoteWindow*>(app_->noteWindowControllers().front());
  ASSERT_NE(window, nullptr);
  NoteViewController* editor = window->editor();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->representedNoteIdentifier(), kWelcome);
  EXPECT_FALSE(editor->contentTextView()->toPlainText().isEmpty());
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->isWindowModified());

  QTextCursor cursor(editor->contentTextView()->document());
  cursor.insertText(QStringLiteral("From the note window. "));
  EXPECT_TRUE(editor->dirty());
  EXPECT_TRUE(window->isWindowModified());
  saveScreenshot(window, QStringLiteral("real-note-window"));

  const QPointer<NoteWindow> guard(window);
  window->close();
  EXPECT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, 2000));
  EXPECT_TRUE(app_->noteWindowControllers().empty());
  EXPECT_TRUE(storedText(*store_, kWelcome).startsWith(QStringLiteral("From the note window. ")));
  EXPECT_TRUE(waitForIdle());
}

// A click on another row right after typing: the save of the note being left re-sorts the list
// (the edited note goes to the top) before the rows are painted again. The click opens the note
// that was shown under the pointer, not the one that has just moved there.
TEST_F(RealWindowsTest, AClickDuringTheSavesResortOpensTheClickedNote) {
  ViewerWindowController* viewer = firstLaunch();
  ASSERT_NE(viewer, nullptr);
  WindowController* controller = controllerOf(viewer);
  auto* list = dynamic_cast<NoteListViewController*>(&controller->listPane());
  ASSERT_NE(list, nullptr);
  auto* view = controller->findChild<NoteListView*>();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(waitForIdle());
  // The note at the bottom is edited; the other one is above it.
  const QString edited = list->model().noteIdentifierAt(1);
  const QString clicked = list->model().noteIdentifierAt(0);
  selectNotes(viewer, {edited});
  NoteViewController* editor = editorOf(viewer);
  ASSERT_EQ(editor->representedNoteIdentifier(), edited);
  ContentTextView* text = editor->contentTextView();
  text->setFocus(Qt::OtherFocusReason);
  text->moveCursor(QTextCursor::Start);
  QTest::keyClicks(text, QStringLiteral("Typed before the click "));
  ASSERT_TRUE(editor->dirty());
  view->viewport()->repaint();
  const QPoint onClicked = view->visualRect(list->model().index(0, 0)).center();
  ASSERT_EQ(view->noteShownAt(onClicked), clicked);

  // The save (autosave, or the window losing activation) lands; its re-sort reaches the list in
  // the next turn of the main queue, and the click comes before the list is painted again.
  ASSERT_TRUE(editor->saveNote().outcome == SaveOutcome::saved);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
  ASSERT_EQ(list->model().noteIdentifierAt(0), edited);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, onClicked);

  EXPECT_EQ(editor->representedNoteIdentifier(), clicked);
  EXPECT_EQ(list->selectedNoteIdentifiers(), QStringList{clicked});
  EXPECT_TRUE(storedText(*store_, edited).startsWith(QStringLiteral("Typed before the click ")));
  // Once painted, the rows show the new order, and a click goes by it.
  view->viewport()->repaint();
  const QPoint onTop = view->visualRect(list->model().index(0, 0)).center();
  EXPECT_EQ(view->noteShownAt(onTop), edited);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, onTop);
  EXPECT_EQ(editor->representedNoteIdentifier(), edited);
  EXPECT_TRUE(waitForIdle());
}

TEST_F(RealWindowsTest, AnEditTypedInTheViewersEditorIsInTheStoreAfterQuit) {
  ViewerWindowController* viewer = firstLaunch();
  ASSERT_NE(viewer, nullptr);
  selectNotes(viewer, {kWelcome});
  NoteViewController* editor = editorOf(viewer);
  ASSERT_NE(editor, nullptr);
  ASSERT_EQ(editor->representedNoteIdentifier(), kWelcome);
  ContentTextView* text = editor->contentTextView();
  text->setFocus(Qt::OtherFocusReason);
  text->moveCursor(QTextCursor::Start);
  QTest::keyClicks(text, QStringLiteral("Typed here "));
  EXPECT_TRUE(editor->dirty());
  EXPECT_TRUE(viewer->window()->isWindowModified());
  // The viewer's title is the application's name, edited note or not: no "Brimwald*" (which
  // the desktop would show as "Brimwald* — Brimwald").
  EXPECT_EQ(viewer->window()->windowTitle(), QStringLiteral("Brimwald"));
  ASSERT_NE(viewer->window()->windowHandle(), nullptr);
  EXPECT_EQ(viewer->window()->windowHandle()->title(), QStringLiteral("Brimwald"));
  ASSERT_TRUE(waitForIdle());

  quitAndForget();
  ASSERT_EQ(store_->openDatabase(QString::fromLatin1(kPassword)), OpenResult::ok);
  EXPECT_TRUE(storedText(*store_, kWelcome).startsWith(QStringLiteral("Typed here ")));
}

TEST_F(RealWindowsTest, AnImportedTextFileLooksLikeTypedTextAndFollowsTheTextSize) {
  defaults_->set(UserDefaultsKeys::DefaultEntryFontName, QStringLiteral("DejaVuSerif"));
  defaults_->set(UserDefaultsKeys::DefaultEntryFontSize, 15.0);
  ViewerWindowController* viewer = firstLaunch();
  ASSERT_NE(viewer, nullptr);
  const QString path = dir_.filePath(QStringLiteral("plain.txt"));
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("Imported plain text\nwith a second line");
  }
  modal_->answerOpenPanel({path});
  controllerOf(viewer)->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(controllerOf(viewer)));
  ASSERT_TRUE(commands_.perform(QString::fromLatin1(ViewerCommandNames::importFiles)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return listedNotes(viewer) == 3; }, 5000));
  QString imported;
  auto* list = dynamic_cast<NoteListViewController*>(&controllerOf(viewer)->listPane());
  ASSERT_NE(list, nullptr);
  for (const QString& identifier : list->model().noteIdentifiers()) {
    const auto note = store_->noteWithIdentifier(identifier);
    if (note && note->summary.startsWith(QStringLiteral("Imported plain text"))) imported = identifier;
  }
  ASSERT_FALSE(imported.isEmpty());
  selectNotes(viewer, {imported});
  NoteViewController* editor = editorOf(viewer);
  ASSERT_NE(editor, nullptr);
  ASSERT_EQ(editor->representedNoteIdentifier(), imported);

  // A character typed at the end next to the imported ones: both drawn alike.
  ContentTextView* text = editor->contentTextView();
  text->setFocus(Qt::OtherFocusReason);
  text->moveCursor(QTextCursor::End);
  QTest::keyClick(text, Qt::Key_Return);
  QTest::keyClicks(text, QStringLiteral("Typed"));
  const auto drawnFont = [&](int position) {
    QTextCursor cursor(text->document());
    cursor.setPosition(position);
    return cursor.charFormat().font();
  };
  const int typedAt = text->document()->characterCount() - 2;
  const double scale = entryTextScale(defaults_->integer(UserDefaultsKeys::EntryFontSizeConstant)).scale();
  EXPECT_EQ(drawnFont(3).family().toStdString(), "DejaVu Serif");
  EXPECT_DOUBLE_EQ(drawnFont(3).pointSizeF(), 15.0 * scale);
  EXPECT_TRUE(drawnFont(3) == drawnFont(typedAt)) << drawnFont(typedAt).toString().toStdString();
  saveScreenshot(controllerOf(viewer), QStringLiteral("imported-plain-text"));

  // A larger text size enlarges the imported text as it does the typed text.
  defaults_->set(UserDefaultsKeys::EntryFontSizeConstant, qint64(8));
  NotificationCenter::defaultCenter().post(QString::fromLatin1(kEntryTextScaleChangedNotification), this);
  const double larger = entryTextScale(8).scale();
  ASSERT_GT(larger, scale);
  EXPECT_DOUBLE_EQ(drawnFont(3).pointSizeF(), 15.0 * larger);
  EXPECT_TRUE(drawnFont(3) == drawnFont(typedAt)) << drawnFont(typedAt).toString().toStdString();
  EXPECT_TRUE(waitForIdle());
}

}  // namespace
}  // namespace brimwald::test
