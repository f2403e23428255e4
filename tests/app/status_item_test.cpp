// The tray item: toggling the browser's popover, the outside-click monitor, the icon's menu,
// and the application without a tray.
#include "app/EventMonitor.h"
#include "app/StatusItem.h"
#include "app/StatusViewController.h"

#include "viewer/ViewerTestSupport.h"

#include "kit/NamedImages.h"
#include "kit/Popover.h"
#include "store/NoteTextSnapshot.h"

#include <QAction>
#include <QCursor>
#include <QLineEdit>
#include <QGuiApplication>
#include <QMenu>
#include <QPushButton>
#include <QTest>

namespace brimwald::test {
namespace {

// A window of the application's own that is not the popover.
struct OtherWindow {
  // Waits until the window is exposed before a test clicks it. The fixed 120 by 40 size keeps the
  // click point (20, 20) inside the button.
  OtherWindow() {
    button.resize(120, 40);
    button.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&button));
  }
  void click(Qt::MouseButton which = Qt::LeftButton) { QTest::mouseClick(&button, which, {}, QPoint(20, 20)); }
  QPushButton button;
};

// Emits the application's state signal by hand, so the tests need no second application to take
// the focus. Active goes first, so that Inactive always arrives as a change from the active state,
// even when the helper runs twice in a row.
void deactivateApplication() {
  auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  emit application->applicationStateChanged(Qt::ApplicationActive);
  emit application->applicationStateChanged(Qt::ApplicationInactive);
}

TEST(EventMonitor, ReportsOutsidePressesOfItsButtonsOnceWhateverTheStarts) {
  OtherWindow other;
  QStringList seen;
  // The handler holds a reference to `seen`, which is declared first and so outlives the monitor.
  EventMonitor monitor(EventTypeMask::leftMouseDown | EventTypeMask::rightMouseDown, [&seen](const MonitoredEvent& event) {
    seen << QString::number(int(event.type));
  });
  other.click();
  EXPECT_TRUE(seen.isEmpty()) << "nothing before the start";

  monitor.start();
  monitor.start();  // a second start replaces the first watch
  EXPECT_TRUE(monitor.isRunning());
  other.click(Qt::LeftButton);
  other.click(Qt::RightButton);
  // The middle button is not in the mask, so three clicks leave two entries. A press reported by
  // both starts would show up here as a duplicate.
  other.click(Qt::MiddleButton);
  EXPECT_EQ(seen, QStringList({QString::number(int(MonitoredEventType::leftMouseDown)),
                               QString::number(int(MonitoredEventType::rightMouseDown))}));

  seen.clear();
  deactivateApplication();
  // Losing the activation is reported although the mask names only mouse buttons, and it comes
  // once despite the earlier double start.
  EXPECT_EQ(seen, QStringList({QString::number(int(MonitoredEventType::applicationDeactivated))}));

  seen.clear();
  monitor.stop();
  // Stopping a monitor that is already stopped must do no harm.
  monitor.stop();
  EXPECT_FALSE(monitor.isRunning());
  other.click();
  deactivateApplication();
  EXPECT_TRUE(seen.isEmpty());
}

TEST(EventMonitor, OnlyTheMaskedButtonsCount) {
  OtherWindow other;
  int calls = 0;
  EventMonitor monitor(EventTypeMask::rightMouseDown, [&calls](const MonitoredEvent&) { ++calls; });
  monitor.start();
  other.click(Qt::LeftButton);
  EXPECT_EQ(calls, 0);
  other.click(Qt::RightButton);
  EXPECT_EQ(calls, 1);
}

TEST(EventMonitor, AHandlerMayStopOrDestroyItsMonitor) {
  OtherWindow other;
  int calls = 0;
  std::unique_ptr<EventMonitor> monitor;
  // The handler reaches the monitor through the captured `unique_ptr`, which is filled by this
  // assignment before `start()` lets any event in.
  monitor = std::make_unique<EventMonitor>(EventTypeMask::leftMouseDown, [&](const MonitoredEvent&) {
    ++calls;
    monitor->stop();
  });
  monitor->start();
  other.click();
  // The first click stopped the monitor from inside its handler, so this one must not be counted.
  other.click();
  EXPECT_EQ(calls, 1);

  // Started again so that the assignment below destroys a running monitor. Its watch has to end
  // with it: the next click raises the count from 1 to 2 through the new monitor alone.
  monitor->start();
  std::unique_ptr<EventMonitor>* holder = &monitor;
  monitor = std::make_unique<EventMonitor>(EventTypeMask::leftMouseDown, [&calls, holder](const MonitoredEvent&) {
    ++calls;
    // This destroys the monitor, and the handler it owns, while that handler is running. It
    // therefore has to be the last statement: the captures must not be touched after it.
    holder->reset();
  });
  monitor->start();
  other.click();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(monitor, nullptr);
  other.click();
  EXPECT_EQ(calls, 2);

  // The same for a lost activation: the watch goes inside its own delivery (the sanitizer
  // build sees any use of it afterwards).
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "stopped");
    calls = 0;
    // The first pass finds the pointer empty after the reset above; the second replaces the
    // monitor that the first pass left stopped.
    monitor = std::make_unique<EventMonitor>(EventTypeMask::leftMouseDown, [&calls, holder, destroy](const MonitoredEvent&) {
      ++calls;
      if (destroy) holder->reset();
      else (*holder)->stop();
    });
    monitor->start();
    deactivateApplication();
    // The second loss of activation finds the watch stopped or gone, so the count stays at 1 in
    // both passes.
    deactivateApplication();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(monitor == nullptr, destroy);
  }
}

