#include "app/StatusViewController.h"

#include "editor/TextDisplay.h"
#include "kit/DisplayBridge.h"
#include "kit/FlexibleBackgroundView.h"
#include "kit/Localization.h"
#include "kit/Palette.h"
#include "richtext/Rtfd.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"

#include <QAbstractListModel>
#include <QAbstractTextDocumentLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace brimwald {

namespace {

QColor qColor(const RgbaColor& color) { return QColor(color.red, color.green, color.blue, color.alpha); }

bool isLineBreak(QChar c) {
  return c == u'\n' || c == u'\r' || c == QChar(0x2028) || c == QChar(0x2029) || c == QChar(0x0085) ||
         c == u'\v' || c == u'\f';
}

// A list row: the title on white, or white on orange when selected, whether or not the list
// has the focus.
class StatusRowDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  static constexpr int kTextMargin = 10;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const bool selected = option.state & QStyle::State_Selected;
    painter->save();
    if (selected) painter->fillRect(option.rect, Palette::selectionOrangeColor());
    painter->setPen(selected ? QColor(Qt::white) : Palette::darkTextColor());
    painter->setFont(option.font);
    const QRect textRect = option.rect.adjusted(kTextMargin, 0, -kTextMargin, 0);
    const QString title = index.data(Qt::DisplayRole).toString();
    painter->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                      option.fontMetrics.elidedText(title, Qt::ElideRight, textRect.width()));
    painter->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return {QStyledItemDelegate::sizeHint(option, index).width(), StatusViewController::kRowHeight};
  }
};

}  // namespace

// The rows of the list: one per note of the query, titled by its summary's first line. The
// row count is the model's own, so that the query's changes can be announced row by row.
// While they are announced the query already holds its new result: a row in between is read
// at the place its note has in the new result (a row about to go has no title).
class StatusNotesModel final : public QAbstractListModel {
 public:
  StatusNotesModel(FetchedNotesController& fetched, QObject* parent) : QAbstractListModel(parent), fetched_(fetched) {}

  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : rows_; }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= rows_ || role != Qt::DisplayRole) return {};
    const std::optional<qint64> row = resultRow(index.row());
    if (!row) return QString();
    return StatusViewController::firstLineOfSummary(fetched_.noteAtIndex(*row).summary);
  }

  void reload() {
    beginResetModel();
    change_.reset();
    rows_ = int(fetched_.count());
    endResetModel();
  }

  // Deletions at their old rows, insertions and modifications at their new ones.
  void apply(const std::vector<IndexPath>& deletions, const std::vector<IndexPath>& insertions,
             const std::vector<IndexPath>& modifications) {
    Change change;
    for (const IndexPath& path : deletions) {
      if (path.item >= 0 && path.item < rows_) change.deleted.push_back(path.item);
    }
    for (const IndexPath& path : insertions) change.inserted.push_back(path.item);
    std::sort(change.deleted.begin(), change.deleted.end());
    change.deleted.erase(std::unique(change.deleted.begin(), change.deleted.end()), change.deleted.end());
    std::sort(change.inserted.begin(), change.inserted.end());
    change.inserted.erase(std::unique(change.inserted.begin(), change.inserted.end()), change.inserted.end());
    if (qint64(rows_) - qint64(change.deleted.size()) + qint64(change.inserted.size()) != fetched_.count()) {
      reload();  // paths that do not add up to the new result: show the result as it is
      return;
    }
    change_ = change;
    for (auto it = change.deleted.rbegin(); it != change.deleted.rend(); ++it) {
      beginRemoveRows({}, int(*it), int(*it));
      --rows_;
      ++change_->removedCount;
      endRemoveRows();
    }
    for (const qint64 row : change.inserted) {
      beginInsertRows({}, int(row), int(row));
      ++rows_;
      ++change_->insertedCount;
      endInsertRows();
    }
    change_.reset();
    for (const IndexPath& path : modifications) {
      if (path.item >= 0 && path.item < rows_) emit dataChanged(index(int(path.item)), index(int(path.item)), {Qt::DisplayRole});
    }
  }

 private:
  // A change being announced: the deleted old rows and the inserted new rows (ascending), and
  // how many of each have been announced (deletions from the last, insertions from the first).
  struct Change {
    std::vector<qint64> deleted;
    std::vector<qint64> inserted;
    size_t removedCount = 0;
    size_t insertedCount = 0;
  };

  // The row of the new result that a row of the list shows now; none for a row about to go.
  std::optional<qint64> resultRow(qint64 row) const {
    if (!change_) return row;
    const Change& c = *change_;
    qint64 survivor = 0;  // the row's place among the rows that stay
    if (c.removedCount < c.deleted.size()) {
      // Removing: the rows above the last removal are old rows in their old places.
      const qint64 pendingEnd = qint64(c.deleted.size() - c.removedCount);  // deleted[0, pendingEnd) still listed
      qint64 old = row;
      for (size_t k = size_t(pendingEnd); k < c.deleted.size() && c.deleted[k] <= old; ++k) ++old;
      const auto below = std::lower_bound(c.deleted.begin(), c.deleted.end(), old);
      if (below != c.deleted.end() && *below == old) return std::nullopt;
      survivor = old - qint64(below - c.deleted.begin());
    } else {
      // Inserting: the rows up to the last insertion are in their final places.
      if (c.insertedCount > 0 && row <= c.inserted[c.insertedCount - 1]) return row;
      survivor = row - qint64(c.insertedCount);
    }
    qint64 result = survivor;
    for (const qint64 inserted : c.inserted) {
      if (inserted <= result) ++result;
      else break;
    }
    return result;
  }

  FetchedNotesController& fetched_;
  int rows_ = 0;
  std::optional<Change> change_;
};

