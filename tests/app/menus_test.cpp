// Windows and menus: the folder of a new note, one window per note, the validation of every
// shell command (also with the covers showing and with the preferences window in front), the
// Move to and Copy to submenus, and moving a note shown in a note window.
#include "AppTestSupport.h"

#include "store/Identifiers.h"

#include <QListWidget>
#include <QMenu>
#include <QPointer>

namespace brimwald::test {
namespace {

class PreferencesFactory : public AppWindowFactory {
 public:
  QWidget* makePreferencesWindow(AppDelegate&) override {
    auto* window = new QWidget;
    window->setWindowTitle(QStringLiteral("Preferences"));
    window->resize(400, 300);
    return window;
  }
};

const QString kRegular = QStringLiteral("Folder-0F1C2B3A-0000-4000-8000-000000000001");
const QString kChild = QStringLiteral("Folder-0F1C2B3A-0000-4000-8000-000000000002");
const QString kSmart = QStringLiteral("Folder-0F1C2B3A-0000-4000-8000-000000000003");
const QString kAll = QString::fromLatin1(HardcodedFolderIdentifiers::all);
const QString kUnfiled = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
const QString kTrash = QString::fromLatin1(HardcodedFolderIdentifiers::trash);
const QString kWelcome = QString::fromLatin1(HardcodedNoteIdentifiers::welcome);

class MenusTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
    launch(std::make_shared<PreferencesFactory>());
    ASSERT_TRUE(addFolders({Folder(kRegular, QStringLiteral("Projects"), std::nullopt, FolderType::regular),
                            Folder(kChild, QStringLiteral("archive"), kRegular, FolderType::regular),
                            Folder(kSmart, QStringLiteral("Smart"), std::nullopt, FolderType::smart)}));
    QCoreApplication::processEvents();
    ASSERT_TRUE(waitForIdle());
  }
  void TearDown() override {
    waitForIdle();
    AppFixture::TearDown();
  }

  ViewerWindowController* viewer(int index) {
    ViewerWindowController* window = app_->viewerWindowControllers().at(size_t(index));
    EXPECT_TRUE(QTest::qWaitFor([&] { return listedNotes(window) >= 0; }, 5000));
    return window;
  }
  ViewerWindowController* front(ViewerWindowController* window) {
    registry_.markFront(window->window());
    return window;
  }
  bool enabled(const char* command) {
    CommandState state;
    return app_->validateMenuItem(QString::fromLatin1(command), state);
  }
  QStringList titles(QMenu* menu) {
    QStringList out;
    for (QAction* action : menu->actions()) out << action->text();
    return out;
  }
};

