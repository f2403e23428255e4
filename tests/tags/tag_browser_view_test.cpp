// The tag browser's widgets offscreen: pill and star drawing per state, item sizes, mouse
// clicks moving tags between the sections, the openers from the tag row and for the note list.
#include "TagsTestSupport.h"

#include "kit/FontExtensions.h"
#include "kit/ModalRunner.h"
#include "kit/Palette.h"
#include "kit/Popover.h"
#include "tags/TagRowController.h"
#include "tags/TagViewController.h"

#include <QDir>
#include <QFontMetricsF>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace brimwald;
using namespace brimwald::test;

namespace {

// Draws and clicks the browser's real widgets and checks pixels, sizes, section contents and what
// ends up in the store and the log. Some tests grab a lone TagView, one shows a TagViewController
// by itself, and the others open it in a popover from the tag row or for the note list. A click on
// an item takes effect through a queued call, so settle() has to run before the sections are read
// or searched again. Alerts are answered by a scripted runner in one test and are real message
// boxes in the last.
class TagBrowserView : public TagsFixture {
 protected:
  // Writes a picture only if the environment variable names a folder; otherwise it does nothing.
  // No test depends on the result.
  void saveShot(QWidget& widget, const QString& name) {
    const QString folder = qEnvironmentVariable("BRIMWALD_TEST_SHOTS");
    if (!folder.isEmpty()) widget.grab().save(QDir(folder).filePath(name + ".png"));
  }
  static QStringList shown(TagViewController& browser, int section) {
    QStringList out;
    for (TagView* view : browser.itemViews(section)) out << view->model().name;
    return out;
  }
  // Returns null after reporting a failure, which clickView() accepts, so a missing item does not
  // crash the test there.
  static TagView* item(TagViewController& browser, int section, const QString& name) {
    for (TagView* view : browser.itemViews(section)) {
      if (view->model().name == name) return view;
    }
    ADD_FAILURE() << "no item " << name.toStdString();
    return nullptr;
  }
  // Items are 26 high, so 13 is the middle; the click stays clear of the rounded ends.
  static void clickView(TagView* view) {
    if (!view) return;
    QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(view->width() / 2, 13));
  }
  // Lets the queued click run.
  static void settle() { QCoreApplication::processEvents(); }
};

TEST_F(TagBrowserView, PillsAndStarsDrawTheirStates) {
  using H = TagView::HighlightState;
  const QColor orange = Palette::brandOrangeColor(), dark = Palette::brandDarkOrangeColor();
  struct Case {
    bool selected;
    H state;
    QColor fill;
  };
  // An unselected pill is filled only while being pressed for selection. A selected one is orange,
  // darkens when pressed, and keeps its plain orange as a drop target.
  const std::vector<Case> cases = {{false, H::none, Qt::white},
                                   {false, H::forSelection, orange},
                                   {false, H::forDeselection, Qt::white},
                                   {true, H::none, orange},
                                   {true, H::forSelection, dark},
                                   {true, H::asDropTarget, orange}};
  for (const Case& c : cases) {
    SCOPED_TRACE(QStringLiteral("%1/%2").arg(c.selected).arg(int(c.state)).toStdString());
    TagView view(TagModel{"Tag-X", "Wide name", false}, {}, c.selected);
    view.setHighlightState(c.state);
    const QImage image = view.grab().toImage();
    // Inside the pill, left of the text; an orange outline on the top edge (anti-aliased).
    EXPECT_EQ(image.pixelColor(6, 13).rgb(), c.fill.rgb());
    // The edge is blended with its surroundings, so no exact colour is expected. Red must exceed
    // blue by more than 60, which white or grey cannot do, having equal parts.
    const QColor edge = image.pixelColor(view.width() / 2, 1);
    EXPECT_GT(edge.red(), edge.blue() + 60);
  }
  // The star: the resting unselected image differs from the selected one, and pressing a
  // selected star darkens it.
  const auto star = [](bool selected, H state) {
    TagView view(TagModel{"Favorite", "Favorite", false}, {}, selected);
    view.setHighlightState(state);
    return view.grab().toImage();
  };
  EXPECT_NE(star(false, H::none), star(true, H::none));
  // Pressing an unselected star already shows it as it will look once selected.
  EXPECT_EQ(star(false, H::forSelection), star(true, H::none));
  EXPECT_NE(star(true, H::forSelection), star(true, H::none));
}

