// The live query on the application's own main queue (Qt's event loop): another program's
// write to the store is heard through the store file's change, with no timer running while
// nothing changes.
#include <gtest/gtest.h>

#include "store/StoreTestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include "foundation/MainQueue.h"
#include "store/FetchedNotesController.h"

namespace brimwald::test {
namespace {

struct Changes : FetchedNotesControllerDelegate {
  void fetchedNotesControllerDidChange(FetchedNotesController&, const std::vector<IndexPath>&,
                                       const std::vector<IndexPath>& insertions, const std::vector<IndexPath>&) override {
    for (const IndexPath& path : insertions) inserted.push_back(path.item);
    ++count;
  }
  int count = 0;
  std::vector<qint64> inserted;
};

// Runs Qt's event loop until the condition holds; false after the deadline (a failure guard).
bool runEventsUntil(const std::function<bool()>& condition) {
  QDeadlineTimer deadline(30000);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  }
  return true;
}

class LiveQueryWatchTest : public StoreFixture {};

TEST_F(LiveQueryWatchTest, AnotherProgramsWriteIsHeardWithoutAPoll) {
  ASSERT_TRUE(dynamic_cast<QtMainQueue*>(MainQueue::instance().get()));
  auto store = createdStore();
  ASSERT_TRUE(store->isOpen());
  FetchedNotesController controller(*store);
  auto delegate = std::make_shared<Changes>();
  controller.setDelegate(delegate);
  controller.setFilter(std::nullopt, QString(), false, FetchedNotesController::TagFilter(), SortField::dateEdited,
                       SortDirection::descending);
  controller.performFetch();
  EXPECT_EQ(controller.count(), 0);
  EXPECT_TRUE(controller.isObserving());
  EXPECT_FALSE(controller.isPollingForOtherWriters());

  sqlite3* other = openAsAnotherProgram(*store);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(sqlite3_exec(other,
                         "INSERT INTO Note (identifier, folderIdentifier, summary, searchable, dateCreated, dateEdited, "
                         "timeZoneIdentifier, favorite, latitude, longitude) "
                         "VALUES ('Note-Elsewhere', 'Folder-1', '', 'written elsewhere', 0, 5, '', 0, 0, 0)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close_v2(other);

  ASSERT_TRUE(runEventsUntil([&] { return delegate->count > 0; }));
  EXPECT_EQ(delegate->inserted, std::vector<qint64>{0});
  EXPECT_EQ(controller.noteAtIndex(0).identifier, QStringLiteral("Note-Elsewhere"));
  EXPECT_FALSE(controller.isPollingForOtherWriters());
}

}  // namespace
}  // namespace brimwald::test
