#include "viewer/NoteListViewController.h"

#include "foundation/MainQueue.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "kit/NamedImages.h"
#include "kit/NotificationManager.h"
#include "kit/Palette.h"
#include "kit/UserDefaults.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/SaveRequest.h"
#include "sync/Cloud.h"
#include "tags/TagViewController.h"
#include "viewer/BulkJobs.h"
#include "viewer/EditorPane.h"
#include "viewer/FolderMenus.h"
#include "viewer/NoteListModel.h"
#include "viewer/ViewerCommands.h"

#include <QAccessible>
#include <QActionGroup>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QMimeData>
#include <QMouseEvent>
#include <QRunnable>
#include <QScrollBar>
#include <QSet>
#include <QStyleOption>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <map>
#include <set>
#include <utility>

namespace brimwald {

using namespace Palette;

namespace {
constexpr int kHeaderMargin = 8;

// The search field's options button: a small magnifier with a down arrow.
QIcon searchOptionsIcon() {
  QPixmap pixmap(QSize(22, 16) * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(QColor(128, 128, 128));
  pen.setWidthF(1.5);
  painter.setPen(pen);
  painter.drawEllipse(QRectF(2.5, 2.5, 8, 8));
  painter.drawLine(QPointF(9.5, 9.5), QPointF(13, 13));
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(128, 128, 128));
  painter.drawPolygon(QPolygonF({QPointF(15, 7), QPointF(20, 7), QPointF(17.5, 10)}));
  return QIcon(pixmap);
}

// The filter button shows whether a tag or the favourites filter is on.
void showTagFilterState(QToolButton* button, bool on) {
  const QString name = on ? QStringLiteral("TagFilterButton1") : QStringLiteral("TagFilterButton0");
  if (button && hasNamedImage(name)) button->setIcon(namedIcon(name, brandOrangeColor()));
}
}  // namespace

// ---- thumbnails

// Reads and decodes thumbnails on a thread pool, each pool thread with its own store instance,
// and hands each picture to the model keyed by note and attachment.
class ThumbnailLoader {
 public:
  ThumbnailLoader(QString rootFolder, NoteListModel* model) : rootFolder_(std::move(rootFolder)), model_(model) {
    pool_.setMaxThreadCount(2);
  }
  ~ThumbnailLoader() {
    *alive_ = false;
    pool_.waitForDone();
  }
  void request(const QString& noteIdentifier, const QString& attachmentIdentifier) {
    const QString key = noteIdentifier + QLatin1Char('\n') + attachmentIdentifier;
    if (!pending_.insert(key).second) return;
    QPointer<NoteListModel> model = model_;
    std::shared_ptr<bool> alive = alive_;
    const QString root = rootFolder_;
    pool_.start([this, model, alive, root, noteIdentifier, attachmentIdentifier, key] {
      thread_local std::map<QString, std::unique_ptr<NoteManager>> stores;
      std::unique_ptr<NoteManager>& store = stores[root];
      if (!store) store = NoteManager::initOpeningExistingStore(root);
      QImage image;
      if (store && store->isOpen()) {
        if (const std::optional<QByteArray> data = store->thumbnailDataForAttachment(attachmentIdentifier)) {
          image.loadFromData(*data);
        }
      }
      MainQueue::post([this, model, alive, noteIdentifier, attachmentIdentifier, key, image] {
        if (!*alive) return;
        pending_.erase(key);
        if (model && !image.isNull()) model->setThumbnail(noteIdentifier, attachmentIdentifier, image);
      });
    });
  }

 private:
  QString rootFolder_;
  QPointer<NoteListModel> model_;
  QThreadPool pool_;
  std::set<QString> pending_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// ---- the fetched notes controller's delegate (held weakly by the controller)

struct NoteListViewController::FetchForwarder final : FetchedNotesControllerDelegate {
  explicit FetchForwarder(NoteListViewController* list) : list(list) {}
  void fetchedNotesControllerDidChange(FetchedNotesController&, const std::vector<IndexPath>& deletions,
                                       const std::vector<IndexPath>& insertions,
                                       const std::vector<IndexPath>& modifications) override {
    if (list) list->fetchedNotesControllerDidChange(deletions, insertions, modifications);
  }
  NoteListViewController* list;
};

// ---- the view

namespace {
// The list's scroll bar. A move of its handle (a key or the wheel scrolling the list) repaints
// where the handle was painted last and where it is now, not the whole bar: the groove and the
// arrows look the same at every value but the first and the last, and painting a bar the
// list's height fills its whole length with the style's gradients (Qt splits such tall fills
// across threads, waking them at every key). At either end of the range, while a mouse button
// holds a part of the bar, with a style whose bars come and go, and for every other change,
// the whole bar is repainted.
class NoteListScrollBar final : public QScrollBar {
 public:
  explicit NoteListScrollBar(QWidget* parent = nullptr) : QScrollBar(Qt::Vertical, parent) {}

 protected:
  void sliderChange(SliderChange change) override {
    const bool atEnd = value() == minimum() || value() == maximum() || paintedValue_ == minimum() ||
                       paintedValue_ == maximum();
    if (change != SliderValueChange || paintedHandle_.isNull() || atEnd || pressed_ ||
        style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, this)) {
      QScrollBar::sliderChange(change);
      return;
    }
    // A margin around each handle for a style that draws its shadow or outline just outside.
    constexpr int kMargin = 2;
    update(QRegion(paintedHandle_.adjusted(-kMargin, -kMargin, kMargin, kMargin)) +
           handleRect().adjusted(-kMargin, -kMargin, kMargin, kMargin));
  }
  void paintEvent(QPaintEvent* event) override {
    QScrollBar::paintEvent(event);
    paintedHandle_ = handleRect();
    paintedValue_ = value();
  }
  void resizeEvent(QResizeEvent* event) override {
    paintedHandle_ = QRect();  // repainted whole
    QScrollBar::resizeEvent(event);
  }
  void mousePressEvent(QMouseEvent* event) override {
    pressed_ = true;
    QScrollBar::mousePressEvent(event);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    QScrollBar::mouseReleaseEvent(event);
    pressed_ = event->buttons() != Qt::NoButton;
  }

 private:
  QRect handleRect() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
  }

  QRect paintedHandle_;  // in the last paint; null: none since the last resize
  int paintedValue_ = 0;
  bool pressed_ = false;
};
}  // namespace

NoteListView::NoteListView(NoteListViewController& controller, QWidget* parent)
    : QListView(parent), controller_(controller) {
  setObjectName(QStringLiteral("noteListView"));
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setUniformItemSizes(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setVerticalScrollBar(new NoteListScrollBar(this));
  // Each row paints the whole of its rect (NoteCellDelegate): the viewport fills only what no
  // row covers (paintEvent), not the whole of every region painted before the rows paint it.
  viewport()->setAutoFillBackground(false);
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  setDragEnabled(false);  // drags are started here, from the pressed rows
  setMouseTracking(false);
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { prefetchVisibleRows(); });
}

void NoteListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) {
  // Every row has the same height whatever it shows (the delegate's size depends on the list
  // size only, which lays the rows out itself): a changed row is painted again where it is.
  // QListView would lay out every row again before the next paint, some 10 ms at 100,000
  // notes for each change, as when a sync marks every note uploaded batch by batch.
  if (uniformItemSizes() && viewMode() == ListMode) {
    // Qt finds what to repaint by uniting the rectangles of every row of the span, a pass over
    // every row: some 60 ms when a search's result keeps all 100,000 rows shown. A long span
    // repaints the rows on screen instead; the list has no editors, and a screen reader is
    // still told of the span.
    constexpr int kRowsUnitedAtMost = 256;
    if (topLeft.isValid() && bottomRight.isValid() && bottomRight.row() - topLeft.row() >= kRowsUnitedAtMost &&
        !QAccessible::isActive()) {
      viewport()->update();
      return;
    }
    return QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
  }
  QListView::dataChanged(topLeft, bottomRight, roles);
}

