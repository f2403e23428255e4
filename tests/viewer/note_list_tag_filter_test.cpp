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

// The favourites are an entry of the browser like a tag: their star, the word and how many
// notes are marked, and a click lists only those.
TEST_F(NoteListTagFilterTest, TheFavoritesEntryNamesItselfWithItsCountAndFiltersTheList) {
  QStringList favorites;
  for (const char* id : {"Note-F1", "Note-F2"}) {
    Note note = noteWith(QString::fromLatin1(id), HardcodedFolderIdentifiers::unfiled, QString::fromLatin1(id), 5000);
    note.favorite = true;
    ASSERT_TRUE(run({addTransaction(note, QString::fromLatin1(id))}));
    favorites << QString::fromLatin1(id);
  }
  addNotes(1, HardcodedFolderIdentifiers::unfiled);
  makeList();
  ASSERT_GE(resultIdentifiers().size(), 3);

  TagViewController* browser = openBrowser();
  ASSERT_NE(browser, nullptr);
  ASSERT_EQ(browser->itemViews(1).size(), 1);  // no tags: the favourites alone
  TagView* entry = browser->itemViews(1).front();
  EXPECT_TRUE(entry->isFavorite());
  EXPECT_EQ(entry->model().name, "Favorite");
  EXPECT_EQ(entry->countSuffix(), "  2");
  EXPECT_EQ(entry->size(), TagView::itemSize(entry->model(), "  2"));
  // The word is drawn right of the star: orange text where the old item ended.
  const QImage image = entry->grab().toImage();
  bool drawnText = false;
  for (int x = 24; x < image.width() && !drawnText; ++x) {
    for (int y = 0; y < image.height() && !drawnText; ++y) {
      const QColor c = image.pixelColor(x, y);
      drawnText = c.alpha() > 200 && c.red() > c.blue() + 80;
    }
  }
  EXPECT_TRUE(drawnText);

  browser->clickItem(1, 0);
  refilterWhenTold();
  QStringList shown = resultIdentifiers();
  shown.sort();
  EXPECT_EQ(shown, favorites);
  browser->window()->close();
  QCoreApplication::processEvents();
}

}  // namespace
