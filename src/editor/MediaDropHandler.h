#pragma once
// What the note's text view does with dropped (and pasted) pictures, movies and files: they are
// not put in the text but posted as "NoteViewController_AddMedia" (object: the text view;
// "ImageURLs" and "MovieURLs": lists of file paths, either may be empty, never both;
// "DropOrigin": the note the drop was made on and the drop's own folder, DropOrigin.h) for the
// editor's import, which attaches them to the note they were dropped on.
//
// In this order: a dropped image (or one offered only as image/png and the like) becomes a
// JPEG (quality 0.75) in a fresh private folder for this drop, "Image.jpg"; dropped file URLs
// are sorted by extension into pictures and movies (others ignored; none left: the standard
// drop takes it); then the standard text drop; then promised files (DropPayload): written into
// a fresh folder and posted once every picture and movie among them has been written
// completely (closed after writing or moved in, DirectoryMonitor) as a regular file (a symbolic
// link never counts). After 2.0 s a sheet says "Downloading file…" (a spinning bar) or
// "Downloading files…" (a bar 0..n that follows the files) and offers Cancel, after which
// nothing of that drop is posted. A source that refuses after the drop ends it: the files it
// hands instead are posted like a URL drop; with none the user is told that the file could not
// be received.
//
// A source that cannot name its files beforehand (an archive manager's placeholder) has the
// pictures and movies it writes into the folder, or into the folders it makes there (one level
// deep), posted once it answered that it wrote them, or once the answer wait has passed without
// an answer, and each of them was written completely. Files that hold no picture or movie end
// the drop with a sheet that says so; more than kMaxUnnamedFiles files end it too, and the user
// is told.
//
// The drop folders ("brimwald-drop-XXXXXX", 0700, locked while in use) are made in the
// application's cache folder and removed as soon as no one needs them: when the import has read
// the files posted, at once when a drop is cancelled, refused or ends without a picture or
// movie, and when the handler goes; those of a crashed run go at the next launch.
// Main thread only.

#include "editor/DirectoryMonitor.h"
#include "editor/DropOrigin.h"
#include "editor/DropPayload.h"

#include <QDialog>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSet>
#include "foundation/PrivateTemporaryFolder.h"
#include <functional>
#include <memory>

class QMimeData;
class QProgressBar;

namespace brimwald {

class MediaDropHandler final : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kDownloadSheetDelayMs = 2000;
  // How long a source that does not name its files is given to answer before the files it
  // wrote are taken without the answer.
  static constexpr qint64 kAnswerWaitMs = 60'000;
  enum class Kind { picture, movie, neither };
  static Kind kindOfFileName(const QString& name);
  // Longest promised name taken, in bytes of the file system's encoding.
  static constexpr int kMaxPromisedNameBytes = 255;
  // Most files a source that does not name its files may write into the drop's folder.
  static constexpr int kMaxUnnamedFiles = 256;
  // The name a promised file gets in the drop folder: the base name of what the source
  // offers; empty (refused) for ".", "..", a name with NUL, or one longer than the cap.
  static QString promisedFileName(const QString& offered);

  // Where drop folders are made: the application's cache folder.
  static QString dropFolderLocation();
  // A picture the data holds (an image, or the bytes of an image/* type); null when none.
  static QImage pictureIn(const QMimeData& data);

  // view: the text view, the object of the notification and the sheet's parent.
  explicit MediaDropHandler(QWidget* view);
  ~MediaDropHandler() override;

  // The note a drop made now belongs to (the editor of the text view sets it; without it the
  // posts name no note).
  void setTargetProvider(std::function<std::shared_ptr<NoteDropTarget>()> provider) {
    targetProvider_ = std::move(provider);
  }
  void setAnswerWait(qint64 milliseconds) { answerWaitMs_ = milliseconds; }

  // Whether a drag carries something this handler takes (pictures, movie or picture files).
  bool canTake(const QMimeData& data) const;
  // The picture drop, then the URL drop; false: let the standard drop have it.
  bool performDrop(const QMimeData& data);
  bool performPictureDrop(const QMimeData& data);
  bool performURLDrop(const QMimeData& data);
  // Promised files; false when none of them is a picture or a movie.
  bool performPromisedDrop(std::shared_ptr<DropPayload> payload);

  bool promisePending() const { return pending_; }
  // The source of the pending drop answered that it wrote its files.
  bool sourceSaidWritten() const { return pending_ && sourceWrote_; }
  QDialog* downloadSheet() const { return sheet_; }
  QProgressBar* downloadProgress() const { return bar_; }
  // The sheet's Cancel.
  void cancelDownload();

 private:
  std::shared_ptr<PrivateTemporaryFolder> newDropFolder();
  std::shared_ptr<NoteDropTarget> currentTarget() const;
  void post(const QStringList& images, const QStringList& movies, const DropOrigin& origin);
  // The pictures and movies among the files, posted for target; false when there are none.
  bool postFiles(const QStringList& paths, const std::shared_ptr<NoteDropTarget>& target);
  void filesCompleted(const QStringList& names);
  void check();
  void sourceAnswered(DropPayload::Answer answer, const QStringList& filesInstead);
  void checkUnnamed();
  void tellNotReceived(const QString& informative);
  void tellNoPictureOrMovie();
  void showDownloadSheet();
  void endPromise();

  QPointer<QWidget> view_;
  std::function<std::shared_ptr<NoteDropTarget>()> targetProvider_;
  qint64 answerWaitMs_ = kAnswerWaitMs;
  // The pending promised drop.
  bool pending_ = false;
  quint64 promiseToken_ = 0;
  DropOrigin promiseOrigin_;
  QString promiseFolder_;
  QStringList promisedImages_, promisedMovies_;  // names
  QSet<QString> completed_;
  bool unnamed_ = false;      // the source did not name its files
  bool sourceWrote_ = false;  // it answered that it wrote them
  bool answerOverdue_ = false;  // the answer wait passed without one
  std::unique_ptr<DirectoryMonitor> monitor_;
  std::shared_ptr<DropPayload> payload_;
  QPointer<QDialog> sheet_;
  QProgressBar* bar_ = nullptr;
};

}  // namespace brimwald
