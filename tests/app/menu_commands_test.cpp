// The commands of the menus reached from the real windows with keys and the mouse: no menu item
// that no window answers, the shared Delete command in the sidebar and the note list, the Edit
// menu from the editor's own history (also opened from the keyboard), Bold on the default font,
// Find, Close and Escape for every kind of window, the folder and note menus, and About.
#include "AppTestSupport.h"

#include "app/DesktopServices.h"
#include "app/PrefsWindowController.h"
#include "editor/FontManager.h"
#include "editor/PhotoWindowController.h"
#include "store/Identifiers.h"
#include "viewer/SourceOutlineModel.h"
#include "viewer/ViewerCommands.h"

#include <QActionGroup>
#include <QMenu>
#include <QMultiMap>
#include <QMenuBar>
#include <QPointer>
#include <QTreeView>

#include <functional>
#include <set>

namespace brimwald::test {
namespace {

const QString kProjects = QStringLiteral("Folder-0F1C2B3A-0000-4000-8000-0000000000A1");
const QString kArchive = QStringLiteral("Folder-0F1C2B3A-0000-4000-8000-0000000000A2");
const QString kLetters = QStringLiteral("Folder-0F1C2B3A-0000-4000-8000-0000000000A3");
const QString kAll = QString::fromLatin1(HardcodedFolderIdentifiers::all);
const QString kUnfiled = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
const QString kTrash = QString::fromLatin1(HardcodedFolderIdentifiers::trash);
const QString kWelcome = QString::fromLatin1(HardcodedNoteIdentifiers::welcome);
const QString kBenefits = QString::fromLatin1(HardcodedNoteIdentifiers::welcomeBenefits);

namespace S = StandardCommands;

class MenuCommandsTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
    launch();
    ASSERT_TRUE(addFolders({Folder(kProjects, QStringLiteral("Projects"), std::nullopt, FolderType::regular),
                            Folder(kArchive, QStringLiteral("Archive"), kProjects, FolderType::regular),
                            Folder(kLetters, QStringLiteral("Letters"), std::nullopt, FolderType::regular)}));
    ASSERT_EQ(app_->viewerWindowControllers().size(), 1u);
    viewer_ = app_->viewerWindowControllers().front();
    ASSERT_TRUE(QTest::qWaitFor([&] { return listedNotes(viewer_) == 2; }, 5000));
    ASSERT_TRUE(waitForIdle());
    activate(viewer_->window());
  }
  void TearDown() override {
    waitForIdle();
    AppFixture::TearDown();
  }

  static void activate(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  }
  static void focus(QWidget* widget) {
    widget->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return widget->hasFocus(); }, 2000));
  }
  WindowController* controller() const { return controllerOf(viewer_); }
  QTreeView* outline() const { return controller()->sourceViewController()->outlineView(); }
  NoteListViewController* list() const { return dynamic_cast<NoteListViewController*>(&controller()->listPane()); }
  QAction* action(const char* command) { return commands_.action(QString::fromLatin1(command)); }
  // The menu's items as the user sees them after it was validated for opening.
  static QMenu* opened(QMenu* menu) {
    emit menu->aboutToShow();
    return menu;
  }
  static QAction* itemTitled(QMenu* menu, const QString& title) {
    for (QAction* item : menu->actions()) {
      if (item->text().section(QLatin1Char('\t'), 0, 0) == title) return item;
    }
    return nullptr;
  }
  bool isFolderShown(const QString& identifier) const {
    return controller()->sourceViewController()->model().indexForIdentifier(identifier).isValid();
  }

  ViewerWindowController* viewer_ = nullptr;
};

