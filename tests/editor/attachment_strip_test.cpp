// The attachment strip above the note's text.

#include "AttachmentTestSupport.h"

#include <QBuffer>
#include <QScrollBar>
#include <QWheelEvent>

namespace brimwald::test {
namespace {

// Draws a white ellipse, half the picture's width and height, in the middle of the given colour.
// The edges keep that colour, which the border test relies on, as it does on the default 4:3
// shape.
QByteArray jpeg(QColor colour, QSize size = {400, 300}) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(colour);
  QPainter painter(&image);
  painter.setBrush(Qt::white);
  painter.drawEllipse(QRect(QPoint(size.width() / 4, size.height() / 4), size / 2));
  painter.end();
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG");
  return data;
}

// The same JPEG bytes serve as data and as both thumbnails, whatever type is passed. A test can
// therefore vary the type alone and know that the picture is not what made the difference.
Paperclip clip(const QString& id, QColor colour, const QString& type = TypeIdentifiers::jpeg) {
  const QByteArray thumb = jpeg(colour);
  return Paperclip(id, id + ".jpg", type, thumb, thumb, thumb, PaperclipStatus::existing);
}

class AttachmentStripTest : public EditorFixture {
 protected:
  // Keeps the list as a shared pointer, so a test can tell whether the viewer was handed the
  // editor's own list or a copy.
  struct Opened {
    std::shared_ptr<Paperclips> list;
    int index;
  };
  // Replaces the opening of the photo window with a note in opened_, so clicks can be checked
  // without a second window. The rectangle passed along is ignored.
  NoteViewController& editorRecordingOpens() {
    NoteEditorServices services;
    services.openPhotoWindow = [this](std::shared_ptr<Paperclips> list, int index, QRect) {
      opened_.push_back({std::move(list), index});
    };
    return makeEditor(nullptr, services);
  }
  // The strip is reloaded once, after the last append, so a group of clips arrives in a single
  // update.
  static void add(NoteViewController& editor, std::initializer_list<Paperclip> clips) {
    for (const Paperclip& c : clips) editor.paperclips()->append(c);
    editor.attachmentStrip()->reloadSlides();
  }
  // Plays the viewer's part in a deletion. The list is marked before the notification is posted,
  // so whoever reacts to it already finds the paperclip deleted.
  static void deleteInViewer(NoteViewController& editor, const QString& id) {
    EXPECT_TRUE(editor.paperclips()->markDeleted(id));
    NotificationCenter::defaultCenter().post(kPhotoViewerAttachmentDeletedNotification);
  }
  std::vector<Opened> opened_;
};

TEST_F(AttachmentStripTest, FirstAttachmentMovesTheTextDownAndTheLastDeletionBack) {
  NoteViewController& editor = editorRecordingOpens();
  editor.show();
  AttachmentStrip& strip = *editor.attachmentStrip();
  EXPECT_EQ(strip.collectionView(), nullptr);
  EXPECT_EQ(editor.contentTextView()->collectionViewOffset(), 0);

  add(editor, {clip("Attachment-A", Qt::red)});
  ASSERT_NE(strip.collectionView(), nullptr);
  // The offset that moves the text down equals the strip's height, 200. The strip is a child of
  // the text's viewport, so its rectangle is in viewport coordinates.
  EXPECT_EQ(editor.contentTextView()->collectionViewOffset(), 200);
  EXPECT_EQ(strip.collectionView()->geometry(), QRect(0, 0, editor.contentTextView()->viewport()->width(), 200));
  EXPECT_EQ(strip.collectionView()->parentWidget(), editor.contentTextView()->viewport());
  // Showing an attachment is no edit; the deletion below is one, and it also starts the autosave
  // timer.
  EXPECT_FALSE(editor.dirty());

  deleteInViewer(editor, "Attachment-A");
  EXPECT_EQ(strip.collectionView(), nullptr);
  EXPECT_EQ(editor.contentTextView()->collectionViewOffset(), 0);
  EXPECT_TRUE(editor.dirty());
  EXPECT_TRUE(editor.autosaveTimerRunning());
  // The deleted paperclip waits for the save.
  ASSERT_EQ(editor.paperclips()->_items.size(), 1u);
  EXPECT_EQ(editor.paperclips()->_items[0].status, PaperclipStatus::deleted);
}

TEST_F(AttachmentStripTest, ClickOpensTheViewerAtTheVisibleIndex) {
  NoteViewController& editor = editorRecordingOpens();
  editor.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
  add(editor, {clip("Attachment-1", Qt::red), clip("Attachment-2", Qt::green), clip("Attachment-3", Qt::blue)});
  // Deleting the middle one makes the two ways of counting differ: Attachment-3 stays at position
  // 2 of the full list but is at visible index 1, and the viewer must be given the visible index.
  deleteInViewer(editor, "Attachment-2");
  SlideCollectionView* view = editor.attachmentStrip()->collectionView();
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->model()->rowCount(), 2);
  EXPECT_EQ(view->model()->index(1, 0).data(SlideModel::attachmentIdentifierRole).toString(), "Attachment-3");
  const QRect third = view->visualRect(view->model()->index(1, 0));
  EXPECT_EQ(third.left(), 200 + SlideCollectionView::kGap);  // after the first item and the gap
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, third.center());
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].index, 1);
  EXPECT_EQ(opened_[0].list.get(), editor.paperclips().get());
  EXPECT_EQ(opened_[0].list->visibleItemAtIndex(1)->identifier, "Attachment-3");
  // The click opens the viewer and leaves nothing selected.
  EXPECT_TRUE(view->selectionModel()->selectedIndexes().isEmpty());
}

