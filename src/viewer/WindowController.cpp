/*
 * Builds the viewer window, a banner above a splitter with the sidebar and a nested splitter for
 * the note list and the editor pane, and passes events between these parts. A folder chosen in the
 * sidebar refilters the list; a note chosen in the list first saves the open one, then turns the
 * editor to the new note and puts the editor or a placard in the pane. Commands reach the window
 * itself or a pane's wrapped responder, and both refuse them while the privacy shields show. The
 * state map is written and restored at the end of the code, and restoring depends on the order of
 * its steps.
 */
#include "viewer/WindowController.h"

#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "kit/FlexibleBackgroundView.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "kit/NamedImages.h"
#include "kit/Palette.h"
#include "kit/PlacardView.h"
#include "kit/UserDefaults.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "sync/Cloud.h"
#include "viewer/BulkJobs.h"
#include "viewer/NewFolderViewController.h"
#include "viewer/NoteImportExport.h"
#include "viewer/NoteListViewController.h"
#include "viewer/ViewerCommands.h"
#include "viewer/ViewerPlacement.h"
#include "viewer/ViewerRestorableState.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QColor>
#include <QPalette>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QScreen>
#include <QSplitter>
#include <QTreeView>
#include <QVBoxLayout>

namespace brimwald {

namespace {

// One factory serves all windows. Being a local static, it is constructed on first use, so
// setPaneFactory may run early; until then it is empty and the constructor skips it.
ViewerPaneFactory& paneFactory() {
  static ViewerPaneFactory factory;
  return factory;
}

// An empty-state placard: a picture over a label, centred; its colours come from
// applyPlacardAppearance.
QWidget* makePlacard(const char* objectName, const QString& imageName, const QString& label) {
  // Made without a parent. The splitter adopts a placard when it is put in, and the window's
  // destructor deletes it whether it is in the splitter or not.
  auto* placard = new PlacardView;
  placard->setObjectName(QLatin1String(objectName));
  auto* layout = new QVBoxLayout(placard);
  layout->addStretch(1);
  if (hasNamedImage(imageName)) {
    auto* image = new QLabel(placard);
    image->setObjectName(QStringLiteral("placardImage"));
    // Only the name is kept here. The pixmap depends on the theme and the pixel ratio, so
    // applyPlacardAppearance reads this property and makes the picture each time it runs.
    image->setProperty("imageName", imageName);
    image->setAlignment(Qt::AlignCenter);
    layout->addWidget(image);
  }
  auto* text = new QLabel(label, placard);
  text->setObjectName(QStringLiteral("placardLabel"));
  text->setTextFormat(Qt::PlainText);
  text->setAlignment(Qt::AlignCenter);
  QFont font = text->font();
  font.setPointSize(16);
  text->setFont(font);
  layout->addWidget(text);
  layout->addStretch(1);
  return placard;
}

// The placard in the list's theme: on the list's dark grey with a light picture and label in
// the dark theme, on white with grey ones in the light theme. A white pane beside the dark
// list read as a blank one whenever another window hid the picture and label.
void applyPlacardAppearance(QWidget* placard) {
  auto* view = qobject_cast<PlacardView*>(placard);
  if (!view) return;
  const bool dark = UserDefaults::standard().boolValue(QStringLiteral("UseDarkUITheme"));
  // The ink is translucent: alpha 115 of 255 is about 45 percent white in the dark theme, 90 about
  // 35 percent black in the light one.
  const QColor ink = dark ? QColor(255, 255, 255, 115) : QColor(0, 0, 0, 90);
  view->setBackgroundColor(dark ? Palette::listHeaderDarkColor() : QColor(Qt::white));
  if (auto* image = view->findChild<QLabel*>(QStringLiteral("placardImage"))) {
    image->setPixmap(namedPixmap(image->property("imageName").toString(), QSize(64, 64), view->devicePixelRatioF(), ink));
  }
  if (auto* text = view->findChild<QLabel*>(QStringLiteral("placardLabel"))) {
    QPalette palette = text->palette();
    // WindowText is the role a QLabel draws its text with. The change is made on a copy of the
    // label's palette, so the other roles stay as they were.
    palette.setColor(QPalette::WindowText, ink);
    text->setPalette(palette);
  }
  view->update();
}

}  // namespace

// A pane's responder behind the privacy-shield check.
class WindowController::ShieldedResponder final : public CommandResponder {
 public:
  ShieldedResponder(const WindowController& window, CommandResponder& inner) : window_(window), inner_(inner) {}
  // The shields play no part in this answer: the command remains the pane's own and is shown
  // disabled, rather than being disowned.
  bool respondsToCommand(const QString& command) const override { return inner_.respondsToCommand(command); }
  void validateCommand(const QString& command, CommandState& state) override {
    if (window_.shieldsShowing()) {
      state.enabled = false;
      return;
    }
    inner_.validateCommand(command, state);
  }
  void performCommand(const QString& command, const QVariant& argument) override {
    // Validating and performing are separate calls, and the shields can come up between them, so
    // the check is made in both.
    if (window_.shieldsShowing()) return;
    inner_.performCommand(command, argument);
  }