TEST_F(MenusTest, FolderOfANewNote) {
  ViewerWindowController* first = viewer(0);
  struct Case {
    QString selected;
    QString expected;
  };
  for (const Case& c : {Case{kRegular, kRegular}, Case{kUnfiled, kUnfiled}, Case{kAll, kUnfiled},
                        Case{kSmart, kUnfiled}, Case{kTrash, kUnfiled}, Case{kChild, kChild}}) {
    first->selectFolderWithIdentifier(c.selected);
    ASSERT_EQ(first->selectedFolderIdentifier(), c.selected);
    EXPECT_EQ(app_->figureDefaultFolderIdentifierForNewNote(), c.expected) << c.selected.toStdString();
  }

  // A note window in front does not count; the viewer behind decides.
  first->selectFolderWithIdentifier(kRegular);
  app_->openWindowForNoteWithIdentifier(kWelcome);
  ASSERT_EQ(app_->noteWindowControllers().size(), 1u);
  registry_.markFront(app_->noteWindowControllers().front()->window());
  EXPECT_EQ(app_->figureDefaultFolderIdentifierForNewNote(), kRegular);

  // Of two viewers, the one nearer the front decides.
  app_->newViewerWindowAction();
  ViewerWindowController* second = viewer(1);
  second->selectFolderWithIdentifier(kUnfiled);
  front(second);
  EXPECT_EQ(app_->figureDefaultFolderIdentifierForNewNote(), kUnfiled);
  front(first);
  EXPECT_EQ(app_->figureDefaultFolderIdentifierForNewNote(), kRegular);

  // New note: in the front viewer's editor, or in a note window when the option is off.
  app_->newNoteAction();
  // The viewer stores the new, empty note at once and shows it in its editor.
  NoteViewController* editor = editorOf(first);
  ASSERT_NE(editor, nullptr);
  const auto made = editor->representedNoteIdentifier();
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(editor->folderIdentifier(), kRegular);
  EXPECT_EQ(store_->noteWithIdentifier(*made)->folderIdentifier, kRegular);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return controllerOf(first)->editorPaneKind() == WindowController::EditorPaneKind::editor; }, 5000));
  EXPECT_EQ(app_->noteWindowControllers().size(), 1u);
  defaults_->set(UserDefaultsKeys::CreateNotesInViewerWindow, false);
  app_->newNoteAction();
  EXPECT_EQ(app_->noteWindowControllers().size(), 2u);
  EXPECT_TRUE(registry_.identifier(app_->noteWindowControllers().back()->window()).startsWith(newNoteWindowIdentifierPrefix));

  // Closing the viewers leaves only the note windows: a new note opens a note window.
  defaults_->set(UserDefaultsKeys::CreateNotesInViewerWindow, true);
  second->window()->close();
  first->window()->close();
  EXPECT_TRUE(app_->viewerWindowControllers().empty());
  app_->newNoteAction();
  EXPECT_EQ(app_->noteWindowControllers().size(), 3u);
}

TEST_F(MenusTest, TheSameNoteTwiceGivesOneWindowAndANewNoteWindowIsRenamedOnSave) {
  app_->openWindowForNoteWithIdentifier(kWelcome);
  app_->openWindowForNoteWithIdentifier(kWelcome);
  ASSERT_EQ(app_->noteWindowControllers().size(), 1u);
  EXPECT_EQ(registry_.identifier(app_->noteWindowControllers().front()->window()), noteWindowIdentifierPrefix + kWelcome);

  defaults_->set(UserDefaultsKeys::CreateNotesInViewerWindow, false);
  app_->newNoteAction();
  auto* window = dynamic_cast<NoteWindow*>(app_->noteWindowControllers().back());
  ASSERT_NE(window, nullptr);
  window->editor()->contentTextView()->insertPlainText(QStringLiteral("A new note"));
  window->saveNote();
  const auto saved = window->representedNoteIdentifier();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(registry_.identifier(window), noteWindowIdentifierPrefix + *saved);
  EXPECT_EQ(store_->noteWithIdentifier(*saved)->folderIdentifier, kUnfiled);
  saveScreenshot(window, QStringLiteral("note-window"));
}