// The query's delegate, held by the query without ownership; forwards while the controller lives.
class StatusViewController::ChangeReceiver final : public FetchedNotesControllerDelegate {
 public:
  explicit ChangeReceiver(StatusViewController* controller) : controller_(controller) {}
  void fetchedNotesControllerDidChange(FetchedNotesController&, const std::vector<IndexPath>& deletions,
                                       const std::vector<IndexPath>& insertions,
                                       const std::vector<IndexPath>& modifications) override {
    if (controller_) controller_->fetchedNotesControllerDidChange(deletions, insertions, modifications);
  }

 private:
  QPointer<StatusViewController> controller_;
};

// ---------------------------------------------------------------- StatusTextView

StatusTextView::StatusTextView(QWidget* parent)
    : QTextEdit(parent), parts_(*document(), AttachmentDrawing::picture) {
  setObjectName(QStringLiteral("statusContentTextView"));
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
  setFrameShape(QFrame::NoFrame);
  setLineWrapMode(QTextEdit::WidgetWidth);
  QPalette colours = palette();
  colours.setColor(QPalette::Base, Qt::white);
  colours.setColor(QPalette::Text, Qt::black);
  setPalette(colours);
  // What the preview drops is gone (no undo history keeps it).
  document()->setUndoRedoEnabled(false);
  parts_.show(text_, {}, 1.0);
  applyInsets();
  // A timer of no interval fires once every turn of the event loop, after what else is due.
  partsTimer_ = new QTimer(this);
  partsTimer_->setInterval(0);
  connect(partsTimer_, &QTimer::timeout, this, &StatusTextView::showNearParts);
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &StatusTextView::scheduleParts);
  connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, &StatusTextView::scheduleParts);
  scrollBar_ = new WholeTextScrollBar(*this, parts_,
                                      {[this](qsizetype around) { showAround(around); },
                                       [this](int width) { setViewportMargins(0, 0, width, 0); }});
}

void StatusTextView::applyInsets() {
  document()->setDocumentMargin(0);
  QTextFrameFormat format = document()->rootFrame()->frameFormat();
  format.setLeftMargin(kTextInset);
  format.setRightMargin(kTextInset);
  format.setTopMargin(kTextInset);
  format.setBottomMargin(0);
  document()->rootFrame()->setFrameFormat(format);
}

