// The tray's note browser inside the running application: a double click opens the note's
// window through the shell, and the browser stays shut while the privacy covers show.
#include "AppTestSupport.h"

#include "app/StatusItem.h"
#include "app/StatusViewController.h"
#include "kit/Popover.h"

#include <QScrollBar>

namespace brimwald::test {
namespace {

class StatusAppTest : public AppFixture {};

TEST_F(StatusAppTest, DoubleClickOpensTheNoteWindowAndTheCoversKeepTheBrowserShut) {
  modal_->answerDialog(setUpWith(QString::fromLatin1(kPassword)));
  AppDelegate& app = launch();
  ASSERT_TRUE(store_->isOpen());
  std::unique_ptr<StatusItem> item = StatusItem::forApplication(app);
  item->setupStatusItem();
  EXPECT_FALSE(item->isShowing());  // no tray on the offscreen platform

  item->statusMenuAction();
  ASSERT_TRUE(item->statusPopover()->isShown());
  StatusViewController* browser = item->statusViewController();
  const QString shown = browser->lastSelectedNoteIdentifier();
  ASSERT_FALSE(shown.isEmpty());  // the newest welcome note
  // The preview opens at the top of the note.
  QCoreApplication::processEvents();
  EXPECT_EQ(browser->contentTextView()->verticalScrollBar()->value(), 0)
      << browser->contentTextView()->attributedString().string().left(40).toStdString();
  saveScreenshot(item->statusPopover()->window(), QStringLiteral("status-popover-in-app"));

  browser->doubleClickAction();
  ASSERT_EQ(app.noteWindowControllers().size(), 1u);
  EXPECT_EQ(app.noteWindowControllers().front()->representedNoteIdentifier(), shown);
  browser->doubleClickAction();  // brought forward, not made again
  EXPECT_EQ(app.noteWindowControllers().size(), 1u);

  // The note window coming forward may have closed the transient popover already.
  item->statusPopover()->performClose();
  app.setPrivacyShieldsShowing(true);
  item->statusMenuAction();
  EXPECT_FALSE(item->statusPopover()->isShown());
  app.setPrivacyShieldsShowing(false);
  item->statusMenuAction();
  EXPECT_TRUE(item->statusPopover()->isShown());

  item.reset();
  EXPECT_TRUE(waitForIdle());
}

}  // namespace
}  // namespace brimwald::test