 private:
  // Plain references: the window and the pane's responder must both outlive this object.
  const WindowController& window_;
  CommandResponder& inner_;
};

// Counts for windows constructed from now on. The factory is read in the constructor alone, so a
// window that exists already keeps its panes.
void WindowController::setPaneFactory(ViewerPaneFactory factory) { paneFactory() = std::move(factory); }

void WindowController::defineViewerCommands(Commands& commands) {
  namespace N = ViewerCommandNames;
  // Each window's constructor calls this, and addViewMenuItems does so again, so a repeat must do
  // nothing. newFolder stands for the whole set: once it is defined, the rest is taken as defined
  // too.
  if (commands.isDefined(N::newFolder)) return;
  commands.define(N::newFolder, L({}, "New Folder", "New Folder"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
  commands.define(N::renameFolder, L("Viewer", "menu.rename-folder", "Rename Folder"));
  commands.define(N::openNoteInOwnWindow, L("Viewer", "menu.open-in-window", "Open in New Window"));
  commands.define(N::find, L("Application", "menu-bar.find.title", "Find…"), QKeySequence::Find);
  commands.define(N::toggleFolderList,
                  L("Application", "menu-bar.hide-folder-list-menu-item.title", "Hide Folder List"),
                  QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S));
  commands.define(N::saveNote, L("Viewer", "menu.save", "Save"), QKeySequence::Save);
  commands.define(N::emptyTrash, L("Viewer", "menu.empty-trash", "Empty Trash"));
  // Ctrl+I is Italic.
  commands.define(N::noteInfo, L("Viewer", "menu.note-info", "Note Info"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_I));
  // Ctrl+T is Show Fonts.
  commands.define(QString::fromLatin1(StandardCommands::editTags), L("Viewer", "menu.add-tag", "Add Tag"),
                  QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T));
  commands.define(QString::fromLatin1(StandardCommands::toggleFavorite),
                  L("Viewer", "menu.mark-favorite", "Mark as Favorite"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F));
  commands.define(N::importFiles, L("Viewer", "menu.import", "Import…"));
  commands.define(N::exportNotes, L("Viewer", "menu.export", "Export…"));
  commands.define(sortCommandName(0), L("Viewer", "menu.sort.date-created", "Date Created"));
  commands.define(sortCommandName(1), L("Viewer", "menu.sort.date-edited", "Date Edited"));
  commands.define(sortCommandName(2), L("Viewer", "menu.sort.title", "Title"));
  commands.define(sortCommandName(100), L("Viewer", "menu.sort.ascending", "Ascending"));
  commands.define(sortCommandName(101), L("Viewer", "menu.sort.descending", "Descending"));
  // Field and direction are separate groups because one of each holds at the same time, for
  // instance date edited together with descending.
  commands.makeExclusive({sortCommandName(0), sortCommandName(1), sortCommandName(2)});
  commands.makeExclusive({sortCommandName(100), sortCommandName(101)});
}

void WindowController::addViewMenuItems(QMenu* view, Commands& commands) {
  // Makes sure the commands exist before addToMenu names them, also when the menu is built before
  // the first window.
  defineViewerCommands(commands);
  commands.addToMenu(view, ViewerCommandNames::toggleFolderList);
  QMenu* sort = view->addMenu(L("Viewer", "menu.sort-by", "Sort By"));
  sort->setObjectName(QStringLiteral("sortByMenu"));
  for (int tag : sortTags()) {
    // The separator goes in just before 100, ascending. It parts the fields (0 to 2) from the
    // directions only as long as sortTags lists the fields first.
    if (tag == 100) sort->addSeparator();
    commands.addToMenu(sort, sortCommandName(tag));
  }
}

WindowController::WindowController(NoteManager& store, WindowControllerDelegate* delegate, ViewerPanes panes,
                                   QWidget* parent)
    : QMainWindow(parent), store_(store), delegate_(delegate) {
  setObjectName(QStringLiteral("viewerWindow"));
  // The editor never changes the viewer's title: its edited mark is the window's modified state
  // (the Save command follows it), without a "*" that would read "Brimwald* — Brimwald".
  setWindowTitle(QStringLiteral("Brimwald"));
  if ((!panes.list || !panes.editor) && paneFactory()) {
    ViewerPanes made = paneFactory()(store_);
    // A pane that was passed in is kept; the factory only fills the gaps.
    if (!panes.list) panes.list = std::move(made.list);
    if (!panes.editor) panes.editor = std::move(made.editor);
  }
  list_ = panes.list ? std::move(panes.list) : std::make_unique<NoteListViewController>(store_);
  editor_ = std::move(panes.editor);
  // The list has a default but the editor has none. The methods below call editor_ without testing
  // it, so the process ends here rather than at the first such call.
  if (!editor_) qFatal("WindowController: no editor pane was given");

  central_ = new QWidget(this);
  central_->setObjectName(QStringLiteral("viewerContent"));
  auto* layout = new QVBoxLayout(central_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  storeBanner_ = new QLabel(central_);
  storeBanner_->setObjectName(QStringLiteral("storeWriteBanner"));
  storeBanner_->setWordWrap(true);
  storeBanner_->setMargin(8);
  storeBanner_->setAutoFillBackground(true);
  // The Maximum policy keeps the banner from growing beyond the height of its text; the splitter,
  // added with stretch 1, takes the rest of the window.
  storeBanner_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  {
    QPalette banner = storeBanner_->palette();
    banner.setColor(QPalette::Window, QColor(0xFF, 0xE0, 0x8A));
    banner.setColor(QPalette::WindowText, QColor(0x3A, 0x2C, 0x00));
    storeBanner_->setPalette(banner);
  }
  layout->addWidget(storeBanner_);
  splitView_ = new QSplitter(Qt::Horizontal, central_);
  splitView_->setObjectName(QStringLiteral("viewerSplitView"));
  splitView_->setHandleWidth(1);
  // A drag stops at a pane's minimum width instead of collapsing it to 0, so the sidebar is hidden
  // by command and not by dragging.
  splitView_->setChildrenCollapsible(false);
  layout->addWidget(splitView_, 1);

  sourceViewController_ = new SourceViewController(store_, splitView_);
  sourceViewController_->setMinimumWidth(150);
  splitView_->addWidget(sourceViewController_);
  // The list and the editor have a splitter of their own, so exchanging the editor pane leaves the
  // sidebar's split alone.
  noteSplitView_ = new QSplitter(Qt::Horizontal, splitView_);
  noteSplitView_->setObjectName(QStringLiteral("noteSplitView"));
  noteSplitView_->setHandleWidth(1);
  noteSplitView_->setChildrenCollapsible(false);
  splitView_->addWidget(noteSplitView_);
  // Stretch 0 against 1: when the window grows by 100 pixels the sidebar keeps its width and the
  // inner splitter takes all 100. The list and the editor pane are set up the same way below.
  splitView_->setStretchFactor(0, 0);
  splitView_->setStretchFactor(1, 1);

  QWidget* listWidget = list_->widget();
  listWidget->setMinimumWidth(220);
  noteSplitView_->addWidget(listWidget);
  // The editor's widget is given its minimum width here but is not yet put into the splitter; the
  // swap at the end of the constructor decides which widget takes the pane.
  editorWidget_ = editor_->widget();
  editorWidget_->setMinimumWidth(300);
  noSelectionPlacard_ = makePlacard("noSelectionPlacard", QStringLiteral("NoSelectionIcon"),
                                    L("Viewer", "no-selection-placard.label", "No Note Selected"));
  multipleSelectionPlacard_ = makePlacard("multipleSelectionPlacard", QStringLiteral("MultipleSelectionIcon"),
                                          L("Viewer", "multiple-selection-placard.label", "Multiple Notes Selected"));
  applyPlacardAppearance(noSelectionPlacard_);
  applyPlacardAppearance(multipleSelectionPlacard_);
  // The window is the connection's context, so Qt removes the connection with it. Both placards
  // are recoloured, also the one that is swapped out, so that it has the right colours when it
  // comes in.
  connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
    if (key != QLatin1String("UseDarkUITheme")) return;
    applyPlacardAppearance(noSelectionPlacard_);
    applyPlacardAppearance(multipleSelectionPlacard_);
  });
  // The filler of the editor pane until the first swap.
  noteSplitView_->addWidget(noSelectionPlacard_);
  noteSplitView_->setStretchFactor(0, 0);
  noteSplitView_->setStretchFactor(1, 1);
  setCentralWidget(central_);
  updateStoreBanner();
  {
    // The handler holds a guarded pointer instead of this, so a notification that arrives after
    // the window is gone does nothing.
    const QPointer<WindowController> self(this);
    storeWritabilityObserver_ = NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(NoteManagerNotifications::writabilityChanged), [self](const Notification&) {
          // Posted on the main thread (the application retries writing there).
          if (self) self->updateStoreBanner();
        });
  }
  // Starting widths. QSplitter takes the numbers as proportions when they do not add up to its
  // real width, within the panes' minimums; restoreStateWithCoder may replace them later.
  splitView_->setSizes({220, 1000});
  noteSplitView_->setSizes({300, 700});

  // The delegates are set once the splitters and placards exist, because the callbacks swap panes
  // and read the splitters' sizes.
  sourceViewController_->setDelegate(this);
  list_->setDelegate(this);
  editor_->setDelegate(this);
  // An editor that was passed in may already hold edits from before its delegate was set. Later
  // changes arrive through editorPaneDirtyChanged.
  setAttribute(Qt::WA_WindowModified, editor_->isDirty());

  // Commands: the window answers the viewer's; the panes answer theirs first, behind the shields.
  defineViewerCommands();
  Commands::setResponder(this, this);
  if (CommandResponder* responder = list_->commandResponder()) {
    listResponder_ = std::make_unique<ShieldedResponder>(*this, *responder);
    Commands::setResponder(listWidget, listResponder_.get());
  }
  // A pane may have no responder. editorResponder_ then stays null, which forwardsToEditor tests
  // before it passes anything on.
  if (CommandResponder* responder = editor_->commandResponder()) {
    editorResponder_ = std::make_unique<ShieldedResponder>(*this, *responder);
    Commands::setResponder(editorWidget_, editorResponder_.get());
  }
  // The sidebar answers Delete while its outline has the focus.
  sidebarResponder_ = std::make_unique<ShieldedResponder>(*this, *sourceViewController_->commandResponder());
  Commands::setResponder(sourceViewController_->outlineView(), sidebarResponder_.get());
  buildMenus();

  connect(splitView_, &QSplitter::splitterMoved, this, [this] {
    // A drag can change both the collapsed state and the stored width, so the two are handled
    // separately: the first call does nothing unless the state really changed.
    folderListCollapseMayHaveChanged();
    invalidateRestorableState();
  });
  connect(noteSplitView_, &QSplitter::splitterMoved, this, [this] { invalidateRestorableState(); });
  // The privacy shield lies over central_ without being in its layout, so eventFilter has to
  // follow the resizes.
  central_->installEventFilter(this);

  // Emptying the Trash, import and export, through the engine the list pauses (setters replace them).
  const auto engineOf = [](WindowController& window) -> Cloud& {
    // The list is asked each time a command runs, not once at construction. A list pane of another
    // class has no engine to ask for, and the shared one is used.
    if (auto* list = dynamic_cast<NoteListViewController*>(window.list_.get())) return list->syncEngine();
    return Cloud::shared();
  };
  emptyTrashHandler_ = [engineOf](WindowController& window) {
    brimwald::emptyTrashAction(window.store_, engineOf(window), &window);
  };
  importHandler_ = [engineOf](WindowController& window) { runImportCommand(window, window.store_, engineOf(window)); };
  exportHandler_ = [](WindowController& window) { runExportCommand(window, window.store_); };

  // Comes after the splitter has its two panes, since the swap replaces the one at index 1.
  swapNoteViewSplitPaneAccordingly();
  placeWindow();
}

