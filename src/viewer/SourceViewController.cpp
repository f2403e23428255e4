/*
 * Shows the folder tree, a thin header and a sync bar that slides open at the bottom. A change in
 * the store arrives as a notification, is brought to the main thread and applied to the model in
 * one pass that tries to keep the selection; selection and expansion changes go out to the
 * delegate. ignoreSelectionChange_ mutes those selection reports while the code itself disturbs
 * the rows. The sync notifications drive the bar, with syncIndex_ telling a late timer whether its
 * sync is still the latest. Views must exist before the theme is applied, and the model must be
 * attached before the selection is observed.
 */
#include "viewer/SourceViewController.h"

#include "foundation/MainQueue.h"
#include "kit/FlexibleBackgroundView.h"
#include "kit/Localization.h"
#include "kit/Palette.h"
#include "kit/UserDefaults.h"
#include "store/NoteManager.h"
#include "store/SaveRequest.h"
#include "sync/Cloud.h"
#include "sync/CloudNames.h"
#include "viewer/FolderOperations.h"
#include "viewer/ViewerCommands.h"

#include <QApplication>
#include <QEasingCurve>
#include <QHeaderView>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QThread>
#include <QTreeView>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace brimwald {

namespace {

using namespace Palette;

constexpr int kSyncBarHeight = 22;
constexpr int kHeaderHeight = 10;
// While this time runs the bar keeps its generic text and drops progress messages that are not
// critical.
constexpr qint64 kGenericMessageMs = 7000;
// A bar that may be showing a specific message stays open this much longer after the sync ends, so
// that the message can be read.
constexpr qint64 kHideAfterMessageMs = 500;
constexpr qint64 kRefreshAfterRemovalMs = 1000;
constexpr int kSlideMs = 250;
constexpr double kImageAlpha = 0.85;

const char* kTextSizeKey = "UITextSize";
const char* kDarkThemeKey = "UseDarkUITheme";
const char* kSyncBarDisabledKey = "SyncBarDisabled";

FlexibleBackgroundView* makeBackground(QWidget* parent, const char* name) {
  auto* view = new FlexibleBackgroundView(parent);
  view->setObjectName(QLatin1String(name));
  view->setTopLineWidth(1);
  view->setBottomLineWidth(1);
  return view;
}

// The cast is unchecked, so only widgets made by makeBackground may be passed: the container, the
// header and the sync bar.
FlexibleBackgroundView* background(QWidget* view) { return static_cast<FlexibleBackgroundView*>(view); }

// The sidebar's template images ("SourceAll18" ...), drawn as shapes in one colour.
QPixmap sidebarPixmap(const QString& imageName, const QColor& color, qreal devicePixelRatio) {
  // The name's ending picks the side: "SourceAll14" gives 14, "SourceAll24" gives 24, and every
  // other ending 18.
  const int side = imageName.endsWith("14") ? 14 : imageName.endsWith("24") ? 24 : 18;
  // The pixmap holds device pixels while the drawing below uses logical ones. At a ratio of 2, a
  // side of 18 makes a 36 by 36 pixmap that is still painted in coordinates 0 to 18; without the
  // ratio set on it, the shape would fill only one quarter.
  QPixmap pixmap(QSize(side, side) * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(kImageAlpha);
  const qreal s = side;
  // The line grows with the image but is never thinner than one unit: 14 gives 1.0, 18 about 1.29
  // and 24 about 1.71.
  QPen pen(color, std::max(1.0, s / 14.0));
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  if (imageName.startsWith("SourceAll")) {
    // Two stacked pages.
    p.drawRoundedRect(QRectF(s * 0.30, s * 0.12, s * 0.52, s * 0.62), s * 0.06, s * 0.06);
    // The front page is drawn second and filled, so it stands out from the page behind, which is
    // only an outline.
    p.setBrush(color);
    p.drawRoundedRect(QRectF(s * 0.16, s * 0.28, s * 0.52, s * 0.62), s * 0.06, s * 0.06);
  } else if (imageName.startsWith("SourceUnfiled")) {
    // A tray.
    QPainterPath tray;
    tray.moveTo(s * 0.12, s * 0.55);
    tray.lineTo(s * 0.34, s * 0.55);
    tray.lineTo(s * 0.40, s * 0.66);
    tray.lineTo(s * 0.60, s * 0.66);
    tray.lineTo(s * 0.66, s * 0.55);
    tray.lineTo(s * 0.88, s * 0.55);
    p.drawPath(tray);
    p.drawRoundedRect(QRectF(s * 0.12, s * 0.22, s * 0.76, s * 0.62), s * 0.08, s * 0.08);
  } else if (imageName.startsWith("SourceTrash")) {
    // A bin with a lid.
    p.drawLine(QPointF(s * 0.16, s * 0.24), QPointF(s * 0.84, s * 0.24));
    p.drawLine(QPointF(s * 0.40, s * 0.14), QPointF(s * 0.60, s * 0.14));
    QPainterPath bin;
    bin.moveTo(s * 0.24, s * 0.30);
    bin.lineTo(s * 0.30, s * 0.88);
    bin.lineTo(s * 0.70, s * 0.88);
    bin.lineTo(s * 0.76, s * 0.30);
    p.drawPath(bin);
    p.drawLine(QPointF(s * 0.50, s * 0.40), QPointF(s * 0.50, s * 0.78));
  } else {
    // A folder.
    QPainterPath folder;
    folder.moveTo(s * 0.10, s * 0.24);
    folder.lineTo(s * 0.38, s * 0.24);
    folder.lineTo(s * 0.46, s * 0.34);
    folder.lineTo(s * 0.90, s * 0.34);
    folder.lineTo(s * 0.90, s * 0.82);
    folder.lineTo(s * 0.10, s * 0.82);
    folder.closeSubpath();
    p.drawPath(folder);
    p.drawLine(QPointF(s * 0.10, s * 0.44), QPointF(s * 0.90, s * 0.44));
  }
  return pixmap;
}

// Medium leaves the switch and shares the final return, so a value outside the enum also gets 13
// points.
int fontPointSize(ListSize size) {
  switch (size) {
    case ListSize::small: return 11;
    case ListSize::large: return 15;
    case ListSize::medium: break;
  }
  return 13;
}

// The outline: the selection fills the whole row in the theme's colour, whatever the focus;
// disclosure triangles in the theme's text colour.
class SourceOutlineView final : public QTreeView {
 public:
  explicit SourceOutlineView(const SourceViewController& sidebar, QWidget* parent)
      : QTreeView(parent), sidebar_(sidebar) {}

 protected:
  // Drops only from drags begun in this process: the private formats come from nowhere else.
  // A store that cannot be written takes no drop, as it could not save the move.
  void dragEnterEvent(QDragEnterEvent* event) override {
    if (!event->source() || !sidebar_.canWriteStore()) return event->ignore();
    QTreeView::dragEnterEvent(event);
  }
  // The test is repeated at each stage of the drag, so a store that turned read-only midway would
  // still refuse the drop.
  void dragMoveEvent(QDragMoveEvent* event) override {
    if (!event->source() || !sidebar_.canWriteStore()) return event->ignore();
    QTreeView::dragMoveEvent(event);
  }
  void dropEvent(QDropEvent* event) override {
    if (!event->source() || !sidebar_.canWriteStore()) return event->ignore();
    QTreeView::dropEvent(event);
  }

  // A name edited in place is a rename: not while the store cannot be written.
  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override {
    // The one-argument edit() used by editSelectedFolderName also ends up here, so the Rename
    // command is held back by the same test as a double click.
    if (!sidebar_.canWriteStore()) return false;
    return QTreeView::edit(index, trigger, event);
  }

  // Delete and Backspace are the shared Delete command, asked of the sidebar as the menu asks it.
  void keyPressEvent(QKeyEvent* event) override {
    // The keypad's Delete key carries KeypadModifier and counts as plain. With Shift, Control or
    // another modifier the key goes on to the tree view.
    const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
    // While a name is being edited these keys belong to the text, so a Backspace there must not
    // start deleting the folder.
    if (plain && (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) &&
        state() != QAbstractItemView::EditingState) {
      Commands::of(this).performFrom(this, QString::fromLatin1(StandardCommands::deleteSelection));
      return;
    }
    QTreeView::keyPressEvent(event);
  }

  // The folder menu: the row under the pointer is selected first; its items are the same
  // commands as the menus' and are asked of the sidebar the same way.
  void contextMenuEvent(QContextMenuEvent* event) override {
    // A click below the last row gives an invalid index; the selection then stays as it is and the
    // menu acts on it.
    const QModelIndex index = indexAt(event->pos());
    if (index.isValid() && currentIndex() != index) setCurrentIndex(index);
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("folderContextMenu"));
    SourceViewController::buildFolderContextMenu(&menu, this);
    // exec returns only when the menu has closed, which is why the menu can live on the stack.
    menu.exec(event->globalPos());
  }

  void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    if (selectionModel() && selectionModel()->isSelected(index)) {
      // The fill starts at 0 and spans the viewport, so it also covers the indentation. It is
      // painted before the base call, so that the triangle, image and name land on top of it.
      painter->fillRect(QRect(0, option.rect.y(), viewport()->width(), option.rect.height()),
                        sidebar_.usesDarkTheme() ? sidebarSelectionDarkColor() : sidebarSelectionLightColor());
    }
    QStyleOptionViewItem plain = option;
    plain.state &= ~QStyle::State_Selected;
    plain.state &= ~QStyle::State_HasFocus;
    QTreeView::drawRow(painter, plain, index);
    // The selection's fill is the same with and without the focus: the keyboard's row gets a
    // ring while the sidebar has the focus.
    if (hasFocus() && index == currentIndex()) {
      painter->save();
      painter->setPen(QPen(sidebar_.usesDarkTheme() ? selectionOrangeColor() : selectionLightOrangeColor(), 2));
      painter->setBrush(Qt::NoBrush);
      // Half of the 2-wide pen falls on each side of the path, so the path is moved in by 1. For a
      // row at y 24, 24 high and 200 wide, the path runs from (1, 25) to (199, 47) and the ink
      // stays within 0 to 200 and 24 to 48.
      painter->drawRect(QRectF(0, option.rect.y(), viewport()->width(), option.rect.height()).adjusted(1, 1, -1, -1));
      painter->restore();
    }
  }

