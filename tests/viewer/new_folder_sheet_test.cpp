// The new-folder sheet: where the folder goes for each selected folder, the name kept exactly,
// and the new row in the sidebar as soon as the request returns.
#include "ViewerTestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include "kit/ModalRunner.h"
#include "kit/WindowRegistry.h"
#include "viewer/NewFolderViewController.h"
#include "viewer/ViewerCommands.h"
#include "viewer/WindowController.h"

namespace brimwald {
namespace {

using test::ViewerFixture;

// The prompt for every case in which the sheet drops the selection and makes a folder without a
// parent.
const QString kTopLevel = "Enter name for the new folder to be created at the top folder level.";

class NewFolderSheetTest : public ViewerFixture {
 protected:
  // Reads the store again on each call and compares whole names, with no trimming or case folding.
  // Folders that share a name all come back, so a size of 2 means a real duplicate.
  std::vector<Folder> foldersNamed(const QString& name) {
    std::vector<Folder> out;
    for (const Folder& f : store_->allFolders()) {
      if (f.name == name) out.push_back(f);
    }
    return out;
  }
};

TEST_F(NewFolderSheetTest, ParentKeptOnlyForARegularFolder) {
  ASSERT_TRUE(addFolder("Folder-P", "Projects"));
  ASSERT_TRUE(addFolder("Folder-S", "Smart", std::nullopt, FolderType::smart));
  // An empty selected means that no folder is selected. An empty parent means that the new folder
  // must be stored at the top level.
  struct Case {
    std::optional<QString> selected;
    std::optional<QString> parent;
    QString text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, kTopLevel},
      {QString("Folder-P"), QString("Folder-P"), "Enter name for the new folder to be created inside the 'Projects' folder."},
      {QString(HardcodedFolderIdentifiers::all), std::nullopt, kTopLevel},
      {QString(HardcodedFolderIdentifiers::unfiled), std::nullopt, kTopLevel},
      {QString(HardcodedFolderIdentifiers::trash), std::nullopt, kTopLevel},
      {QString("Folder-S"), std::nullopt, kTopLevel},
      {QString("Folder-unknown"), std::nullopt, kTopLevel},
  };
  // Numbers the folders "Made 0" to "Made 6", so each lookup can find only the one just made. The
  // increment sits in the lookup, after the sheet was given the same number.
  int made = 0;
  for (const Case& c : cases) {
    NewFolderViewController sheet(*store_, c.selected);
    EXPECT_EQ(sheet.selectedFolderIdentifier(), c.parent) << c.selected.value_or("none").toStdString();
    EXPECT_EQ(sheet.informationText(), c.text);
    sheet.setFolderName(QString("Made %1").arg(made));
    EXPECT_TRUE(sheet.newFolderAction());
    const auto folders = foldersNamed(QString("Made %1").arg(made++));
    // Stops here unless there is exactly one match, because the checks below index the first
    // element.
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].parentIdentifier, c.parent);
    EXPECT_EQ(folders[0].type, static_cast<qint64>(FolderType::regular));
    EXPECT_TRUE(folders[0].identifier.startsWith("Folder-"));
  }
}

TEST_F(NewFolderSheetTest, NamesAreKeptExactlyAndEmptyNamesAccepted) {
  // "Same" comes twice on purpose: each pass uses a fresh sheet, and the second one must not be
  // refused or merged with the first.
  for (const QString& name : {QString(""), QString("  spaced  "), QString("Same"), QString("Same")}) {
    NewFolderViewController sheet(*store_, std::nullopt);
    sheet.setFolderName(name);
    EXPECT_TRUE(sheet.newFolderAction());
  }
  EXPECT_EQ(foldersNamed("").size(), 1u);
  // An exact match on the padded name fails if the sheet trims it, since "spaced" is a different
  // string.
  EXPECT_EQ(foldersNamed("  spaced  ").size(), 1u);
  const auto same = foldersNamed("Same");
  ASSERT_EQ(same.size(), 2u);
  EXPECT_NE(same[0].identifier, same[1].identifier);
}

