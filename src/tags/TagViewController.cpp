/*
 * Shows the store's tags as clickable pills in two sections and lets the user pick, rename or
 * delete them. State and rules live in TagBrowserModel; clicks, edit buttons and store
 * notifications change the model, and rebuild() then throws away the TagViews and creates new
 * ones. An opener must fill in the model's mode, log, favourite flag and callback before it calls
 * load(). The browser sits in a popover whose closing calls close(), which drops the observers and
 * lets the model finish.
 */
#include "tags/TagViewController.h"

#include "kit/FontExtensions.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "kit/NamedImages.h"
#include "kit/Palette.h"
#include "kit/Popover.h"
#include "store/NoteManager.h"
#include "store/SaveRequest.h"
#include "tags/TagRowController.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

namespace brimwald {

namespace {

constexpr int kItemSpacing = 8;
constexpr int kLineSpacing = 8;

// The three star images, tinted once.
const QPixmap& starImage(int which) {
  static QPixmap images[3];
  static const char* names[3] = {"FavoriteTagView0", "FavoriteTagView1", "FavoriteTagView1Pressed"};
  if (images[which].isNull()) {
    const QString name = QString::fromLatin1(names[which]);
    // Images 0 and 1 share the normal orange and only 2 is darker. TagView::paintEvent chooses the
    // index.
    const QColor& tint = which == 2 ? Palette::brandDarkOrangeColor() : Palette::brandOrangeColor();
    images[which] = namedPixmap(name, namedImageSize(name), 2.0, tint);
  }
  return images[which];
}

// The favourite item: the star from its left edge, its title after it, the pill's right padding.
constexpr double kFavoriteTitleGap = 4.0;

// If the image cannot be loaded, 16 is assumed, which puts the title at 16 + 4 = 20 rather than at
// the left edge.
double starWidth() { return starImage(0).isNull() ? 16.0 : starImage(0).deviceIndependentSize().width(); }
double favoriteTitleLeft() { return starWidth() + kFavoriteTitleGap; }

// A title: the name in medium 14, then the count in light 11 at three quarters alpha.
void drawTitle(QPainter& painter, double x, double height, const QString& name, const QString& countSuffix,
               const QColor& color) {
  QColor countColor = color;
  countColor.setAlphaF(0.75);
  const QFont nameFont = mediumBrimwaldFont(TagBrowserModel::Sizes::tagItemNameFontSize);
  const double nameWidth = QFontMetricsF(nameFont).horizontalAdvance(name);
  painter.setFont(nameFont);
  painter.setPen(color);
  // The box is a point wider than the measured text, so rounding does not cut into the last
  // letter. The count begins exactly where the name ends, so any gap between them has to be part
  // of countSuffix.
  painter.drawText(QRectF(x, 0, nameWidth + 1, height), Qt::AlignLeft | Qt::AlignVCenter, name);
  if (countSuffix.isEmpty()) return;
  const QFont countFont = lightBrimwaldFont(TagBrowserModel::Sizes::tagItemCountFontSize);
  painter.setFont(countFont);
  painter.setPen(countColor);
  painter.drawText(QRectF(x + nameWidth, 0, QFontMetricsF(countFont).horizontalAdvance(countSuffix) + 1, height),
                   Qt::AlignLeft | Qt::AlignVCenter, countSuffix);
}

// Must measure with the same fonts as drawTitle paints with, or the titles no longer fit the sizes
// worked out from this.
double titleWidth(const QString& name, const QString& countSuffix) {
  using S = TagBrowserModel::Sizes;
  return QFontMetricsF(mediumBrimwaldFont(S::tagItemNameFontSize)).horizontalAdvance(name) +
         (countSuffix.isEmpty() ? 0.0 : QFontMetricsF(lightBrimwaldFont(S::tagItemCountFontSize)).horizontalAdvance(countSuffix));
}

}  // namespace

// ---- TagView

TagView::TagView(const TagModel& model, QString countSuffix, bool selected, QWidget* parent)
    : QWidget(parent), model_(model), countSuffix_(std::move(countSuffix)), selected_(selected) {
  setObjectName(isFavorite() ? QStringLiteral("tagBrowserFavorite") : QStringLiteral("tagBrowserItem"));
  // The size follows from name and count at construction. When either changes, rebuild() makes a
  // new view instead of resizing this one.
  setFixedSize(itemSize(model_, countSuffix_));
  setCursor(Qt::PointingHandCursor);
  setToolTip(model_.name);
}

QSize TagView::itemSize(const TagModel& model, const QString& countSuffix) {
  using S = TagBrowserModel::Sizes;
  const double width = titleWidth(model.name, countSuffix);
  // Here the star and its gap take the place of the left padding, and half of the horizontal
  // padding remains on the right. Widths are rounded up, so a fractional title still fits.
  if (TagBrowserModel::isFavorite(model)) {
    // The star alone would not say what it filters by, nor how many notes it holds.
    return QSize(int(std::ceil(favoriteTitleLeft() + width + S::tagItemHorizontalPadding / 2.0)), int(S::tagItemHeight));
  }
  return itemSizeForTitleWidth(width);
}

QSize TagView::itemSizeForTitleWidth(double titleWidth) {
  using S = TagBrowserModel::Sizes;
  return QSize(int(std::ceil(titleWidth + S::tagItemHorizontalPadding)), int(S::tagItemHeight));
}

QSize TagView::sizeHint() const { return itemSize(model_, countSuffix_); }

void TagView::setHighlightState(HighlightState state) {
  highlight_ = state;
  update();
}

// Decides the title colour: white on an orange pill, orange on a white one. A selected pill
// pressed for deselection still counts as selected until the model has changed.
bool TagView::drawnSelected() const { return selected_ || highlight_ == HighlightState::forSelection; }

void TagView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (isFavorite()) {
    // An unselected star is image 0 at rest and 1 while highlighted. A selected one is image 1, or
    // 2 when highlighted for selection.
    int which = 0;
    if (selected_) which = highlight_ == HighlightState::forSelection ? 2 : 1;
    else if (highlight_ != HighlightState::none) which = 1;
    const QPixmap& star = starImage(which);
    if (!star.isNull()) painter.drawPixmap(QPointF(0, (height() - star.deviceIndependentSize().height()) / 2.0), star);
    drawTitle(painter, favoriteTitleLeft(), height(), model_.name, countSuffix_, Palette::brandOrangeColor());
    return;
  }
  // Drawn a point inside the widget, so the outline, which straddles the edge of the path, is not
  // clipped.
  const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
  const double radius = height() / 2.0;
  // Unselected pills are white with an orange outline and fill with orange while pressed. Selected
  // ones are orange all over, darker if highlighted for selection; the press handler gives them
  // forDeselection, which leaves the colour as it is.
  QColor fill = Qt::white;
  QColor outline = Palette::brandOrangeColor();
  if (selected_) fill = outline = highlight_ == HighlightState::forSelection ? Palette::brandDarkOrangeColor() : Palette::brandOrangeColor();
  else if (highlight_ == HighlightState::forSelection) fill = Palette::brandOrangeColor();
  QPainterPath path;
  path.addRoundedRect(box, radius, radius);
  painter.fillPath(path, fill);
  painter.setPen(QPen(outline, 1.0));
  painter.drawPath(path);