QList<int> NoteListView::draggedRows(int pressedRow) const {
  const QList<int> selected = controller_.selectedRows();
  if (std::binary_search(selected.begin(), selected.end(), pressedRow)) return selected;
  if (pressedRow < 0) return {};
  return {pressedRow};
}

QMimeData* NoteListView::mimeDataForRows(const QList<int>& rows) const {
  QStringList identifiers;
  for (int row : rows) {
    const QString identifier = controller_.model().noteIdentifierAt(row);
    if (!identifier.isEmpty()) identifiers << identifier;
  }
  auto* mime = new QMimeData;
  const QByteArray lines = identifiers.join(QLatin1Char('\n')).toUtf8();
  mime->setData(QString::fromLatin1(NoteListPasteboardTypes::noteIdentifier), lines);
  mime->setData(QString::fromLatin1(NoteListPasteboardTypes::noteIdentifiers), lines);
  return mime;
}

std::pair<int, int> NoteListView::shownRows() const {
  const int count = model() ? model()->rowCount() : 0;
  if (count == 0) return {0, -1};
  const QModelIndex top = indexAt(QPoint(1, 1));
  const QModelIndex bottom = indexAt(QPoint(1, viewport()->height() - 1));
  return {top.isValid() ? top.row() : 0, bottom.isValid() ? bottom.row() : count - 1};
}

void NoteListView::prefetchRows(std::pair<int, int> rows) {
  if (rows.first <= rows.second) controller_.model().prefetchRows(rows.first, rows.second + 1);
}

void NoteListView::prefetchVisibleRows() { prefetchRows(shownRows()); }

QString NoteListView::noteShownAt(QPoint point) const {
  for (const auto& [rect, noteIdentifier] : paintedNotes_) {
    if (rect.contains(point)) return noteIdentifier;
  }
  return {};
}

int NoteListView::rowOfNote(const QString& noteIdentifier) const {
  if (noteIdentifier.isEmpty()) return -1;
  const std::vector<int> rows = controller_.model().rowsOfNotes({noteIdentifier});
  return rows.empty() ? -1 : rows.front();
}

void NoteListView::mousePressEvent(QMouseEvent* event) {
  setFocus(Qt::MouseFocusReason);
  // The note that was shown under the pointer, wherever the rows have moved since they were painted.
  const QPoint point = event->position().toPoint();
  pressedNote_ = noteShownAt(point);
  if (pressedNote_.isEmpty()) {
    const QModelIndex index = indexAt(point);
    if (index.isValid()) pressedNote_ = controller_.model().noteIdentifierAt(index.row());
  }
  pressedRow_ = rowOfNote(pressedNote_);
  pressPosition_ = event->position().toPoint();
  reduceOnRelease_ = false;
  dragging_ = false;
  if (event->button() != Qt::LeftButton) return;
  const Qt::KeyboardModifiers modifiers = event->modifiers();
  const bool plain = !(modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::MetaModifier));
  if (plain && pressedRow_ >= 0 && controller_.numberOfSelectedNotes() > 1 && controller_.isRowSelected(pressedRow_)) {
    // Maybe the start of a drag of the whole selection: reduce only on release.
    reduceOnRelease_ = true;
    return;
  }
  controller_.clickedRow(pressedRow_, modifiers);
}

void NoteListView::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton) || pressedRow_ < 0 || dragging_) return;
  if ((event->position().toPoint() - pressPosition_).manhattanLength() < QApplication::startDragDistance()) return;
  dragging_ = true;
  reduceOnRelease_ = false;
  const int row = rowOfNote(pressedNote_);
  if (row < 0) return;
  auto* drag = new QDrag(this);
  drag->setMimeData(mimeDataForRows(draggedRows(row)));
  drag->exec(Qt::MoveAction);
}

void NoteListView::mouseReleaseEvent(QMouseEvent* event) {
  if (reduceOnRelease_ && event->button() == Qt::LeftButton) {
    const int row = rowOfNote(pressedNote_);
    if (row >= 0) controller_.plainClickReducedSelection(row);
  }
  reduceOnRelease_ = false;
  pressedRow_ = -1;
  pressedNote_.clear();
}

void NoteListView::mouseDoubleClickEvent(QMouseEvent* event) {
  const QModelIndex index = indexAt(event->position().toPoint());
  if (index.isValid() && event->button() == Qt::LeftButton) controller_.doubleClickedRow(index.row());
}

void NoteListView::keyPressEvent(QKeyEvent* event) {
  // Delete, Backspace and Select All are the shared commands, asked of the list as the menu
  // asks them (and refused behind the privacy shields).
  const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
  if (plain && (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace)) {
    Commands::of(this).performFrom(this, QString::fromLatin1(StandardCommands::deleteSelection));
    return;
  }
  if (event->matches(QKeySequence::SelectAll)) {
    Commands::of(this).performFrom(this, QString::fromLatin1(StandardCommands::selectAll));
    return;
  }
  // Return opens the selected note in a window of its own, as a double click does.
  if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    Commands::of(this).performFrom(this, QString::fromLatin1(ViewerCommandNames::openNoteInOwnWindow));
    return;
  }
  // The first Up or Down in a list with no selection selects the current row (the first one
  // when the focus came by Tab), rather than stepping over it to the next.
  if (plain && (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) && controller_.selectedRows().isEmpty()) {
    const QModelIndex current = currentIndex();
    const int row = current.isValid() ? current.row() : 0;
    if (row < model()->rowCount()) {
      controller_.clickedRow(row, Qt::NoModifier);
      scrollTo(model()->index(row, 0));
      return;
    }
  }
  // Arrows and Page keys: reported through the selection model, as repeats while held.
  const bool repeat = std::exchange(controller_.selectingByKeyRepeat_, event->isAutoRepeat());
  QListView::keyPressEvent(event);
  controller_.selectingByKeyRepeat_ = repeat;
}

void NoteListView::keyReleaseEvent(QKeyEvent* event) {
  QListView::keyReleaseEvent(event);
  if (!event->isAutoRepeat() && controller_.delegate_) controller_.delegate_->listPaneSelectionSettled();
}

void NoteListView::contextMenuEvent(QContextMenuEvent* event) {
  const QModelIndex index = indexAt(event->pos());
  if (!index.isValid()) return;
  // The note under the pointer joins no selection it is not in: it becomes the selection.
  if (!controller_.isRowSelected(index.row())) controller_.clickedRow(index.row(), Qt::NoModifier);
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("noteContextMenu"));
  controller_.buildNoteContextMenu(&menu);
  menu.exec(event->globalPos());
}

void NoteListView::focusInEvent(QFocusEvent* event) {
  QListView::focusInEvent(event);
  viewport()->update();
}

void NoteListView::focusOutEvent(QFocusEvent* event) {
  QListView::focusOutEvent(event);
  viewport()->update();
}

