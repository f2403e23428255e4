/*
 * Paints the rows of a place list and keeps unselectable rows out of its selection. The delegate
 * takes text and separator marks from the model's roles and reads the view's focus while painting,
 * so the view repaints its selected rows whenever focus comes or goes.
 */
#include "locations/LocationCollectionView.h"

#include "kit/Palette.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>

namespace brimwald {

namespace {
constexpr int kRowHeight = 26;
constexpr int kInset = 3;

// One point smaller than the base but at least 7.0: 10 gives 9, 7.5 gives 7.0. A font sized in
// pixels reports -1 points and so gets 7.0 as well.
QFont smallFont(const QFont& base, bool bold) {
  QFont f = base;
  f.setPointSizeF(std::max(7.0, base.pointSizeF() - 1));
  f.setBold(bold);
  return f;
}
}  // namespace

std::optional<QColor> locationRowBorderColor(bool selected, bool listHasFocus) {
  if (!selected) return std::nullopt;
  return listHasFocus ? Palette::brandOrangeColor() : Palette::locationBorderColor();
}

void LocationRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  const QRect r = option.rect;
  painter->fillRect(r, Qt::white);
  const bool selected = option.state.testFlag(QStyle::State_Selected);
  // Without a widget, or with one that is no item view, the row counts as unfocused.
  const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
  const bool focused = view && view->hasFocus();
  const auto border = locationRowBorderColor(selected, focused);
  if (border) {
    QPainterPath path;
    // The 2.0 pen reaches 1.0 beyond the path on each side; the inset keeps the border inside the
    // row.
    path.addRoundedRect(QRectF(r).adjusted(kInset + 1, 2, -kInset - 1, -2), 5.0, 5.0);
    painter->setPen(QPen(*border, 2.0));
    painter->setBrush(*border);
    painter->drawPath(path);
  }

  const QColor textColor = selected ? QColor(Qt::white) : QColor(Qt::black);
  const QRect textRect = r.adjusted(kInset + 8, 0, -kInset - 8, 0);
  const QVariant styled = index.data(kLocationRowStyledTextRole);
  if (styled.isValid()) {
    const QString text = styled.toString();
    const int start = index.data(kLocationRowRegularStartRole).toInt();
    const int length = index.data(kLocationRowRegularLengthRole).toInt();
    const QFont bold = smallFont(option.font, true);
    const QFont regular = smallFont(option.font, false);
    // Bold, then the regular part, then bold again; cut at the tail with an ellipsis.
    struct Piece {
      QString text;
      QFont font;
    };
    std::vector<Piece> pieces;
    // With "Cafe 1 Quay Bergen", start 5 and length 6, the pieces are "Cafe ", "1 Quay" and "
    // Bergen". A start of -1 or a length of 0 makes the whole text bold.
    if (start >= 0 && length > 0) {
      pieces.push_back({text.left(start), bold});
      pieces.push_back({text.mid(start, length), regular});
      pieces.push_back({text.mid(start + length), bold});
    } else {
      pieces.push_back({text, bold});
    }
    int x = textRect.left();
    painter->setPen(textColor);
    for (const Piece& piece : pieces) {
      if (piece.text.isEmpty()) continue;
      const QFontMetrics fm(piece.font);
      // Each piece gets only the width its predecessors left over.
      const int room = textRect.right() - x;
      if (room <= 0) break;
      const QString shown = fm.elidedText(piece.text, Qt::ElideRight, room);
      painter->setFont(piece.font);
      painter->drawText(QRect(x, textRect.top(), room, textRect.height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
      // A shortened piece already ends in the ellipsis, so nothing may follow it.
      if (shown != piece.text) break;
      x += fm.horizontalAdvance(piece.text);
    }
  } else {
    const QFont f = smallFont(option.font, false);
    painter->setFont(f);
    painter->setPen(textColor);
    const QString text = QFontMetrics(f).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                    textRect.width());
    painter->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, text);
  }

  if (index.data(kLocationRowIsSeparatorRole).toBool()) {
    // Antialiasing would smear the 1-pixel line over two pixel rows.
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setPen(QPen(Qt::black, 1.0));
    const int y = r.top() + r.height() / 2;
    painter->drawLine(r.left(), y, r.right(), y);
  }
  painter->restore();
}

QSize LocationRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  if (index.data(kLocationRowIsSeparatorRole).toBool()) return {option.rect.width(), 11};
  return {option.rect.width(), kRowHeight};
}

LocationCollectionView::LocationCollectionView(QWidget* parent) : QListView(parent) {
  setObjectName(QStringLiteral("locationList"));
  setItemDelegate(new LocationRowDelegate(this));
  setSelectionMode(QAbstractItemView::SingleSelection);
  // Separators are 11 high and other rows 26, so the view must not reuse one row's size for all.
  setUniformItemSizes(false);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
  QPalette pal = palette();
  pal.setColor(QPalette::Base, Qt::white);
  setPalette(pal);
}

void LocationCollectionView::redrawSelectedItems() {
  // A view has no selection model until a model is set.
  if (!selectionModel()) return;
  // update only schedules a repaint; the delegate reads the focus when that paint happens.
  for (const QModelIndex& index : selectionModel()->selectedIndexes()) update(index);
}

// NoUpdate leaves the selection as it is, so a click on the empty area below the rows does not
// clear it either.
QItemSelectionModel::SelectionFlags LocationCollectionView::selectionCommand(const QModelIndex& index,
                                                                             const QEvent* event) const {
  if (!index.isValid() || !(index.flags() & Qt::ItemIsSelectable)) return QItemSelectionModel::NoUpdate;
  return QListView::selectionCommand(index, event);
}

void LocationCollectionView::focusInEvent(QFocusEvent* event) {
  redrawSelectedItems();
  QListView::focusInEvent(event);
}

void LocationCollectionView::focusOutEvent(QFocusEvent* event) {
  redrawSelectedItems();
  QListView::focusOutEvent(event);
}

}  // namespace brimwald
