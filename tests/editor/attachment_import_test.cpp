// Attachment import: the questions, the batch and where its paperclips go.

#include "AttachmentTestSupport.h"

#include <QSignalSpy>

namespace brimwald::test {
namespace {

// Runs imports through an editor whose video service is a fake, with every alert and open panel
// answered from a script. Files are read on worker threads, whose results come back through the
// manual queue, so a test starts an import, calls settle and only then looks at the paperclips.
// Answers to questions asked during the call have to be scripted before it.
class AttachmentImportTest : public EditorFixture {
 protected:
  void SetUp() override {
    EditorFixture::SetUp();
    // A registered default is only a fallback: once an import stores false for this key, the
    // stored value wins.
    defaults_->registerDefaults({{"ShowLargeAttachmentConfirmation", true}});
    video_ = std::make_shared<FakeVideoService>();
  }

  NoteViewController& editorWithFakeVideo(NoteEditorServices services = {}) {
    NoteViewController& editor = makeEditor(nullptr, std::move(services));
    editor.attachmentImporter()->setVideoExportService(video_);
    return editor;
  }

  // Waits in real time and not on the virtual clock, because the workers are real threads. The
  // condition is called repeatedly, including once more at the end, so it must have no side
  // effects.
  void pumpUntil(const std::function<bool()>& done, qint64 limitMs = 30'000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limitMs) {
      // When nothing was ready, wait up to 20 ms for a worker to post something, which avoids a
      // busy loop.
      if (queue_->runPending() == 0) queue_->waitForTask(20);
      QCoreApplication::processEvents();
    }
    // Running out of time is reported as a failure, and the test then goes on instead of hanging.
    EXPECT_TRUE(done()) << "timed out";
  }
  void settle(NoteViewController& editor) {
    pumpUntil([&] { return editor.attachmentImporter()->pendingBatches() == 0; });
    // Runs what the last batch may have posted while it was finishing.
    queue_->runPending();
  }
  QString path(const QString& name) const { return dir_.path() + "/" + name; }
  // Keeps the order of the paperclips, so tests that don't care about order sort the result.
  static QStringList names(const Paperclips& list) {
    QStringList out;
    for (const Paperclip& clip : list._items) out << clip.filename;
    return out;
  }

  std::shared_ptr<FakeVideoService> video_;
};

// A picture of exactly the limit is imported without a question, and one byte more brings it up.
// Both cases end with one new alert and no paperclip, but for different reasons: the larger is
// cancelled, the smaller turns out not to be a picture.
TEST_F(AttachmentImportTest, LargePictureThresholdIsExact) {
  struct Case {
    qint64 size;
    bool asked;
  };
  for (const Case& c : {Case{AttachmentImporter::kLargeAttachmentSize, false},
                        Case{AttachmentImporter::kLargeAttachmentSize + 1, true}}) {
    SCOPED_TRACE(c.size);
    NoteViewController& editor = editorWithFakeVideo();
    const QString big = writeSparse(path(QString("big%1.jpg").arg(c.size)), c.size);
    // The alert runner is shared by both rounds, so each round counts from what was already shown.
    const size_t before = alerts_->shownAlerts().size();
    if (c.asked) {
      alerts_->answerAlert(kAlertSecondButtonReturn, false, "large attachment");
    } else {
      alerts_->answerAlert(kAlertFirstButtonReturn, false, "could not be attached");  // not a picture after all
    }
    editor.attachmentImporter()->addAttachments({}, {big}, {});
    settle(editor);
    ASSERT_EQ(alerts_->shownAlerts().size(), before + 1);
    if (c.asked) {
      // Megabytes are decimal here: 262,144,001 bytes read as 262.1 MB, where binary megabytes
      // would give 250.0.
      EXPECT_TRUE(alerts_->shownAlerts().back().informative.contains("262.1 MB"))
          << alerts_->shownAlerts().back().informative.toStdString();
    }
    EXPECT_TRUE(editor.paperclips()->_items.empty());
    EXPECT_FALSE(editor.dirty());
  }
}

TEST_F(AttachmentImportTest, OnlyPicturesAreAskedAndCancelAddsNothing) {
  NoteViewController& editor = editorWithFakeVideo();
  // The files are sparse, and the sizes alone matter, since the import is cancelled before any
  // content is needed.
  const qint64 big = 300'000'000;
  const QString pdf = writeSparse(path("Manual.pdf"), big);
  const QString movie = writeSparse(path("Trip.mov"), big);
  const QString first = writeSparse(path("one.jpg"), big);
  const QString second = writeSparse(path("two.jpg"), big);
  const QString third = writeSparse(path("three.jpg"), big);
  // A PDF and a movie are never asked about; the pictures are, one by one; Cancel on the
  // second ends the whole import.
  alerts_->answerAlert(kAlertFirstButtonReturn, false, "large attachment");
  alerts_->answerAlert(kAlertSecondButtonReturn, false, "large attachment");
  // The three lists are other files, pictures and movies, in that order.
  editor.attachmentImporter()->addAttachments({pdf}, {first, second, third}, {movie});
  settle(editor);
  // Exactly two alerts show that three.jpg was never reached. The PDF and the movie, which raised
  // no question, are dropped with the rest, and no video job was started.
  ASSERT_EQ(alerts_->shownAlerts().size(), 2u);
  EXPECT_TRUE(alerts_->shownAlerts()[0].informative.contains("one.jpg"));
  EXPECT_TRUE(alerts_->shownAlerts()[1].informative.contains("two.jpg"));
  EXPECT_TRUE(editor.paperclips()->_items.empty());
  EXPECT_TRUE(video_->jobs.empty());
  EXPECT_FALSE(editor.dirty());
}

// Ticking the suppression box on the first picture affects later imports only: b.jpg and c.jpg are
// still asked about.
TEST_F(AttachmentImportTest, SuppressionStillAsksTheRestOfTheSameImport) {
  NoteViewController& editor = editorWithFakeVideo();
  QStringList pictures;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) pictures << writeSparse(path(name), 262'144'001);
  alerts_->answerAlert(kAlertFirstButtonReturn, true, "large attachment");
  alerts_->answerAlert(kAlertFirstButtonReturn, false, "large attachment");
  alerts_->answerAlert(kAlertSecondButtonReturn, false, "large attachment");
  editor.attachmentImporter()->addAttachments({}, pictures, {});
  // Checked without settling, so the questions must all have been asked before addAttachments
  // returns.
  EXPECT_EQ(alerts_->shownAlerts().size(), 3u);
  // The choice is stored even though the import itself was cancelled by the third answer.
  EXPECT_FALSE(defaults_->boolValue("ShowLargeAttachmentConfirmation"));
  EXPECT_TRUE(editor.paperclips()->_items.empty());
}

