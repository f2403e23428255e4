// Launch with a store that cannot be written: a full disk (the process may write no file past
// a small size, so that the kernel refuses the room a store write needs, as a full disk does)
// or a notes folder that cannot be written (made immutable). The window opens with a banner
// that says why, every note reads, nothing can be edited or made, and once the condition goes
// the next retry lifts the banner and editing saves again, without a restart. A read-only
// notes folder that holds the write-ahead log of a writer that crashed opens alike, with the
// saves that are only in the log. A damaged store still says that it is damaged.
#include "AppTestSupport.h"

#include "editor/AttachmentStrip.h"
#include "editor/NoteInfoViewController.h"
#include "editor/PhotoViewController.h"
#include "kit/Palette.h"
#include "store/Identifiers.h"
#include "store/SaveRequest.h"
#include "support/CrashedStoreWriter.h"
#include "support/ReadOnlyFolder.h"
#include "tags/TagViewController.h"
#include "viewer/SourceViewController.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QProcess>
#include <QRandomGenerator>
#include <QTextEdit>
#include <QTreeView>

#include <csignal>
#include <sys/resource.h>

namespace brimwald::test {
namespace {

// A condition of the file system that stops the store from being written while it lasts.
class Condition {
 public:
  virtual ~Condition() = default;
  // False (with the reason) where this machine cannot make the condition.
  virtual bool apply(const NoteManager& store, QString& reason) = 0;
  virtual void undo() = 0;
};

// The process may write no file past 64 KiB: the room a store write asks for is refused as
// on a full disk (EFBIG rather than ENOSPC, taken alike).
class FileSizeLimit final : public Condition {
 public:
  ~FileSizeLimit() override { undo(); }
  bool apply(const NoteManager&, QString& reason) override {
    if (::getrlimit(RLIMIT_FSIZE, &previous_) != 0) {
      reason = QStringLiteral("getrlimit failed");
      return false;
    }
    rlimit limited = previous_;
    limited.rlim_cur = 64 * 1024;
    // The kernel signals a write past the limit; the process takes it as the write's error.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
      reason = QStringLiteral("setrlimit failed");
      return false;
    }
    applied_ = true;
    return true;
  }
  void undo() override {
    if (!applied_) return;
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
    applied_ = false;
  }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = SIG_DFL;
  bool applied_ = false;
};

// The notes folder made immutable: root cannot write it either.
class ImmutableFolder final : public Condition {
 public:
  ~ImmutableFolder() override { undo(); }
  bool apply(const NoteManager& store, QString& reason) override {
    folder_ = store.databaseBundleURL();
    QProcess chattr;
    chattr.start(QStringLiteral("chattr"), {QStringLiteral("+i"), folder_});
    if (!chattr.waitForFinished(60000) || chattr.exitStatus() != QProcess::NormalExit || chattr.exitCode() != 0) {
      reason = QStringLiteral("chattr +i is not available or refused here (%1)")
                   .arg(QString::fromLocal8Bit(chattr.readAllStandardError()).trimmed());
      return false;
    }
    applied_ = true;
    return true;
  }
  void undo() override {
    if (!applied_) return;
    QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), folder_});
    applied_ = false;
  }

 private:
  QString folder_;
  bool applied_ = false;
};

const QString kWelcome = QString::fromLatin1(HardcodedNoteIdentifiers::welcomeBenefits);

class UnwritableStoreTest : public AppFixture {
 protected:
  ViewerWindowController* viewer() {
    const auto& viewers = app_->viewerWindowControllers();
    return viewers.empty() ? nullptr : viewers.front();
  }
  QLabel* banner() {
    ViewerWindowController* window = viewer();
    return window ? window->window()->findChild<QLabel*>(QStringLiteral("storeWriteBanner")) : nullptr;
  }

