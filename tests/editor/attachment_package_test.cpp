// Package folders as attachments: an ".rtfd" with nested folders chosen in the panel is kept as
// one archive, stored, read back without bytes and saved from the viewer as the same folder.

#include "AttachmentTestSupport.h"

#include "editor/PhotoWindowController.h"
#include "richtext/FolderArchive.h"

#include <QDirIterator>
#include <QtEndian>

namespace brimwald::test {
namespace {

// Every file and folder under root, relative, with the bytes of the files.
QMap<QString, QByteArray> tree(const QString& root) {
  // The map sorts by relative path, so two trees compare equal whatever order the directory
  // iterator yields.
  QMap<QString, QByteArray> result;
  // Hidden and system entries are listed too, so a stray dot file in a saved folder makes the
  // comparison fail.
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString relative = QDir(root).relativeFilePath(path);
    if (QFileInfo(path).isDir()) {
      // The trailing slash and the marker let an empty folder count, and keep a folder from
      // matching a file of the same name.
      result.insert(relative + "/", "<folder>");
    } else {
      QFile file(path);
      EXPECT_TRUE(file.open(QIODevice::ReadOnly));
      result.insert(relative, file.readAll());
    }
  }
  return result;
}

class AttachmentPackageTest : public EditorFixture {
 protected:
  void TearDown() override {
    // The window goes before the base class tears down, because it was given *defaults_ and may
    // hold a loader that reaches store_. If the window is already gone, the QPointer is null and
    // the delete does nothing.
    delete window_.data();
    EditorFixture::TearDown();
  }
  QString path(const QString& name) const { return dir_.path() + "/" + name; }
  // Drives an import to its end by alternating between the task queue and the event loop. After 30
  // seconds the loop gives up, so a stuck import fails the expectation below instead of hanging
  // the test. The last runPending() picks up tasks queued by the final round of events.
  void settle(NoteViewController& editor) {
    QElapsedTimer timer;
    timer.start();
    while (editor.attachmentImporter()->pendingBatches() > 0 && timer.elapsed() < 30'000) {
      // Waits only when nothing was ready to run, which keeps the loop from spinning.
      if (queue_->runPending() == 0) queue_->waitForTask(20);
      QCoreApplication::processEvents();
    }
    EXPECT_EQ(editor.attachmentImporter()->pendingBatches(), 0);
    queue_->runPending();
  }
  // Call it once per test: window_ holds a single window, and TearDown deletes just that one. The
  // viewer returned belongs to the window, so the reference is good only while the window lives.
  PhotoViewController& open(std::shared_ptr<Paperclips> list, PhotoViewController::DataLoader loader = nullptr) {
    window_ = new PhotoWindowController;
    window_->showAttachments(std::move(list), 0, QRect(100, 100, 640, 480), *defaults_, std::move(loader),
                             [this] { window_->close(); });
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_));
    return *window_->viewController();
  }

  QPointer<PhotoWindowController> window_;
};

TEST_F(AttachmentPackageTest, ChosenRtfdWithASubfolderIsStoredAndSavedBackIdentical) {
  const QString package = path("Report.rtfd");
  ASSERT_TRUE(QDir().mkpath(package + "/Resources/Pictures"));
  writeBytes(package + "/TXT.rtf", "{\\rtf1\\ansi Report}");
  QByteArray binary;
  // The bytes run from 0 to 250 and start again, so zero bytes and line ends are among them; text
  // handling anywhere on the way would alter the file. 3000 bytes are 11 full rounds and 239 more,
  // ending with 238.
  for (int i = 0; i < 3000; ++i) binary.append(char(i % 251));
  writeBytes(package + "/Resources/Pictures/chart.bin", binary);
  writeBytes(package + "/Resources/readme.txt", "nested");
  const QString picture = writePicture(path("Beside.png"), Qt::blue);

  NoteViewController& editor = makeEditor();
  // The panel's answer is set before the signal that opens the panel. An ordinary picture goes
  // along to show that both kinds pass through one request in the order chosen.
  alerts_->answerOpenPanel({package, picture});
  emit editor.addAttachmentsRequested();
  settle(editor);
  ASSERT_EQ(editor.paperclips()->_items.size(), 2u);
  const Paperclip& clip = editor.paperclips()->_items[0];
  EXPECT_EQ(clip.filename, "Report.rtfd");
  EXPECT_EQ(clip.type, TypeIdentifiers::rtfd);
  ASSERT_TRUE(clip.data && clip.thumbnailData && clip.thumbnailLargeData);
  EXPECT_TRUE(isFolderArchiveData(*clip.data));
  EXPECT_EQ(editor.paperclips()->_items[1].filename, "Beside.png");
  saveScreenshot(editor, "attachment-package-strip");
  ASSERT_EQ(editor.saveNote().outcome, SaveOutcome::saved);
  const QString note = *editor.representedNoteIdentifier();

  // Another editor loads the note: the paperclip comes without bytes and is read when saved.
  NoteViewController& reader = makeEditor();
  ASSERT_EQ(reader.specifyRepresentedNoteIdentifier(note), LoadOutcome::loaded);
  ASSERT_EQ(reader.paperclips()->visibleCount(), 2);
  // Without this check the export below could succeed from bytes in memory and never use the
  // loader.
  ASSERT_FALSE(reader.paperclips()->visibleItemAtIndex(0)->data);
  PhotoViewController& viewer = open(reader.paperclips(), [this](const QString& id) { return store_->attachmentData(id); });
  EXPECT_NE(viewer.currentView(), nullptr);  // shown as a preview card
  saveScreenshot(*window_, "attachment-package-viewer");
  // Only the parent folder is made here; creating Report.rtfd itself is left to the export.
  ASSERT_TRUE(QDir().mkpath(path("out")));
  const QString target = path("out/Report.rtfd");
  alerts_->answerSavePanel(target);
  viewer.exportAction();
  ASSERT_EQ(alerts_->shownSavePanels().size(), 1u);
  EXPECT_EQ(alerts_->shownSavePanels()[0].nameFieldValue, "Report.rtfd");
  EXPECT_TRUE(alerts_->shownAlerts().empty());
  EXPECT_TRUE(QFileInfo(target).isDir());
  // Five entries are compared: TXT.rtf, Resources/, Resources/readme.txt, Resources/Pictures/ and
  // its chart.bin.
  EXPECT_EQ(tree(target), tree(package));
}

