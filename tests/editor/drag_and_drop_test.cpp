// Drops arriving the way the windowing system delivers them: drag enter, move and drop events sent
// to the note window's QWindow at a point over the text, as QGuiApplication does for a drop from
// another application. Qt's widget layer then finds the widget under the point, and the text
// view, its drop handler, the notification and the import do the rest.
//
// (The offscreen platform has no drag of its own: QDrag::exec there ends at once with no drop,
// so a drag started inside the test cannot be carried to the window.)

#include "AttachmentTestSupport.h"

#include <QClipboard>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>
#include <QWindow>

namespace brimwald::test {
namespace {

class DragAndDropTest : public EditorFixture {
 protected:
  QString path(const QString& name) const { return dir_.path() + "/" + name; }

  NoteViewController& shownEditor() {
    NoteViewController& editor = makeEditor();
    editor.resize(700, 500);
    editor.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(editor.window()));
    return editor;
  }

  struct Outcome {
    bool enterAccepted = false, moveAccepted = false, dropAccepted = false;
  };
  // Enter, move and drop over the middle of the editor's text, as from another application.
  Outcome drop(NoteViewController& editor, QMimeData& data) {
    QWidget* text = editor.contentTextView()->viewport();
    QWindow* window = editor.window()->windowHandle();
    EXPECT_NE(window, nullptr);
    const QPoint at = text->mapTo(editor.window(), text->rect().center());
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    Outcome outcome;
    QDragEnterEvent enter(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QGuiApplication::sendEvent(window, &enter);
    outcome.enterAccepted = enter.isAccepted();
    QDragMoveEvent move(at + QPoint(3, 2), actions, &data, Qt::LeftButton, Qt::NoModifier);
    QGuiApplication::sendEvent(window, &move);
    outcome.moveAccepted = move.isAccepted();
    QDropEvent dropped(at + QPoint(3, 2), actions, &data, Qt::LeftButton, Qt::NoModifier);
    QGuiApplication::sendEvent(window, &dropped);
    outcome.dropAccepted = dropped.isAccepted();
    return outcome;
  }

  void settle(NoteViewController& editor) {
    QElapsedTimer timer;
    timer.start();
    queue_->runPending();
    while (editor.attachmentImporter()->pendingBatches() > 0 && timer.elapsed() < 30'000) {
      if (queue_->runPending() == 0) queue_->waitForTask(20);
      QCoreApplication::processEvents();
    }
    queue_->runPending();
  }

  static QStringList names(const Paperclips& list) {
    QStringList out;
    for (const Paperclip& clip : list._items) out << clip.filename;
    return out;
  }
};

TEST_F(DragAndDropTest, FilesFromAFileManagerAttachThePictureAndMovieToThatNoteOnly) {
  NoteViewController& other = shownEditor();
  NoteViewController& editor = shownEditor();
  const QString picture = writePicture(path("Garden.png"), Qt::darkGreen);
  const QString movie = writeClip(path("Walk.mp4"));
  const QString text = writeBytes(path("notes.txt"), "hello");
  QMimeData data;
  data.setData("text/uri-list", (QUrl::fromLocalFile(picture).toEncoded() + "\r\n" + QUrl::fromLocalFile(text).toEncoded() +
                                 "\r\n" + QUrl::fromLocalFile(movie).toEncoded() + "\r\n"));
  data.setText(picture + "\n" + text + "\n" + movie);
  // The movie is small next to what compressing it would give: it is added as it is.
  const Outcome outcome = drop(editor, data);
  EXPECT_TRUE(outcome.enterAccepted);
  EXPECT_TRUE(outcome.moveAccepted);
  EXPECT_TRUE(outcome.dropAccepted);
  settle(editor);
  settle(other);
  EXPECT_EQ(names(*editor.paperclips()), (QStringList{"Garden.png", "Walk.mp4"}));
  EXPECT_TRUE(editor.dirty());
  EXPECT_TRUE(other.paperclips()->_items.empty());
  EXPECT_FALSE(other.dirty());
  // Nothing of the drop went into the text.
  EXPECT_FALSE(editor.contentTextView()->toPlainText().contains("notes.txt"));
}

TEST_F(DragAndDropTest, ADraggedPictureBecomesAJpegAttachment) {
  NoteViewController& editor = shownEditor();
  QImage image(160, 90, QImage::Format_ARGB32);
  image.fill(QColor(200, 80, 20));
  QMimeData data;
  data.setImageData(image);
  const Outcome outcome = drop(editor, data);
  EXPECT_TRUE(outcome.enterAccepted);
  EXPECT_TRUE(outcome.dropAccepted);
  settle(editor);
  ASSERT_EQ(names(*editor.paperclips()), QStringList{"Image.jpg"});
  EXPECT_EQ(editor.paperclips()->_items[0].type, TypeIdentifiers::jpeg);
}

TEST_F(DragAndDropTest, OnlyTextFilesGoToTheTextsOwnDrop) {
  NoteViewController& editor = shownEditor();
  const QString text = writeBytes(path("notes.txt"), "hello");
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(text)});
  int posts = 0;
  ObserverToken observer = NotificationCenter::defaultCenter().addObserver(
      kAddMediaNotification, [&](const Notification&) { ++posts; });
  drop(editor, data);
  settle(editor);
  EXPECT_EQ(posts, 0);
  EXPECT_TRUE(editor.paperclips()->_items.empty());
}

