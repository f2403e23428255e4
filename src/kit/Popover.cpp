#include "kit/Popover.h"

#include "kit/DesktopCompositing.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace brimwald {

namespace {

PopoverEdge opposite(PopoverEdge edge) {
  switch (edge) {
    case PopoverEdge::Above: return PopoverEdge::Below;
    case PopoverEdge::Below: return PopoverEdge::Above;
    case PopoverEdge::Left: return PopoverEdge::Right;
    case PopoverEdge::Right: return PopoverEdge::Left;
  }
  return PopoverEdge::Below;
}

// The middle of the anchor, halfway along its width and height.
QPoint middle(const QRect& r) {
  return QPoint(r.x() + r.width() / 2, r.y() + r.height() / 2);
}

QRect frameOn(PopoverEdge edge, const QSize& size, const QRect& anchor) {
  const QPoint centre = middle(anchor);
  switch (edge) {
    case PopoverEdge::Below: return QRect(QPoint(centre.x() - size.width() / 2, anchor.bottom() + 1), size);
    case PopoverEdge::Above: return QRect(QPoint(centre.x() - size.width() / 2, anchor.top() - size.height()), size);
    case PopoverEdge::Right: return QRect(QPoint(anchor.right() + 1, centre.y() - size.height() / 2), size);
    case PopoverEdge::Left: return QRect(QPoint(anchor.left() - size.width(), centre.y() - size.height() / 2), size);
  }
  return {};
}

bool fitsAcross(PopoverEdge edge, const QRect& frame, const QRect& area) {
  switch (edge) {
    case PopoverEdge::Below:
    case PopoverEdge::Above: return frame.top() >= area.top() && frame.bottom() <= area.bottom();
    case PopoverEdge::Left:
    case PopoverEdge::Right: return frame.left() >= area.left() && frame.right() <= area.right();
  }
  return false;
}

QPoint tipFor(PopoverEdge edge, const QRect& anchor) {
  switch (edge) {
    case PopoverEdge::Below: return QPoint(middle(anchor).x(), anchor.bottom() + 1);
    case PopoverEdge::Above: return QPoint(middle(anchor).x(), anchor.top());
    case PopoverEdge::Right: return QPoint(anchor.right() + 1, middle(anchor).y());
    case PopoverEdge::Left: return QPoint(anchor.left(), middle(anchor).y());
  }
  return {};
}

}  // namespace

PopoverPlacement placePopover(const QSize& size, const QRect& anchor, const QRect& area, PopoverEdge preferred) {
  PopoverEdge edge = preferred;
  QRect frame = frameOn(edge, size, anchor);
  if (area.isValid() && !fitsAcross(edge, frame, area)) {
    const QRect flipped = frameOn(opposite(edge), size, anchor);
    if (fitsAcross(opposite(edge), flipped, area)) {
      edge = opposite(edge);
      frame = flipped;
    }
  }
  QPoint tip = tipFor(edge, anchor);
  if (area.isValid()) {
    // Slide along the edge to stay on the screen; when neither side had room across, move in
    // across too (over the anchor): no part of the popover is ever off the screen.
    frame.setSize(frame.size().boundedTo(area.size()));
    if (frame.right() > area.right()) frame.moveRight(area.right());
    if (frame.left() < area.left()) frame.moveLeft(area.left());
    if (frame.bottom() > area.bottom()) frame.moveBottom(area.bottom());
    if (frame.top() < area.top()) frame.moveTop(area.top());
    // The arrow stays on the frame, also when the anchor lies off the screen.
    tip.setX(std::clamp(tip.x(), frame.left(), frame.right() + 1));
    tip.setY(std::clamp(tip.y(), frame.top(), frame.bottom() + 1));
  }
  return PopoverPlacement{frame, edge, tip};
}

