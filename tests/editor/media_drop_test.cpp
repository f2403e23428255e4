// Drops onto the note's text view: pictures, files, and promised files written later.

#include "AttachmentTestSupport.h"

#include "editor/MediaDropHandler.h"

#include <QBuffer>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>

namespace brimwald::test {
namespace {

// Writes the named files with the given bytes when told; files may be left open (unfinished).
class ScriptedPayload final : public DropPayload {
 public:
  // With writeAtOnce, each name is finished inside writeFiles, before that call returns. Without
  // it, writeFiles only notes the folder and the test drives begin, finish and sayWritten by hand,
  // so that a file can stay half written while checks run.
  explicit ScriptedPayload(QStringList names, bool writeAtOnce) : names_(std::move(names)), atOnce_(writeAtOnce) {}
  QStringList promisedFileNames() const override { return names_; }
  bool namesItsFiles() const override { return !names_.isEmpty(); }
  // The source's word that it wrote its files.
  void sayWritten() { answer(Answer::written); }
  // begin and finish build their paths from the folder noted here, so a test calls them only after
  // performPromisedDrop has handed the payload its folder.
  void writeFiles(const QString& folder) override {
    folder_ = folder;
    if (atOnce_) {
      for (const QString& name : names_) finish(name);
    }
  }
  // Begins a file and leaves it open.
  void begin(const QString& name) {
    auto file = std::make_unique<QFile>(folder_ + "/" + name);
    ASSERT_TRUE(file->open(QIODevice::WriteOnly));
    file->write("first half ");
    file->flush();
    open_[name] = std::move(file);
  }
  void finish(const QString& name) {
    // A file begun earlier goes on in its open handle; one not begun gets both halves here. Either
    // way it ends as "first half second half".
    if (!open_.count(name)) begin(name);
    open_[name]->write("second half");
    open_[name]->close();
    open_.erase(name);
  }
  const QString& folder() const { return folder_; }

 private:
  QStringList names_;
  bool atOnce_;
  QString folder_;
  std::map<QString, std::unique_ptr<QFile>> open_;
};

// Records each add-media notification in posts_, so a test can check what a handler announced, and
// with which paths, whether or not an editor is there to import the files.
class MediaDropTest : public EditorFixture {
 protected:
  void SetUp() override {
    EditorFixture::SetUp();
    observer_ = NotificationCenter::defaultCenter().addObserver(kAddMediaNotification, [this](const Notification& n) {
      posts_.push_back({n.userInfo.value("ImageURLs").toStringList(), n.userInfo.value("MovieURLs").toStringList()});
    });
  }
  void TearDown() override {
    observer_ = {};
    EditorFixture::TearDown();
  }
  // Runs what other threads posted: waits for one task, then runs all that are due.
  void runPosted() {
    ASSERT_TRUE(queue_->waitForTask(5000));
    queue_->runPending();
  }
  QString path(const QString& name) const { return dir_.path() + "/" + name; }

