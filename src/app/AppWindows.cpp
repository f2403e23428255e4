/*
 * Builds the viewer, note and preferences windows for the shell and connects them to the
 * application's store, defaults and sync engine. A viewer is a pair of objects: the window itself,
 * and an adapter that passes the shell's calls down to the window and the window's requests up to
 * the application delegate. Editors in viewer and note windows receive the same bundle of
 * callbacks, through which they reach the default folder, the location services and the photo
 * viewer. Constructing the factory also sets the job builder used for printing.
 */
#include "app/AppWindows.h"

#include "app/AppDelegate.h"
#include "app/DefaultEntryAttributes.h"
#include "app/ShellPrinting.h"
#include "app/PrefsWindowController.h"
#include "editor/NoteEditorPane.h"
#include "editor/NoteInfoViewController.h"
#include "editor/PrintNoteView.h"
#include "editor/PhotoWindowController.h"
#include "foundation/Clock.h"
#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "kit/Localization.h"
#include "kit/WindowHelpers.h"
#include "locations/GeocoderGuru.h"
#include "locations/LocationGuru.h"
#include "locations/LocationPickerPopover.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "sync/Cloud.h"
#include "viewer/NoteListViewController.h"
#include "viewer/WindowController.h"

#include <QMenuBar>

namespace brimwald {

namespace {

// The viewer window seen by the shell, and the shell seen by the viewer window. A child of the
// window controller: it goes with the window.
class ViewerWindow final : public QObject, public ViewerWindowController, public WindowControllerDelegate {
 public:
  explicit ViewerWindow(AppDelegate& app) : app_(&app) {}

  // Second half of the construction: the controller takes this object as its delegate, so this
  // object has to exist first and learns its controller here. Until then controller_ is null and
  // the forwarding methods do nothing or return empty values. Becoming the controller's child
  // hands over ownership, so nobody else may delete this object.
  void attach(WindowController* controller) {
    controller_ = controller;
    setParent(controller);
  }
  WindowController* controller() const { return controller_; }

  // ViewerWindowController
  QWidget* window() override { return controller_; }
  QStringList selectedNoteIdentifiers() const override {
    return controller_ ? controller_->selectedNoteIdentifiers() : QStringList();
  }
  int numberOfSelectedNotes() const override { return controller_ ? controller_->numberOfSelectedNotes() : 0; }
  void selectFolderWithIdentifier(const QString& folderIdentifier) override {
    if (controller_) controller_->selectFolderWithIdentifier(folderIdentifier);
  }
  std::optional<QString> selectedFolderIdentifier() const override {
    return controller_ ? controller_->selectedFolderIdentifier() : std::nullopt;
  }
  void newNote() override {
    if (controller_) controller_->newNote();
  }
  void moveNotesToFolder(const QStringList& noteIdentifiers, const QString& folderIdentifier) override {
    if (!controller_ || noteIdentifiers.isEmpty()) return;
    // Saved first, so that text still being edited is in the store before the notes change folder.
    controller_->editorPane().saveNote();
    controller_->listPane().moveNotesWithIdentifiers(noteIdentifiers, folderIdentifier);
  }
  void copyNotesToFolder(const QStringList& noteIdentifiers, const QString& folderIdentifier) override {
    if (!controller_ || noteIdentifiers.isEmpty()) return;
    controller_->editorPane().saveNote();
    // A list pane of the known class does the copy itself. With another pane, the copy goes to the
    // store as a single copyNotes transaction.
    if (auto* list = dynamic_cast<NoteListViewController*>(&controller_->listPane())) {
      list->copyNotesWithIdentifiers(noteIdentifiers, folderIdentifier);
      return;
    }
    Cloud& engine = app_->engine();
    // The engine is paused only around the store write; the resume below has to stay paired with
    // it on every path.
    engine.pause();
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::copyNotes, noteIdentifiers, folderIdentifier));
    app_->store().saveRequest(request);
    engine.resume();
  }
  void saveNote() override {
    if (controller_) controller_->editorPane().saveNote();
  }
  NoteViewController* noteEditor() const override {
    // The pane is held by its general type, so the cast yields null for a pane that is not a
    // NoteEditorPane, and callers must expect no editor.
    auto* pane = controller_ ? dynamic_cast<NoteEditorPane*>(&controller_->editorPane()) : nullptr;
    return pane ? &pane->editor() : nullptr;
  }
  void showPrivacyShield() override {
    if (controller_) controller_->showPrivacyShield();
  }
  void hidePrivacyShield() override {
    if (controller_) controller_->hidePrivacyShield();
  }
  // The viewer's nine values (viewer/ViewerRestorableState.h), the search text sealed.
  QVariantMap restorationState() const override {
    return controller_ ? controller_->encodeRestorableStateWithCoder() : QVariantMap();
  }
  void restoreState(const QVariantMap& state) override {
    if (controller_) controller_->restoreStateWithCoder(state);
  }

