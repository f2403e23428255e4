// Files promised by X11 drag sources (the direct-save protocol), dropped onto a note's text view
// in a real X server: the source below speaks XDND over a connection of its own, the
// application side is the editor as it runs, on Qt's xcb platform.

#include "AttachmentTestSupport.h"
#include "x11/XdsTestSource.h"

#include "editor/ContentTextView.h"
#include "editor/MediaDropHandler.h"
#include "foundation/PrivateTemporaryFolder.h"

#include <QDirIterator>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QPushButton>

namespace brimwald::test {
namespace {

// An upper bound, not a delay: a wait ends as soon as its condition holds.
constexpr int kGuardMs = 60'000;

// Each test drags from an XdsTestSource onto a shown editor and looks at the posts, the
// attachments and the alerts. The two waits differ on purpose: waitFor also runs the queued tasks,
// while waitForSource leaves them queued, so a test can step in between the source's answer and
// what the application does with it.
class XdsDropTest : public EditorFixture {
 protected:
  void SetUp() override {
    // Drop folders go in the cache folder: one of this test's own, so that the drops of tests
    // running beside it are not counted as its leftovers.
    ASSERT_TRUE(cache_.isValid());
    previousCache_ = qgetenv("XDG_CACHE_HOME");
    // Set before the base's SetUp, so whatever that creates already finds this cache folder.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache_.path()));
    EditorFixture::SetUp();
    // The source speaks to X windows, so on another platform winId() would name nothing it could
    // drag onto.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    observer_ = NotificationCenter::defaultCenter().addObserver(kAddMediaNotification, [this](const Notification& n) {
      posts_.push_back({n.userInfo.value("ImageURLs").toStringList(), n.userInfo.value("MovieURLs").toStringList()});
    });
    video_ = std::make_shared<FakeVideoService>();
  }
  // Undoes SetUp in reverse: the observer's lambda holds `this`, so its token goes first, and the
  // base is torn down while the test's own cache folder is still set.
  void TearDown() override {
    observer_ = {};
    EditorFixture::TearDown();
    qputenv("XDG_CACHE_HOME", previousCache_);
  }
  QTemporaryDir cache_;
  QByteArray previousCache_;