void WindowController::updateStoreBanner() {
  if (!storeBanner_) return;
  // An empty text stands for a writable store. It hides the banner and enables the New Note
  // button, so the two cannot disagree.
  QString text;
  // A store that is not open counts as writable: it shows no warning, and its writability is not
  // asked for.
  switch (store_.isOpen() ? store_.writability() : storefiles::Writability::writable) {
    case storefiles::Writability::writable: break;
    case storefiles::Writability::diskFull:
      text = L("Viewer", "store-write-banner.disk-full", "The disk is full: Brimwald cannot save until space is freed");
      break;
    case storefiles::Writability::readOnly:
      text = L("Viewer", "store-write-banner.read-only",
               "The notes folder is read-only: Brimwald cannot save until it can write there");
      break;
  }
  storeBanner_->setText(text);
  storeBanner_->setVisible(!text.isEmpty());
  // The list's New Note (or Empty Trash) button writes too.
  if (auto* newNote = findChild<QAbstractButton*>(QStringLiteral("newNoteButton"))) newNote->setEnabled(text.isEmpty());
}

WindowController::~WindowController() {
  // Nothing may call back into a half-destroyed window. Panes losing the focus as they go make
  // the commands validate, and the window itself still answers them: with nothing enabled.
  destroying_ = true;
  // The delegates go first, because deleting the widgets below can change focus and selection,
  // which the panes would otherwise report to this window.
  if (sourceViewController_) sourceViewController_->setDelegate(nullptr);
  list_->setDelegate(nullptr);
  editor_->setDelegate(nullptr);
  Commands::setResponder(this, nullptr);
  if (sourceViewController_) Commands::setResponder(sourceViewController_->outlineView(), nullptr);
  // The window owns every pane widget, shown or swapped out; they go before their panes.
  delete list_->widget();
  // replaceWidget leaves the widget it takes out without a parent, so Qt's deletion of children
  // would miss the ones not in the splitter. Deleting those still in it is fine as well, since a
  // deleted child removes itself from its parent.
  delete editorWidget_.data();
  delete noSelectionPlacard_.data();
  delete multipleSelectionPlacard_.data();
}

