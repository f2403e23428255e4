#pragma once
// A veil: white at half alpha over whatever lies behind. Main thread only.

#include <QWidget>

namespace brimwald {

class WhiteView : public QWidget {
  Q_OBJECT

 public:
  explicit WhiteView(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace brimwald
