#pragma once
// The movie view of the attachment viewer: plays a movie from memory (no file is written),
// with a play/pause button. Where the application is built without Qt Multimedia it shows the
// movie's picture and its name instead, and play() only records the wish.
//
// Main thread only.

#include <QByteArray>
#include <QImage>
#include <QWidget>
#include <memory>

namespace brimwald {

class MediaView final : public QWidget {
  Q_OBJECT
 public:
  // data: the movie's bytes; name: its file name (its extension tells the container);
  // poster: shown before playing (and instead of playing without Qt Multimedia).
  MediaView(QByteArray data, const QString& name, const QImage& poster, QWidget* parent = nullptr);
  ~MediaView() override;

  void play();
  void pause();
  // True from play() until pause() or the end of the movie.
  bool isPlaying() const { return playing_; }
  // Whether this build can play movies.
  static bool canPlay();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Player;
  std::unique_ptr<Player> player_;
  QImage poster_;
  QString name_;
  bool playing_ = false;
};

}  // namespace brimwald