  // The whole story for one condition: launch while it lasts, then without it.
  void launchWhile(Condition& condition, const QString& sentence) {
    makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
    QString welcomeText;
    {
      NoteManager reader(root_);
      ASSERT_TRUE(reader.connectToDatabase(QString::fromLatin1(kPassword)));
      const auto note = reader.noteWithIdentifier(kWelcome);
      ASSERT_TRUE(note.has_value());
      welcomeText = note->searchable;
    }
    QString reason;
    if (!condition.apply(*store_, reason)) GTEST_SKIP() << reason.toStdString();

    AppDelegate& app = launch();
    EXPECT_EQ(exits_, 0);
    EXPECT_TRUE(modal_->shownAlerts().empty());
    ASSERT_TRUE(store_->isOpen());
    EXPECT_TRUE(store_->isReadOnly());
    ViewerWindowController* window = viewer();
    ASSERT_NE(window, nullptr);
    ASSERT_NE(banner(), nullptr);
    EXPECT_TRUE(banner()->isVisible());
    EXPECT_EQ(banner()->text(), sentence);

    // Every note reads.
    ASSERT_TRUE(QTest::qWaitFor([&] { return listedNotes(window) == 2; }, 20000));
    selectNotes(window, {kWelcome});
    NoteViewController* editor = editorOf(window);
    ASSERT_NE(editor, nullptr);
    ASSERT_EQ(editor->representedNoteIdentifier(), kWelcome);
    QTextEdit* text = editor->contentTextView();
    const QString shown = text->toPlainText();
    EXPECT_FALSE(shown.isEmpty());
    EXPECT_TRUE(welcomeText.contains(shown.simplified().left(10))) << shown.left(40).toStdString();
    saveScreenshot(window->window(), QStringLiteral("unwritable-store"));

    // Nothing can be typed or made: the editor is read-only and New Note is off.
    EXPECT_TRUE(text->isReadOnly());
    text->setFocus();
    QTest::keyClicks(text, QStringLiteral("typed while read-only"));
    EXPECT_EQ(text->toPlainText(), shown);
    EXPECT_FALSE(editor->dirty());
    EXPECT_FALSE(app.commands().validate(QString::fromLatin1(AppCommands::newNote)).enabled);
    EXPECT_FALSE(app.commands().perform(QString::fromLatin1(AppCommands::newNote)));
    EXPECT_FALSE(app.commands().validate(QString::fromLatin1(ViewerCommandNames::newFolder)).enabled);
    auto* attach = editor->findChild<QAbstractButton*>(QStringLiteral("cameraButton"));
    ASSERT_NE(attach, nullptr);
    EXPECT_FALSE(attach->isEnabled());
    // The banner is a line above the window's panes, not a share of its height.
    EXPECT_LT(banner()->height(), window->window()->height() / 4);
    auto* newNoteButton = window->window()->findChild<QAbstractButton*>(QStringLiteral("newNoteButton"));
    ASSERT_NE(newNoteButton, nullptr);
    EXPECT_FALSE(newNoteButton->isEnabled());
    QTest::mouseClick(newNoteButton, Qt::LeftButton);
    EXPECT_EQ(editor->representedNoteIdentifier(), kWelcome);
    EXPECT_EQ(listedNotes(window), 2);

    // The retries wait tens of seconds between them; nothing changes while the store stays unwritable.
    QTimer* retry = app.storeWriteRetryTimer();
    ASSERT_NE(retry, nullptr);
    EXPECT_TRUE(retry->isActive());
    EXPECT_EQ(retry->interval(), AppDelegate::kStoreWriteRetryMs);
    EXPECT_GE(retry->interval(), 10000);
    app.retryWritingStore();
    EXPECT_TRUE(store_->isReadOnly());
    EXPECT_TRUE(banner()->isVisible());

    // The condition goes; the timer's next round finds the store writable.
    condition.undo();
    retry->start(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store_->isReadOnly(); }, 20000));
    EXPECT_FALSE(retry->isActive());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !banner()->isVisible(); }, 5000));
    EXPECT_FALSE(text->isReadOnly());
    EXPECT_TRUE(app.commands().validate(QString::fromLatin1(AppCommands::newNote)).enabled);
    EXPECT_TRUE(newNoteButton->isEnabled());
    EXPECT_TRUE(attach->isEnabled());

    // Editing works and saves.
    QTextCursor cursor(text->document());
    cursor.insertText(QStringLiteral("Typed once it could write. "));
    EXPECT_TRUE(editor->dirty());
    app.saveAllOpenNotes();
    EXPECT_FALSE(editor->dirty());
    NoteManager reader(root_);
    ASSERT_TRUE(reader.connectToDatabase(QString::fromLatin1(kPassword)));
    const auto saved = reader.noteWithIdentifier(kWelcome);
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->searchable.startsWith(QStringLiteral("Typed once it could write. ")));
  }
};

