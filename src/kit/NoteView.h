#pragma once
// The editor pane's background: a fill with a 48-point header band along the top edge.
// Colour setters only store; the colour shows at the next redraw. Main thread only.

#include <QColor>
#include <QWidget>

namespace brimwald {

class NoteView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kHeaderHeight = 48;

  explicit NoteView(QWidget* parent = nullptr);

  QColor backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const QColor& color) { backgroundColor_ = color; }
  QColor headerColor() const { return headerColor_; }
  void setHeaderColor(const QColor& color) { headerColor_ = color; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor backgroundColor_ = Qt::white;
  QColor headerColor_ = Qt::white;
};

}  // namespace brimwald
