// The tag browser's model: sections, headers, the click rules on the shared log, the deletion
// queue and closing, filter mode; over a real store, no widgets.
#include "TagsTestSupport.h"

#include "tags/TagBrowserModel.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

// Exercises the browser model's two modes on a real store and a shared TagAssignmentLog. Clicks
// move tags between section 0, selected, and section 1, unselected, and edit the log. In assign
// mode the client is told at close, and tags left without another note are then deleted; in filter
// mode the client is told at each click and no tag is deleted. The client callback and the store's
// tagDeleted notification write to one list, events_, so the tests can check their order as well
// as their number.
class TagBrowserModelTest : public TagsFixture {
 protected:
  // The note identifier is used in assign mode only; filter mode ignores it.
  std::unique_ptr<TagBrowserModel> makeModel(TagViewControllerMode mode, std::shared_ptr<TagAssignmentLog> log,
                                             const QString& note = {}) {
    auto model = std::make_unique<TagBrowserModel>(*store_, defaults_.get());
    model->mode = mode;
    model->currentTagAssignmentLog = std::move(log);
    if (mode == TagViewControllerMode::assignToNote) {
      model->representedNoteIdentifier = note;
      model->processChangesAtClose = true;
    } else {
      model->forEntryListView = true;
    }
    // Set before load(), because loading can itself call it when it drops entries of deleted tags.
    // The suffix ":fav" records the favourite flag as it stood at the moment of the call.
    model->assignmentsChanged = [this, m = model.get()] { events_ << (m->favoriteSelected ? "told:fav" : "told"); };
    model->load();
    return model;
  }
  static QStringList names(const std::vector<TagModel>& list) {
    QStringList out;
    for (const TagModel& m : list) out << m.name;
    return out;
  }
  // (tag name, status) per entry, for comparing logs.
  QStringList logState(const TagAssignmentLog& log) {
    // Statuses appear as numbers: 0 for newly assigned, 1 for an assignment stored with the note,
    // 2 for unassigned. A deleted tag shows its identifier, as its name can no longer be read.
    QStringList out;
    for (const auto& e : log._entries) {
      const auto tag = store_->tagWithIdentifier(e.tagIdentifier);
      out << QStringLiteral("%1:%2").arg(tag ? tag->name : e.tagIdentifier).arg(int(e.status));
    }
    return out;
  }
  int indexOf(const TagBrowserModel& model, int section, const QString& name) {
    const auto& list = model.section(section);
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].name == name) return int(i);
    }
    return -1;
  }
  // The assertion leaves only this helper, not the calling test, but it keeps an index of -1 from
  // reaching the model.
  void click(TagBrowserModel& model, int section, const QString& name) {
    const int index = indexOf(model, section, name);
    ASSERT_GE(index, 0) << name.toStdString();
    EXPECT_TRUE(model.click(section, index).handled);
  }
  bool deleteTagPosted(const QString& tag) { return deleted_.contains(tag); }

  // Listens at the default notification center, so it hears every tag deletion posted there,
  // including those a test makes itself through the store. Such tests clear events_ before the
  // part they check.
  void SetUp() override {
    TagsFixture::SetUp();
    observer_ = NotificationCenter::defaultCenter().addObserver(
        NoteManagerNotifications::tagDeleted, [this](const Notification& n) {
          const QString tag = n.userInfo.value(NoteManagerUserInfoKeys::tagIdentifier).toString();
          deleted_ << tag;
          events_ << "deleted";
        });
  }

  QStringList events_;
  QStringList deleted_;
  ObserverToken observer_;
};