TEST_F(UnwritableStoreTest, AFullDiskOpensTheStoreForReadingUntilThereIsRoom) {
  FileSizeLimit condition;
  launchWhile(condition, QStringLiteral("The disk is full: Brimwald cannot save until space is freed"));
}

TEST_F(UnwritableStoreTest, AReadOnlyNotesFolderOpensTheStoreForReadingUntilItCanWrite) {
  ImmutableFolder condition;
  launchWhile(condition,
              QStringLiteral("The notes folder is read-only: Brimwald cannot save until it can write there"));
}

// A writer crashed with its last saves only in the log beside the store, and then the notes
// folder became read-only (a disk remounted read-only after errors, say): the window opens for
// reading with its banner, lists those saves, and once the folder can be written nothing is
// lost and editing saves again.
TEST_F(UnwritableStoreTest, AReadOnlyNotesFolderHoldingTheLogOfACrashOpensForReading) {
  makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
  constexpr int kSaves = 3;
  QString why;
  ASSERT_TRUE(crashWhileWriting(QStringLiteral(BRIMWALD_STORE_CRASH_WRITER), root_, QString::fromLatin1(kPassword),
                                kSaves, why))
      << why.toStdString();
  ASSERT_GT(QFileInfo(store_->realmStoreURL() + QStringLiteral("-wal")).size(), 0);
  ReadOnlyFolder condition;
  QString reason;
  if (!condition.apply(store_->databaseBundleURL(), reason)) GTEST_SKIP() << reason.toStdString();

  AppDelegate& app = launch();
  EXPECT_EQ(exits_, 0);
  EXPECT_TRUE(modal_->shownAlerts().empty());
  ASSERT_TRUE(store_->isOpen());
  EXPECT_TRUE(store_->isReadOnly());
  ViewerWindowController* window = viewer();
  ASSERT_NE(window, nullptr);
  ASSERT_NE(banner(), nullptr);
  EXPECT_TRUE(banner()->isVisible());
  EXPECT_EQ(banner()->text(),
            QStringLiteral("The notes folder is read-only: Brimwald cannot save until it can write there"));
  // The welcome notes and the three notes that are only in the log.
  ASSERT_TRUE(QTest::qWaitFor([&] { return listedNotes(window) == 2 + kSaves; }, 20000)) << listedNotes(window);
  saveScreenshot(window->window(), QStringLiteral("read-only-folder-with-crash-log"));
  selectNotes(window, {kWelcome});
  NoteViewController* editor = editorOf(window);
  ASSERT_NE(editor, nullptr);
  QTextEdit* text = editor->contentTextView();
  EXPECT_TRUE(text->isReadOnly());
  EXPECT_FALSE(app.commands().validate(QString::fromLatin1(AppCommands::newNote)).enabled);

  condition.undo();
  QTimer* retry = app.storeWriteRetryTimer();
  ASSERT_NE(retry, nullptr);
  retry->start(1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !store_->isReadOnly(); }, 20000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !banner()->isVisible(); }, 5000));
  EXPECT_FALSE(text->isReadOnly());
  QTextCursor cursor(text->document());
  cursor.insertText(QStringLiteral("Typed once it could write. "));
  app.saveAllOpenNotes();
  EXPECT_FALSE(editor->dirty());
  EXPECT_EQ(listedNotes(window), 2 + kSaves);

  NoteManager reader(root_);
  ASSERT_TRUE(reader.connectToDatabase(QString::fromLatin1(kPassword)));
  const auto saved = reader.noteWithIdentifier(kWelcome);
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->searchable.startsWith(QStringLiteral("Typed once it could write. ")));
  for (int save = 0; save < kSaves; ++save) {
    const auto note = reader.noteWithIdentifier(crashWriterNoteIdentifier(save));
    ASSERT_TRUE(note.has_value()) << save;
    EXPECT_EQ(note->summary, QStringLiteral("save %1").arg(save));
  }
}

