#pragma once
// What the note's text view does with dropped pictures, movies and files: they are not put in
// the text but posted as "NoteViewController_AddMedia" (object: the text view; "ImageURLs" and
// "MovieURLs": lists of file paths, either may be empty, never both) for the editor's import.
//
// In this order: a dropped image becomes a JPEG (quality 0.75) in a fresh private folder for
// this drop, "Image.jpg" (further ones "Image 2.jpg", ...); dropped file URLs are sorted by
// extension into pictures and movies (others ignored; none left: the standard drop takes it);
// then the standard text drop; then promised files (DropPayload): written into a fresh folder
// and posted once every picture and movie among them has been written completely (closed
// after writing or moved in, DirectoryMonitor) as a regular file (a symbolic link never
// counts). After 2.0 s a sheet says "Downloading file…" (a spinning bar) or "Downloading
// files…" (a bar 0..n that follows the files) and offers Cancel, after which nothing of that
// drop is posted. A source that refuses after the drop ends it: the files it hands instead are
// posted like a URL drop; with none the user is told that the file could not be received. A
// source that cannot name its files beforehand has its pictures and movies in the folder posted
// once it answered that it wrote them and each of them was written completely (more than
// kMaxUnnamedFiles files in the folder end the drop, and the user is told).
//
// The drop folders ("brimwald-drop-XXXXXX", 0700, locked while in use) are removed when the
// handler goes (the text view closes); those of a crashed run go at the next launch.
// Main thread only.

#include "editor/DirectoryMonitor.h"
#include "editor/DropPayload.h"

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QSet>
#include "foundation/PrivateTemporaryFolder.h"
#include <memory>
#include <vector>

class QMimeData;
class QProgressBar;

namespace brimwald {

class MediaDropHandler final : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kDownloadSheetDelayMs = 2000;
  enum class Kind { picture, movie, neither };
  static Kind kindOfFileName(const QString& name);
  // Longest promised name taken, in bytes of the file system's encoding.
  static constexpr int kMaxPromisedNameBytes = 255;
  // Most files a source that does not name its files may write into the drop's folder.
  static constexpr int kMaxUnnamedFiles = 256;
  // The name a promised file gets in the drop folder: the base name of what the source
  // offers; empty (refused) for ".", "..", a name with NUL, or one longer than the cap.
  static QString promisedFileName(const QString& offered);

  // view: the text view, the object of the notification and the sheet's parent.
  explicit MediaDropHandler(QWidget* view);
  ~MediaDropHandler() override;

  // Whether a drag carries something this handler takes (pictures, movie or picture files).
  bool canTake(const QMimeData& data) const;
  // The picture drop, then the URL drop; false: let the standard drop have it.
  bool performDrop(const QMimeData& data);
  bool performPictureDrop(const QMimeData& data);
  bool performURLDrop(const QMimeData& data);
  // Promised files; false when none of them is a picture or a movie.
  bool performPromisedDrop(std::shared_ptr<DropPayload> payload);

  bool promisePending() const { return pending_; }
  QDialog* downloadSheet() const { return sheet_; }
  QProgressBar* downloadProgress() const { return bar_; }
  // The sheet's Cancel.
  void cancelDownload();

 private:
  QString newDropFolder();
  void post(const QStringList& images, const QStringList& movies);
  void filesCompleted(const QStringList& names);
  void check();
  void sourceAnswered(DropPayload::Answer answer, const QStringList& filesInstead);
  void checkUnnamed();
  void tellNotReceived(const QString& informative);
  void showDownloadSheet();
  void endPromise();

  QPointer<QWidget> view_;
  std::vector<std::unique_ptr<PrivateTemporaryFolder>> folders_;
  // The pending promised drop.
  bool pending_ = false;
  quint64 promiseToken_ = 0;
  QString promiseFolder_;
  QStringList promisedImages_, promisedMovies_;  // names
  QSet<QString> completed_;
  bool unnamed_ = false;      // the source did not name its files
  bool sourceWrote_ = false;  // it answered that it wrote them
  std::unique_ptr<DirectoryMonitor> monitor_;
  std::shared_ptr<DropPayload> payload_;
  QPointer<QDialog> sheet_;
  QProgressBar* bar_ = nullptr;
};

}  // namespace brimwald