// The sizes decide which choices are offered. At 10 MB the file is already smaller than the medium
// export of 20 MB, so nothing is asked. At 100 MB the high export of 120 MB would be larger, so
// the original is offered beside medium. At 150 MB the high export is smaller and takes the
// original's place.
TEST_F(AttachmentImportTest, VideoQualityDecisions) {
  const qint64 MB = 1'000'000;
  struct Case {
    const char* name;
    qint64 file, medium, high;
    const char* second;  // the second button's start; "" for no question
  };
  for (const Case& c : {Case{"unchanged", 10 * MB, 20 * MB, 60 * MB, ""},
                        Case{"original", 100 * MB, 40 * MB, 120 * MB, "Original (100.0 MB)"},
                        Case{"high", 150 * MB, 40 * MB, 120 * MB, "High (120.0 MB)"}}) {
    SCOPED_TRACE(c.name);
    NoteViewController& editor = editorWithFakeVideo();
    const QString movie = writeSparse(path(QString("%1.mov").arg(c.name)), c.file);
    // Gives the fake the export sizes for this path; the sparse file has no real video to measure.
    video_->measurements[movie] = {true, c.medium, c.high};
    const size_t before = alerts_->shownAlerts().size();
    if (*c.second) {
      // The third button cancels, so a question leads to neither an export job nor a paperclip.
      alerts_->answerAlert(kAlertThirdButtonReturn, false, "Choose a video quality.");
    } else {
      // Without a question the import goes on to read the file and fails there, so this case also
      // shows one alert.
      alerts_->answerAlert(kAlertFirstButtonReturn, false, "could not be attached");  // no frames in it
    }
    editor.attachmentImporter()->addAttachments({}, {}, {movie});
    settle(editor);
    ASSERT_EQ(alerts_->shownAlerts().size(), before + 1);
    const Alert& shown = alerts_->shownAlerts().back();
    if (*c.second) {
      ASSERT_EQ(shown.buttons.size(), 3);
      EXPECT_EQ(shown.buttons[0], "Medium (40.0 MB)");
      EXPECT_EQ(shown.buttons[1], c.second);
    } else {
      EXPECT_TRUE(shown.informative.contains(QString("%1.mov").arg(c.name)));
    }
    EXPECT_TRUE(video_->jobs.empty());
  }
}