// Every way in through the real windows that would change the note or the store is off while
// the store cannot be written, so that nothing the user does there is lost on a save that
// must fail: the Info popover's folder, dates and Delete Note, pictures dropped on the text,
// the attachment viewer's Delete, a folder's name edited in place, and the tag browser's Edit.
TEST_F(UnwritableStoreTest, NothingThatCouldNotBeSavedCanBeEnteredThroughTheWindows) {
  makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
  {
    // A picture attachment on the welcome note, saved while the store could still write.
    NoteManager writer(root_);
    ASSERT_TRUE(writer.connectToDatabase(QString::fromLatin1(kPassword)));
    std::optional<Note> note = writer.noteWithIdentifier(kWelcome);
    const auto content = writer.contentDataForNote(kWelcome);
    ASSERT_TRUE(note.has_value());
    ASSERT_TRUE(content.has_value());
    note->rowId = 0;
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(QColor(40, 120, 60));
    QByteArray png;
    QBuffer buffer(&png);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
    ASSERT_TRUE(picture.save(&buffer, "PNG"));
    auto clips = std::make_shared<Paperclips>();
    clips->_items.push_back(Paperclip(newIdentifier(IdentifierPrefixes::attachment), QStringLiteral("Garden.png"),
                                      QStringLiteral("public.png"), png, png, png, PaperclipStatus::new_));
    SaveRequest request;
    request.append(SaveTransaction(
        SaveTransactionType::updateNotePackage,
        std::make_shared<NotePackage>(*note, content->contentIdentifier, content->data, clips,
                                      std::make_shared<TagAssignmentLog>())));
    ASSERT_TRUE(writer.saveRequest(request));
    ASSERT_EQ(writer.attachmentIdentifiersForNote(kWelcome).size(), 1u);
  }
  FileSizeLimit condition;
  QString reason;
  if (!condition.apply(*store_, reason)) GTEST_SKIP() << reason.toStdString();
  AppDelegate& app = launch();
  ASSERT_TRUE(store_->isReadOnly());
  ViewerWindowController* window = viewer();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return listedNotes(window) == 2; }, 20000));
  selectNotes(window, {kWelcome});
  NoteViewController* editor = editorOf(window);
  ASSERT_NE(editor, nullptr);
  ASSERT_EQ(editor->representedNoteIdentifier(), kWelcome);
  ASSERT_EQ(editor->paperclips()->visibleCount(), 1);
  // The header's Place, Attach and Font are off and look it: none draws the full orange that
  // Info, which stays on, draws.
  const auto orangePixels = [](QWidget* button) {
    const QImage image = button->grab().toImage();
    const QColor orange = Palette::brandOrangeColor();
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        count += std::abs(c.red() - orange.red()) + std::abs(c.green() - orange.green()) +
                     std::abs(c.blue() - orange.blue()) < 30;
      }
    }
    return count;
  };
  auto* infoButton = editor->findChild<QAbstractButton*>(QStringLiteral("infoButton"));
  ASSERT_NE(infoButton, nullptr);
  EXPECT_GT(orangePixels(infoButton), 0);
  for (const char* name : {"locationButton", "cameraButton", "fontButton"}) {
    auto* button = editor->findChild<QAbstractButton*>(QString::fromLatin1(name));
    ASSERT_NE(button, nullptr) << name;
    EXPECT_FALSE(button->isEnabled()) << name;
    EXPECT_EQ(orangePixels(button), 0) << name;
  }
  const double created = editor->dateCreated();
  const QString folder = editor->folderIdentifier();

  // The Info popover shows the values, and none of its controls takes a change.
  editor->noteInfoAction();
  NoteInfoViewController* info = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (auto* found = top->findChild<NoteInfoViewController*>(); found && top->isVisible()) info = found;
  }
  ASSERT_NE(info, nullptr);
  EXPECT_FALSE(info->dateCreatedPicker()->isEnabled());
  EXPECT_FALSE(info->dateEditedPicker()->isEnabled());
  EXPECT_FALSE(info->folderButton()->isEnabled());
  EXPECT_FALSE(info->deleteButton()->isEnabled());
  EXPECT_FALSE(info->wordCountTextField()->text().isEmpty());
  info->dateCreatedPicker()->setFocus();
  QTest::keyClick(info->dateCreatedPicker(), Qt::Key_Up);
  QTest::mouseClick(info->deleteButton(), Qt::LeftButton);
  EXPECT_EQ(editor->dateCreated(), created);
  EXPECT_EQ(editor->folderIdentifier(), folder);
  EXPECT_FALSE(editor->dirty());
  info->window()->close();

  // Pictures dropped on the text, as a file and as image data, are refused at the door.
  QWidget* text = editor->contentTextView()->viewport();
  QWindow* handle = window->window()->windowHandle();
  ASSERT_NE(handle, nullptr);
  QImage image(40, 30, QImage::Format_RGB32);
  image.fill(Qt::red);
  const QString file = dir_.path() + QStringLiteral("/Dropped.png");
  ASSERT_TRUE(image.save(file));
  QMimeData asFile;
  asFile.setUrls({QUrl::fromLocalFile(file)});
  QMimeData asImage;
  asImage.setImageData(image);
  for (QMimeData* data : {&asFile, &asImage}) {
    const QPoint at = text->mapTo(window->window(), text->rect().center());
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QGuiApplication::sendEvent(handle, &enter);
    EXPECT_FALSE(enter.isAccepted());
    QDropEvent dropped(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QGuiApplication::sendEvent(handle, &dropped);
    EXPECT_FALSE(dropped.isAccepted());
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(editor->paperclips()->_items.size(), 1u);
  EXPECT_FALSE(editor->dirty());

  // The attachment viewer shows the picture; its Delete is off, and the Delete key does nothing.
  auto* strip = editor->findChild<SlideCollectionView*>(QStringLiteral("attachmentStrip"));
  ASSERT_NE(strip, nullptr);
  QTest::mouseClick(strip->viewport(), Qt::LeftButton, {}, strip->visualRect(strip->model()->index(0, 0)).center());
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.photoWindow() != nullptr; }, 5000));
  auto* viewerContent = app.photoWindow()->findChild<PhotoViewController*>();
  ASSERT_NE(viewerContent, nullptr);
  auto* trash = viewerContent->findChild<QAbstractButton*>(QStringLiteral("trashButton"));
  ASSERT_NE(trash, nullptr);
  EXPECT_FALSE(trash->isEnabled());
  viewerContent->deleteKeyPressed();
  EXPECT_FALSE(viewerContent->removalPending());
  EXPECT_EQ(editor->paperclips()->visibleCount(), 1);
  EXPECT_FALSE(editor->dirty());
  app.closePhotoViewer();

  // A folder's name is not edited in place: a double click opens no field.
  WindowController* controller = controllerOf(window);
  ASSERT_NE(controller, nullptr);
  QTreeView* outline = controller->sourceViewController()->outlineView();
  const QModelIndex unfiled = controller->sourceViewController()->model().indexForIdentifier(
      QString::fromLatin1(HardcodedFolderIdentifiers::unfiled));
  ASSERT_TRUE(unfiled.isValid());
  ASSERT_TRUE(unfiled.flags().testFlag(Qt::ItemIsEditable));
  outline->setCurrentIndex(unfiled);
  const QPoint row = outline->visualRect(unfiled).center();
  QTest::mouseDClick(outline->viewport(), Qt::LeftButton, {}, row);
  EXPECT_EQ(outline->findChild<QLineEdit*>(), nullptr);
  // Nor through the folder menu's Rename.
  outline->setCurrentIndex(unfiled);
  controller->sourceViewController()->editSelectedFolderName();
  EXPECT_EQ(outline->findChild<QLineEdit*>(), nullptr);

  // The tag browser filters the list; its Edit (rename and delete tags) is off.
  auto* filterByTag = window->window()->findChild<QAbstractButton*>(QStringLiteral("filterByTagButton"));
  ASSERT_NE(filterByTag, nullptr);
  filterByTag->click();
  TagViewController* tags = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* found = top->findChild<TagViewController*>(); found && top->isVisible()) tags = found;
    }
    return tags != nullptr;
  }, 5000));
  EXPECT_FALSE(tags->editButton()->isEnabled());
  EXPECT_TRUE(tags->isEnabled());
  saveScreenshot(tags->window(), QStringLiteral("unwritable-store-tag-browser"));
  tags->window()->close();

  // Nothing reached the store.
  condition.undo();
  NoteManager reader(root_);
  ASSERT_TRUE(reader.connectToDatabase(QString::fromLatin1(kPassword)));
  EXPECT_EQ(reader.attachmentIdentifiersForNote(kWelcome).size(), 1u);
  const std::optional<Note> stored = reader.noteWithIdentifier(kWelcome);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->dateCreated, created);
}