void WindowController::setSyncEngine(Cloud* engine) {
  // A bare engine is turned into a source, so both setters share one path to the panes.
  setSyncEngineSource(syncEngineSourceOf(engine));
}

void WindowController::setSyncEngineSource(const SyncEngineSource& engine) {
  // A list pane of another class is passed over; the sidebar is still given the engine.
  if (auto* list = dynamic_cast<NoteListViewController*>(list_.get())) list->setSyncEngineSource(engine);
  if (sourceViewController_) sourceViewController_->setSyncEngineSource(engine);
}

// The items only name commands. What happens when one is chosen, and whether it is enabled, is
// answered by performCommand and validateCommand.
void WindowController::buildMenus() {
  namespace N = ViewerCommandNames;
  auto& commands = Commands::shared();
  QMenu* file = menuBar()->addMenu(L("Viewer", "menu.file", "File"));
  file->setObjectName(QStringLiteral("viewerFileMenu"));
  commands.addToMenu(file, N::newFolder);
  commands.addToMenu(file, N::saveNote);
  file->addSeparator();
  commands.addToMenu(file, N::importFiles);
  commands.addToMenu(file, N::exportNotes);
  file->addSeparator();
  commands.addToMenu(file, N::emptyTrash);
  QMenu* view = menuBar()->addMenu(L("Viewer", "menu.view", "View"));
  view->setObjectName(QStringLiteral("viewerViewMenu"));
  addViewMenuItems(view, commands);
  QMenu* note = menuBar()->addMenu(L("Viewer", "menu.note", "Note"));
  note->setObjectName(QStringLiteral("viewerNoteMenu"));
  commands.addToMenu(note, N::noteInfo);
  commands.addToMenu(note, QString::fromLatin1(StandardCommands::editTags));
  commands.addToMenu(note, QString::fromLatin1(StandardCommands::toggleFavorite));
}

// ---- placement

void WindowController::placeWindow() {
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  // Without a screen there is nothing to place the window on, and it keeps the geometry it has.
  if (!screen) return;
  // The placement state is shared by all viewer windows, and the frame is worked out within
  // availableGeometry, which leaves out the space taken by taskbars and docks.
  const QRect frame = placeViewerWindow(ViewerPlacementState::shared(), geometry(), screen->availableGeometry());
  resize(frame.size());
  move(frame.topLeft());
}

// ---- the editor pane

WindowController::EditorPaneKind WindowController::editorPaneKind() const {
  // The kind is read from the widget in place and not kept in a field, so it cannot fall out of
  // step with a swap. A missing or unknown widget counts as no selection.
  QWidget* shown = editorPaneWidget();
  if (shown && shown == editorWidget_) return EditorPaneKind::editor;
  if (shown && shown == multipleSelectionPlacard_) return EditorPaneKind::multipleSelection;
  return EditorPaneKind::noSelection;
}

QWidget* WindowController::editorPaneWidget() const {
  // The list is at index 0 and the editor side at index 1; the result is null while the splitter
  // has fewer than two panes.
  return noteSplitView_ && noteSplitView_->count() > 1 ? noteSplitView_->widget(1) : nullptr;
}

void WindowController::swapNoteViewSplitPaneAccordingly() {
  // All three candidates must exist, so that the widget chosen below is not null.
  if (!noSelectionPlacard_ || !multipleSelectionPlacard_ || !editorWidget_) return;
  const int selected = list_->numberOfSelectedNotes();
  QWidget* wanted = selected == 1  ? editorWidget_.data()
                    : selected > 1 ? multipleSelectionPlacard_.data()
                                   : noSelectionPlacard_.data();
  // The usual case when moving from one note to the next: the editor stays where it is, and keeps
  // its focus and its layout.
  if (editorPaneWidget() == wanted) return;
  // Read before the exchange and set again at the end, so that the list keeps the width the user
  // gave it although the new pane has its own size hint and minimum.
  const QList<int> sizes = noteSplitView_->sizes();
  noteSplitView_->replaceWidget(1, wanted);  // the old widget leaves without being destroyed
  // The stretch lives in the pane's own size policy: the new pane alone takes what the
  // window gains or loses, as the one before it did.
  noteSplitView_->setStretchFactor(1, 1);
  // Shown before the sizes go back, because a splitter gives a hidden pane no width.
  wanted->show();
  noteSplitView_->setSizes(sizes);
}

// ---- privacy shield

void WindowController::showPrivacyShield() {
  if (!central_) return;
  auto* shield = new FlexibleBackgroundView(central_);
  shield->setObjectName(QStringLiteral("privacyShieldView"));
  shield->setSolidColor(QColor(Qt::white));
  shield->setGeometry(central_->rect());
  // The banner and the splitter are siblings of the shield within central_, so it must be raised
  // above them. The menu bar lies outside central_; commands are held back by shieldsShowing, not
  // by this widget.
  shield->raise();
  shield->show();
  // The old shield goes only when the new one already covers the content, so a repeated call
  // uncovers nothing and leaves a single shield.
  if (privacyShieldView_) delete privacyShieldView_.data();
  privacyShieldView_ = shield;
}

void WindowController::hidePrivacyShield() {
  if (privacyShieldView_) delete privacyShieldView_.data();
  privacyShieldView_ = nullptr;
}

QWidget* WindowController::privacyShieldView() const { return privacyShieldView_; }