  // WindowControllerDelegate
  void windowControllerOpenWindowForNoteWithIdentifier(WindowController&, const QString& noteIdentifier) override {
    if (app_) app_->openWindowForNoteWithIdentifier(noteIdentifier);
  }
  bool privacyShieldsShowing() const override { return app_ && app_->privacyShieldsShowing(); }
  void windowControllerNewNoteInOwnWindow(WindowController&) override {
    if (app_) app_->newNoteAction();
  }

 private:
  // Both pointers turn null by themselves when their object is destroyed, which is what the null
  // checks above rely on.
  QPointer<AppDelegate> app_;
  QPointer<WindowController> controller_;
};

}  // namespace

// The returned callbacks outlive this call. Those that need the delegate hold it through a
// QPointer and fall back or do nothing once it is gone. The defaults and the store are captured as
// plain pointers, so they must outlive the editors that use these services.
NoteEditorServices editorServicesForApplication(AppDelegate& app) {
  const QPointer<AppDelegate> self(&app);
  NoteEditorServices services;
  services.defaultFolderIdentifierForNewNote = [self] {
    return self ? self->figureDefaultFolderIdentifierForNewNote()
                : QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
  };
  UserDefaults* defaults = &app.defaults();
  services.defaultEntryTextAttributes = [defaults] { return defaultEntryTextAttributes(defaults); };
  services.privacyShieldsShowing = [self] { return self && self->privacyShieldsShowing(); };
  // New notes take the computer's position; the place button opens the picker.
  services.currentCoordinate = [] {
    const GeoLocation here = LocationGuru::shared().currentCoordinate();
    return std::pair<double, double>{here.latitude, here.longitude};
  };
  services.showLocationPicker = [](QWidget* anchor, double latitude, double longitude,
                                   std::function<void(double, double)> changed) {
    showLocationPicker(anchor, latitude, longitude, std::move(changed));
  };
  // The place button names the note's place: from the geocoder's cache at once, else when its
  // answer for that coordinate comes (a failed or timed-out lookup leaves the button as it is).
  // The editor holds the lookup while it waits; a newer place or a closed editor abandons it.
  services.placeName = [](double latitude, double longitude,
                          std::function<void(const QString&)> named) -> std::shared_ptr<void> {
    PlacemarkLookup lookup = GeocoderGuru::shared().lookUpPlacemark(
        GeoLocation{latitude, longitude}, [named = std::move(named)](const std::optional<Placemark>& placemark) {
          if (placemark) named(GeocoderGuru::nameForPlacemark(*placemark));
        });
    // Not waiting means there is nothing left to hold on to, so the editor gets null instead of a
    // handle.
    if (!lookup.isWaiting()) return nullptr;
    // The shared_ptr<void> hides the lookup's type but still destroys it as a PlacemarkLookup when
    // the last holder lets go.
    return std::make_shared<PlacemarkLookup>(std::move(lookup));
  };
  services.closePhotoViewer = [self] {
    if (self) self->closePhotoViewer();
  };
  services.defaults = defaults;
  NoteManager* store = &app.store();
  services.openPhotoWindow = [self, store, defaults](std::shared_ptr<Paperclips> paperclips, int index, QRect rect) {
    if (!self) return;
    // Closing the earlier viewer before making the next keeps one photo viewer at a time.
    self->closePhotoViewer();
    auto* viewer = new PhotoWindowController;
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    // Read once, when the viewer opens; a later change of the store's read-only state does not
    // reach a viewer already showing.
    viewer->viewController()->setDeletable(!store->isReadOnly());
    viewer->showAttachments(
        std::move(paperclips), index, rect, *defaults,
        [store](const QString& attachmentIdentifier) { return store->attachmentData(attachmentIdentifier); },
        [self] {
          if (self) self->closePhotoViewer();
        });
    // The geometry is read after showAttachments, so it includes any placement made there.
    self->openPhotoWindow(viewer, viewer->geometry());
  };
  return services;
}

