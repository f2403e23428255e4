// The note list inside the viewer window: the window's default list, pictures of the window on
// a store with the welcome notes and twenty more (also while searching), Import and Export
// through the window's commands, and thumbnails read on the list's thread pool.
#include "NoteListTestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "kit/WindowRegistry.h"
#include "viewer/WindowController.h"

namespace brimwald {
namespace {

using test::NoteListFixture;

constexpr const char* kUnfiled = HardcodedFolderIdentifiers::unfiled;

// Adds a window to the store, queue, engine and runner of the base fixture. Each test fills the
// store first, then calls makeWindow() and drives the list through the controller it returns,
// pumping the queue whenever a worker's answer is due.
class NoteListWindowTest : public NoteListFixture {
 protected:
  void TearDown() override {
    // The window was built on the fixture's store and holds its engine, so it goes while both
    // still stand; the base tear-down comes after.
    viewer_.reset();
    NoteListFixture::TearDown();
  }
  // The returned list belongs to viewer_: the reference ends with the window, at tear-down or at
  // another makeWindow().
  NoteListViewController& makeWindow() {
    viewer_ = std::make_unique<WindowController>(*store_, nullptr,
                                                 ViewerPanes{nullptr, std::make_unique<test::FakeEditorPane>()});
    viewer_->resize(1100, 640);
    viewer_->show();
    viewer_->setSyncEngine(engine_.get());
    auto* list = dynamic_cast<NoteListViewController*>(&viewer_->listPane());
    EXPECT_NE(list, nullptr);
    viewer_->selectFolderWithIdentifier(HardcodedFolderIdentifiers::all);
    return *list;
  }
  // One opaque colour in a lossless format, encoded in memory, so a test can compare a decoded
  // pixel exactly.
  static QByteArray png(const QColor& colour) {
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
  }

