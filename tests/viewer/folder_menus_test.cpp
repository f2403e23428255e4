// Folder menus: nested and indented, in menu order, fixed folders and orphans.

#include "ViewerTestSupport.h"

#include <QAction>
#include <QMenu>

#include "store/Identifiers.h"
#include "viewer/FolderMenus.h"

namespace brimwald::test {
namespace {

// Menus are turned into strings so that order, separators and nesting can be compared in one
// expectation.
class FolderMenusTest : public ViewerFixture {
 protected:
  // "title" per item, "-" per separator, "title>" for an item with a submenu, followed by its
  // items in brackets.
  static QStringList describe(const QMenu& menu) {
    QStringList out;
    for (QAction* action : menu.actions()) {
      if (action->isSeparator()) {
        out << "-";
      } else if (action->menu()) {
        // Calls itself for the submenu, so any depth is written out: Projects with two subfolders
        // becomes "Projects>[Projects,-,Alpha,beta]".
        out << action->text() + ">[" + describe(*action->menu()).join(",") + "]";
      } else {
        // The text is kept as it is, including the leading spaces of an indented item.
        out << action->text();
      }
    }
    return out;
  }
  // Covers the top level only. An action without data, such as a plain separator, gives an empty
  // string.
  static QStringList identifiers(const QMenu& menu) {
    QStringList out;
    for (QAction* action : menu.actions()) out << action->data().toString();
    return out;
  }
  // Read from the store, so the expectations do not depend on how the fixed folders are worded.
  QString unfiledName() { return store_->folderWithIdentifier(HardcodedFolderIdentifiers::unfiled)->name; }
  QString trashName() { return store_->folderWithIdentifier(HardcodedFolderIdentifiers::trash)->name; }
};

TEST_F(FolderMenusTest, OnlyTheFixedFoldersGiveUnfiledThenTrash) {
  QMenu menu;
  MenuBuilderManager(*store_).buildNestedFolderMenu(&menu);
  EXPECT_EQ(describe(menu), QStringList({unfiledName(), trashName()}));
  EXPECT_EQ(identifiers(menu), QStringList({HardcodedFolderIdentifiers::unfiled, HardcodedFolderIdentifiers::trash}));
}

// The names are stored in another order than expected, so listing them as added would fail. Ä has
// a higher code point than Z, so a plain comparison of characters would put Zebra first; only a
// collation that places Ä near A gives the expected order.
TEST_F(FolderMenusTest, NamesInTheUsersCollationIgnoringCase) {
  const std::vector<std::pair<QStringList, QStringList>> cases = {
      {{"b", "A", "c"}, {"A", "b", "c"}},
      {{"Zebra", "Äpfel"}, {"Äpfel", "Zebra"}},
  };
  int n = 0;
  for (const auto& [names, expected] : cases) {
    // The cases share one store, so each needs identifiers of its own: Folder-Case0-0,
    // Folder-Case1-0 and so on.
    const QString prefix = QStringLiteral("Folder-Case%1-").arg(n++);
    for (int i = 0; i < names.size(); ++i) ASSERT_TRUE(addFolder(prefix + QString::number(i), names[i]));
    QMenu menu;
    MenuBuilderManager(*store_).buildNestedFolderMenu(&menu);
    QStringList titles = describe(menu);
    EXPECT_EQ(titles.first(), unfiledName());
    EXPECT_EQ(titles.last(), trashName());
    // Drops the first and last titles, the two fixed folders just checked, which leaves the
    // folders sorted by name.
    titles = titles.mid(1, titles.size() - 2);
    // Only this case's folders (the earlier ones stay in the store).
    QStringList mine;
    for (const QString& t : titles) {
      // Picking by title works because the two cases have no name in common.
      if (names.contains(t)) mine << t;
    }
    EXPECT_EQ(mine, expected);
  }
}

TEST_F(FolderMenusTest, NestedAndIndentedShapesOfOneTree) {
  ASSERT_TRUE(addFolder("Folder-P", "Projects"));
  // beta is added before Alpha, so the order in the menu has to come from sorting.
  ASSERT_TRUE(addFolder("Folder-P2", "beta", QStringLiteral("Folder-P")));
  ASSERT_TRUE(addFolder("Folder-P1", "Alpha", QStringLiteral("Folder-P")));
  ASSERT_TRUE(addFolder("Folder-S", "Smart", std::nullopt, FolderType::smart));
  // Neither the smart folder nor the regular folder below it appears in the expected menus.
  ASSERT_TRUE(addFolder("Folder-S1", "Under smart", QStringLiteral("Folder-S")));
  // The parent named here is not in the store. The folder is still listed, at the top level, so it
  // stays reachable.
  ASSERT_TRUE(addFolder("Folder-O", "Orphan", QStringLiteral("Folder-Gone")));
  QStringList chosen;
  const MenuBuilderManager builder(*store_);
  QMenu nested;
  // The action captures chosen by reference. The list is declared before the menu and so outlives
  // it.
  builder.buildNestedFolderMenu(&nested, [&chosen](const QString& id) { chosen << id; });
  // A folder with subfolders heads its own submenu: it is a destination too.
  EXPECT_EQ(describe(nested),
            QStringList({unfiledName(), "Orphan", "Projects>[Projects,-,Alpha,beta]", trashName()}));
  // Items carry their identifier and run the action; the item with a submenu sends nothing.
  QAction* projects = nested.actions()[2];
  EXPECT_EQ(projects->data().toString(), "Folder-P");
  // Within the submenu, 0 is the Projects heading, 1 the separator, 2 Alpha and 3 beta. Triggering
  // 3 and then 0 should therefore report Folder-P2 and then Folder-P.
  projects->menu()->actions()[3]->trigger();
  projects->menu()->actions()[0]->trigger();
  EXPECT_EQ(chosen, QStringList({"Folder-P2", "Folder-P"}));

  QMenu indented;
  builder.buildIndentedFolderMenu(&indented);
  QStringList levels;
  for (QAction* a : indented.actions()) {
    // The indentation is both a property and leading spaces in the text. The text is trimmed so
    // that the level is compared as a number; the spaces are checked separately on Alpha, item 3.
    levels << QStringLiteral("%1:%2").arg(a->property("indentationLevel").toInt()).arg(a->text().trimmed());
    EXPECT_EQ(a->menu(), nullptr);
  }
  EXPECT_EQ(levels, QStringList({"0:" + unfiledName(), "0:Orphan", "0:Projects", "1:Alpha", "1:beta", "0:" + trashName()}));
  EXPECT_TRUE(indented.actions()[3]->text().startsWith(" "));

  // A second build gives the same items and keeps nothing of the first.
  builder.buildNestedFolderMenu(&nested);
  EXPECT_EQ(describe(nested),
            QStringList({unfiledName(), "Orphan", "Projects>[Projects,-,Alpha,beta]", trashName()}));
  // findChildren searches all levels below the menu. The one hit is the submenu of Projects; if
  // the first build's submenu had stayed, there would be two.
  EXPECT_EQ(nested.findChildren<QMenu*>().size(), 1);

  // The menu is never shown, so it is given its size here for the picture.
  nested.adjustSize();
  screenshot(nested, "folder-menu-nested");
  indented.adjustSize();
  screenshot(indented, "folder-menu-indented");
}

TEST_F(FolderMenusTest, ACyclicPairIsListedAtTheTopLevel) {
  ASSERT_TRUE(addFolder("Folder-X", "X", QStringLiteral("Folder-Y")));
  ASSERT_TRUE(addFolder("Folder-Y", "Y", QStringLiteral("Folder-X")));
  QMenu menu;
  MenuBuilderManager(*store_).buildIndentedFolderMenu(&menu);
  // Neither folder can be reached from a top-level one, so a walk down from the top alone would
  // miss both. Each is listed once, and without leading spaces, which shows that neither is
  // indented under the other.
  EXPECT_EQ(describe(menu), QStringList({unfiledName(), "X", "Y", trashName()}));
}

TEST_F(FolderMenusTest, AClosedStoreLeavesTheMenuEmpty) {
  QMenu menu;
  // Put there beforehand to show that a build clears the menu even when the store has nothing to
  // offer.
  menu.addAction("left over");
  // Only constructed, with no call here that creates or opens a store at that path.
  NoteManager closed(root() + "/nowhere");
  MenuBuilderManager(closed).buildNestedFolderMenu(&menu);
  EXPECT_TRUE(menu.actions().isEmpty());
}

// 200 and 300 share one image. 7 is not among the other values checked and gets the same image as
// 0, which serves as the fallback.
TEST_F(FolderMenusTest, ImagesByType) {
  EXPECT_EQ(MenuBuilderManager::imageNameForFolderType(0), "SourceAll14");
  EXPECT_EQ(MenuBuilderManager::imageNameForFolderType(100), "SourceUnfiled14");
  EXPECT_EQ(MenuBuilderManager::imageNameForFolderType(200), "SourceFolder14");
  EXPECT_EQ(MenuBuilderManager::imageNameForFolderType(300), "SourceFolder14");
  EXPECT_EQ(MenuBuilderManager::imageNameForFolderType(400), "SourceTrash14x14");
  EXPECT_EQ(MenuBuilderManager::imageNameForFolderType(7), "SourceAll14");
}

}  // namespace
}  // namespace brimwald::test