  struct Post {
    QStringList images, movies;
  };
  std::vector<Post> posts_;
  ObserverToken observer_;
};

TEST_F(MediaDropTest, ADroppedPictureBecomesOneJpegAtThreeQuarters) {
  NoteViewController& editor = makeEditor();
  editor.show();
  QImage image(200, 120, QImage::Format_ARGB32);
  image.fill(QColor(30, 140, 90));
  auto* data = new QMimeData;
  data->setImageData(image);
  std::unique_ptr<QMimeData> owner(data);
  EXPECT_TRUE(editor.contentTextView()->dropHandler()->canTake(*data));
  EXPECT_TRUE(editor.contentTextView()->dropHandler()->performDrop(*data));
  ASSERT_EQ(posts_.size(), 1u);
  ASSERT_EQ(posts_[0].images.size(), 1);
  EXPECT_TRUE(posts_[0].movies.isEmpty());
  const QString jpeg = posts_[0].images[0];
  EXPECT_EQ(QFileInfo(jpeg).fileName(), "Image.jpg");
  EXPECT_EQ(QFileInfo(QFileInfo(jpeg).path()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
  QFile file(jpeg);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QByteArray expected;
  QBuffer buffer(&expected);
  buffer.open(QIODevice::WriteOnly);
  // The alpha channel is dropped before encoding at quality 75. The comparison is byte for byte,
  // so a different quality in the handler shows up here.
  image.convertToFormat(QImage::Format_RGB32).save(&buffer, "JPEG", 75);
  EXPECT_EQ(file.readAll(), expected);
  // The editor of that text view takes it.
  QElapsedTimer timer;
  timer.start();
  while (editor.attachmentImporter()->pendingBatches() > 0 && timer.elapsed() < 60'000) {
    // Only when nothing was due does the loop wait briefly for a task, so it neither spins nor
    // sleeps while work is queued.
    if (queue_->runPending() == 0) queue_->waitForTask(20);
  }
  queue_->runPending();
  ASSERT_EQ(editor.paperclips()->_items.size(), 1u);
  EXPECT_EQ(editor.paperclips()->_items[0].filename, "Image.jpg");
  EXPECT_EQ(editor.paperclips()->_items[0].type, TypeIdentifiers::jpeg);
}

TEST_F(MediaDropTest, FileDropsPostOnlyPicturesAndMovies) {
  NoteViewController& editor = makeEditor();
  MediaDropHandler& handler = *editor.contentTextView()->dropHandler();
  const QString text = writeBytes(path("notes.txt"), "hello");
  const QString movie = writeSparse(path("clip.mp4"), 100);
  QMimeData mixed;
  mixed.setUrls({QUrl::fromLocalFile(text), QUrl::fromLocalFile(movie)});
  EXPECT_TRUE(handler.canTake(mixed));
  EXPECT_TRUE(handler.performDrop(mixed));
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_TRUE(posts_[0].images.isEmpty());
  EXPECT_EQ(posts_[0].movies, QStringList{movie});

  QMimeData onlyText;
  onlyText.setUrls({QUrl::fromLocalFile(text)});
  EXPECT_FALSE(handler.canTake(onlyText));
  EXPECT_FALSE(handler.performDrop(onlyText));  // the standard drop takes it
  EXPECT_EQ(posts_.size(), 1u);
}

TEST_F(MediaDropTest, ACompletePromisePostsAtOnceWithoutASheet) {
  QWidget view;  // a text view without an editor: the posts are only recorded
  MediaDropHandler handler(&view);
  auto payload = std::make_shared<ScriptedPayload>(QStringList{"Photo.jpg", "Readme.txt", "Film.mov"}, true);
  ASSERT_TRUE(handler.performPromisedDrop(payload));
  while (posts_.empty()) runPosted();
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].images, QStringList{payload->folder() + "/Photo.jpg"});
  EXPECT_EQ(posts_[0].movies, QStringList{payload->folder() + "/Film.mov"});
  // Five seconds is past the two after which a pending promise shows its sheet, so a timer left
  // running would be seen here.
  advance(5);
  EXPECT_EQ(handler.downloadSheet(), nullptr);
  EXPECT_FALSE(handler.promisePending());
}

TEST_F(MediaDropTest, ASlowWriterIsPostedOnlyWhenComplete) {
  QWidget view;  // a text view without an editor: the posts are only recorded
  MediaDropHandler handler(&view);
  auto payload = std::make_shared<ScriptedPayload>(QStringList{"Photo.jpg"}, false);
  ASSERT_TRUE(handler.performPromisedDrop(payload));
  payload->begin("Photo.jpg");
  // An unrelated file finishing shows that the monitor has looked at the folder since.
  writeBytes(payload->folder() + "/other.txt", "x");
  // The task that ran may stem from the other file alone; Photo.jpg, still open, must neither be
  // posted nor end the promise.
  runPosted();
  EXPECT_TRUE(posts_.empty());
  EXPECT_TRUE(handler.promisePending());
  payload->finish("Photo.jpg");
  while (posts_.empty()) runPosted();
  EXPECT_EQ(posts_[0].images, QStringList{payload->folder() + "/Photo.jpg"});
}

TEST_F(MediaDropTest, TheDownloadSheetAfterTwoSecondsAndCancel) {
  QWidget view;
  view.resize(500, 300);
  view.show();
  MediaDropHandler handler(&view);
  {
    auto one = std::make_shared<ScriptedPayload>(QStringList{"Photo.jpg"}, false);
    ASSERT_TRUE(handler.performPromisedDrop(one));
    // 1.999 s leaves the sheet hidden and another 0.001 s reaches exactly 2 s, which pins the
    // delay from both sides.
    advance(1.999);
    EXPECT_EQ(handler.downloadSheet(), nullptr);
    advance(0.001);
    ASSERT_NE(handler.downloadSheet(), nullptr);
    EXPECT_EQ(handler.downloadSheet()->findChild<QLabel*>("downloadMessage")->text(), "Downloading file…");
    EXPECT_EQ(handler.downloadProgress()->maximum(), 0);  // spins
  }
  auto three = std::make_shared<ScriptedPayload>(QStringList{"a.jpg", "b.png", "c.mp4"}, false);
  ASSERT_TRUE(handler.performPromisedDrop(three));  // replaces the pending one
  advance(2);
  QPointer<QDialog> sheet = handler.downloadSheet();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->findChild<QLabel*>("downloadMessage")->text(), "Downloading files…");
  // With several names the bar counts files instead of spinning: the maximum is 3, and the value
  // goes from 0 to 1 once a.jpg is finished.
  EXPECT_EQ(handler.downloadProgress()->maximum(), 3);
  EXPECT_EQ(handler.downloadProgress()->value(), 0);
  three->finish("a.jpg");
  runPosted();
  EXPECT_EQ(handler.downloadProgress()->value(), 1);
  const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS");
  if (!folder.isEmpty()) sheet->grab().save(folder + "/download-sheet.png");