// ---- note window ----------------------------------------------------------------------------

AppNoteWindow::AppNoteWindow(AppDelegate& app, NoteManager& store)
    : NoteWindow(store, SystemClock::shared(), editorServicesForApplication(app)) {
  // onFirstSave is looked up when the signal arrives, not here, so the shell can set it after the
  // window is constructed.
  connect(this, &NoteWindow::firstSaved, this, [this](const QString& noteIdentifier) {
    if (onFirstSave) onFirstSave(noteIdentifier);
  });
}

// ---- factory ---------------------------------------------------------------------------------

AppWindowFactory::AppWindowFactory() { ShellPrinting::setJobBuilder(&PrintNoteView::printJobForNotes); }

// The caller does not own the result: it is a child of the window, which deletes itself on close,
// so the pointer must not be used after that.
ViewerWindowController* AppWindowFactory::makeViewer(AppDelegate& app) {
  auto* viewer = new ViewerWindow(app);
  ViewerPanes panes;
  auto editorPane = std::make_unique<NoteEditorPane>(app.store(), SystemClock::shared(), editorServicesForApplication(app));
  // Has to come before the move below, which leaves editorPane empty.
  NoteInfoViewController::attachToEditor(editorPane->editor(), app.store());
  panes.editor = std::move(editorPane);
  auto* controller = new WindowController(app.store(), viewer, std::move(panes));
  controller->setAttribute(Qt::WA_DeleteOnClose);
  viewer->attach(controller);
  // The list's bulk jobs and the sidebar's folder delete; the engine is made after the first
  // window is up, so it is looked up when a job runs.
  controller->setSyncEngineSource([&app]() -> Cloud& { return app.engine(); });

  // The shell's menus (the viewer's commands are in them) in place of the window's own.
  const QList<QMenu*> own = controller->menuBar()->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly);
  // Clearing the bar removes the actions but does not delete the menus, hence the list taken
  // beforehand and the deleteLater calls. Taking it before installMenuBar also keeps the shell's
  // new menus out of it.
  controller->menuBar()->clear();
  for (QMenu* menu : own) menu->deleteLater();
  app.installMenuBar(*controller, true);
  return viewer;
}

NoteWindowController* AppWindowFactory::makeNoteWindow(AppDelegate& app) {
  auto* window = new AppNoteWindow(app, app.store());
  app.installMenuBar(*window);
  return window;
}

QWidget* AppWindowFactory::makePreferencesWindow(AppDelegate& app) {
  PrefsDependencies dependencies;
  dependencies.defaults = &app.defaults();
  // The application outlives its preferences window.
  dependencies.mainQueue = std::shared_ptr<MainQueue>(std::shared_ptr<MainQueue>(), &app.mainQueue());
  // Passed as a function, so the engine is fetched when the preferences need it and not while the
  // window is being made.
  dependencies.engine = [&app]() -> Cloud& { return app.engine(); };
  auto* window = new PrefsWindowController(std::move(dependencies));
  app.installWindowCommands(*window);
  return window;
}

// The cast gives null both for a null viewer and for another implementation of the interface. A
// viewer whose window has not been attached also gives null.
WindowController* AppWindowFactory::windowController(ViewerWindowController* viewer) {
  auto* window = dynamic_cast<ViewerWindow*>(viewer);
  return window ? window->controller() : nullptr;
}

}  // namespace brimwald