  void drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const override {
    // Folders without children get no triangle, and nothing else is drawn in the branch area, so
    // there are no connecting lines.
    if (!model() || !model()->hasChildren(index)) return;
    const qreal side = 7;
    // The triangle is centred in the innermost indentation step, next to the row's content. With
    // an indentation of 16 and a branch area from 0 to 31, the centre is at x 23, in the second
    // step.
    const QPointF c(rect.right() - indentation() / 2.0, rect.center().y() + 0.5);
    QPainterPath arrow;
    // An expanded row's triangle points down, a collapsed one's points right.
    if (isExpanded(index)) {
      arrow.moveTo(c.x() - side / 2, c.y() - side / 4);
      arrow.lineTo(c.x() + side / 2, c.y() - side / 4);
      arrow.lineTo(c.x(), c.y() + side / 3);
    } else {
      arrow.moveTo(c.x() - side / 4, c.y() - side / 2);
      arrow.lineTo(c.x() + side / 3, c.y());
      arrow.lineTo(c.x() - side / 4, c.y() + side / 2);
    }
    arrow.closeSubpath();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Light triangles vanish on the light background; there they take the dark text colour.
    QColor color = sidebar_.usesDarkTheme() ? lightTextColor() : darkTextColor();
    if (!sidebar_.usesDarkTheme()) color.setAlphaF(0.6);
    painter->fillPath(arrow, color);
    painter->restore();
  }

