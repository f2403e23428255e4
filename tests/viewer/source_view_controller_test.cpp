// The folder sidebar on a real store: selection reports, expansion, folder changes arriving
// through the store's notification, row sizes, and the sync bar on the manual queue.
#include "ViewerTestSupport.h"

#include <QLabel>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>

#include "foundation/NotificationCenter.h"
#include "sync/CloudNames.h"

namespace brimwald {
namespace {

using test::RecordingSidebarDelegate;
using test::ViewerFixture;

const QString kAll = HardcodedFolderIdentifiers::all;

QString treeOf(const QAbstractItemModel& model, const QModelIndex& parent = {}) {
  QStringList parts;
  for (int row = 0; row < model.rowCount(parent); ++row) {
    const QModelIndex index = model.index(row, 0, parent);
    QString part = index.data().toString();
    // The text in brackets comes from the model, not the view, so folders inside collapsed parents
    // are listed too.
    if (model.rowCount(index) > 0) part += "[" + treeOf(model, index) + "]";
    parts << part;
  }
  return parts.join(",");
}

// Holds a shown sidebar with a recording delegate and a model tester. Changes made through the
// store reach the sidebar by notification, and delayed steps run only when a test advances the
// queue, so times in these tests are exact and need no waiting.
class SidebarTest : public ViewerFixture {
 protected:
  // Called by each test rather than in SetUp, so that folders and defaults can be in place before
  // the sidebar is built.
  void makeSidebar() {
    sidebar_ = std::make_unique<SourceViewController>(*store_);
    // The delegate is set after construction, so whatever the sidebar does while being built isn't
    // in the recorded events.
    sidebar_->setDelegate(&delegate_);
    sidebar_->resize(240, 420);
    sidebar_->show();
    tester_ = std::make_unique<QAbstractItemModelTester>(&sidebar_->model(),
                                                         QAbstractItemModelTester::FailureReportingMode::Warning);
  }
  void TearDown() override {
    // The order matters: the tester watches the model inside the sidebar, and the sidebar refers
    // to the store, so they go in that order before the fixture cleans up.
    tester_.reset();
    sidebar_.reset();
    ViewerFixture::TearDown();
  }
  // The sidebar's tree equals one built fresh from the store.
  void expectTreeMatchesStore() {
    SourceOutlineModel fresh;
    fresh.resetFolders(store_->allFolders());
    EXPECT_EQ(treeOf(sidebar_->model()), treeOf(fresh));
  }
  // Returns \"none\" when nothing is selected, so a failed comparison prints something readable.
  QString selected() const { return sidebar_->selectedFolderIdentifier().value_or("none"); }
  bool expanded(const QString& id) const {
    return sidebar_->outlineView()->isExpanded(sidebar_->model().indexForIdentifier(id));
  }