// Ctrl+V in the note's text: a picture or picture file on the clipboard is attached as the same
// drop would be; text that comes with a picture of itself (a spreadsheet's cells) is text; a
// type that cannot be pasted is refused with an alert.
TEST_F(DragAndDropTest, PastedPicturesBecomeAttachmentsAndOtherTypesAreRefused) {
  const QString pictureFile = writePicture(path("Garden.png"), Qt::darkGreen);
  struct Case {
    const char* name;
    std::function<void(QMimeData&)> fill;
    QStringList attached;
    QString text;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a screenshot: image/png only", [](QMimeData& d) { d.setData("image/png", pngBytes(Qt::blue, {120, 80})); },
       {"Image.jpg"}, "", false},
      {"a copied picture file",
       [&](QMimeData& d) {
         d.setUrls({QUrl::fromLocalFile(pictureFile)});
         d.setText(pictureFile);
       },
       {"Garden.png"}, "", false},
      {"cells with a picture of themselves",
       [](QMimeData& d) {
         d.setText("12\t13");
         d.setData("image/png", pngBytes(Qt::white, {40, 20}));
       },
       {}, "12\t13", false},
      {"a type that cannot be pasted", [](QMimeData& d) { d.setData("application/x-unknown-thing", "abc"); }, {}, "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoteViewController& editor = shownEditor();
    auto* data = new QMimeData;
    c.fill(*data);
    QGuiApplication::clipboard()->setMimeData(data);
    const size_t alertsBefore = alerts_->shownAlerts().size();
    if (c.refused) alerts_->answerAlert(kAlertFirstButtonReturn, false, "cannot be pasted");
    editor.contentTextView()->setFocus();
    QTest::keyClick(editor.contentTextView(), Qt::Key_V, Qt::ControlModifier);
    settle(editor);
    EXPECT_EQ(names(*editor.paperclips()), c.attached);
    EXPECT_EQ(editor.contentTextView()->textStorage().string(), c.text);
    EXPECT_EQ(alerts_->shownAlerts().size() - alertsBefore, c.refused ? 1u : 0u);
    if (!c.attached.isEmpty()) {
      EXPECT_EQ(editor.paperclips()->_items[0].type, c.attached[0].endsWith(".jpg") ? TypeIdentifiers::jpeg
                                                                                    : TypeIdentifiers::png);
      EXPECT_TRUE(editor.dirty());
    }
  }
}

}  // namespace
}  // namespace brimwald::test
