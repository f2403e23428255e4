#pragma once
// A background with an optional solid fill and optional rules along the top and bottom edges:
// sidebar and list headers, the sync bar, separators, panels and covers.
//
// A new view draws nothing: solid-colour appearance with a clear colour, no rules. The fill
// replaces what is under it when the colour is not fully transparent. The top rule lies
// `topLineOffset` below the top edge (ignored unless smaller than the height), its centre half
// its width inside: a 1-point rule on a 30-point view covers the first row of points. The
// bottom rule mirrors it. Main thread only.

#include <QColor>
#include <QWidget>

namespace brimwald {

enum class FlexibleBackgroundViewAppearanceType { standard = 0, solidColor = 1 };

class FlexibleBackgroundView : public QWidget {
  Q_OBJECT

 public:
  explicit FlexibleBackgroundView(QWidget* parent = nullptr);

  FlexibleBackgroundViewAppearanceType appearanceType() const { return appearanceType_; }
  void setAppearanceType(FlexibleBackgroundViewAppearanceType type) { appearanceType_ = type; }
  // Solid-colour appearance with this colour (redraws).
  void useSolidColorAppearanceWithColor(const QColor& color);

  QColor solidColor() const { return solidColor_; }
  void setSolidColor(const QColor& color);  // redraws
  double topLineWidth() const { return topLineWidth_; }
  void setTopLineWidth(double width) { topLineWidth_ = width; }
  QColor topLineColor() const { return topLineColor_; }
  void setTopLineColor(const QColor& color);  // redraws
  double topLineOffset() const { return topLineOffset_; }
  void setTopLineOffset(double offset) { topLineOffset_ = offset; }
  double bottomLineWidth() const { return bottomLineWidth_; }
  void setBottomLineWidth(double width) { bottomLineWidth_ = width; }
  QColor bottomLineColor() const { return bottomLineColor_; }
  void setBottomLineColor(const QColor& color);  // redraws
  double bottomLineOffset() const { return bottomLineOffset_; }
  void setBottomLineOffset(double offset) { bottomLineOffset_ = offset; }

  // Where the rules' centres lie, in widget coordinates (y grows downwards).
  double topRuleY() const;
  double bottomRuleY() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  FlexibleBackgroundViewAppearanceType appearanceType_ = FlexibleBackgroundViewAppearanceType::solidColor;
  QColor solidColor_ = Qt::transparent;
  double topLineWidth_ = 0;
  QColor topLineColor_ = Qt::transparent;
  double topLineOffset_ = 0;
  double bottomLineWidth_ = 0;
  QColor bottomLineColor_ = Qt::transparent;
  double bottomLineOffset_ = 0;
};

}  // namespace brimwald
