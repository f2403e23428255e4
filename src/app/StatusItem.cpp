/*
 * Opens and closes one popover from a tray icon and hands the user's choices to callbacks. Until
 * setupStatusItem() has run, statusMenuAction() and closeFromMonitor() return at once. A click on
 * the icon passes a time check before it reaches statusMenuAction(), which opens or closes; the
 * event monitor's callback can only close. The popover's didClose signal feeds that check through
 * closedAt_, and closingFromIcon_ keeps closings made in statusMenuAction() out of it.
 */
#include "app/StatusItem.h"

#include "app/AppDelegate.h"
#include "app/EventMonitor.h"
#include "app/StatusViewController.h"
#include "kit/Localization.h"
#include "kit/NamedImages.h"
#include "kit/Popover.h"
#include "store/NoteManager.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QSystemTrayIcon>

namespace brimwald {

namespace {

// A click on the icon that arrives this soon after the popover closed by itself is the click
// that closed it (some desktops report the click to both): it must not open it again.
constexpr qint64 kReopenGuardMs = 300;

}  // namespace

// deps_ is declared before store_ and so initialized first; store_ must read deps_, because the
// parameter has been moved from.
StatusItem::StatusItem(StatusItemDependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)), store_(deps_.store ? deps_.store : &NoteManager::shared()) {}

StatusItem::~StatusItem() {
  // The monitor goes first, so that it cannot call back during the teardown. Popover and icon are
  // children of this object, but are deleted here while the members still exist: the base
  // destructor would reach them only after contextMenu_, which the icon uses, is gone.
  eventMonitor_.reset();
  if (statusPopover_) {
    statusPopover_->performClose();
    delete statusPopover_.data();
  }
  if (statusMenuItem_) {
    statusMenuItem_->hide();
    delete statusMenuItem_.data();
  }
}

std::unique_ptr<StatusItem> StatusItem::forApplication(AppDelegate& application) {
  // The guarded pointer turns null with the delegate: the actions then do nothing and
  // windowsCovered answers false.
  const QPointer<AppDelegate> app(&application);
  StatusItemDependencies deps;
  deps.store = &application.store();
  deps.openNoteWindow = [app](const QString& noteIdentifier) {
    if (app) app->openWindowForNoteWithIdentifier(noteIdentifier);
  };
  deps.newViewerWindow = [app] {
    if (app) app->newViewerWindowAction();
  };
  deps.quit = [app] {
    if (app) app->requestQuit();
  };
  deps.windowsCovered = [app] { return app && app->privacyShieldsShowing(); };
  return std::make_unique<StatusItem>(std::move(deps));
}