TEST_F(TagBrowserModelTest, NoTagsShowOnlyTheFavoriteUnderTheModesHeader) {
  for (auto mode : {TagViewControllerMode::assignToNote, TagViewControllerMode::filterList}) {
    SCOPED_TRACE(int(mode));
    auto model = makeModel(mode, std::make_shared<TagAssignmentLog>(), "Note-A");
    EXPECT_TRUE(model->selectedTags().empty());
    EXPECT_EQ(names(model->unselectedTags()), QStringList{"Favorite"});
    // The favourite is an entry of the model, not a stored tag: it is there although no tag was
    // stored.
    EXPECT_EQ(model->unselectedTags()[0].identifier, "Favorite");
    EXPECT_EQ(model->headerTitle(), mode == TagViewControllerMode::filterList ? "AVAILABLE" : "UNASSIGNED");
    EXPECT_EQ(model->title(), mode == TagViewControllerMode::filterList ? "Filter by Tag" : "Assign Tags");
    // An empty selected section gets no insets, so it takes up no margin above the header.
    EXPECT_EQ(model->insetsForSection(0), TagBrowserModel::Insets{});
    EXPECT_EQ(model->insetsForSection(1), (TagBrowserModel::Insets{10, 10, 0, 10}));
  }
}

TEST_F(TagBrowserModelTest, EverythingAssignedEmptiesTheHeaderUntilATagIsUnassigned) {
  const QString work = storeTag("work"), home = storeTag("home");
  const QString note = storeNoteWithTags({work, home, storeTag("spare")});
  storeNoteWithTags({work, home});
  auto log = logOfNote(note);
  auto model = makeModel(TagViewControllerMode::assignToNote, log, note);
  // The flag is set directly, not by a click, so the sections have to be rebuilt by hand to show
  // it.
  model->favoriteSelected = true;
  model->reloadTagModels();
  EXPECT_EQ(names(model->selectedTags()), (QStringList{"Favorite", "home", "spare", "work"}));
  EXPECT_TRUE(model->unselectedTags().empty());
  EXPECT_EQ(model->headerTitle(), "");
  EXPECT_EQ(model->insetsForSection(0), (TagBrowserModel::Insets{15, 10, 10, 10}));
  // Counts of stored rows, taken at load.
  EXPECT_EQ(model->countSuffix(model->selectedTags()[1]), "  2");
  EXPECT_EQ(model->countSuffix(model->selectedTags()[2]), "  1");
  EXPECT_EQ(model->countSuffix(model->selectedTags()[0]), "");

  // Clicked directly because the outcome matters here. Section 1 was empty with a blank header;
  // the arriving tag brings the header back, so that section needs a reload, and the tag lands at
  // index 0.
  const auto outcome = model->click(0, indexOf(*model, 0, "work"));
  EXPECT_TRUE(outcome.reloadSectionOne);
  EXPECT_EQ(outcome.toSection, 1);
  EXPECT_EQ(outcome.toIndex, 0);
  EXPECT_EQ(names(model->unselectedTags()), QStringList{"work"});
  EXPECT_EQ(model->headerTitle(), "UNASSIGNED");
  // The entry of work changes status from 1 to 2 in place; the log keeps its own order and is not
  // sorted by name.
  EXPECT_EQ(logState(*log), (QStringList{"work:2", "home:1", "spare:1"}));
  // work is on another note: never queued.
  EXPECT_TRUE(model->tagIdentifiersToDelete().isEmpty());
}