  // Declared before the sidebar, which is given its address and therefore must not outlive it.
  RecordingSidebarDelegate delegate_;
  std::unique_ptr<SourceViewController> sidebar_;
  std::unique_ptr<QAbstractItemModelTester> tester_;
};

TEST_F(SidebarTest, SelectionReportsAndFolderChanges) {
  ASSERT_TRUE(addFolder("Folder-P", "Projects"));
  // Projects, Clients and Deep are nested three deep, so selecting the last one later needs two
  // parents expanded.
  ASSERT_TRUE(addFolder("Folder-C", "Clients", QString("Folder-P")));
  ASSERT_TRUE(addFolder("Folder-D", "Deep", QString("Folder-C")));
  ASSERT_TRUE(addFolder("Folder-X", "Xylophone"));
  makeSidebar();
  EXPECT_EQ(treeOf(sidebar_->model()), "All Notes,Unfiled,Projects[Clients[Deep]],Xylophone,Trash");

  // Re-selecting All reports once each time.
  sidebar_->selectFolderWithIdentifier(kAll);
  sidebar_->selectFolderWithIdentifier(kAll);
  // All is the one folder in this test that reports on being selected again. Folder-D below
  // doesn't.
  EXPECT_EQ(delegate_.events, QStringList({"select:" + kAll, "select:" + kAll}));

  // A third-level folder inside collapsed parents: both expanded, one selection report.
  delegate_.events.clear();
  sidebar_->selectFolderWithIdentifier("Folder-D");
  EXPECT_EQ(selected(), "Folder-D");
  EXPECT_TRUE(expanded("Folder-P"));
  EXPECT_TRUE(expanded("Folder-C"));
  // One expansion for Projects and one for Clients. Opening them must not report passing
  // selections, so there is a single select event.
  EXPECT_EQ(delegate_.count("expansion"), 2);
  EXPECT_EQ(delegate_.count("select:"), 1);
  // Selecting it again is no change; an unknown identifier changes nothing.
  sidebar_->selectFolderWithIdentifier("Folder-D");
  sidebar_->selectFolderWithIdentifier("Folder-unknown");
  EXPECT_EQ(delegate_.count("select:"), 1);

  // Renaming another folder: its row moves, the selection stays and nothing is reported.
  delegate_.events.clear();
  ASSERT_TRUE(run({SaveTransaction(SaveTransactionType::renameFolder, QString("Folder-X"), QString("Alpha"))}));
  // Checked without advancing the queue: the pass is finished by the time the save returns.
  // Xylophone, now Alpha, has moved to a place before Projects.
  expectTreeMatchesStore();
  EXPECT_EQ(selected(), "Folder-D");
  EXPECT_TRUE(delegate_.events.isEmpty()) << delegate_.events.join(" ").toStdString();
  // The refresh a second later keeps the selection without a report.
  queue_->advance(1000);
  // The removed row of the renamed folder had scheduled this refresh, though it wasn't the
  // selected one.
  EXPECT_EQ(selected(), "Folder-D");
  EXPECT_TRUE(delegate_.events.isEmpty());

  // Renaming the selected folder selects it again, with one report.
  ASSERT_TRUE(run({SaveTransaction(SaveTransactionType::renameFolder, QString("Folder-D"), QString("Zed"))}));
  expectTreeMatchesStore();
  EXPECT_EQ(selected(), "Folder-D");
  // The new name means that the selected row is removed and inserted again. The sidebar has to
  // select it anew, and the delegate hears of it once, not of any state in between.
  EXPECT_EQ(delegate_.events, QStringList({"select:Folder-D"}));
  // Lets the pending refresh run now, so that it can't mix with the events of the deletion below.
  queue_->advance(1000);

  // Deleting the selected folder selects the first row (All), with one report.
  delegate_.events.clear();
  ASSERT_TRUE(run({SaveTransaction(SaveTransactionType::deleteFolder, QString("Folder-D"))}));
  expectTreeMatchesStore();
  // There is no row left to select again, so the selection falls back to the top of the list
  // instead of staying empty.
  EXPECT_EQ(selected(), kAll);
  EXPECT_EQ(delegate_.events, QStringList({"select:" + kAll}));
  queue_->advance(1000);
  // Still the one event from the deletion: the refresh after a second adds none.
  EXPECT_EQ(delegate_.events.size(), 1);
}

TEST_F(SidebarTest, PassWithoutChangesTouchesNothing) {
  ASSERT_TRUE(addFolder("Folder-P", "Projects"));
  makeSidebar();
  sidebar_->selectFolderWithIdentifier("Folder-P");
  delegate_.events.clear();
  QSignalSpy inserted(&sidebar_->model(), &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&sidebar_->model(), &QAbstractItemModel::rowsRemoved);
  // Posted by hand with the store unchanged, so the sidebar runs its pass and finds nothing to do.
  NotificationCenter::defaultCenter().post(NoteManagerNotifications::foldersChanged);
  EXPECT_EQ(inserted.count() + removed.count(), 0);
  EXPECT_EQ(queue_->pendingCount(), 0) << "no refresh without removed rows";
  EXPECT_TRUE(delegate_.events.isEmpty());
  // Other folder notifications change nothing by themselves.
  NotificationCenter::defaultCenter().post(NoteManagerNotifications::folderAdded, nullptr,
                                           {{"FolderIdentifier", "Folder-P"}});
  // The folder in this notification is already in the tree and selected, so any reaction to it
  // would show here.
  EXPECT_EQ(selected(), "Folder-P");
}

TEST_F(SidebarTest, ExpansionIsSavedDepthFirstAndRestoredItemByItem) {
  ASSERT_TRUE(addFolder("Folder-P", "Projects"));
  ASSERT_TRUE(addFolder("Folder-C", "Clients", QString("Folder-P")));
  ASSERT_TRUE(addFolder("Folder-D", "Deep", QString("Folder-C")));
  makeSidebar();
  // Folder-C is expanded while its parent is collapsed, and the identifier without a folder is
  // passed over.
  sidebar_->restoreExpandedStateWithFolderIdentifiers({"Folder-C", "Folder-missing"});
  // Restoring doesn't open the parents, unlike selecting a nested folder, which does.
  EXPECT_FALSE(expanded("Folder-P"));
  EXPECT_EQ(sidebar_->expandedFolderIdentifiers(), QStringList({"Folder-C"})) << "listed inside a collapsed parent";
  sidebar_->restoreExpandedStateWithFolderIdentifiers({"Folder-P"});
  // The second list doesn't name Folder-C, yet C stays expanded: restoring only adds. The parent
  // is listed first because the order follows the tree, not the order of expansion.
  EXPECT_EQ(sidebar_->expandedFolderIdentifiers(), QStringList({"Folder-P", "Folder-C"}));
  // Two over both calls, one for each folder. The missing identifier caused no report.
  EXPECT_EQ(delegate_.count("expansion"), 2);
}

TEST_F(SidebarTest, SizeChangeKeepsTheSelectionSilently) {
  ASSERT_TRUE(addFolder("Folder-P", "Projects"));
  makeSidebar();
  sidebar_->selectFolderWithIdentifier("Folder-P");
  delegate_.events.clear();
  // Looks the index up on each call and measures the row as the view lays it out, so the test sees
  // the real height and not just the model's size hint.
  auto rowHeight = [&] {
    return sidebar_->outlineView()->visualRect(sidebar_->model().indexForIdentifier("Folder-P")).height();
  };
  // 27 is the height with no size set. The values 2, 7 and 0 follow, each taking effect as soon as
  // the default is set.
  EXPECT_EQ(rowHeight(), 27);
  UserDefaults::standard().set("UITextSize", 2);
  EXPECT_EQ(rowHeight(), 36);
  EXPECT_EQ(sidebar_->model().indexForIdentifier(kAll).data(SourceOutlineModel::ImageNameRole).toString(),
            "SourceAll24");
  UserDefaults::standard().set("UITextSize", 7);
  // 7 isn't a known size and gives the medium height again, so the row shrinks from 36 to 27
  // rather than keeping the last valid size.
  EXPECT_EQ(rowHeight(), 27);
  UserDefaults::standard().set("UITextSize", 0);
  EXPECT_EQ(rowHeight(), 22);
  EXPECT_EQ(selected(), "Folder-P");
  // The heights changed three times by now. None of it may look like a selection to the delegate.
  EXPECT_TRUE(delegate_.events.isEmpty());
  // The theme switch recolours without touching rows or selection.
  UserDefaults::standard().set("UseDarkUITheme", false);
  EXPECT_FALSE(sidebar_->usesDarkTheme());
  EXPECT_EQ(selected(), "Folder-P");
}

// ---- the sync bar

class SyncBarTest : public SidebarTest {
 protected:
  // Posts with no sender, as the tests have no sync engine behind these notifications. The sidebar
  // is expected to act before the call returns.
  static void post(const char* name, const QVariantMap& userInfo = {}) {
    NotificationCenter::defaultCenter().post(name, nullptr, userInfo);
  }
  static QVariantMap message(const QString& text, bool critical = false) {
    return {{CloudUserInfoKeys::progressMessage, text}, {CloudUserInfoKeys::progressMessageIsCritical, critical}};
  }
  // True announces that another sync follows directly, and then the bar stays up.
  static QVariantMap finished(bool consecutive) { return {{CloudUserInfoKeys::consecutiveSyncComing, consecutive}}; }
  const QString syncing = QStringLiteral("Syncing\u2026");
};

// For the first seven seconds of a sync the bar shows a generic text. A sync that ends within them
// never shows its messages, and the bar goes without a delay.
TEST_F(SyncBarTest, ShortSyncShowsTheGenericTextAndHidesAtOnce) {
  makeSidebar();
  post(CloudNotificationNames::syncStarted);
  EXPECT_TRUE(sidebar_->isShowingSyncBar());
  EXPECT_EQ(sidebar_->syncBarText(), syncing);
  queue_->advance(1000);
  post(CloudNotificationNames::syncProgressMessage, message("Uploading 3 notes"));
  // One second in, the message is not shown.
  EXPECT_EQ(sidebar_->syncBarText(), syncing);
  post(CloudNotificationNames::syncFinished, finished(false));
  EXPECT_FALSE(sidebar_->isShowingSyncBar());
}

TEST_F(SyncBarTest, LongSyncShowsMessagesAndHidesHalfASecondAfterTheEnd) {
  makeSidebar();
  post(CloudNotificationNames::syncStarted);
  // One millisecond short of the seven seconds, so the message below still falls in the generic
  // phase.
  queue_->advance(6999);
  post(CloudNotificationNames::syncProgressMessage, message("Early"));
  EXPECT_EQ(sidebar_->syncBarText(), syncing);
  // Now exactly 7000 ms have passed, and the next message is shown.
  queue_->advance(1);
  post(CloudNotificationNames::syncProgressMessage, message("Downloading 12 notes"));
  EXPECT_EQ(sidebar_->syncBarText(), "Downloading 12 notes");
  // 42 could be turned into text by QVariant. The sidebar has to look at the kind of the value
  // instead of converting it.
  post(CloudNotificationNames::syncProgressMessage, {{CloudUserInfoKeys::progressMessage, 42}});
  EXPECT_EQ(sidebar_->syncBarText(), "Downloading 12 notes") << "a message that is no string changes nothing";
  post(CloudNotificationNames::syncFinished, finished(false));
  queue_->advance(499);
  // 499 ms after the end the bar still stands, so the last message can be read. At 500 ms it goes.
  EXPECT_TRUE(sidebar_->isShowingSyncBar());
  queue_->advance(1);
  EXPECT_FALSE(sidebar_->isShowingSyncBar());
}

TEST_F(SyncBarTest, ALongMessageIsCutToTheBarWithTheWholeTextAsItsToolTip) {
  makeSidebar();
  // Narrow enough that the message used here can't fit on one line of the bar.
  sidebar_->resize(210, 420);
  // The label has no meaningful width until the window is laid out, and the cut depends on that
  // width.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sidebar_.get()));
  post(CloudNotificationNames::syncStarted);
  queue_->advance(7000);
  const QString text = QStringLiteral("Sending change 5601 of 50000 to the cloud account");
  post(CloudNotificationNames::syncProgressMessage, message(text));
  // The sidebar reports the whole message. Only the label holds the shortened one, so the two are
  // checked separately.
  EXPECT_EQ(sidebar_->syncBarText(), text);
  auto* label = sidebar_->findChild<QLabel*>("syncBarTextField");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(sidebar_->width(), 210) << "the message does not widen the sidebar";
  EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << label->text().toStdString();
  // Without the ellipsis, what is left must be the beginning of the message: it is cut at the end,
  // not in the middle.
  EXPECT_TRUE(text.startsWith(label->text().chopped(1)));
  // Measured with the label's own font, so the check holds whatever font the machine has.
  EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width());
  EXPECT_EQ(label->toolTip(), text);
  // Only when the variable names a folder is a picture written there. The checks don't depend on
  // it.
  if (const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS"); !folder.isEmpty()) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return label->parentWidget()->height() >= 22; }));  // slid in
    sidebar_->grab().save(folder + "/sync-bar-elided.png");
  }
  // Room enough: the whole text.
  sidebar_->resize(600, 420);
  // The new width arrives through the event loop, so the label is polled. The text is cut anew
  // from the whole message; the shortened one couldn't grow back.
  EXPECT_TRUE(QTest::qWaitFor([&] { return label->text() == text; }));
}

TEST_F(SyncBarTest, CriticalMessageEndsTheGenericPhase) {
  makeSidebar();
  post(CloudNotificationNames::syncStarted);
  // No time has passed since the start, so only the critical flag can let this text through.
  post(CloudNotificationNames::syncProgressMessage, message("Storage full", true));
  EXPECT_EQ(sidebar_->syncBarText(), "Storage full");
}

TEST_F(SyncBarTest, ConsecutiveSyncKeepsTheBarAndItsShowing) {
  makeSidebar();
  post(CloudNotificationNames::syncStarted);
  post(CloudNotificationNames::syncFinished, finished(true));
  // The first sync is over but another is announced, so the bar doesn't go out and in again
  // between the two.
  EXPECT_TRUE(sidebar_->isShowingSyncBar());
  post(CloudNotificationNames::syncStarted);
  EXPECT_EQ(sidebar_->syncIndex(), 1) << "no new showing";
  post(CloudNotificationNames::syncFinished, {});
  EXPECT_FALSE(sidebar_->isShowingSyncBar()) << "a missing key counts as false; within 7 s: at once";
}

TEST_F(SyncBarTest, MessageWhileHiddenBringsTheBarWithTheGenericText) {
  makeSidebar();
  post(CloudNotificationNames::syncProgressMessage, message("Checking account"));
  EXPECT_TRUE(sidebar_->isShowingSyncBar());
  // No start was posted, so the message itself begins a showing. That showing has its generic
  // phase too, and the message text isn't shown yet.
  EXPECT_EQ(sidebar_->syncBarText(), syncing);
}

TEST_F(SyncBarTest, DisabledAtLaunchAndWhileShowing) {
  UserDefaults::standard().set("SyncBarDisabled", true);
  // Built after the default is set: the sidebar must take the setting into account without having
  // received any notification about it.
  makeSidebar();
  post(CloudNotificationNames::syncStarted);
  EXPECT_FALSE(sidebar_->isShowingSyncBar());
  // Turned on in the preferences: the next sync shows it.
  UserDefaults::standard().set("SyncBarDisabled", false);
  // The default is changed first and the notification posted after it, here and when turning the
  // bar off.
  post(CloudNotificationNames::syncBarEnabled);
  post(CloudNotificationNames::syncStarted);
  EXPECT_TRUE(sidebar_->isShowingSyncBar());
  // Turned off while showing: out at once, and later syncs do not bring it back.
  UserDefaults::standard().set("SyncBarDisabled", true);
  post(CloudNotificationNames::syncBarDisabled);
  // No 500 ms wait here, as the bar is being switched off and not ending a sync.
  EXPECT_FALSE(sidebar_->isShowingSyncBar());
  post(CloudNotificationNames::syncStarted);
  EXPECT_FALSE(sidebar_->isShowingSyncBar());
  // showSyncBar itself still works.
  sidebar_->showSyncBar(true);
  // The setting governs what sync notifications do, not a direct call.
  EXPECT_TRUE(sidebar_->isShowingSyncBar());
}

TEST_F(SyncBarTest, SidebarDestroyedWithStepsPending) {
  makeSidebar();
  post(CloudNotificationNames::syncStarted);
  // Past the generic phase, so that the end of the sync leaves a delayed hide on the queue instead
  // of hiding at once.
  queue_->advance(7000);
  post(CloudNotificationNames::syncProgressMessage, message("Uploading"));
  post(CloudNotificationNames::syncStarted);
  post(CloudNotificationNames::syncFinished, finished(false));
  // Makes sure there is something pending. Without it the test would pass without trying anything.
  ASSERT_GT(queue_->pendingCount(), 0);
  // The same order as in TearDown, which then finds both pointers already empty.
  tester_.reset();
  sidebar_.reset();
  queue_->advance(10'000);  // the pending hide and refresh find no sidebar
  post(CloudNotificationNames::syncStarted);  // and no observer is left behind
  // There is no state left to look at; getting here without a crash is the result.
  SUCCEED();
}

}  // namespace
}  // namespace brimwald