void NoteListView::paintEvent(QPaintEvent* event) {
  const std::pair<int, int> onScreen = shownRows();
  prefetchRows(onScreen);  // store reads before the painter starts; the delegate reads no store
  {
    // The background where no row is (below the last one), in the list's colour.
    QRegion uncovered = event->region();
    for (int row = onScreen.first; row <= onScreen.second; ++row) uncovered -= visualRect(model()->index(row, 0));
    if (!uncovered.isEmpty()) {
      QPainter painter(viewport());
      const QBrush background = viewport()->palette().brush(viewport()->backgroundRole());
      for (const QRect& rect : uncovered) painter.fillRect(rect, background);
    }
  }
  QListView::paintEvent(event);
  // The first rows are on screen: the worker may read the rest now (after this frame).
  if (controller_.restOfListWaitsForPaint_) {
    controller_.restOfListWaitsForPaint_ = false;
    QPointer<NoteListView> self(this);
    const int generation = controller_.restOfListGeneration_;
    QMetaObject::invokeMethod(
        this,
        [self, generation] {
          if (self) self->controller_.readRestOfList(generation);
        },
        Qt::QueuedConnection);
  }
  // What is on screen now: the rows painted here replace what was painted in their place.
  const QRegion painted = event->region();
  const QRect shown = viewport()->rect();
  std::erase_if(paintedNotes_,
                [&](const auto& entry) { return painted.intersects(entry.first) || !shown.intersects(entry.first); });
  const int count = model() ? model()->rowCount() : 0;
  const QModelIndex top = indexAt(QPoint(1, 1));
  if (!top.isValid()) return;
  const QModelIndex bottom = indexAt(QPoint(1, viewport()->height() - 1));
  const int last = bottom.isValid() ? bottom.row() : count - 1;
  for (int row = top.row(); row <= last && row < count; ++row) {
    const QRect rect = visualRect(model()->index(row, 0));
    if (painted.intersects(rect)) paintedNotes_.emplace_back(rect, controller_.model().noteIdentifierAt(row));
  }
}

void NoteListView::scrollContentsBy(int dx, int dy) {
  // Scrolling moves what is on screen and paints only what comes into view: the painted rows
  // move with it, and those it moves out of view are gone (else every row ever scrolled past
  // would be kept, and looked through at every paint).
  const QRect shown = viewport()->rect();
  for (auto& entry : paintedNotes_) entry.first.translate(dx, dy);
  std::erase_if(paintedNotes_, [&](const auto& entry) { return !shown.intersects(entry.first); });
  QListView::scrollContentsBy(dx, dy);
}

void NoteListView::resizeEvent(QResizeEvent* event) {
  QListView::resizeEvent(event);
  prefetchVisibleRows();
}

// ---- the controller

