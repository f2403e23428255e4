#pragma once
// A popover: a content widget shown in a small frame with an arrow, next to an anchor rectangle
// of a view, on the preferred side of it (flipped to the other side when the screen has no room
// there, and moved to stay inside the screen's available area: it is never even partly off
// the screen). On a desktop without compositing, where translucent pixels show black, the
// frame's window carries a mask of its rounded shape (DesktopCompositing.h).
//
// A transient popover (the default) is a Qt::Popup: a click elsewhere or Escape closes it. An
// application-defined one stays until performClose(). Closing for any reason emits willClose
// and then didClose exactly once per showing.
//
//   auto* popover = new Popover(this);
//   popover->setContentWidget(new FontPanel);            // the popover owns it
//   connect(popover, &Popover::didClose, this, [this] { refresh(); });
//   popover->show(button->rect(), button, PopoverEdge::Below);
//
// Threads: main thread only. Callers: the tag, font, note information and location popovers, the
// menu-bar note browser.

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QWidget>

namespace brimwald {

// The side of the anchor on which the popover appears.
enum class PopoverEdge { Above, Below, Left, Right };

struct PopoverPlacement {
  QRect frame;        // the popover window, global coordinates
  PopoverEdge edge;   // the side it ended up on
  QPoint arrowTip;    // where the arrow points, global coordinates (the anchor's edge centre)
};

// Where a popover of size goes for an anchor (global coordinates) within the screen's available
// area: on the preferred side when it fits there, else on the opposite side when that fits,
// else on the preferred side; then moved (along the edge, and across it when neither side
// fitted) to lie inside the area, and cut to the area's size when larger. The arrow tip is
// kept on the frame.
PopoverPlacement placePopover(const QSize& size, const QRect& anchor, const QRect& screenArea,
                              PopoverEdge preferred);

class Popover : public QObject {
  Q_OBJECT
 public:
  enum class Behavior { Transient, ApplicationDefined };

  explicit Popover(QObject* parent = nullptr);
  ~Popover() override;

  // The popover owns the content; a previous content is deleted.
  void setContentWidget(QWidget* content);
  QWidget* contentWidget() const { return content_; }
  void setBackgroundColor(const QColor& color);
  QColor backgroundColor() const { return background_; }
  void setBehavior(Behavior behavior) { behavior_ = behavior; }
  Behavior behavior() const { return behavior_; }

  // Shows the popover next to anchorRect (in anchorView's coordinates). Showing again while
  // shown moves it. While shown, a new size of the content places it again for the same anchor.
  void show(const QRect& anchorRect, QWidget* anchorView, PopoverEdge preferredEdge);
  bool isShown() const;
  // Closes it (nothing when not shown).
  void performClose();

  // The popover's own window (made on first show), and the side it was last shown on.
  QWidget* window() const { return frame_; }
  PopoverEdge shownEdge() const { return edge_; }

  // Size of the arrow and the rounded frame around the content, in points.
  static constexpr int kArrowSize = 10;
  static constexpr int kCornerRadius = 6;

 signals:
  void willShow();
  void didShow();
  void willClose();
  void didClose();

 private:
  friend class PopoverFrame;
  void frameClosed();
  void ensureFrame();
  void place();

  QPointer<QWidget> frame_;
  QPointer<QWidget> content_;
  QColor background_;
  Behavior behavior_ = Behavior::Transient;
  PopoverEdge edge_ = PopoverEdge::Below;
  PopoverEdge preferredEdge_ = PopoverEdge::Below;
  QRect anchor_;  // global coordinates
  QPointer<QScreen> screen_;
  bool shown_ = false;
};

}  // namespace brimwald