// One movie that cannot be exported stops the whole import: the valid picture beside it is not
// added either. No measurement is given to the fake for broken.mov.
TEST_F(AttachmentImportTest, UnexportableMoviesShowTheConversionAlertAndAddNothing) {
  NoteViewController& editor = editorWithFakeVideo();
  const QString picture = writePicture(path("pic.png"), Qt::blue);
  const QString movie = writeSparse(path("broken.mov"), 1000);
  alerts_->answerAlert(kAlertFirstButtonReturn, false, "must be converted");
  editor.attachmentImporter()->addAttachments({}, {picture}, {movie});
  settle(editor);
  ASSERT_EQ(alerts_->shownAlerts().size(), 1u);
  EXPECT_FALSE(alerts_->shownAlerts()[0].informative.contains("Photos"));
  EXPECT_TRUE(editor.paperclips()->_items.empty());
  EXPECT_FALSE(editor.dirty());
}

// A notification with two empty lists must not start a batch, mark the note as changed or set off
// an autosave.
TEST_F(AttachmentImportTest, EmptyNotificationStaysClean) {
  NoteViewController& editor = editorWithFakeVideo();
  NotificationCenter::defaultCenter().post(kAddMediaNotification, editor.contentTextView(),
                                           {{"ImageURLs", QStringList()}, {"MovieURLs", QStringList()}});
  queue_->runPending();
  EXPECT_EQ(editor.attachmentImporter()->pendingBatches(), 0);
  EXPECT_FALSE(editor.dirty());
  EXPECT_FALSE(editor.autosaveTimerRunning());
}

// A file that cannot be read is left out by itself, unlike a cancelled question, which drops the
// whole import.
TEST_F(AttachmentImportTest, UnreadableFileIsNamedAndTheOtherAddedOnce) {
  NoteViewController& editor = editorWithFakeVideo();
  QSignalSpy dirtied(&editor, &NoteViewController::dirtyChanged);
  const QString picture = writePicture(path("Garden.png"), Qt::darkGreen);
  // This path is never written, so reading it fails.
  const QString gone = path("Gone.txt");
  alerts_->answerAlert(kAlertFirstButtonReturn, false, "could not be attached");
  editor.attachmentImporter()->addAttachments({gone}, {picture}, {});
  settle(editor);
  ASSERT_EQ(editor.paperclips()->_items.size(), 1u);
  const Paperclip& clip = editor.paperclips()->_items[0];
  EXPECT_EQ(clip.filename, "Garden.png");
  EXPECT_EQ(clip.type, TypeIdentifiers::png);
  EXPECT_TRUE(clip.identifier.startsWith("Attachment-"));
  EXPECT_TRUE(clip.data && clip.thumbnailData && clip.thumbnailLargeData);
  EXPECT_EQ(clip.status, PaperclipStatus::new_);
  EXPECT_TRUE(editor.dirty());
  // The whole import counts as one change, so the signal fires once.
  EXPECT_EQ(dirtied.count(), 1);
  EXPECT_TRUE(editor.autosaveTimerRunning());
  ASSERT_EQ(alerts_->shownAlerts().size(), 1u);
  EXPECT_TRUE(alerts_->shownAlerts()[0].informative.contains("Gone.txt"));
  // The strip shows it and the next save stores it.
  EXPECT_EQ(editor.attachmentStrip()->slides().size(), 1u);
  EXPECT_EQ(editor.saveNote().outcome, SaveOutcome::saved);
  ASSERT_TRUE(editor.representedNoteIdentifier());
  EXPECT_EQ(store_->attachmentIdentifiersForNote(*editor.representedNoteIdentifier()).size(), 1u);
}

// Names from outside lose their control characters and direction overrides and isolates, the
// rest of what shows stays: through the add-attachments panel and through the text view's drops.
TEST_F(AttachmentImportTest, NamesLoseControlAndDirectionCharactersThroughThePanelAndDrops) {
  // Each case pairs the name on disk with the name the paperclip should carry. The override case
  // shows why it matters: displayed with U+202E in place, "Invoice", the override and "fdp.exe"
  // look like "Invoiceexe.pdf", hiding the real extension.
  const struct {
    const char* name;
    QString file;
    QString attached;
    bool picture;
  } cases[] = {
      {"newline", QStringLiteral("Beach\nday.png"), QStringLiteral("Beachday.png"), true},
      {"carriage return", QStringLiteral("\rCover.png"), QStringLiteral("Cover.png"), true},
      {"right-to-left override", QString::fromUtf16(u"Invoice\u202Efdp.exe"), QStringLiteral("Invoicefdp.exe"), false},
      {"left-to-right isolate", QString::fromUtf16(u"\u2066Scan\u2069 2.png"), QStringLiteral("Scan 2.png"), true},
  };
  QStringList paths, pictures;
  for (const auto& c : cases) {
    const QString file = path(c.file);
    if (c.picture) {
      // Pictures need real image bytes, or they would be refused as unreadable and raise an alert.
      writeBytes(file, pngBytes(Qt::darkCyan, {64, 48}));
      pictures << file;
    } else {
      writeBytes(file, "not a picture");
    }
    paths << file;
  }
  QStringList expected;
  for (const auto& c : cases) expected << c.attached;

  NoteViewController& editor = editorWithFakeVideo();
  alerts_->answerOpenPanel(paths);
  editor.attachmentImporter()->addAttachmentsAction();
  settle(editor);
  QStringList panel = names(*editor.paperclips());
  // The panel's choice is split by kind before the import, so the order need not match the cases;
  // both lists are sorted to compare the names alone.
  panel.sort();
  expected.sort();
  EXPECT_EQ(panel, expected);

  NoteViewController& dropped = editorWithFakeVideo();
  // The drop carries pictures only, which leaves out the .exe case. Being of one kind, they keep
  // their order, and the comparison below is unsorted.
  NotificationCenter::defaultCenter().post(kAddMediaNotification, dropped.contentTextView(),
                                           {{"ImageURLs", pictures}, {"MovieURLs", QStringList()}});
  settle(dropped);
  QStringList expectedPictures;
  for (const auto& c : cases) {
    if (c.picture) expectedPictures << c.attached;
  }
  EXPECT_EQ(names(*dropped.paperclips()), expectedPictures);
  // Names are changed silently, on both routes.
  EXPECT_TRUE(alerts_->shownAlerts().empty());
}