  std::unique_ptr<WindowController> viewer_;
};

TEST_F(NoteListWindowTest, PicturesOfTheWindowWithTwentyNotesAndWhileSearching) {
  const QStringList topics = {"Groceries", "Book club", "Travel plans", "Recipe: lentil soup", "Garden"};
  // The first arg() fills both %1 marks, the second the number: i = 19 takes topics[4] and gives
  // "Garden 20" under the identifier Note-W-19.
  for (int i = 0; i < 20; ++i) {
    const QString text = QStringLiteral("%1 %2\nRemember the budget for %1, and call Sam about it on Monday.\n"
                                        "Second paragraph with more details.")
                             .arg(topics[i % topics.size()])
                             .arg(i + 1);
    const QString id = QStringLiteral("Note-W-%1").arg(i);
    ASSERT_TRUE(run({addTransaction(noteWith(id, kUnfiled, text, 100 + i), text)}));
  }
  NoteListViewController& list = makeWindow();
  // The twenty notes added above and the two welcome notes.
  EXPECT_EQ(list.model().rowCount(), 22);
  list.selectNotesWithIdentifiers({"Note-W-19"}, true);
  EXPECT_EQ(viewer_->editorPaneKind(), WindowController::EditorPaneKind::editor);
  screenshot(*viewer_, "note-list-window");
  // The typed search is fetched on the worker.
  const auto waitForSearch = [&] {
    // Each poll runs the queue by hand before it looks at the flag; the wait gives up with false
    // after Qt's default five seconds.
    return QTest::qWaitFor([&] {
      queue_->runPending();
      return !list.isSearchFetchPending();
    });
  };
  list.setSearchText("budget sam");
  // Moves the queue's clock over the pause after typing, so the fetch starts without the test
  // sleeping.
  queue_->advance(NoteListViewController::kSearchPauseMs);
  ASSERT_TRUE(waitForSearch());
  // The two words stand apart in the text and "Sam" is capitalised there, so a hit needs neither
  // adjacent words nor the same case. The welcome notes drop out of the 22.
  EXPECT_EQ(list.countLabel()->text(), "20 notes found");
  // The selected note is among the hits, so the search must leave it selected.
  EXPECT_EQ(list.selectedNoteIdentifiers(), QStringList{"Note-W-19"});
  // The label and the picture are checked only once the header has stopped moving.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !list.isHeaderAnimating(); }));
  EXPECT_TRUE(list.countLabel()->isVisible());
  screenshot(*viewer_, "note-list-window-search");
  // A word far into the rows: each row starts shortly before it, behind "…".
  list.setSearchText("paragraph");
  queue_->advance(NoteListViewController::kSearchPauseMs);
  ASSERT_TRUE(waitForSearch());
  screenshot(*viewer_, "note-list-window-search-excerpts");
  // Both settings change under the open window, and the row height is read with no pump between:
  // the list has to follow at once.
  UserDefaults::standard().set("UseDarkUITheme", false);
  UserDefaults::standard().set("UITextSize", 0);
  EXPECT_EQ(list.listView()->visualRect(list.model().index(0)).height(), 73);
  EXPECT_EQ(list.selectedNoteIdentifiers(), QStringList{"Note-W-19"});
  screenshot(*viewer_, "note-list-window-light-small");
}

TEST_F(NoteListWindowTest, ImportAndExportThroughTheWindowsCommands) {
  ASSERT_TRUE(addFolder("Folder-R", "Regular"));
  NoteListViewController& list = makeWindow();
  QTemporaryDir files;
  const QString path = files.filePath("imported.txt");
  {
    // The inner scope closes the file, which flushes its bytes to disk before the import reads
    // them.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("Imported title\nand its body");
  }
  viewer_->selectFolderWithIdentifier("Folder-R");
  // The answer is lined up before the command that opens the panel.
  runner_->answerOpenPanel({path});
  viewer_->importAction();
  // The files are read and the notes written on a worker; sync resumes once its answer has
  // reached the main queue, which may be after the note can already be read.
  EXPECT_TRUE(QTest::qWaitFor([&] {
    // Both conditions are needed: the note may be counted while the engine is still paused.
    pump();
    return store_->noteCountInFolder("Folder-R") == 1 && !engine_->isPaused();
  }, 60000));
  pump();
  EXPECT_EQ(store_->noteCountInFolder("Folder-R"), 1);
  EXPECT_EQ(list.model().rowCount(), 1);

  QTemporaryDir out;
  list.selectNotesWithIdentifiers(list.model().noteIdentifiers(), false);
  runner_->answerOpenPanel({out.path()});
  viewer_->exportAction();
  // The exported name comes from the note's first line, not from imported.txt.
  EXPECT_TRUE(QFile::exists(out.filePath("Imported title.rtf")));
  // Panel 0 was the import's, panel 1 the export's; the assertion guards the index below.
  ASSERT_EQ(runner_->shownOpenPanels().size(), 2u);
  EXPECT_TRUE(runner_->shownOpenPanels()[1].canChooseDirectories);
}

TEST_F(NoteListWindowTest, ThumbnailsLoadOffTheMainThreadAndLandOnTheirNote) {
  const std::optional<NoteTextSnapshot> snapshot = noteTextSnapshot(AttributedString("With picture"));
  auto clips = std::make_shared<Paperclips>();
  // The same red picture fills all three data arguments, so the thumbnail is red whichever of them
  // it is made from.
  clips->append(Paperclip("Attachment-P", "p.png", "public.png", png(Qt::red), png(Qt::red), png(Qt::red),
                          PaperclipStatus::new_));
  ASSERT_TRUE(run({SaveTransaction(SaveTransactionType::addNotePackage,
                                   std::make_shared<NotePackage>(noteWith("Note-P", kUnfiled, "With picture", 500),
                                                                 std::nullopt, snapshot->rtfdData, clips,
                                                                 std::make_shared<TagAssignmentLog>()))}));
  NoteListViewController& list = makeWindow();
  ASSERT_EQ(list.model().noteIdentifierAt(0), "Note-P");
  ASSERT_TRUE(list.model().index(0).data(NoteListModel::HasAttachmentRole).toBool())
      << list.model().index(0).data(NoteListModel::LoadedRole).toBool() << " "
      << store_->attachmentIdentifiersForNote("Note-P").join(",").toStdString();
  // Another note takes the row before the picture is handed over.
  ASSERT_TRUE(run({addTransaction(noteWith("Note-Top", kUnfiled, "top", 900), "top")}));
  // The row is looked up by identifier on every poll, since Note-P has moved from row 0 to row 1;
  // a null image means the picture is still to come.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    pump();
    const std::optional<int> row = list.model().rowOfNote("Note-P");
    return row && !list.model().index(*row).data(NoteListModel::ThumbnailRole).value<QImage>().isNull();
  }));
  EXPECT_EQ(list.model().noteIdentifierAt(0), "Note-Top");
  // A thumbnail kept by row number instead of by note would show up here, on Note-Top.
  EXPECT_TRUE(list.model().index(0).data(NoteListModel::ThumbnailRole).value<QImage>().isNull());
  const QImage image = list.model().index(1).data(NoteListModel::ThumbnailRole).value<QImage>();
  EXPECT_EQ(image.pixelColor(4, 4), QColor(Qt::red));
  screenshot(*viewer_, "note-list-thumbnail");
}

}  // namespace
}  // namespace brimwald