TEST_F(AttachmentStripTest, OnlyPicturesAndMoviesAreCropped) {
  NoteViewController& editor = editorRecordingOpens();
  // The three clips carry the same red picture, so only the type can decide the role: true for the
  // PDF, which is shown whole, false for the two that are cropped.
  add(editor, {clip("Attachment-P", Qt::red, TypeIdentifiers::pdf), clip("Attachment-J", Qt::red, TypeIdentifiers::jpeg),
               clip("Attachment-M", Qt::red, TypeIdentifiers::mpeg4)});
  SlideModel* model = editor.attachmentStrip()->model();
  EXPECT_TRUE(model->index(0, 0).data(SlideModel::normalImageViewRole).toBool());
  EXPECT_FALSE(model->index(1, 0).data(SlideModel::normalImageViewRole).toBool());
  EXPECT_FALSE(model->index(2, 0).data(SlideModel::normalImageViewRole).toBool());
}

TEST_F(AttachmentStripTest, LightThumbnailsGetAOnePixelBorder) {
  NoteViewController& editor = editorRecordingOpens();
  editor.resize(900, 420);
  editor.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
  // A PDF's white page (shown whole), a photo of snow and a dark photo (both cropped).
  add(editor, {clip("Attachment-P", QColor(250, 250, 250), TypeIdentifiers::pdf),
               clip("Attachment-S", QColor(245, 245, 245)), clip("Attachment-D", QColor(40, 40, 90))});
  SlideCollectionView* view = editor.attachmentStrip()->collectionView();
  ASSERT_NE(view, nullptr);
  const QImage shown = view->viewport()->grab().toImage();
  const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS");
  if (!folder.isEmpty()) editor.grab().save(folder + "/attachment-strip-light.png");
  const auto item = [&](int row) { return view->visualRect(view->model()->index(row, 0)); };
  // Item rectangles are in logical pixels and the grabbed image in device pixels, so each point is
  // scaled before it is looked up.
  const auto at = [&](QPoint p) { return shown.pixelColor(p * shown.devicePixelRatio()); };
  const int side = SlideCollectionView::kItemSize;
  // The page is 4:3, shown 200 x 150 in the middle of its square: the border on its edge.
  const QRect page(item(0).left(), item(0).top() + 25, side, 150);
  for (const QPoint p : {QPoint(page.center().x(), page.top()), QPoint(page.left(), page.center().y()),
                         QPoint(page.center().x(), page.bottom()), QPoint(page.right(), page.center().y())}) {
    // The page has a lightness of 250, so a value below 235 on its outermost pixels can only come
    // from the border. The margin leaves room for small changes from JPEG and scaling.
    EXPECT_LT(at(p).lightness(), 235) << p.x() << "," << p.y();
  }
  // 60 below the centre is clear of both the ellipse, which reaches about 37 from it, and the
  // page's edge at about 75. The plain page colour is expected there.
  EXPECT_GE(at(page.center() + QPoint(0, 60)).lightness(), 240) << "inside the page";
  // A cropped picture fills its square, so its border lies on the item's own top edge, without the
  // 25 pixels of the PDF.
  EXPECT_LT(at(QPoint(item(1).center().x(), item(1).top())).lightness(), 235);
  // The edge is compared with a pixel three rows further in, where a one-pixel border would not
  // reach; equal colours mean none was drawn.
  EXPECT_EQ(at(QPoint(item(2).center().x(), item(2).top())).rgb(), at(QPoint(item(2).center().x(), item(2).top() + 3)).rgb())
      << "a dark picture has no border";
  // A null image has no edges to look at and must count as not light.
  EXPECT_FALSE(hasLightEdges(QImage()));
}

