// The tray's note browser over a real store: the list, the preview, searching, live changes,
// the double click, and that it never writes.
#include "app/StatusViewController.h"

#include "viewer/ViewerTestSupport.h"
#include "kit/KitFixtures.h"

#include "editor/IndentedParagraphs.h"
#include "editor/TextDisplay.h"
#include "foundation/NotificationCenter.h"
#include "kit/DisplayBridge.h"
#include "kit/FlexibleBackgroundView.h"
#include "kit/Palette.h"
#include "richtext/AttributedString.h"
#include "richtext/Rtf.h"
#include "store/FetchedNotesController.h"
#include "store/Identifiers.h"
#include "store/NoteTextSnapshot.h"
#include "support/ChildProcessProbe.h"

#include <QAbstractItemModelTester>
#include <QFile>
#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QTextBlock>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QScrollBar>
#include <QTextDocument>
#include <QWheelEvent>

#include <cstdio>
#include <unistd.h>
#include <map>
#include <optional>

namespace brimwald::test {
namespace {

constexpr const char* kUnfiled = HardcodedFolderIdentifiers::unfiled;
constexpr const char* kTrash = HardcodedFolderIdentifiers::trash;

class StatusBrowserTest : public ViewerFixture {
 protected:
  void TearDown() override {
    tester_.reset();
    controller_.reset();
    ViewerFixture::TearDown();
  }

  StatusViewController& makeBrowser() {
    controller_ = std::make_unique<StatusViewController>(*store_);
    controller_->resize(StatusViewController::kPreferredSize);
    tester_ = std::make_unique<QAbstractItemModelTester>(controller_->tableView()->model(),
                                                         QAbstractItemModelTester::FailureReportingMode::Warning);
    controller_->setOpenNoteWindow([this](const QString& id) { opened_ << id; });
    controller_->show();
    return *controller_;
  }

  // A note edited at 1e9 + edited seconds (after the welcome notes, which list last).
  static Note noteWith(const QString& id, const QString& folder, const QString& text, double edited) {
    const std::optional<NoteTextSnapshot> snapshot = noteTextSnapshot(AttributedString(text));
    edited += 1e9;
    return Note(id, snapshot->summary, edited, edited, "UTC", folder, snapshot->searchable, false, 0, 0);
  }
  bool addNote(const QString& id, const QString& text, double edited, const QString& folder = kUnfiled) {
    const std::optional<NoteTextSnapshot> snapshot = noteTextSnapshot(AttributedString(text));
    return run({SaveTransaction(SaveTransactionType::addNotePackage,
                                std::make_shared<NotePackage>(noteWith(id, folder, text, edited), std::nullopt,
                                                              snapshot->rtfdData, std::make_shared<Paperclips>(),
                                                              std::make_shared<TagAssignmentLog>()))});
  }
  bool editNote(const QString& id, const QString& text, double edited) {
    const std::optional<NoteTextSnapshot> snapshot = noteTextSnapshot(AttributedString(text));
    const std::optional<NoteManager::NoteContentData> content = store_->contentDataForNote(id);
    const std::optional<Note> stored = store_->noteWithIdentifier(id);
    if (!content || !stored) return false;
    Note note = noteWith(id, stored->folderIdentifier, text, edited);
    note.dateCreated = stored->dateCreated;
    return run({SaveTransaction(SaveTransactionType::updateNotePackage,
                                std::make_shared<NotePackage>(note, content->contentIdentifier, snapshot->rtfdData,
                                                              std::make_shared<Paperclips>(),
                                                              std::make_shared<TagAssignmentLog>()))});
  }
  // Lets the live query report what the store holds now.
  void deliverChanges() {
    queue_->runPending();
    controller_->fetchedNotesController().refresh();
    queue_->runPending();
  }
  // The listed identifiers of the test's notes, top to bottom (the welcome notes left out).
  QStringList listedTestNotes() {
    QStringList ids;
    FetchedNotesController& fetched = controller_->fetchedNotesController();
    for (qint64 row = 0; row < fetched.count(); ++row) {
      const QString id = fetched.noteAtIndex(row).identifier;
      if (id.startsWith("Note-T")) ids << id;
    }
    return ids;
  }
  QString preview() const { return controller_->contentTextView()->attributedString().string(); }
  QString shownNote() const { return controller_->lastSelectedNoteIdentifier(); }
  QString selectedId() {
    const int row = controller_->selectedRow();
    return row < 0 ? QString() : controller_->fetchedNotesController().noteAtIndex(row).identifier;
  }
  // Types into the search field as the user does.
  void type(const QString& text) {
    QLineEdit* field = controller_->searchTextField();
    field->setFocus();
    QTest::keyClicks(field, text);
  }