NoteListViewController::NoteListViewController(NoteManager& store)
    : store_(store),
      fetched_(std::make_unique<FetchedNotesController>(store)),
      forwarder_(std::make_shared<FetchForwarder>(this)),
      notifications_(std::make_unique<NotificationManager>()) {
  fetched_->setDelegate(forwarder_);
  listSize_ = listSizeFromDefaults();

  widget_ = new QWidget;
  widget_->setObjectName(QStringLiteral("noteList"));
  auto* layout = new QVBoxLayout(widget_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  header_ = new QWidget(widget_);
  header_->setObjectName(QStringLiteral("noteListHeader"));
  header_->setAutoFillBackground(true);
  header_->setFixedHeight(kHeaderHeight);
  auto* headerLayout = new QVBoxLayout(header_);
  headerLayout->setContentsMargins(kHeaderMargin, kHeaderMargin, kHeaderMargin, kHeaderMargin);
  headerLayout->setSpacing(6);
  auto* searchRow = new QHBoxLayout;
  searchRow->setSpacing(6);
  searchField_ = new QLineEdit(header_);
  searchField_->setObjectName(QStringLiteral("searchField"));
  searchField_->setClearButtonEnabled(true);
  searchField_->setPlaceholderText(L({}, QStringLiteral("Search"), QStringLiteral("Search")));
  searchOptionsMenu_ = new QMenu(searchField_);
  searchOptionsMenu_->setObjectName(QStringLiteral("searchOptionsMenu"));
  // The scope and the kind are each one exclusive choice: radio items.
  auto* scopes = new QActionGroup(searchOptionsMenu_);
  auto* kinds = new QActionGroup(searchOptionsMenu_);
  const auto addOption = [this](QActionGroup* group, int tag, const QString& title) {
    QAction* item = searchOptionsMenu_->addAction(title);
    item->setData(tag);
    item->setCheckable(true);
    group->addAction(item);
    QObject::connect(item, &QAction::triggered, searchOptionsMenu_, [this, tag] { updateFilterOptionsAction(tag); });
  };
  addOption(scopes, int(SearchField::all), L("Viewer", "search-options.all-fields", "All Fields"));
  addOption(scopes, int(SearchField::title), L("Viewer", "search-options.title", "Title"));
  searchOptionsMenu_->addSeparator();
  addOption(kinds, int(SearchType::basic), L("Viewer", "search-options.basic", "Basic"));
  addOption(kinds, int(SearchType::advanced), L("Viewer", "search-options.advanced", "Advanced"));
  QObject::connect(searchOptionsMenu_, &QMenu::aboutToShow, searchOptionsMenu_, [this] {
    for (QAction* item : searchOptionsMenu_->actions()) {
      if (!item->isSeparator()) item->setChecked(isSearchOptionChecked(item->data().toInt()));
    }
  });
  QAction* options = searchField_->addAction(searchOptionsIcon(), QLineEdit::LeadingPosition);
  options->setObjectName(QStringLiteral("searchOptionsButton"));
  options->setToolTip(L("Viewer", "search-options.tooltip", "Search Options"));
  QObject::connect(options, &QAction::triggered, searchField_, [this] {
    searchOptionsMenu_->popup(searchField_->mapToGlobal(QPoint(0, searchField_->height())));
  });
  filterByTagButton_ = new QToolButton(header_);
  filterByTagButton_->setObjectName(QStringLiteral("filterByTagButton"));
  filterByTagButton_->setAutoRaise(true);
  if (hasNamedImage(QStringLiteral("TagFilterButton0"))) {
    filterByTagButton_->setIcon(namedIcon(QStringLiteral("TagFilterButton0"), brandOrangeColor()));
  } else {
    filterByTagButton_->setText(QStringLiteral("#"));
  }
  filterByTagButton_->setToolTip(L("Viewer", "filter-by-tag-button.tooltip", "Filter by Tag"));
  newNoteButton_ = new QToolButton(header_);
  newNoteButton_->setObjectName(QStringLiteral("newNoteButton"));
  newNoteButton_->setAutoRaise(true);
  searchRow->addWidget(searchField_, 1);
  searchRow->addWidget(filterByTagButton_);
  searchRow->addWidget(newNoteButton_);
  headerLayout->addLayout(searchRow);
  countLabel_ = new QLabel(header_);
  countLabel_->setObjectName(QStringLiteral("searchCountLabel"));
  countLabel_->setAlignment(Qt::AlignCenter);
  countLabel_->hide();
  headerLayout->addWidget(countLabel_);
  headerLayout->addStretch(1);
  layout->addWidget(header_);

  view_ = new NoteListView(*this, widget_);
  model_ = new NoteListModel(*fetched_, store_, view_);
  cellDelegate_ = new NoteCellDelegate([this] { return cellStyle(); }, view_);
  view_->setModel(model_);
  view_->setItemDelegate(cellDelegate_);
  layout->addWidget(view_, 1);
  thumbnails_ = std::make_unique<ThumbnailLoader>(store_.rootFolderOfInstance(), model_);
  model_->setThumbnailRequester([this](const QString& note, const QString& attachment) {
    requestThumbnail(note, attachment);
  });

  // The kept selected rows go with any change of the selection or of the rows (inserted rows
  // move the selection without a selectionChanged); connected before the reports below.
  const auto dropSelectedRows = [this] { selectedRowsCache_.reset(); };
  QObject::connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, view_, dropSelectedRows);
  QObject::connect(view_->selectionModel(), &QItemSelectionModel::modelChanged, view_, dropSelectedRows);
  QObject::connect(model_, &QAbstractItemModel::rowsInserted, view_, dropSelectedRows);
  QObject::connect(model_, &QAbstractItemModel::rowsRemoved, view_, dropSelectedRows);
  QObject::connect(model_, &QAbstractItemModel::rowsMoved, view_, dropSelectedRows);
  QObject::connect(model_, &QAbstractItemModel::modelReset, view_, dropSelectedRows);
  QObject::connect(model_, &QAbstractItemModel::layoutChanged, view_, dropSelectedRows);
  // Keyboard selection (arrows, Page keys) reaches the table through the selection model;
  // selections made here in code are guarded and report once, afterwards.
  QObject::connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, view_, [this] {
    if (selectingInCode_) return;
    pendingSelection_.reset();  // the user's own choice wins over one still waiting for its rows
    selectionDidChange(selectedRows());
  });
  QObject::connect(view_->selectionModel(), &QItemSelectionModel::currentChanged, view_,
                   [this](const QModelIndex& current) {
                     if (!selectingInCode_ && current.isValid()) lastClickedRow_ = current.row();
                   });
  // Escape empties the search as the clear button does; with nothing typed it is left to others.
  auto* clearSearch = new QAction(searchField_);
  clearSearch->setObjectName(QStringLiteral("clearSearchAction"));
  clearSearch->setShortcut(QKeySequence(Qt::Key_Escape));
  clearSearch->setShortcutContext(Qt::WidgetShortcut);
  clearSearch->setEnabled(false);
  searchField_->addAction(clearSearch);
  QObject::connect(searchField_, &QLineEdit::textChanged, clearSearch,
                   [clearSearch](const QString& text) { clearSearch->setEnabled(!text.isEmpty()); });
  QObject::connect(clearSearch, &QAction::triggered, searchField_, [field = searchField_] {
    if (field->text().isEmpty()) return;
    field->clear();
    emit field->textEdited(QString());
  });
  // Down or Return in the search field goes on to the results.
  auto* toResults = new QAction(searchField_);
  toResults->setObjectName(QStringLiteral("moveToResultsAction"));
  toResults->setShortcuts({QKeySequence(Qt::Key_Down), QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
  toResults->setShortcutContext(Qt::WidgetShortcut);
  searchField_->addAction(toResults);
  QObject::connect(toResults, &QAction::triggered, searchField_, [this] { moveFocusToFirstResult(); });
  QObject::connect(searchField_, &QLineEdit::textEdited, searchField_, [this](const QString&) {
    const int generation = ++searchGeneration_;
    searchAwaitingPause_ = true;
    // The result of an earlier text still on its way would show rows of a text no longer in
    // the field: it is dropped, and the fetch after the pause brings the rows of this one.
    ++restOfListGeneration_;  // the rest of the first list is not read for a search typed before it
    if (searchFetchPending_) {
      fetched_->dropBackgroundFetch();
      searchFetchPending_ = false;
      searchFetchDropped_ = true;
    }
    std::weak_ptr<bool> alive = alive_;
    MainQueue::postAfter(kSearchPauseMs, [this, alive, generation] {
      if (alive.expired() || generation != searchGeneration_) return;
      // Typing needs no result at once: the main thread stays free while the worker reads.
      updateFilter(true);
    });
    // The header makes room for the count while the user types, so that it is (nearly) there
    // when the result comes after the pause: the rows do not move once they show the hits.
    growHeaderWhileTyping();
  });
  QObject::connect(newNoteButton_, &QToolButton::clicked, newNoteButton_, [this] { newNoteAction(); });
  QObject::connect(filterByTagButton_, &QToolButton::clicked, filterByTagButton_, [this] {
    // The tag browser edits the filter log in place and reports after every click.
    QPointer<QToolButton> button(filterByTagButton_);
    openTagFilterBrowser(store_, filterByTagButton_, filterTagAssignmentLog_, filterFavorites_,
                         [this, button](bool favoriteSelected) {
                           if (!button) return;
                           filterFavorites_ = favoriteSelected;
                           showTagFilterState(button, filterFavorites_ || filterTagAssignmentLog_->hasAssignedTags());
                           if (delegate_) delegate_->listPaneTagFilterChanged();
                         });
  });

  commands_.addCommand(
      QString::fromLatin1(StandardCommands::deleteSelection), [this](const QVariant&) { deleteAction(); },
      [this](CommandState& state) { state.enabled = canDelete(); });
  commands_.addCommand(
      QString::fromLatin1(StandardCommands::selectAll), [this](const QVariant&) { selectAllAction(); },
      [this](CommandState& state) { state.enabled = numberOfSelectedNotes() > 0; });
  commands_.addCommand(
      QString::fromLatin1(ViewerCommandNames::openNoteInOwnWindow),
      [this](const QVariant&) {
        const QList<int> rows = selectedRows();
        if (rows.size() == 1) doubleClickedRow(rows.first());
      },
      [this](CommandState& state) { state.enabled = numberOfSelectedNotes() == 1; });

  // Store notices: local saves come through the fetched notes controller; the engine's notices
  // (and those without a sender) reload the changed rows.
  const auto changed = [this](const Notification& notification) {
    notesChangedBySync(notification.userInfo, notification.object);
  };
  notifications_->observeOnMainQueue(QString::fromLatin1(NoteManagerNotifications::notesAdded), view_, changed);
  notifications_->observeOnMainQueue(QString::fromLatin1(NoteManagerNotifications::notesUpdated), view_, changed);
  notifications_->observeOnMainQueue(QString::fromLatin1(NoteManagerNotifications::notesDeleted), view_,
                                     [this](const Notification&) { updateCountLabel(); });
  // A tag deleted anywhere (a tag row, a browser, sync) leaves the tag filter: kept, it would
  // match no note and could not be deselected.
  notifications_->observeOnMainQueue(
      QString::fromLatin1(NoteManagerNotifications::tagDeleted), view_, [this](const Notification& notification) {
        const QString tag = notification.userInfo.value(QString::fromLatin1(NoteManagerUserInfoKeys::tagIdentifier)).toString();
        if (filterTagAssignmentLog_->removeEntriesForTag(tag) == 0) return;
        showTagFilterState(filterByTagButton_, filterFavorites_ || filterTagAssignmentLog_->hasAssignedTags());
        if (delegate_) delegate_->listPaneTagFilterChanged();
      });
  QObject::connect(&UserDefaults::standard(), &UserDefaults::changed, view_, [this](const QString& key) {
    if (key == QLatin1String("UITextSize")) applyListSize();
    if (key == QLatin1String("UseDarkUITheme")) applyAppearance();
  });

  applyAppearance();
  updateHeaderButton();
}

NoteListViewController::~NoteListViewController() {
  *alive_ = false;
  forwarder_->list = nullptr;
  notifications_.reset();
  thumbnails_.reset();
  if (view_) view_->selectionModel()->disconnect();
  if (widget_ && !widget_->parent()) delete widget_.data();
}

Cloud& NoteListViewController::syncEngine() const { return engine_ ? engine_() : Cloud::shared(); }

QWidget* NoteListViewController::widget() { return widget_; }

void NoteListViewController::focus() {
  if (view_) view_->setFocus(Qt::OtherFocusReason);
}

NoteCellDelegate::Style NoteListViewController::cellStyle() const {
  NoteCellDelegate::Style style;
  style.listSize = listSize_;
  style.darkTheme = UserDefaults::standard().boolValue(QStringLiteral("UseDarkUITheme"));
  style.listFocused = view_ && view_->hasFocus();
  style.searchText = searchQuery();
  return style;
}

void NoteListViewController::applyAppearance() {
  const bool dark = UserDefaults::standard().boolValue(QStringLiteral("UseDarkUITheme"));
  QPalette palette = header_->palette();
  palette.setColor(QPalette::Window, dark ? listHeaderDarkColor() : listHeaderLightColor());
  palette.setColor(QPalette::WindowText, dark ? listTextDarkThemeColor() : listTextLightThemeColor());
  header_->setPalette(palette);
  QPalette labelPalette = countLabel_->palette();
  labelPalette.setColor(QPalette::WindowText, dark ? listTextDarkThemeColor() : listTextLightThemeColor());
  countLabel_->setPalette(labelPalette);
  QPalette listPalette = view_->palette();
  listPalette.setColor(QPalette::Base, dark ? listHeaderDarkColor() : listHeaderLightColor());
  view_->setPalette(listPalette);
  const QStringList selected = selectedNoteRanges();
  view_->viewport()->update();
  header_->update();
  if (!selected.isEmpty()) selectNoteRanges(selected, true);
}

void NoteListViewController::applyListSize() {
  listSize_ = listSizeFromDefaults();
  const QStringList selected = selectedNoteRanges();
  view_->doItemsLayout();  // new row heights
  view_->viewport()->update();
  selectNoteRanges(selected, true);
}

void NoteListViewController::setRepresentedFolderIdentifier(const std::optional<QString>& folderIdentifier) {
  folder_ = folderIdentifier;
  updateHeaderButton();
}

void NoteListViewController::updateHeaderButton() {
  const bool trash = folder_ && store_.isTrashFolder(*folder_);
  const QString image = trash ? QStringLiteral("EmptyTrash") : QStringLiteral("PlusButton");
  newNoteButton_->setProperty("imageName", image);
  if (hasNamedImage(image)) {
    newNoteButton_->setIcon(namedIcon(image, brandOrangeColor()));
    newNoteButton_->setText(QString());
  } else {
    newNoteButton_->setIcon(QIcon());
    newNoteButton_->setText(trash ? L("Viewer", "empty-trash-button.title", "Empty") : QStringLiteral("+"));
  }
  newNoteButton_->setToolTip(trash ? L("Viewer", "menu.empty-trash", "Empty Trash")
                                   : L("Viewer", "new-note-button.tooltip", "New Note"));
}

QString NoteListViewController::searchQuery() const { return searchField_ ? searchField_->text() : QString(); }

void NoteListViewController::setSearchText(const QString& text) {
  searchField_->setText(text);
  emit searchField_->textEdited(text);
}

bool NoteListViewController::isFilterActive() const {
  return !searchQuery().isEmpty() || !filterTagAssignmentLog_->_entries.empty() || filterFavorites_;
}

void NoteListViewController::updateFilterAction() { updateFilter(false); }

void NoteListViewController::updateFilter(bool inBackground) {
  ++searchGeneration_;  // a pending pause ends here
  searchAwaitingPause_ = false;
  const bool dropped = std::exchange(searchFetchDropped_, false);
  if (searchQuery().isEmpty()) {
    if (activeSearchInProgress_ || dropped) {
      activeSearchInProgress_ = false;
      // The search left nothing selected: the note open before it is selected again.
      if (selectedRows().isEmpty()) selectionAfterSearch_ = selectionBeforeSearch_;
      selectionBeforeSearch_.clear();
      refetch(inBackground);
    }
  } else {
    if (!activeSearchInProgress_) selectionBeforeSearch_ = lastSelectedNoteIdentifiers_;
    activeSearchInProgress_ = true;
    refetch(inBackground);
  }
  invalidateRestorableState();
}

void NoteListViewController::invalidateRestorableState() {
  if (delegate_) delegate_->listPaneSearchChanged();
}

void NoteListViewController::applySearchSettings(SearchField field, SearchType type, const QString& query) {
  const bool changed = field != selectedSearchField_ || type != selectedSearchType_;
  selectedSearchField_ = field;
  selectedSearchType_ = type;
  // The placeholder keeps the count whatever the scope (a restored search sets no count again).
  updateSearchPlaceholder();
  if (searchField_->text() != query) {
    ++searchGeneration_;  // a fetch still waiting for a pause in typing is overtaken
    searchField_->setText(query);
    // Also when the new text is empty: the list must stop showing the old search's result.
    updateFilterAction();
  } else if (!changed) {
    return;
  } else if (!searchField_->text().isEmpty()) {
    updateFilterAction();
  }
  invalidateRestorableState();
}

void NoteListViewController::updateFilterOptionsAction(int tag) {
  SearchField field = selectedSearchField_;
  SearchType type = selectedSearchType_;
  if (const auto f = searchFieldFromCode(tag)) {
    field = *f;
  } else if (const auto t = searchTypeFromCode(tag)) {
    type = *t;
  }
  applySearchSettings(field, type, searchQuery());
}

bool NoteListViewController::isSearchOptionChecked(int tag) const {
  return tag == int(selectedSearchField_) || tag == int(selectedSearchType_);
}

void NoteListViewController::moveFocusToFirstResult() {
  // A search typed but not yet fetched is fetched now: the first result is that of the text
  // in the field, not of the one before.
  if (searchFetchPending_ || searchAwaitingPause_) updateFilterAction();
  if (model_->rowCount() == 0) return;
  view_->setFocus(Qt::OtherFocusReason);
  clickedRow(0, Qt::NoModifier);
  view_->scrollTo(model_->index(0));
}

bool NoteListViewController::isSearchFieldFirstResponder() const {
  return searchField_ && searchField_->window()->focusWidget() == searchField_;
}

bool NoteListViewController::isListViewFirstResponder() const {
  return view_ && view_->window()->focusWidget() == view_;
}

void NoteListViewController::makeSearchFieldFirstResponder() {
  if (searchField_) searchField_->setFocus(Qt::OtherFocusReason);
}

void NoteListViewController::updateFilterPredicateWithClearSearchField(bool clearSearchField) {
  if (clearSearchField) {
    ++searchGeneration_;
    searchField_->clear();
    activeSearchInProgress_ = false;
    filterFavorites_ = false;
    filterTagAssignmentLog_ = std::make_shared<TagAssignmentLog>();
  }
  refetch(false);
}

void NoteListViewController::refetch(bool inBackground) {
  searchFetchDropped_ = false;
  ++restOfListGeneration_;  // a rest still waiting to be read is overtaken
  fetched_->setFilter(folder_, searchQuery(), filterFavorites_, std::shared_ptr<const TagAssignmentLog>(filterTagAssignmentLog_),
                      sortField_, sortDirection_);
  if (!inBackground) {
    // Also overtakes a background fetch still on its way: its result is never delivered.
    searchFetchPending_ = false;
    const NoteSelection selected = pendingSelection_ ? *pendingSelection_ : NoteSelection{selectedNoteIdentifiers()};
    if (!fetched_->hasResult() || fetched_->hasPartialResult()) {
      // The window's first list: in a long store its first rows show at once (the window is
      // not kept from showing by a read of every row), the rest when the worker has read them.
      // The worker starts once the first rows are painted: its read and its thread do not
      // hold up the window's first frame.
      const bool partial = fetched_->readFirstRows(kFirstRows);
      // Typing a search meanwhile drops the rest for the search's own fetch.
      searchFetchPending_ = partial;
      showFetchedResult(selected);
      if (partial) {
        restOfListWaitsForPaint_ = true;
        view_->viewport()->update();
        // A list that is not painted soon (a window kept hidden) reads the rest all the same.
        const int generation = restOfListGeneration_;
        QPointer<NoteListView> view(view_);
        QTimer::singleShot(kRestOfListLatestMs, view_, [this, view, generation] {
          if (view) readRestOfList(generation);
        });
      }
      return;
    }
    fetched_->performFetch();
    showFetchedResult(selected);
    return;
  }
  searchFetchPending_ = true;
  std::weak_ptr<bool> alive = alive_;
  // Runs only for the newest fetch, right after its result replaced the previous one. Until
  // then the rows still show the previous result (live changes keep applying to it) and the
  // user may select among them: the selection as it stands when the result arrives is kept.
  fetched_->performFetchInBackground([this, alive] {
    if (alive.expired()) return;
    searchFetchPending_ = false;
    showFetchedResult(NoteSelection{selectedNoteIdentifiers()});
  });
}

void NoteListViewController::readRestOfList(int generation) {
  if (generation != restOfListGeneration_ || !fetched_->hasPartialResult()) return;
  ++restOfListGeneration_;  // once
  restOfListWaitsForPaint_ = false;
  std::weak_ptr<bool> alive = alive_;
  fetched_->performFetchInBackground([this, alive] {
    if (alive.expired()) return;
    searchFetchPending_ = false;
    const NoteSelection wanted = pendingSelection_ ? *std::exchange(pendingSelection_, std::nullopt)
                                                   : NoteSelection{selectedNoteIdentifiers()};
    showFetchedResult(wanted);
  });
}

void NoteListViewController::showFetchedResult(const NoteSelection& selected) {
  const QStringList afterSearch = std::exchange(selectionAfterSearch_, {});
  selectingInCode_ = true;
  model_->setSearchText(searchQuery());
  model_->reload();
  selectingInCode_ = false;
  view_->prefetchVisibleRows();
  selectNotes(selected.notes.isEmpty() && !activeSearchInProgress_ ? NoteSelection{afterSearch} : selected, true);
  updateCountLabel();
  // The rows of a search are drawn at their place at once: a header still growing since the
  // typing began (a few pixels short of its height by now) arrives with them.
  if (headerGrowingWhileTyping_) finishHeaderAnimation();
}

void NoteListViewController::updateSearchPlaceholder() {
  // The first rows of a long list are no count of its notes.
  const qint64 count = fetched_->hasPartialResult() ? 0 : fetched_->count();
  searchField_->setPlaceholderText(count < 2 ? L({}, QStringLiteral("Search"), QStringLiteral("Search"))
                                             : L({}, QStringLiteral("Search %1 notes").arg(count),
                                                 QStringLiteral("Search %1 notes").arg(count)));
}

void NoteListViewController::updateCountLabel() {
  const qint64 count = fetched_->count();
  updateSearchPlaceholder();
  if (!isFilterActive()) {
    countLabel_->hide();
    animateHeaderHeight(kHeaderHeight, false);
    return;
  }
  QString text;
  if (count == 0) {
    text = L({}, QStringLiteral("No notes found"), QStringLiteral("No notes found"));
  } else if (count == 1) {
    text = L({}, QStringLiteral("1 note found"), QStringLiteral("1 note found"));
  } else {
    text = L({}, QStringLiteral("%1 notes found").arg(count), QStringLiteral("%1 notes found").arg(count));
  }
  countLabel_->setText(text);
  animateHeaderHeight(kFilteredHeaderHeight, true);
}

void NoteListViewController::animateHeaderHeight(int target, bool showCountLabelAtEnd) {
  countLabelAtArrival_ = showCountLabelAtEnd;
  if (headerAnimation_ && headerAnimation_->endValue().toInt() == target) return;  // on its way there
  headerGrowingWhileTyping_ = false;
  if (headerAnimation_) {
    QVariantAnimation* running = headerAnimation_;
    headerAnimation_ = nullptr;
    running->stop();  // deletes itself later
  }
  headerTargetHeight_ = target;
  const int from = header_->maximumHeight();  // the fixed height set last
  if (from == target) {
    headerArrived();
    return;
  }
  auto* animation = new QVariantAnimation(header_);
  animation->setDuration(kHeaderAnimationMs);
  QEasingCurve easeInEaseOut(QEasingCurve::BezierSpline);
  easeInEaseOut.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
  animation->setEasingCurve(easeInEaseOut);
  animation->setStartValue(from);
  animation->setEndValue(target);
  QPointer<QWidget> header = header_;
  QObject::connect(animation, &QVariantAnimation::valueChanged, header_, [header](const QVariant& value) {
    if (header) header->setFixedHeight(value.toInt());
  });
  QObject::connect(animation, &QVariantAnimation::finished, header_, [this, animation] {
    if (headerAnimation_ != animation) return;
    headerAnimation_ = nullptr;
    headerArrived();
  });
  headerAnimation_ = animation;
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void NoteListViewController::finishHeaderAnimation() {
  if (!headerAnimation_) return;
  QVariantAnimation* running = headerAnimation_;
  headerAnimation_ = nullptr;
  running->stop();  // deletes itself later
  headerArrived();
}

void NoteListViewController::headerArrived() {
  headerGrowingWhileTyping_ = false;
  header_->setFixedHeight(headerTargetHeight_);
  if (countLabelAtArrival_ && isFilterActive()) countLabel_->show();
}

void NoteListViewController::growHeaderWhileTyping() {
  if (searchQuery().isEmpty() || headerTargetHeight_ == kFilteredHeaderHeight) return;
  // The count is not known yet: the label shows with the result.
  animateHeaderHeight(kFilteredHeaderHeight, false);
  headerGrowingWhileTyping_ = bool(headerAnimation_);
}

void NoteListViewController::adjustListSettingsButtonPosition(bool folderListVisible) {
  folderListVisible_ = folderListVisible;
  // Set from the sidebar's state, never shifted from the current value.
  const int left = kHeaderMargin + (folderListVisible ? 0 : kSearchControlShift);
  header_->layout()->setContentsMargins(left, kHeaderMargin, kHeaderMargin, kHeaderMargin);
}

int NoteListViewController::searchControlLeadingOffset() const { return header_->layout()->contentsMargins().left(); }

// ---- live changes

void NoteListViewController::fetchedNotesControllerDidChange(const std::vector<IndexPath>& deletions,
                                                             const std::vector<IndexPath>& insertions,
                                                             const std::vector<IndexPath>& modifications) {
  selectingInCode_ = true;
  model_->applyChanges(deletions, insertions, modifications);
  selectingInCode_ = false;
  view_->prefetchVisibleRows();
  updateCountLabel();
  // The notes the list's Delete moved away have left: the note now in their place is selected.
  if (removedSelection_ && removedSelection_->notes == lastSelectedNoteIdentifiers_ &&
      model_->rowsOfNotes(removedSelection_->notes).empty()) {
    const int row = std::min(removedSelection_->row, model_->rowCount() - 1);
    removedSelection_.reset();
    if (row >= 0) {
      selectNotesWithIdentifiers({model_->noteIdentifierAt(row)}, true);
      return;
    }
  }
  if (!lastSelectedNoteIdentifiers_.isEmpty()) {
    selectNotesWithIdentifiers(lastSelectedNoteIdentifiers_, true);
  } else if (!selectedRows().isEmpty()) {
    // Rows Qt kept selected although nothing was reported: keep the selection and report equal.
    selectionDidChange(selectedRows());
  }
}

void NoteListViewController::notesChangedBySync(const QVariantMap& userInfo, const void* object) {
  // A local save (the store as sender) is the usual case: told apart without asking for the
  // engine, which may not be made yet.
  if (object == static_cast<const void*>(&store_)) return;
  if (object != nullptr && object != static_cast<const void*>(&syncEngine())) return;
  const QVariant value = userInfo.value(QString::fromLatin1(NoteManagerUserInfoKeys::noteIdentifiers));
  if (value.canConvert<QStringList>()) {
    const QStringList changed = value.toStringList();
    const QStringList selected = selectedNoteIdentifiers();
    // A pull may name every note: found in one pass over the rows, not one search each.
    const std::vector<int> rows = model_->rowsOfNotes(changed);
    if (!rows.empty()) model_->reloadRows(rows);
    const QSet<QString> selectedSet(selected.begin(), selected.end());
    const bool touchesSelection = std::any_of(changed.begin(), changed.end(),
                                              [&](const QString& identifier) { return selectedSet.contains(identifier); });
    if (touchesSelection) selectNotesWithIdentifiers(selected, true);
  }
  updateCountLabel();
}

// ---- selection

std::vector<std::pair<int, int>> NoteListViewController::selectedSpans() const {
  std::vector<std::pair<int, int>> spans;
  if (!view_) return spans;
  // Read from the ranges (one range for a run of rows, one for Select All), not through
  // QItemSelectionModel::selectedRows, which asks every range about every row.
  for (const QItemSelectionRange& range : view_->selectionModel()->selection()) {
    if (range.isValid()) spans.emplace_back(range.top(), range.bottom());
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<int, int>> joined;  // ranges may overlap or touch
  for (const auto& span : spans) {
    if (!joined.empty() && span.first <= joined.back().second + 1) {
      joined.back().second = std::max(joined.back().second, span.second);
    } else {
      joined.push_back(span);
    }
  }
  return joined;
}

QList<int> NoteListViewController::selectedRows() const {
  if (selectedRowsCache_) return *selectedRowsCache_;
  QList<int> rows;
  for (const auto& [top, bottom] : selectedSpans()) {
    for (int row = top; row <= bottom; ++row) rows << row;
  }
  selectedRowsCache_ = rows;
  return rows;
}

bool NoteListViewController::isRowSelected(int row) const {
  const QList<int> rows = selectedRows();
  return std::binary_search(rows.begin(), rows.end(), row);
}

int NoteListViewController::numberOfSelectedNotes() const { return int(selectedRows().size()); }

QStringList NoteListViewController::selectedNoteIdentifiers() const {
  QStringList identifiers;
  const QList<int> rows = selectedRows();
  identifiers.reserve(rows.size());
  for (int row : rows) identifiers << model_->noteIdentifierAt(row);
  return identifiers;
}

void NoteListViewController::setSelectedRows(const QList<int>& rows) {
  std::vector<int> sorted;
  sorted.reserve(size_t(rows.size()));
  const int count = model_->rowCount();
  for (int row : rows) {
    if (row >= 0 && row < count) sorted.push_back(row);
  }
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  QItemSelection selection;
  for (size_t i = 0; i < sorted.size();) {
    size_t end = i + 1;
    while (end < sorted.size() && sorted[end] == sorted[end - 1] + 1) ++end;
    selection.select(model_->index(sorted[i]), model_->index(sorted[end - 1]));
    i = end;
  }
  selectingInCode_ = true;
  view_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  if (!rows.isEmpty() && rows.last() >= 0 && rows.last() < count) {
    view_->selectionModel()->setCurrentIndex(model_->index(rows.last()), QItemSelectionModel::NoUpdate);
  }
  selectingInCode_ = false;
  view_->viewport()->update();
}

QStringList NoteListViewController::selectedNoteRanges() const {
  QStringList ranges;
  for (const auto& [first, last] : selectedSpans()) ranges << model_->noteIdentifierAt(first) << model_->noteIdentifierAt(last);
  return ranges;
}

void NoteListViewController::selectNoteRanges(const QStringList& ranges, bool scroll) {
  selectNotes(NoteSelection{ranges, true}, scroll);
}

void NoteListViewController::selectNotesWithIdentifiers(const QStringList& noteIdentifiers, bool scroll) {
  selectNotes(NoteSelection{noteIdentifiers}, scroll);
}

QList<int> NoteListViewController::rowsOfSelection(const NoteSelection& selection) const {
  if (!selection.ranges) {
    // Every listed note that the result holds, not only the first (a long selection kept
    // across a search found in one pass over the rows).
    const std::vector<int> found = model_->rowsOfNotes(selection.notes);
    return QList<int>(found.begin(), found.end());
  }
  const std::vector<int> ends = model_->rowOfEach(selection.notes);
  // With one end listed the run is that note alone; while the list holds its first rows only,
  // the other end may lie beyond them: the run reaches to the last row held.
  const int missingEnd = fetched_->hasPartialResult() ? model_->rowCount() - 1 : -1;
  std::vector<std::pair<int, int>> spans;
  for (size_t i = 0; i < ends.size(); i += 2) {
    int first = ends[i];
    int last = i + 1 < ends.size() ? ends[i + 1] : first;
    if (first < 0 && last < 0) continue;
    if (first < 0) first = missingEnd >= 0 ? missingEnd : last;
    if (last < 0) last = missingEnd >= 0 ? missingEnd : first;
    spans.emplace_back(std::min(first, last), std::max(first, last));
  }
  std::sort(spans.begin(), spans.end());
  QList<int> rows;
  int next = 0;  // the first row not taken yet: runs may overlap
  for (const auto& [top, bottom] : spans) {
    for (int row = std::max(top, next); row <= bottom; ++row) rows << row;
    next = std::max(next, bottom + 1);
  }
  return rows;
}

void NoteListViewController::selectNotes(const NoteSelection& selection, bool scroll) {
  if (fetched_->hasPartialResult()) pendingSelection_ = selection;
  else pendingSelection_.reset();
  const QList<int> wanted = rowsOfSelection(selection);
  if (wanted != selectedRows()) setSelectedRows(wanted);
  if (scroll && !wanted.isEmpty()) {
    // Whether a wanted row is on screen: the rows from the top to the bottom of the viewport,
    // looked up in the sorted rows (not a rectangle per selected row).
    bool anyVisible = false;
    const QModelIndex top = view_->indexAt(QPoint(1, 1));
    if (top.isValid()) {
      const QModelIndex bottom = view_->indexAt(QPoint(1, view_->viewport()->height() - 1));
      const int last = bottom.isValid() ? bottom.row() : model_->rowCount() - 1;
      const auto it = std::lower_bound(wanted.begin(), wanted.end(), top.row());
      anyVisible = it != wanted.end() && *it <= last;
    }
    if (!anyVisible) view_->scrollTo(model_->index(wanted.first()), QAbstractItemView::PositionAtCenter);
  }
  selectionDidChange(wanted);
}

void NoteListViewController::selectionDidChange(const QList<int>& rows) {
  QList<int> sorted = rows;
  if (!std::is_sorted(sorted.cbegin(), sorted.cend())) std::sort(sorted.begin(), sorted.end());
  const qsizetype last = lastSelectedNoteIdentifiers_.size();
  const qsizetype m = sorted.size();
  if (m == 0) {
    if (last > 0) {
      lastSelectedNoteIdentifiers_.clear();
      if (delegate_) delegate_->listPaneDidDeselectAll();
    }
  } else if (m == 1) {
    const QString identifier = model_->noteIdentifierAt(sorted.first());
    if (last != 1 || lastSelectedNoteIdentifiers_.first() != identifier) {
      lastSelectedNoteIdentifiers_ = {identifier};
      if (delegate_ && selectingByKeyRepeat_) {
        delegate_->listPaneDidSelectNoteByKeyRepeat(identifier);
      } else if (delegate_) {
        delegate_->listPaneDidSelectNoteWithIdentifier(identifier);
      }
    }
  } else if (last < 2) {
    lastSelectedNoteIdentifiers_.clear();
    for (int row : sorted) lastSelectedNoteIdentifiers_ << model_->noteIdentifierAt(row);
    if (delegate_) delegate_->listPaneDidSelectMultipleNotes();
  }
  if (numberOfSelectedNotes() == 1 && delegate_) {
    if (activeSearchInProgress_) {
      SearchInfo info;
      info.query = searchQuery();
      delegate_->listPaneHighlightSearchTerms(info);
    } else {
      delegate_->listPaneUnhighlightSearchTermsIfRelevant();
    }
  }
}

void NoteListViewController::clickedRow(int row, Qt::KeyboardModifiers modifiers) {
  if (row < 0) {
    if (!(modifiers & (Qt::ShiftModifier | Qt::ControlModifier))) {
      setSelectedRows({});
      selectionDidChange({});
    }
    return;
  }
  QList<int> rows = selectedRows();
  if (modifiers & Qt::ShiftModifier) {
    int anchor = 0;
    if (lastClickedRow_ && *lastClickedRow_ < model_->rowCount()) {
      anchor = *lastClickedRow_;
    } else if (!rows.isEmpty()) {
      anchor = rows.first();
    }
    const int low = std::min(anchor, row);
    const int high = std::max(anchor, row);
    rows.clear();
    for (int r = low; r <= high; ++r) rows << r;
  } else if (modifiers & (Qt::ControlModifier | Qt::MetaModifier)) {
    if (rows.contains(row)) {
      rows.removeAll(row);
    } else {
      rows << row;
    }
  } else {
    rows = {row};
  }
  setSelectedRows(rows);
  lastClickedRow_ = row;
  selectionDidChange(rows);
}

void NoteListViewController::plainClickReducedSelection(int row) {
  if (row < 0 || row >= model_->rowCount()) return;
  setSelectedRows({row});
  selectionDidChange({row});
  lastClickedRow_ = row;
}

void NoteListViewController::doubleClickedRow(int row) {
  const QString identifier = model_->noteIdentifierAt(row);
  if (!identifier.isEmpty() && delegate_) delegate_->listPaneOpenWindowForNoteWithIdentifier(identifier);
}

// ---- commands

void NoteListViewController::selectAllAction() {
  if (selectedRows().isEmpty()) return;  // Select All needs a selection
  const int count = model_->rowCount();
  // One range, and the current row stays where it is (the list does not jump to its end).
  selectingInCode_ = true;
  view_->selectionModel()->select(QItemSelection(model_->index(0), model_->index(count - 1)),
                                  QItemSelectionModel::ClearAndSelect);
  selectingInCode_ = false;
  view_->viewport()->update();
  selectionDidChange(selectedRows());
}

void NoteListViewController::buildNoteContextMenu(QMenu* menu) {
  namespace N = ViewerCommandNames;
  Commands& commands = Commands::of(view_);
  commands.addContextItem(menu, view_, QString::fromLatin1(N::openNoteInOwnWindow));
  menu->addSeparator();
  const MenuBuilderManager folders(store_);
  QMenu* moveTo = menu->addMenu(L("Application", "menu-bar.move-to.title", "Move to"));
  moveTo->setObjectName(QStringLiteral("contextMoveToMenu"));
  folders.buildNestedFolderMenu(moveTo, commands, QString::fromLatin1(N::moveToFolder), view_);
  // The list of the Trash holds notes already in it: the Trash is no place to move them to.
  const QString trash = QString::fromLatin1(HardcodedFolderIdentifiers::trash);
  if (folder_ == trash) MenuBuilderManager::removeFolderItem(moveTo, trash);
  QMenu* copyTo = menu->addMenu(L("Application", "menu-bar.copy-to.title", "Copy to"));
  copyTo->setObjectName(QStringLiteral("contextCopyToMenu"));
  folders.buildNestedFolderMenu(copyTo, commands, QString::fromLatin1(N::copyToFolder), view_);
  menu->addSeparator();
  commands.addContextItem(menu, view_, QString::fromLatin1(StandardCommands::deleteSelection), {},
                          L("Viewer", "note-menu.delete", "Delete"));
}

bool NoteListViewController::canDelete() const {
  if (numberOfSelectedNotes() == 0) return false;
  if (!folder_) return true;
  if (store_.isTrashFolder(*folder_)) return false;
  const std::optional<Folder> folder = store_.folderWithIdentifier(*folder_);
  return !(folder && folder->type == qint64(FolderType::smart));
}

void NoteListViewController::newNoteAction() {
  // Neither a new note nor emptying the Trash while the store cannot be written.
  if (store_.isReadOnly()) return;
  if (folder_ && store_.isTrashFolder(*folder_)) {
    if (delegate_) delegate_->listPaneEmptyTrash();
    return;
  }
  if (isFilterActive()) updateFilterPredicateWithClearSearchField(true);
  if (!delegate_) return;
  if (UserDefaults::standard().boolValue(QStringLiteral("CreateNotesInViewerWindow"))) {
    delegate_->listPaneNewNote();
  } else {
    delegate_->listPaneNewNoteInOwnWindow();
  }
}

void NoteListViewController::deleteAction() {
  const QStringList ids = selectedNoteIdentifiers();
  if (ids.isEmpty()) return;
  const QList<int> rows = selectedRows();
  const RemovedSelection removed{ids, rows.isEmpty() ? 0 : rows.first()};
  if (!UserDefaults::standard().boolValue(QStringLiteral("ShowNoteDeletionConfirmation"))) {
    if (!store_.isOpen()) return;
    removedSelection_ = removed;
    moveNotesWithIdentifiers(ids, QString::fromLatin1(HardcodedFolderIdentifiers::trash));
    return;
  }
  Alert alert;
  alert.message = L("Viewer", "delete-notes-sheet.question.%n", "Delete the selected note?",
                    "Delete the %n selected notes?", ids.size());
  alert.informative = L("Viewer", "delete-notes-sheet.information",
                        "Deleted notes are moved to the Trash. Notes can be dragged out of the Trash if you change "
                        "your mind.");
  alert.buttons = {L("Viewer", "delete-notes-sheet.button.delete", "Delete"),
                   L("Application", "generic.button.cancel", "Cancel")};
  alert.suppressionKey = QStringLiteral("ShowNoteDeletionConfirmation");
  alert.destructive = true;
  std::weak_ptr<bool> alive = alive_;
  ModalRunner::current().beginSheet(alert, widget_ ? widget_->window() : nullptr, [this, alive, ids, removed](int response) {
    if (alive.expired() || response != kAlertFirstButtonReturn || !store_.isOpen()) return;
    removedSelection_ = removed;
    moveNotesWithIdentifiers(ids, QString::fromLatin1(HardcodedFolderIdentifiers::trash));
  });
}

void NoteListViewController::moveNotesWithIdentifiers(const QStringList& ids, const QString& destination) {
  if (ids.isEmpty()) return;
  runMoveOrCopy(ids, destination, false);
}

void NoteListViewController::copyNotesWithIdentifiers(const QStringList& ids, const QString& destination) {
  if (ids.isEmpty()) return;
  runMoveOrCopy(ids, destination, true);
}

void NoteListViewController::moveSelectedNotesToFolderWithIdentifier(const QString& folderIdentifier) {
  moveNotesWithIdentifiers(selectedNoteIdentifiers(), folderIdentifier);
}

void NoteListViewController::copySelectedNotesToFolderWithIdentifier(const QString& folderIdentifier) {
  copyNotesWithIdentifiers(selectedNoteIdentifiers(), folderIdentifier);
}

void NoteListViewController::runMoveOrCopy(const QStringList& ids, const QString& destination, bool copy) {
  const qint64 n = ids.size();
  const std::optional<Folder> folder = store_.folderWithIdentifier(destination);
  const QString name = folder ? folder->name : QString();
  BulkJob job;
  job.window = widget_ ? widget_->window() : nullptr;
  job.showSheet = n > (copy ? kCopySheetThreshold : kMoveSheetThreshold);
  job.sheetTitle = copy ? L("Viewer", "copying-notes-progress-sheet.title", "Copying the selected notes to '%@'…")
                              .replace(QStringLiteral("%@"), name)
                        : L("Viewer", "moving-notes-progress-sheet.title", "Moving the selected notes to '%@'…")
                              .replace(QStringLiteral("%@"), name);
  job.unitCount = n;
  job.activityReason = copy ? QStringLiteral("Copying Notes") : QStringLiteral("Moving Notes");
  job.engine = &syncEngine();
  bool ok = false;
  std::optional<UnreadableNotePart> unreadable;
  runBulkJob(job, [&] {
    SaveRequest request({SaveTransaction(copy ? SaveTransactionType::copyNotes : SaveTransactionType::moveNotes, ids,
                                         destination)});
    ok = store_.saveRequest(request);
    unreadable = request.unreadablePart;
  });
  if (!ok) {
    showFailureSummary(job.window,
                       copy ? L("Viewer", "copy-notes-failed.message", "The notes could not be copied.")
                            : L("Viewer", "move-notes-failed.message", "The notes could not be moved."),
                       {unreadable ? copyRefusedInformation(*unreadable)
                                   : L("Viewer", "bulk-job-failed.information", "Nothing was changed. Please try again.")});
  }
}

void NoteListViewController::requestThumbnail(const QString& noteIdentifier, const QString& attachmentIdentifier) {
  if (thumbnails_) thumbnails_->request(noteIdentifier, attachmentIdentifier);
}

}  // namespace brimwald