// This is the delegate's answer and does not depend on whether this window has a shield view. A
// window without a delegate counts as not shielded.
bool WindowController::shieldsShowing() const { return delegate_ && delegate_->privacyShieldsShowing(); }

bool WindowController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == central_ && event->type() == QEvent::Resize && privacyShieldView_) {
    // Qt sends the resize event after the geometry has changed, so rect() already has the new
    // size. The event is then passed on, not consumed.
    privacyShieldView_->setGeometry(central_->rect());
  }
  return QMainWindow::eventFilter(watched, event);
}

// ---- window events

void WindowController::closeEvent(QCloseEvent* event) {
  // The second test covers a further attempt to close while the question is up, which would
  // otherwise put it a second time.
  if (shieldsShowing() || askingAfterFailedClose_) {
    event->ignore();
    return;
  }
  editor_->saveNote();
  // Success is read from the dirty mark: a note that is still dirty after saveNote was not
  // written.
  if (!editor_->isDirty()) {
    event->accept();
    return;
  }
  // The note's edits could not be written: the window, and the text, stay until the user decides.
  event->ignore();
  askAfterFailedClose();
}

void WindowController::askAfterFailedClose() {
  // Set before the sheet begins, because the answer may arrive before beginSheet returns; the
  // handler clears it first, or the close it queues would be ignored.
  askingAfterFailedClose_ = true;
  // The order of the buttons decides the branches below: Retry is first and Discard second.
  // Cancel, like an answer that is neither, leaves the window open.
  Alert alert{L("Viewer", "save-failed-on-close.question", "The changes to this note could not be saved."),
              L("Viewer", "save-failed-on-close.choices",
                "Try again, or close the window and lose the changes made since the last save."),
              {L("Viewer", "save-failed-on-close.retry", "Retry"),
               L("Viewer", "save-failed-on-close.discard", "Discard Changes"), L("Application", "generic.button.cancel", "Cancel")},
              {},
              AlertStyle::Warning};
  const QPointer<WindowController> self(this);
  ModalRunner::current().beginSheet(alert, this, [self](int response) {
    if (!self) return;
    self->askingAfterFailedClose_ = false;
    if (response == kAlertFirstButtonReturn) {
      // The store may take writes again (room freed, rights given back): it is asked first.
      if (self->store_.isOpen() && self->store_.isReadOnly() && self->store_.reopenWhenWritable()) {
        // Each viewer window observes this name, so the banners of the other windows are brought
        // up to date along with this one.
        NotificationCenter::defaultCenter().post(QString::fromLatin1(NoteManagerNotifications::writabilityChanged),
                                                 &self->store_);
      }
    } else if (response == kAlertSecondButtonReturn) {
      // The edits are given up by clearing the mark; otherwise the close queued below would try to
      // save, fail and ask again.
      self->editor_->setDirty(false);
    } else {
      return;  // Cancel: the window and its edits stay
    }
    // Retry closes again, which saves again and asks again when that fails too. Queued: the
    // answer may come while the close is running.
    QMetaObject::invokeMethod(
        self,
        [self] {
          if (self) self->close();
        },
        Qt::QueuedConnection);
  });
}

void WindowController::changeEvent(QEvent* event) {
  // ActivationChange also arrives when the window becomes active; only losing the activation
  // saves.
  if (event->type() == QEvent::ActivationChange && !isActiveWindow()) {
    editor_->saveNote();
  } else if (event->type() == QEvent::WindowStateChange && isMinimized()) {
    editor_->saveNote();
  }
  QMainWindow::changeEvent(event);
}

// ---- selection and notes

std::optional<QString> WindowController::selectedFolderIdentifier() const {
  return sourceViewController_ ? sourceViewController_->selectedFolderIdentifier() : std::nullopt;
}

void WindowController::selectFolderWithIdentifier(const QString& folderIdentifier) {
  if (sourceViewController_) sourceViewController_->selectFolderWithIdentifier(folderIdentifier);
}

int WindowController::numberOfSelectedNotes() const { return list_->numberOfSelectedNotes(); }
QStringList WindowController::selectedNoteIdentifiers() const { return list_->selectedNoteIdentifiers(); }

void WindowController::moveSelectedNotesToFolderWithIdentifier(const QString& folderIdentifier) {
  list_->moveSelectedNotesToFolderWithIdentifier(folderIdentifier);
}

void WindowController::copySelectedNotesToFolderWithIdentifier(const QString& folderIdentifier) {
  list_->copySelectedNotesToFolderWithIdentifier(folderIdentifier);
}

// ---- the folder list

bool WindowController::isFolderListCollapsed() const {
  // isHidden and not the reverse of isVisible: a sidebar is also not visible while the window
  // itself has not been shown, which says nothing about collapsing. A missing sidebar counts as
  // collapsed.
  return !sourceViewController_ || sourceViewController_->isHidden() ||
         (splitView_ && !splitView_->sizes().isEmpty() && splitView_->sizes().first() == 0);
}

void WindowController::folderListCollapseMayHaveChanged() {
  const bool collapsed = isFolderListCollapsed();
  if (collapsed == folderListCollapsed_) return;  // only real changes move the search controls
  // Stored before the list is called, so that a nested call made while the list moves its controls
  // ends at the test above.
  folderListCollapsed_ = collapsed;
  list_->adjustListSettingsButtonPosition(!collapsed);
}

// ---- commands

void WindowController::newFolderAction() {
  // The sheet is given the folder selected at this moment, or none when the sidebar has no
  // selection.
  auto* sheet = new NewFolderViewController(store_, selectedFolderIdentifier(), this);
  // What was just made is shown: its parent expanded, the new folder selected, and the sidebar
  // holds the focus, so that the arrows go on from the new folder.
  connect(sheet, &NewFolderViewController::folderCreated, this, [this](const QString& folderIdentifier) {
    selectFolderWithIdentifier(folderIdentifier);
    // A collapsed sidebar is not given the focus, since the user could not see where the keys go.
    if (sourceViewController_ && !isFolderListCollapsed()) sourceViewController_->makeOutlineViewFirstResponder();
  });
  QPointer<NewFolderViewController> guard(sheet);
  ModalRunner::current().beginSheet(*sheet, this, [guard](int) {
    // deleteLater and not delete, because the sheet's own code may still be running when the
    // answer comes. The guard covers a sheet that has already gone with the window, its parent.
    if (guard) guard->deleteLater();
  });
}

