#pragma once
// Turns files into attachments of the note an editor shows: files chosen in the
// add-attachments panel (the editor's addAttachmentsRequested), and pictures and movies that
// the editor's text view posts in "NoteViewController_AddMedia" (dropped or promised files).
//
// Every readable file becomes a new paperclip ("Attachment-" + UUID, both thumbnails) at the
// end of the editor's Paperclips; nothing is written to the store here, the next save stores
// them. On the way two questions may come: whether a picture above 262,144,000 bytes is really
// wanted (application-modal, with "Do not ask again"), and at which quality movies are added
// (a sheet; "Medium", then "Original" when the files are smaller than the 960x540 estimate,
// else "High"; sizes in decimal units). When no movie can be exported the conversion alert
// explains it and nothing is added.
//
// Files up to kInMemoryAttachmentLimit are read into the paperclip; larger ones stay in the
// user's file until the save, which seals them straight from it (Paperclip::source), and their
// pictures are decoded scaled down for the thumbnails. Should such a file be gone when the note
// is saved, its paperclip is taken out of the note first and one message names it, so that the
// rest of the note is saved.
//
// Attachment names are the files' names without control characters and bidirectional
// overrides and isolates (attachmentName). A file that gives more than kMaxAttachmentReadSize
// bytes when read, or needs more memory than there is, is left out, and the message names the
// limit it met.
//
// Files are read and their thumbnails made on worker threads; results come back through
// MainQueue::post. A batch belongs to the editor and to the note it showed when the import
// began: when the editor moved on (another note, cleared) nothing is added, the video exports
// are cancelled and one message names the files left out. Files that could not be read are
// named in one message per import.
//
// Dropped files belong to the note they were dropped on (DropOrigin), even when they arrive
// after the editor moved on: then they are stored with that note at once (through the store,
// with no question and movies as they are), and when that note was never stored or is gone,
// nothing is attached and one message names the files. Files in a drop's own folder are read
// into memory whatever their size, since the folder goes once they are read.
//
// Main thread only.

#include "editor/AttachmentImportBatch.h"
#include "editor/DropOrigin.h"
#include "editor/VideoCompressor.h"
#include "editor/VideoExportService.h"
#include "kit/NotificationManager.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <memory>

namespace brimwald {

class NoteManager;
class NoteViewController;


inline constexpr const char* kAddMediaNotification = "NoteViewController_AddMedia";

class AttachmentImporter final : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kLargeAttachmentSize = 262'144'000;
  static constexpr qint64 kInMemoryAttachmentLimit = 8 * 1024 * 1024;
  // The most a file read into memory at once may hold (dropped files, which do not stay where
  // they are); files are read by what they really hold, never by the size they claim.
  static constexpr qint64 kMaxAttachmentReadSize = qint64(1) << 30;
  enum class Kind { other, image, movie };

  struct Lists {
    QStringList other, images, movies;
  };
  // Files sorted by their type: pictures, else movies, else other files; order kept.
  static Lists sortedByKind(const QStringList& paths);
  // Packages: folders that count as one document (".rtfd"). Their paperclip holds the folder's
  // archive (richtext/FolderArchive.h), which export writes back as the folder. Any thread.
  static bool isPackageType(const QString& typeIdentifier);
  static bool isPackageFolder(const QString& path);
  // The paperclip of one file, or none when it cannot be read or has no thumbnails; a file
  // refused for its size leaves the sentence that says so in *refusal. Any thread.
  // readNow: the bytes are read now, up to the limit of what an attachment may hold, whatever
  // the file's size (the file is about to go).
  static std::optional<Paperclip> paperclipForFile(const QString& path, Kind kind, bool readNow = false,
                                                   QString* refusal = nullptr);
  // The name an attachment takes from its file: the file's name without control characters
  // and bidirectional overrides and isolates (cleanedOutsideName). Any thread.
  static QString attachmentName(const QString& path);
  // Adds new paperclips to a stored note that no editor needs to show: the note's own row and
  // body are written back with them, its edit date set to `date`.
  enum class StoredNoteAttach { saved, noteGone, failed };
  static StoredNoteAttach attachToStoredNote(NoteManager& store, const QString& noteIdentifier,
                                             std::vector<Paperclip> paperclips, double date);
  // A size as the questions write it (decimal units).
  static QString formattedSize(qint64 bytes);

  explicit AttachmentImporter(NoteViewController& editor);
  ~AttachmentImporter() override;

  // How movies are measured and compressed (default: VideoExportService::standard()).
  void setVideoExportService(std::shared_ptr<VideoExportService> service) { videoService_ = std::move(service); }

  // The panel: closes the attachment viewer, asks for files, imports them.
  void addAttachmentsAction();
  // The questions, then the import.
  void addAttachments(const QStringList& otherPaths, const QStringList& imagePaths, const QStringList& moviePaths,
                      const DropOrigin& origin = {});
  // Before a save: new paperclips whose file is gone leave the note, and one message (posted)
  // names them. True when any left.
  bool dropPaperclipsWithLostFiles();
  // The large-picture question; true: go on.
  bool confirmLargeAttachment(const QString& path, qint64 size);
  void importAttachments(const QStringList& otherPaths, const QStringList& imagePaths, const QStringList& moviePaths,
                         bool keepVideoFiles, bool useHighQuality, const DropOrigin& origin = {});

  // The compression under way, if any (the newest).
  VideoCompressor* videoCompressor() const { return compressor_; }
  // Imports whose batch has not finished yet.
  int pendingBatches() const { return pendingBatches_; }

 signals:
  // A batch ended: added (possibly nothing), dropped because the editor moved on, or cancelled.
  void batchEnded();

 private:
  void finishBatch(AttachmentImportBatch& batch);
  // Whether the editor shows the note a drop was made on.
  bool editorShows(const NoteDropTarget& target) const;
  // The files of a drop whose note the editor no longer shows.
  void deliverToDroppedOnNote(const NoteDropTarget& target, std::vector<Paperclip> made, QStringList skipped);
  void attachmentsAdded();
  QWidget* window() const;

  NoteViewController& editor_;
  std::shared_ptr<VideoExportService> videoService_;
  NotificationManager notificationManager_;
  QPointer<VideoCompressor> compressor_;
  std::vector<QPointer<VideoCompressor>> compressors_;
  int pendingBatches_ = 0;
};

}  // namespace brimwald