  std::unique_ptr<StatusViewController> controller_;
  std::unique_ptr<QAbstractItemModelTester> tester_;
  QStringList opened_;
};

TEST(StatusBrowserTitles, FirstLineWithText) {
  const struct {
    const char* summary;
    const char* title;
  } cases[] = {
      {"Groceries\nmilk", "Groceries"},
      {"\n\n  \nShopping list\nmore", "Shopping list"},
      {"  \t Indented first", "Indented first"},
      {"One\r\nTwo", "One"},
      {"Para\u2029next", "Para"},
      {"", ""},
      {" \n\n ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusViewController::firstLineOfSummary(QString::fromUtf8(c.summary)), QString::fromUtf8(c.title))
        << c.summary;
  }
}

TEST_F(StatusBrowserTest, ListsNotesOutsideTheTrashNewestFirstAndPreviewsTheFirstOnOpening) {
  ASSERT_TRUE(addNote("Note-T-Old", "Old note\nbody", 10));
  ASSERT_TRUE(addNote("Note-T-New", "\n  New note\nbody", 30));
  ASSERT_TRUE(addNote("Note-T-Mid", "Middle note", 20));
  ASSERT_TRUE(addNote("Note-T-Gone", "Trashed note", 40, kTrash));
  StatusViewController& browser = makeBrowser();

  EXPECT_EQ(listedTestNotes(), QStringList({"Note-T-New", "Note-T-Mid", "Note-T-Old"}));
  EXPECT_EQ(browser.titleOfRow(0), "New note");
  EXPECT_EQ(browser.titleOfRow(1), "Middle note");
  EXPECT_EQ(browser.tableView()->sizeHintForRow(0), StatusViewController::kRowHeight);
  EXPECT_EQ(browser.headerView()->solidColor(), Palette::darkBackgroundColor());
  // Nothing is shown before the first opening.
  EXPECT_EQ(browser.selectedRow(), -1);
  EXPECT_TRUE(preview().isEmpty());

  browser.popoverWillShow();
  EXPECT_EQ(browser.selectedRow(), 0);
  EXPECT_EQ(shownNote(), "Note-T-New");
  EXPECT_EQ(preview(), "\n  New note\nbody");
  EXPECT_TRUE(browser.contentTextView()->isReadOnly());

  // Later openings keep the selection; a click on a row shows that note.
  browser.tableView()->setCurrentIndex(browser.tableView()->model()->index(2, 0));
  EXPECT_EQ(shownNote(), "Note-T-Old");
  EXPECT_EQ(preview(), "Old note\nbody");
  browser.popoverWillShow();
  EXPECT_EQ(shownNote(), "Note-T-Old");

  // The selected row is orange whether or not the list has the focus; the others are white.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&browser));
  QListView* list = browser.tableView();
  const QImage rows = list->viewport()->grab().toImage();
  const auto colourAt = [&](int row) {
    const QRect rect = list->visualRect(list->model()->index(row, 0));
    return QColor(rows.pixel(rect.left() + 2, rect.center().y()));
  };
  EXPECT_EQ(colourAt(2), Palette::selectionOrangeColor());
  EXPECT_EQ(colourAt(0), QColor(Qt::white));
  screenshot(browser, "status_browser_opened");
}

TEST_F(StatusBrowserTest, TwoWordSearchIsCaseInsensitiveNeedsBothWordsAndMarksThem) {
  ASSERT_TRUE(addNote("Note-T-Both", "Garden plans\nThe APPLE tree and the pear tree.", 10));
  ASSERT_TRUE(addNote("Note-T-One", "Apple pie\nonly one of them", 20));
  ASSERT_TRUE(addNote("Note-T-None", "Nothing here", 30));
  StatusViewController& browser = makeBrowser();
  browser.popoverWillShow();
  ASSERT_EQ(shownNote(), "Note-T-None");

  // Typing waits for a pause of 250 ms after the last keystroke.
  type("apple Pear");
  EXPECT_FALSE(browser.activeSearchInProgress());
  EXPECT_EQ(listedTestNotes().size(), 3);
  queue_->advance(StatusViewController::kSearchPauseMs - 1);
  EXPECT_EQ(listedTestNotes().size(), 3);
  queue_->advance(1);
  EXPECT_TRUE(browser.activeSearchInProgress());
  // The typed search is fetched on the query's worker; the list follows when it is there.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    queue_->runPending();
    return !browser.isSearchFetchPending();
  }));
  EXPECT_EQ(listedTestNotes(), QStringList({"Note-T-Both"}));

  // The shown note left the list: the first row is shown, with both words marked.
  EXPECT_EQ(shownNote(), "Note-T-Both");
  const QString text = preview();
  QStringList marked;
  for (const TextRange& range : browser.contentTextView()->shownSearchHits()) {
    marked << text.mid(range.location, range.length);
  }
  EXPECT_EQ(marked, QStringList({"APPLE", "pear"}));
  const QList<QTextEdit::ExtraSelection> drawn = browser.contentTextView()->extraSelections();
  ASSERT_EQ(drawn.size(), 2);
  EXPECT_EQ(drawn[0].format.background().color(), QColor(Qt::yellow));
  EXPECT_EQ(drawn[0].format.foreground().color(), QColor(Qt::red));
  screenshot(browser, "status_browser_search");

