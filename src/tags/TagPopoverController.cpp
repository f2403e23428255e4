/*
 * Lays out and paints a row of buttons and passes presses on by index. setButtonNames() stores the
 * names and updateButtons() applies them, either at once or between two fades; both ways run
 * layoutButtons() and hand its width to applySize(), which resizes the view and a visible popover
 * window. The five buttons are made once and reused, so a new set of names only changes their
 * titles, icons and positions.
 */
#include "tags/TagPopoverController.h"

#include "foundation/MainQueue.h"
#include "kit/FontExtensions.h"
#include "kit/NamedImages.h"
#include "kit/Palette.h"

#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPropertyAnimation>
#include <cmath>

namespace brimwald {

namespace {

constexpr int kIconPoints = 16;

}  // namespace

// ---- TagPopoverButton

TagPopoverButton::TagPopoverButton(QWidget* parent) : QAbstractButton(parent) {
  setFont(brimwaldFont(12));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
}

void TagPopoverButton::setIconName(const QString& name) {
  iconName_ = name;
  update();
}

int TagPopoverButton::intrinsicWidth() const {
  // An icon wins over a title, here as in paintEvent(). Text widths are rounded up so that a
  // fraction of a pixel does not cut off the last letter.
  if (!iconName_.isEmpty()) return kIconPoints;
  return int(std::ceil(QFontMetricsF(font()).horizontalAdvance(text())));
}

QSize TagPopoverButton::sizeHint() const { return {intrinsicWidth(), int(TagPopoverController::Constants::height)}; }

void TagPopoverButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool pressed = isDown();
  if (!iconName_.isEmpty()) {
    const QColor tint = pressed ? Palette::brandDarkOrangeColor() : Palette::brandOrangeColor();
    const QPixmap star = namedPixmap(iconName_, QSize(kIconPoints, kIconPoints), devicePixelRatioF(), tint);
    painter.drawPixmap(QRect((width() - kIconPoints) / 2, (height() - kIconPoints) / 2, kIconPoints, kIconPoints), star);
    return;
  }
  QColor color(Qt::white);
  if (pressed) color.setAlphaF(0.5);
  painter.setPen(color);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter, text());
}

// ---- TagPopoverController

TagPopoverController::TagPopoverController(QObject* parent)
    : QObject(parent), view_(new PopoverContentView), line_(new QWidget(view_.data())), backgroundColor_(Palette::tagTextColor()) {
  view_->setObjectName(QStringLiteral("tagPopoverContent"));
  view_->setBackgroundColor(backgroundColor_);
  for (int i = 0; i < kButtonCount; ++i) {
    auto* button = new TagPopoverButton(line_);
    button->setObjectName(QStringLiteral("tagPopoverButton%1").arg(i));
    // The index is captured by value, so each button keeps reporting its own position whatever
    // title it is given later.
    connect(button, &QAbstractButton::clicked, this, [this, i] { buttonAction(i); });
    buttons_[size_t(i)] = button;
  }
  view_->setFixedSize(0, int(Constants::height));
}

TagPopoverController::~TagPopoverController() {
  // The popover's window owns the view once the popover has shown it; until then it is ours.
  if (view_ && (!popover_ || popover_->contentWidget() != view_.data() || !popover_->window())) delete view_.data();
}

void TagPopoverController::setBackgroundColor(const QColor& color) {
  backgroundColor_ = color;
  view_->setBackgroundColor(color);
  if (popover_) popover_->setBackgroundColor(color);
}

void TagPopoverController::setButtonNames(const QStringList& names) {
  buttonNames_ = names;
  updateButtons(popover_ && popover_->isShown());
}

double TagPopoverController::layoutButtons() {
  if (buttonNames_.isEmpty()) return -1;
  const int used = std::min<int>(buttonNames_.size(), kButtonCount);
  double x = 0;
  for (int i = 0; i < used; ++i) {
    TagPopoverButton* button = buttons_[size_t(i)];
    QString title = buttonNames_[i];
    // The two special names count only at index 0; further along the same string would be drawn as
    // an ordinary title.
    if (i == 0 && title == QLatin1String(kFavoriteButtonName)) {
      button->setIconName(QStringLiteral("FavoritePopover"));
      title.clear();
    } else if (i == 0 && title == QLatin1String(kFavoriteSlashButtonName)) {
      button->setIconName(QStringLiteral("FavoriteSlashPopover"));
      title.clear();
    } else {
      button->setIconName(QString());
    }
    button->setText(title);
    // An icon takes 16 + 26 = 42; a title 30.2 wide is rounded up to 31 and takes 57. Together
    // they return a content width of 99.
    const double width = button->intrinsicWidth() + Constants::buttonPadding;
    button->setGeometry(int(x), 0, int(width), int(Constants::height));
    button->show();
    x += width;
  }
  // Buttons past the names keep their titles and lie outside the content.
  for (int i = used; i < kButtonCount; ++i) {
    TagPopoverButton* button = buttons_[size_t(i)];
    button->move(int(x) + 1000 * (i - used + 1), 0);
  }
  line_->setGeometry(0, 0, int(std::max(x, 1.0)) + 2000 * kButtonCount, int(Constants::height));
  return x;
}

void TagPopoverController::applySize(double width) {
  // layoutButtons() returns -1 when there are no names, and the view then keeps its size.
  if (width < 0) return;
  view_->setFixedSize(int(width), int(Constants::height));
  if (popover_ && popover_->isShown() && popover_->window()) popover_->window()->adjustSize();
}

void TagPopoverController::fadeTo(double opacity) {
  // The effect is made on the first fade and reused. The animation has no start value, so it
  // begins at the current opacity and a fade that follows another does not jump.
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(line_->graphicsEffect());
  if (!effect) {
    effect = new QGraphicsOpacityEffect(line_);
    effect->setOpacity(1.0);
    line_->setGraphicsEffect(effect);
  }
  auto* fade = new QPropertyAnimation(effect, "opacity", effect);
  fade->setDuration(int(fadeSeconds_ * 1000));
  fade->setEndValue(opacity);
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void TagPopoverController::updateButtons(bool animated) {
  if (buttonNames_.isEmpty()) return;
  if (!animated) {
    applySize(layoutButtons());
    return;
  }
  fadeTo(0.0);
  QPointer<TagPopoverController> self(this);
  // The wait equals the fade-out time, so the buttons move while the line is invisible. Names are
  // read when the wait ends, so a newer set given meanwhile is the one laid out; the guarded
  // pointer covers a controller destroyed before then.
  MainQueue::postAfter(qint64(std::lround(fadeSeconds_ * 1000)), [self] {
    if (!self) return;
    self->applySize(self->layoutButtons());
    self->fadeTo(1.0);
  });
}

void TagPopoverController::buttonAction(int index) {
  if (delegate_) delegate_->tagPopoverButtonPressedAtIndex(index, this);
}

}  // namespace brimwald
