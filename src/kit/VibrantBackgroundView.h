#pragma once
// The dark background of the menu-bar browser and the privacy shield. There is no blur of
// what lies behind the window here: the view paints `darkBackgroundColor`. Main thread only.

#include <QWidget>

namespace brimwald {

enum class VibrantBackgroundViewAppearanceType { light = 0, dark = 1 };

class VibrantBackgroundView : public QWidget {
  Q_OBJECT

 public:
  explicit VibrantBackgroundView(QWidget* parent = nullptr);
  VibrantBackgroundViewAppearanceType appearanceType() const { return appearanceType_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  VibrantBackgroundViewAppearanceType appearanceType_ = VibrantBackgroundViewAppearanceType::dark;
};

}  // namespace brimwald