TEST_F(TagBrowserView, ItemSizesAreTitlePlus24By26AndTheFavoriteItsStarBeforeItsTitle) {
  // The favourite: its 16-point star and a gap of 4, then its name and count, then half the padding.
  const TagModel star{"Favorite", "Favorite", false};
  const double starName = QFontMetricsF(mediumBrimwaldFont(14)).horizontalAdvance("Favorite");
  // The sum is rounded up once at the end, so a fraction of a point never cuts off the text.
  EXPECT_EQ(TagView::itemSize(star, {}), QSize(int(std::ceil(20 + starName + 12)), 26));
  // The count is drawn in a smaller, lighter font than the name, so the two are measured
  // separately. The leading spaces belong to the measured text and make the gap between them.
  const double starCount = QFontMetricsF(lightBrimwaldFont(11)).horizontalAdvance("  12");
  EXPECT_EQ(TagView::itemSize(star, "  12"), QSize(int(std::ceil(20 + starName + starCount + 12)), 26));
  const TagModel model{"Tag-X", "Groceries", false};
  const double name = QFontMetricsF(mediumBrimwaldFont(14)).horizontalAdvance("Groceries");
  EXPECT_EQ(TagView::itemSize(model, {}), QSize(int(std::ceil(name + 24)), 26));
  const double count = QFontMetricsF(lightBrimwaldFont(11)).horizontalAdvance("  3");
  EXPECT_EQ(TagView::itemSize(model, "  3"), QSize(int(std::ceil(name + count + 24)), 26));
}

TEST_F(TagBrowserView, AFiftyPointTitleMakesA74By26PillFilledToItsEdges) {
  // 50 plus 24 of padding is 74. Below, 50.2 gives 74.2, which is rounded up to 75.
  EXPECT_EQ(TagView::itemSizeForTitleWidth(50.0), QSize(74, 26));
  EXPECT_EQ(TagView::itemSizeForTitleWidth(50.2), QSize(75, 26));  // never clipped
  // A real item: its picture has the reported size, the outline runs 1 point inside every edge.
  TagView view(TagModel{"Tag-X", "Groceries", false}, {}, true);
  // Pixels are compared with points one to one, which holds at a device pixel ratio of 1.
  const QImage image = view.grab().toImage();
  EXPECT_EQ(image.size(), TagView::itemSize(view.model(), {}));
  const QColor orange = Palette::brandOrangeColor();
  const int middle = image.height() / 2;
  // The second column from the left and the second from the right. An outline cut off on either
  // side would leave that column without orange; the tolerance of 40 allows for blending.
  for (int x : {1, image.width() - 2}) {
    const QColor c = image.pixelColor(x, middle);
    EXPECT_GT(c.alpha(), 200) << x;
    EXPECT_NEAR(c.red(), orange.red(), 40) << x;
    EXPECT_NEAR(c.green(), orange.green(), 40) << x;
  }
  // The rounded corner leaves the corner pixel unpainted (the background, not orange).
  const QColor corner = image.pixelColor(0, 0);
  // Orange has far more red than blue, while a neutral background has about equal parts, so a
  // small difference means the corner was not painted.
  EXPECT_LT(corner.red() - corner.blue(), 40);
  EXPECT_EQ(image.pixelColor(image.width() / 2, 1).rgb(), orange.rgb());
}