  // Enter refilters at once.
  QLineEdit* field = browser.searchTextField();
  field->selectAll();
  QTest::keyClicks(field, "APPLE");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(listedTestNotes(), QStringList({"Note-T-One", "Note-T-Both"}));
  // The shown note is still listed: it stays, marked for the new search.
  EXPECT_EQ(shownNote(), "Note-T-Both");
  EXPECT_EQ(browser.contentTextView()->shownSearchHits().size(), 1u);
  queue_->advance(StatusViewController::kSearchPauseMs);  // the pending pause does nothing more
  EXPECT_EQ(shownNote(), "Note-T-Both");

  // Emptying the field restores the full list at once.
  field->clear();
  QTest::keyClicks(field, "x");
  QTest::keyClick(field, Qt::Key_Backspace);
  EXPECT_FALSE(browser.activeSearchInProgress());
  EXPECT_EQ(listedTestNotes().size(), 3);
  EXPECT_EQ(shownNote(), "Note-T-Both");
  EXPECT_TRUE(browser.contentTextView()->shownSearchHits().empty());
}

TEST_F(StatusBrowserTest, AHitFarDownIsScrolledIntoView) {
  QString text = QStringLiteral("Long note\n");
  for (int i = 0; i < 200; ++i) text += QStringLiteral("Line %1 of the note\n").arg(i);
  text += QStringLiteral("the needle at the end");
  ASSERT_TRUE(addNote("Note-T-Long", text, 10));
  StatusViewController& browser = makeBrowser();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&browser));
  browser.popoverWillShow();
  EXPECT_EQ(browser.contentTextView()->verticalScrollBar()->value(), 0);
  type("NEEDLE");
  QTest::keyClick(browser.searchTextField(), Qt::Key_Return);
  ASSERT_EQ(shownNote(), "Note-T-Long");
  ASSERT_EQ(browser.contentTextView()->shownSearchHits().size(), 1u);
  EXPECT_GT(browser.contentTextView()->verticalScrollBar()->value(), 0);
}

TEST_F(StatusBrowserTest, TypedSearchesArriveFromTheWorkerAndOnlyTheNewestShows) {
  ASSERT_TRUE(addNote("Note-T-Apple", "Apple crumble", 10));
  ASSERT_TRUE(addNote("Note-T-Apply", "Apply for the permit", 20));
  ASSERT_TRUE(addNote("Note-T-Map", "Map of the town", 30));
  StatusViewController& browser = makeBrowser();
  browser.popoverWillShow();
  ASSERT_EQ(shownNote(), "Note-T-Map");
  const std::map<QString, QStringList> expected = {
      {"", {"Note-T-Map", "Note-T-Apply", "Note-T-Apple"}},
      {"a", {"Note-T-Map", "Note-T-Apply", "Note-T-Apple"}},
      {"ap", {"Note-T-Map", "Note-T-Apply", "Note-T-Apple"}},
      {"app", {"Note-T-Apply", "Note-T-Apple"}},
      {"appl", {"Note-T-Apply", "Note-T-Apple"}},
  };
  // Every reload of the rows, with the text in the field then.
  std::vector<std::pair<QString, QStringList>> reloads;
  QObject::connect(browser.tableView()->model(), &QAbstractItemModel::modelReset, &browser,
                   [&] { reloads.push_back({browser.searchTextField()->text(), listedTestNotes()}); });
  const auto waitForSearch = [&] {
    return QTest::qWaitFor([&] {
      queue_->runPending();
      return !browser.isSearchFetchPending() && !browser.fetchedNotesController().isFetching();
    });
  };

  // Each letter after a pause: each starts a fetch, and each newer one overtakes the older.
  for (const char* letter : {"a", "p", "p"}) {
    type(letter);
    queue_->advance(StatusViewController::kSearchPauseMs);
  }
  ASSERT_TRUE(waitForSearch());
  EXPECT_EQ(listedTestNotes(), expected.at("app"));
  // The shown note left the list: the first row is shown.
  EXPECT_EQ(shownNote(), "Note-T-Apply");
  EXPECT_EQ(preview(), "Apply for the permit");
  ASSERT_FALSE(reloads.empty());
  EXPECT_EQ(reloads.back().first, "app");

  // Emptying the field while a search is on its way: every note at once, and so it stays.
  type("l");
  queue_->advance(StatusViewController::kSearchPauseMs);
  QLineEdit* field = browser.searchTextField();
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  EXPECT_EQ(listedTestNotes(), expected.at(""));
  ASSERT_TRUE(waitForSearch());
  EXPECT_EQ(listedTestNotes(), expected.at(""));
  EXPECT_FALSE(browser.activeSearchInProgress());
  EXPECT_EQ(shownNote(), "Note-T-Apply");
  EXPECT_EQ(reloads.back().first, "");
  for (const auto& [text, listed] : reloads) {
    SCOPED_TRACE("reloaded under \"" + text.toStdString() + "\"");
    ASSERT_TRUE(expected.count(text));
    EXPECT_EQ(listed, expected.at(text));
  }
}