// Every item of every menu performs a command that some window answers in some state, or opens
// a submenu: no item is dead everywhere. The exclusive choices are radio items.
TEST_F(MenuCommandsTest, EveryMenuItemIsACommandSomeWindowAnswers) {
  selectNotes(viewer_, {kWelcome});
  app_->menuNeedsUpdate(app_->moveToMenu());
  // Every item of the menu bar, by the command it performs ("" for none).
  QMultiMap<QString, QString> items;
  const std::function<void(QMenu*)> walk = [&](QMenu* menu) {
    for (QAction* item : menu->actions()) {
      if (item->isSeparator()) continue;
      if (item->menu()) walk(item->menu());
      else items.insert(Commands::commandOf(item), menu->title() + " > " + item->text());
    }
  };
  for (QAction* top : static_cast<QMainWindow*>(viewer_->window())->menuBar()->actions()) walk(top->menu());

  std::set<QString> answered;
  const auto collect = [&] {
    for (const QString& command : items.uniqueKeys()) {
      if (!command.isEmpty() && commands_.target(command)) answered.insert(command);
    }
  };
  // The sidebar on a regular folder, the list with a note, the search field, the editor's text,
  // then a note window's text.
  controller()->selectFolderWithIdentifier(kProjects);
  focus(outline());
  collect();
  controller()->selectFolderWithIdentifier(kAll);
  selectNotes(viewer_, {kWelcome});
  focus(list()->listView());
  collect();
  focus(list()->searchField());
  collect();
  focus(editorOf(viewer_)->contentTextView());
  collect();
  app_->openWindowForNoteWithIdentifier(kBenefits);
  ASSERT_EQ(app_->noteWindowControllers().size(), 1u);
  activate(app_->noteWindowControllers().front()->window());
  focus(editorOf(app_->noteWindowControllers().front())->contentTextView());
  collect();
  activate(viewer_->window());

  QStringList dead;
  for (auto it = items.cbegin(); it != items.cend(); ++it) {
    if (!answered.count(it.key())) dead << it.value();
  }
  EXPECT_TRUE(dead.isEmpty()) << dead.join(", ").toStdString();

  for (const QList<int>& choice : {QList<int>{0, 1, 2}, QList<int>{100, 101}}) {
    QActionGroup* group = commands_.action(sortCommandName(choice.first()))->actionGroup();
    ASSERT_NE(group, nullptr);
    EXPECT_TRUE(group->isExclusive());
    for (int tag : choice) EXPECT_EQ(commands_.action(sortCommandName(tag))->actionGroup(), group);
  }
  // Choosing another sort field moves the one radio mark.
  QMenu* sortBy = app_->viewMenu()->findChild<QMenu*>(QStringLiteral("sortByMenu"));
  ASSERT_NE(sortBy, nullptr);
  opened(sortBy);
  EXPECT_TRUE(commands_.action(sortCommandName(1))->isChecked());
  commands_.action(sortCommandName(2))->trigger();
  opened(sortBy);
  EXPECT_TRUE(commands_.action(sortCommandName(2))->isChecked());
  EXPECT_FALSE(commands_.action(sortCommandName(1))->isChecked());
  EXPECT_EQ(controller()->listPane().selectedSortField(), SortField::summary);
}

// Delete and Backspace in the sidebar ask about a regular folder and delete it when confirmed;
// All, Unfiled and the Trash are refused without a question.
TEST_F(MenuCommandsTest, TheSidebarsDeleteKeysDeleteARegularFolderAfterTheQuestion) {
  struct Case {
    QString folder;
    Qt::Key key;
    std::optional<int> answer;  // none: no question may come
    bool gone;
  };
  const Case cases[] = {
      {kAll, Qt::Key_Delete, std::nullopt, false},
      {kUnfiled, Qt::Key_Backspace, std::nullopt, false},
      {kTrash, Qt::Key_Delete, std::nullopt, false},
      {kLetters, Qt::Key_Backspace, kAlertSecondButtonReturn, false},
      {kProjects, Qt::Key_Delete, kAlertFirstButtonReturn, true},
  };
  for (const Case& c : cases) {
    controller()->selectFolderWithIdentifier(c.folder);
    focus(outline());
    const size_t asked = modal_->shownAlerts().size();
    if (c.answer) modal_->answerAlert(*c.answer, false, QStringLiteral("Delete the folder"));
    QTest::keyClick(outline(), c.key);
    EXPECT_EQ(modal_->shownAlerts().size(), asked + (c.answer ? 1 : 0)) << c.folder.toStdString();
    EXPECT_EQ(store_->folderWithIdentifier(c.folder).has_value(), !c.gone) << c.folder.toStdString();
  }
  // The question named the folder and the one below it; both went, the outline follows.
  EXPECT_TRUE(modal_->shownAlerts().back().message.contains(QStringLiteral("'Projects' containing 1 subfolder")));
  EXPECT_FALSE(store_->folderWithIdentifier(kArchive).has_value());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !isFolderShown(kProjects) && !isFolderShown(kArchive); }, 5000));
  EXPECT_TRUE(isFolderShown(kLetters));
}

