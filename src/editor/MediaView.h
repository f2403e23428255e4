#pragma once
// The movie view of the attachment viewer: plays a movie from memory (no file is written),
// with a play/pause button.
//
// A player is made only once MediaBackendCheck said that this machine's multimedia back-end
// can make one (a back-end without its parts would take the application down). Until the
// check answers, the view shows the movie's picture and play() only records the wish, which
// the player then carries out. Where playback is unavailable (no back-end, or a build without
// Qt Multimedia), or the player cannot play this movie, the view shows the picture, the
// movie's name and a line saying so, and has no play button. A movie whose picture is larger
// than 8K or that has more than 16 streams (movieRefusal) gets no player at all and says why. A player that fails with its
// sound output (no sound server) tries once more without sound. The
// player's picture covers the movie's picture only while it holds a decoded frame.
//
// Main thread only.

#include <QByteArray>
#include <QImage>
#include <QWidget>
#include <memory>

class QLabel;

namespace brimwald {

class MediaView final : public QWidget {
  Q_OBJECT
 public:
  // data: the movie's bytes; name: its file name (its extension tells the container);
  // poster: shown before playing (and instead of playing where the movie cannot play).
  MediaView(QByteArray data, const QString& name, const QImage& poster, QWidget* parent = nullptr);
  ~MediaView() override;

  void play();
  void pause();
  // True from play() until pause() or the end of the movie (never where it cannot play).
  bool isPlaying() const { return playing_; }
  // Whether a player was made for the movie (the check said yes).
  bool hasPlayer() const;
  // Whether the view says the movie cannot play (the check said no, or the player failed).
  bool playbackUnavailable() const { return unavailable_; }
  // How far the movie has played, in milliseconds (0 without a player).
  qint64 playedMs() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Player;
  void backendAnswered(bool available);
  void makePlayer();
  void startPlayer();
  void showUnavailable(const QString& text);
  void layoutChildren();

  std::unique_ptr<Player> player_;
  QImage poster_;
  QString name_;
  bool playing_ = false;
  bool unavailable_ = false;
};

}  // namespace brimwald
