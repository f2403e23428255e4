#include "tags/RoundTagField.h"

#include "kit/FontExtensions.h"
#include "kit/Localization.h"
#include "kit/Palette.h"
#include "tags/TagRowController.h"

#include <QApplication>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>
#include <cmath>

namespace brimwald {

namespace {

int graphemeCount(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  while (finder.toNextBoundary() != -1) ++count;
  return count;
}

}  // namespace

RoundTagField::RoundTagField(QWidget* parent)
    : QLineEdit(parent), fillColor_(Palette::brandOrangeColor()), strokeColor_(Palette::brandDarkOrangeColor()) {
  setObjectName(QStringLiteral("tagPill"));
  setFrame(false);
  setFont(mediumBrimwaldFont(12));
  setAlignment(Qt::AlignCenter);
  setAttribute(Qt::WA_MacShowFocusRect, false);
  // The field takes the keyboard only from its own click (handleMouseDown), never by Tab.
  setFocusPolicy(Qt::NoFocus);
  setContextMenuPolicy(Qt::NoContextMenu);
  QPalette colors = palette();
  colors.setColor(QPalette::Base, Qt::transparent);
  colors.setColor(QPalette::Window, Qt::transparent);
  setPalette(colors);
  setTextColor(Qt::white);
  // The text sits one point lower than the field's middle, where the pill draws it.
  setTextMargins(0, 1, 0, 0);
  setEditable(false);
  connect(this, &QLineEdit::textEdited, this, [this] { textDidChange(); });
  connect(this, &QLineEdit::returnPressed, this, [this] {
    if (action_) action_(this);
  });
}

QString RoundTagField::placeholderText() { return L({}, QStringLiteral("Tag"), QStringLiteral("Tag")); }

void RoundTagField::setFillColor(const QColor& color) {
  fillColor_ = color;
  update();
}

void RoundTagField::setStrokeColor(const QColor& color) {
  strokeColor_ = color;
  update();
}

void RoundTagField::setEditable(bool editable) {
  setReadOnly(!editable);
  setCursor(editable ? Qt::IBeamCursor : Qt::PointingHandCursor);
}

void RoundTagField::setTextColor(const QColor& color) {
  QPalette colors = palette();
  colors.setColor(QPalette::Text, color);
  colors.setColor(QPalette::HighlightedText, color == QColor(Qt::white) ? Qt::white : Qt::black);
  setPalette(colors);
}

QSize RoundTagField::intrinsicContentSize() const {
  const QFont font = mediumBrimwaldFont(12);
  const QString measured = graphemeCount(text()) < 3 ? placeholderText() : text();
  const QFontMetricsF metrics(graphemeCount(text()) < 3 ? font : this->font());
  const double w = std::ceil(metrics.horizontalAdvance(measured));
  const double h = std::ceil(metrics.height());
  return {int(w + 2 * Constants::horizontalPadding + 2 * Constants::horizontalInset),
          int(h + 2 * Constants::verticalPadding)};
}

void RoundTagField::sizeToFit() {
  setFixedSize(intrinsicContentSize());
  updateGeometry();
}

void RoundTagField::paintEvent(QPaintEvent* event) {
  {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF pill = QRectF(rect()).adjusted(Constants::horizontalInset, 0, -Constants::horizontalInset, 0);
    if (drawBorder_) pill.adjust(0.5, 0.5, -0.5, -0.5);
    const double radius = height() / 2.0;
    QPainterPath path;
    path.addRoundedRect(pill, radius, radius);
    painter.fillPath(path, drawBorder_ ? QColor(Qt::white) : fillColor_);
    if (drawBorder_) {
      painter.setPen(QPen(strokeColor_, 1.0));
      painter.drawPath(path);
    }
  }
  QLineEdit::paintEvent(event);
}

void RoundTagField::mousePressEvent(QMouseEvent* event) {
  if (isEditable()) QLineEdit::mousePressEvent(event);
  // While the user types, a click places the cursor; it does not start over.
  if (isEditable() && drawBorder_ && hasFocus()) return;
  handleMouseDown();
}

void RoundTagField::handleMouseDown() {
  if (!isEditable()) {
    if (tagRowController_) tagRowController_->assignedTagClicked(this);
    return;
  }
  drawBorder_ = true;
  setTextColor(Qt::black);
  setText(QString());
  setFocus(Qt::MouseFocusReason);
  update();
  if (tagRowController_) {
    tagRowController_->forgetClickedTagName();
    tagRowController_->showAllTagsPopover();
  }
}

bool RoundTagField::event(QEvent* event) {
  // Tab sends the action once instead of moving the focus.
  if (event->type() == QEvent::KeyPress && isEditable() && hasAction()) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Tab && key->modifiers() == Qt::NoModifier) {
      action_(this);
      return true;
    }
  }
  return QLineEdit::event(event);
}

void RoundTagField::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
      deletePressed_ = true;
      break;
    case Qt::Key_Escape: {
      QPointer<TagRowController> row = tagRowController_;
      if (window()) clearFocus();
      if (row) row->closeTagPopover();
      return;
    }
    default: break;
  }
  QLineEdit::keyPressEvent(event);
}

void RoundTagField::textDidChange() {
  QPointer<TagRowController> row = tagRowController_;
  if (row) row->listenForFrameChanges();
  if (row) row->showMatchingTagsForName(text(), this);
  if (deletePressed_) {
    deletePressed_ = false;
  } else if (!text().isEmpty() && row) {
    const QString typed = text();
    const QString answer = row->firstTagNameThatMatchesWithString(typed);
    if (!answer.isEmpty() && typed.size() < answer.size()) {
      setText(answer);
      setSelection(int(typed.size()), int(answer.size() - typed.size()));
    }
  }
  sizeToFit();
  if (row) {
    row->scrollToEnd();
    row->stopListeningForFrameChanges();
  }
}

void RoundTagField::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  // The row's own popover, a menu or another application coming forward does not end editing;
  // another popover or window of the application (Filter by Tag's browser) does, and takes the
  // list of matching tags away with it.
  const QWidget* forward = nullptr;
  if (event->reason() == Qt::PopupFocusReason) {
    forward = QApplication::activePopupWidget();
    if (qobject_cast<const QMenu*>(forward)) return;
  } else if (event->reason() == Qt::ActiveWindowFocusReason) {
    forward = QApplication::activeWindow();
  } else {
    textDidEndEditing();
    return;
  }
  if (!forward || (tagRowController_ && tagRowController_->isOwnPopoverWindow(forward))) return;
  // The list goes at once (a popover may leave the keyboard where it was, in name).
  if (tagRowController_) tagRowController_->closeTagPopover();
  textDidEndEditing();
}

void RoundTagField::textDidEndEditing() {
  if (!isEditable()) return;
  if (tagRowController_ && tagRowController_->reselectPlaceholderTag()) return;
  if (hasFocus()) return;
  showRestingLook();
  if (tagRowController_) tagRowController_->placeholderEditingEnded();
}

void RoundTagField::showRestingLook() {
  drawBorder_ = false;
  setTextColor(Qt::white);
  setText(placeholderText());
  update();
}

}  // namespace brimwald
