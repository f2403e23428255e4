#include "editor/MediaView.h"

#include "editor/MediaBackendCheck.h"
#include "kit/Localization.h"
#include "kit/MovieInput.h"

#include <QBuffer>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QUrl>

#include <utility>

#if BRIMWALD_HAVE_MULTIMEDIA
#include <QAudioOutput>
#include <QMediaPlayer>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>
#endif

namespace brimwald {

struct MediaView::Player {
  QByteArray data;
  QBuffer buffer;
  QToolButton* button = nullptr;
  QLabel* message = nullptr;
#if BRIMWALD_HAVE_MULTIMEDIA
  QMediaPlayer* player = nullptr;
  QAudioOutput* audio = nullptr;
  QVideoWidget* video = nullptr;
#endif
};

MediaView::MediaView(QByteArray data, const QString& name, const QImage& poster, QWidget* parent)
    : QWidget(parent), player_(std::make_unique<Player>()), poster_(poster), name_(name) {
  setObjectName(QStringLiteral("movieView"));
  player_->data = std::move(data);
  player_->buffer.setData(player_->data);
  player_->buffer.open(QIODevice::ReadOnly);
  player_->button = new QToolButton(this);
  player_->button->setObjectName(QStringLiteral("playPauseButton"));
  player_->button->setText(QStringLiteral("▶"));
  player_->button->setAutoRaise(true);
  // White on the dark viewer in every state: a style's light hover panel would hide the glyph.
  player_->button->setStyleSheet(QStringLiteral(
      "QToolButton { color: white; font-size: 22px; background: transparent; border: none; padding: 4px 10px; }"
      "QToolButton:hover { background: rgba(255,255,255,40); border-radius: 6px; }"
      "QToolButton:pressed { background: rgba(255,255,255,70); border-radius: 6px; }"));
  connect(player_->button, &QToolButton::clicked, this, [this] { playing_ ? pause() : play(); });

  // A picture beyond 8K or a file of too many streams gets no player: its decoding alone would
  // take a gigabyte, and a player of a thousand streams never starts and takes seconds to end.
  if (const QString refusal = movieRefusalForData(player_->data); !refusal.isEmpty()) {
    showUnavailable(refusal);
    return;
  }
  MediaBackendCheck& check = MediaBackendCheck::shared();
  if (check.state() == MediaBackendCheck::State::available || check.state() == MediaBackendCheck::State::unavailable) {
    backendAnswered(check.state() == MediaBackendCheck::State::available);
  } else {
    connect(&check, &MediaBackendCheck::answered, this, &MediaView::backendAnswered, Qt::SingleShotConnection);
    check.start();
  }
}

MediaView::~MediaView() {
#if BRIMWALD_HAVE_MULTIMEDIA
  // The player goes first, stopped and without its source and outputs: left to the widget's
  // own end, it outlived the buffer it reads from (a member, gone before the children), and a
  // playing pipeline taken down with its video output still running called back into the
  // half-destroyed player.
  if (QMediaPlayer* player = std::exchange(player_->player, nullptr)) {
    disconnect(player, nullptr, this, nullptr);
    player->stop();
    player->setVideoOutput(nullptr);
    player->setAudioOutput(nullptr);
    player->setSourceDevice(nullptr);
    delete player;
  }
#endif
}

bool MediaView::hasPlayer() const {
#if BRIMWALD_HAVE_MULTIMEDIA
  return player_->player != nullptr;
#else
  return false;
#endif
}

qint64 MediaView::playedMs() const {
#if BRIMWALD_HAVE_MULTIMEDIA
  return player_->player ? player_->player->position() : 0;
#else
  return 0;
#endif
}

void MediaView::backendAnswered(bool available) {
  if (!available) {
    showUnavailable(L(QStringLiteral("PhotoViewer"), QStringLiteral("movie.playback-unavailable"),
                      QStringLiteral("Movie playback is not available on this computer.")));
    return;
  }
  makePlayer();
}

void MediaView::makePlayer() {
#if BRIMWALD_HAVE_MULTIMEDIA
  player_->video = new QVideoWidget(this);
  // The output shows only while it holds a real frame: before the player's first frame (while
  // it prerolls, longer with a sound track) and after it lets go of its last one, its surface
  // holds nothing worth showing, and the movie's picture painted below shows instead.
  player_->video->hide();
  connect(player_->video->videoSink(), &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
    if (player_->video) player_->video->setVisible(frame.isValid() && !unavailable_);
  });
  player_->audio = new QAudioOutput(this);
  startPlayer();
  layoutChildren();
  // Asked to play while the check ran.
  if (playing_) play();
#else
  backendAnswered(false);
#endif
}