void WindowController::toggleFolderListAction() {
  if (!sourceViewController_) return;
  // The wanted state is the opposite of the present one and is worked out before the sidebar
  // changes: a sidebar that is shown gives true, and so setVisible(false).
  const bool collapse = !isFolderListCollapsed();
  sourceViewController_->setVisible(!collapse);
  // The split gives a folder list shown again its width only when it next lays itself out;
  // until then it would still read as collapsed.
  splitView_->refresh();
  folderListCollapseMayHaveChanged();
  // Observers get the state read back from the window after the change, not the one that was asked
  // for.
  NotificationCenter::defaultCenter().post(ViewerNotifications::folderListVisibilityChanged, this,
                                           {{ViewerNotifications::folderListVisibilityStateKey, isFolderListCollapsed()}});
}

void WindowController::saveNoteAction() { editor_->saveNote(); }

void WindowController::emptyTrashAction() {
  if (emptyTrashHandler_) emptyTrashHandler_(*this);
}

void WindowController::sortByAction(int tag) {
  // Starts from the current pair and replaces one half of it. With date edited and descending (1
  // and 101), tag 100 leaves the field at 1 and changes the direction to 100. A tag that is
  // neither leaves both.
  SortField field = list_->selectedSortField();
  SortDirection direction = list_->selectedSortDirection();
  if (const auto f = sortFieldFromCode(tag)) {
    field = *f;
  } else if (const auto d = sortDirectionFromCode(tag)) {
    direction = *d;
  }
  // Choosing the sort that is already set neither refetches the list nor touches the stored state.
  if (field != list_->selectedSortField() || direction != list_->selectedSortDirection()) {
    list_->setSelectedSort(field, direction);
    list_->updateFilterPredicateWithClearSearchField(false);
    invalidateRestorableState();
  }
  // Posted outside the test above, so observers also hear of a choice that changed nothing.
  NotificationCenter::defaultCenter().post(ViewerNotifications::sortingChanged, this,
                                           {{ViewerNotifications::sortTagKey, tag}});
}

void WindowController::noteInfoAction() { editor_->showNoteInfo(); }

void WindowController::importAction() {
  if (importHandler_) importHandler_(*this);
}

void WindowController::exportAction() {
  if (exportHandler_) exportHandler_(*this);
}

bool WindowController::respondsToCommand(const QString& command) const {
  // Besides its own commands the window claims the editor's, so these also work while the focus is
  // elsewhere in the window, such as in the list.
  return viewerCommandNames().contains(command) || forwardsToEditor(command);
}

bool WindowController::forwardsToEditor(const QString& command) const {
  const bool editorsOwn = command == QLatin1String(StandardCommands::showFonts) ||
                          command == QLatin1String(StandardCommands::editTags) ||
                          command == QLatin1String(StandardCommands::toggleFavorite);
  // These commands need the editor in the pane and not a placard. They go to the wrapped
  // responder, so the shield check applies to them too.
  return editorsOwn && editorResponder_ &&
         editorPaneKind() == EditorPaneKind::editor && editorResponder_->respondsToCommand(command);
}

void WindowController::validateCommand(const QString& command, CommandState& state) {
  // The panes may be partly gone by now, so this must come before anything that reads the list,
  // the editor or the splitters.
  if (destroying_) {
    state.enabled = false;
    return;
  }
  if (forwardsToEditor(command)) return editorResponder_->validateCommand(command, state);
  // The rules are in validateViewerCommand, which sees this snapshot and not the window. A new
  // rule that depends on window state needs its value filled in here.
  ViewerCommandContext context;
  context.privacyShieldsShowing = shieldsShowing();
  context.folderListCollapsed = isFolderListCollapsed();
  context.documentEdited = isWindowModified();
  // A store read: only for the one command that needs it, not for every item validated.
  if (command == QLatin1String(ViewerCommandNames::emptyTrash)) {
    // A closed store is not read; its Trash counts as empty.
    context.notesInTrash = store_.isOpen() ? store_.noteCountInFolder(HardcodedFolderIdentifiers::trash) : 0;
  }
  context.selectedNoteCount = list_->numberOfSelectedNotes();
  context.sortField = list_->selectedSortField();
  context.sortDirection = list_->selectedSortDirection();
  const ViewerCommandValidation v = validateViewerCommand(command, context);
  state.enabled = v.enabled;
  // Mark and title are taken over only when the validation gives one; otherwise the state keeps
  // what it came with.
  if (v.checked) state.checked = v.checked;
  if (v.title) state.title = v.title;
}

void WindowController::performCommand(const QString& command, const QVariant& argument) {
  namespace N = ViewerCommandNames;
  if (shieldsShowing()) return;
  // Tested first, as in validateCommand, so that the responder that validated a command is also
  // the one that performs it.
  if (forwardsToEditor(command)) {
    editorResponder_->performCommand(command, argument);
  } else if (command == N::find) {
    // The search field can receive keys only in the active window, so the window is brought
    // forward before the field is focused.
    activateWindow();
    list_->makeSearchFieldFirstResponder();
  } else if (command == N::newFolder) {
    newFolderAction();
  } else if (command == N::toggleFolderList) {
    toggleFolderListAction();
  } else if (command == N::saveNote) {
    saveNoteAction();
  } else if (command == N::emptyTrash) {
    emptyTrashAction();
  } else if (const auto tag = sortTagOfCommand(command)) {
    // One branch serves all five sort commands; the tag taken from the name is 0 to 2 for a field,
    // 100 or 101 for a direction.
    sortByAction(*tag);
  } else if (command == N::noteInfo) {
    noteInfoAction();
  } else if (command == N::importFiles) {
    importAction();
  } else if (command == N::exportNotes) {
    exportAction();
  }
}

// ---- sidebar delegate