  // Makes a new editor at every call. It returns only once the window is exposed, since a drag
  // needs its X window and its place on the screen. EXPECT is used because ASSERT cannot return
  // from a function that has a result.
  NoteViewController& shownEditor() {
    NoteViewController& editor = makeEditor();
    editor.attachmentImporter()->setVideoExportService(video_);
    editor.move(40, 40);
    editor.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&editor));
    return editor;
  }
  // Drags the file from a new source onto the middle of the editor's text.
  std::unique_ptr<XdsTestSource> drag(NoteViewController& editor, const QString& name, const QByteArray& bytes,
                                      XdsTestSource::Answer answer, const QStringList& uriList = {}) {
    auto source = std::make_unique<XdsTestSource>();
    EXPECT_TRUE(source->connected());
    ContentTextView* view = editor.contentTextView();
    // The messages go to the top-level window, and the point in root coordinates picks the text
    // view inside it. The caller has to keep the returned source: destroying it stops the thread
    // that answers the target.
    source->drag(uint32_t(editor.window()->winId()), view->mapToGlobal(view->rect().center()), name, bytes, answer,
                 uriList);
    return source;
  }
  // Handles window-system events and the main queue's tasks until done (or the guard ends).
  bool waitFor(const std::function<bool()>& done) {
    return QTest::qWaitFor(
        [&] {
          // The tasks run before the check, so `done` sees their effect in the same round. It is
          // called many times and should only look.
          queue_->runPending();
          return done();
        },
        kGuardMs);
  }
  // Handles window-system events only: the posted tasks wait.
  static bool waitForSource(const std::function<bool()>& done) { return QTest::qWaitFor(done, kGuardMs); }

  // Encodes a real picture in memory, so the importer meets a file it can decode.
  static QByteArray jpegBytes(QColor colour) {
    QImage image(160, 120, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "JPEG", 90));
    return bytes;
  }
  // Makes the clip once as a file and hands out its bytes, which the source then writes under
  // whatever name a case gives.
  QByteArray clipBytes() {
    QFile file(writeClip(dir_.path() + "/clip.mp4", 160, 96, 10));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
  }
  // Keeps the order of the editor's paperclips; a test relies on the newest being last.
  static QStringList attachmentNames(NoteViewController& editor) {
    QStringList names;
    for (const Paperclip& item : editor.paperclips()->_items) names.append(item.filename);
    return names;
  }

  // Drags an archive manager's placeholder onto the editor; the source writes `files`.
  std::unique_ptr<XdsTestSource> dragFromArchive(NoteViewController& editor,
                                                 std::vector<std::pair<QString, QByteArray>> files,
                                                 XdsTestSource::Answer answer) {
    auto source = std::make_unique<XdsTestSource>();
    EXPECT_TRUE(source->connected());
    // Set before drag(), since the source's thread reads the list without a lock. The empty bytes
    // passed below are never written: with these answers the placeholder "xds.txt" itself does not
    // come into being.
    source->setOwnFiles(std::move(files));
    ContentTextView* view = editor.contentTextView();
    source->drag(uint32_t(editor.window()->winId()), view->mapToGlobal(view->rect().center()), "xds.txt", {},
                 answer);
    return source;
  }
  // The drop folders there are now.
  static QStringList dropFolders() {
    return QDir(MediaDropHandler::dropFolderLocation()).entryList({kDropFolderPrefix + "*"}, QDir::Dirs);
  }
  // Both halves count: a drop is first a promise with the handler and then a batch with the
  // importer. It is also true before anything has begun, so tests pair it with a sign of the
  // outcome, an attachment or an alert.
  bool importsDone(NoteViewController& editor) {
    return editor.attachmentImporter()->pendingBatches() == 0 && !editor.contentTextView()->dropHandler()->promisePending();
  }
  // Asks the store and not an editor, so it also works for a note that is not shown. Sorted, so
  // that the store's order does not matter.
  QStringList storedAttachmentNames(const QString& note) {
    QStringList names;
    for (const QString& id : store_->attachmentIdentifiersForNote(note)) {
      if (auto row = store_->attachmentWithIdentifier(id)) names.append(row->filename);
    }
    names.sort();
    return names;
  }

  // The two path lists of one kAddMediaNotification.
  struct Post {
    QStringList images, movies;
  };
  // In the order posted and never cleared within a test; a test with several drops compares sizes
  // before and after.
  std::vector<Post> posts_;
  ObserverToken observer_;
  std::shared_ptr<FakeVideoService> video_;
};