TEST_F(NewFolderSheetTest, TheCommandOpensTheSheetOnTheSelectedFolderAndTheRowIsThereAtOnce) {
  ASSERT_TRUE(addFolder("Folder-P", "Projects"));
  ASSERT_TRUE(addFolder("Folder-O", "Older", QString("Folder-P")));  // Projects can be collapsed
  WindowController window(*store_, nullptr, ViewerPanes{nullptr, std::make_unique<test::FakeEditorPane>()});
  window.show();
  // The command performed below is handed no window, so the window is registered and marked as the
  // front one for it to work on.
  WindowRegistry::shared().add(&window);
  WindowRegistry::shared().markFront(&window);
  window.selectFolderWithIdentifier("Folder-P");
  SourceViewController& sidebar = *window.sourceViewController();
  // Folder-P has to start collapsed, or finding it expanded at the end would prove nothing about
  // the command.
  ASSERT_FALSE(sidebar.outlineView()->isExpanded(sidebar.model().indexForIdentifier("Folder-P")));

  auto runner = std::make_shared<ScriptedModalRunner>([](const QString& m) { ADD_FAILURE() << m.toStdString(); });
  ModalRunner::Scope scope(runner);
  // No row count is negative, so the later comparison with 2 also fails if the dialog handler
  // never ran.
  int rowsWhenWritten = -1;
  // Queued before the command is performed, because the handler runs while perform is still under
  // way. It can therefore see the sidebar before control returns to the test.
  runner->answerDialog([&](QDialog& dialog) {
    EXPECT_EQ(dialog.findChild<QLabel*>("informationTextField")->text(),
              "Enter name for the new folder to be created inside the 'Projects' folder.");
    screenshot(dialog, "new-folder-sheet");
    QTest::keyClicks(dialog.findChild<QLineEdit*>("folderNameField"), "Drafts");
    QTest::mouseClick(dialog.findChild<QPushButton*>("createButton"), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible()) << "the sheet closes first";
    // Counted straight after the click, inside the handler: Folder-O was there already, and Drafts
    // makes 2. A row added only after the dialog has returned would leave 1.
    rowsWhenWritten = sidebar.model().rowCount(sidebar.model().indexForIdentifier("Folder-P"));
    return int(QDialog::Accepted);
  });
  EXPECT_TRUE(Commands::shared().perform(ViewerCommandNames::newFolder));
  EXPECT_EQ(runner->dialogCount(), 1);
  EXPECT_EQ(rowsWhenWritten, 2) << "the sidebar shows the folder when the request returns";
  ASSERT_EQ(foldersNamed("Drafts").size(), 1u);
  EXPECT_EQ(foldersNamed("Drafts")[0].parentIdentifier, QString("Folder-P"));
  // What was just made is in sight and selected, and the list shows it.
  EXPECT_TRUE(sidebar.outlineView()->isExpanded(sidebar.model().indexForIdentifier("Folder-P")));
  EXPECT_EQ(window.selectedFolderIdentifier(), foldersNamed("Drafts")[0].identifier);
  EXPECT_EQ(window.listPane().representedFolderIdentifier(), foldersNamed("Drafts")[0].identifier);
  screenshot(window, "new-folder-selected");
  // The registry was given the address of a local window, so the entry has to go before the window
  // is destroyed.
  WindowRegistry::shared().remove(&window);
}

TEST_F(NewFolderSheetTest, AfterAFolderMadeWithReturnTheArrowsMoveInTheSidebar) {
  ASSERT_TRUE(addFolder("Folder-P", "Projects"));
  WindowController window(*store_, nullptr, ViewerPanes{nullptr, std::make_unique<test::FakeEditorPane>()});
  window.show();
  WindowRegistry::shared().add(&window);
  WindowRegistry::shared().markFront(&window);
  window.activateWindow();
  // QApplication::focusWidget() is null while no window of the application is active, so the focus
  // checks depend on this wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  window.selectFolderWithIdentifier("Folder-P");
  window.listPane().focus();  // the focus somewhere else than the sidebar

  auto runner = std::make_shared<ScriptedModalRunner>([](const QString& m) { ADD_FAILURE() << m.toStdString(); });
  ModalRunner::Scope scope(runner);
  runner->answerDialog([&](QDialog& dialog) {
    dialog.show();  // the default button answers Return only while it is shown
    auto* field = dialog.findChild<QLineEdit*>("folderNameField");
    QTest::keyClicks(field, "Drafts");
    QTest::keyClick(field, Qt::Key_Return);
    // Hands back what Return made of the dialog instead of a fixed Accepted, so a Return that did
    // not press the default button is not passed off as success.
    return dialog.result();
  });
  EXPECT_TRUE(Commands::shared().perform(ViewerCommandNames::newFolder));
  ASSERT_EQ(foldersNamed("Drafts").size(), 1u);
  // The arrow key below starts from the selected row, so the test ends here if that row is not the
  // new folder.
  ASSERT_EQ(window.selectedFolderIdentifier(), foldersNamed("Drafts")[0].identifier);
  // The dialog was really shown this time and may have taken the activation, so the window is made
  // active again before the focus is read.
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QTreeView* outline = window.sourceViewController()->outlineView();
  // The focus was put in the list pane before the command, so finding it in the sidebar shows that
  // making the folder moved it there.
  EXPECT_EQ(QApplication::focusWidget(), outline);
  // Up from the new folder is its parent, the row above it.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
  EXPECT_EQ(window.selectedFolderIdentifier(), QString("Folder-P"));
  WindowRegistry::shared().remove(&window);
}

}  // namespace
}  // namespace brimwald