TEST_F(TagBrowserView, ClicksMoveTagsBetweenTheSectionsAndTheRowIsToldAtClose) {
  QStringList ids;
  for (const char* name : {"Work", "home", "Errands", "Recipes", "Travel", "books", "Ideas", "Health", "Finance",
                           "Garden", "Music", "Kids"}) {
    ids << storeTag(QString::fromLatin1(name));
  }
  // Work, home and Ideas. The two notes after it only raise counts, giving Work 3 notes and
  // Recipes 1.
  const QString note = storeNoteWithTags({ids[0], ids[1], ids[6]});
  storeNoteWithTags({ids[0], ids[3]});
  storeNoteWithTags({ids[0]});

  QWidget window;
  window.resize(500, 120);
  auto* layout = new QVBoxLayout(&window);
  TagRowController row(*store_, &window, defaults_.get());
  layout->addWidget(row.view());
  auto log = logOfNote(note);
  row.setRepresentedNoteIdentifier(note);
  row.setAssignedTags(log);
  std::vector<bool> told;
  row.setAssignmentsChangedHandler([&](bool favorite) { told.push_back(favorite); });
  // The row does not build the browser itself: openTagBrowser() goes through this opener, which
  // has to be set first.
  row.setTagBrowserOpener(tagBrowserOpenerForRow(*store_, defaults_.get()));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  row.openTagBrowser(row.view());
  auto* popover = window.findChild<Popover*>(QStringLiteral("tagBrowserPopover"));
  ASSERT_NE(popover, nullptr);
  ASSERT_TRUE(popover->isShown());
  auto* browser = qobject_cast<TagViewController*>(popover->contentWidget());
  ASSERT_NE(browser, nullptr);
  EXPECT_EQ(browser->titleText(), "Assign Tags");
  EXPECT_EQ(browser->headerText(), "UNASSIGNED");
  // In the store's order of names.
  EXPECT_EQ(shown(*browser, 0), (QStringList{"Ideas", "Work", "home"}));
  // Twelve tags less the three assigned leaves nine, and the unselected favourite makes ten.
  EXPECT_EQ(shown(*browser, 1).size(), 10);
  saveShot(*browser, "tag_browser_assign");
  // No pill is cut off or overlaps another.
  std::vector<QRect> placed;
  for (int section = 0; section < 2; ++section) {
    for (TagView* view : browser->itemViews(section)) {
      // An item's geometry is relative to its section's container. Adding the container's position
      // puts both sections in one coordinate system, so pills can be compared across them.
      const QRect frame = view->geometry().translated(view->parentWidget()->pos());
      EXPECT_TRUE(browser->rect().contains(frame)) << view->model().name.toStdString();
      for (const QRect& other : placed) EXPECT_FALSE(other.intersects(frame)) << view->model().name.toStdString();
      placed.push_back(frame);
    }
  }

  clickView(item(*browser, 1, "Favorite"));
  // Runs the queued move first, so the next lookup finds the sections as this click left them.
  settle();
  clickView(item(*browser, 1, "books"));
  settle();
  // The favourite leads, then capitals come before small letters, which puts "Work" ahead of
  // "books".
  EXPECT_EQ(shown(*browser, 0), (QStringList{"Favorite", "Ideas", "Work", "books", "home"}));
  EXPECT_TRUE(told.empty());
  // Three stored assignments plus books. The favourite is a flag and has no entry in the log.
  EXPECT_EQ(log->assignedTagIdentifiers().size(), 4);
  saveShot(*browser, "tag_browser_assign_clicked");

  popover->performClose();
  // One call for both clicks, made by closing, and it carries the favourite's new state.
  EXPECT_EQ(told, std::vector<bool>{true});
}

TEST_F(TagBrowserView, TheFilterBrowserTellsTheListAtEveryClick) {
  const QString tag = storeTag("Work");
  storeNoteWithTags({tag});
  QWidget anchor;
  anchor.resize(200, 30);
  anchor.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&anchor));
  auto filter = std::make_shared<TagAssignmentLog>();
  std::vector<bool> changes;
  // The callback holds a reference to the local vector, so the vector has to exist for as long as
  // the popover can call it.
  Popover* popover = openTagFilterBrowser(*store_, &anchor, filter, false, [&](bool f) { changes.push_back(f); },
                                          defaults_.get());
  ASSERT_NE(popover, nullptr);
  auto* browser = qobject_cast<TagViewController*>(popover->contentWidget());
  ASSERT_NE(browser, nullptr);
  EXPECT_EQ(browser->titleText(), "Filter by Tag");
  EXPECT_EQ(browser->headerText(), "AVAILABLE");
  // Index 0 of the unselected section is the favourite, so index 1 is the tag.
  clickView(browser->itemViews(1)[1]);
  settle();
  // The value is the favourite's state, not whether the clicked tag is now selected.
  EXPECT_EQ(changes, std::vector<bool>{false});
  EXPECT_EQ(filter->assignedTagIdentifiers(), QStringList{tag});
  saveShot(*browser, "tag_browser_filter");

  // A tag deleted elsewhere while the browser is open leaves the filter.
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::deleteTag, tag));
  ASSERT_TRUE(store_->saveRequest(request));
  settle();
  EXPECT_TRUE(filter->_entries.empty());
  // The second call comes from the deletion, not from a click: the list has to drop a tag it was
  // filtering by.
  EXPECT_EQ(changes, (std::vector<bool>{false, false}));
  EXPECT_TRUE(browser->itemViews(0).isEmpty());
  popover->performClose();
  // Closing adds no call, because each change was already told when it happened.
  EXPECT_EQ(changes.size(), 2u);
}

