#pragma once
// The background of an empty-state placard: filled with its colour when it has one, else
// nothing of its own. The colour shows at the next redraw. Main thread only.

#include <QColor>
#include <QWidget>

#include <optional>

namespace brimwald {

class PlacardView : public QWidget {
  Q_OBJECT

 public:
  explicit PlacardView(QWidget* parent = nullptr);

  std::optional<QColor> backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(std::optional<QColor> color) { backgroundColor_ = std::move(color); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<QColor> backgroundColor_;
};

}  // namespace brimwald
