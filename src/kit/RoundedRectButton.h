#pragma once
// A filled rounded rectangle with a centred title and an enabled flag of its own: when
// `ourIsEnabled` is false it draws at half alpha and swallows clicks and keys, while Qt's own
// enabled state (focus, tab order) stays as it is. A busy indicator (an open arc turning once
// every 1.5 seconds) can run inside the right end.
//
// `heightAdjustment` points are taken off the bottom of the drawn rectangle; the indicator is
// centred on what is drawn. The title is styled (font, `textColor`, centred) once, at the first
// paint or `setTitle`; a later `textColor` shows after the next `setTitle`. Colour and size
// setters only store. Main thread only.

#include <QAbstractButton>
#include <QColor>
#include <QPointer>

class QVariantAnimation;

namespace brimwald {

class RoundedRectButton : public QAbstractButton {
  Q_OBJECT

 public:
  explicit RoundedRectButton(QWidget* parent = nullptr);
  explicit RoundedRectButton(const QString& title, QWidget* parent = nullptr);

  QString title() const { return text(); }
  void setTitle(const QString& title);

  QColor color() const { return color_; }
  void setColor(const QColor& color) { color_ = color; }
  QColor textColor() const { return textColor_; }
  void setTextColor(const QColor& color) { textColor_ = color; }
  QColor highlightColor() const { return highlightColor_; }
  void setHighlightColor(const QColor& color) { highlightColor_ = color; }
  double heightAdjustment() const { return heightAdjustment_; }
  void setHeightAdjustment(double points) { heightAdjustment_ = points; }
  QColor animatedIndicatorColor() const { return animatedIndicatorColor_; }
  void setAnimatedIndicatorColor(const QColor& color) { animatedIndicatorColor_ = color; }

  bool ourIsEnabled() const { return ourIsEnabled_; }
  void setOurIsEnabled(bool enabled);  // redraws

  // Shows the turning arc (nothing when it already runs); its size is taken from the
  // button's size now.
  void startBusyAnimation();
  void stopBusyAnimation();
  bool isBusy() const { return !busyIndicator_.isNull(); }
  QWidget* busyIndicator() const { return busyIndicator_; }

  // The rectangle that is filled.
  QRectF drawnRect() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;

 private:
  void styleTitle();

  QColor color_;
  QColor textColor_ = Qt::white;
  QColor highlightColor_;
  double heightAdjustment_ = 0;
  QColor animatedIndicatorColor_ = Qt::white;
  bool ourIsEnabled_ = true;
  bool buttonConfigured_ = false;
  QColor styledTextColor_ = Qt::white;
  QPointer<QWidget> busyIndicator_;
};

}  // namespace brimwald