// The user types on while the result of the text before is already waiting in the queue: that
// result is dropped, and the rows go straight to the new text's once its pause has passed.
TEST_F(StatusBrowserTest, AResultOfAnEarlierTextArrivingAfterNewTypingIsDropped) {
  ASSERT_TRUE(addNote("Note-T-Apple", "Apple crumble", 10));
  ASSERT_TRUE(addNote("Note-T-Map", "Map of the town", 30));
  StatusViewController& browser = makeBrowser();
  browser.popoverWillShow();
  std::vector<QString> reloadedUnder;
  QObject::connect(browser.tableView()->model(), &QAbstractItemModel::modelReset, &browser,
                   [&] { reloadedUnder.push_back(browser.searchTextField()->text()); });

  type("ap");
  queue_->advance(StatusViewController::kSearchPauseMs);
  // The worker has read the result and handed it to the main queue, which has not run yet
  // (unless the worker was done while the pause was passing: then it is shown already).
  ASSERT_TRUE(QTest::qWaitFor([&] { return !browser.fetchedNotesController().isFetching(); }));
  const bool waiting = browser.isSearchFetchPending();
  reloadedUnder.clear();
  type("p");
  queue_->runPending();
  if (waiting) { EXPECT_TRUE(reloadedUnder.empty()) << "the earlier text's result was shown"; }
  queue_->advance(StatusViewController::kSearchPauseMs);
  ASSERT_TRUE(QTest::qWaitFor([&] {
    queue_->runPending();
    return !browser.isSearchFetchPending() && !browser.fetchedNotesController().isFetching();
  }));
  EXPECT_EQ(listedTestNotes(), QStringList({"Note-T-Apple"}));
  EXPECT_EQ(reloadedUnder, std::vector<QString>({"app"}));
}

TEST_F(StatusBrowserTest, NoHitsClearsThePreviewAndEndingTheSearchSelectsNothing) {
  ASSERT_TRUE(addNote("Note-T-A", "Alpha", 10));
  StatusViewController& browser = makeBrowser();
  browser.popoverWillShow();
  ASSERT_EQ(shownNote(), "Note-T-A");

  type("zzzqqq");
  QTest::keyClick(browser.searchTextField(), Qt::Key_Return);
  EXPECT_EQ(browser.numberOfRows(), 0);
  EXPECT_TRUE(preview().isEmpty());
  EXPECT_EQ(shownNote(), "");

  browser.updateFilterPredicateWithClearSearchField(true);
  EXPECT_TRUE(browser.searchTextField()->text().isEmpty());
  EXPECT_GT(browser.numberOfRows(), 0);
  EXPECT_EQ(browser.selectedRow(), -1);
  EXPECT_TRUE(preview().isEmpty());
  // The next opening shows the first row again.
  browser.popoverWillShow();
  EXPECT_EQ(shownNote(), "Note-T-A");
}

TEST_F(StatusBrowserTest, LiveChangesRefreshOnlyTheShownNoteAndFollowIt) {
  ASSERT_TRUE(addNote("Note-T-A", "Alpha first", 10));
  ASSERT_TRUE(addNote("Note-T-B", "Beta first", 20));
  ASSERT_TRUE(addNote("Note-T-C", "Gamma first", 30));
  StatusViewController& browser = makeBrowser();
  browser.popoverWillShow();
  // Show B (the middle row).
  browser.tableView()->setCurrentIndex(browser.tableView()->model()->index(1, 0));
  ASSERT_EQ(shownNote(), "Note-T-B");
  QSignalSpy previewLoads(browser.contentTextView()->document(), &QTextDocument::contentsChanged);

  // An edit of another note (it moves to the top) leaves the preview alone.
  ASSERT_TRUE(editNote("Note-T-A", "Alpha second", 40));
  deliverChanges();
  EXPECT_EQ(listedTestNotes(), QStringList({"Note-T-A", "Note-T-C", "Note-T-B"}));
  EXPECT_EQ(selectedId(), "Note-T-B");
  EXPECT_EQ(shownNote(), "Note-T-B");
  EXPECT_EQ(previewLoads.count(), 0);
  EXPECT_EQ(browser.titleOfRow(0), "Alpha second");

  // An edit of the shown note refreshes it (and it follows the note to its new row).
  ASSERT_TRUE(editNote("Note-T-B", "Beta second", 50));
  deliverChanges();
  EXPECT_EQ(listedTestNotes(), QStringList({"Note-T-B", "Note-T-A", "Note-T-C"}));
  EXPECT_EQ(selectedId(), "Note-T-B");
  EXPECT_EQ(preview(), "Beta second");

  // An edit that keeps the shown note in its place refreshes it too.
  ASSERT_TRUE(editNote("Note-T-B", "Beta third", 60));
  deliverChanges();
  EXPECT_EQ(selectedId(), "Note-T-B");
  EXPECT_EQ(preview(), "Beta third");

  // Trashing the shown note selects and shows the first row.
  ASSERT_TRUE(run({SaveTransaction(SaveTransactionType::moveNotes, QStringList{"Note-T-B"}, QString(kTrash))}));
  deliverChanges();
  EXPECT_FALSE(listedTestNotes().contains("Note-T-B"));
  EXPECT_EQ(browser.selectedRow(), 0);
  EXPECT_EQ(shownNote(), browser.fetchedNotesController().noteAtIndex(0).identifier);
  EXPECT_EQ(preview(), "Alpha second");
}