 private:
  const SourceViewController& sidebar_;
};

// The sync bar's text: one line cut with "…" to the bar's width (never in the middle of a
// character), the whole text as its tool tip. It asks for no width of its own, so a long
// message never widens the sidebar.
class SyncBarLabel final : public QLabel {
 public:
  explicit SyncBarLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  // QLabel's own text holds only the cut version, so the whole text is kept separately: it is what
  // a wider bar is filled from and what syncBarText returns.
  void setFullText(const QString& text) {
    fullText_ = text;
    setToolTip(text);
    elide();
  }
  const QString& fullText() const { return fullText_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    elide();
  }
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    // A new font changes how many characters fit, even when the width stays the same.
    if (event->type() == QEvent::FontChange) elide();
  }

 private:
  void elide() { setText(fontMetrics().elidedText(fullText_, Qt::ElideRight, std::max(0, contentsRect().width()))); }

  QString fullText_;
};

// A row: the folder's image and its name as plain text on one line, elided when too long.
class SourceItemDelegate final : public QStyledItemDelegate {
 public:
  SourceItemDelegate(const SourceViewController& sidebar, QObject* parent)
      : QStyledItemDelegate(parent), sidebar_(sidebar) {}

  // The height depends on the list size alone, never on the row. The outline's uniform row heights
  // rely on this, as the view measures one row and uses the result for all.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QSize base = QStyledItemDelegate::sizeHint(option, index);
    return QSize(base.width(), sidebarRowHeight(sidebar_.listSize()));
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // drawRow passes its rows on without the selected state, so the selection model is asked
    // directly. Selected names are white in both themes.
    const bool selected = sidebar_.outlineView()->selectionModel() &&
                          sidebar_.outlineView()->selectionModel()->isSelected(index);
    const QColor textColor = selected ? QColor(Qt::white)
                                      : (sidebar_.usesDarkTheme() ? lightTextColor() : darkTextColor());
    const ListSize size = sidebar_.listSize();
    // This side centres the image and places the text, while the pixmap takes its size from the
    // ending of imageName. The two must agree, and updateEditorGeometry repeats the same sizes.
    const int imageSide = size == ListSize::small ? 14 : size == ListSize::large ? 24 : 18;
    const QRect r = option.rect;
    const QString imageName = index.data(SourceOutlineModel::ImageNameRole).toString();
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QPixmap image = sidebarPixmap(imageName, textColor, dpr);
    const QPoint imageAt(r.left() + 2, r.top() + (r.height() - imageSide) / 2);
    painter->save();
    painter->drawPixmap(imageAt, image);
    QFont font = option.font;
    font.setPointSize(fontPointSize(size));
    painter->setFont(font);
    painter->setPen(textColor);
    // The text starts 6 after the image and stops 4 before the row's right edge. For a row with
    // left 16 and right 199 at medium size, the image is at 18, the text at 18 + 18 + 6 = 42, and
    // its width is 199 - 42 - 4 = 153.
    const QRect textRect(imageAt.x() + imageSide + 6, r.top(), r.right() - (imageAt.x() + imageSide + 6) - 4, r.height());
    // One line, plain text: line feeds show as spaces, markup as typed.
    QString name = index.data(Qt::DisplayRole).toString();
    name.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    // A deeply nested row in a narrow sidebar can leave a negative width, which is raised to 0
    // before the name is cut.
    const QString shown = QFontMetrics(font).elidedText(name, Qt::ElideRight, std::max(0, textRect.width()));
    painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    painter->restore();
  }

  // The name editor: a light field over the text, the image left visible, in the row's font.
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex&) const override {
    auto* editor = new QLineEdit(parent);
    editor->setObjectName(QStringLiteral("folderNameEditor"));
    QFont font = option.font;
    font.setPointSize(fontPointSize(sidebar_.listSize()));
    editor->setFont(font);
    // The outline's palette has the theme's background as its Base, and a child widget would
    // inherit it. Fixed white and black keep the field readable in the dark theme too.
    QPalette palette = editor->palette();
    palette.setColor(QPalette::Base, QColor(Qt::white));
    palette.setColor(QPalette::Text, QColor(Qt::black));
    editor->setPalette(palette);
    return editor;
  }

  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const override {
    const ListSize size = sidebar_.listSize();
    const int imageSide = size == ListSize::small ? 14 : size == ListSize::large ? 24 : 18;
    QRect r = option.rect;
    // The field begins 3 to the left of where paint puts the name, which leaves room for its frame
    // while the image stays uncovered.
    r.setLeft(r.left() + 2 + imageSide + 3);
    // The field is kept about 40 wide even if it then passes the row's edge. At medium size a row
    // from 16 to 199 gives a left of 39 and a right of 195; if the row ended at 60, the right
    // would be 79.
    r.setRight(std::max(r.left() + 40, r.right() - 4));
    editor->setGeometry(r.adjusted(0, 1, 0, -1));
  }

 private:
  const SourceViewController& sidebar_;
};

}  // namespace

