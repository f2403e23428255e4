#pragma once
// A white rounded badge with a thin grey border, behind a count. Main thread only.

#include <QWidget>

namespace brimwald {

class CountView : public QWidget {
  Q_OBJECT

 public:
  explicit CountView(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace brimwald