TEST_F(StatusBrowserTest, DoubleClickOpensTheShownNotesWindow) {
  ASSERT_TRUE(addNote("Note-T-A", "Alpha", 10));
  StatusViewController& browser = makeBrowser();
  // Nothing shown: nothing opens.
  browser.doubleClickAction();
  EXPECT_TRUE(opened_.isEmpty());

  browser.popoverWillShow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&browser));
  QListView* list = browser.tableView();
  const QRect row = list->visualRect(list->model()->index(0, 0));
  // A double click as the window system delivers it: a click, then the double click.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
  EXPECT_TRUE(opened_.isEmpty());
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, row.center());
  EXPECT_EQ(opened_, QStringList({"Note-T-A"}));
}

TEST_F(StatusBrowserTest, UnreadableContentLeavesNoOtherNotesText) {
  ASSERT_TRUE(addNote("Note-T-A", "Alpha", 10));
  ASSERT_TRUE(addNote("Note-T-B", "Beta", 20));
  StatusViewController& browser = makeBrowser();
  browser.popoverWillShow();
  ASSERT_EQ(preview(), "Beta");
  ASSERT_TRUE(store_->deleteContentFile("Note-T-A"));

  browser.tableView()->setCurrentIndex(browser.tableView()->model()->index(1, 0));
  EXPECT_EQ(shownNote(), "Note-T-A");
  EXPECT_TRUE(preview().isEmpty());
}

// An attachment that claims an enormous size (a 55-byte RTF file whose picture claims 31,680
// points) shows within bounds: the preview keeps no more pixels for it than it shows, and a
// file that is no picture shows as a file cell whatever size it claims.
TEST_F(StatusBrowserTest, AnAttachmentClaimingAHugeSizeShowsInBoundedPixels) {
  QImage tiny(4, 4, QImage::Format_RGB32);
  tiny.fill(Qt::red);
  const QByteArray png = encodedPicture(tiny, "PNG");
  struct Case {
    const char* name;
    QByteArray rtf;
  };
  const Case cases[] = {
      {"file claiming 31,680 points", "{\\rtf1{\\pict\\pngblip\\picwgoal633600\\pichgoal633600 00}}"},
      {"file claiming 3,000 points", "{\\rtf1{\\pict\\pngblip\\picwgoal60000\\pichgoal60000 00}}"},
      {"picture claiming 31,680 points", "{\\rtf1{\\pict\\pngblip\\picwgoal633600\\pichgoal633600 " + png.toHex() + "}}"},
  };
  ASSERT_LE(cases[0].rtf.size(), 55);
  double edited = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<AttributedString> body = attributedStringFromRtf(c.rtf);
    ASSERT_TRUE(body && body->containsAttachments());
    const QString id = QStringLiteral("Note-T-%1").arg(edited);
    const std::optional<NoteTextSnapshot> snapshot = noteTextSnapshot(*body);
    ASSERT_TRUE(snapshot);
    ASSERT_TRUE(run({SaveTransaction(SaveTransactionType::addNotePackage,
                                     std::make_shared<NotePackage>(noteWith(id, kUnfiled, "", edited), std::nullopt,
                                                                   snapshot->rtfdData, std::make_shared<Paperclips>(),
                                                                   std::make_shared<TagAssignmentLog>()))}));
    edited += 10;
    StatusViewController& browser = makeBrowser();
    browser.popoverWillShow();
    ASSERT_EQ(shownNote(), id);
    const QTextDocument& document = *browser.contentTextView()->document();
    int attachments = 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
      for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextImageFormat format = it.fragment().charFormat().toImageFormat();
        if (!format.isValid()) continue;
        ++attachments;
        EXPECT_LE(format.width(), 1280);
        EXPECT_LE(format.height(), 1280);
        const QImage image = document.resource(QTextDocument::ImageResource, QUrl(format.name())).value<QImage>();
        EXPECT_FALSE(image.isNull());
        EXPECT_LE(image.width(), 2 * 1280);
        EXPECT_LE(image.height(), 2 * 1280);
      }
    }
    EXPECT_EQ(attachments, 1);
    tester_.reset();
    controller_.reset();
  }
}

// ---- a long note in the preview: shown from its start, the rest as it comes into view, or from
// near a hit far into it