// The order of the steps matters. applyTheme and configureSyncBar touch the container, header,
// outline, sync bar, its label and the animation, so all of these are built first. The folders and
// the model's handlers are in place before the outline gets the model.
SourceViewController::SourceViewController(NoteManager& store, QWidget* parent) : QWidget(parent), store_(store) {
  setObjectName(QStringLiteral("sourceViewController"));
  auto& defaults = UserDefaults::standard();
  model_ = new SourceOutlineModel(this);
  model_->setListSize(listSizeFromDefault(defaults.integer(kTextSizeKey)));
  darkTheme_ = defaults.boolValue(kDarkThemeKey);

  auto* container = makeBackground(this, "sourceContainerView");
  containerView_ = container;
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(container);
  auto* layout = new QVBoxLayout(container);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  headerView_ = makeBackground(container, "sourceHeaderView");
  headerView_->setFixedHeight(kHeaderHeight);
  layout->addWidget(headerView_);

  auto* outline = new SourceOutlineView(*this, container);
  outlineView_ = outline;
  outline->setObjectName(QStringLiteral("sourceOutlineView"));
  outline->setHeaderHidden(true);
  outline->setFrameShape(QFrame::NoFrame);
  outline->setUniformRowHeights(true);
  outline->setSelectionMode(QAbstractItemView::SingleSelection);
  outline->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
  outline->setIndentation(16);
  outline->setRootIsDecorated(true);
  outline->setAnimated(false);
  outline->setItemDelegate(new SourceItemDelegate(*this, outline));
  outline->setDragEnabled(true);
  outline->setAcceptDrops(true);
  outline->setDropIndicatorShown(true);
  outline->setDragDropMode(QAbstractItemView::DragDrop);
  outline->setDefaultDropAction(Qt::MoveAction);
  outline->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  layout->addWidget(outline, 1);

  auto* bar = makeBackground(container, "syncBarView");
  syncBarView_ = bar;
  // The bar starts closed and is opened only by changing its fixed height. The outline is the one
  // item with a stretch factor, so it gives up the room and takes it back.
  bar->setFixedHeight(0);
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(10, 0, 10, 0);
  syncBarTextField_ = new SyncBarLabel(bar);
  syncBarTextField_->setObjectName(QStringLiteral("syncBarTextField"));
  QFont barFont = syncBarTextField_->font();
  barFont.setPointSize(11);
  syncBarTextField_->setFont(barFont);
  barLayout->addWidget(syncBarTextField_);
  layout->addWidget(bar);
  syncBarAnimation_ = new QVariantAnimation(this);
  syncBarAnimation_->setDuration(kSlideMs);
  syncBarAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
  connect(syncBarAnimation_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { syncBarView_->setFixedHeight(value.toInt()); });

  applyTheme(true);
  configureSyncBar();

  model_->resetFolders(store_.allFolders());
  model_->setRenameHandler([this](const InterfaceFolder& folder, const QString& newName) {
    renameFolder(store_, folder, newName);
  });
  // A folder drop is saved here, whereas a note drop is handed to the delegate and does nothing
  // when there is none.
  model_->setFolderDropHandler([this](const QString& folder, const std::optional<QString>& newParent) {
    SaveRequest request({SaveTransaction::assignFolderToNewParent(folder, newParent)});
    // The moved folder is shown where it went (a collapsed parent expanded) and selected.
    if (store_.saveRequest(request)) selectFolderWithIdentifier(folder);
  });
  model_->setNoteDropHandler([this](const QStringList& notes, const QString& folder) {
    if (delegate_) delegate_->sourceViewControllerMoveNotesWithIdentifiers(notes, folder);
  });
  // The second function only sets whether the command is enabled. deleteAction tests the folder
  // again, so it does not depend on that state being up to date.
  commandHandlers_.addCommand(
      QString::fromLatin1(StandardCommands::deleteSelection), [this](const QVariant&) { deleteAction(); },
      [this](CommandState& state) { state.enabled = canDeleteSelectedFolder(); });
  commandHandlers_.addCommand(
      QString::fromLatin1(ViewerCommandNames::renameFolder), [this](const QVariant&) { editSelectedFolderName(); },
      [this](CommandState& state) { state.enabled = canRenameSelectedFolder(); });
  // setModel gives the view a new selection model, so the connection below has to come after it.
  // Setting a model again later would leave that connection on the old selection model.
  outline->setModel(model_);
  connect(outline->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { outlineSelectionDidChange(); });
  // The report does not say which folder changed; the current state can be read with
  // expandedFolderIdentifiers.
  auto expansionChanged = [this] {
    if (delegate_) delegate_->sourceViewControllerExpandedItemStateChanged();
  };
  connect(outline, &QTreeView::expanded, this, expansionChanged);
  connect(outline, &QTreeView::collapsed, this, expansionChanged);
  connect(&defaults, &UserDefaults::changed, this, &SourceViewController::userDefaultChanged);

  // A notification or a posted block may run after the sidebar is gone. The guard is null by then
  // and the call is skipped, where a plain pointer would dangle.
  QPointer<SourceViewController> guard(this);
  notificationManager_.observe(NoteManagerNotifications::foldersChanged, [guard](const Notification&) {
    // Folder writes post on the main thread; one made elsewhere is brought there.
    if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread()) {
      if (guard) guard->applyFolderChanges();
    } else {
      MainQueue::post([guard] {
        if (guard) guard->applyFolderChanges();
      });
    }
  });
  // These two observers belong to notificationManager_, not to the sync bar's own manager.
  // disableSyncBar destroys that one, and the bar could not be switched on again if this observer
  // went with it.
  notificationManager_.observe(CloudNotificationNames::syncBarEnabled, [guard](const Notification&) {
    if (guard) guard->configureSyncBar();
  });
  notificationManager_.observe(CloudNotificationNames::syncBarDisabled, [guard](const Notification&) {
    if (guard) guard->disableSyncBar();
  });
}