void StatusTextView::setAttributedString(AttributedString text) {
  hits_.clear();
  setExtraSelections({});
  text_ = std::move(text);
  parts_.show(text_, RunBreaks(runBreaksIn(text_.string(), 0, text_.length())), 1.0, 0);
  applyInsets();
  // The view's own cursor followed the inserted text to its end: back to the start, so that
  // the preview opens at the top.
  setTextCursor(QTextCursor(document()));
  verticalScrollBar()->setValue(0);
  scheduleParts();
  scrollBar_->textShownAnew();
}

void StatusTextView::showAround(qsizetype index) {
  parts_.showAround(index);
  applyInsets();
  setTextCursor(QTextCursor(document()));
  drawShownHits();
  scheduleParts();
  scrollBar_->textShownAnew();
}

bool StatusTextView::showsPartsPending() const { return partsTimer_->isActive(); }

void StatusTextView::scheduleParts() {
  if (!partsTimer_->isActive()) partsTimer_->start();
}

void StatusTextView::showNearParts() {
  const QRect shown = viewport()->rect();
  const qsizetype first = textPosition(cursorForPosition(shown.topLeft()).position());
  const qsizetype last = std::max(first, textPosition(cursorForPosition(shown.bottomRight()).position()));
  if (!parts_.wantsStep(first, last)) {
    partsTimer_->stop();
    return;
  }
  const int scrolled = verticalScrollBar()->value();
  const TextParts::Step step = parts_.step(first, last);
  if (!step.changed) {
    partsTimer_->stop();
    return;
  }
  if (step.shownAnew) {
    // The same parts in a cleared document: the view keeps its place.
    applyInsets();
    document()->documentLayout()->blockBoundingRect(document()->lastBlock());
    QMetaObject::invokeMethod(this, "_q_adjustScrollbars", Qt::DirectConnection);
    verticalScrollBar()->setValue(scrolled + qRound(step.heightAbove));
  } else if (step.heightAbove != 0) {
    // What was added or dropped above what is shown: the view keeps its place. The scroll bar
    // takes the document's new height first (Qt tells it from the event loop after a small
    // change, at once after a large one, which may have cut the value to the new height).
    QMetaObject::invokeMethod(this, "_q_adjustScrollbars", Qt::DirectConnection);
    verticalScrollBar()->setValue(scrolled + qRound(step.heightAbove));
  }
  drawShownHits();
  scrollBar_->partsChanged();
}

QMimeData* StatusTextView::createMimeDataFromSelection() const {
  QMimeData* data = QTextEdit::createMimeDataFromSelection();
  if (!data || parts_.breaks().isEmpty()) return data;
  const QTextCursor selection = textCursor();
  const qsizetype start = textPosition(selection.selectionStart());
  const qsizetype end = textPosition(selection.selectionEnd());
  // Qt's selection data makes its formats when first read: made now, then the text replaced.
  data->text();
  data->setText(text_.string().mid(start, end - start));
  return data;
}

void StatusTextView::showSearchHits(const std::vector<TextRange>& ranges, const RgbaColor& background) {
  hits_ = ranges;
  hitBackground_ = background;
  drawShownHits();
}

void StatusTextView::drawShownHits() {
  if (hits_.empty() && extraSelections().isEmpty()) return;
  QTextCharFormat format;
  format.setBackground(qColor(hitBackground_));
  format.setForeground(qColor(hitForeground_));
  QList<QTextEdit::ExtraSelection> selections;
  const qsizetype shownStart = parts_.start();
  const qsizetype shownEnd = parts_.end();
  for (const TextRange& range : hits_) {
    const qsizetype start = std::clamp<qsizetype>(range.location, shownStart, shownEnd);
    const qsizetype end = std::clamp<qsizetype>(range.end(), shownStart, shownEnd);
    if (range.length > 0 && (start == shownEnd || end == shownStart)) continue;  // not shown
    QTextCursor cursor(document());
    cursor.setPosition(int(documentPosition(start, true)));
    cursor.setPosition(int(documentPosition(end)), QTextCursor::KeepAnchor);
    selections.append({cursor, format});
  }
  setExtraSelections(selections);
}