TEST_F(MenusTest, ValidationTable) {
  ViewerWindowController* first = viewer(0);
  first->selectFolderWithIdentifier(kAll);
  front(first);
  using namespace AppCommands;
  const std::vector<const char*> always = {openPreferencesWindow, checkForUpdates, showHelp, sendFeedback,
                                           debugFile,             debugLogging,    changePrivacyShieldMode, migrate};
  const std::vector<const char*> selection = {moveToFolder, copyToFolder, printInfo, print};
  for (const char* command : always) EXPECT_TRUE(enabled(command)) << command;
  EXPECT_TRUE(enabled(newNote));
  EXPECT_TRUE(enabled(newViewerWindow));
  EXPECT_TRUE(enabled(changeEncryptionPassword));
  EXPECT_FALSE(enabled("someOtherAction"));

  // A viewer in front without a selection: no move, copy or print.
  selectNotes(first, QStringList());
  for (const char* command : selection) EXPECT_FALSE(enabled(command)) << command;
  selectNotes(first, {kWelcome, QString::fromLatin1(HardcodedNoteIdentifiers::welcomeBenefits)});
  ASSERT_EQ(first->selectedNoteIdentifiers().size(), 2);
  for (const char* command : selection) EXPECT_TRUE(enabled(command)) << command;

  // The Trash in the front-most viewer: no new note while notes are made in the viewer.
  first->selectFolderWithIdentifier(kTrash);
  EXPECT_FALSE(enabled(newNote));
  defaults_->set(UserDefaultsKeys::CreateNotesInViewerWindow, false);
  EXPECT_TRUE(enabled(newNote));
  defaults_->set(UserDefaultsKeys::CreateNotesInViewerWindow, true);
  first->selectFolderWithIdentifier(kAll);
  selectNotes(first, {kWelcome});

  // The preferences window in front of a viewer with a selection.
  app_->openPreferencesWindowAction();
  QWidget* preferences = app_->preferencesWindow();
  ASSERT_NE(preferences, nullptr);
  registry_.markFront(preferences);
  for (const char* command : selection) EXPECT_FALSE(enabled(command)) << command;
  app_->menuNeedsUpdate(app_->moveToMenu());
  EXPECT_EQ(titles(app_->moveToMenu()), QStringList{QStringLiteral("(no selected note)")});
  EXPECT_EQ(titles(app_->copyToMenu()), QStringList{QStringLiteral("(no selected note)")});
  EXPECT_EQ(preferences, app_->preferencesWindow());  // the same window every time
  front(first);

  // The covers showing.
  app_->setPrivacyShieldModeEnabled(true);
  app_->showPrivacyShields();
  for (const char* command : always) EXPECT_TRUE(enabled(command)) << command;
  for (const char* command : selection) EXPECT_FALSE(enabled(command)) << command;
  EXPECT_FALSE(enabled(newNote));
  EXPECT_FALSE(enabled(newViewerWindow));
  EXPECT_FALSE(enabled(changeEncryptionPassword));
  app_->menuNeedsUpdate(app_->copyToMenu());
  EXPECT_EQ(titles(app_->moveToMenu()), QStringList{QStringLiteral("(no selected note)")});

  // The lock item's title, and the debug item's check mark.
  CommandState state;
  app_->validateMenuItem(QString::fromLatin1(changePrivacyShieldMode), state);
  EXPECT_EQ(state.title, QStringLiteral("Unlock Notes"));
  app_->hidePrivacyShields();
  app_->setPrivacyShieldModeEnabled(false);
  app_->validateMenuItem(QString::fromLatin1(changePrivacyShieldMode), state);
  EXPECT_EQ(state.title, QString::fromUtf8("Lock Notes…"));
  app_->validateMenuItem(QString::fromLatin1(debugLogging), state);
  EXPECT_EQ(state.checked, false);
  app_->debugLoggingAction();
  app_->validateMenuItem(QString::fromLatin1(debugLogging), state);
  EXPECT_EQ(state.checked, true);
  EXPECT_EQ(app_->debugMenuItem()->text(), QStringLiteral("Debug (Log File Enabled)"));
  EXPECT_EQ(engine().logMode(), Cloud::LogMode::concise);
  app_->debugLoggingAction();
  EXPECT_EQ(app_->debugMenuItem()->text(), QStringLiteral("Debug"));
  EXPECT_EQ(engine().logMode(), Cloud::LogMode::none);
}