// The popover's window: a rounded frame with an arrow, holding the content.
class PopoverFrame final : public QWidget {
 public:
  explicit PopoverFrame(Popover* owner) : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint), owner_(owner) {
    setObjectName(QStringLiteral("popover"));
    setAttribute(Qt::WA_TranslucentBackground);
    layout_ = new QVBoxLayout(this);
    layout_->setSpacing(0);
  }

  void setEdge(PopoverEdge edge, const QPoint& localTip) {
    edge_ = edge;
    tip_ = localTip;
    layout_->setContentsMargins(marginsFor(edge));
    updateMask();
    update();
  }

  // The window's size with the arrow on that edge: the content's and the frame around it.
  QSize sizeFor(PopoverEdge edge) const {
    const QMargins m = marginsFor(edge);
    const QSize content = layout_->count() > 0 ? layout_->itemAt(0)->sizeHint() : QSize(0, 0);
    const int least = 2 * Popover::kCornerRadius + 2 * Popover::kArrowSize;
    return QSize(std::max(least, content.width() + m.left() + m.right()),
                 std::max(least, content.height() + m.top() + m.bottom()));
  }

  QVBoxLayout* contentLayout() const { return layout_; }

  // With a mask the window shows only its shape: what a desktop without compositing needs,
  // since it draws transparent pixels black.
  void setMasked(bool masked) {
    masked_ = masked;
    updateMask();
  }

 protected:
  bool event(QEvent* event) override {
    const bool handled = QWidget::event(event);
    // The content asks for another size (its layout has run): placed again, so that a grown
    // popover does not reach off the screen.
    if (event->type() == QEvent::LayoutRequest && owner_ && owner_->isShown()) owner_->place();
    return handled;
  }

  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    updateMask();
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor fill = owner_ && owner_->backgroundColor().isValid() ? owner_->backgroundColor()
                                                                     : palette().color(QPalette::Window);
    painter.setPen(QColor(0, 0, 0, 50));
    painter.setBrush(fill);
    painter.drawPath(shape());
  }

  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape) {
      close();
      return;
    }
    QWidget::keyPressEvent(event);
  }

  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    if (event->isAccepted() && owner_) owner_->frameClosed();
  }

 private:
  static QMargins marginsFor(PopoverEdge edge) {
    const int a = Popover::kArrowSize;
    const int m = Popover::kCornerRadius / 2;
    return QMargins(m + (edge == PopoverEdge::Right ? a : 0), m + (edge == PopoverEdge::Below ? a : 0),
                    m + (edge == PopoverEdge::Left ? a : 0), m + (edge == PopoverEdge::Above ? a : 0));
  }

  // The rounded body with the arrow on the popover's edge. Drawn half a pixel inside the window,
  // so that its one-pixel outline lies on the outermost pixels; the mask takes the whole window
  // (inset 0), outline included on every side.
  QPainterPath shape(qreal inset = 0.5) const {
    const int a = Popover::kArrowSize;
    QRectF body = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    switch (edge_) {
      case PopoverEdge::Below: body.setTop(body.top() + a); break;
      case PopoverEdge::Above: body.setBottom(body.bottom() - a); break;
      case PopoverEdge::Right: body.setLeft(body.left() + a); break;
      case PopoverEdge::Left: body.setRight(body.right() - a); break;
    }
    QPainterPath path;
    path.addRoundedRect(body, Popover::kCornerRadius, Popover::kCornerRadius);
    QPolygonF arrow;
    const QPointF tip(tip_);
    switch (edge_) {
      case PopoverEdge::Below: arrow << tip << QPointF(tip.x() - a, body.top() + 1) << QPointF(tip.x() + a, body.top() + 1); break;
      case PopoverEdge::Above: arrow << tip << QPointF(tip.x() - a, body.bottom() - 1) << QPointF(tip.x() + a, body.bottom() - 1); break;
      case PopoverEdge::Right: arrow << tip << QPointF(body.left() + 1, tip.y() - a) << QPointF(body.left() + 1, tip.y() + a); break;
      case PopoverEdge::Left: arrow << tip << QPointF(body.right() - 1, tip.y() - a) << QPointF(body.right() - 1, tip.y() + a); break;
    }
    QPainterPath arrowPath;
    arrowPath.addPolygon(arrow);
    arrowPath.closeSubpath();
    return path.united(arrowPath);
  }

  void updateMask() {
    if (!masked_) {
      clearMask();
      return;
    }
    setMask(QRegion(shape(0).toFillPolygon().toPolygon(), Qt::WindingFill));
  }

  QPointer<Popover> owner_;
  QVBoxLayout* layout_ = nullptr;
  PopoverEdge edge_ = PopoverEdge::Below;
  QPoint tip_;
  bool masked_ = false;
};