QIcon StatusItem::statusMenuIcon() {
  const QPalette palette = QApplication::palette();
  const QColor glyph = palette.color(QPalette::WindowText);
  // Black text (lightness 0) gets a white rim, white text (255) a black one.
  const QColor rim = glyph.lightness() < 128 ? QColor(255, 255, 255, 200) : QColor(0, 0, 0, 200);
  QIcon icon;
  for (const qreal ratio : {1.0, 2.0}) {
    const QImage picture = namedImage(QStringLiteral("StatusMenuIcon"), ratio);
    if (picture.isNull()) continue;
    const QImage glyphImage = tintedTemplateImage(picture, glyph);
    const QImage rimImage = tintedTemplateImage(picture, rim);
    QImage drawn(picture.size(), QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    {
      QPainter painter(&drawn);
      // Ratio 1 shifts the rim by 1 pixel and ratio 2 by 2, the same thickness on screen. Eight
      // shifted copies surround the centre, and the glyph is drawn over them.
      const int step = int(ratio);
      for (int dx = -step; dx <= step; dx += step) {
        for (int dy = -step; dy <= step; dy += step) {
          if (dx != 0 || dy != 0) painter.drawImage(QPoint(dx, dy), rimImage);
        }
      }
      painter.drawImage(QPoint(0, 0), glyphImage);
    }
    drawn.setDevicePixelRatio(1.0);
    icon.addPixmap(QPixmap::fromImage(drawn));
  }
  return icon;
}

void StatusItem::setupStatusItem() {
  if (statusPopover_) return;

  // The browser in a transient popover: a click elsewhere in the application or Escape closes it.
  statusPopover_ = new Popover(this);
  statusPopover_->setBehavior(Popover::Behavior::Transient);
  statusPopover_->setBackgroundColor(Qt::white);
  connect(statusPopover_, &Popover::willShow, this, [this] {
    if (controller_) controller_->popoverWillShow();
  });
  connect(statusPopover_, &Popover::didClose, this, [this] {
    if (!closingFromIcon_) closedAt_.start();
  });

  const QPointer<StatusItem> self(this);
  eventMonitor_ = std::make_unique<EventMonitor>(EventTypeMask::leftMouseDown | EventTypeMask::rightMouseDown,
                                                 [self](const MonitoredEvent&) {
                                                   if (self) self->closeFromMonitor();
                                                 });

  const bool trayAvailable = deps_.trayAvailable ? deps_.trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
  // The popover and monitor above exist even without a tray.
  if (!trayAvailable) return;

  contextMenu_ = std::make_unique<QMenu>();
  QAction* newViewer = contextMenu_->addAction(L({}, QStringLiteral("New Viewer Window"), QStringLiteral("New Viewer Window")));
  newViewer->setObjectName(QStringLiteral("statusNewViewerWindowAction"));
  connect(newViewer, &QAction::triggered, this, [this] {
    if (deps_.newViewerWindow) deps_.newViewerWindow();
  });
  contextMenu_->addSeparator();
  QAction* quit = contextMenu_->addAction(L({}, QStringLiteral("Quit"), QStringLiteral("Quit")));
  quit->setObjectName(QStringLiteral("statusQuitAction"));
  connect(quit, &QAction::triggered, this, [this] {
    if (deps_.quit) deps_.quit();
  });

  statusMenuItem_ = new QSystemTrayIcon(statusMenuIcon(), this);
  statusMenuItem_->setToolTip(QStringLiteral("Brimwald"));
  // The tray icon does not take ownership of the menu; contextMenu_ keeps it alive.
  statusMenuItem_->setContextMenu(contextMenu_.get());
  connect(statusMenuItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Trigger) return;
    // Closed 120 ms ago: the click is swallowed, and invalidating the clock lets the next one open
    // at once. Closed 350 ms ago: it opens.
    if (statusPopover_ && !statusPopover_->isShown() && closedAt_.isValid() && closedAt_.elapsed() < kReopenGuardMs) {
      closedAt_.invalidate();
      return;
    }
    statusMenuAction();
  });
  statusMenuItem_->show();
}

bool StatusItem::isShowing() const { return statusMenuItem_ && statusMenuItem_->isVisible(); }

QRect StatusItem::anchorRect() const {
  if (statusMenuItem_) {
    const QRect icon = statusMenuItem_->geometry();
    if (icon.isValid() && !icon.isEmpty()) return icon;
  }
  return QRect(QCursor::pos(), QSize(1, 1));
}

void StatusItem::statusMenuAction() {
  if (!statusPopover_) return;
  if (statusPopover_->isShown()) {
    // Without the flag, a didClose sent during performClose() would start the clock, and a quick
    // second click could not reopen the popover.
    closingFromIcon_ = true;
    statusPopover_->performClose();
    closingFromIcon_ = false;
    eventMonitor_->stop();
    return;
  }
  // Tested after the closing branch, so an open popover can still be closed while the windows are
  // covered.
  if (deps_.windowsCovered && deps_.windowsCovered()) return;
  if (!controller_) {
    // The browser and its live query are made when first needed.
    controller_ = new StatusViewController(*store_);
    controller_->setOpenNoteWindow(deps_.openNoteWindow);
    statusPopover_->setContentWidget(controller_);
  }
  statusPopover_->show(anchorRect(), nullptr, PopoverEdge::Below);
  eventMonitor_->start();
}

void StatusItem::closeFromMonitor() {
  if (!statusPopover_ || !statusPopover_->isShown()) return;
  // closingFromIcon_ is false here, so didClose starts the clock that stops the same click from
  // reopening the popover.
  statusPopover_->performClose();
  eventMonitor_->stop();
}

}  // namespace brimwald