SourceViewController::~SourceViewController() {
  // Observers first, so that nothing reaches a half-destroyed sidebar.
  syncBarNotificationManager_.reset();
  notificationManager_.removeAllObservers();
}

// ---- selection and expansion

const InterfaceFolder* SourceViewController::selectedInterfaceFolder() const {
  const QModelIndexList rows = outlineView_->selectionModel()->selectedIndexes();
  if (rows.isEmpty()) return nullptr;
  return model_->folderForIndex(rows.first());
}

// The identifier is returned as a copy, so it stays usable after the model's folders have changed.
std::optional<QString> SourceViewController::selectedFolderIdentifier() const {
  const InterfaceFolder* folder = selectedInterfaceFolder();
  if (!folder) return std::nullopt;
  return folder->identifier;
}

// Tells the delegate about the selected folder, or that nothing is selected. Callers that rebuild
// or refresh rows set ignoreSelectionChange_ around their work to keep passing changes from being
// reported.
void SourceViewController::outlineSelectionDidChange() {
  if (ignoreSelectionChange_ || !delegate_) return;
  if (const InterfaceFolder* folder = selectedInterfaceFolder()) {
    delegate_->sourceViewControllerDidSelectFoldersWithIdentifiers({folder->identifier});
  } else {
    delegate_->sourceViewControllerDidDeselectAll();
  }
}

// Only the ancestors count: a row is shown when each of them is expanded, so a valid top-level row
// is always shown. An invalid index gives false, which lets callers pass a failed lookup straight
// in.
bool SourceViewController::isShown(const QModelIndex& index) const {
  if (!index.isValid()) return false;
  for (QModelIndex p = index.parent(); p.isValid(); p = p.parent()) {
    if (!outlineView_->isExpanded(p)) return false;
  }
  return true;
}

// Moves the current row together with the selection, so that the fill and the keyboard's ring stay
// on the same row.
void SourceViewController::selectIndex(const QModelIndex& index) {
  outlineView_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
}