TEST_F(TagBrowserModelTest, ClicksEditTheLogByItsRules) {
  const QString work = storeTag("work");
  storeTag("errands");
  const QString note = storeNoteWithTags({work});
  auto log = logOfNote(note);
  const QStringList original = logState(*log);
  auto model = makeModel(TagViewControllerMode::assignToNote, log, note);

  // A tag the note did not have: assigned, then unassigned, leaves the log as it was.
  click(*model, 1, "errands");
  EXPECT_EQ(logState(*log), (QStringList{"work:1", "errands:0"}));
  // An assignment made by a click carries the identifier of the note the model stands for.
  EXPECT_EQ(log->_entries[1].noteIdentifier, note);
  EXPECT_EQ(lastAssigned(), "errands");
  EXPECT_EQ(names(model->selectedTags()), (QStringList{"errands", "work"}));
  click(*model, 0, "errands");
  // An entry with status 0 has nothing stored to undo, so unassigning removes it instead of
  // marking it 2.
  EXPECT_EQ(logState(*log), original);

  // A stored tag: unassigned, then reassigned, flips its one entry.
  click(*model, 0, "work");
  EXPECT_EQ(logState(*log), QStringList{"work:2"});
  click(*model, 1, "work");
  EXPECT_EQ(logState(*log), QStringList{"work:1"});

  // The favourite only flips the flag.
  click(*model, 1, "Favorite");
  EXPECT_TRUE(model->favoriteSelected);
  EXPECT_EQ(model->selectedTags()[0].identifier, "Favorite");
  click(*model, 0, "Favorite");
  EXPECT_FALSE(model->favoriteSelected);
  EXPECT_EQ(logState(*log), QStringList{"work:1"});

  // A click on nothing changes nothing.
  EXPECT_FALSE(model->click(0, 99).handled);
  EXPECT_FALSE(model->click(2, 0).handled);
  // Assign mode tells the row at close only.
  EXPECT_TRUE(events_.isEmpty());
  // The log and the favourite are back where they began, yet the model is dirty: the flag records
  // that clicks happened, not a net difference.
  EXPECT_TRUE(model->tagAssignmentsAreDirty());
}

TEST_F(TagBrowserModelTest, AssignModeDeletesOnlyTagsLeftUnusedAtClose) {
  // Each tag takes another path: own is used by this note only, shared also by a second one, later
  // is taken up by another note before close, gone is deleted before close, back is reassigned,
  // and others starts on another note only.
  const QString own = storeTag("own"), shared = storeTag("shared"), later = storeTag("later"), gone = storeTag("gone"),
                back = storeTag("back"), others = storeTag("others");
  const QString note = storeNoteWithTags({own, shared, later, gone, back});
  storeNoteWithTags({shared});
  storeNoteWithTags({others});
  auto log = logOfNote(note);
  auto model = makeModel(TagViewControllerMode::assignToNote, log, note);

  // others' one stored row is another note's: assigning it here then unassigning queues nothing.
  click(*model, 1, "others");
  click(*model, 0, "others");
  // Unassigning others left the default alone, because the tag was not queued for deletion.
  EXPECT_EQ(lastAssigned(), "others");
  defaults_->set("LastAssignedTagName", "own");
  for (const char* name : {"own", "shared", "later", "gone", "back"}) click(*model, 0, QString::fromLatin1(name));
  // In the order of the clicks. The count of shared is 2, so it stays out; the other four have
  // this note's row alone.
  EXPECT_EQ(model->tagIdentifiersToDelete(), (QStringList{own, later, gone, back}));
  // The default named own, and queuing own for deletion cleared it.
  EXPECT_FALSE(lastAssigned().has_value());
  click(*model, 1, "back");  // reassigning cancels
  EXPECT_EQ(model->tagIdentifiersToDelete(), (QStringList{own, later, gone}));

  // Before close: another note takes "later", and "gone" is deleted elsewhere.
  storeNoteWithTags({later});
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::deleteTag, gone));
  ASSERT_TRUE(store_->saveRequest(request));
  // Drops the event that deleting gone has just posted, so that only what close() causes is
  // counted.
  events_.clear();
  deleted_.clear();

  // Use is checked again here, not taken from the queue. The test's callback saves nothing, so
  // this note's rows are still stored: own has 1 row and goes, later now has 2 and stays, and gone
  // is skipped without a notification. The client is told before the deletion.
  model->close();
  EXPECT_EQ(events_, (QStringList{"told", "deleted"}));
  EXPECT_EQ(deleted_, QStringList{own});
  EXPECT_FALSE(store_->tagWithIdentifier(own));
  EXPECT_TRUE(store_->tagWithIdentifier(later));
  EXPECT_TRUE(store_->tagWithIdentifier(back));
  model->close();  // once only
  EXPECT_EQ(events_.size(), 2);
}

