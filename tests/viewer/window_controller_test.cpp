// The viewer window with pane doubles on a real store: pane swaps, edited mark, saving on
// close, deactivation and minimising, the privacy shields, commands and their validation,
// sorting, the new-note sequence, the folder list toggle and window placement.
#include "ViewerTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QTest>

#include "foundation/NotificationCenter.h"
#include "kit/Palette.h"
#include "kit/UserDefaults.h"
#include "kit/WindowRegistry.h"
#include "viewer/ViewerCommands.h"
#include "viewer/ViewerPlacement.h"
#include "viewer/WindowController.h"

namespace brimwald {
namespace {

using test::FakeEditorPane;
using test::FakeListPane;
using test::ViewerFixture;
using Kind = WindowController::EditorPaneKind;

// Stands in for the window's owner. It records the note ids the window asks to have opened, and
// answers the shield question from a plain flag that a test flips by hand. Flipping the flag
// doesn't draw the cover; that takes a separate call on the window.
class ShieldDelegate final : public WindowControllerDelegate {
 public:
  void windowControllerOpenWindowForNoteWithIdentifier(WindowController&, const QString& id) override {
    opened << id;
  }
  bool privacyShieldsShowing() const override { return shields; }
  bool shields = false;
  QStringList opened;
};

// Holds one window over two pane doubles. Tests act through the window, the shared Commands object
// or a pane callback, then read what the doubles recorded in their calls lists.
class WindowTest : public ViewerFixture {
 protected:
  // Builds the window on the given store, or on the fixture's own store when none is passed. A
  // test that calls this twice has to unregister and reset the first window before the second
  // call.
  void makeWindow(NoteManager* store = nullptr) {
    auto list = std::make_unique<FakeListPane>();
    auto editor = std::make_unique<FakeEditorPane>();
    // The raw pointers are taken before the panes are moved into the window, because list and
    // editor are null afterwards.
    list_ = list.get();
    editor_ = editor.get();
    window_ = std::make_unique<WindowController>(store ? *store : *store_, &delegate_,
                                                 ViewerPanes{std::move(list), std::move(editor)});
    window_->show();
    // Commands are validated and performed without naming a window, so this one is registered and
    // marked as the front window for them.
    WindowRegistry::shared().add(window_.get());
    WindowRegistry::shared().markFront(window_.get());
    // Building and showing the window may already have called the panes. Clearing both records
    // here lets a test compare a whole calls list from its first entry.
    list_->calls.clear();
    editor_->calls.clear();
  }
  void TearDown() override {
    // The registry is given a raw pointer, so the window leaves it before being destroyed. The
    // base teardown comes last, because the window normally uses the fixture's store_.
    if (window_) WindowRegistry::shared().remove(window_.get());
    window_.reset();
    ViewerFixture::TearDown();
  }
  // Plays the part of the real list. The selection is set first and the callback sent second, so a
  // window that reads the selection during the callback finds the new one. None, one and several
  // notes each have their own callback, and only the one for a single note carries an id.
  void selectNotes(const QStringList& ids) {
    list_->selection = ids;
    if (ids.isEmpty()) {
      window_->listPaneDidDeselectAll();
    } else if (ids.size() == 1) {
      window_->listPaneDidSelectNoteWithIdentifier(ids.first());
    } else {
      window_->listPaneDidSelectMultipleNotes();
    }
  }
  CommandState validate(const QString& command) { return Commands::shared().validate(command); }