// Expands whatever hides the folder and then selects it. An unknown identifier, or a row that is
// still hidden afterwards, leaves the selection alone.
void SourceViewController::selectFolderWithIdentifier(const QString& folderIdentifier) {
  const QModelIndex index = model_->indexForIdentifier(folderIdentifier);
  if (!index.isValid()) return;
  if (!isShown(index)) {
    for (QModelIndex p = index.parent(); p.isValid(); p = p.parent()) {
      if (!model_->hasChildren(p)) break;
      if (!outlineView_->isExpanded(p)) outlineView_->expand(p);
    }
    if (!isShown(index)) return;
  }
  const QModelIndex firstRow = model_->index(0, 0);
  // Selecting a row that is already selected changes nothing and so sends no signal. With row 0
  // selected, the step to row 1 is muted and the step back to row 0 is reported. If there is no
  // row below the first, the detour is left out.
  if (index == firstRow) {
    // Through the second row without a report, so that selecting the first row always reports.
    const QModelIndex secondRow = outlineView_->indexBelow(firstRow);
    if (secondRow.isValid()) {
      ignoreSelectionChange_ = true;
      selectIndex(secondRow);
      ignoreSelectionChange_ = false;
    }
  }
  selectIndex(index);
}

QStringList SourceViewController::expandedFolderIdentifiers() const {
  QStringList out;
  for (const InterfaceFolder* item : model_->itemsDepthFirst()) {
    // A folder left open inside a collapsed parent is listed too, since the view remembers its
    // state while it is hidden.
    if (outlineView_->isExpanded(model_->indexForIdentifier(item->identifier))) out << item->identifier;
  }
  return out;
}

// Only expands: folders missing from the list are not collapsed, and unknown identifiers are
// skipped. Each row that opens is reported to the delegate through the expanded signal.
void SourceViewController::restoreExpandedStateWithFolderIdentifiers(const QStringList& folderIdentifiers) {
  for (const QString& identifier : folderIdentifiers) {
    const QModelIndex index = model_->indexForIdentifier(identifier);
    if (index.isValid()) outlineView_->expand(index);
  }
}

void SourceViewController::makeOutlineViewFirstResponder() { outlineView_->setFocus(Qt::OtherFocusReason); }

bool SourceViewController::isOutlineViewFirstResponder() const {
  // Asks the window for its focus widget instead of using hasFocus, so the answer also holds while
  // the window is inactive. During a rename the name editor has the focus and the answer is false.
  return window() && window()->focusWidget() == outlineView_;
}

// ---- folder changes

void SourceViewController::applyFolderChanges() {
  // Remembered by identifier, because rows and indexes may shift or vanish during the pass.
  const std::optional<QString> remembered = selectedFolderIdentifier();
  // The view would move the selection to a neighbour of a removed current row; the pass decides.
  outlineView_->selectionModel()->clearCurrentIndex();
  // Only the pass is muted. A selection made further down, after the old one was lost, is reported
  // to the delegate as usual.
  ignoreSelectionChange_ = true;
  const SourceOutlineModel::PassResult result = model_->applyFolders(store_.allFolders());
  ignoreSelectionChange_ = false;

  const QModelIndexList selected = outlineView_->selectionModel()->selectedIndexes();
  if (!selected.isEmpty()) {
    // The selection survived, so only the current row, cleared above, is put back. NoUpdate leaves
    // the selection untouched and nothing is reported.
    outlineView_->selectionModel()->setCurrentIndex(selected.first(), QItemSelectionModel::NoUpdate);
  } else {
    const QModelIndex again = remembered ? model_->indexForIdentifier(*remembered) : QModelIndex();
    // The selection was lost in the pass. The same folder is selected again if it still exists and
    // no collapsed parent hides it; otherwise the first row is taken, and an empty model is left
    // without a selection.
    if (isShown(again)) {
      selectIndex(again);
    } else if (model_->rowCount() > 0) {
      selectIndex(model_->index(0, 0));
    }
  }

  if (result.removedRows > 0) {
    QPointer<SourceViewController> guard(this);
    MainQueue::postAfter(kRefreshAfterRemovalMs, [guard] {
      if (guard) guard->reloadOutlineKeepingSelection();
    });
  }
}

void SourceViewController::reloadOutlineKeepingSelection() {
  if (!outlineView_->selectionModel()->hasSelection()) return;
  ignoreSelectionChange_ = true;
  model_->refreshAllRows();
  ignoreSelectionChange_ = false;
}

// ---- user defaults and theme

void SourceViewController::userDefaultChanged(const QString& key) {
  auto& defaults = UserDefaults::standard();
  if (key == kTextSizeKey) {
    const ListSize size = listSizeFromDefault(defaults.integer(kTextSizeKey));
    // A notice that does not change the value must not cost a new layout.
    if (size == model_->listSize()) return;
    ignoreSelectionChange_ = true;
    model_->setListSize(size);
    // Row heights and fonts follow the list size, so the view has to measure its rows again.
    outlineView_->doItemsLayout();
    ignoreSelectionChange_ = false;
  } else if (key == kDarkThemeKey) {
    const bool dark = defaults.boolValue(kDarkThemeKey);
    if (dark == darkTheme_) return;
    darkTheme_ = dark;
    applyTheme(false);
  }
}

