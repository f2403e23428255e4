#pragma once
// The header laid over the top 70 pixels of the picker's map: a 40-pixel band of 85 % white,
// then a fade to clear over the rest; the chosen place's name (dark text) and its address
// (dark orange) on the band. Main thread only.

#include <QLabel>
#include <QWidget>

namespace brimwald {

class LocationHeaderView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 70;
  static constexpr int kBandHeight = 40;

  explicit LocationHeaderView(QWidget* parent = nullptr);

  void specifyLocationName(const QString& name);
  void specifyAddress(const QString& address);
  QString locationName() const { return locationTextField_->text(); }
  QString address() const { return addressTextField_->text(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* locationTextField_;
  QLabel* addressTextField_;
};

}  // namespace brimwald