TEST_F(TagBrowserView, EditModeRenamesAndDeletesAfterTheSheet) {
  const QString work = storeTag("work"), home = storeTag("home"), kids = storeTag("kids");
  storeTag("garden");
  const QString note = storeNoteWithTags({home});
  auto log = logOfNote(note);
  // No opener is involved here, so the test fills in the model itself, and does so before load()
  // reads it.
  TagViewController browser(*store_, defaults_.get());
  browser.model().representedNoteIdentifier = note;
  browser.model().currentTagAssignmentLog = log;
  browser.model().processChangesAtClose = true;
  browser.load();
  browser.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&browser));

  EXPECT_EQ(browser.editButton()->text(), "Edit");
  browser.editButton()->click();
  EXPECT_EQ(browser.titleText(), "Edit Tags");
  EXPECT_EQ(browser.headerText(), "SELECT");
  EXPECT_TRUE(browser.renameField()->isVisible());
  // Edit mode puts the assigned home in with the rest and leaves the favourite out.
  EXPECT_EQ(shown(browser, 0), QStringList{});
  EXPECT_EQ(shown(browser, 1), (QStringList{"garden", "home", "kids", "work"}));

  clickView(item(browser, 1, "work"));
  settle();
  EXPECT_EQ(browser.renameField()->text(), "work");
  EXPECT_TRUE(item(browser, 1, "work")->isSelected());
  // The field still holds the tag's present name, which is not an allowed new one.
  EXPECT_FALSE(browser.renameButton()->isEnabled());
  // Typing replaces a selection; without it the keys would add to "work" instead of giving "Work".
  browser.renameField()->selectAll();
  QTest::keyClicks(browser.renameField(), "Work");
  EXPECT_TRUE(browser.renameButton()->isEnabled());
  browser.renameButton()->click();
  EXPECT_EQ(store_->tagWithIdentifier(work)->name, "Work");
  saveShot(browser, "tag_browser_editing");

  clickView(item(browser, 1, "Work"));  // deselected
  settle();
  clickView(item(browser, 1, "home"));
  settle();
  clickView(item(browser, 1, "kids"));
  settle();
  EXPECT_EQ(browser.deleteButton()->text(), "Delete Tags");
  EXPECT_FALSE(browser.renameField()->isEnabled());
  // An alert the script does not expect becomes a test failure instead of a box waiting for an
  // answer.
  auto alerts = std::make_shared<ScriptedModalRunner>([](const QString& m) { ADD_FAILURE() << m.toStdString(); });
  // Has to be in force before the delete button is clicked, since that click raises the alert.
  ModalRunner::Scope scope(alerts);
  alerts->answerAlert(kAlertFirstButtonReturn, false, "Permanently delete the selected tags?");
  // The scripted answer comes at once, so the tags are already deleted when click() returns and no
  // waiting is needed.
  browser.deleteButton()->click();
  EXPECT_FALSE(store_->tagWithIdentifier(kids));
  EXPECT_FALSE(store_->tagWithIdentifier(home));
  // Unassigned, then dropped from the log once the store reported the tag gone.
  EXPECT_FALSE(log->hasAssignedTags());
  // Again without regard to case: by code point, "Work" would come first.
  EXPECT_EQ(shown(browser, 1), (QStringList{"garden", "Work"}));

  browser.editButton()->click();
  EXPECT_EQ(browser.titleText(), "Assign Tags");
  EXPECT_FALSE(browser.renameField()->isVisible());
}

}  // namespace