  QTest::mouseClick(sheet->findChild<QPushButton*>("downloadCancel"), Qt::LeftButton);
  EXPECT_FALSE(handler.promisePending());
  // Cancel removed the drop's folder, with the file written so far.
  EXPECT_FALSE(QFileInfo::exists(three->folder()));
  // After the cancel, both the queued tasks and a further five seconds are run, so that a late
  // post or timer of the dropped promise would show up.
  queue_->runPending();
  advance(5);
  EXPECT_TRUE(posts_.empty());
}

TEST_F(MediaDropTest, PromisedNamesAreReducedToCheckedBaseNames) {
  struct Case {
    QString offered, taken;
  };
  // 251 letters plus the 4 characters of ".jpg" are taken unchanged; the case with a "b" in front
  // has 256 bytes and gives an empty name.
  const QString longest = QString(251, u'a') + ".jpg";  // 255 bytes
  // 125 letters of two bytes each plus 4 make 254. One more such letter gives 256 bytes and is
  // refused, although the name has only 130 characters: the limit counts UTF-8 bytes.
  const QString accented = QString(125, QChar(0xe9)) + ".jpg";  // 254 bytes in UTF-8
  // The part after the last slash is kept. An empty result means the name is refused: nothing
  // after the slash, a dot name, a NUL inside, or too many bytes. Names that are too long are not
  // cut short.
  for (const Case& c : {Case{"../../x.jpg", "x.jpg"}, Case{"/etc/Photo.png", "Photo.png"}, Case{"Trip.mov", "Trip.mov"},
                        Case{"..", ""}, Case{".", ""}, Case{"", ""}, Case{"dir/", ""},
                        Case{QString::fromUtf8("a\0b.jpg", 7), ""}, Case{longest, longest},
                        Case{"b" + longest, ""}, Case{accented, accented}, Case{QChar(0xe9) + accented, ""}}) {
    SCOPED_TRACE(c.offered.toStdString());
    EXPECT_EQ(MediaDropHandler::promisedFileName(c.offered), c.taken);
  }
}

TEST_F(MediaDropTest, ALinkInPlaceOfAPromisedFileNeverCounts) {
  QWidget view;
  view.resize(500, 300);
  view.show();
  MediaDropHandler handler(&view);
  auto payload = std::make_shared<ScriptedPayload>(QStringList{"Photo.jpg", "Other.jpg"}, false);
  ASSERT_TRUE(handler.performPromisedDrop(payload));
  advance(2);
  ASSERT_NE(handler.downloadProgress(), nullptr);
  // A link to a picture elsewhere, moved in under the promised name.
  const QString elsewhere = writeBytes(path("elsewhere.jpg"), "not from the source");
  // The link is made under another name and then renamed, so the promised name appears in the
  // folder in one step, already as a link.
  ASSERT_TRUE(QFile::link(elsewhere, payload->folder() + "/.link"));
  ASSERT_TRUE(QFile::rename(payload->folder() + "/.link", payload->folder() + "/Photo.jpg"));
  payload->finish("Other.jpg");
  while (posts_.empty() && handler.downloadProgress()->value() < 1) runPosted();
  EXPECT_TRUE(posts_.empty());
  EXPECT_TRUE(handler.promisePending());
  // The 1 stands for Other.jpg alone; counting the link would give 2 and complete the promise.
  EXPECT_EQ(handler.downloadProgress()->value(), 1);
}

// A source that does not name its files (an archive manager): its pictures and movies count once
// it said it wrote them, links and other files never.
TEST_F(MediaDropTest, AnUnnamedPromiseTakesThePicturesAndMoviesWritten) {
  QWidget view;
  MediaDropHandler handler(&view);
  auto payload = std::make_shared<ScriptedPayload>(QStringList{}, false);
  ASSERT_TRUE(handler.performPromisedDrop(payload));
  const QString elsewhere = writeBytes(path("elsewhere.jpg"), "not from the source");
  ASSERT_TRUE(QFile::link(elsewhere, payload->folder() + "/.link"));
  ASSERT_TRUE(QFile::rename(payload->folder() + "/.link", payload->folder() + "/Link.jpg"));
  payload->finish("notes.txt");
  payload->finish("Real.png");
  payload->begin("Film.mov");
  // The source's word comes while Film.mov is open, so it does not end the promise by itself: the
  // post needs both the word and the closing of the last movie.
  payload->sayWritten();
  EXPECT_TRUE(posts_.empty());  // the movie is still being written
  payload->finish("Film.mov");
  while (posts_.empty()) runPosted();
  // Link.jpg is left out although its name is a picture's, and notes.txt because it is neither
  // picture nor movie.
  EXPECT_EQ(posts_[0].images, QStringList{payload->folder() + "/Real.png"});
  EXPECT_EQ(posts_[0].movies, QStringList{payload->folder() + "/Film.mov"});
  EXPECT_FALSE(handler.promisePending());
}

TEST_F(MediaDropTest, AnUnnamedPromiseFloodedWithFilesEndsAndTellsTheUser) {
  QWidget view;
  MediaDropHandler handler(&view);
  auto payload = std::make_shared<ScriptedPayload>(QStringList{}, false);
  ASSERT_TRUE(handler.performPromisedDrop(payload));
  // The files go 40 past the limit, all complete and with distinct picture names, so it is their
  // number that ends the promise.
  for (int i = 0; i < MediaDropHandler::kMaxUnnamedFiles + 40; ++i) payload->finish(QString("Frame %1.jpg").arg(i));
  // The answer is set up first because the alert appears during sayWritten; the checks right after
  // that call already find it shown.
  alerts_->answerAlert(kAlertFirstButtonReturn, false, "could not be received");
  payload->sayWritten();
  ASSERT_EQ(alerts_->shownAlerts().size(), 1u);
  EXPECT_TRUE(alerts_->shownAlerts()[0].informative.contains("more files")) << alerts_->shownAlerts()[0].informative.toStdString();
  EXPECT_FALSE(handler.promisePending());
  // The pictures within the limit are not posted either: a flooded drop yields nothing.
  EXPECT_TRUE(posts_.empty());
}

}  // namespace
}  // namespace brimwald::test