// A picture and a movie, written by the source at once or only seconds after the drop.
TEST_F(XdsDropTest, PicturesAndMoviesBecomeAttachments) {
  // `later` has the source say "S" while the file does not exist yet.
  struct Case {
    const char* name;
    bool movie;
    bool later;
  };
  // One editor serves all four cases, so its attachments add up: `attached` runs from 1 to 4.
  NoteViewController& editor = shownEditor();
  const QByteArray movie = clipBytes();
  int attached = 0;
  for (const Case& c : {Case{"Beach.jpg", false, false}, Case{"Waves.mp4", true, false},
                        Case{"Harbour.jpg", false, true}, Case{"Walk.mp4", true, true}}) {
    SCOPED_TRACE(c.name);
    const QByteArray bytes = c.movie ? movie : jpegBytes(QColor(40, 120, 200));
    const size_t before = posts_.size();
    auto source = drag(editor, c.name, bytes,
                       c.later ? XdsTestSource::Answer::writeLater : XdsTestSource::Answer::writeAtOnce);
    // Leaves the queued tasks alone: the measurement below has to be in place before they run.
    ASSERT_TRUE(waitForSource([&] { return source->answered() && source->finished(); }));
    EXPECT_TRUE(source->finishedAccepted());
    const QString destination = source->destination();
    EXPECT_EQ(QFileInfo(destination).fileName(), c.name);
    EXPECT_TRUE(QFileInfo(destination).dir().dirName().startsWith(kDropFolderPrefix)) << destination.toStdString();
    // The fake service finds a measurement by path, and the path is known only once the target has
    // chosen the destination.
    if (c.movie) video_->measurements[destination] = {true, 10'000'000, 30'000'000};
    if (c.later) {
      MediaDropHandler& handler = *editor.contentTextView()->dropHandler();
      EXPECT_TRUE(handler.promisePending());
      // The source has said "S" but written nothing, which is when the sheet has to come up.
      advance(2);
      ASSERT_NE(handler.downloadSheet(), nullptr);
      EXPECT_TRUE(handler.downloadSheet()->isVisible());
      EXPECT_EQ(handler.downloadSheet()->findChild<QLabel*>("downloadMessage")->text(), "Downloading file…");
      saveScreenshot(*handler.downloadSheet(), QString("xds-download-sheet-%1").arg(c.name));
      advance(1);
      // The answer alone must not lead to a post; the file has to be there first.
      EXPECT_EQ(posts_.size(), before);
      ASSERT_TRUE(source->writeFile());
    }
    ASSERT_TRUE(waitFor([&] { return posts_.size() > before; }));
    // The wait ends at one post or more; this makes sure the drop was not announced twice.
    ASSERT_EQ(posts_.size(), before + 1);
    EXPECT_EQ(posts_.back().images, c.movie ? QStringList() : QStringList{destination});
    EXPECT_EQ(posts_.back().movies, c.movie ? QStringList{destination} : QStringList());
    EXPECT_EQ(editor.contentTextView()->dropHandler()->downloadSheet(), nullptr);
    ++attached;
    // The post comes before the import is done, so the attachment itself is waited for as well.
    ASSERT_TRUE(waitFor([&] {
      return editor.attachmentImporter()->pendingBatches() == 0 && int(editor.paperclips()->_items.size()) == attached;
    })) << attachmentNames(editor).join(", ").toStdString();
    EXPECT_EQ(attachmentNames(editor).back(), c.name);
  }
  saveScreenshot(editor, "xds-attached");
}

// Archive managers offer a placeholder name and extract the dragged files under their own.
TEST_F(XdsDropTest, AnArchiveManagersFilesAreTakenByTheirOwnNames) {
  NoteViewController& editor = shownEditor();
  auto source = std::make_unique<XdsTestSource>();
  // The text file lies beside the picture and must be left out of the post without spoiling the
  // drop.
  source->setOwnFiles({{"Sunset.jpg", jpegBytes(QColor(230, 120, 40))}, {"readme.txt", "not a picture"}});
  ContentTextView* view = editor.contentTextView();
  source->drag(uint32_t(editor.window()->winId()), view->mapToGlobal(view->rect().center()), "xds.txt", {},
               XdsTestSource::Answer::extractOwnFiles);
  ASSERT_TRUE(waitFor([&] { return !posts_.empty(); }));
  const QDir folder = QFileInfo(source->destination()).dir();
  EXPECT_TRUE(folder.dirName().startsWith(kDropFolderPrefix)) << folder.path().toStdString();
  // The post names the file found in the folder, not the placeholder the target had offered as
  // destination.
  EXPECT_EQ(posts_[0].images, QStringList{folder.filePath("Sunset.jpg")});
  EXPECT_TRUE(posts_[0].movies.isEmpty());
  ASSERT_TRUE(waitFor([&] {
    return editor.attachmentImporter()->pendingBatches() == 0 && !editor.paperclips()->_items.empty();
  }));
  EXPECT_EQ(attachmentNames(editor), QStringList{"Sunset.jpg"});
}

