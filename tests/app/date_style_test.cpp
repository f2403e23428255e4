// One way of writing a date with its time: the note's info popover and the Sync pane's last
// sync, for the same moments.
#include "app/TransformerNumberToLastSyncString.h"
#include "editor/NoteInfoViewController.h"
#include "foundation/ManualClock.h"
#include "foundation/ReferenceDate.h"
#include "store/NoteManager.h"

#include <gtest/gtest.h>

#include <QDateTimeEdit>
#include <QTemporaryDir>

namespace brimwald::test {
namespace {

TEST(DateStyle, TheNotesInfoAndTheLastSyncWriteADateWithItsTimeAlike) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  NoteManager store(dir.path());
  // Monday, 14 December 2026, 15:30.
  auto clock = std::make_shared<ManualClock>(QDateTime(QDate(2026, 12, 14), QTime(15, 30)));
  const TransformerNumberToLastSyncString lastSync(clock);
  struct Case {
    const char* name;
    QDateTime when;
    const char* info;      // the Created: field of the note's info
    const char* lastSync;  // the Sync pane's "Last sync:" line; the same but for the last two days
  };
  const Case cases[] = {
      {"today", QDateTime(QDate(2026, 12, 14), QTime(9, 5)), "Monday, December 14, 2026 at 9:05 AM", "Today at 9:05 AM"},
      {"yesterday", QDateTime(QDate(2026, 12, 13), QTime(23, 59)), "Sunday, December 13, 2026 at 11:59 PM",
       "Yesterday at 11:59 PM"},
      {"four days ago", QDateTime(QDate(2026, 12, 10), QTime(9, 5)), "Thursday, December 10, 2026 at 9:05 AM",
       "Thursday, December 10, 2026 at 9:05 AM"},
      {"last year", QDateTime(QDate(2025, 3, 1), QTime(12, 0)), "Saturday, March 1, 2025 at 12:00 PM",
       "Saturday, March 1, 2025 at 12:00 PM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoteInfoViewController info(store);
    info.dateCreated = secondsSinceReferenceDate(c.when);
    info.dateEdited = secondsSinceReferenceDate(c.when);
    info.loadView();
    EXPECT_EQ(info.dateCreatedPicker()->text(), QString::fromUtf8(c.info));
    EXPECT_EQ(info.dateEditedPicker()->text(), QString::fromUtf8(c.info));
    EXPECT_EQ(lastSync.transformedValue(double(c.when.toMSecsSinceEpoch()) / 1000.0), QString::fromUtf8(c.lastSync));
  }
}

}  // namespace
}  // namespace brimwald::test