// The hit drawn in the preview when there is exactly one and it is in view, else none.
std::optional<QTextCursor> hitInView(const StatusTextView& view) {
  if (view.extraSelections().size() != 1) return std::nullopt;
  const QTextCursor hit = view.extraSelections()[0].cursor;
  if (!view.viewport()->rect().contains(view.cursorRect(hit))) return std::nullopt;
  return hit;
}

TEST(StatusPreviewCost, ANoteOfManyStylesShowsWhatIsSeenInTimeAndMemoryOfThat) {
  AttributedString text = indentedParagraphs(300000, 97);
  // A word to find near the end, at the start of paragraph 299,900 and in its style.
  const qsizetype needle = text.string().indexOf(QStringLiteral("paragraph 299900\n"));
  text.replaceCharacters({needle, 0}, AttributedString(QStringLiteral("needle "), text.attributesAt(needle)));
  {
    // Fonts and styles made before the child starts: it measures the note alone.
    StatusTextView warm;
    warm.show();
    warm.setAttributedString(indentedParagraphs(10, 97));
    warm.grab();
  }
  const struct {
    const char* name;
    QString search;  // the hit, scrolled into view
  } cases[] = {
      {"from its start", {}},
      {"at a hit near its end", QStringLiteral("needle")},
  };
  for (const auto& c : cases) {
    // The note reaches the child as the parent's memory, shared until written: the view takes
    // it whole (moved: no reference count written) and is left to the child's exit, so that the
    // child pays for what the preview does with the note, not for copies of the parent's pages.
    AttributedString handedOver = text;
    const test::ChildRun run = test::runInChildProcess([&] {
      auto* view = new StatusTextView;
      view->resize(340, 376);
      view->show();
      view->setAttributedString(std::move(handedOver));
      SearchTermHighlighter highlighter;
      if (!c.search.isEmpty()) {
        highlighter.highlight(*view, SearchInfo{c.search, false, Qt::CaseInsensitive});
        // The event loop turned, each turn waiting for its event, until the hit is in view.
        while (!hitInView(*view)) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (hitInView(*view)->selectedText() != c.search) return QByteArray("another hit");
      }
      // Everything the preview holds laid out, and whatever the event loop has for it done.
      QTextDocument* document = view->document();
      document->documentLayout()->blockBoundingRect(document->lastBlock());
      while (view->showsPartsPending()) QCoreApplication::processEvents();
      const qsizetype start = view->shownStart();
      const qsizetype shown = view->shownEnd() - start;
      if (shown == 0 || shown >= text.length()) return QByteArray("shown: ") + QByteArray::number(shown);
      // What is shown reads back as that part of the note, text and attributes.
      if (attributedStringFromDocument(*document) != text.substring({start, shown})) return QByteArray("differs");
      return QByteArray::number(document->blockCount());
    }, 240, 4096);
    ASSERT_TRUE(run.finished) << c.name;
    // The parts near what is shown: a few hundred paragraphs.
    EXPECT_GT(run.result.toInt(), 100) << c.name << ": " << run.result.constData();
    EXPECT_LT(run.result.toInt(), 2000) << c.name << ": " << run.result.constData();
    // Showing all of it took 9 s and 660 MiB; up to the hit near its end, 8 s and 207 MiB.
    EXPECT_LT(run.cpuSeconds, test::cpuBoundSeconds(0.5)) << c.name;
    EXPECT_LT(run.peakMiB, test::memoryBoundMiB(60)) << c.name;
    std::printf("300,000 indented paragraphs previewed %s: %.2f s, %.0f MiB\n", c.name, run.cpuSeconds, run.peakMiB);
  }
}