TEST_F(AttachmentStripTest, SlidesThatStayKeepTheirPictureAndTheStripIsKept) {
  NoteViewController& editor = editorRecordingOpens();
  add(editor, {clip("Attachment-1", Qt::red)});
  SlideCollectionView* view = editor.attachmentStrip()->collectionView();
  // A QImage gets a new cache key when its contents are replaced, so an unchanged key shows that
  // the first slide's picture was not made again.
  const qint64 key = editor.attachmentStrip()->slides()[0].thumbnailImage.cacheKey();
  add(editor, {clip("Attachment-2", Qt::green)});
  // The same pointer means the view was kept, not rebuilt, when the second slide came.
  EXPECT_EQ(editor.attachmentStrip()->collectionView(), view);
  EXPECT_EQ(editor.attachmentStrip()->slides()[0].thumbnailImage.cacheKey(), key);
  EXPECT_EQ(editor.attachmentStrip()->slides().size(), 2u);
  // Another note: the strip goes with the list.
  editor.clearRepresentedNote(true);
  EXPECT_EQ(editor.attachmentStrip()->collectionView(), nullptr);
  EXPECT_TRUE(editor.attachmentStrip()->slides().empty());
}

TEST(SlideBorderTest, ColourTable) {
  using S = SlideHighlightState;
  struct Case {
    S state;
    bool selected, active;
    std::optional<QColor> colour;
  };
  const QColor orange(0xED, 0x5E, 0x1B), light(0xFA, 0xB3, 0x6A), grey(Qt::lightGray), red(Qt::red);
  // A drop target is red whatever the other two flags say, and a slide about to be deselected has
  // no border even while selected. Otherwise a marked or selected slide is orange or light orange
  // when active and grey when not.
  for (const Case& c : {Case{S::asDropTarget, false, false, red}, Case{S::asDropTarget, true, true, red},
                        Case{S::forSelection, false, true, light}, Case{S::forSelection, true, false, grey},
                        Case{S::forDeselection, true, true, std::nullopt}, Case{S::none, false, true, std::nullopt},
                        Case{S::none, true, true, orange}, Case{S::none, true, false, grey}}) {
    SCOPED_TRACE(testing::Message() << int(c.state) << c.selected << c.active);
    const std::optional<QColor> colour = slideBorderColor(c.state, c.selected, c.active);
    ASSERT_EQ(colour.has_value(), c.colour.has_value());
    // Comparing rgb() leaves out how a QColor stores its value, which its == operator would take
    // into account.
    if (colour) { EXPECT_EQ(colour->rgb(), c.colour->rgb()); }
  }
}