// The folder menu offers New Folder, Rename and Delete Folder, enabled as the commands are.
TEST_F(MenuCommandsTest, TheFolderMenuIsTheSameCommands) {
  struct Case {
    QString folder;
    bool rename;
    bool remove;
  };
  for (const Case& c : {Case{kAll, false, false}, Case{kUnfiled, true, false}, Case{kTrash, false, false},
                        Case{kLetters, true, true}}) {
    controller()->selectFolderWithIdentifier(c.folder);
    QMenu menu;
    SourceViewController::buildFolderContextMenu(&menu, outline());
    opened(&menu);
    EXPECT_TRUE(itemTitled(&menu, QStringLiteral("New Folder"))->isEnabled()) << c.folder.toStdString();
    EXPECT_EQ(itemTitled(&menu, QStringLiteral("Rename"))->isEnabled(), c.rename) << c.folder.toStdString();
    EXPECT_EQ(itemTitled(&menu, QStringLiteral("Delete Folder"))->isEnabled(), c.remove) << c.folder.toStdString();
  }
  // Rename edits the row in place; Delete Folder asks as the key does.
  QMenu menu;
  SourceViewController::buildFolderContextMenu(&menu, outline());
  opened(&menu);
  itemTitled(&menu, QStringLiteral("Rename"))->trigger();
  auto* nameEditor = outline()->findChild<QLineEdit*>(QStringLiteral("folderNameEditor"));
  ASSERT_NE(nameEditor, nullptr);
  EXPECT_EQ(nameEditor->text(), QStringLiteral("Letters"));
  QTest::keyClick(nameEditor, Qt::Key_Escape);
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("'Letters'"));
  itemTitled(&menu, QStringLiteral("Delete Folder"))->trigger();
  EXPECT_FALSE(store_->folderWithIdentifier(kLetters).has_value());
}

// Backspace in the note list moves the selected notes to the Trash after the question; the
// note menu moves notes into a folder that holds others, the folder itself heading its submenu.
TEST_F(MenuCommandsTest, TheListsKeysAndNoteMenuDeleteAndMoveNotes) {
  selectNotes(viewer_, {kWelcome, kBenefits});
  app_->menuNeedsUpdate(app_->moveToMenu());
  EXPECT_NE(itemTitled(opened(app_->moveToMenu()), QStringLiteral("Trash")), nullptr);
  focus(list()->listView());
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("Delete the 2 selected notes?"));
  QTest::keyClick(list()->listView(), Qt::Key_Backspace);
  EXPECT_EQ(store_->noteWithIdentifier(kWelcome)->folderIdentifier, kTrash);
  EXPECT_EQ(store_->noteWithIdentifier(kBenefits)->folderIdentifier, kTrash);

  // From the Trash, through the note menu, into Projects (which holds Archive).
  controller()->selectFolderWithIdentifier(kTrash);
  ASSERT_TRUE(QTest::qWaitFor([&] { return listedNotes(viewer_) == 2; }, 5000));
  selectNotes(viewer_, {kWelcome});
  QMenu menu;
  list()->buildNoteContextMenu(&menu);
  opened(&menu);
  // Deleting is no command in the Trash.
  EXPECT_FALSE(itemTitled(&menu, QStringLiteral("Delete"))->isEnabled());
  QMenu* moveTo = menu.findChild<QMenu*>(QStringLiteral("contextMoveToMenu"));
  ASSERT_NE(moveTo, nullptr);
  // The notes are in the Trash already: neither Move to offers it.
  EXPECT_EQ(itemTitled(opened(moveTo), QStringLiteral("Trash")), nullptr);
  app_->menuNeedsUpdate(app_->moveToMenu());
  EXPECT_EQ(itemTitled(opened(app_->moveToMenu()), QStringLiteral("Trash")), nullptr);
  EXPECT_NE(itemTitled(opened(app_->moveToMenu()), QStringLiteral("Projects")), nullptr);
  QAction* projectsItem = itemTitled(opened(moveTo), QStringLiteral("Projects"));
  ASSERT_NE(projectsItem, nullptr);
  ASSERT_NE(projectsItem->menu(), nullptr);
  QMenu* projects = opened(projectsItem->menu());
  QAction* itself = projects->actions().value(0);
  ASSERT_NE(itself, nullptr);
  EXPECT_EQ(itself->text(), QStringLiteral("Projects"));
  EXPECT_TRUE(itself->isEnabled());
  itself->trigger();
  EXPECT_EQ(store_->noteWithIdentifier(kWelcome)->folderIdentifier, kProjects);
}