Popover::Popover(QObject* parent) : QObject(parent) {}

Popover::~Popover() {
  if (frame_) {
    shown_ = false;  // no signals from a popover being destroyed
    delete frame_.data();
  }
}

void Popover::ensureFrame() {
  if (frame_) return;
  frame_ = new PopoverFrame(this);
  if (content_) static_cast<PopoverFrame*>(frame_.data())->contentLayout()->addWidget(content_);
}

void Popover::setContentWidget(QWidget* content) {
  if (content_ == content) return;
  delete content_.data();
  content_ = content;
  if (!content) return;
  if (frame_) {
    static_cast<PopoverFrame*>(frame_.data())->contentLayout()->addWidget(content);
  } else {
    content->setParent(nullptr);
    content->hide();
  }
}

void Popover::setBackgroundColor(const QColor& color) {
  background_ = color;
  if (frame_) frame_->update();
}

bool Popover::isShown() const {
  return shown_ && frame_ && frame_->isVisible();
}

void Popover::show(const QRect& anchorRect, QWidget* anchorView, PopoverEdge preferredEdge) {
  ensureFrame();
  auto* frame = static_cast<PopoverFrame*>(frame_.data());
  // An application-defined popover sits beside a field that keeps the keyboard (the tag row's
  // placeholder): it is never activated, so that the keys go on to the field and the window.
  const Qt::WindowFlags flags = behavior_ == Behavior::Transient
                                    ? (Qt::Popup | Qt::FramelessWindowHint)
                                    : (Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
  if (frame->windowFlags() != flags) {
    frame->setWindowFlags(flags);
    frame->setAttribute(Qt::WA_TranslucentBackground);
    frame->setAttribute(Qt::WA_ShowWithoutActivating, behavior_ != Behavior::Transient);
  }
  if (content_) content_->show();
  frame->setMasked(!desktopCompositesWindows());

  anchor_ = anchorView ? QRect(anchorView->mapToGlobal(anchorRect.topLeft()), anchorRect.size()) : anchorRect;
  QScreen* screen = anchorView && anchorView->screen() ? anchorView->screen() : QGuiApplication::primaryScreen();
  screen_ = screen;
  preferredEdge_ = preferredEdge;
  if (!shown_) emit willShow();
  place();
  const bool wasShown = shown_;
  shown_ = true;
  frame->show();
  frame->raise();
  if (!wasShown) emit didShow();
}

void Popover::place() {
  auto* frame = static_cast<PopoverFrame*>(frame_.data());
  const QRect& anchor = anchor_;
  const PopoverEdge preferredEdge = preferredEdge_;
  const QRect area = screen_ ? screen_->availableGeometry() : QRect();

  // The content's size plus the frame and the arrow on the chosen side.
  PopoverPlacement placement = placePopover(frame->sizeFor(preferredEdge), anchor, area, preferredEdge);
  if (placement.edge != preferredEdge) {
    placement = placePopover(frame->sizeFor(placement.edge), anchor, area, placement.edge);
  }
  edge_ = placement.edge;
  frame->setEdge(edge_, placement.arrowTip - placement.frame.topLeft());
  frame->setGeometry(placement.frame);
}

void Popover::performClose() {
  if (frame_ && shown_) frame_->close();
}

void Popover::frameClosed() {
  if (!shown_) return;
  emit willClose();
  shown_ = false;
  emit didClose();
}

}  // namespace brimwald