void SourceViewController::applyTheme(bool initial) {
  const QColor& backgroundColor = darkTheme_ ? darkBackgroundColor() : lightBackgroundColor();
  background(containerView_)->setSolidColor(backgroundColor);
  background(headerView_)->setBottomLineColor(darkTheme_ ? sidebarHeaderLineDarkColor() : sidebarHeaderLineLightColor());
  QPalette palette = outlineView_->palette();
  palette.setColor(QPalette::Base, backgroundColor);
  palette.setColor(QPalette::Window, backgroundColor);
  // Whatever the style paints for a selected row (the branch area too) is the theme's fill.
  const QColor& selection = darkTheme_ ? sidebarSelectionDarkColor() : sidebarSelectionLightColor();
  // Both groups get the same colours, so the selection looks the same whether or not the window is
  // active.
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::Highlight, selection);
    palette.setColor(group, QPalette::HighlightedText, QColor(Qt::white));
  }
  outlineView_->setPalette(palette);
  outlineView_->viewport()->setAutoFillBackground(true);
  background(syncBarView_)->setSolidColor(darkTheme_ ? syncBarDarkColor() : syncBarLightColor());
  background(syncBarView_)->setTopLineColor(darkTheme_ ? syncBarTopLineDarkColor() : syncBarTopLineLightColor());
  QPalette textPalette = syncBarTextField_->palette();
  textPalette.setColor(QPalette::WindowText, darkTheme_ ? syncBarTextDarkColor() : syncBarTextLightColor());
  syncBarTextField_->setPalette(textPalette);
  // The constructor's own call skips these repaints, as nothing has been shown yet.
  if (!initial) {
    headerView_->update();
    containerView_->update();
    outlineView_->viewport()->update();
  }
}

// ---- rename and delete

Cloud& SourceViewController::syncEngine() const { return engine_ ? engine_() : Cloud::shared(); }

void SourceViewController::editSelectedFolderName() {
  const QModelIndexList rows = outlineView_->selectionModel()->selectedIndexes();
  if (rows.isEmpty()) return;
  // The row is made current first, so that the current row and the one being edited are the same.
  outlineView_->setCurrentIndex(rows.first());
  outlineView_->edit(rows.first());
}

bool SourceViewController::canWriteStore() const { return !store_.isReadOnly(); }

bool SourceViewController::canRenameSelectedFolder() const {
  const InterfaceFolder* folder = selectedInterfaceFolder();
  return folder && folderTypeTakesNewName(folder->type);
}

// Called with the outline and no sidebar object. Each item is added for that widget, so its state
// and action come from the command handlers and not from code in the menu.
void SourceViewController::buildFolderContextMenu(QMenu* menu, QWidget* outline) {
  Commands& commands = Commands::of(outline);
  commands.addContextItem(menu, outline, QString::fromLatin1(ViewerCommandNames::newFolder), {},
                          L({}, "New Folder", "New Folder"));
  commands.addContextItem(menu, outline, QString::fromLatin1(ViewerCommandNames::renameFolder), {},
                          L("Viewer", "folder-menu.rename", "Rename"));
  menu->addSeparator();
  commands.addContextItem(menu, outline, QString::fromLatin1(StandardCommands::deleteSelection), {},
                          L("Viewer", "folder-menu.delete", "Delete Folder"));
}

bool SourceViewController::canDeleteSelectedFolder() const {
  const InterfaceFolder* folder = selectedInterfaceFolder();
  return folder && folderTypeMayBeDeleted(folder->type);
}

void SourceViewController::deleteAction() {
  const InterfaceFolder* folder = selectedInterfaceFolder();
  if (!folder || !folderTypeMayBeDeleted(folder->type)) return;
  FolderDeletion context{&store_, &syncEngine(), window(), delegate_};
  // The pointer comes from the model, whose folders could change while the deletion is being
  // confirmed. The copy keeps the name, type and identifier steady throughout.
  const InterfaceFolder copy = *folder;
  confirmAndDeleteFolder(context, copy);
}

bool SourceViewController::deleteFolderWithIdentifier(const QString& folderIdentifier) {
  FolderDeletion context{&store_, &syncEngine(), window(), delegate_};
  // The qualification is needed: inside the class the plain name finds this method and hides the
  // free function.
  return brimwald::deleteFolderWithIdentifier(context, folderIdentifier);
}

// ---- sync bar

QString SourceViewController::syncBarText() const { return static_cast<SyncBarLabel*>(syncBarTextField_)->fullText(); }

void SourceViewController::setSyncBarText(const QString& text) {
  // The cast relies on the constructor having made this field a SyncBarLabel. Calling setText
  // directly would bypass the cutting and the tool tip.
  static_cast<SyncBarLabel*>(syncBarTextField_)->setFullText(text);
}