#if BRIMWALD_HAVE_MULTIMEDIA
// A player of the movie, with the sound output while there is one.
void MediaView::startPlayer() {
  player_->player = new QMediaPlayer(this);
  player_->player->setObjectName(QStringLiteral("moviePlayer"));
  if (player_->audio) player_->player->setAudioOutput(player_->audio);
  player_->player->setVideoOutput(player_->video);
  // Played from memory: the decrypted movie never lies in a file.
  player_->buffer.seek(0);
  player_->player->setSourceDevice(&player_->buffer, QUrl(QStringLiteral("memory:/") + name_));
  connect(player_->player, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
    if (state == QMediaPlayer::StoppedState) playing_ = false;
    if (player_->button) player_->button->setText(playing_ ? QStringLiteral("❚❚") : QStringLiteral("▶"));
  });
  connect(player_->player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error) {
    if (error == QMediaPlayer::NoError || unavailable_) return;
    // Without a sound server the sound output fails: the picture plays on, without sound, in a
    // player of its own. The failed one goes with everything it still has to say: its pipeline
    // may report the same failure again, later, which must not end the silent run.
    if (player_->audio) {
      // Hidden until the new run's first frame; whether to play on is decided before the old
      // player stops (which clears playing_).
      const bool resume = playing_;
      player_->video->hide();
      QMediaPlayer* failed = std::exchange(player_->player, nullptr);
      disconnect(failed, nullptr, this, nullptr);
      failed->setObjectName(QString());
      failed->stop();
      failed->setVideoOutput(nullptr);
      failed->setAudioOutput(nullptr);
      failed->setSourceDevice(nullptr);
      failed->deleteLater();  // it is sending this signal
      player_->audio->deleteLater();
      player_->audio = nullptr;
      startPlayer();
      if (resume) play();
      return;
    }
    showUnavailable(L(QStringLiteral("PhotoViewer"), QStringLiteral("movie.cannot-play"),
                      QStringLiteral("This movie cannot be played on this computer.")));
  });
}
#endif

void MediaView::showUnavailable(const QString& text) {
  unavailable_ = true;
  playing_ = false;
#if BRIMWALD_HAVE_MULTIMEDIA
  if (player_->player) player_->player->stop();
  if (player_->video) player_->video->hide();
#endif
  player_->button->hide();
  if (!player_->message) {
    player_->message = new QLabel(this);
    player_->message->setObjectName(QStringLiteral("playbackUnavailableLabel"));
    player_->message->setAlignment(Qt::AlignCenter);
    player_->message->setWordWrap(true);
    player_->message->setStyleSheet(QStringLiteral("QLabel { color: white; }"));
  }
  player_->message->setText(name_.isEmpty() ? text : name_ + QLatin1Char('\n') + text);
  player_->message->show();
  layoutChildren();
  update();
}

void MediaView::play() {
  if (unavailable_) return;
  playing_ = true;
#if BRIMWALD_HAVE_MULTIMEDIA
  if (player_->player) player_->player->play();
#endif
  player_->button->setText(QStringLiteral("❚❚"));
  update();
}

void MediaView::pause() {
  playing_ = false;
#if BRIMWALD_HAVE_MULTIMEDIA
  if (player_->player) player_->player->pause();
#endif
  player_->button->setText(QStringLiteral("▶"));
  update();
}

void MediaView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutChildren();
}

void MediaView::layoutChildren() {
#if BRIMWALD_HAVE_MULTIMEDIA
  if (player_->video) player_->video->setGeometry(rect().adjusted(0, 0, 0, -40));
#endif
  player_->button->setGeometry(width() / 2 - 20, height() - 38, 40, 36);
  if (player_->message) player_->message->setGeometry(10, height() - 48, std::max(0, width() - 20), 44);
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
}

}  // namespace brimwald