  drawTitle(painter, TagBrowserModel::Sizes::tagItemHorizontalPadding / 2.0, height(), model_.name, countSuffix_,
            drawnSelected() ? QColor(Qt::white) : Palette::brandOrangeColor());
}

void TagView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // The highlight announces what the click would do; the selection itself belongs to the model and
  // changes after the release.
  setHighlightState(selected_ ? HighlightState::forDeselection : HighlightState::forSelection);
}

void TagView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // Letting go outside the pill cancels the click. The highlight is taken back in both cases, and
  // the signal comes last, because a receiver may replace this view.
  const bool inside = rect().contains(event->position().toPoint());
  setHighlightState(HighlightState::none);
  if (inside) emit clicked();
}

// ---- TagViewController

TagViewController::TagViewController(NoteManager& manager, UserDefaults* defaults, QWidget* parent)
    : QWidget(parent), model_(manager, defaults) {
  setObjectName(QStringLiteral("tagBrowser"));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("tagBrowserTitle"));
  title_->setAlignment(Qt::AlignCenter);
  title_->setFont(mediumBrimwaldFont(14));
  grid_ = new QWidget(this);
  grid_->setObjectName(QStringLiteral("tagBrowserGrid"));
  header_ = new QLabel(grid_);
  header_->setObjectName(QStringLiteral("tagBrowserHeader"));
  header_->setFont(mediumBrimwaldFont(11));
  header_->setStyleSheet(QStringLiteral("color: #8a8a8a;"));
  editButton_ = new QPushButton(this);
  editButton_->setObjectName(QStringLiteral("tagBrowserEditButton"));
  editButton_->setFlat(true);
  editStrip_ = new QWidget(this);
  renameField_ = new QLineEdit(editStrip_);
  renameField_->setObjectName(QStringLiteral("tagBrowserRenameField"));
  renameButton_ = new QPushButton(L({}, QStringLiteral("Rename"), QStringLiteral("Rename")), editStrip_);
  renameButton_->setObjectName(QStringLiteral("tagBrowserRenameButton"));
  deleteButton_ = new QPushButton(editStrip_);
  deleteButton_->setObjectName(QStringLiteral("tagBrowserDeleteButton"));
  auto* strip = new QHBoxLayout(editStrip_);
  strip->setContentsMargins(10, 0, 10, 0);
  strip->addWidget(renameField_, 1);
  strip->addWidget(renameButton_);
  strip->addWidget(deleteButton_);
  editStrip_->hide();

  auto* titleRow = new QHBoxLayout;
  titleRow->setContentsMargins(10, 0, 10, 0);
  titleRow->addSpacing(editButton_->sizeHint().width());
  titleRow->addWidget(title_, 1);
  titleRow->addWidget(editButton_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 10, 0, 10);
  layout->setSpacing(4);
  layout->addLayout(titleRow);
  layout->addWidget(editStrip_);
  layout->addWidget(grid_);

  connect(editButton_, &QPushButton::clicked, this, [this] { editTagsAction(); });
  connect(renameButton_, &QPushButton::clicked, this, [this] { renameTagAction(); });
  connect(deleteButton_, &QPushButton::clicked, this, [this] { deleteTagsAction(); });
  // The model judges each new text, so the button is enabled just while the name would be
  // accepted.
  connect(renameField_, &QLineEdit::textChanged, this,
          [this](const QString& text) { renameButton_->setEnabled(model_.canRenameTo(text)); });
  connect(renameField_, &QLineEdit::returnPressed, this, [this] {
    // Return obeys the button's state and cannot get past the check made on the text.
    if (renameButton_->isEnabled()) renameTagAction();
  });

  // The store's changes: tags added, renamed or deleted elsewhere reload the tags (and drop a
  // deleted tag from the log); a note saved or deleted changes the counts.
  QPointer<TagViewController> self(this);
  const auto onMain = [self](std::function<void(TagViewController&)> step) {
    return [self, step](const Notification&) {
      TagViewController* target = self.data();
      if (!target) return;
      // Runs the step directly if the notification arrives on the browser's own thread, otherwise
      // queues it there. The browser may be deleted before a queued step runs, hence the second
      // look at self.
      QMetaObject::invokeMethod(target, [self, step] { if (self) step(*self); }, Qt::AutoConnection);
    };
  };
  auto& center = NotificationCenter::defaultCenter();
  for (const char* name : {NoteManagerNotifications::tagAdded, NoteManagerNotifications::tagUpdated,
                           NoteManagerNotifications::tagDeleted}) {
    observers_.push_back(center.addObserver(QString::fromLatin1(name), onMain([](TagViewController& browser) {
      // A change to the tags themselves needs the full load, while a change to notes below gets by
      // with new counts.
      browser.model_.load();
      browser.rebuild();
    })));
  }
  for (const char* name : {NoteManagerNotifications::notesAdded, NoteManagerNotifications::notesUpdated,
                           NoteManagerNotifications::notesDeleted}) {
    observers_.push_back(center.addObserver(QString::fromLatin1(name), onMain([](TagViewController& browser) {
      browser.model_.refreshCounts();
      browser.rebuild();
    })));
  }
}