// The Edit menu is validated from the focused text view's own history, whether it opens with
// the mouse or with the menu bar holding the keyboard (Alt).
TEST_F(MenuCommandsTest, TheEditMenuFollowsTheEditorsOwnHistory) {
  selectNotes(viewer_, {kWelcome});
  ContentTextView* text = editorOf(viewer_)->contentTextView();
  focus(text);
  text->moveCursor(QTextCursor::Start);
  QTest::keyClicks(text, QStringLiteral("Typed "));
  for (bool keyboard : {false, true}) {
    if (keyboard) focus(static_cast<QMainWindow*>(viewer_->window())->menuBar());
    opened(app_->editMenu());
    EXPECT_TRUE(action(S::undo)->isEnabled()) << keyboard;
    EXPECT_EQ(action(S::undo)->text(), QStringLiteral("Undo Typing")) << keyboard;
    EXPECT_FALSE(action(S::redo)->isEnabled()) << keyboard;
    EXPECT_TRUE(action(S::selectAll)->isEnabled()) << keyboard;
  }
  focus(text);
  // Edit > Undo takes the typing back; Redo names it.
  action(S::undo)->trigger();
  EXPECT_FALSE(text->textStorage().string().startsWith(QStringLiteral("Typed ")));
  opened(app_->editMenu());
  EXPECT_EQ(action(S::redo)->text(), QStringLiteral("Redo Typing"));
  // Edit > Delete removes the selection from the text.
  text->setSelectedRange({0, 7});
  const QString after = text->textStorage().string().mid(7);
  opened(app_->editMenu());
  EXPECT_TRUE(action(S::cut)->isEnabled());
  action(S::deleteSelection)->trigger();
  EXPECT_EQ(text->textStorage().string(), after);
  // In a plain field the titles are the plain ones again.
  focus(list()->searchField());
  opened(app_->editMenu());
  EXPECT_EQ(action(S::undo)->text(), QStringLiteral("Undo"));
}