TEST_F(XdsDropTest, ASourceThatFailsAttachesNothingAndTheUserIsTold) {
  NoteViewController& editor = shownEditor();
  // Prepared before the drag, so the answer is ready whenever the alert comes up.
  alerts_->answerAlert(kAlertFirstButtonReturn, false, "could not be received");
  auto source = drag(editor, "Broken.jpg", jpegBytes(Qt::red), XdsTestSource::Answer::fail);
  ASSERT_TRUE(waitFor([&] { return !alerts_->shownAlerts().empty(); }));
  // The target ends the drop properly even though the source failed.
  EXPECT_TRUE(source->finished());
  EXPECT_FALSE(editor.contentTextView()->dropHandler()->promisePending());
  // Longer than the 2 after which the sheet shows in other tests, so a sheet that came up late
  // would be noticed.
  advance(5);
  EXPECT_EQ(editor.contentTextView()->dropHandler()->downloadSheet(), nullptr);
  EXPECT_TRUE(posts_.empty());
  EXPECT_TRUE(editor.paperclips()->_items.empty());
}

TEST_F(XdsDropTest, ASourceThatAsksToBeFetchedHandsItsFiles) {
  NoteViewController& editor = shownEditor();
  // The file lies outside any drop folder, and the post has to name it where it is.
  const QString own = writeBytes(dir_.path() + "/Own.jpg", jpegBytes(Qt::green));
  // In a text/uri-list a line starting with # is a comment, so only the second entry is a file.
  // The bytes are empty because the source writes nothing itself.
  auto source = drag(editor, "Own.jpg", {}, XdsTestSource::Answer::fetchInstead,
                     {"# the source's own copy", QUrl::fromLocalFile(own).toString()});
  ASSERT_TRUE(waitFor([&] { return !posts_.empty(); }));
  EXPECT_EQ(posts_[0].images, QStringList{own});
  EXPECT_TRUE(posts_[0].movies.isEmpty());
  EXPECT_FALSE(editor.contentTextView()->dropHandler()->promisePending());
}

// The source puts the offered name on its window unchanged, so cutting "../../x.jpg" down to
// "x.jpg" is the target's work.
TEST_F(XdsDropTest, AnOfferedPathIsReducedToItsBaseName) {
  NoteViewController& editor = shownEditor();
  auto source = drag(editor, "../../x.jpg", jpegBytes(Qt::yellow), XdsTestSource::Answer::writeAtOnce);
  ASSERT_TRUE(waitFor([&] { return !posts_.empty(); }));
  const QString destination = source->destination();
  EXPECT_EQ(QFileInfo(destination).fileName(), "x.jpg");
  EXPECT_TRUE(QFileInfo(destination).dir().dirName().startsWith(kDropFolderPrefix)) << destination.toStdString();
  EXPECT_EQ(posts_[0].images, QStringList{destination});
  // From <cache>/Brimwald/<drop folder> the offered path would lead to <cache>/x.jpg, where
  // nothing may appear.
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(destination).dir().absoluteFilePath("../../x.jpg")));
}