TEST_F(MenusTest, OpeningEitherSubmenuRebuildsBothAndMovesTheSelection) {
  ViewerWindowController* first = viewer(0);
  first->selectFolderWithIdentifier(kAll);
  selectNotes(first, {kWelcome});
  front(first);
  app_->menuNeedsUpdate(app_->copyToMenu());
  // Kind, then name: Unfiled, Projects (with its subfolder), Trash; never All or smart folders.
  EXPECT_EQ(titles(app_->moveToMenu()),
            (QStringList{QStringLiteral("Unfiled"), QStringLiteral("Projects"), QStringLiteral("Trash")}));
  EXPECT_EQ(titles(app_->copyToMenu()), titles(app_->moveToMenu()));
  // A folder with subfolders heads its own submenu: it can be chosen too.
  QMenu* projects = app_->moveToMenu()->actions().at(1)->menu();
  ASSERT_NE(projects, nullptr);
  EXPECT_EQ(titles(projects), (QStringList{QStringLiteral("Projects"), QString(), QStringLiteral("archive")}));
  saveScreenshot(first->window(), QStringLiteral("viewer-selection"));

  // Choosing a folder through the command moves the selected notes, into a subfolder or into
  // the folder that holds it.
  QAction* archive = projects->actions().at(2);
  commands_.validateMenu(projects);
  EXPECT_TRUE(archive->isEnabled());
  archive->trigger();
  EXPECT_EQ(store_->noteWithIdentifier(kWelcome)->folderIdentifier, kChild);
  ASSERT_TRUE(QTest::qWaitFor([&] { return first->selectedNoteIdentifiers() == QStringList{kWelcome}; }, 5000));
  projects->actions().at(0)->trigger();
  EXPECT_EQ(store_->noteWithIdentifier(kWelcome)->folderIdentifier, kRegular);

  // Copy.
  const qint64 before = store_->noteCountInFolder(kChild);
  app_->moveOrCopySelectedNotes(kChild, false);
  EXPECT_EQ(store_->noteCountInFolder(kChild), before + 1);
  EXPECT_EQ(store_->noteWithIdentifier(kWelcome)->folderIdentifier, kRegular);
}

TEST_F(MenusTest, MoveToWithANoteWindowInFrontGoesThroughItsEditor) {
  app_->openWindowForNoteWithIdentifier(kWelcome);
  auto* window = dynamic_cast<NoteWindow*>(app_->noteWindowControllers().front());
  ASSERT_NE(window, nullptr);
  registry_.markFront(window);
  EXPECT_TRUE(enabled(AppCommands::moveToFolder));
  app_->menuNeedsUpdate(app_->moveToMenu());
  EXPECT_EQ(titles(app_->moveToMenu()).size(), 3);

  const QString original = store_->noteWithIdentifier(kWelcome)->folderIdentifier;
  app_->moveOrCopySelectedNotes(original, true);  // the same folder changes nothing
  EXPECT_FALSE(window->editor()->dirty());
  app_->moveOrCopySelectedNotes(kRegular, true);
  EXPECT_TRUE(window->editor()->dirty());
  EXPECT_EQ(store_->noteWithIdentifier(kWelcome)->folderIdentifier, original);  // with the next save
  app_->saveAllOpenNotes();
  EXPECT_EQ(store_->noteWithIdentifier(kWelcome)->folderIdentifier, kRegular);
}

TEST_F(MenusTest, APhotoWindowReplacesThePreviousOneAndTakesTheFrameOnlyOnce) {
  QPointer<QWidget> first = new QWidget;
  app_->openPhotoWindow(first, QRect(10, 20, 300, 200));
  EXPECT_EQ(app_->photoWindow(), first.data());
  EXPECT_EQ(first->geometry().size(), QSize(300, 200));
  EXPECT_TRUE(defaults_->boolValue(UserDefaultsKeys::UsePhotoWindowAutoSaveName));
  QPointer<QWidget> second = new QWidget;
  second->resize(500, 400);
  app_->openPhotoWindow(second, QRect(10, 20, 300, 200));
  // The first one is closed (and goes), not left open without an owner.
  EXPECT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, 2000));
  EXPECT_EQ(app_->photoWindow(), second.data());
  EXPECT_EQ(second->size(), QSize(500, 400));
  app_->closePhotoViewer();
  EXPECT_EQ(app_->photoWindow(), nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return second.isNull(); }, 2000));
}

}  // namespace
}  // namespace brimwald::test
