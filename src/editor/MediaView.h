#pragma once
// The movie view of the attachment viewer: plays a movie from memory (no file is written),
// with a play/pause button.
//
// The player is a GStreamer pipeline (playbin reading the bytes through an appsrc) whose
// pictures are converted and scaled down in the pipeline to at most the view's picture area
// (in device pixels, aspect kept) before they reach the view: a large movie costs its decoder's
// frames, never full-size RGB copies. The view keeps only the latest frame and paints it scaled
// into its area; the sizes follow the view when it is resized.
//
// A player is made only once MediaBackendCheck said that this machine's GStreamer can make one
// (a GStreamer without its parts may take the application down). Until the check answers, the
// view shows the movie's picture and play() only records the wish, which the player then
// carries out. Where playback is unavailable (no GStreamer, or a build without it), or the
// player cannot play this movie, the view shows the picture, the movie's name and a line saying
// so, and has no play button. A movie whose picture is larger than 8K or that has more than 16
// streams (movieRefusal) gets no player at all and says why. A player that fails while it has
// sound (no sound server) tries once more without sound. The movie's picture shows until the
// player's first frame has arrived.
//
// The pipeline's threads reach the view only through queued calls, and none after the view is
// gone: the view's end stops and frees the pipeline on a worker thread, without waiting for it.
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
  // The player's latest frame, as painted (scaled to fit); null before the first one.
  QImage frame() const { return frame_; }

 signals:
  // A new frame arrived from the player (frame() holds it).
  void frameShown();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Player;
  struct Stream;
  void backendAnswered(bool available);
  void makePlayer();
  void startPlayer(bool sound);
  void stopPlayer();
  void frameArrived(const std::shared_ptr<Stream>& from);
  void playerEnded(const std::shared_ptr<Stream>& from);
  void playerFailed(const std::shared_ptr<Stream>& from, const QString& reason);
  void applyFrameBound();
  void showUnavailable(const QString& text);
  void layoutChildren();

  std::unique_ptr<Player> player_;
  QImage poster_;
  QImage frame_;
  QString name_;
  bool playing_ = false;
  bool unavailable_ = false;
  bool ended_ = false;
};

}  // namespace brimwald