TEST_F(XdsDropTest, CancelInTheSheetLeavesTheLateFileOut) {
  NoteViewController& editor = shownEditor();
  auto source = drag(editor, "Slow.jpg", jpegBytes(Qt::blue), XdsTestSource::Answer::writeLater);
  ASSERT_TRUE(waitForSource([&] { return source->answered() && source->finished(); }));
  MediaDropHandler& handler = *editor.contentTextView()->dropHandler();
  advance(2);
  // A QPointer turns null when the dialog is destroyed, so the wait below can tell a deleted sheet
  // from a hidden one.
  QPointer<QDialog> sheet = handler.downloadSheet();
  ASSERT_TRUE(sheet);
  // The click needs a sheet that is really on the screen.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
  QTest::mouseClick(sheet->findChild<QPushButton*>("downloadCancel"), Qt::LeftButton);
  EXPECT_FALSE(handler.promisePending());
  // The drop's folder went with Cancel: the late file has nowhere to go.
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(source->destination()).path()));
  // writeFile makes no folders, so it fails here instead of bringing the drop's folder back.
  EXPECT_FALSE(source->writeFile());
  EXPECT_TRUE(waitFor([&] { return !sheet; }));
  // Runs what may still be queued and lets time pass, so that a check left over from the cancelled
  // drop would show itself.
  queue_->runPending();
  advance(5);
  EXPECT_TRUE(posts_.empty());
  EXPECT_TRUE(editor.paperclips()->_items.empty());
}

TEST_F(XdsDropTest, ASourceThatNeverAnswersLeavesTheSheetUntilCancel) {
  NoteViewController& editor = shownEditor();
  auto source = drag(editor, "Silent.jpg", jpegBytes(Qt::gray), XdsTestSource::Answer::never);
  // Waits for asked() and not answered(), which never becomes true here. The target finishes the
  // drop without the answer.
  ASSERT_TRUE(waitForSource([&] { return source->asked() && source->finished(); }));
  MediaDropHandler& handler = *editor.contentTextView()->dropHandler();
  advance(2);
  QPointer<QDialog> sheet = handler.downloadSheet();
  ASSERT_TRUE(sheet);
  // Cancel ends the wait for the answer as well.
  QTest::mouseClick(sheet->findChild<QPushButton*>("downloadCancel"), Qt::LeftButton);
  EXPECT_FALSE(handler.promisePending());
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(source->destination()).path()));
  EXPECT_FALSE(source->writeFile());
  EXPECT_TRUE(waitFor([&] { return !sheet; }));
  advance(5);
  EXPECT_TRUE(posts_.empty());
  // Cancel was the user's own choice, so no alert may report it as a failure.
  EXPECT_TRUE(alerts_->shownAlerts().empty());
}