// Runs before the model and the child widgets are destroyed, so the observers go first.
TagViewController::~TagViewController() { observers_.clear(); }

void TagViewController::load() {
  model_.load();
  rebuild();
}

void TagViewController::close() {
  // Dropped before the model closes, so changes made while closing do not come back as rebuilds of
  // a browser that is going away.
  observers_.clear();
  model_.close();
}

void TagViewController::clickItem(int section, int item) {
  const auto outcome = model_.click(section, item);
  // The grid is rebuilt only if the model acted on the click, so an ignored click leaves the
  // existing views alone.
  if (outcome.handled) rebuild();
}

// Any section other than 0 means the second one. The pointers in the returned list are valid only
// until the next rebuild, which deletes the views.
QList<TagView*> TagViewController::itemViews(int section) const { return views_[section == 0 ? 0 : 1]; }
QString TagViewController::titleText() const { return title_->text(); }
QString TagViewController::headerText() const { return header_->text(); }

void TagViewController::editTagsAction() {
  model_.setEditing(!model_.isEditing());
  // Reads the state back from the model, so the strip shows what the model actually switched to.
  editStrip_->setVisible(model_.isEditing());
  rebuild();
}

void TagViewController::renameTagAction() {
  // When the model refuses the name, no rebuild follows and the typed text stays in the field.
  if (model_.renameSelectedTag(renameField_->text())) rebuild();
}