void StatusTextView::scrollRangeToVisible(TextRange range) {
  range.location = std::clamp<qsizetype>(range.location, 0, text_.length());
  range.length = std::clamp<qsizetype>(range.length, 0, text_.length() - range.location);
  // Away from the parts shown: the parts around it.
  if (!parts_.holds(range)) showAround(range.location);
  QTextCursor cursor(document());
  cursor.setPosition(int(documentPosition(range.location, true)));
  const QRect rect = cursorRect(cursor);  // viewport coordinates
  const QRect visible = viewport()->rect();
  if (visible.contains(rect)) return;
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(bar->value() + rect.top() - visible.height() / 3);
}

// ---------------------------------------------------------------- StatusViewController

StatusViewController::StatusViewController(NoteManager& store, QWidget* parent)
    : QWidget(parent),
      store_(store),
      fetchedNotesController_(std::make_unique<FetchedNotesController>(store)),
      filterTagAssignmentLog_(std::make_shared<TagAssignmentLog>()) {
  setObjectName(QStringLiteral("statusViewController"));
  setAutoFillBackground(true);
  QPalette colours = palette();
  colours.setColor(QPalette::Window, Qt::white);
  setPalette(colours);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  headerView_ = new FlexibleBackgroundView(this);
  headerView_->setObjectName(QStringLiteral("statusHeaderView"));
  headerView_->setFixedHeight(kHeaderHeight);
  auto* headerLayout = new QHBoxLayout(headerView_);
  headerLayout->setContentsMargins(10, 8, 10, 8);
  searchTextField_ = new QLineEdit(headerView_);
  searchTextField_->setObjectName(QStringLiteral("statusSearchField"));
  searchTextField_->setPlaceholderText(L({}, QStringLiteral("Search"), QStringLiteral("Search")));
  searchTextField_->setClearButtonEnabled(true);
  headerLayout->addWidget(searchTextField_);
  layout->addWidget(headerView_);

  auto* body = new QHBoxLayout;
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);
  tableView_ = new QListView(this);
  tableView_->setObjectName(QStringLiteral("statusTableView"));
  tableView_->setFrameShape(QFrame::NoFrame);
  tableView_->setSelectionMode(QAbstractItemView::SingleSelection);
  tableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tableView_->setUniformItemSizes(true);
  tableView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  tableView_->setFixedWidth(200);
  tableView_->setPalette(colours);
  tableView_->setAutoFillBackground(true);
  model_ = new StatusNotesModel(*fetchedNotesController_, tableView_);
  tableView_->setModel(model_);
  tableView_->setItemDelegate(new StatusRowDelegate(tableView_));
  body->addWidget(tableView_);

  auto* rule = new QWidget(this);
  rule->setFixedWidth(1);
  rule->setAutoFillBackground(true);
  QPalette ruleColours = rule->palette();
  ruleColours.setColor(QPalette::Window, QColor(0xdd, 0xdd, 0xdd));
  rule->setPalette(ruleColours);
  body->addWidget(rule);

  contentTextView_ = new StatusTextView(this);
  contentTextView_->setHitForegroundColor(searchTermHighlighter_.foregroundHighlightColor);
  body->addWidget(contentTextView_, 1);
  layout->addLayout(body, 1);

  // Loading the view.
  headerView_->useSolidColorAppearanceWithColor(Palette::darkBackgroundColor());
  connect(tableView_, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex&) { doubleClickAction(); });
  connect(tableView_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (!selectingInCode_) tableViewSelectionDidChange();
  });
  connect(searchTextField_, &QLineEdit::textEdited, this, [this](const QString&) { searchTextEdited(); });
  connect(searchTextField_, &QLineEdit::returnPressed, this, [this] {
    searchPause_.cancel();
    updateFilterAction();
  });
  changeReceiver_ = std::make_shared<ChangeReceiver>(this);
  fetchedNotesController_->setDelegate(changeReceiver_);
  updateFilterPredicateWithClearSearchField(true);
}