// An archive manager names a placeholder and writes what was dragged under its own names, into
// the folder and into a folder of its own there; what holds no picture or movie ends with the
// sentence that says so, never with a spinning sheet; the drop's folder goes in every case.
TEST_F(XdsDropTest, AnArchiveManagersDropEndsWithItsPicturesOrSaysItHoldsNone) {
  using Files = std::vector<std::pair<QString, QByteArray>>;
  struct Case {
    const char* name;
    Files files;
    bool answerFirst;  // "S" at once, the files only after it has been heard
    // Sorted, as the names found are sorted before comparing. Empty means that the alert is
    // expected instead.
    QStringList attached;
  };
  const QByteArray jpeg = jpegBytes(QColor(230, 120, 40));
  // Together the cases set how deep the search goes: pictures in the drop's folder and one folder
  // below it are taken, while the one in A/B is not.
  const std::vector<Case> cases = {
      {"S then several files", {{"Sunset.jpg", jpeg}, {"Harbour.png", pngBytes(Qt::cyan, {64, 48})}, {"readme.txt", "x"}},
       false, {"Harbour.png", "Sunset.jpg"}},
      {"S first, the files after it", {{"Dunes.jpg", jpeg}, {"Tide.jpg", jpeg}}, true, {"Dunes.jpg", "Tide.jpg"}},
      {"only a .txt", {{"readme.txt", "not a picture"}}, false, {}},
      {"pictures in a folder", {{"Holiday/Beach.jpg", jpeg}, {"Holiday/notes.txt", "x"}}, false, {"Beach.jpg"}},
      {"pictures in a folder, written after S", {{"Trip/Cliff.jpg", jpeg}}, true, {"Cliff.jpg"}},
      {"a folder of text", {{"Docs/notes.txt", "x"}}, false, {}},
      {"a picture two folders deep", {{"A/B/Deep.jpg", jpeg}}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoteViewController& editor = shownEditor();
    MediaDropHandler& handler = *editor.contentTextView()->dropHandler();
    const bool none = c.attached.isEmpty();
    // Alerts add up over the cases, so each case counts from here.
    const size_t alertsBefore = alerts_->shownAlerts().size();
    if (none) alerts_->answerAlert(kAlertFirstButtonReturn, false, "Nothing was attached");
    // extractOwnFiles writes the files before it answers; `later` writes nothing until the test
    // asks for it.
    auto source = dragFromArchive(editor, c.files,
                                  c.answerFirst ? XdsTestSource::Answer::later : XdsTestSource::Answer::extractOwnFiles);
    ASSERT_TRUE(waitForSource([&] { return source->asked(); }));
    // Known as soon as the target has asked, before any file is there.
    const QString folder = QFileInfo(source->destination()).path();
    // In the application's cache folder, not in /tmp.
    EXPECT_EQ(QFileInfo(folder).path(),
              QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + "/Brimwald");
    if (c.answerFirst) {
      ASSERT_TRUE(source->answerNow("S"));
      // Without this wait the files could be there before the "S" was heard, and the case would
      // test the same as those without answerFirst.
      ASSERT_TRUE(waitFor([&] { return handler.sourceSaidWritten(); }));
      EXPECT_TRUE(handler.promisePending());  // nothing written yet: it waits
      ASSERT_TRUE(source->writeOwnFiles());
    }
    // importsDone alone could be true too early, so the wait also wants the expected number of
    // attachments, or a new alert where none are expected.
    ASSERT_TRUE(waitFor([&] {
      return importsDone(editor) && (none ? alerts_->shownAlerts().size() > alertsBefore
                                          : editor.paperclips()->_items.size() == size_t(c.attached.size()));
    }));
    QStringList names = attachmentNames(editor);
    names.sort();
    EXPECT_EQ(names, c.attached);
    EXPECT_EQ(alerts_->shownAlerts().size() - alertsBefore, none ? 1u : 0u);
    // Without a new alert, back() would read an earlier case's alert or an empty list.
    if (none && alerts_->shownAlerts().size() > alertsBefore) {
      EXPECT_EQ(alerts_->shownAlerts().back().informative, "What was dropped holds no picture or movie.");
    }
    // Gives a sheet that was still due the time to appear.
    advance(3);
    EXPECT_EQ(handler.downloadSheet(), nullptr);
    EXPECT_FALSE(handler.promisePending());
    // The folder may go a little after the import ends, so its removal is waited for.
    EXPECT_TRUE(waitFor([&] { return !QFileInfo::exists(folder); })) << folder.toStdString();
  }
  // Looks at the whole location, so a folder left by any of the cases is found.
  EXPECT_TRUE(dropFolders().isEmpty()) << dropFolders().join(", ").toStdString();
}

// A source that answers only after the answer wait is still heard, and its files are taken.
TEST_F(XdsDropTest, AnAnswerAfterTheWaitIsStillTaken) {
  // Both ways of delivering are tried: files under their own names beside the placeholder, and the
  // file at the very path the target named.
  for (const bool placeholder : {true, false}) {
    SCOPED_TRACE(placeholder ? "placeholder" : "named");
    NoteViewController& editor = shownEditor();
    MediaDropHandler& handler = *editor.contentTextView()->dropHandler();
    // Set before the drag, so it holds for this drop; the advances below, 2 and then 10, go past
    // it.
    handler.setAnswerWait(5'000);
    std::unique_ptr<XdsTestSource> source;
    if (placeholder) {
      source = dragFromArchive(editor, {{"Late.jpg", jpegBytes(Qt::darkCyan)}}, XdsTestSource::Answer::later);
    } else {
      source = drag(editor, "Late.jpg", jpegBytes(Qt::darkCyan), XdsTestSource::Answer::later);
    }
    // The drop is finished while its answer is still held back.
    ASSERT_TRUE(waitForSource([&] { return source->asked() && source->finished(); }));
    const QString folder = QFileInfo(source->destination()).path();
    advance(2);
    ASSERT_NE(handler.downloadSheet(), nullptr);
    advance(10);  // past the wait: nothing has been written, the drop still waits
    EXPECT_TRUE(handler.promisePending());
    EXPECT_NE(handler.downloadSheet(), nullptr);
    // The file comes before the answer here, so when "S" arrives there is nothing left to wait
    // for.
    ASSERT_TRUE(placeholder ? source->writeOwnFiles() : source->writeFile());
    ASSERT_TRUE(source->answerNow("S"));
    ASSERT_TRUE(waitFor([&] { return importsDone(editor) && !editor.paperclips()->_items.empty(); }));
    EXPECT_EQ(attachmentNames(editor), QStringList{"Late.jpg"});
    EXPECT_EQ(handler.downloadSheet(), nullptr);
    EXPECT_TRUE(waitFor([&] { return !QFileInfo::exists(folder); })) << folder.toStdString();
  }
}

// Files that arrive after the editor moved to another note belong to the note they were dropped
// on: stored with it, never added to the note shown now; a note that never was stored or is
// gone gets nothing, and the user is told.
TEST_F(XdsDropTest, ALateFileLandsInTheNoteItWasDroppedOn) {
  // Where the drop lands decides the outcome: with the first two the file is stored with the note,
  // with the last two nothing is attached and an alert says so.
  enum class Dropped { onStoredNote, onNewNoteTypedInto, onNoteDeletedMeanwhile, onNewNoteLeftEmpty };
  struct Case {
    const char* name;
    Dropped on;
  };
  for (const Case& c : {Case{"a stored note", Dropped::onStoredNote},
                        Case{"a new note typed into", Dropped::onNewNoteTypedInto},
                        Case{"a note deleted meanwhile", Dropped::onNoteDeletedMeanwhile},
                        Case{"a new note left empty", Dropped::onNewNoteLeftEmpty}}) {
    SCOPED_TRACE(c.name);
    // Both notes are made anew in each round, so emptying the trash in one case does not touch the
    // next.
    const QString first = storeNote(AttributedString("First", plain()));
    const QString second = storeNote(AttributedString("Second", plain()));
    NoteViewController& editor = shownEditor();
    const bool newNote = c.on == Dropped::onNewNoteTypedInto || c.on == Dropped::onNewNoteLeftEmpty;
    if (newNote) {
      ASSERT_TRUE(editor.clearRepresentedNote(true));
      // The typed word gives the note content, so the editor stores it when it moves on; the empty
      // one is left without a note to attach to.
      if (c.on == Dropped::onNewNoteTypedInto) type(editor, "Trip");
    } else {
      ASSERT_EQ(editor.specifyRepresentedNoteIdentifier(first), LoadOutcome::loaded);
    }
    // Taken while the new note is not yet in the store, so that it can be found by comparison
    // afterwards.
    const std::vector<Note> before = store_->allObjects<Note>();
    auto source = drag(editor, "Late.jpg", jpegBytes(Qt::magenta), XdsTestSource::Answer::writeLater);
    // The drop is accepted and answered, but the file is not written until the editor shows the
    // other note.
    ASSERT_TRUE(waitForSource([&] { return source->answered() && source->finished(); }));
    const QString folder = QFileInfo(source->destination()).path();
    ASSERT_EQ(editor.specifyRepresentedNoteIdentifier(second), LoadOutcome::loaded);
    // The note dropped on: the one shown, or the new one stored as the editor left it.
    QString droppedOn = first;
    if (c.on == Dropped::onNewNoteTypedInto) {
      // The new note is the one whose identifier was not there before: from {First, Second} to
      // {First, Second, Trip} it is Trip.
      for (const Note& note : store_->allObjects<Note>()) {
        if (std::none_of(before.begin(), before.end(), [&](const Note& n) { return n.identifier == note.identifier; })) {
          droppedOn = note.identifier;
        }
      }
      // Had no new note been stored, droppedOn would still be `first` and the checks below would
      // look at the wrong note.
      ASSERT_NE(droppedOn, first);
    }
    if (c.on == Dropped::onNoteDeletedMeanwhile) {
      // Moving to the trash and then emptying it takes the note out of the store altogether; one
      // merely in the trash would be a different case.
      SaveRequest move({SaveTransaction(SaveTransactionType::moveNotes, QStringList{first},
                                        QString(HardcodedFolderIdentifiers::trash))});
      ASSERT_TRUE(store_->saveRequest(move));
      SaveRequest empty({SaveTransaction(SaveTransactionType::emptyTrash)});
      ASSERT_TRUE(store_->saveRequest(empty));
    }
    const bool lands = c.on == Dropped::onStoredNote || c.on == Dropped::onNewNoteTypedInto;
    const size_t alertsBefore = alerts_->shownAlerts().size();
    if (!lands) alerts_->answerAlert(kAlertFirstButtonReturn, false, "not attached");
    // Only now does the file arrive, with the second note shown and, in one case, the first one
    // gone.
    ASSERT_TRUE(source->writeFile());
    ASSERT_TRUE(waitFor([&] {
      // A note that is not shown gets no paperclip in the editor, so the store tells when the file
      // has landed.
      return importsDone(editor) && (lands ? !storedAttachmentNames(droppedOn).isEmpty()
                                           : alerts_->shownAlerts().size() > alertsBefore);
    }));
    if (lands) {
      EXPECT_EQ(storedAttachmentNames(droppedOn), QStringList{"Late.jpg"});
    } else {
      // Counts the attachments of the whole store, which holds only because every round clears up
      // its own at the end.
      EXPECT_TRUE(store_->allObjects<Attachment>().empty());
      EXPECT_TRUE(alerts_->shownAlerts().back().informative.contains("The note they were dropped on is gone."))
          << alerts_->shownAlerts().back().informative.toStdString();
      // The alert names the file, so the user knows what was lost.
      EXPECT_TRUE(alerts_->shownAlerts().back().informative.contains("Late.jpg"));
    }
    // Never the note shown now.
    EXPECT_TRUE(storedAttachmentNames(second).isEmpty());
    // The shown note must not only lack the file but also stay unchanged, with nothing to save.
    EXPECT_TRUE(editor.paperclips()->_items.empty());
    EXPECT_FALSE(editor.dirty());
    EXPECT_TRUE(waitFor([&] { return !QFileInfo::exists(folder); })) << folder.toStdString();
    if (lands) {
      // It reads back with the note.
      ASSERT_EQ(editor.specifyRepresentedNoteIdentifier(droppedOn), LoadOutcome::loaded);
      EXPECT_EQ(attachmentNames(editor), QStringList{"Late.jpg"});
    }
    // Clears up for the next round: the notes that got attachments go to the trash, and emptying
    // it removes the attachments with them.
    for (const Attachment& row : store_->allObjects<Attachment>()) {
      SaveRequest remove({SaveTransaction(SaveTransactionType::moveNotes, QStringList{row.noteIdentifier},
                                          QString(HardcodedFolderIdentifiers::trash))});
      ASSERT_TRUE(store_->saveRequest(remove));
    }
    SaveRequest empty({SaveTransaction(SaveTransactionType::emptyTrash)});
    ASSERT_TRUE(store_->saveRequest(empty));
    // Stops the source's thread before the window it dragged onto goes; left to the end of the
    // round, it would be destroyed after the editors.
    source.reset();
    // `editor` refers to an entry of this list and must not be used after this.
    editors_.clear();
  }
}

}  // namespace
}  // namespace brimwald::test