TEST_F(AttachmentPackageTest, ArchiveReachingOutsideIsRefusedOnSave) {
  // An archive from elsewhere naming "../x": nothing is written, and the user is told.
  QByteArray hostile("BWFOLD\r\n", 8);
  char b[8];
  qToLittleEndian<quint32>(1, b);
  hostile.append(b, 4);
  hostile.append(b, 4);  // one entry
  // 4 is the length of "../x" and the 5 below that of "owned". Both agree with the bytes that
  // follow, so the entry is not refused for being cut short.
  qToLittleEndian<quint32>(4, b);
  hostile.append(b, 4);
  hostile.append("../x");
  qToLittleEndian<quint64>(5, b);
  hostile.append(b, 8);
  hostile.append("owned");
  auto list = std::make_shared<Paperclips>();
  const QByteArray thumb = QByteArray();
  // The file name climbs a folder as well; the panel is expected to suggest only its last part,
  // "Evil.rtfd". The bytes are in the paperclip, so the viewer is opened without a loader.
  list->append(Paperclip("Attachment-P", "../Evil.rtfd", TypeIdentifiers::rtfd, hostile, thumb, thumb,
                         PaperclipStatus::existing));
  PhotoViewController& viewer = open(list);
  ASSERT_TRUE(QDir().mkpath(path("out")));
  const QString target = path("out/Evil.rtfd");
  alerts_->answerSavePanel(target);
  alerts_->answerAlert(kAlertFirstButtonReturn, false, "could not be saved");
  viewer.exportAction();
  ASSERT_EQ(alerts_->shownSavePanels().size(), 1u);
  EXPECT_EQ(alerts_->shownSavePanels()[0].nameFieldValue, "Evil.rtfd");
  ASSERT_EQ(alerts_->shownAlerts().size(), 1u);
  EXPECT_TRUE(alerts_->shownAlerts()[0].informative.contains("damaged"));
  EXPECT_FALSE(QFileInfo::exists(target));
  // Seen from out/Evil.rtfd, "../x" is out/x; seen from out, it is x beside it. Both are checked,
  // since either could be the base the path is resolved against.
  EXPECT_FALSE(QFileInfo::exists(path("out/x")));
  EXPECT_FALSE(QFileInfo::exists(path("x")));
  // Listing hidden entries as well shows that no partial or temporary file stays behind.
  EXPECT_EQ(QDir(path("out")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

TEST_F(AttachmentPackageTest, FoldersThatAreNoPackagesAndPackagesWithLinksAreNamedNotAdded) {
  const QString plainFolder = path("Holiday");
  ASSERT_TRUE(QDir().mkpath(plainFolder));
  const QString linked = path("Linked.rtfd");
  ASSERT_TRUE(QDir().mkpath(linked));
  writeBytes(linked + "/TXT.rtf", "{\\rtf1 x}");
  // The link's target is not created by this test; the link alone is enough to have the package
  // refused.
  ASSERT_TRUE(QFile::link(path("elsewhere.txt"), linked + "/escape"));
  NoteViewController& editor = makeEditor();
  alerts_->answerAlert(kAlertFirstButtonReturn, false, "could not be attached");
  // Both paths go in one call, and one alert has to name both of them.
  editor.attachmentImporter()->addAttachments({plainFolder, linked}, {}, {});
  settle(editor);
  EXPECT_TRUE(editor.paperclips()->_items.empty());
  ASSERT_EQ(alerts_->shownAlerts().size(), 1u);
  EXPECT_TRUE(alerts_->shownAlerts()[0].informative.contains("Holiday"));
  EXPECT_TRUE(alerts_->shownAlerts()[0].informative.contains("Linked.rtfd"));
}

}  // namespace
}  // namespace brimwald::test