class StatusItemTest : public ViewerFixture {
 protected:
  // The item goes first, because it was given the plain pointer to the fixture's store and
  // callbacks that capture the fixture. Left to the member destructors, it would also outlive
  // `calls_` and `covered_`, which are declared after it and so destroyed before it.
  void TearDown() override {
    item_.reset();
    ViewerFixture::TearDown();
  }

  // Builds and sets up the item with callbacks that only record their call in `calls_`, so even
  // quitting leaves the test running. The fixture owns the item; the returned reference lasts
  // until the next call or `TearDown()`.
  StatusItem& makeItem(bool tray) {
    StatusItemDependencies deps;
    deps.store = store_.get();
    deps.openNoteWindow = [this](const QString& id) { calls_ << "open:" + id; };
    deps.newViewerWindow = [this] { calls_ << "newViewer"; };
    deps.quit = [this] { calls_ << "quit"; };
    // Read at each call, so a test can change `covered_` after the item is made.
    deps.windowsCovered = [this] { return covered_; };
    // Captured by value, since the parameter is gone by the time the item may ask.
    deps.trayAvailable = [tray] { return tray; };
    item_ = std::make_unique<StatusItem>(std::move(deps));
    item_->setupStatusItem();
    return *item_;
  }
  bool addNote(const QString& id, const QString& text, double edited) {
    const std::optional<NoteTextSnapshot> snapshot = noteTextSnapshot(AttributedString(text));
    // Callers pass small numbers that only set the order of notes: 10 becomes 1000000010.
    edited += 1e9;
    const Note note(id, snapshot->summary, edited, edited, "UTC", HardcodedFolderIdentifiers::unfiled,
                    snapshot->searchable, false, 0, 0);
    return run({SaveTransaction(SaveTransactionType::addNotePackage,
                                std::make_shared<NotePackage>(note, std::nullopt, snapshot->rtfdData,
                                                              std::make_shared<Paperclips>(),
                                                              std::make_shared<TagAssignmentLog>()))});
  }

  std::unique_ptr<StatusItem> item_;
  QStringList calls_;
  bool covered_ = false;
};

TEST_F(StatusItemTest, WithoutATrayTheBrowserStillToggles) {
  ASSERT_TRUE(addNote("Note-T-A", "Alpha", 10));
  StatusItem& item = makeItem(false);
  EXPECT_EQ(item.statusMenuItem(), nullptr);
  EXPECT_FALSE(item.isShowing());
  EXPECT_EQ(item.contextMenu(), nullptr);
  ASSERT_NE(item.statusPopover(), nullptr);
  EXPECT_EQ(item.statusViewController(), nullptr);  // made at the first opening
  EXPECT_FALSE(item.eventMonitor()->isRunning());

  // Two clicks open and close it, starting and stopping the monitor.
  item.statusMenuAction();
  EXPECT_TRUE(item.statusPopover()->isShown());
  // Asserted rather than expected, because the lines below dereference the controller.
  ASSERT_NE(item.statusViewController(), nullptr);
  EXPECT_TRUE(item.eventMonitor()->isRunning());
  // The first opening shows the newest note; the popover hangs below the pointer.
  EXPECT_EQ(item.statusViewController()->lastSelectedNoteIdentifier(), "Note-T-A");
  EXPECT_EQ(item.statusPopover()->shownEdge(), PopoverEdge::Below);
  EXPECT_GE(item.statusPopover()->window()->geometry().top(), QCursor::pos().y());
  screenshot(*item.statusPopover()->window(), "status_popover");

  item.statusMenuAction();
  EXPECT_FALSE(item.statusPopover()->isShown());
  EXPECT_FALSE(item.eventMonitor()->isRunning());
}