StatusViewController::~StatusViewController() {
  searchPause_.cancel();
  changeReceiver_.reset();
  fetchedNotesController_->stopObserving();
  // The rows read the query, which goes before the child widgets do.
  tableView_->setModel(nullptr);
  delete model_;
}

QString StatusViewController::firstLineOfSummary(const QString& summary) {
  qsizetype start = 0;
  while (start < summary.size() && (summary.at(start).isSpace() || isLineBreak(summary.at(start)))) ++start;
  qsizetype end = start;
  while (end < summary.size() && !isLineBreak(summary.at(end))) ++end;
  return summary.mid(start, end - start);
}

int StatusViewController::selectedRow() const {
  const QModelIndexList rows = tableView_->selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.first().row();
}

int StatusViewController::numberOfRows() const { return model_->rowCount(); }

QString StatusViewController::titleOfRow(int row) const { return model_->index(row, 0).data().toString(); }

void StatusViewController::searchTextEdited() {
  // An emptied field shows every note again at once; typing waits for a pause, because one
  // search over a large store takes a noticeable moment.
  if (searchTextField_->text().isEmpty()) {
    searchPause_.cancel();
    updateFilterAction();
    return;
  }
  // The result of an earlier text still on its way would show rows of a text no longer in
  // the field: it is dropped; the fetch after the pause brings this text's rows.
  if (searchFetchPending_) {
    fetchedNotesController_->dropBackgroundFetch();
    searchFetchPending_ = false;
  }
  // After the pause the search runs on the query's worker: typing on stays smooth.
  searchPause_ = KitTimer::singleShot(kSearchPauseMs, this, [this] { updateFilter(true); });
}

void StatusViewController::updateFilterAction() { updateFilter(false); }

void StatusViewController::updateFilter(bool inBackground) {
  searchPause_.cancel();
  if (searchTextField_->text().isEmpty()) {
    if (activeSearchInProgress_) {
      refetch(inBackground);
      activeSearchInProgress_ = false;
    }
    return;
  }
  refetch(inBackground);
  activeSearchInProgress_ = true;
}

void StatusViewController::updateFilterPredicateWithClearSearchField(bool clearSearchField) {
  if (clearSearchField) {
    searchPause_.cancel();
    searchTextField_->clear();
    activeSearchInProgress_ = false;
    filterFavorites_ = false;
    filterTagAssignmentLog_ = std::make_shared<TagAssignmentLog>();
  }
  refetch(false);
}

void StatusViewController::refetch(bool inBackground) {
  std::optional<QString> folder;
  if (store_.isOpen()) folder = QString::fromLatin1(HardcodedFolderIdentifiers::all);
  fetchedNotesController_->setFilter(folder, searchTextField_->text(), filterFavorites_,
                                     std::shared_ptr<const TagAssignmentLog>(filterTagAssignmentLog_),
                                     selectedSortField_, selectedSortDirection_);
  if (inBackground) {
    // The list keeps the previous result (and follows the store) until the newest fetch's
    // result is there; an older one is never delivered.
    searchFetchPending_ = true;
    QPointer<StatusViewController> self(this);
    fetchedNotesController_->performFetchInBackground([self] {
      if (!self) return;
      self->searchFetchPending_ = false;
      self->showFetchedResult();
    });
    return;
  }
  searchFetchPending_ = false;  // a fetch on its way is overtaken
  fetchedNotesController_->performFetch();
  showFetchedResult();
}