void TagViewController::deleteTagsAction() {
  if (model_.editingSelectedTags().empty() || !sheetWindow()) return;
  Alert alert{model_.deletionMessage(), model_.deletionInformativeText(),
              {L({}, QStringLiteral("Delete"), QStringLiteral("Delete")), L({}, QStringLiteral("Cancel"), QStringLiteral("Cancel"))}};
  alert.destructive = true;
  QPointer<TagViewController> self(this);
  // What to delete is taken now: a transient popover may be gone by the time the user answers.
  NoteManager* manager = &model_.manager();
  std::vector<TagModel> tags = model_.editingSelectedTags();
  std::shared_ptr<TagAssignmentLog> log = model_.currentTagAssignmentLog;
  UserDefaults* defaults = &model_.defaults();
  ModalRunner::current().beginSheet(alert, sheetWindow(), [self, manager, tags, log, defaults](int response) {
    if (response != kAlertFirstButtonReturn) return;
    // A living browser deletes through its model, so its selection and grid stay in step. If it
    // has gone, the static function does the work with the captured values.
    if (self) {
      self->model_.deleteSelectedTags();
      self->rebuild();
    } else {
      TagBrowserModel::deleteTags(*manager, *defaults, tags, log.get());
    }
  });
}

void TagViewController::updateEditControls() {
  // Renaming and deleting tags write the store: while it cannot be written, editing does not
  // begin (Done still ends it).
  const bool writable = !model_.manager().isReadOnly();
  editButton_->setText(model_.editButtonTitle());
  editButton_->setEnabled(writable || model_.isEditing());
  deleteButton_->setText(model_.deleteButtonTitle());
  deleteButton_->setEnabled(writable && model_.deleteButtonEnabled());
  {
    // Without the blocker, setText would emit textChanged and so set the Rename button's state.
    // The button is meant to stay disabled after a rebuild until the user edits the name.
    const QSignalBlocker blocker(renameField_);
    renameField_->setText(model_.renameFieldText());
  }
  renameField_->setEnabled(writable && model_.renameFieldEnabled());
  renameButton_->setEnabled(false);
}

// Refreshes the controls and titles from the model and recreates all pills. The old views are
// deleted immediately, so this must not run while one of them is still handling its mouse event.
void TagViewController::rebuild() {
  updateEditControls();
  title_->setText(model_.title());
  header_->setText(model_.headerTitle());
  for (auto& views : views_) {
    qDeleteAll(views);
    views.clear();
  }
  for (int section = 0; section < 2; ++section) {
    const auto& list = model_.section(section);
    for (int i = 0; i < int(list.size()); ++i) {
      // In edit mode the marking shows what is picked for renaming or deleting. Otherwise it shows
      // the section: everything in section 0 is drawn as selected.
      const bool selected = model_.isEditing() ? model_.isEditingSelected(list[i].identifier) : section == 0;
      auto* view = new TagView(list[i], model_.countSuffix(list[i]), selected, grid_);
      QObject::connect(view, &TagView::clicked, this, [this, section, i] {
        // The click rebuilds the grid, deleting the sender: run it once the event is done.
        QMetaObject::invokeMethod(this, [this, section, i] { clickItem(section, i); }, Qt::QueuedConnection);
      });
      // A child created after its parent became visible stays hidden until it is shown explicitly.
      view->show();
      views_[section].append(view);
    }
  }
  layOut();
}