// Both editors exist when the notification is posted, and its sender, the text view, decides which
// one takes the files.
TEST_F(AttachmentImportTest, DropGoesToTheEditorOfThatTextViewOnly) {
  NoteViewController& viewer = editorWithFakeVideo();
  NoteViewController& window = editorWithFakeVideo();
  const QString picture = writePicture(path("Image.jpg"), Qt::red);
  NotificationCenter::defaultCenter().post(kAddMediaNotification, window.contentTextView(),
                                           {{"ImageURLs", QStringList{picture}}, {"MovieURLs", QStringList()}});
  settle(window);
  // The other editor is settled too, so a batch wrongly started there would have finished before
  // the checks.
  settle(viewer);
  EXPECT_EQ(names(*window.paperclips()), QStringList{"Image.jpg"});
  EXPECT_TRUE(viewer.paperclips()->_items.empty());
  EXPECT_FALSE(viewer.dirty());
}

TEST_F(AttachmentImportTest, PanelClosesTheViewerEvenWhenCancelled) {
  int closed = 0;
  NoteEditorServices services;
  services.closePhotoViewer = [&] { ++closed; };
  NoteViewController& editor = editorWithFakeVideo(services);
  // Making the editor may already have closed the viewer, so only the difference from here counts.
  const int before = closed;
  // An empty answer stands for a cancelled panel.
  alerts_->answerOpenPanel({});
  // Emitting the signal, and not calling the action, also tests that the editor has connected the
  // two.
  emit editor.addAttachmentsRequested();
  EXPECT_EQ(closed, before + 1);
  ASSERT_EQ(alerts_->shownOpenPanels().size(), 1u);
  EXPECT_TRUE(alerts_->shownOpenPanels()[0].allowsMultipleSelection);
  EXPECT_FALSE(alerts_->shownOpenPanels()[0].canChooseDirectories);
  EXPECT_EQ(alerts_->shownOpenPanels()[0].title, "Add Attachments");
  EXPECT_TRUE(editor.paperclips()->_items.empty());

  // Chosen files are sorted by kind and added.
  const QString picture = writePicture(path("Chosen.png"), Qt::yellow);
  alerts_->answerOpenPanel({picture});
  emit editor.addAttachmentsRequested();
  settle(editor);
  EXPECT_EQ(names(*editor.paperclips()), QStringList{"Chosen.png"});
}

// A batch belongs to the note shown when it began. If the editor has moved on, the files are named
// in an alert and the new note stays unchanged.
TEST_F(AttachmentImportTest, BatchFinishingAfterAnotherNoteLoadedAddsNothingToIt) {
  const QString other = storeNote(AttributedString("Other note", plain()));
  NoteViewController& editor = editorWithFakeVideo();
  const QString picture = writePicture(path("Late.png"), Qt::cyan);
  // The worker may finish at once, but its result waits in the manual queue until settle runs it,
  // so the other note is always loaded first.
  editor.attachmentImporter()->addAttachments({}, {picture}, {});
  // Before the worker's result comes back, the editor shows another note.
  EXPECT_EQ(editor.specifyRepresentedNoteIdentifier(other), LoadOutcome::loaded);
  alerts_->answerAlert(kAlertFirstButtonReturn, false, "another note");
  settle(editor);
  EXPECT_TRUE(editor.paperclips()->_items.empty());
  EXPECT_FALSE(editor.dirty());
  ASSERT_EQ(alerts_->shownAlerts().size(), 1u);
  EXPECT_TRUE(alerts_->shownAlerts()[0].informative.contains("Late.png"));
}

}  // namespace
}  // namespace brimwald::test