void WindowController::sourceViewControllerDidSelectFoldersWithIdentifiers(const QStringList& folderIdentifiers) {
  // An empty list is not treated as a deselection, which has its own callback,
  // sourceViewControllerDidDeselectAll.
  if (folderIdentifiers.isEmpty()) return;
  // The list represents one folder, so of several selected ones the first counts.
  list_->setRepresentedFolderIdentifier(folderIdentifiers.first());
  // A change of folder drops the search, here and when the folder is deselected. This is why
  // restoreStateWithCoder applies the stored search after it has selected the folder.
  list_->updateFilterPredicateWithClearSearchField(true);
  invalidateRestorableState();
}

void WindowController::sourceViewControllerDidDeselectAll() {
  list_->setRepresentedFolderIdentifier(std::nullopt);
  list_->updateFilterPredicateWithClearSearchField(true);
  invalidateRestorableState();
}

void WindowController::sourceViewControllerWillStartBulkDatabaseJob() { list_->optimizeForBulkDatabaseJob(); }
void WindowController::sourceViewControllerDidEndBulkDatabaseJob() { list_->deOptimizeForBulkDatabaseJob(); }
void WindowController::sourceViewControllerExpandedItemStateChanged() { invalidateRestorableState(); }

void WindowController::sourceViewControllerMoveNotesWithIdentifiers(const QStringList& noteIdentifiers,
                                                                    const QString& folderIdentifier) {
  // The notes are named by the caller and need not be the selected ones, unlike in
  // moveSelectedNotesToFolderWithIdentifier.
  if (noteIdentifiers.isEmpty()) return;
  list_->moveNotesWithIdentifiers(noteIdentifiers, folderIdentifier);
}

// ---- list delegate

void WindowController::listPaneNewNote() {
  // The order counts. The open note is saved before the editor is cleared for a new one; the empty
  // note is then marked dirty, so that the second save has something to write although nothing was
  // typed.
  editor_->saveNote();
  editor_->clearRepresentedNoteWithForceForNewNote(true);
  editor_->setDirty(true);
  editor_->saveNote();
  QPointer<WindowController> guard(this);
  // Posted rather than called, so that the list has returned from its own call before its
  // selection is changed.
  MainQueue::post([guard] {
    if (guard) guard->revealNewNote();
  });
}

void WindowController::revealNewNote() {
  // Without an identifier there is no note to select. The selection then stays as it is, and the
  // swap below follows that selection.
  if (const auto identifier = editor_->representedNoteIdentifier()) {
    list_->selectNotesWithIdentifiers({*identifier}, true);
  }
  swapNoteViewSplitPaneAccordingly();
  // The text is focused after the swap, since it can take the focus only once the editor is back
  // in the pane.
  editor_->focusText();
  invalidateRestorableState();
}

void WindowController::listPaneDidSelectNoteWithIdentifier(const QString& noteIdentifier) {
  showSelectedNote(noteIdentifier, false);
}

void WindowController::listPaneDidSelectNoteByKeyRepeat(const QString& noteIdentifier) {
  showSelectedNote(noteIdentifier, true);
}

void WindowController::showSelectedNote(const QString& noteIdentifier, bool whenSettled) {
  // Saved while the editor still represents the previous note; after the next call its edits would
  // no longer be the ones saved.
  editor_->saveNote();
  // A note reached by key repeat goes in through the settled variant, and listPaneSelectionSettled
  // later tells the editor that the selection has come to rest.
  if (whenSettled) editor_->specifyRepresentedNoteIdentifierWhenSettled(noteIdentifier);
  else editor_->specifyRepresentedNoteIdentifier(noteIdentifier);
  swapNoteViewSplitPaneAccordingly();
  invalidateRestorableState();
}

void WindowController::listPaneSelectionSettled() { editor_->selectionSettled(); }

// To the editor several notes are the same as none, and it is cleared. The placards still differ,
// because the swap counts the selection itself.
void WindowController::listPaneDidSelectMultipleNotes() { listPaneDidDeselectAll(); }

void WindowController::listPaneDidDeselectAll() {
  editor_->saveNote();
  // False, where listPaneNewNote passes true: the editor is emptied here, but no new note is
  // begun.
  editor_->clearRepresentedNoteWithForceForNewNote(false);
  swapNoteViewSplitPaneAccordingly();
  invalidateRestorableState();
}

void WindowController::listPaneHighlightSearchTerms(const SearchInfo& searchInfo) {
  editor_->highlightSearchTerms(searchInfo);
}

void WindowController::listPaneUnhighlightSearchTermsIfRelevant() { editor_->unhighlightSearchTermsIfRelevant(); }

void WindowController::listPaneOpenWindowForNoteWithIdentifier(const QString& noteIdentifier) {
  if (delegate_) delegate_->windowControllerOpenWindowForNoteWithIdentifier(*this, noteIdentifier);
}

void WindowController::listPaneTagFilterChanged() {
  // Saved first, because the new filter may take the open note out of the list and so change the
  // selection.
  editor_->saveNote();
  list_->updateFilterPredicateWithClearSearchField(false);
  invalidateRestorableState();
}

void WindowController::listPaneEmptyTrash() { emptyTrashAction(); }

void WindowController::listPaneNewNoteInOwnWindow() {
  if (delegate_) delegate_->windowControllerNewNoteInOwnWindow(*this);
}

// ---- restorable state

WindowController::FirstResponderOptions WindowController::firstResponderOption() const {
  // Each test reads the window's own focus widget, also while another window is active.
  if (sourceViewController_ && sourceViewController_->isOutlineViewFirstResponder()) {
    return FirstResponderOptions::sourceList;
  }
  if (list_->isSearchFieldFirstResponder()) return FirstResponderOptions::searchField;
  if (list_->isListViewFirstResponder()) return FirstResponderOptions::notesList;
  if (editor_->isContentTextViewFirstResponder()) return FirstResponderOptions::noteTextView;
  // When the focus is in none of the four places, the sidebar is what gets stored.
  return FirstResponderOptions::sourceList;
}