TEST(DirectionalScrollTest, TheFirstEventOfAGestureDecidesAWheelItsOwnDirection) {
  struct Step {
    Qt::ScrollPhase phase;
    QPointF delta;
    bool strip;
  };
  // A mouse's wheels (no phase) go by their own direction: the horizontal wheel scrolls the
  // strip, the vertical one the text. A gesture's first event decides for all of it; a tie is
  // vertical.
  const std::vector<Step> steps = {
      {Qt::NoScrollPhase, {30, 0}, true}, {Qt::ScrollBegin, {8, 2}, true},    {Qt::ScrollUpdate, {0, 9}, true},
      {Qt::ScrollMomentum, {0, 9}, true}, {Qt::NoScrollPhase, {0, 9}, false}, {Qt::NoScrollPhase, {-120, 0}, true},
      {Qt::ScrollBegin, {3, 3}, false},
      {Qt::ScrollUpdate, {9, 0}, false},   {Qt::ScrollBegin, {-5, 1}, true},  {Qt::ScrollEnd, {0, 0}, true},
  };
  // One router takes the steps in order, because a gesture's decision carries over to its later
  // events. {8, 2} picks the strip, so the vertical {0, 9} updates after it go there too; {3, 3}
  // picks the text, and the horizontal {9, 0} after it stays with the text. Reordering the table
  // changes what it tests.
  DirectionalScrollRouter router;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(router.routesToStrip(steps[i].phase, steps[i].delta), steps[i].strip);
  }
}