TEST(StatusPreviewParts, ALongNoteComesInPartsAsItNearsTheViewAndItsHitsAreWhereTheyAre) {
  QString characters = QStringLiteral("Title\n");
  for (int i = 0; i < 5000; ++i) characters += i == 3000 ? QStringLiteral("needle ") : QStringLiteral("word ");
  characters += u'\n';
  for (int i = 0; i < 6000; ++i) characters += QStringLiteral("line %1\n").arg(i);
  characters += QStringLiteral("the haystackend");
  Attributes indented;
  indented.paragraphStyle.headIndent = 30;
  indented.paragraphStyle.firstLineHeadIndent = 50;
  const AttributedString text(characters, indented);

  StatusTextView view;
  view.resize(340, 376);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  view.setAttributedString(text);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.showsPartsPending(); }));
  // At the top, only the start is there; the long paragraph is cut into bounded blocks.
  const qsizetype first = view.shownEnd();
  EXPECT_GT(first, 25000);
  EXPECT_LT(first, text.length());
  EXPECT_EQ(view.shownStart(), 0);
  const QTextDocument& document = *view.document();
  for (qsizetype i = 0; i < first; ++i) {
    const QChar shown = document.characterAt(int(view.documentPosition(i, true)));
    ASSERT_EQ(shown, characters.at(i) == u'\n' ? QChar(QChar::ParagraphSeparator) : characters.at(i)) << i;
  }
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    EXPECT_LE(block.length(), kLongParagraphLength + 1);
  }
  // A block that continues the paragraph is not indented anew.
  EXPECT_EQ(document.findBlock(int(view.documentPosition(6))).blockFormat().textIndent(), 20);
  const QTextBlock continuation = document.findBlock(int(view.documentPosition(6 + kLongParagraphLength, true)));
  EXPECT_EQ(continuation.blockFormat().leftMargin(), 30);
  EXPECT_EQ(continuation.blockFormat().textIndent(), 0);

  // A copy across a block break holds the paragraph's own characters.
  QTextCursor across(view.document());
  across.setPosition(int(view.documentPosition(6)));
  across.setPosition(int(view.documentPosition(6 + kLongParagraphLength + 10)), QTextCursor::KeepAnchor);
  view.setTextCursor(across);
  view.copy();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), characters.mid(6, kLongParagraphLength + 10));
  view.setTextCursor(QTextCursor(view.document()));

  // A hit in the shown part is marked on its characters.
  SearchTermHighlighter highlighter;
  highlighter.highlight(view, SearchInfo{QStringLiteral("NEEDLE"), false, Qt::CaseInsensitive});
  ASSERT_EQ(view.extraSelections().size(), 1);
  EXPECT_EQ(view.extraSelections()[0].cursor.selectedText(), "needle");

  // A hit beyond what is shown: the parts around it, the hit in view.
  highlighter.highlight(view, SearchInfo{QStringLiteral("haystackend"), false, Qt::CaseInsensitive});
  ASSERT_TRUE(QTest::qWaitFor([&] { return hitInView(view).has_value(); }));
  EXPECT_EQ(hitInView(view)->selectedText(), "haystackend");
  EXPECT_GT(view.shownStart(), first);
  EXPECT_EQ(characters.at(view.shownStart() - 1), u'\n');
  // A hit before them: the note's start again.
  highlighter.highlight(view, SearchInfo{QStringLiteral("title"), false, Qt::CaseInsensitive});
  ASSERT_TRUE(QTest::qWaitFor([&] { return hitInView(view).has_value(); }));
  EXPECT_EQ(hitInView(view)->selectedText(), "Title");
  EXPECT_EQ(view.shownStart(), 0);

  // Scrolled down, the next parts come as the end nears, and no more while the view stays.
  view.setAttributedString(text);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.showsPartsPending(); }));
  EXPECT_EQ(view.shownEnd(), first);
  view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.shownEnd() > first; }));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.showsPartsPending(); }));
  const qsizetype second = view.shownEnd();
  EXPECT_LT(second, text.length());
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(view.shownEnd(), second);
}

// While the preview shows a long note in parts, its scroll bar stands for the whole note: its
// middle shows the note's middle and its ends the note's ends, the wheel moves it with the text,
// and a short note gives the view's own bar back.
TEST(StatusPreviewParts, ItsScrollBarStandsForTheWholeNote) {
  constexpr int kLines = 60000;
  QString characters;
  for (int i = 0; i < kLines; ++i) characters += QStringLiteral("line %1\n").arg(i);
  StatusTextView view;
  view.resize(340, 376);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  view.setAttributedString(AttributedString(characters, Attributes{}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.showsPartsPending(); }));
  auto lineAt = [&](QPoint point) {
    qsizetype index = std::min(view.textPosition(view.cursorForPosition(point).position()), characters.size() - 1);
    while (index > 0 && characters.at(index - 1) != u'\n') --index;
    return characters.mid(index + 5, characters.indexOf(u'\n', index) - index - 5).toInt();
  };
  const QPoint top(40, StatusTextView::kTextInset + 4);
  const QPoint bottom(40, view.viewport()->height() - 4);
  QScrollBar* bar = view.scrollBar();
  ASSERT_NE(bar, view.verticalScrollBar());
  const struct {
    double share;
    int line;  // the first line shown
  } places[] = {{0.5, kLines / 2}, {0.8, kLines * 8 / 10}, {0, 0}};
  for (const auto& place : places) {
    SCOPED_TRACE(place.share);
    bar->setValue(int(bar->maximum() * place.share));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.showsPartsPending(); }));
    EXPECT_NEAR(lineAt(top), place.line, kLines / 50);
  }
  bar->setValue(bar->maximum());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.showsPartsPending(); }));
  EXPECT_EQ(lineAt(bottom), kLines - 1);
  // The wheel over the text, from the middle: the thumb goes down with it, and a line further
  // down is shown.
  bar->setValue(bar->maximum() / 2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.showsPartsPending(); }));
  const int value = bar->value();
  const int line = lineAt(top);
  for (int notch = 0; notch < 40; ++notch) {
    const QPoint at = view.viewport()->rect().center();
    QWheelEvent wheel(at, view.viewport()->mapToGlobal(at), {}, {0, -120}, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(view.viewport(), &wheel);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.showsPartsPending(); }));
  }
  const int moved = lineAt(top) - line;
  EXPECT_GT(moved, 60);
  const double lineHeight = double(bar->maximum() + bar->pageStep()) / kLines;
  EXPECT_NEAR(bar->value() - value, moved * lineHeight, 4 * lineHeight);
  // A short note: the view's own bar.
  view.setAttributedString(AttributedString(QStringLiteral("short\n").repeated(100), Attributes{}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.showsPartsPending(); }));
  EXPECT_TRUE(view.showsWholeText());
  EXPECT_EQ(view.scrollBar(), view.verticalScrollBar());
}