QVariantMap WindowController::encodeRestorableStateWithCoder() const {
  namespace K = ViewerRestorationKeys;
  QVariantMap state;
  // Codes are stored as qint64, since restorableInteger reads a value of an enum type as 0.
  state.insert(K::selectedSortField, qint64(list_->selectedSortField()));
  state.insert(K::selectedSortDirection, qint64(list_->selectedSortDirection()));
  state.insert(K::expandedFolderIdentifiers,
               sourceViewController_ ? sourceViewController_->expandedFolderIdentifiers() : QStringList());
  if (const auto folder = selectedFolderIdentifier()) state.insert(K::selectedFolderIdentifier, *folder);
  state.insert(K::selectedSearchField, qint64(list_->selectedSearchField()));
  state.insert(K::selectedSearchType, qint64(list_->selectedSearchType()));
  const QString password = store_.isOpen() ? NoteManager::cachedBlobPassword(store_.databaseBundleURL()) : QString();
  if (const auto query = sealedSearchQuery(list_->searchQuery(), password)) state.insert(K::searchQuery, *query);
  state.insert(K::selectedNoteRanges, list_->selectedNoteRanges());
  state.insert(K::firstResponder, qint64(firstResponderOption()));
  // value(0) gives 0 for an empty list, so a splitter that has no panes leaves the key out just as
  // a hidden pane does.
  if (const int sidebar = splitView_->sizes().value(0); sidebar > 0) state.insert(K::sourceListWidth, qint64(sidebar));
  if (const int list = noteSplitView_->sizes().value(0); list > 0) state.insert(K::noteListWidth, qint64(list));
  // Changed although the method is const: the map just built is the current state until something
  // invalidates it.
  restorableStateStale_ = false;
  return state;
}

// The order of the steps matters. Selecting the folder can come back through the sidebar's
// callback, which clears the search and refilters the list, so the search and the selected notes
// must follow it. The focus comes after the selection, so that the selection does not move it
// again.
void WindowController::restoreStateWithCoder(const QVariantMap& state) {
  namespace K = ViewerRestorationKeys;
  // Sort: both values valid, and only a change refetches.
  const auto field = sortFieldFromCode(restorableInteger(state, K::selectedSortField));
  // A missing direction reads 0, which is not a direction code. An empty map therefore leaves the
  // sort alone, although 0 is a valid field.
  const auto direction = sortDirectionFromCode(restorableInteger(state, K::selectedSortDirection));
  if (field && direction && (*field != list_->selectedSortField() || *direction != list_->selectedSortDirection())) {
    list_->setSelectedSort(*field, *direction);
    list_->updateFilterPredicateWithClearSearchField(false);
    invalidateRestorableState();
  }
  if (const auto expanded = restorableStringList(state, K::expandedFolderIdentifiers); expanded && sourceViewController_) {
    sourceViewController_->restoreExpandedStateWithFolderIdentifiers(*expanded);
  }
  if (const auto folder = restorableString(state, K::selectedFolderIdentifier)) selectFolderWithIdentifier(*folder);
  // Search: a query that opens, with a valid scope and kind.
  const auto searchField = searchFieldFromCode(restorableInteger(state, K::selectedSearchField));
  // Here too a missing kind reads 0 and is not valid, so a stored text without its kind restores
  // no search.
  const auto searchType = searchTypeFromCode(restorableInteger(state, K::selectedSearchType));
  if (const auto stored = restorableString(state, K::searchQuery); stored && searchField && searchType) {
    const QString password =
        store_.isOpen() ? NoteManager::cachedBlobPassword(store_.databaseBundleURL()) : QString();
    // A stored empty text opens as an empty text and not as absent, so the scope and the kind are
    // applied even when nothing was searched for.
    if (const auto query = openedSearchQuery(*stored, password)) {
      list_->applySearchSettings(*searchField, *searchType, *query);
    }
  }
  // The selection by its runs; a state written before them lists every selected note.
  if (const auto ranges = restorableStringList(state, K::selectedNoteRanges); ranges && !ranges->isEmpty()) {
    list_->selectNoteRanges(*ranges, false);
  } else if (const auto notes = restorableStringList(state, K::selectedNoteIdentifiers); notes && !notes->isEmpty()) {
    // Reached also when the runs are present but empty; with both lists empty or missing, the
    // selection is left as it is.
    list_->selectNotesWithIdentifiers(*notes, false);
  }
  // A missing key reads 0, the sidebar's code, so a state without it puts the focus in the
  // sidebar.
  switch (restorableInteger(state, K::firstResponder)) {
    case qint64(FirstResponderOptions::sourceList):
      if (sourceViewController_) sourceViewController_->makeOutlineViewFirstResponder();
      break;
    case qint64(FirstResponderOptions::searchField):
      list_->makeSearchFieldFirstResponder();
      break;
    case qint64(FirstResponderOptions::notesList):
      list_->makeListViewFirstResponder();
      break;
    case qint64(FirstResponderOptions::noteTextView):
      editor_->focusText();
      break;
    default:
      break;  // anything else leaves the focus where it is
  }
  // The splits: the first pane of each at its width, the rest to the second (which alone
  // grows and shrinks with the window).
  const auto restoreSplit = [](QSplitter* split, qint64 width) {
    // Also turns away the 0 that a missing key reads as. The upper limit keeps the casts to int
    // below from overflowing.
    if (!split || width < 1 || width > kMaximumRestoredSplitWidth) return;
    // The total is at least one more than the width, so the second pane gets 1 or more even before
    // the splitter has its real size. A width of 220 gives 220 and 780 in a splitter 1000 wide,
    // but 220 and 1 in one 100 wide.
    const int total = std::max(split->width(), int(width) + 1);
    split->setSizes({int(width), total - int(width)});
  };
  // The outer split goes first, because it changes the width that the inner one divides.
  restoreSplit(splitView_, restorableInteger(state, K::sourceListWidth));
  restoreSplit(noteSplitView_, restorableInteger(state, K::noteListWidth));
}

// ---- editor delegate

void WindowController::editorPaneDidDeleteNote() { swapNoteViewSplitPaneAccordingly(); }

// validateCommand reads this attribute as documentEdited, which is how Save follows the editor's
// mark.
void WindowController::editorPaneDirtyChanged(bool dirty) { setAttribute(Qt::WA_WindowModified, dirty); }

}  // namespace brimwald
