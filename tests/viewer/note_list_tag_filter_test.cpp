// The note list's tag filter button: the tag browser in filter mode edits the list's filter
// log, and a filter tag deleted anywhere leaves the filter so that the list fills again.
#include "NoteListTestSupport.h"

#include "kit/Popover.h"
#include "tags/TagViewController.h"

#include <QApplication>
#include <QTest>
#include <QToolButton>

using namespace brimwald;
using namespace brimwald::test;

namespace {

class NoteListTagFilterTest : public NoteListFixture {
 protected:
  // A stored note carrying the tag.
  QString addTaggedNote(const QString& id, const QString& tag) {
    SaveTransaction add = addTransaction(noteWith(id, HardcodedFolderIdentifiers::unfiled, id, 5000), id);
    add.notePackage->tagAssignmentLog->assignTag(tag, id);
    EXPECT_TRUE(run({add}));
    return id;
  }
  TagViewController* openBrowser() {
    auto* button = list_->widget()->findChild<QToolButton*>(QStringLiteral("filterByTagButton"));
    EXPECT_NE(button, nullptr);
    if (!button) return nullptr;
    button->click();
    for (QWidget* widget : QApplication::allWidgets()) {
      auto* browser = qobject_cast<TagViewController*>(widget);
      if (browser && browser->isVisible()) return browser;
    }
    return nullptr;
  }
  // What the window does when told: save the editor, filter again.
  void refilterWhenTold() {
    while (handled_ < delegate_.events.count("tagFilter")) {
      ++handled_;
      list_->updateFilterPredicateWithClearSearchField(false);
    }
  }
  qsizetype handled_ = 0;
};

TEST_F(NoteListTagFilterTest, TheBrowserFiltersTheListAndADeletedTagLeavesTheFilter) {
  const QString tag = newIdentifier(IdentifierPrefixes::tag);
  ASSERT_TRUE(run({SaveTransaction(SaveTransactionType::addTag, Tag(tag, "Errands"))}));
  const QString tagged = addTaggedNote("Note-T", tag);
  addNotes(2, HardcodedFolderIdentifiers::unfiled);
  makeList();
  const qsizetype all = resultIdentifiers().size();
  ASSERT_GE(all, 3);

  TagViewController* browser = openBrowser();
  ASSERT_NE(browser, nullptr);
  EXPECT_EQ(browser->titleText(), "Filter by Tag");
  ASSERT_EQ(browser->itemViews(1).size(), 2);  // Favorite, Errands
  browser->clickItem(1, 1);
  refilterWhenTold();
  EXPECT_EQ(resultIdentifiers(), QStringList{tagged});
  EXPECT_TRUE(list_->filterTagAssignmentLog()->hasAssignedTags());
  browser->window()->close();
  QCoreApplication::processEvents();

  // Deleted by sync (another sender) or a tag row: the list drops it and fills again.
  NotificationCenter::defaultCenter().post(NoteManagerNotifications::tagDeleted, this,
                                           {{NoteManagerUserInfoKeys::tagIdentifier, tag}});
  pump();
  QCoreApplication::processEvents();
  refilterWhenTold();
  EXPECT_FALSE(list_->filterTagAssignmentLog()->hasAssignedTags());
  EXPECT_EQ(resultIdentifiers().size(), all);
}

}  // namespace