// Places the pills line by line, like words in a text. With 200 points of room and widths of 90,
// 90 and 60, the first sits at 0 and the second at 98; the third would run from 196 to 256 and so
// starts a new line.
void TagViewController::layOut() {
  const int width = kWidth;
  int y = 0;
  for (int section = 0; section < 2; ++section) {
    const auto insets = model_.insetsForSection(section);
    if (section == 1) {
      header_->setGeometry(10, y, width - 20, int(TagBrowserModel::Sizes::headerHeight));
      y += int(TagBrowserModel::Sizes::headerHeight);
    }
    // An empty section takes up no insets, but the header of the second section has been placed by
    // then and keeps its room.
    if (views_[section].isEmpty()) continue;
    y += insets.top;
    int x = insets.left;
    int lineHeight = 0;
    for (TagView* view : views_[section]) {
      const QSize size = view->size();
      // The first condition lets an item that is wider than the whole line stay on a line of its
      // own, where wrapping it would only leave an empty line above.
      if (x > insets.left && x + size.width() > width - insets.right) {
        x = insets.left;
        y += lineHeight + kLineSpacing;
        lineHeight = 0;
      }
      view->move(x, y);
      x += size.width() + kItemSpacing;
      lineHeight = std::max(lineHeight, size.height());
    }
    // The loop adds a line's height only when it wraps, so the last line is added here.
    y += lineHeight + insets.bottom;
  }
  grid_->setFixedSize(width, y);
  setFixedWidth(width);
  // Takes the new height from the layout, now that the grid has its fixed size.
  adjustSize();
}

// ---- openers

namespace {

Popover* showBrowser(TagViewController* browser, QWidget* anchor) {
  auto* popover = new Popover(anchor);
  popover->setBackgroundColor(Qt::white);
  popover->setContentWidget(browser);
  // Sheets are attached to the window that holds the anchor, which remains when the popover
  // closes.
  browser->setSheetWindow(anchor->window());
  QPointer<TagViewController> guard(browser);
  // The browser is closed on willClose, while it still exists, and the popover removes itself only
  // after didClose.
  QObject::connect(popover, &Popover::willClose, popover, [guard] {
    if (guard) guard->close();
  });
  QObject::connect(popover, &Popover::didClose, popover, &QObject::deleteLater);
  popover->show(anchor->rect(), anchor, PopoverEdge::Above);
  return popover;
}

}  // namespace

std::function<void(QWidget*, TagRowController*)> tagBrowserOpenerForRow(NoteManager& manager, UserDefaults* defaults) {
  // The returned function keeps a reference to the manager and a plain pointer to the defaults, so
  // both must outlive it.
  return [&manager, defaults](QWidget* anchor, TagRowController* row) {
    if (!anchor || !row) return;
    auto* browser = new TagViewController(manager, defaults);
    TagBrowserModel& model = browser->model();
    model.mode = TagViewControllerMode::assignToNote;
    model.representedNoteIdentifier = row->representedNoteIdentifier();
    // This is the row's own log and not a copy, so what is picked in the browser lands directly in
    // the note's assignments.
    model.currentTagAssignmentLog = row->assignedTags();
    model.favoriteSelected = row->isFavorite();
    model.processChangesAtClose = true;
    QPointer<TagRowController> guard(row);
    // A plain pointer is enough, because the callback is stored in the very model it points to.
    // The log is held weakly and serves only to recognise the note for which the browser was
    // opened.
    TagBrowserModel* modelPointer = &model;
    std::weak_ptr<TagAssignmentLog> openedLog = model.currentTagAssignmentLog;
    model.assignmentsChanged = [guard, modelPointer, openedLog] {
      // The row may show another note by now: its flag and dirtiness are not this note's.
      if (guard && guard->assignedTags() == openedLog.lock()) {
        guard->tagViewControllerTagAssignmentsChanged(modelPointer->favoriteSelected);
      }
    };
    browser->load();
    Popover* popover = showBrowser(browser, anchor);
    popover->setObjectName(QStringLiteral("tagBrowserPopover"));
  };
}

// Returns null without an anchor. The popover deletes itself after closing, so a caller that keeps
// the result needs a guarded pointer.
Popover* openTagFilterBrowser(NoteManager& manager, QWidget* anchor, std::shared_ptr<TagAssignmentLog> filterLog,
                              bool favoritesFilter, std::function<void(bool)> changed, UserDefaults* defaults) {
  if (!anchor) return nullptr;
  auto* browser = new TagViewController(manager, defaults);
  TagBrowserModel& model = browser->model();
  model.mode = TagViewControllerMode::filterList;
  // A caller that passes its own log can read the chosen tags from it when changed is called.
  // Without one the browser works on a fresh log, and the callback brings just the favourite flag.
  model.currentTagAssignmentLog = filterLog ? std::move(filterLog) : std::make_shared<TagAssignmentLog>();
  model.favoriteSelected = favoritesFilter;
  model.forEntryListView = true;
  TagBrowserModel* modelPointer = &model;
  model.assignmentsChanged = [changed = std::move(changed), modelPointer] {
    if (changed) changed(modelPointer->favoriteSelected);
  };
  browser->load();
  return showBrowser(browser, anchor);
}

}  // namespace brimwald