// Damage stays damage: a folder that cannot be written does not turn it into a read-only store.
// A text the store cannot compress below the limit of a FileSizeLimit: letters drawn at random.
QString incompressibleText(int length) {
  QRandomGenerator random(65);
  QString text;
  text.reserve(length);
  for (int i = 0; i < length; ++i) text += (i % 9 == 8) ? QChar(u' ') : QChar(u'a' + random.bounded(26));
  return text;
}

// The disk fills up while the store is open and a note is being edited in the viewer window:
// the save fails, the banner says why at once, and quitting asks instead of dropping the text.
// Cancel keeps the application and the text, Retry once there is room saves and quits, Quit
// Anyway quits without the edits.
TEST_F(UnwritableStoreTest, QuittingWithAMainWindowEditThatCannotBeSavedAsks) {
  const QString typed = QStringLiteral("A line typed on a full disk. ");
  const struct {
    const char* name;
    std::vector<int> whileFull;  // the answers while the disk is full
    std::vector<int> onceRoom;   // the answers once there is room again
    bool quits;
    bool saved;
  } cases[] = {
      {"cancel keeps the application and the text", {kAlertThirdButtonReturn}, {}, false, false},
      {"retry while full asks again", {kAlertFirstButtonReturn, kAlertThirdButtonReturn}, {}, false, false},
      {"retry once there is room saves and quits", {kAlertThirdButtonReturn}, {kAlertFirstButtonReturn}, true, true},
      {"quit anyway quits without the edits", {kAlertSecondButtonReturn}, {}, true, false},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      TearDown();
      SetUp();
    }
    first = false;
    makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
    AppDelegate& app = launch();
    ASSERT_FALSE(store_->isReadOnly());
    ViewerWindowController* window = viewer();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return listedNotes(window) == 2; }, 20000));
    selectNotes(window, {kWelcome});
    NoteViewController* editor = editorOf(window);
    ASSERT_NE(editor, nullptr);
    ASSERT_EQ(editor->representedNoteIdentifier(), kWelcome);
    const QString original = store_->noteWithIdentifier(kWelcome)->searchable;
    ASSERT_FALSE(banner()->isVisible());

    FileSizeLimit full;
    QString reason;
    if (!full.apply(*store_, reason)) GTEST_SKIP() << reason.toStdString();
    QTextEdit* text = editor->contentTextView();
    text->setFocus();
    text->moveCursor(QTextCursor::Start);
    QTest::keyClicks(text, typed);
    // More than the disk has room for.
    text->textCursor().insertText(incompressibleText(200 * 1024));
    ASSERT_TRUE(editor->dirty());
    const QString shown = text->toPlainText();

    // The save fails, and the window says why at once.
    EXPECT_TRUE(editor->saveNote().failed());
    EXPECT_TRUE(store_->isReadOnly());
    EXPECT_TRUE(banner()->isVisible());
    EXPECT_EQ(banner()->text(), QStringLiteral("The disk is full: Brimwald cannot save until space is freed"));
    EXPECT_TRUE(app.storeWriteRetryTimer()->isActive());
    EXPECT_TRUE(editor->dirty());

    for (int answer : c.whileFull) modal_->answerAlert(answer, false, QStringLiteral("could not be saved"));
    bool quit = app.requestQuit();
    EXPECT_EQ(modal_->pendingAnswers(), 0);
    if (!c.onceRoom.empty()) {
      EXPECT_FALSE(quit);
      full.undo();
      for (int answer : c.onceRoom) modal_->answerAlert(answer, false, QStringLiteral("could not be saved"));
      quit = app.requestQuit();
      EXPECT_EQ(modal_->pendingAnswers(), 0);
    }
    EXPECT_EQ(quit, c.quits);
    EXPECT_EQ(exits_, c.quits ? 1 : 0);
    EXPECT_EQ(modal_->shownAlerts().size(), c.whileFull.size() + c.onceRoom.size());
    for (const Alert& alert : modal_->shownAlerts()) {
      EXPECT_EQ(alert.buttons, (QStringList{QStringLiteral("Retry"), QStringLiteral("Quit Anyway"), QStringLiteral("Cancel")}));
      EXPECT_TRUE(alert.message.contains(typed.trimmed())) << alert.message.toStdString();
      EXPECT_TRUE(alert.informative.startsWith(QStringLiteral("The disk is full."))) << alert.informative.toStdString();
    }
    if (!c.quits) {
      // The application stays with the text, unsaved, in the window.
      EXPECT_FALSE(app.isTerminating());
      EXPECT_TRUE(window->window()->isVisible());
      EXPECT_EQ(text->toPlainText(), shown);
      EXPECT_TRUE(editor->dirty());
    }
    full.undo();
    NoteManager reader(root_);
    ASSERT_TRUE(reader.connectToDatabase(QString::fromLatin1(kPassword)));
    const auto stored = reader.noteWithIdentifier(kWelcome);
    ASSERT_TRUE(stored.has_value());
    if (c.saved) {
      EXPECT_TRUE(stored->searchable.startsWith(typed.trimmed())) << stored->searchable.left(60).toStdString();
    } else {
      EXPECT_EQ(stored->searchable, original);
    }
    if (!c.quits) {
      // Once there is room the application's next retry lets the note be saved.
      app.retryWritingStore();
      EXPECT_FALSE(store_->isReadOnly());
      EXPECT_FALSE(editor->saveNote().failed());
      EXPECT_FALSE(editor->dirty());
      EXPECT_TRUE(store_->noteWithIdentifier(kWelcome)->searchable.startsWith(typed.trimmed()));
    }
  }
}

TEST_F(UnwritableStoreTest, ADamagedStoreInAReadOnlyFolderStillSaysItIsDamaged) {
  makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
  {
    QFile file(store_->realmStoreURL());
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.seek(8192));
    ASSERT_EQ(file.write(QByteArray(4096, '\x5a')), 4096);
    ASSERT_TRUE(file.seek(0));
    ASSERT_EQ(file.write(QByteArray(4096, '\x5a')), 4096);
  }
  ImmutableFolder condition;
  QString reason;
  if (!condition.apply(*store_, reason)) GTEST_SKIP() << reason.toStdString();
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("cannot be opened"));
  AppDelegate& app = launch();
  EXPECT_EQ(exits_, 1);
  EXPECT_FALSE(store_->isOpen());
  EXPECT_TRUE(app.viewerWindowControllers().empty());
  ASSERT_EQ(modal_->shownAlerts().size(), 1u);
  EXPECT_EQ(modal_->shownAlerts().front().message, QStringLiteral("The notes store cannot be opened."));
}

}  // namespace
}  // namespace brimwald::test
