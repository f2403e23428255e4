// The tag row, its pills, star and popovers, offscreen with real widgets over a real store,
// the manual main queue and its clock.
#include "TagsTestSupport.h"

#include "kit/Palette.h"
#include "kit/Popover.h"
#include "tags/FavoriteImageView.h"
#include "tags/RoundTagField.h"
#include "tags/TagPopoverController.h"
#include "tags/TagRowController.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

using namespace brimwald;
using namespace brimwald::test;

namespace {

// Drives the tag row with mouse, keyboard and direct calls, then checks the arranged pills, the
// popover's buttons, the assignment log and the change callback. The fixture plays the editor: it
// holds the note identifier, the log and the favourite flag, and its handler hands them back to
// the row after each change. Delayed steps run on queue_, so a test has to advance the queue
// before the result of an animation exists. Further tests cover the pill field's size and the
// popover's buttons without a row.
class TagRow : public TagsFixture {
 protected:
  void SetUp() override {
    // The base fixture has to run first, because the row is built from its store_ and defaults_.
    TagsFixture::SetUp();
    window_ = std::make_unique<QWidget>();
    window_->resize(500, 120);
    auto* layout = new QVBoxLayout(window_.get());
    layout->addStretch();
    row_ = std::make_unique<TagRowController>(*store_, window_.get(), defaults_.get());
    layout->addWidget(row_->view());
    // The log is shared, not copied: entries that the row adds or removes show up through the
    // test's own pointer.
    row_->setAssignedTags(log_);
    // The editor's side: note the change, hand the row its state again and refresh it.
    row_->setAssignmentsChangedHandler([this](bool favorite) {
      // The handler gets only the favourite flag. A tag change passes the current flag too, so a
      // recorded value does not say what kind of change it was.
      changes_.push_back(favorite);
      favorite_ = favorite;
      row_->setRepresentedNoteIdentifier(note_);
      row_->setAssignedTags(log_);
      row_->setIsFavorite(favorite_);
      row_->refreshVisibleTags();
    });
    window_->show();
    window_->activateWindow();
    // The focus checks depend on an active window, so set-up fails here if activation does not
    // come in time.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  }
  void TearDown() override {
    // The row goes first, while the window and the store it was built on still exist.
    row_.reset();
    window_.reset();
    TagsFixture::TearDown();
  }

  // Hands the row the note's state and lets the row's fades run.
  void refresh() {
    row_->setRepresentedNoteIdentifier(note_);
    row_->setAssignedTags(log_);
    row_->setIsFavorite(favorite_);
    // The catalogue is reloaded before the pills are refreshed, so that tags stored since the last
    // load are known by then.
    row_->reloadAllTagsNow();
    row_->refreshVisibleTags();
    settle();
  }
  // Moves the clock by 1000, well past the delays of 300 and 150 that the tests measure, so a
  // started change has finished afterwards.
  void settle() { queue_->advance(1000); }
  // Describes the row from left to right as strings: "star", "placeholder", or the text of a pill.
  QStringList arranged() {
    QStringList kinds;
    // The placeholder is compared by pointer before the cast, because it is a RoundTagField too
    // and would otherwise be listed by its text. The cast relies on the remaining views being
    // pills.
    for (QWidget* view : row_->arrangedSubviews()) {
      if (qobject_cast<FavoriteImageView*>(view)) kinds << "star";
      else if (view == row_->placeholder()) kinds << "placeholder";
      else kinds << static_cast<RoundTagField*>(view)->text();
    }
    return kinds;
  }
  // Finds a pill by its exact text, case included, and passes over the placeholder. Returns null
  // when there is none, so callers must name a pill that is in the row.
  RoundTagField* pill(const QString& name) {
    for (QWidget* view : row_->arrangedSubviews()) {
      auto* field = qobject_cast<RoundTagField*>(view);
      if (field && field != row_->placeholder() && field->text() == name) return field;
    }
    return nullptr;
  }
  void clickPlaceholder() { QTest::mouseClick(row_->placeholder(), Qt::LeftButton, {}, QPoint(10, 5)); }
  // An empty list can mean that no controller exists yet. Names alone do not say that the popover
  // is open; popoverShown() answers that.
  QStringList buttons() { return row_->tagPopoverController() ? row_->tagPopoverController()->buttonNames() : QStringList(); }
  bool popoverShown() { return row_->tagPopover() && row_->tagPopover()->isShown(); }
  // Calls the delegate method directly instead of clicking. The index counts from 0 in the list
  // that buttons() returns, so it shifts when a name is added or left out.
  void press(int index) { row_->tagPopoverButtonPressedAtIndex(index, row_->tagPopoverController()); }
  // Changes the log only; tests call refresh() afterwards to get the pill.
  void assign(const QString& tag) { log_->assignTag(tag, note_); }
  void saveShot(const QString& name) {
    // Pictures are written only when the variable names a folder, and the result of saving is
    // ignored, so no test depends on them.
    const QString folder = qEnvironmentVariable("BRIMWALD_TEST_SHOTS");
    if (!folder.isEmpty()) window_->grab().save(QDir(folder).filePath(name + ".png"));
  }

  std::unique_ptr<QWidget> window_;
  std::unique_ptr<TagRowController> row_;
  std::shared_ptr<TagAssignmentLog> log_ = std::make_shared<TagAssignmentLog>();
  // Null until a test points the row at a stored note; entries added before that carry this null
  // identifier.
  QString note_;
  bool favorite_ = false;
  // One element for each handler call, so tests can check how often the row reported as well as
  // what it passed.
  std::vector<bool> changes_;
};

TEST_F(TagRow, ShowsStarPillsInNameOrderIgnoringCaseThenThePlaceholder) {
  EXPECT_EQ(arranged(), QStringList{"placeholder"});
  // Assigned in reverse of the expected order, so the row has to sort the names itself.
  for (const char* name : {"gamma", "beta", "Alpha"}) assign(storeTag(name));
  favorite_ = true;
  refresh();
  EXPECT_EQ(arranged(), (QStringList{"star", "Alpha", "beta", "gamma", "placeholder"}));
  EXPECT_EQ(row_->placeholder()->text(), "Tag");
  saveShot("tag_row");

  // Nothing changed: no fade, nothing waits.
  row_->refreshVisibleTags();
  EXPECT_EQ(queue_->pendingCount(), 0);
  // Handing the row a note's state is not a change by the user, so the handler stays silent.
  EXPECT_TRUE(changes_.empty());
}

// The store's tag notifications make the owner reload the catalogue: once per turn.
TEST_F(TagRow, CatalogueReloadsAreCoalescedToOnePerTurn) {
  storeTag("Work");
  row_->reloadAllTags();
  row_->reloadAllTags();
  EXPECT_EQ(queue_->pendingCount(), 1);
  // The catalogue is still empty until the queue runs. Code that needs the names at once has to
  // call reloadAllTagsNow().
  EXPECT_TRUE(row_->allTags().empty());
  queue_->runPending();
  ASSERT_EQ(row_->allTags().size(), 1u);
  EXPECT_EQ(row_->allTags()[0].name, "Work");
}

TEST_F(TagRow, FewPillsAreCentredManyMakeTheRowScroll) {
  assign(storeTag("Alpha"));
  refresh();
  const int viewport = row_->view()->width();
  EXPECT_EQ(row_->rowView()->width(), viewport);
  const QRect stack = row_->stackView()->geometry();
  // The tolerance of 1 allows for an odd remainder: a viewport of 400 and a stack of 101 give 299
  // / 2 = 149 in integer division.
  EXPECT_NEAR(stack.left(), (viewport - stack.width()) / 2, 1);
  EXPECT_GT(stack.width(), 0);

  for (int i = 0; i < 12; ++i) assign(storeTag(QString("A rather long tag name %1").arg(i)));
  refresh();
  const QRect wide = row_->stackView()->geometry();
  EXPECT_GT(wide.width(), viewport);
  // The extra 12 is a margin of 6 on each side, which the left edge below confirms: a stack 900
  // wide needs a row view of 912.
  EXPECT_EQ(row_->rowView()->width(), wide.width() + 12);
  EXPECT_EQ(wide.left(), 6);
  EXPECT_GT(row_->view()->horizontalScrollBar()->maximum(), 0);
  // Every pill is laid out at its own size, none clipped.
  for (QWidget* view : row_->arrangedSubviews()) EXPECT_EQ(view->width(), view->sizeHint().width());
}

TEST_F(TagRow, ReturnOnNothingOrThePlaceholderTextAddsNothing) {
  storeTag("Work");
  // An empty field and the resting text "Tag" both count as no name. The two passes share one row,
  // so the first must leave it at rest for the second.
  for (const QString& typed : {QString(), QString("Tag")}) {
    SCOPED_TRACE(typed.toStdString());
    clickPlaceholder();
    RoundTagField* field = row_->placeholder();
    EXPECT_TRUE(field->hasFocus());
    EXPECT_TRUE(field->drawsBorder());
    // The click clears the resting text, so typing starts in an empty field; ending the edit puts
    // "Tag" back.
    EXPECT_EQ(field->text(), "");
    EXPECT_TRUE(popoverShown());
    field->setText(typed);
    QTest::keyClick(field, Qt::Key_Return);
    settle();
    EXPECT_EQ(arranged(), QStringList{"placeholder"});
    EXPECT_FALSE(field->hasFocus());
    EXPECT_FALSE(field->drawsBorder());
    EXPECT_EQ(field->text(), "Tag");
    // With nothing added the placeholder stays closed, whereas a successful Return opens it again
    // for the next name.
    EXPECT_FALSE(row_->reselectPlaceholderTag());
    EXPECT_TRUE(log_->_entries.empty());
    EXPECT_TRUE(changes_.empty());
  }
}

TEST_F(TagRow, ReturnOnANewNameAddsThePillAfterItsAnimationAndReopensThePlaceholder) {
  assign(storeTag("Alpha"));
  assign(storeTag("gamma"));
  refresh();
  clickPlaceholder();
  // Neither stored name contains "beta", so no inline completion alters the typed text.
  QTest::keyClicks(row_->placeholder(), "beta");
  EXPECT_EQ(row_->placeholder()->text(), "beta");
  QTest::keyClick(row_->placeholder(), Qt::Key_Return);

  // The pill is in place at once; the log and the delegate wait for the animation.
  EXPECT_EQ(arranged(), (QStringList{"Alpha", "beta", "gamma", "placeholder"}));
  // The tag itself is created, and remembered as last assigned, without waiting; only its entry in
  // the log is still to come.
  EXPECT_EQ(tagNames(), (QStringList{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(lastAssigned(), "beta");
  EXPECT_EQ(log_->_entries.size(), 2u);
  EXPECT_TRUE(changes_.empty());
  // The step falls due at exactly 300: nothing has been reported at 299, and one more tick brings
  // both the entry and the callback.
  queue_->advance(299);
  EXPECT_TRUE(changes_.empty());
  queue_->advance(1);
  EXPECT_EQ(changes_, std::vector<bool>{false});
  ASSERT_EQ(log_->_entries.size(), 3u);
  EXPECT_EQ(log_->_entries[2].status, TagAssignmentStatus::newlyAssigned);

  RoundTagField* field = row_->placeholder();
  // The handler has just refreshed the whole row. The placeholder must still come out of that
  // focused, empty and with its popover, ready for another name.
  EXPECT_TRUE(field->hasFocus());
  EXPECT_TRUE(field->drawsBorder());
  EXPECT_EQ(field->text(), "");
  EXPECT_TRUE(popoverShown());
  // beta is assigned now: not offered again.
  EXPECT_EQ(buttons(), (QStringList{kFavoriteButtonName, "All Tags"}));
  settle();
  EXPECT_EQ(arranged(), (QStringList{"Alpha", "beta", "gamma", "placeholder"}));
  EXPECT_TRUE(row_->placeholder()->hasFocus());
}

TEST_F(TagRow, APillTypedInAnotherCaseShowsTheStoredName) {
  storeTag("Work");
  row_->reloadAllTagsNow();
  // The new pill first shows the text as typed. The refresh after the delay replaces it with the
  // stored spelling, and no second tag is created because the names match without regard to case.
  row_->addTagWithName("work");
  EXPECT_EQ(arranged(), (QStringList{"work", "placeholder"}));
  settle();
  EXPECT_EQ(arranged(), (QStringList{"Work", "placeholder"}));
  EXPECT_EQ(tagNames(), QStringList{"Work"});
}

TEST_F(TagRow, RemovingAPillAndTheStarTellsTheDelegateAfterTheAnimation) {
  const QString work = storeTag("Work");
  assign(work);
  favorite_ = true;
  refresh();

  QTest::mouseClick(pill("Work"), Qt::LeftButton);
  EXPECT_TRUE(popoverShown());
  EXPECT_EQ(buttons(), (QStringList{"Remove Tag", "All Tags"}));
  EXPECT_EQ(row_->clickedTagName(), "Work");
  press(0);
  EXPECT_FALSE(popoverShown());
  EXPECT_FALSE(row_->clickedTagName());
  // The pill is hidden at once but stays among the arranged views until the delayed step runs,
  // which is why pill() can still find it.
  EXPECT_TRUE(pill("Work")->isHidden());
  queue_->advance(299);
  EXPECT_TRUE(changes_.empty());
  queue_->advance(1);
  // True is the unchanged favourite flag sent along with the tag's removal, not the outcome of the
  // removal.
  EXPECT_EQ(changes_, std::vector<bool>{true});
  // An assignment that was only added in this log is dropped from it altogether, and the tag goes
  // from the store as well.
  EXPECT_TRUE(log_->_entries.empty());
  EXPECT_FALSE(store_->tagWithIdentifier(work));  // nothing else carried it
  settle();
  EXPECT_EQ(arranged(), (QStringList{"star", "placeholder"}));

  QTest::mouseClick(row_->arrangedSubviews().first(), Qt::LeftButton);
  // The star has no tag name, so the favourite button's name takes that place and tells the
  // popover's actions what was clicked.
  EXPECT_EQ(row_->clickedTagName(), kFavoriteButtonName);
  EXPECT_EQ(row_->tagPopover()->shownEdge(), PopoverEdge::Above);
  // The favourite is no tag: the star's popover unmarks it with the slashed star.
  EXPECT_EQ(buttons(), (QStringList{kFavoriteSlashButtonName, "All Tags"}));
  press(0);
  queue_->advance(299);
  EXPECT_EQ(changes_.size(), 1u);
  queue_->advance(1);
  // The first value comes from the tag's removal, when the note was still a favourite, and the
  // second from the star's.
  EXPECT_EQ(changes_, (std::vector<bool>{true, false}));
  settle();
  EXPECT_EQ(arranged(), QStringList{"placeholder"});
}

TEST_F(TagRow, ThePlaceholdersPopoverOffersTheFavouriteTheLastNameAndAllTags) {
  const QString work = storeTag("Work");
  row_->reloadAllTagsNow();
  clickPlaceholder();
  EXPECT_EQ(buttons(), (QStringList{kFavoriteButtonName, "All Tags"}));
  EXPECT_EQ(row_->tagPopoverController()->backgroundColor(), Palette::tagTextColor());
  EXPECT_EQ(row_->tagPopover()->shownEdge(), PopoverEdge::Below);

  // The lower-case spelling shows the difference between the two steps: the button repeats the
  // remembered text, while pressing it adds the tag as "Work".
  defaults_->set("LastAssignedTagName", "work");
  // Editing is ended first, so that the next click opens the popover afresh and picks up the new
  // default.
  QTest::keyClick(row_->placeholder(), Qt::Key_Escape);
  clickPlaceholder();
  settle();
  EXPECT_EQ(buttons(), (QStringList{kFavoriteButtonName, "work", "All Tags"}));
  if (!qEnvironmentVariable("BRIMWALD_TEST_SHOTS").isEmpty()) {
    row_->tagPopover()->window()->grab().save(QDir(qEnvironmentVariable("BRIMWALD_TEST_SHOTS")).filePath("tag_placeholder_popover.png"));
  }
  // Choosing it adds the tag under its stored name.
  press(1);
  settle();
  EXPECT_EQ(arranged(), (QStringList{"Work", "placeholder"}));
  EXPECT_TRUE(log_->entryForTag(work));

  favorite_ = true;
  refresh();
  clickPlaceholder();
  settle();
  // The remembered name is no longer offered because Work is assigned by now, and the star button
  // has turned into the one that unmarks.
  EXPECT_EQ(buttons(), (QStringList{kFavoriteSlashButtonName, "All Tags"}));

  // "All Tags" opens the browser next to the placeholder (none here yet: nothing opens).
  QWidget* opened = nullptr;
  row_->setTagBrowserOpener([&](QWidget* anchor, TagRowController*) { opened = anchor; });
  // Without a remembered name "All Tags" is at index 1; in the list of three above, the same index
  // was the name.
  press(1);
  EXPECT_EQ(opened, row_->placeholder());
  EXPECT_FALSE(row_->placeholder()->hasFocus());
  EXPECT_FALSE(popoverShown());
}

TEST_F(TagRow, FavouriteOnShowsTheStarThenTellsTheDelegate) {
  clickPlaceholder();
  press(0);
  // The star on show and the note's flag are separate states. The star appears at once, while
  // isFavorite() changes only when the handler hands the flag back after 300.
  EXPECT_TRUE(row_->showsStar());
  EXPECT_FALSE(row_->isFavorite());
  queue_->advance(299);
  EXPECT_TRUE(changes_.empty());
  queue_->advance(1);
  EXPECT_EQ(changes_, std::vector<bool>{true});
  EXPECT_TRUE(row_->isFavorite());
  EXPECT_FALSE(row_->placeholder()->hasFocus());
}

TEST_F(TagRow, CompletionListsMatchesInRedAndCompletesInline) {
  storeTag("Workout");
  storeTag("Homework");
  storeTag("Work");
  row_->reloadAllTagsNow();
  clickPlaceholder();
  RoundTagField* field = row_->placeholder();
  QTest::keyClicks(field, "wor");
  EXPECT_TRUE(popoverShown());
  // "wor" is matched anywhere in a name and without regard to case, so Homework is listed too, and
  // the list is in name order.
  EXPECT_EQ(buttons(), (QStringList{"Homework", "Work", "Workout"}));
  EXPECT_EQ(row_->tagPopoverController()->backgroundColor(), Palette::darkRedColor());
  // Only a name that begins with the typed text can complete it. Homework is passed over, and
  // "wor" becomes "Work" with the added "k" selected, so that the next key overwrites it.
  EXPECT_EQ(field->text(), "Work");
  EXPECT_EQ(field->selectedText(), "k");
  saveShot("tag_row_typing");
  settle();
  EXPECT_EQ(row_->tagPopoverController()->view()->width(),
            row_->tagPopoverController()->button(0)->width() + row_->tagPopoverController()->button(1)->width() +
                row_->tagPopoverController()->button(2)->width());
  if (!qEnvironmentVariable("BRIMWALD_TEST_SHOTS").isEmpty()) {
    row_->tagPopover()->window()->grab().save(QDir(qEnvironmentVariable("BRIMWALD_TEST_SHOTS")).filePath("tag_completion.png"));
  }

  // A list is showing: one match shrinks it, and the name completes inline.
  QTest::keyClicks(field, "ko");
  settle();
  EXPECT_TRUE(popoverShown());
  EXPECT_EQ(buttons(), QStringList{"Workout"});
  EXPECT_EQ(field->text(), "Workout");
  EXPECT_EQ(field->selectionStart(), 5);
  EXPECT_EQ(field->selectedText(), "ut");

  // A click while typing only moves the cursor.
  QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(4, 5));
  EXPECT_EQ(field->text(), "Workout");
  EXPECT_TRUE(field->hasFocus());
  // Selects the completed tail "ut" again after the click, so that Backspace has something to
  // delete.
  field->setSelection(5, 2);

  // Backspace deletes the completed tail without bringing it back; typing on completes again.
  QTest::keyClick(field, Qt::Key_Backspace);
  EXPECT_EQ(field->text(), "Worko");
  EXPECT_FALSE(field->hasSelectedText());
  // "Worko" and "u" make "Workou", so just the final "t" is added and selected.
  QTest::keyClicks(field, "u");
  EXPECT_EQ(field->text(), "Workout");
  EXPECT_EQ(field->selectedText(), "t");

  // Pressing a completion adds the tag under its stored name.
  field->setText("mew");
  // "mew" lies inside Homework but does not begin it, so the name is listed without being a
  // completion of the text. Pressing it must add Homework and not the typed letters.
  row_->showMatchingTagsForName("mew", field);
  settle();
  EXPECT_EQ(buttons(), QStringList{"Homework"});
  press(0);
  settle();
  EXPECT_EQ(arranged(), (QStringList{"Homework", "placeholder"}));
  EXPECT_FALSE(field->hasFocus());
}

TEST_F(TagRow, OneMatchBeginningTheTextClosesThePopoverWhenNoListShows) {
  storeTag("Workout");
  storeTag("Homework");
  row_->reloadAllTagsNow();
  clickPlaceholder();
  EXPECT_TRUE(popoverShown());  // the placeholder's popover, not a list
  row_->placeholder()->setText("worko");
  // Workout is the single match and begins with "worko". The completion test has the same match
  // with a list already open, and there the list stays.
  row_->showMatchingTagsForName("worko", row_->placeholder());
  EXPECT_FALSE(popoverShown());
  // No name contains "x", and a search without matches must not open the popover again.
  row_->showMatchingTagsForName("x", row_->placeholder());
  EXPECT_FALSE(popoverShown());
}

// The list of matching tags goes with the editing: when another popover (Filter by Tag's
// browser) or another field takes the keyboard. A menu over the field (its context menu)
// leaves it.
TEST_F(TagRow, TheListOfMatchingTagsClosesWhenTheFieldLosesTheKeyboard) {
  storeTag("Workout");
  storeTag("Homework");
  row_->reloadAllTagsNow();
  // The window owns this field, as its parent, and deletes it in TearDown.
  auto* other = new QLineEdit(window_.get());
  window_->layout()->addWidget(other);
  other->show();
  // Each case moves the keyboard in its own way and puts what it creates into made, which keeps
  // the popover or menu alive after the lambda returns.
  const struct {
    const char* name;
    std::function<void(std::vector<std::unique_ptr<QObject>>& made)> takeKeyboard;
    bool listStays;
  } cases[] = {
      {"another popover",
       [&](std::vector<std::unique_ptr<QObject>>& made) {
         auto popover = std::make_unique<Popover>();
         auto* content = new QLineEdit;
         popover->setContentWidget(content);
         popover->setBehavior(Popover::Behavior::Transient);
         popover->show(other->rect(), other, PopoverEdge::Below);
         content->setFocus(Qt::PopupFocusReason);
         made.push_back(std::move(popover));
       },
       false},
      {"another field", [&](std::vector<std::unique_ptr<QObject>>&) { QTest::mouseClick(other, Qt::LeftButton); },
       false},
      {"a menu over the field",
       [&](std::vector<std::unique_ptr<QObject>>& made) {
         auto menu = std::make_unique<QMenu>();
         menu->addAction(QStringLiteral("Paste"));
         // popup() returns while the menu is still open; exec() would block the test here.
         menu->popup(row_->placeholder()->mapToGlobal(QPoint(4, 4)));
         made.push_back(std::move(menu));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left another window active, and the placeholder needs this one
    // active to take the focus.
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    clickPlaceholder();
    RoundTagField* field = row_->placeholder();
    QTest::keyClicks(field, "wor");
    settle();
    ASSERT_TRUE(popoverShown());
    ASSERT_EQ(buttons(), (QStringList{"Homework", "Workout"}));
    std::vector<std::unique_ptr<QObject>> made;
    c.takeKeyboard(made);
    // Gives a closing that is queued or animated time to finish before the check.
    settle();
    EXPECT_EQ(popoverShown(), c.listStays);
    // The popover or menu is destroyed here, so it no longer holds the keyboard when the focus
    // moves on.
    made.clear();
    settle();
    // Back to the resting placeholder for the next case.
    other->setFocus(Qt::MouseFocusReason);
    // Drops what was typed, so the next case starts with an empty field.
    field->setText(QString());
    settle();
  }
}

TEST_F(TagRow, TabSendsTheActionOnceEscapeEndsEditing) {
  clickPlaceholder();
  QTest::keyClicks(row_->placeholder(), "Fresh");
  // Tab both confirms the name and normally moves the focus away, which could send the action
  // twice. The single log entry shows that it was sent once.
  QTest::keyClick(row_->placeholder(), Qt::Key_Tab);
  settle();
  EXPECT_EQ(tagNames(), QStringList{"Fresh"});
  EXPECT_EQ(log_->_entries.size(), 1u);
  EXPECT_TRUE(row_->placeholder()->hasFocus());

  QTest::keyClick(row_->placeholder(), Qt::Key_Escape);
  EXPECT_FALSE(row_->placeholder()->hasFocus());
  EXPECT_FALSE(popoverShown());
  EXPECT_EQ(row_->placeholder()->text(), "Tag");
}

// The owner hands the row another note while a pill or a removal is still animating: each
// delayed step stays with the log it was started for, and here is dropped.
TEST_F(TagRow, ReTargetingWithinTheAnimationLeavesBothLogsRight) {
  const QString work = storeTag("Work");
  const QString home = storeTag("Home");
  const QString other = storeNoteWithTags({home});
  storeNoteWithTags({home});
  row_->reloadAllTagsNow();
  // Keeps the first log within reach after log_ is replaced, so that it can be checked for late
  // entries.
  auto first = log_;
  row_->addTagWithName("Work");
  // With 100 of the 300 gone, the entry for Work is still outstanding when the row gets its new
  // note.
  queue_->advance(100);

  note_ = other;
  log_ = logOfNote(other);
  refresh();
  // refresh() advances the clock by 1000, past the time at which the step was due, so an empty log
  // means it was dropped and is not merely late.
  EXPECT_TRUE(first->_entries.empty());
  ASSERT_EQ(log_->_entries.size(), 1u);
  EXPECT_EQ(log_->_entries[0].tagIdentifier, home);

  // The same again with a removal, this time leaving a stored note's log for the first one.
  row_->removeTag("Home");
  queue_->advance(100);
  auto second = log_;
  note_ = QString();
  log_ = first;
  refresh();
  ASSERT_EQ(second->_entries.size(), 1u);
  // The entry is as it was loaded: the interrupted removal neither deleted nor marked it.
  EXPECT_EQ(second->_entries[0].status, TagAssignmentStatus::alreadyAssigned);
  EXPECT_TRUE(store_->tagWithIdentifier(home));
  EXPECT_TRUE(first->_entries.empty());
  EXPECT_TRUE(store_->tagWithIdentifier(work));
  EXPECT_TRUE(changes_.empty());
}

TEST_F(TagRow, AFailedTagCreationShowsNoPill) {
  auto closed = manager();
  // A row of its own on the second manager, with its own counter, so the fixture's changes_ is not
  // involved.
  TagRowController row(*closed, window_.get(), defaults_.get());
  int told = 0;
  row.setAssignmentsChangedHandler([&](bool) { ++told; });
  row.addTagWithName("Work");
  settle();
  // The one remaining view is the placeholder.
  EXPECT_EQ(row.arrangedSubviews().size(), 1);
  EXPECT_EQ(row.placeholder()->text(), "Tag");
  // This row was never handed a log, yet assignedTags() gives one that can be read.
  EXPECT_TRUE(row.assignedTags()->_entries.empty());
  EXPECT_FALSE(lastAssigned());
  EXPECT_EQ(told, 0);
}

// ---- the pill field

TEST(RoundTagFieldSize, ShortTextsTakeTheSizeOfTag) {
  RoundTagField field;
  field.setText("Tag");
  const QSize tagSize = field.intrinsicContentSize();
  const QFontMetricsF metrics(field.font());
  // The text's advance is rounded up before the padding of 28 is added: an advance of 20.3 gives
  // 21 + 28 = 49.
  EXPECT_EQ(tagSize.width(), int(std::ceil(metrics.horizontalAdvance("Tag")) + 28));
  EXPECT_EQ(tagSize.height(), int(std::ceil(metrics.height()) + 2));
  // The last text has three UTF-16 units but shows two characters, an e with a combining accent
  // and an x. It still takes the smallest size, so the size goes by what is seen and not by the
  // string's length.
  for (const QString& text : {QString(), QString("a"), QString("ab"), QString::fromUtf8("e\xCC\x81x")}) {
    field.setText(text);
    EXPECT_EQ(field.intrinsicContentSize(), tagSize) << text.toStdString();
  }
  field.setText("Homework");
  EXPECT_EQ(field.intrinsicContentSize().width(), int(std::ceil(metrics.horizontalAdvance("Homework")) + 28));
  field.sizeToFit();
  EXPECT_EQ(field.size(), field.intrinsicContentSize());
}

// ---- the button popover

class TagPopover : public TagsFixture, public TagPopoverDelegate {
 protected:
  // Records the index of each press in order, so a test can tell which button reported and how
  // often.
  void tagPopoverButtonPressedAtIndex(int index, TagPopoverController*) override { pressed.push_back(index); }
  std::vector<int> pressed;
};

TEST_F(TagPopover, ButtonsTakeTheirNamesAndWidths) {
  TagPopoverController controller;
  controller.setDelegate(this);
  controller.setButtonNames({kFavoriteButtonName, "Work", "All Tags"});
  // The favourite's name becomes an icon without text when it comes first; in the second list, at
  // index 1, it is plain text.
  EXPECT_EQ(controller.button(0)->iconName(), "FavoritePopover");
  EXPECT_EQ(controller.button(0)->text(), "");
  EXPECT_EQ(controller.button(1)->text(), "Work");
  EXPECT_EQ(controller.button(2)->text(), "All Tags");
  int sum = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(controller.button(i)->width(), controller.button(i)->intrinsicWidth() + 26);
    sum += controller.button(i)->width();
  }
  // Buttons lie side by side with no gaps: intrinsic widths of 20, 30 and 50 become 46, 56 and 76,
  // and the view is 178 wide.
  EXPECT_EQ(controller.view()->size(), QSize(sum, 24));

  controller.setButtonNames({"Work", kFavoriteButtonName, "a", "b", "c", "sixth"});
  // Position 0 showed the icon for the previous list, so setting new names has to clear it.
  EXPECT_EQ(controller.button(0)->iconName(), "");
  EXPECT_EQ(controller.button(1)->text(), kFavoriteButtonName);
  EXPECT_EQ(controller.button(4)->text(), "c");
  QTest::mouseClick(controller.button(3), Qt::LeftButton);
  EXPECT_EQ(pressed, std::vector<int>{3});
}

TEST_F(TagPopover, ChangesWhileShownFadeOutAndIn) {
  // Locals are destroyed in reverse order: the controller goes first, then the popover, and the
  // anchor it was shown at goes last.
  QWidget anchor;
  anchor.resize(40, 20);
  anchor.show();
  Popover popover;
  TagPopoverController controller;
  popover.setContentWidget(controller.view());
  // The link to the popover lets the controller know whether it is on show. Names set before that
  // apply at once, as the width read below relies on.
  controller.setPopover(&popover);
  controller.setButtonNames({"One", "Two", "Three"});
  const int three = controller.view()->width();
  popover.show(anchor.rect(), &anchor, PopoverEdge::Below);
  ASSERT_TRUE(popover.isShown());

  controller.setButtonNames({"One", "Two"});
  // The old width stays through the fade-out. The narrower content takes over at 150, between
  // fading out and fading in.
  EXPECT_EQ(controller.view()->width(), three);
  queue_->advance(149);
  EXPECT_EQ(controller.view()->width(), three);
  queue_->advance(1);
  EXPECT_EQ(controller.view()->width(), controller.button(0)->width() + controller.button(1)->width());
  EXPECT_EQ(controller.button(2)->text(), "Three");  // kept, outside the content
  popover.performClose();
}

}  // namespace

namespace {

TEST_F(TagRow, FromTheKeyboardTheFieldTakesAFocusedNameAndTheStarTurnsOver) {
  storeTag("Work");
  refresh();
  ASSERT_FALSE(row_->placeholder()->hasFocus());
  row_->beginTagging();
  EXPECT_TRUE(row_->placeholder()->hasFocus());
  EXPECT_TRUE(popoverShown());
  EXPECT_EQ(buttons().first(), kFavoriteButtonName);
  // Asked again while typing: what is typed stays.
  QTest::keyClicks(row_->placeholder(), "Wo");
  row_->beginTagging();
  // Only the first two letters are compared, because inline completion may have turned "Wo" into
  // "Work".
  EXPECT_EQ(row_->placeholder()->text().left(2), "Wo");
  // Sets the whole name, so that Return confirms "Work" whatever the completion had left in the
  // field.
  row_->placeholder()->setText("Work");
  QTest::keyClick(row_->placeholder(), Qt::Key_Return);
  settle();
  EXPECT_EQ(arranged(), (QStringList{"Work", "placeholder"}));

  // The favourite turns over once per change, however often it is asked during the star's
  // animation.
  row_->toggleFavorite();
  // This call comes while the first change is still under way and isFavorite() is still false. It
  // must neither reverse the change nor start another.
  row_->toggleFavorite();
  settle();
  EXPECT_EQ(changes_.back(), true);
  EXPECT_EQ(arranged(), (QStringList{"star", "Work", "placeholder"}));
  // Once the change has settled, the next call works again and turns the favourite off.
  row_->toggleFavorite();
  settle();
  EXPECT_EQ(changes_.back(), false);
  EXPECT_EQ(arranged(), (QStringList{"Work", "placeholder"}));
}

}  // namespace
