#include "kit/Popover.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QScreen>
#include <QVBoxLayout>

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
  if (area.isValid()) {
    // Slide along the edge to stay on the screen.
    if (edge == PopoverEdge::Below || edge == PopoverEdge::Above) {
      if (frame.right() > area.right()) frame.moveRight(area.right());
      if (frame.left() < area.left()) frame.moveLeft(area.left());
    } else {
      if (frame.bottom() > area.bottom()) frame.moveBottom(area.bottom());
      if (frame.top() < area.top()) frame.moveTop(area.top());
    }
  }
  return PopoverPlacement{frame, edge, tipFor(edge, anchor)};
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
    const int a = Popover::kArrowSize;
    const int m = Popover::kCornerRadius / 2;
    layout_->setContentsMargins(m + (edge == PopoverEdge::Right ? a : 0), m + (edge == PopoverEdge::Below ? a : 0),
                                m + (edge == PopoverEdge::Left ? a : 0), m + (edge == PopoverEdge::Above ? a : 0));
    update();
  }

  QVBoxLayout* contentLayout() const { return layout_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const int a = Popover::kArrowSize;
    QRectF body = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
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
    path = path.united(arrowPath);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor fill = owner_ && owner_->backgroundColor().isValid() ? owner_->backgroundColor()
                                                                     : palette().color(QPalette::Window);
    painter.setPen(QColor(0, 0, 0, 50));
    painter.setBrush(fill);
    painter.drawPath(path);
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
  QPointer<Popover> owner_;
  QVBoxLayout* layout_ = nullptr;
  PopoverEdge edge_ = PopoverEdge::Below;
  QPoint tip_;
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
  const Qt::WindowFlags flags = behavior_ == Behavior::Transient ? (Qt::Popup | Qt::FramelessWindowHint)
                                                                 : (Qt::Tool | Qt::FramelessWindowHint);
  if (frame->windowFlags() != flags) {
    frame->setWindowFlags(flags);
    frame->setAttribute(Qt::WA_TranslucentBackground);
  }
  if (content_) content_->show();

  const QRect anchor = anchorView ? QRect(anchorView->mapToGlobal(anchorRect.topLeft()), anchorRect.size()) : anchorRect;
  QScreen* screen = anchorView && anchorView->screen() ? anchorView->screen() : QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect();

  // The content's size plus the frame and the arrow on the chosen side.
  frame->setEdge(preferredEdge, {});
  QSize size = frame->sizeHint().expandedTo(QSize(2 * kCornerRadius + 2 * kArrowSize, 2 * kCornerRadius + 2 * kArrowSize));
  PopoverPlacement placement = placePopover(size, anchor, area, preferredEdge);
  if (placement.edge != preferredEdge) {
    frame->setEdge(placement.edge, {});
    size = frame->sizeHint().expandedTo(size);
    placement = placePopover(size, anchor, area, placement.edge);
  }
  edge_ = placement.edge;
  frame->setEdge(edge_, placement.arrowTip - placement.frame.topLeft());

  if (!shown_) emit willShow();
  frame->setGeometry(placement.frame);
  const bool wasShown = shown_;
  shown_ = true;
  frame->show();
  frame->raise();
  if (!wasShown) emit didShow();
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