  // Declared before window_, so it is destroyed after the window that holds its address.
  ShieldDelegate delegate_;
  // The window owns both panes. These pointers are valid only while window_ is, and makeWindow
  // sets them again.
  FakeListPane* list_ = nullptr;
  FakeEditorPane* editor_ = nullptr;
  std::unique_ptr<WindowController> window_;
};

TEST_F(WindowTest, PaneSwapsByTheNumberOfSelectedNotesAndKeepsItsWidgets) {
  makeWindow();
  EXPECT_EQ(window_->editorPaneKind(), Kind::noSelection);
  // A QPointer turns null when its widget is destroyed, so the isNull checks further down can tell
  // a hidden pane from a deleted one.
  QPointer<QWidget> noSelection = window_->editorPaneWidget();
  QPointer<QWidget> editorWidget = editor_->widget();

  selectNotes({"Note-1"});
  EXPECT_EQ(window_->editorPaneKind(), Kind::editor);
  EXPECT_EQ(window_->editorPaneWidget(), editorWidget.data());
  // The order matters: the editor saves what it holds before it is given the next note. The entry
  // reads clean because nothing had been edited.
  EXPECT_EQ(editor_->calls, QStringList({"save:clean", "show:Note-1"}));

  selectNotes({"Note-1", "Note-2"});
  EXPECT_EQ(window_->editorPaneKind(), Kind::multipleSelection);
  QPointer<QWidget> multiple = window_->editorPaneWidget();
  selectNotes({"Note-1", "Note-2", "Note-3"});
  EXPECT_EQ(window_->editorPaneWidget(), multiple.data()) << "the same kind rebuilds nothing";
  // The selections of two and of three notes clear the editor once each, which makes two. The pane
  // widget is kept the second time, but the clearing is repeated.
  EXPECT_EQ(editor_->count("clear:0"), 2) << "several notes clear the editor as none does";

  selectNotes({});
  EXPECT_EQ(window_->editorPaneWidget(), noSelection.data());
  selectNotes({"Note-2"});
  ASSERT_FALSE(editorWidget.isNull()) << "swapping never destroys the editor";
  EXPECT_EQ(window_->editorPaneWidget(), editorWidget.data());
  EXPECT_FALSE(multiple.isNull());
  EXPECT_FALSE(noSelection.isNull());

  // The editor's own deletion swaps too.
  list_->selection.clear();
  // This callback carries no id and no count, so the selection is emptied beforehand, as it would
  // be once the only selected note is gone.
  window_->editorPaneDidDeleteNote();
  EXPECT_EQ(window_->editorPaneKind(), Kind::noSelection);
  screenshot(*window_, "viewer-no-selection");
}

// With no note selected the editor pane shows its placard in the list's theme: in the dark
// theme a white pane beside the dark list read as blank whenever a window (Preferences) hid
// the picture and the label. Its background, away from both, and its label's colour.
TEST_F(WindowTest, TheEmptyPanesPlacardTakesTheThemesColours) {
  makeWindow();
  ASSERT_EQ(window_->editorPaneKind(), Kind::noSelection);
  QWidget* placard = window_->editorPaneWidget();
  ASSERT_NE(placard, nullptr);
  auto* label = placard->findChild<QLabel*>(QStringLiteral("placardLabel"));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "No Note Selected");
  // One theme setting with the exact background expected and the direction in which the label must
  // differ from it.
  struct Case {
    bool dark;
    QColor background;
    bool lightInk;  // the label is lighter than its background
  };
  // Dark as it opens, light, and dark again: each change of the theme applies at once.
  const Case cases[] = {{true, Palette::listHeaderDarkColor(), true},
                        {false, QColor(Qt::white), false},
                        {true, Palette::listHeaderDarkColor(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dark ? "dark" : "light");
    UserDefaults::standard().set("UseDarkUITheme", c.dark);  // at once, as from the General pane
    const QImage image = placard->grab().toImage();
    // Both points lie four pixels in from the edges: in an image 100 wide, x is 4 and 95, where
    // the last column is 99. That keeps them off the border and away from the label.
    for (const QPoint& corner : {QPoint(4, 4), QPoint(image.width() - 5, image.height() - 5)}) {
      EXPECT_EQ(image.pixelColor(corner).rgb(), c.background.rgb()) << corner.x() << "," << corner.y();
    }
    // The darkest or lightest pixel where the label is drawn, against the background.
    const QRect text = label->geometry();
    // Reading a pixel outside the image gives no usable colour, so the label has to lie wholly
    // inside the picture before the scan.
    ASSERT_TRUE(image.rect().contains(text));
    // The search starts at the opposite end of the scale, 0 when looking for the lightest pixel
    // and 255 for the darkest, so the first pixel read can replace it.
    int extreme = c.lightInk ? 0 : 255;
    // QRect's bottom and right are the last row and column inside the rectangle, hence the <= in
    // both loops.
    for (int y = text.top(); y <= text.bottom(); ++y) {
      for (int x = text.left(); x <= text.right(); ++x) {
        const int gray = qGray(image.pixel(x, y));
        extreme = c.lightInk ? std::max(extreme, gray) : std::min(extreme, gray);
      }
    }
    const int ground = qGray(c.background.rgb());
    // The difference is taken so that it is positive when the label differs in the expected
    // direction. On white the ground is 255, so the darkest label pixel must be 214 or less: 255 -
    // 214 = 41, while 215 gives 40 and fails. A label painted in its background's colour gives 0.
    EXPECT_GT(c.lightInk ? extreme - ground : ground - extreme, 40) << "the label stands out from its ground";
    screenshot(*window_, c.dark ? "viewer-no-selection-dark" : "viewer-no-selection-light");
  }
}

TEST_F(WindowTest, EditedMarkFollowsDirtyAndSavesHappenOnCloseDeactivationAndMinimise) {
  makeWindow();
  editor_->setDirty(true);
  EXPECT_TRUE(window_->isWindowModified());
  EXPECT_TRUE(validate(ViewerCommandNames::saveNote).enabled);
  // Saving through the command must clear the edited mark, and with it the command's own enabled
  // state.
  EXPECT_TRUE(Commands::shared().perform(ViewerCommandNames::saveNote));
  EXPECT_FALSE(window_->isWindowModified());
  EXPECT_FALSE(validate(ViewerCommandNames::saveNote).enabled);

  // Another window comes forward: this one saves.
  window_->activateWindow();
  // The window has to be really active first, or bringing another one forward would not deactivate
  // it. The record is cleared after the wait so that only saves from the deactivation are counted.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  editor_->calls.clear();
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  EXPECT_EQ(editor_->count("save:"), 1);
  window_->setWindowState(Qt::WindowMinimized);
  // The window is already inactive here, so the second save comes from minimising alone.
  EXPECT_EQ(editor_->count("save:"), 2);
  window_->setWindowState(Qt::WindowNoState);
  // Counted afresh after restoring, because the test doesn't fix how many saves a restore may
  // cause. Closing must then add exactly one.
  const int before = editor_->count("save:");
  EXPECT_TRUE(window_->close());
  EXPECT_EQ(editor_->count("save:"), before + 1);
}

TEST_F(WindowTest, PrivacyShieldsRefuseCloseDisableEveryCommandAndCoverTheWindow) {
  makeWindow();
  list_->selection = {"Note-1"};
  // deleteAction is answered by the focused list, so without the focus here the check below would
  // fail before any shield is involved.
  list_->widget()->setFocus();
  ASSERT_EQ(window_->focusWidget(), list_->widget());
  EXPECT_TRUE(validate("deleteAction").enabled) << "the focused list answers Delete";

  // The flag is what the delegate answers when asked, while the call puts up the cover that is
  // examined below. The test needs both.
  delegate_.shields = true;
  window_->showPrivacyShield();
  // A copy of the viewer's command names, extended with deleteAction so that a command answered by
  // a pane is refused too.
  QStringList everyCommand = viewerCommandNames();
  everyCommand << "deleteAction";
  for (const QString& command : everyCommand) {
    EXPECT_FALSE(validate(command).enabled) << command.toStdString();
    EXPECT_FALSE(Commands::shared().perform(command)) << command.toStdString();
  }
  // Perform returning false isn't enough: the refused command must not have reached the list
  // either.
  EXPECT_EQ(list_->count("delete"), 0);
  // QWidget::close returns false when the close event is ignored, and the window then stays
  // visible.
  EXPECT_FALSE(window_->close());
  EXPECT_TRUE(window_->isVisible());

  // The white cover lies over the whole content and follows resizes.
  QWidget* shield = window_->privacyShieldView();
  ASSERT_NE(shield, nullptr);
  EXPECT_EQ(shield->geometry(), window_->centralWidget()->rect());
  // Width and height grow by different amounts, so a cover that followed only one of them would be
  // caught.
  window_->resize(window_->width() + 50, window_->height() + 30);
  EXPECT_EQ(shield->geometry(), window_->centralWidget()->rect());
  const QImage picture = window_->centralWidget()->grab().toImage();
  EXPECT_EQ(picture.pixelColor(picture.width() / 2, picture.height() / 2), QColor(Qt::white));
  EXPECT_EQ(picture.pixelColor(5, picture.height() - 5), QColor(Qt::white));

  delegate_.shields = false;
  window_->hidePrivacyShield();
  EXPECT_EQ(window_->privacyShieldView(), nullptr);
  // Focus isn't set again after the shield goes, so this also shows that the list still answers
  // Delete afterwards.
  EXPECT_TRUE(Commands::shared().perform("deleteAction"));
  EXPECT_EQ(list_->count("delete"), 1);
}

// One command, a change to make to a default context, and the expected answer. An empty checked or
// title means the command reports none at all, which is different from reporting false or an empty
// text.
struct ValidationRow {
  const char* name;
  QString command;
  std::function<void(ViewerCommandContext&)> set;
  bool enabled;
  std::optional<bool> checked;
  std::optional<QString> title;
};

TEST(ViewerCommandValidation, TableOfRows) {
  namespace N = ViewerCommandNames;
  // Each row starts from a default context: no shield, folder list showing, nothing edited, no
  // notes selected or in the trash, and sorting by tag 1 in descending order. Tags below 100 in
  // this table choose a field, while 100 and 101 choose ascending and descending. That is why tags
  // 1 and 101 come out checked with no change made, and tags 0 and 100 unchecked.
  const std::vector<ValidationRow> rows = {
      {"shields first", N::toggleFolderList, [](auto& c) { c.privacyShieldsShowing = true; }, false, {}, {}},
      {"shields new folder", N::newFolder, [](auto& c) { c.privacyShieldsShowing = true; }, false, {}, {}},
      {"shields sort", sortCommandName(1), [](auto& c) { c.privacyShieldsShowing = true; }, false, {}, {}},
      {"hide folder list", N::toggleFolderList, [](auto&) {}, true, {}, QString("Hide Folder List")},
      {"show folder list", N::toggleFolderList, [](auto& c) { c.folderListCollapsed = true; }, true, {}, QString("Show Folder List")},
      {"save clean", N::saveNote, [](auto&) {}, false, {}, {}},
      {"save dirty", N::saveNote, [](auto& c) { c.documentEdited = true; }, true, {}, {}},
      {"new folder", N::newFolder, [](auto&) {}, true, {}, QString("New Folder")},
      {"empty trash, empty", N::emptyTrash, [](auto&) {}, false, {}, {}},
      {"empty trash, one note", N::emptyTrash, [](auto& c) { c.notesInTrash = 1; }, true, {}, {}},
      {"sort field checked", sortCommandName(1), [](auto&) {}, true, true, {}},
      {"sort field unchecked", sortCommandName(0), [](auto&) {}, true, false, {}},
      {"sort summary", sortCommandName(2), [](auto& c) { c.sortField = SortField::summary; }, true, true, {}},
      {"sort descending", sortCommandName(101), [](auto&) {}, true, true, {}},
      {"sort ascending", sortCommandName(100), [](auto&) {}, true, false, {}},
      {"note info, none", N::noteInfo, [](auto&) {}, false, {}, {}},
      {"note info, one", N::noteInfo, [](auto& c) { c.selectedNoteCount = 1; }, true, {}, {}},
      {"note info, two", N::noteInfo, [](auto& c) { c.selectedNoteCount = 2; }, false, {}, {}},
      {"import", N::importFiles, [](auto&) {}, true, {}, {}},
      {"export, none", N::exportNotes, [](auto&) {}, false, {}, {}},
      {"export, one", N::exportNotes, [](auto& c) { c.selectedNoteCount = 1; }, true, {}, {}},
      {"export, two", N::exportNotes, [](auto& c) { c.selectedNoteCount = 2; }, true, {}, {}},
      {"other", "printAction", [](auto&) {}, false, {}, {}},
      {"unknown sort tag text", "sortByAction:x", [](auto&) {}, false, {}, {}},
  };
  for (const ValidationRow& row : rows) {
    // A new context for each row keeps one row's changes out of the next.
    ViewerCommandContext context;
    row.set(context);
    const ViewerCommandValidation v = validateViewerCommand(row.command, context);
    // These are expectations rather than assertions, so one bad row doesn't hide the others, and
    // the row's name identifies it.
    EXPECT_EQ(v.enabled, row.enabled) << row.name;
    EXPECT_EQ(v.checked, row.checked) << row.name;
    EXPECT_EQ(v.title, row.title) << row.name;
  }
}

TEST_F(WindowTest, EmptyTrashFollowsTheStoreAndClosedStoresDisableIt) {
  makeWindow();
  EXPECT_FALSE(validate(ViewerCommandNames::emptyTrash).enabled);
  const auto notes = store_->allObjects<Note>();
  ASSERT_FALSE(notes.empty()) << "the welcome notes";
  // Moves one welcome note to the trash through the store itself. The window isn't told by the
  // test, yet the next validation must already count the note.
  ASSERT_TRUE(run({SaveTransaction(SaveTransactionType::moveNotes, QStringList{notes.front().identifier},
                                   QString(HardcodedFolderIdentifiers::trash))}));
  EXPECT_TRUE(validate(ViewerCommandNames::emptyTrash).enabled);
  // Note info for exactly one note, export for one or more.
  list_->selection = {"a"};
  // Only the double's selection changes here and no callback is sent, so the count has to be read
  // from the list when the command is validated.
  EXPECT_TRUE(validate(ViewerCommandNames::noteInfo).enabled);
  list_->selection = {"a", "b"};
  EXPECT_FALSE(validate(ViewerCommandNames::noteInfo).enabled);
  EXPECT_TRUE(validate(ViewerCommandNames::exportNotes).enabled);

  // The first window must be unregistered and destroyed by hand, since makeWindow replaces window_
  // without touching the registry.
  WindowRegistry::shared().remove(window_.get());
  window_.reset();
  // Constructing a manager doesn't open it, which gives a closed store without having to close the
  // fixture's.
  NoteManager closed(root());
  ASSERT_FALSE(closed.isOpen());
  makeWindow(&closed);
  EXPECT_FALSE(validate(ViewerCommandNames::emptyTrash).enabled);
}

TEST_F(WindowTest, SortingRefetchesOnlyOnAChangeAndAlwaysPosts) {
  makeWindow();
  // Declared before the token, so the list outlives the observer that appends to it by reference.
  QList<int> posted;
  ObserverToken token = NotificationCenter::defaultCenter().addObserver(
      ViewerNotifications::sortingChanged, window_.get(),
      [&](const Notification& n) { posted << n.userInfo.value(ViewerNotifications::sortTagKey).toInt(); });
  EXPECT_TRUE(validate(sortCommandName(1)).checked.value_or(false));
  ASSERT_TRUE(Commands::shared().perform(sortCommandName(1)));
  // Tag 1 is already in force, so the list is left alone, but the notification still goes out, as
  // the posted tags show below.
  EXPECT_EQ(list_->count("fetch:"), 0) << "the checked sort does not refetch";
  ASSERT_TRUE(Commands::shared().perform(sortCommandName(0)));
  ASSERT_TRUE(Commands::shared().perform(sortCommandName(100)));
  // Tag 0 changes the field and tag 100 the direction, so each refetches once and keeps the
  // selection. Three commands therefore give two fetches and three posts.
  EXPECT_EQ(list_->calls.filter("fetch:"), QStringList({"fetch:keep", "fetch:keep"}));
  EXPECT_EQ(list_->field, SortField::dateCreated);
  EXPECT_EQ(list_->direction, SortDirection::ascending);
  EXPECT_EQ(posted, QList<int>({1, 0, 100}));
  EXPECT_TRUE(validate(sortCommandName(0)).checked.value_or(false));
  // The fallback is true here and false in the line above, so a command that reports no check
  // state fails either way.
  EXPECT_FALSE(validate(sortCommandName(1)).checked.value_or(true));
}

TEST_F(WindowTest, NewNoteSequence) {
  makeWindow();
  window_->newNote();
  // The old note is saved first and the editor cleared after that. The empty editor is then marked
  // dirty before the second save, which is why that save is recorded as dirty, and the mark is
  // removed at the end.
  EXPECT_EQ(editor_->calls, QStringList({"save:clean", "clear:1", "dirty:1", "save:dirty", "dirty:0"}));
  EXPECT_EQ(list_->count("selectNotes"), 0) << "revealed only after the current event";
  // Runs the work that newNote left in the queue. Until then the list hasn't been asked to select
  // the new note.
  queue_->runPending();
  EXPECT_EQ(list_->calls.filter("selectNotes"), QStringList({"selectNotes:Note-NEW:scroll"}));
  EXPECT_EQ(window_->editorPaneKind(), Kind::editor);
  // Focus comes last, once the note has been selected and the editor pane is showing.
  EXPECT_EQ(editor_->calls.last(), "focus");
}

TEST_F(WindowTest, FolderListToggleAndTheListHearsOnlyRealChanges) {
  makeWindow();
  QVariantList states;
  ObserverToken token = NotificationCenter::defaultCenter().addObserver(
      ViewerNotifications::folderListVisibilityChanged, window_.get(),
      [&](const Notification& n) { states << n.userInfo.value(ViewerNotifications::folderListVisibilityStateKey); });
  EXPECT_EQ(validate(ViewerCommandNames::toggleFolderList).title, QString("Hide Folder List"));
  ASSERT_TRUE(Commands::shared().perform(ViewerCommandNames::toggleFolderList));
  EXPECT_TRUE(window_->isFolderListCollapsed());
  EXPECT_EQ(validate(ViewerCommandNames::toggleFolderList).title, QString("Show Folder List"));
  // The signal is sent by hand with the folder list still hidden. It must add nothing to states or
  // to the list's calls, which the two exact lists at the end confirm.
  emit window_->splitView()->splitterMoved(10, 1);  // a move that changes nothing
  // The window lays itself out while the folder list is hidden.
  ASSERT_TRUE(QTest::qWaitFor([&] { return window_->splitView()->sizes().value(0) == 0; }, 2000));
  ASSERT_TRUE(Commands::shared().perform(ViewerCommandNames::toggleFolderList));
  EXPECT_FALSE(window_->isFolderListCollapsed());
  EXPECT_EQ(states, QVariantList({true, false}));
  // The two records run in opposite senses: the notification says true for collapsed, while the
  // list hears 0 when the folder list is hidden and 1 when it shows.
  EXPECT_EQ(list_->calls.filter("adjust"), QStringList({"adjust:0", "adjust:1"}));
}

TEST_F(WindowTest, SidebarAndListCallbacksReachTheirPanes) {
  makeWindow();
  window_->selectFolderWithIdentifier(HardcodedFolderIdentifiers::unfiled);
  EXPECT_EQ(list_->folder, QString(HardcodedFolderIdentifiers::unfiled));
  // Choosing another folder fetches with clear, whereas the tag filter change at the end of this
  // test fetches with keep.
  EXPECT_EQ(list_->calls.filter("fetch"), QStringList({"fetch:clear"}));
  EXPECT_EQ(window_->selectedFolderIdentifier(), QString(HardcodedFolderIdentifiers::unfiled));
  // An empty list of notes must stop at the window. Only the second call, with Note-1, may reach
  // the list pane.
  window_->sourceViewControllerMoveNotesWithIdentifiers({}, "Folder-X");
  window_->sourceViewControllerMoveNotesWithIdentifiers({"Note-1"}, "Folder-X");
  EXPECT_EQ(list_->calls.filter("move:"), QStringList({"move:Note-1->Folder-X"}));
  // Opening a note in its own window isn't a pane's work, so the request goes on to the delegate.
  window_->listPaneOpenWindowForNoteWithIdentifier("Note-9");
  EXPECT_EQ(delegate_.opened, QStringList({"Note-9"}));
  window_->listPaneTagFilterChanged();
  EXPECT_EQ(list_->calls.last(), "fetch:keep");
}

TEST(ViewerPlacement, FirstSecondThirdWindowAndSmallScreens) {
  const QRect screen(0, 24, 1440, 853);
  // The state carries the cascade from one call to the next. The small screen below gets a state
  // of its own so that it starts again with a first window.
  ViewerPlacementState state;
  const QRect first = placeViewerWindow(state, QRect(500, 500, 100, 100), screen);
  // The first window goes to the screen's top-left, at y 24 and not 0, and the frame passed in
  // counts for neither position nor size.
  EXPECT_EQ(first, QRect(0, 24, 1080, 640));
  const QRect second = placeViewerWindow(state, QRect(700, 400, 100, 100), screen);
  EXPECT_EQ(second.topLeft(), QPoint(kViewerCascadeOffset, 24 + kViewerCascadeOffset));
  EXPECT_EQ(second.size(), QSize(1080, 640));
  const QRect third = placeViewerWindow(state, QRect(10, 10, 100, 100), screen);
  // Each window is offset from the one placed before it, so the third lies two offsets from the
  // first.
  EXPECT_EQ(third.topLeft(), second.topLeft() + QPoint(kViewerCascadeOffset, kViewerCascadeOffset));

  // A screen smaller than 800 x 500: the window keeps its minimum size and its top-left stays on it.
  const QRect tiny(0, 0, 640, 480);
  ViewerPlacementState small;
  // An 800 by 500 window overhangs a 640 by 480 screen by 160 and 20 pixels. The size is kept and
  // the corner stays at (0, 0).
  EXPECT_EQ(placeViewerWindow(small, QRect(), tiny), QRect(0, 0, 800, 500));
  // The second window doesn't cascade here, since any offset would push it further off the screen.
  EXPECT_EQ(placeViewerWindow(small, QRect(300, 300, 10, 10), tiny), QRect(0, 0, 800, 500));

  // (0, 0) leaves a frame in place.
  const CascadeResult stay = cascadeTopLeft(QRect(100, 120, 800, 500), QPoint(0, 0), screen);
  EXPECT_EQ(stay.frame, QRect(100, 120, 800, 500));
  EXPECT_EQ(stay.nextPoint, QPoint(100 + kViewerCascadeOffset, 120 + kViewerCascadeOffset));
}

}  // namespace
}  // namespace brimwald