void StatusViewController::showFetchedResult() {
  selectingInCode_ = true;
  model_->reload();
  selectingInCode_ = false;

  if (!fetchedNotesController_->hasResult() || fetchedNotesController_->count() == 0) {
    selectRow(-1);
    return;
  }
  // The list changed under the preview: it keeps the shown note when it is still listed (its
  // hits marked for the new search), else shows the first row.
  if (lastSelectedNoteIdentifier_.isEmpty()) return;
  const std::optional<qint64> row = fetchedNotesController_->indexOfNote(lastSelectedNoteIdentifier_);
  selectRow(row ? int(*row) : 0);
}

void StatusViewController::clearPreview() {
  searchTermHighlighter_.forgetHighlighting();
  contentTextView_->setAttributedString(AttributedString());
}

void StatusViewController::showNoteAtIndex(qint64 row) {
  const Note note = fetchedNotesController_->noteAtIndex(row);
  const bool sameNote = !note.identifier.isEmpty() && note.identifier == lastSelectedNoteIdentifier_;
  std::optional<AttributedString> text;
  if (!note.identifier.isEmpty()) {
    if (const std::optional<NoteManager::NoteContentData> content = store_.contentDataForNote(note.identifier)) {
      text = attributedStringFromRtfdData(content->data);
    }
  }
  if (!text) {
    // Another note's text must not stand under this note's title; the shown note keeps its
    // text when it cannot be read again for a moment.
    if (!sameNote) clearPreview();
    return;
  }
  searchTermHighlighter_.forgetHighlighting();
  contentTextView_->setAttributedString(std::move(*text));
  const QString query = searchTextField_->text();
  if (!query.isEmpty()) {
    searchTermHighlighter_.highlight(*contentTextView_, SearchInfo{query, false, Qt::CaseInsensitive});
  }
}

void StatusViewController::selectRow(int row) {
  selectingInCode_ = true;
  if (row < 0 || row >= model_->rowCount()) {
    tableView_->selectionModel()->clearSelection();
  } else {
    const QModelIndex index = model_->index(row, 0);
    tableView_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    tableView_->scrollTo(index);
  }
  selectingInCode_ = false;
  tableViewSelectionDidChange();
}

void StatusViewController::tableViewSelectionDidChange() {
  const int row = selectedRow();
  if (row < 0) {
    clearPreview();
    lastSelectedNoteIdentifier_.clear();
    return;
  }
  const Note note = fetchedNotesController_->noteAtIndex(row);
  showNoteAtIndex(row);
  lastSelectedNoteIdentifier_ = note.identifier;
}

void StatusViewController::popoverWillShow() {
  contentTextView_->setFocus(Qt::PopupFocusReason);
  if (lastSelectedNoteIdentifier_.isEmpty() && fetchedNotesController_->count() > 0) selectRow(0);
}

void StatusViewController::doubleClickAction() {
  if (lastSelectedNoteIdentifier_.isEmpty() || !openNoteWindow_) return;
  openNoteWindow_(lastSelectedNoteIdentifier_);
}

void StatusViewController::fetchedNotesControllerDidChange(const std::vector<IndexPath>& deletions,
                                                           const std::vector<IndexPath>& insertions,
                                                           const std::vector<IndexPath>& modifications) {
  selectingInCode_ = true;
  model_->apply(deletions, insertions, modifications);
  selectingInCode_ = false;

  const std::optional<qint64> shown = lastSelectedNoteIdentifier_.isEmpty()
                                          ? std::nullopt
                                          : fetchedNotesController_->indexOfNote(lastSelectedNoteIdentifier_);
  if (!shown) {
    selectRow(fetchedNotesController_->count() > 0 ? 0 : -1);
    return;
  }
  const int row = int(*shown);
  if (selectedRow() != row) {
    // The shown note moved (an edit that changed its place) or lost its selection: select it
    // again, which reads it again.
    selectRow(row);
    return;
  }
  const bool modified = std::any_of(modifications.begin(), modifications.end(),
                                    [row](const IndexPath& path) { return path.item == row; });
  if (modified) showNoteAtIndex(row);
}

}  // namespace brimwald
