/*
 * Builds two labels stacked over a painted backdrop and lets the owner replace their texts. The
 * constructor settles fonts, colours and layout once; the setters then change text alone, and
 * paintEvent draws the band and its fade from the widget's current size.
 */
#include "locations/LocationHeaderView.h"

#include "kit/Palette.h"

#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

namespace brimwald {

LocationHeaderView::LocationHeaderView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("locationHeader"));
  // Clicks and drags pass through to whatever lies beneath, so the map can be used under the
  // header.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  locationTextField_ = new QLabel(this);
  locationTextField_->setObjectName(QStringLiteral("locationTextField"));
  addressTextField_ = new QLabel(this);
  addressTextField_->setObjectName(QStringLiteral("addressTextField"));
  QFont nameFont = locationTextField_->font();
  nameFont.setBold(true);
  locationTextField_->setFont(nameFont);
  QFont addressFont = addressTextField_->font();
  // One point below the default but at least 7: 9 gives 8, 7.5 gives 7. A font sized in pixels
  // reports -1 and gets 7.
  addressFont.setPointSizeF(std::max(7.0, addressFont.pointSizeF() - 1));
  addressTextField_->setFont(addressFont);
  for (QLabel* label : {locationTextField_, addressTextField_}) {
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    label->setMinimumWidth(0);
    // With the width ignored, a long name cannot widen the header.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  }
  QPalette namePalette = locationTextField_->palette();
  namePalette.setColor(QPalette::WindowText, Palette::darkTextColor());
  locationTextField_->setPalette(namePalette);
  QPalette addressPalette = addressTextField_->palette();
  addressPalette.setColor(QPalette::WindowText, Palette::brandDarkOrangeColor());
  addressTextField_->setPalette(addressPalette);

  auto* layout = new QVBoxLayout(this);
  // The bottom margin is 70 - 40 = 30, which keeps both labels on the band and off the fade.
  layout->setContentsMargins(8, 2, 8, kHeight - kBandHeight);
  layout->setSpacing(0);
  layout->addWidget(locationTextField_);
  layout->addWidget(addressTextField_);
}

void LocationHeaderView::specifyLocationName(const QString& name) { locationTextField_->setText(name); }
void LocationHeaderView::specifyAddress(const QString& address) { addressTextField_->setText(address); }

void LocationHeaderView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor band(255, 255, 255);
  band.setAlphaF(0.85);
  // A widget lower than 40 pixels is all band and has no fade.
  const int bandHeight = std::min(kBandHeight, height());
  p.fillRect(QRect(0, 0, width(), bandHeight), band);
  if (height() > bandHeight) {
    QLinearGradient fade(0, bandHeight, 0, height());
    QColor clear(255, 255, 255);
    clear.setAlphaF(0.0);
    fade.setColorAt(0, band);
    fade.setColorAt(1, clear);
    p.fillRect(QRect(0, bandHeight, width(), height() - bandHeight), fade);
  }
}

}  // namespace brimwald
