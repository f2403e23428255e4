#pragma once
// The picker's list of places and the look of its rows.
//
// A row is white; a selected row shows a rounded rectangle (border 2.0, radius 5.0) filled with
// its colour behind white text: brand orange while the list has the keyboard focus, the
// location border grey otherwise; an unselected row has no border and black text. A separator
// row has a 1-pixel black line across its vertical middle. Rows that cannot be selected
// (separator, "No search results") never change the selection, by mouse or keys.
// Main thread only.


#include <QColor>
#include <QListView>
#include <QStyledItemDelegate>
#include <optional>

namespace brimwald {

// Roles the row model provides beside Qt::DisplayRole.
enum LocationRowRole {
  kLocationRowIsSeparatorRole = Qt::UserRole + 1,
  kLocationRowStyledTextRole,     // QString: the text of a styled description, else invalid
  kLocationRowRegularStartRole,   // int: where the regular (not bold) part starts, -1 for none
  kLocationRowRegularLengthRole,  // int
};

// The border colour of a row: none when not selected.
std::optional<QColor> locationRowBorderColor(bool selected, bool listHasFocus);

class LocationRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class LocationCollectionView : public QListView {
  Q_OBJECT
 public:
  explicit LocationCollectionView(QWidget* parent = nullptr);

  // Repaints the selected rows (their colour follows the focus).
  void redrawSelectedItems();

 protected:
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                       const QEvent* event = nullptr) const override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
};

}  // namespace brimwald