TEST_F(AttachmentStripTest, AWheelOverTheStripScrollsTheText) {
  NoteViewController& editor = editorRecordingOpens();
  editor.resize(700, 400);
  editor.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
  QString text;
  // Eighty lines in a window 400 high give the text something to scroll.
  for (int i = 0; i < 80; ++i) text += QString("Line %1\n").arg(i);
  editor.contentTextView()->setAttributedString(AttributedString(text, plain()));
  std::vector<Paperclip> many;
  // Eight items of 200 take at least 1600 pixels in a window 700 wide, so the strip can scroll
  // sideways.
  for (int i = 0; i < 8; ++i) editor.paperclips()->append(clip(QString("Attachment-%1").arg(i), QColor::fromHsv(i * 40, 200, 200)));
  editor.attachmentStrip()->reloadSlides();
  SlideCollectionView* view = editor.attachmentStrip()->collectionView();
  QScrollBar* textBar = editor.contentTextView()->verticalScrollBar();
  // Both bars need a range, or a value that stays at 0 would prove nothing.
  ASSERT_GT(textBar->maximum(), 0);
  ASSERT_GT(view->horizontalScrollBar()->maximum(), 0);
  const QPointF at(100, 100);
  // An angle delta of -120 is one notch of an ordinary wheel, here downwards and without a phase.
  QWheelEvent wheel(at, view->viewport()->mapToGlobal(at), {}, {0, -120}, Qt::NoButton, {}, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(view->viewport(), &wheel);
  EXPECT_GT(textBar->value(), 0);
  EXPECT_EQ(view->horizontalScrollBar()->value(), 0);
  // The strip scrolled with the text.
  EXPECT_EQ(view->geometry().top(), -textBar->value());
  QWheelEvent swipe(at, view->viewport()->mapToGlobal(at), {-40, 0}, {-120, 0}, Qt::NoButton, {}, Qt::ScrollBegin,
                    false);
  // Taken after the vertical wheel has moved the text, so the two comparisons below show that
  // neither horizontal event moves it further.
  const int textBefore = textBar->value();
  QCoreApplication::sendEvent(view->viewport(), &swipe);
  EXPECT_GT(view->horizontalScrollBar()->value(), 0);
  EXPECT_EQ(textBar->value(), textBefore);

  // A mouse's horizontal wheel (no phase) scrolls the strip, towards the later items.
  view->horizontalScrollBar()->setValue(0);
  const QModelIndex first = view->model()->index(0, 0);
  const int firstLeft = view->visualRect(first).left();
  QWheelEvent sideways(at, view->viewport()->mapToGlobal(at), {}, {-120, 0}, Qt::NoButton, {}, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(view->viewport(), &sideways);
  EXPECT_GT(view->horizontalScrollBar()->value(), 0);
  // Moving towards later items shifts the first one to the left.
  EXPECT_LT(view->visualRect(first).left(), firstLeft);
  EXPECT_EQ(textBar->value(), textBefore);
}

// The pixel columns of the strip's scroll bar, as the window shows it, that are dark: the knob.
std::pair<int, int> darkColumns(QWidget* window, QScrollBar* bar) {
  // The whole window is grabbed, not the bar alone, so anything drawn over the bar is in the
  // picture too.
  const QImage shot = window->grab().toImage();
  const QPoint origin = bar->mapTo(window, QPoint(0, bar->height() / 2));
  const double scale = shot.devicePixelRatio();
  int first = -1, last = -1;
  for (int x = 0; x < bar->width(); ++x) {
    // The bar's position in the window is in logical pixels; the picture may have more.
    const QPoint at((origin.x() + x) * scale, origin.y() * scale);
    if (qGray(shot.pixel(at)) >= 128) continue;
    if (first < 0) first = x;
    last = x;
  }
  return {first, last};
}

// The knob shows where the strip is: at the left with the first item showing, at the right at
// the end; a click on the bar's right end moves towards the later items.
TEST_F(AttachmentStripTest, TheScrollBarsKnobShowsWhereTheStripIs) {
  NoteViewController& editor = editorRecordingOpens();
  editor.resize(700, 400);
  editor.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
  editor.contentTextView()->setAttributedString(AttributedString("Eight pictures above.", plain()));
  for (int i = 0; i < 8; ++i) editor.paperclips()->append(clip(QString("Attachment-%1").arg(i), QColor::fromHsv(i * 40, 200, 200)));
  editor.attachmentStrip()->reloadSlides();
  SlideCollectionView* view = editor.attachmentStrip()->collectionView();
  ASSERT_NE(view, nullptr);
  QScrollBar* bar = view->horizontalScrollBar();
  // The bar gets its range only once the strip is laid out, so the test waits for it instead of
  // reading it at once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar->isVisible() && bar->maximum() > 0; }, 5000));
  const int width = bar->width();
  ASSERT_GT(width, 100);

  ASSERT_EQ(bar->value(), 0);
  EXPECT_EQ(view->indexAt(QPoint(1, 1)).row(), 0);
  auto [first, last] = darkColumns(&editor, bar);
  ASSERT_GE(first, 0) << "no knob drawn";
  // The knob must begin in the first quarter and end in the left half. With a bar 600 wide, that
  // is before column 150 and before column 300.
  EXPECT_LT(first, width / 4);
  EXPECT_LT(last, width / 2) << "something dark at the right end while the first item shows";

  bar->setValue(bar->maximum());
  std::tie(first, last) = darkColumns(&editor, bar);
  ASSERT_GE(first, 0);
  EXPECT_GT(first, width / 2) << "something dark at the left end at the strip's end";
  EXPECT_GT(last, width * 3 / 4);
  // Two pixels inside the right edge lies the last of the eight items, row 7, so the strip really
  // is at its end.
  EXPECT_EQ(view->indexAt(QPoint(view->viewport()->width() - 2, 1)).row(), 7);

  bar->setValue(0);
  // With the bar at 0 the knob is at the left, so a click three pixels from the right end misses
  // it. Only some movement is expected, as how far such a click goes depends on the widget style.
  QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(width - 3, bar->height() / 2));
  EXPECT_GT(bar->value(), 0);
}

TEST_F(AttachmentStripTest, Picture) {
  NoteViewController& editor = editorRecordingOpens();
  editor.resize(760, 520);
  editor.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
  editor.contentTextView()->setAttributedString(AttributedString("Holiday pictures\nThree of them above.", plain()));
  add(editor, {clip("Attachment-1", QColor(200, 60, 60)), clip("Attachment-2", QColor(60, 160, 60)),
               clip("Attachment-3", QColor(60, 90, 200))});
  SlideCollectionView* view = editor.attachmentStrip()->collectionView();
  view->setFocus();
  // Selecting through the model marks the second slide without a click, which would open the
  // viewer.
  view->selectionModel()->select(view->model()->index(1, 0), QItemSelectionModel::Select);
  QCoreApplication::processEvents();
  const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS");
  // The picture is written only if the variable names a folder; the check below runs either way.
  if (!folder.isEmpty()) editor.grab().save(folder + "/attachment-strip.png");
  // The text starts below the strip.
  const QRect firstLine = editor.contentTextView()->cursorRect(QTextCursor(editor.contentTextView()->document()));
  // The cursor at the start of the document gives the first line's place in the viewport, which
  // must not be above the strip's lower edge at 200.
  EXPECT_GE(firstLine.top(), 200);
}

}  // namespace
}  // namespace brimwald::test