namespace {

// The alert box shown now, if any.
QMessageBox* shownAlertBox() {
  // A message box is a window of its own, so it is looked for among the top-level widgets, not
  // below the browser.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    // Visibility is part of the test because a box that has been answered can exist for a while
    // after it is hidden.
    if (box && box->objectName() == QLatin1String("alert") && box->isVisible()) return box;
  }
  return nullptr;
}

}  // namespace

// The filter popover is a transient window: the deletion's confirmation belongs to the window the
// popover was opened from, and answering it deletes the tags whether or not the popover is still
// open by then.
TEST_F(TagBrowserView, DeletingFromTheFilterPopoverAsksOnTheViewerWindowAndDeletes) {
  const QString work = storeTag("work");
  const QString home = storeTag("home");
  storeNoteWithTags({work});
  QWidget viewer;
  viewer.resize(600, 400);
  auto* anchor = new QPushButton(QStringLiteral("Tags"), &viewer);
  anchor->setGeometry(20, 300, 120, 30);
  viewer.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
  auto filter = std::make_shared<TagAssignmentLog>();
  int changes = 0;
  // The popover may be destroyed once closed; this pointer then turns null instead of dangling.
  QPointer<Popover> popover =
      openTagFilterBrowser(*store_, anchor, filter, false, [&](bool) { ++changes; }, defaults_.get());
  ASSERT_TRUE(popover);
  auto* browser = qobject_cast<TagViewController*>(popover->contentWidget());
  ASSERT_NE(browser, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(popover->window()));

  QTest::mouseClick(browser->editButton(), Qt::LeftButton);
  clickView(item(*browser, 1, "work"));
  settle();
  ASSERT_TRUE(browser->deleteButton()->isEnabled());
  // No scripted runner is installed here, so a real box appears. The click returns without an
  // answer, and the box has to be waited for.
  QTest::mouseClick(browser->deleteButton(), Qt::LeftButton);

  QMessageBox* box = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (box = shownAlertBox()) != nullptr; }, 10000));
  // Qt destroys child widgets with their parent, so a box parented to the popover could not
  // outlive it. Parented to the viewer, it can.
  EXPECT_EQ(box->parentWidget() ? box->parentWidget()->window() : nullptr, &viewer);
  EXPECT_EQ(box->text(), "Permanently delete the selected tag?");
  // Return does not choose Delete.
  QTest::keyClick(box, Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return shownAlertBox() == nullptr; }, 10000));
  // The key closed the box, but the tag must still be there.
  EXPECT_TRUE(store_->tagWithIdentifier(work));
  // The tag was not selected again: dismissing the first alert leaves the selection as it was.
  QTest::mouseClick(browser->deleteButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return (box = shownAlertBox()) != nullptr; }, 10000));
  EXPECT_EQ(box->parentWidget() ? box->parentWidget()->window() : nullptr, &viewer);
  // The popover goes as soon as the alert takes the focus on a desktop; the alert stays.
  popover->performClose();
  // Lets the work that closing has queued run, so a box that depended on the popover would be gone
  // by the next check.
  QCoreApplication::processEvents();
  ASSERT_EQ(shownAlertBox(), box);
  // Answering may delete the box, after which the plain pointer must not be used; the last check
  // goes through this one.
  QPointer<QMessageBox> guard(box);
  // Found by object name, so the lookup does not depend on the button's text.
  auto* deleteButton = box->findChild<QPushButton*>(QStringLiteral("alertButton0"));
  ASSERT_NE(deleteButton, nullptr);
  QTest::mouseClick(deleteButton, Qt::LeftButton);
  // The deletion has to finish with the popover already closed, so neither the browser nor its
  // popover is touched from here on.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !store_->tagWithIdentifier(work); }, 10000));
  // Only the selected tag goes; the other one was never clicked.
  EXPECT_TRUE(store_->tagWithIdentifier(home));
  // Either end is accepted: the box destroyed, or merely hidden.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !guard || !guard->isVisible(); }, 10000));
}