void SourceViewController::configureSyncBar() {
  // Any slide under way is ended and the bar is put at its final height, open or closed, at once.
  syncBarAnimation_->stop();
  syncBarView_->setFixedHeight(showingSyncBar_ ? kSyncBarHeight : 0);
  applyTheme(false);
  if (UserDefaults::standard().boolValue(kSyncBarDisabledKey)) return;
  // With a manager already in place the observers exist, so this method can be called repeatedly
  // without registering them again.
  if (syncBarNotificationManager_) return;
  syncBarNotificationManager_ = std::make_unique<NotificationManager>();
  QPointer<SourceViewController> guard(this);
  syncBarNotificationManager_->observe(CloudNotificationNames::syncStarted, [guard](const Notification&) {
    if (guard) guard->syncStarted();
  });
  syncBarNotificationManager_->observe(CloudNotificationNames::syncFinished, [guard](const Notification& n) {
    if (guard) guard->syncFinished(n.userInfo);
  });
  syncBarNotificationManager_->observe(CloudNotificationNames::syncProgressMessage, [guard](const Notification& n) {
    if (guard) guard->syncProgressMessage(n.userInfo);
  });
}

void SourceViewController::disableSyncBar() {
  // The observers go before the bar is closed, so no further sync notification can open it again.
  syncBarNotificationManager_.reset();
  hideSyncBar();
}

void SourceViewController::hideSyncBar() {
  // Delayed hides may arrive when the bar is already closed; they end here.
  if (!showingSyncBar_) return;
  showingSyncBar_ = false;
  animateSyncBar();
  showGenericMessageForSyncIndex_ = -1;
}

void SourceViewController::animateSyncBar() {
  syncBarAnimation_->stop();
  // The slide starts from the present height, so turning round midway does not jump: a bar caught
  // at 9 while opening runs from 9 back to 0.
  syncBarAnimation_->setStartValue(syncBarView_->height());
  syncBarAnimation_->setEndValue(showingSyncBar_ ? kSyncBarHeight : 0);
  syncBarAnimation_->start();
}

void SourceViewController::showSyncBar(bool show) {
  // A second start while the bar is open changes nothing: the text, the index and the running time
  // all stay.
  if (show == showingSyncBar_) return;
  showingSyncBar_ = show;
  animateSyncBar();
  if (show) {
    ++syncIndex_;
    // This field holds the index of the sync whose generic text is being held, or -1 once specific
    // messages may be shown.
    showGenericMessageForSyncIndex_ = syncIndex_;
    setSyncBarText(L({}, QStringLiteral("Syncing…"), QStringLiteral("Syncing…")));
    const int index = syncIndex_;
    QPointer<SourceViewController> guard(this);
    MainQueue::postAfter(kGenericMessageMs, [guard, index] {
      // The index shows whether the timer is still wanted. If sync 3 set it and the bar has since
      // closed and reopened for sync 4, then 4 does not equal 3 and the newer sync keeps its full
      // time.
      if (guard && guard->syncIndex_ == index) guard->showGenericMessageForSyncIndex_ = -1;
    });
  } else {
    showGenericMessageForSyncIndex_ = -1;
  }
}

void SourceViewController::syncStarted() { showSyncBar(true); }

void SourceViewController::syncProgressMessage(const QVariantMap& userInfo) {
  const QVariant critical = userInfo.value(CloudUserInfoKeys::progressMessageIsCritical);
  // Only a real bool counts; a missing value or another type is treated as not critical. A
  // critical message ends the generic phase early.
  if (critical.typeId() == QMetaType::Bool && critical.toBool()) showGenericMessageForSyncIndex_ = -1;
  // For a sync starting at 0 ms, an ordinary message at 3000 is dropped, the timer ends the phase
  // at 7000, and a message at 8000 reaches the label.
  if (showGenericMessageForSyncIndex_ != -1) return;
  const QVariant message = userInfo.value(CloudUserInfoKeys::progressMessage);
  if (message.typeId() != QMetaType::QString) return;
  showSyncBar(true);
  // Tested a second time because the call above may just have opened the bar, which starts a new
  // generic phase; the bar then keeps its generic text.
  if (showGenericMessageForSyncIndex_ == -1) setSyncBarText(message.toString());
}

void SourceViewController::syncFinished(const QVariantMap& userInfo) {
  const QVariant consecutive = userInfo.value(CloudUserInfoKeys::consecutiveSyncComing);
  // Another sync follows directly, so the bar stays open instead of sliding shut and open again.
  if (consecutive.typeId() == QMetaType::Bool && consecutive.toBool()) return;
  // A sync that ends after 2 seconds without a critical message is still in its generic phase and
  // closes the bar at once. One that ends after 9 seconds leaves it open for another 500 ms.
  if (showGenericMessageForSyncIndex_ < 0) {
    QPointer<SourceViewController> guard(this);
    MainQueue::postAfter(kHideAfterMessageMs, [guard] {
      if (guard) guard->hideSyncBar();
    });
  } else {
    hideSyncBar();
  }
}

}  // namespace brimwald