// This process's resident memory.
double residentMiB() {
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return 0;
  const QList<QByteArray> fields = statm.readAll().split(' ');
  return fields.size() > 1 ? fields[1].toDouble() * double(sysconf(_SC_PAGESIZE)) / (1024 * 1024) : 0;
}

// Scrolled from the top of a long note to its end, the preview holds the parts near what it
// shows, never the note: its memory at the end is about what it was at the start.
TEST(StatusPreviewParts, ScrolledToTheEndOfALongNoteThePreviewHoldsOnlyThePartsNearIt) {
  AttributedString text = indentedParagraphs(300000, 300000);
  {
    StatusTextView warm;
    warm.show();
    warm.setAttributedString(indentedParagraphs(10, 97));
    warm.grab();
  }
  const test::ChildRun run = test::runInChildProcess([&] {
    auto* view = new StatusTextView;
    view->resize(340, 376);
    view->show();
    view->setAttributedString(std::move(text));
    while (view->showsPartsPending()) QCoreApplication::processEvents();
    view->grab();
    const double atStart = residentMiB();
    const int blocksAtStart = view->document()->blockCount();
    // Dragged down to the end of the scroll bar again and again, as the parts come.
    QScrollBar* bar = view->verticalScrollBar();
    int drags = 0;
    while (view->shownEnd() < view->attributedString().length() && drags < 100000) {
      bar->setValue(bar->maximum());
      ++drags;
      while (view->showsPartsPending()) QCoreApplication::processEvents();
    }
    view->grab();
    const double atEnd = residentMiB();
    return QByteArray::number(atStart) + ' ' + QByteArray::number(atEnd) + ' ' + QByteArray::number(blocksAtStart) +
           ' ' + QByteArray::number(view->document()->blockCount()) + ' ' + QByteArray::number(view->shownStart());
  }, 600, 4096);
  ASSERT_TRUE(run.finished);
  const QList<QByteArray> figures = run.result.split(' ');
  ASSERT_EQ(figures.size(), 5) << run.result.constData();
  std::printf("preview of 300,000 paragraphs: %s MiB at the start, %s MiB at the end, %s and %s blocks\n",
              figures[0].constData(), figures[1].constData(), figures[2].constData(), figures[3].constData());
  EXPECT_GT(figures[4].toLongLong(), 0);  // the start is no longer held
  EXPECT_LT(figures[3].toInt(), 2 * figures[2].toInt() + 500);
  EXPECT_LT(figures[1].toDouble(), 2 * figures[0].toDouble());
  // Holding the whole note took 769 MB.
  EXPECT_LT(run.peakMiB, test::memoryBoundMiB(200));
}

TEST_F(StatusBrowserTest, ClosedStoreListsNothing) {
  NoteManager closed(root() + "/elsewhere");
  StatusViewController browser(closed);
  EXPECT_FALSE(browser.fetchedNotesController().hasResult());
  EXPECT_EQ(browser.numberOfRows(), 0);
  browser.popoverWillShow();
  EXPECT_EQ(browser.selectedRow(), -1);
  EXPECT_TRUE(browser.contentTextView()->attributedString().isEmpty());
}

TEST_F(StatusBrowserTest, BrowsingWritesNothing) {
  ASSERT_TRUE(addNote("Note-T-A", "Alpha apple", 10));
  ASSERT_TRUE(addNote("Note-T-B", "Beta apple", 20));
  int posted = 0;
  std::vector<ObserverToken> tokens;
  for (const char* name : {NoteManagerNotifications::notesAdded, NoteManagerNotifications::notesUpdated,
                           NoteManagerNotifications::notesDeleted, NoteManagerNotifications::foldersChanged,
                           NoteManagerNotifications::settingPut}) {
    tokens.push_back(NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(name),
                                                                     [&posted](const Notification&) { ++posted; }));
  }
  StatusViewController& browser = makeBrowser();
  browser.popoverWillShow();
  type("apple");
  QTest::keyClick(browser.searchTextField(), Qt::Key_Return);
  browser.tableView()->setCurrentIndex(browser.tableView()->model()->index(1, 0));
  browser.doubleClickAction();
  browser.updateFilterPredicateWithClearSearchField(true);
  deliverChanges();
  EXPECT_EQ(posted, 0);
  EXPECT_EQ(store_->noteWithIdentifier("Note-T-A")->dateEdited, 1e9 + 10);
}

}  // namespace
}  // namespace brimwald::test
