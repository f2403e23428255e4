#include "editor/MediaView.h"

#include <QBuffer>
#include <QPainter>
#include <QToolButton>
#include <QUrl>

#if BRIMWALD_HAVE_MULTIMEDIA
#include <QAudioOutput>
#include <QMediaPlayer>
#include <QVideoWidget>
#endif

namespace brimwald {

struct MediaView::Player {
  QByteArray data;
  QBuffer buffer;
  QToolButton* button = nullptr;
#if BRIMWALD_HAVE_MULTIMEDIA
  QMediaPlayer* player = nullptr;
  QAudioOutput* audio = nullptr;
  QVideoWidget* video = nullptr;
#endif
};

bool MediaView::canPlay() {
#if BRIMWALD_HAVE_MULTIMEDIA
  return true;
#else
  return false;
#endif
}

MediaView::MediaView(QByteArray data, const QString& name, const QImage& poster, QWidget* parent)
    : QWidget(parent), player_(std::make_unique<Player>()), poster_(poster), name_(name) {
  setObjectName(QStringLiteral("movieView"));
  player_->data = std::move(data);
  player_->buffer.setData(player_->data);
  player_->buffer.open(QIODevice::ReadOnly);
#if BRIMWALD_HAVE_MULTIMEDIA
  player_->video = new QVideoWidget(this);
  player_->video->hide();
  player_->player = new QMediaPlayer(this);
  player_->audio = new QAudioOutput(this);
  player_->player->setAudioOutput(player_->audio);
  player_->player->setVideoOutput(player_->video);
  // Played from memory: the decrypted movie never lies in a file.
  player_->player->setSourceDevice(&player_->buffer, QUrl(QStringLiteral("memory:/") + name));
  connect(player_->player, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
    if (state == QMediaPlayer::StoppedState) playing_ = false;
    if (player_->button) player_->button->setText(playing_ ? QStringLiteral("❚❚") : QStringLiteral("▶"));
  });
#endif
  player_->button = new QToolButton(this);
  player_->button->setObjectName(QStringLiteral("playPauseButton"));
  player_->button->setText(QStringLiteral("▶"));
  player_->button->setAutoRaise(true);
  player_->button->setStyleSheet(QStringLiteral("QToolButton { color: white; font-size: 22px; }"));
  connect(player_->button, &QToolButton::clicked, this, [this] { playing_ ? pause() : play(); });
}

MediaView::~MediaView() = default;

void MediaView::play() {
  playing_ = true;
#if BRIMWALD_HAVE_MULTIMEDIA
  player_->video->show();
  player_->player->play();
#endif
  player_->button->setText(QStringLiteral("❚❚"));
  update();
}

void MediaView::pause() {
  playing_ = false;
#if BRIMWALD_HAVE_MULTIMEDIA
  player_->player->pause();
#endif
  player_->button->setText(QStringLiteral("▶"));
  update();
}

void MediaView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
#if BRIMWALD_HAVE_MULTIMEDIA
  player_->video->setGeometry(rect().adjusted(0, 0, 0, -40));
#endif
  player_->button->setGeometry(width() / 2 - 20, height() - 38, 40, 36);
}

void MediaView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor::fromRgbF(0.1, 0.1, 0.1));
  const QRect area = rect().adjusted(10, 10, -10, -50);
  if (!poster_.isNull()) {
    QSize size = poster_.size();
    size.scale(area.size(), Qt::KeepAspectRatio);
    QRect target(QPoint(0, 0), size);
    target.moveCenter(area.center());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, poster_);
  }
  if (!canPlay()) {
    painter.setPen(Qt::white);
    painter.drawText(rect().adjusted(10, 0, -10, -40), Qt::AlignHCenter | Qt::AlignBottom, name_);
  }
}

}  // namespace brimwald
