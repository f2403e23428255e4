// brimwald-media-check: makes a movie player the way the attachment viewer's movie view does and
// exits 0 when the player says it can play. Run by MediaBackendCheck in a child process, since a
// multimedia back-end that lacks its parts may crash the process that makes the player. Any
// other ending means that this machine cannot play movies.
#include <QApplication>
#include <QAudioOutput>
#include <QBuffer>
#include <QMediaPlayer>
#include <QUrl>
#include <QVideoWidget>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  QVideoWidget video;
  QMediaPlayer player;
  QAudioOutput audio;
  player.setAudioOutput(&audio);
  player.setVideoOutput(&video);
  QBuffer buffer;
  buffer.setData(QByteArray(64, '\0'));
  buffer.open(QIODevice::ReadOnly);
  player.setSourceDevice(&buffer, QUrl(QStringLiteral("memory:/check.mp4")));
  return player.isAvailable() ? 0 : 1;
}