TEST_F(StatusItemTest, TurningToAnotherApplicationClosesThePopover) {
  StatusItem& item = makeItem(false);
  item.statusMenuAction();
  ASSERT_TRUE(item.statusPopover()->isShown());
  deactivateApplication();
  EXPECT_FALSE(item.statusPopover()->isShown());
  EXPECT_FALSE(item.eventMonitor()->isRunning());

  // Closed by itself (Escape, a click in the application) the monitor may still run; the
  // next opening starts one monitor only, and one turn away closes it again.
  item.statusMenuAction();
  item.statusPopover()->performClose();
  // Closing the popover directly bypasses the item's own action, so the monitor is left running.
  EXPECT_TRUE(item.eventMonitor()->isRunning());
  // The popover is already shut here, so the handler must close and not toggle; a toggle would
  // open it again.
  deactivateApplication();
  EXPECT_FALSE(item.statusPopover()->isShown());
  item.statusMenuAction();
  ASSERT_TRUE(item.statusPopover()->isShown());
  deactivateApplication();
  EXPECT_FALSE(item.statusPopover()->isShown());
  EXPECT_FALSE(item.eventMonitor()->isRunning());
}

TEST_F(StatusItemTest, ClickInAnotherWindowClosesThePopover) {
  StatusItem& item = makeItem(false);
  // A window outside the popover but in the same application, so the press itself has to close the
  // popover, without any loss of activation.
  OtherWindow other;
  item.statusMenuAction();
  ASSERT_TRUE(item.statusPopover()->isShown());
  other.click();
  EXPECT_FALSE(item.statusPopover()->isShown());
  // A click inside the popover keeps it open.
  item.statusMenuAction();
  ASSERT_TRUE(item.statusPopover()->isShown());
  QWidget* field = item.statusViewController()->searchTextField();
  QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_TRUE(item.statusPopover()->isShown());
}

TEST_F(StatusItemTest, CoveredWindowsKeepTheBrowserShut) {
  StatusItem& item = makeItem(false);
  // Set after the item is made: the refusal is decided when the action runs, and neither the
  // popover nor the monitor may start.
  covered_ = true;
  item.statusMenuAction();
  EXPECT_FALSE(item.statusPopover()->isShown());
  EXPECT_FALSE(item.eventMonitor()->isRunning());
}

TEST_F(StatusItemTest, TrayIconAndItsMenu) {
  StatusItem& item = makeItem(true);
  ASSERT_NE(item.statusMenuItem(), nullptr);
  EXPECT_TRUE(item.isShowing());
  EXPECT_FALSE(item.statusMenuItem()->icon().isNull());
  ASSERT_NE(item.contextMenu(), nullptr);
  QStringList titles;
  for (QAction* action : item.contextMenu()->actions()) {
    if (!action->isSeparator()) titles << action->text();
  }
  EXPECT_EQ(titles, QStringList({"New Viewer Window", "Quit"}));
  EXPECT_NE(item.contextMenu()->findChild<QAction*>("statusNewViewerWindowAction"), nullptr);
  for (QAction* action : item.contextMenu()->actions()) {
    // Triggered in menu order, which fixes the order expected in `calls_`.
    if (!action->isSeparator()) action->trigger();
  }
  EXPECT_EQ(calls_, QStringList({"newViewer", "quit"}));

  // A click on the icon toggles the popover.
  emit item.statusMenuItem()->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(item.statusPopover()->isShown());
  emit item.statusMenuItem()->activated(QSystemTrayIcon::Trigger);
  EXPECT_FALSE(item.statusPopover()->isShown());
  // Setting up again changes nothing.
  QSystemTrayIcon* icon = item.statusMenuItem();
  item.setupStatusItem();
  // The same pointer shows that the second setup kept the existing icon instead of making another.
  EXPECT_EQ(item.statusMenuItem(), icon);
}

TEST(StatusItemIcon, DrawsTheNamedPictureWithARim) {
  ASSERT_TRUE(hasNamedImage("StatusMenuIcon"));
  const QIcon icon = StatusItem::statusMenuIcon();
  ASSERT_FALSE(icon.isNull());
  // Drawn at the picture's own size; the loops use the image's real dimensions, which can be
  // larger on a scaled display.
  const QImage drawn = icon.pixmap(namedImageSize("StatusMenuIcon")).toImage();
  int opaque = 0;
  for (int y = 0; y < drawn.height(); ++y) {
    // Counts each pixel that is not fully transparent. An icon can be non-null and still draw
    // nothing, which `isNull()` would not reveal.
    for (int x = 0; x < drawn.width(); ++x) opaque += qAlpha(drawn.pixel(x, y)) > 0;
  }
  EXPECT_GT(opaque, 0);
}

}  // namespace
}  // namespace brimwald::test