TEST_F(TagBrowserModelTest, ClosingAfterNoClickDoesNothing) {
  const QString own = storeTag("own");
  const QString note = storeNoteWithTags({own});
  auto model = makeModel(TagViewControllerMode::assignToNote, logOfNote(note), note);
  // The tag is on one note only, but a tag is queued by being unassigned; without a click the
  // queue is empty and the client has nothing to hear.
  model->close();
  EXPECT_TRUE(events_.isEmpty());
  EXPECT_TRUE(store_->tagWithIdentifier(own));
}

TEST_F(TagBrowserModelTest, FilterModeTellsTheListAtEveryClickAndNeverDeletes) {
  const QString only = storeTag("only");
  storeNoteWithTags({only});
  auto filter = std::make_shared<TagAssignmentLog>();
  auto model = makeModel(TagViewControllerMode::filterList, filter);
  click(*model, 1, "only");
  ASSERT_EQ(filter->_entries.size(), 1u);
  // A filter belongs to no note, so its entries carry this fixed identifier in the note's place.
  EXPECT_EQ(filter->_entries[0].noteIdentifier, "TagViewControllerMode.FilterList");
  EXPECT_EQ(filter->_entries[0].status, TagAssignmentStatus::newlyAssigned);
  EXPECT_EQ(lastAssigned(), "only");
  click(*model, 1, "Favorite");
  click(*model, 0, "only");
  EXPECT_TRUE(filter->_entries.empty());
  // Unassigning in filter mode does not clear the default.
  EXPECT_EQ(lastAssigned(), "only");
  // Three clicks, three calls. The last two carry the flag because the favourite was selected by
  // the second click and stayed so.
  EXPECT_EQ(events_, (QStringList{"told", "told:fav", "told:fav"}));
  EXPECT_TRUE(model->tagIdentifiersToDelete().isEmpty());
  model->close();
  EXPECT_EQ(events_.size(), 3);
  // The tag is on a single note and was unassigned, which in assign mode would have queued it for
  // deletion.
  EXPECT_TRUE(store_->tagWithIdentifier(only));
}

TEST_F(TagBrowserModelTest, LoadingDropsEntriesOfDeletedTagsAndTellsTheClient) {
  const QString kept = storeTag("kept"), gone = storeTag("gone");
  auto filter = std::make_shared<TagAssignmentLog>();
  // Both entries are written straight to the log, and gone is deleted before a model exists, so
  // load() alone has to find the stale one.
  filter->assignTag(kept, kFilterListNoteIdentifier);
  filter->assignTag(gone, kFilterListNoteIdentifier);
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::deleteTag, gone));
  ASSERT_TRUE(store_->saveRequest(request));
  events_.clear();
  auto model = makeModel(TagViewControllerMode::filterList, filter);
  EXPECT_EQ(filter->assignedTagIdentifiers(), QStringList{kept});
  // Told once without any click, because loading changed the filter the list is showing.
  EXPECT_EQ(events_, QStringList{"told"});
  EXPECT_EQ(names(model->selectedTags()), QStringList{"kept"});
}

TEST_F(TagBrowserModelTest, CountsAreReadAtLoadAndOnRefreshOnly) {
  const QString tag = storeTag("t");
  const QString note = storeNoteWithTags({tag});
  auto model = makeModel(TagViewControllerMode::filterList, std::make_shared<TagAssignmentLog>());
  EXPECT_EQ(model->countForTag(tag), 1);
  storeNoteWithTags({tag});
  storeNoteWithTags({tag});
  // Still 1 although three notes now carry the tag: the counts are a snapshot until
  // refreshCounts().
  EXPECT_EQ(model->countForTag(tag), 1);
  model->refreshCounts();
  EXPECT_EQ(model->countForTag(tag), 3);
  // Index 1, as the unselected favourite holds index 0.
  EXPECT_EQ(model->countSuffix(model->unselectedTags()[1]), "  3");
  // Unsaved log edits do not change it.
  model->click(1, 1);
  model->refreshCounts();
  EXPECT_EQ(model->countForTag(tag), 3);
  (void)note;
}

}  // namespace
