#pragma once
// The tray icon and the note browser it opens (StatusViewController in a Popover).
//
// setupStatusItem(), once at the end of the launch, makes the icon (only when the desktop
// has a tray), the popover and the outside-click monitor; the browser in it, with its live
// query, is made at the first opening. A click on the
// icon toggles the popover below the icon, or at the pointer when the icon's place is not
// known; opening starts the monitor, closing through the icon or the monitor stops it. The
// icon's context menu offers "New Viewer Window" and "Quit". Without a tray there is no icon;
// statusMenuAction() still toggles the popover (at the pointer).
//
// While the privacy covers hide the windows the browser does not open: it would show the
// notes they hide.
//
// Main thread only. The application wires it through AppDependencies::setupStatusItem and
// statusItemShowing (main.cpp, forApplication()).

#include "app/StatusViewController.h"
#include "kit/Popover.h"

#include <QElapsedTimer>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

class QMenu;

namespace brimwald {

class AppDelegate;
class EventMonitor;
class NoteManager;

struct StatusItemDependencies {
  NoteManager* store = nullptr;                               // null: NoteManager::shared()
  std::function<void(const QString& noteIdentifier)> openNoteWindow;
  std::function<void()> newViewerWindow;
  std::function<void()> quit;
  std::function<bool()> windowsCovered;  // the privacy covers show; null: never
  std::function<bool()> trayAvailable;   // null: QSystemTrayIcon::isSystemTrayAvailable()
};

class StatusItem : public QObject {
  Q_OBJECT
 public:
  explicit StatusItem(StatusItemDependencies dependencies, QObject* parent = nullptr);
  ~StatusItem() override;

  // The browser of a running application: its store, note windows, new viewer and quit.
  static std::unique_ptr<StatusItem> forApplication(AppDelegate& application);

  // Makes the icon (when a tray exists), the popover with its browser and the monitor.
  // Nothing happens the second time.
  void setupStatusItem();
  // Toggles the popover.
  void statusMenuAction();

  // Whether the icon shows in the tray (then closing the last window keeps the application).
  bool isShowing() const;

  QSystemTrayIcon* statusMenuItem() const { return statusMenuItem_; }
  Popover* statusPopover() const { return statusPopover_; }
  EventMonitor* eventMonitor() const { return eventMonitor_.get(); }
  // The browser; none before the first opening.
  StatusViewController* statusViewController() const { return controller_; }
  QMenu* contextMenu() const { return contextMenu_.get(); }

  // The icon for the tray: the "StatusMenuIcon" picture in the panel's text colour inside a
  // thin rim of the opposite colour, so that it shows on dark and light panels alike.
  static QIcon statusMenuIcon();

 private:
  // Where the popover points: the icon's place on the screen, or the pointer.
  QRect anchorRect() const;
  void closeFromMonitor();

  StatusItemDependencies deps_;
  NoteManager* store_;
  QPointer<QSystemTrayIcon> statusMenuItem_;
  QPointer<Popover> statusPopover_;
  QPointer<StatusViewController> controller_;
  std::unique_ptr<EventMonitor> eventMonitor_;
  std::unique_ptr<QMenu> contextMenu_;
  QElapsedTimer closedAt_;  // when the popover last closed other than through the icon
  bool closingFromIcon_ = false;
};

}  // namespace brimwald