// Ctrl+B bolds a selection in the default font "Sans Serif" (the family it stands for has a bold
// face) and Ctrl+Z takes it back; the popover names the family.
TEST_F(MenuCommandsTest, CtrlBBoldsTheDefaultFontAndCtrlZTakesItBack) {
  defaults_->set(QStringLiteral("UnboldFirstLineOfText"), true);
  QTest::keyClick(viewer_->window(), Qt::Key_N, Qt::ControlModifier);
  NoteViewController* editor = editorOf(viewer_);
  ASSERT_TRUE(QTest::qWaitFor([&] { return editor->contentTextView()->hasFocus(); }, 5000));
  ContentTextView* text = editor->contentTextView();
  Font sans;
  sans.family = QStringLiteral("Sans Serif");
  sans.pointSize = 14;
  Attributes typing = text->typingAttributes();
  typing.font = sans;
  text->setTypingAttributes(typing);
  QTest::keyClicks(text, QStringLiteral("Plain words"));
  QTest::keyClick(text, Qt::Key_A, Qt::ControlModifier);
  ASSERT_EQ(text->selectedRange().length, 11);

  QTest::keyClick(text, Qt::Key_B, Qt::ControlModifier);
  const std::optional<Font> bold = text->textStorage().attributesAt(0).font;
  ASSERT_TRUE(bold);
  EXPECT_TRUE(bold->isBold());
  EXPECT_EQ(bold->family, FontManager::shared().resolvedFamily(QStringLiteral("Sans Serif")));
  EXPECT_FALSE(bold->face.isEmpty());
  EXPECT_EQ(text->textStorage().attributesAt(10).font, bold);
  opened(app_->editMenu());
  EXPECT_EQ(action(S::undo)->text(), QStringLiteral("Undo Set Font"));
  opened(app_->formatMenu());
  EXPECT_TRUE(action(S::toggleBold)->isChecked());

  QTest::keyClick(text, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(text->textStorage().attributesAt(0).font, sans);
  // Italic and Underline toggle the same way.
  text->setSelectedRange({0, 5});
  QTest::keyClick(text, Qt::Key_I, Qt::ControlModifier);
  QTest::keyClick(text, Qt::Key_U, Qt::ControlModifier);
  EXPECT_TRUE(text->textStorage().attributesAt(0).font->italic);
  EXPECT_EQ(text->textStorage().attributesAt(0).underline, UnderlineStyle::Single);
  EXPECT_EQ(text->textStorage().attributesAt(6).underline, UnderlineStyle::None);
  EXPECT_TRUE(editor->dirty());
}

// Ctrl+F puts the keyboard into the front viewer's search field.
TEST_F(MenuCommandsTest, FindGoesToTheSearchField) {
  selectNotes(viewer_, {kWelcome});
  focus(editorOf(viewer_)->contentTextView());
  QTest::keyClick(viewer_->window(), Qt::Key_F, Qt::ControlModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return list()->searchField()->hasFocus(); }, 2000));
}

// Ctrl+W closes every kind of window; Escape closes the preferences and the attachment viewer.
TEST_F(MenuCommandsTest, CloseAndEscapeCloseEveryKindOfWindow) {
  struct Case {
    const char* name;
    std::function<QWidget*()> open;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  };
  const auto preferences = [this] {
    app_->openPreferencesWindowAction();
    return app_->preferencesWindow();
  };
  const auto attachments = [this] {
    app_->openPhotoWindow(new PhotoWindowController, QRect(50, 50, 400, 300));
    return app_->photoWindow();
  };
  const auto noteWindow = [this]() -> QWidget* {
    app_->openWindowForNoteWithIdentifier(kWelcome);
    return app_->noteWindowControllers().empty() ? nullptr : app_->noteWindowControllers().front()->window();
  };
  const Case cases[] = {
      {"note window", noteWindow, Qt::Key_W, Qt::ControlModifier},
      {"preferences", preferences, Qt::Key_W, Qt::ControlModifier},
      {"preferences", preferences, Qt::Key_Escape, Qt::NoModifier},
      {"attachment viewer", attachments, Qt::Key_W, Qt::ControlModifier},
      {"attachment viewer", attachments, Qt::Key_Escape, Qt::NoModifier},
      {"viewer", [this] { return viewer_->window(); }, Qt::Key_W, Qt::ControlModifier},
  };
  for (const Case& c : cases) {
    QPointer<QWidget> window = c.open();
    ASSERT_NE(window, nullptr) << c.name;
    activate(window);
    QTest::keyClick(window->focusWidget() ? window->focusWidget() : window.data(), c.key, c.modifiers);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window || !window->isVisible(); }, 2000)) << c.name;
  }
  EXPECT_TRUE(app_->noteWindowControllers().empty());
  EXPECT_TRUE(app_->viewerWindowControllers().empty());
}

// Help > About Brimwald names the application and its version.
TEST_F(MenuCommandsTest, AboutNamesTheApplicationAndItsVersion) {
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("Brimwald"));
  QAction* about = itemTitled(opened(app_->helpMenu()), QStringLiteral("About Brimwald"));
  ASSERT_NE(about, nullptr);
  ASSERT_TRUE(about->isEnabled());
  about->trigger();
  ASSERT_FALSE(modal_->shownAlerts().empty());
  EXPECT_TRUE(modal_->shownAlerts().back().informative.contains(applicationShortVersion()));
}

}  // namespace
}  // namespace brimwald::test
