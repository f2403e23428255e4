/*
 * Turns file paths from the open panel, a notification or a drop into paperclips for a note.
 * addAttachments asks about large pictures and video quality, importAttachments gives each file a
 * slot in a batch and has it read on a pool thread or compressed, and finishBatch puts the results
 * into the editor, or into the stored note they were dropped on when that is no longer shown. The
 * pool threads run static code and report back through MainQueue::post, so the batch and the
 * editor stay on the main thread. A running batch is kept alive by its own finish handler, and
 * that tie has to be cut when it finishes or is abandoned.
 */
#include "editor/AttachmentImporter.h"

#include "editor/AttachmentStrip.h"
#include "editor/NoteViewController.h"
#include "editor/VideoCompressor.h"
#include "foundation/BoundedFileRead.h"
#include "foundation/MainQueue.h"
#include "foundation/OutsideNames.h"
#include "foundation/PrivateTemporaryFolder.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "kit/Thumbnails.h"
#include "kit/TypeIdentifiers.h"
#include "kit/UserDefaults.h"
#include "richtext/FolderArchive.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/SaveRequest.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLocale>
#include <QThreadPool>

#include <new>

namespace brimwald {

namespace {

const QString kShowLargeAttachmentConfirmation = QStringLiteral("ShowLargeAttachmentConfirmation");

// Reads the file, or the archive of a package folder, by what it really holds: the read stops
// past `limit` (a sparse or growing file never fills memory), and *tooLarge says so.
std::optional<QByteArray> readFile(const QString& path, qint64 limit, bool* tooLarge) {
  QFileInfo info(path);
  // A package (an ".rtfd" document, say) is kept as the archive of its folder; other folders
  // and links to folders are not attached.
  if (AttachmentImporter::isPackageFolder(path)) return folderArchiveData(path, limit, tooLarge);
  // isFile() follows links, so a link to a file is read like the file. A plain folder or a missing
  // path ends here with *tooLarge untouched, which the caller takes as unreadable and not as too
  // big.
  if (!info.isFile()) return std::nullopt;
  BoundedRead read = readFileBounded(path, limit);
  // The flag is only ever set here, so the caller has to start it at false.
  if (read.status == BoundedReadStatus::tooLarge) *tooLarge = true;
  if (read.status != BoundedReadStatus::ok) return std::nullopt;
  return std::move(read.bytes);
}

// A picture's thumbnails without reading the whole file: the reader decodes it at most at the
// large thumbnail's size (JPEG decoders do that at a fraction of the cost and memory), and that
// picture goes through the same thumbnailer as pictures held in memory.
std::optional<std::pair<Thumbnail, Thumbnail>> pictureThumbnailsFromFile(const QString& path) {
  QImageReader reader(path);
  // The orientation kept in the file has to be applied now: the thumbnailer gets a PNG of the
  // decoded pixels and can no longer see it.
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  // A reader that cannot tell the size in advance gives an invalid one, and the picture is then
  // decoded in full. The bound is a square, so it also holds for a picture that its orientation
  // turns on its side.
  if (size.isValid() && (size.width() > kLargeThumbnailSize || size.height() > kLargeThumbnailSize)) {
    const QSize scaled = size.scaled(kLargeThumbnailSize, kLargeThumbnailSize, Qt::KeepAspectRatio);
    // A very flat picture can scale to nothing: if the bound were 500, 10000 x 2 would become 500
    // x 0. Each side is therefore kept at 1 or more.
    reader.setScaledSize(scaled.expandedTo(QSize(1, 1)));
  }
  const QImage picture = reader.read();
  if (picture.isNull()) return std::nullopt;
  QByteArray lossless;
  QBuffer buffer(&lossless);
  buffer.open(QIODevice::WriteOnly);
  // For PNG, Qt reads the quality as compression effort, and 100 means none: quick to write,
  // without loss, into a buffer that lives no longer than this call.
  if (!picture.save(&buffer, "PNG", 100)) return std::nullopt;
  buffer.close();
  // The extension is that of the user's file, not "png", just as for a picture held in memory;
  // paperclipForFile takes the paperclip's type from the resulting thumbnail.
  const QString extension = QFileInfo(path).suffix();
  std::optional<Thumbnail> small = thumbnailForImageData(lossless, extension, false);
  std::optional<Thumbnail> large = thumbnailForImageData(lossless, extension, true);
  if (!small || !large) return std::nullopt;
  return std::pair{std::move(*small), std::move(*large)};
}

// Whether the file lies in one of the application's private temporary folders (dropped and
// promised files): those go with their folder, maybe before the next save, so their bytes are
// read at once.
bool isInPrivateTemporaryFolder(const QString& path) {
  // `folder` is the file's own folder and its canonicalPath() the parent of that, so this accepts
  // files lying directly in a private folder: for <temp>/<prefix>x/a.mov the parent is <temp>, for
  // <temp>/<prefix>x/sub/a.mov it is not. Both sides are canonical because the temporary path
  // itself may lead through a link.
  const QFileInfo folder(QFileInfo(path).canonicalPath());
  if (folder.canonicalPath() != QFileInfo(QDir::tempPath()).canonicalFilePath()) return false;
  const QStringList prefixes = privateTemporaryFolderPrefixes();
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const QString& prefix) { return folder.fileName().startsWith(prefix); });
}

// Whether a file can be opened for reading now.
bool canOpen(const QString& path) {
  // Opening is the test, since permission bits do not tell of every lock or access rule. The file
  // closes again when it leaves the scope.
  QFile file(path);
  return file.open(QIODevice::ReadOnly);
}

}  // namespace

bool AttachmentImporter::isPackageType(const QString& typeIdentifier) {
  return TypeIdentifiers::conformsTo(typeIdentifier, TypeIdentifiers::rtfd);
}

bool AttachmentImporter::isPackageFolder(const QString& path) {
  const QFileInfo info(path);
  return info.isDir() && !info.isSymLink() && isPackageType(TypeIdentifiers::forFile(path));
}

AttachmentImporter::Lists AttachmentImporter::sortedByKind(const QStringList& paths) {
  Lists lists;
  for (const QString& path : paths) {
    const QString type = TypeIdentifiers::forFile(path);
    if (TypeIdentifiers::conformsTo(type, TypeIdentifiers::image)) {
      lists.images.append(path);
    } else if (TypeIdentifiers::conformsTo(type, TypeIdentifiers::movie)) {
      lists.movies.append(path);
    } else {
      lists.other.append(path);
    }
  }
  return lists;
}

QString AttachmentImporter::attachmentName(const QString& path) {
  const QString name = cleanedOutsideName(QFileInfo(path).fileName());
  // Trimming serves the test alone; a name that is not blank is returned with its spaces.
  return name.trimmed().isEmpty() ? QStringLiteral("Attachment") : name;
}

// Runs on a pool thread and so uses nothing of the editor. The paperclip it returns has either its
// bytes in `data` or a `source` that points at the file, not both. `refusal` is filled only for a
// file that is too large; after other failures it stays empty and the caller shows the plain name.
// Running out of memory leaves as std::bad_alloc, which the caller has to catch.
std::optional<Paperclip> AttachmentImporter::paperclipForFile(const QString& path, Kind kind, bool readNow, QString* refusal) {
  // A large regular file of the user's stays where it is until the save; anything else is
  // read now.
  std::optional<AttachmentSource> source;
  const bool userFile = !readNow && !isPackageFolder(path) && !isInPrivateTemporaryFolder(path);
  if (userFile) {
    source = AttachmentSource::describe(path);
    // Small files are read now, since their bytes cost little to hold. A large one that cannot be
    // opened must not become a source either, or the failure would first show at the save; it goes
    // to the read below instead.
    if (source && (source->size <= kInMemoryAttachmentLimit || !canOpen(path))) source.reset();
  }
  std::optional<QByteArray> data;
  if (!source) {
    bool tooLarge = false;
    // A file of the user's that said it was small and grew meanwhile stays in its file too.
    data = readFile(path, userFile ? kInMemoryAttachmentLimit : kMaxAttachmentReadSize, &tooLarge);
    // If the in-memory limit were 10 MB, a file described at 9 MB that has grown to 12 MB stops
    // the read at 10 MB with tooLarge set. Described again, it is 12 MB and becomes a source.
    // Files that are not userFile had the higher limit, and for them tooLarge is final.
    if (!data && tooLarge && userFile) {
      source = AttachmentSource::describe(path);
      if (source && source->size <= kInMemoryAttachmentLimit) source.reset();
    }
    if (!data && !source) {
      if (tooLarge && refusal) {
        *refusal = L(QStringLiteral("NoteView"), QStringLiteral("attachment-too-large.item"),
                     QStringLiteral("%1 is too large: an attachment may hold at most %2."))
                       .arg(attachmentName(path), QLocale().formattedDataSize(kMaxAttachmentReadSize, 0,
                                                                              QLocale::DataSizeTraditionalFormat));
      }
      return std::nullopt;
    }
  }
  std::optional<QByteArray> small, large;
  QString type;
  switch (kind) {
    case Kind::other: {
      std::optional<ThumbnailPair> thumbnails = thumbnailsForFileURL(path);
      if (!thumbnails) return std::nullopt;
      small = std::move(thumbnails->small.jpegData);
      large = std::move(thumbnails->large.jpegData);
      type = thumbnails->small.typeIdentifier.isEmpty() ? TypeIdentifiers::forFile(path) : thumbnails->small.typeIdentifier;
      break;
    }
    case Kind::image: {
      // Without bytes in memory this is a large picture that stays in its file, so the thumbnails
      // are decoded from there at reduced size.
      if (!data) {
        auto thumbnails = pictureThumbnailsFromFile(path);
        if (!thumbnails) return std::nullopt;
        small = std::move(thumbnails->first.jpegData);
        large = std::move(thumbnails->second.jpegData);
        type = thumbnails->first.typeIdentifier;
        break;
      }
      const QString extension = QFileInfo(path).suffix();
      // Made from the bytes that the paperclip will hold, so thumbnails and contents agree even if
      // the file on disk changes in the meantime.
      std::optional<Thumbnail> s = thumbnailForImageData(*data, extension, false);
      std::optional<Thumbnail> l = thumbnailForImageData(*data, extension, true);
      if (!s || !l) return std::nullopt;
      small = s->jpegData;
      large = l->jpegData;
      type = s->typeIdentifier;
      break;
    }
    case Kind::movie:
      small = thumbnailForMovie(path, false);
      large = thumbnailForMovie(path, true);
      type = TypeIdentifiers::forFile(path);
      break;
  }
  // A paperclip needs both thumbnails. The movie case has not tested its own before this point, so
  // a movie that yields no picture is left out here.
  if (!small || !large) return std::nullopt;
  // `data` is empty here just when `source` is set. The new_ status together with that empty data
  // is what dropPaperclipsWithLostFiles looks for.
  Paperclip paperclip(newIdentifier(IdentifierPrefixes::attachment), attachmentName(path), type, std::move(data),
                      std::move(small), std::move(large), PaperclipStatus::new_);
  paperclip.source = std::move(source);
  return paperclip;
}

// Adds paperclips to a note that no editor shows, by writing an update straight to the store. The
// contents go back with the identifier and bytes just read, so the text stays as it is, and the
// list in the package holds the new paperclips alone. The result tells a missing note from a
// failure because the user is given a different reason for each.
AttachmentImporter::StoredNoteAttach AttachmentImporter::attachToStoredNote(NoteManager& store,
                                                                            const QString& noteIdentifier,
                                                                            std::vector<Paperclip> paperclips,
                                                                            double date) {
  // Only a note the store says it does not hold is gone; one that cannot be read now is not.
  StoreRead<Note> note = store.lookUp<Note>(noteIdentifier);
  if (note.isNotFound()) return StoredNoteAttach::noteGone;
  if (!note.isFound()) return StoredNoteAttach::failed;
  const std::optional<NoteManager::NoteContentData> body = store.contentDataForNote(noteIdentifier);
  if (!body) return StoredNoteAttach::failed;
  note->dateEdited = date;
  auto clips = std::make_shared<Paperclips>();
  for (Paperclip& clip : paperclips) {
    clip.status = PaperclipStatus::new_;
    clips->append(std::move(clip));
  }
  auto package = std::make_shared<NotePackage>(std::move(*note), body->contentIdentifier, body->data, clips,
                                               std::make_shared<TagAssignmentLog>());
  SaveRequest request({SaveTransaction(SaveTransactionType::updateNotePackage, package)});
  return store.saveRequest(request) ? StoredNoteAttach::saved : StoredNoteAttach::failed;
}

QString AttachmentImporter::formattedSize(qint64 bytes) {
  // Counts in steps of 1000 with one decimal: 2,500,000 bytes read "2.5 MB" in English. The
  // refusal in paperclipForFile counts in steps of 1024, so the two must not be compared.
  return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

// The editor is the QObject parent and deletes the importer with itself, which is what lets
// editor_ be a plain reference.
AttachmentImporter::AttachmentImporter(NoteViewController& editor)
    : QObject(&editor), editor_(editor), videoService_(VideoExportService::standard()) {
  setObjectName(QStringLiteral("attachmentImporter"));
  QPointer<AttachmentImporter> self(this);
  notificationManager_.observe(kAddMediaNotification, editor.contentTextView(), [self](const Notification& n) {
    if (!self) return;
    // Only pictures and movies come this way, so the list of other files is empty. A key missing
    // from userInfo gives an empty list or a default DropOrigin, one without a target.
    self->addAttachments({}, n.userInfo.value(QStringLiteral("ImageURLs")).toStringList(),
                         n.userInfo.value(QStringLiteral("MovieURLs")).toStringList(),
                         n.userInfo.value(QString::fromLatin1(kDropOriginKey)).value<DropOrigin>());
  });
  connect(&editor, &NoteViewController::addAttachmentsRequested, this, &AttachmentImporter::addAttachmentsAction);

  // Another note (or none) now: compressions for the earlier one stop, and the user learns
  // which files were left out.
  connect(&editor, &NoteViewController::attachmentsReloaded, this, [this] {
    QStringList leftOut;
    for (const QPointer<VideoCompressor>& compressor : compressors_) {
      if (!compressor || compressor->finished() || compressor->batch()->editorStillShowsList()) continue;
      for (const QString& movie : compressor->movies()) leftOut.append(attachmentName(movie));
      compressor->cancelVideoExports();
    }
    // The pointers turn null when a compressor is deleted. Clearing them out here, after the loop,
    // keeps the list from growing over many notes without changing it while it is being walked.
    compressors_.erase(std::remove_if(compressors_.begin(), compressors_.end(),
                                      [](const QPointer<VideoCompressor>& c) { return !c || c->finished(); }),
                       compressors_.end());
    if (leftOut.isEmpty()) return;
    Alert alert;
    alert.message = L(QStringLiteral("NoteView"), QStringLiteral("attachments-left-out.message"),
                      QStringLiteral("The attachments were not added because another note is shown now."));
    alert.informative = leftOut.join(u'\n');
    alert.buttons = {L({}, QStringLiteral("OK"), QStringLiteral("OK"))};
    QPointer<AttachmentImporter> self(this);
    MainQueue::post([self, alert] {
      if (self) ModalRunner::current().beginSheet(alert, self->window(), [](int) {});
    });
  });
}

AttachmentImporter::~AttachmentImporter() {
  // QPointer turns null only in QObject's destructor, after the members of this class are gone.
  // Until then the observer's `self` test would still pass, so the observers have to go first.
  notificationManager_.removeAllObservers();
}

QWidget* AttachmentImporter::window() const {
  return editor_.window();
}

void AttachmentImporter::addAttachmentsAction() {
  if (editor_.services().closePhotoViewer) editor_.services().closePhotoViewer();
  OpenPanelRequest request;
  request.prompt = L(QStringLiteral("NoteView"), QStringLiteral("add-attachments-panel.button.choose"),
                     QStringLiteral("Choose"), QStringLiteral("Causes the selected files to be added as attachments."));
  request.title = L(QStringLiteral("NoteView"), QStringLiteral("add-attachments-panel.title"),
                    QStringLiteral("Add Attachments"),
                    QStringLiteral("Announce that this standard open file panel is for adding attachments."));
  request.message =
      L(QStringLiteral("NoteView"), QStringLiteral("add-attachments-panel.message"),
        QStringLiteral("Select one or more files to attach."),
        QStringLiteral("Informs the user that they may select one or more files to add as attachments."));
  request.canChooseDirectories = false;
  request.allowsMultipleSelection = true;
  request.folderKey = QString::fromLatin1(FilePanelFolderKeys::attachFiles);
  const QStringList chosen = runOpenPanel(request, window());
  if (chosen.isEmpty()) return;
  const Lists lists = sortedByKind(chosen);
  addAttachments(lists.other, lists.images, lists.movies);
}

// Runs the question to its end and returns true only for OK; any other answer counts as no.
bool AttachmentImporter::confirmLargeAttachment(const QString& path, qint64 size) {
  Alert alert;
  alert.message = L(QStringLiteral("Viewer"), QStringLiteral("add-large-attachment.question"),
                    QStringLiteral("Are you sure you want to add this large attachment?"));
  alert.informative =
      L(QStringLiteral("Viewer"), QStringLiteral("add-large-attachment.information"),
        QStringLiteral("The '%1' attachment is %2 in size. Large attachments can take a long time to sync and will "
                       "use more of your cloud storage space."),
        QStringLiteral("Provide the {filename} and the {file size in bytes} of the attachment and then explain how "
                       "large attachments slow down syncing and take lots of space."))
          .arg(attachmentName(path), formattedSize(size));
  alert.buttons = {L(QStringLiteral("Application"), QStringLiteral("generic.button.ok"), QStringLiteral("OK")),
                   L(QStringLiteral("Application"), QStringLiteral("generic.button.cancel"), QStringLiteral("Cancel"))};
  // The same key that addAttachments reads before asking; if the two differed, turning the
  // question off would have no effect there.
  alert.suppressionKey = kShowLargeAttachmentConfirmation;
  return ModalRunner::current().runAlert(alert) == kAlertFirstButtonReturn;
}

// Settles every question before any file is read. Movies get one answer for all of them, based on
// summed sizes, and each way on leads to importAttachments with two flags: keepVideoFiles to
// attach the movies as they are, useHighQuality for the compressor.
void AttachmentImporter::addAttachments(const QStringList& otherPaths, const QStringList& imagePaths,
                                        const QStringList& moviePaths, const DropOrigin& origin) {
  const QVariant asked = editor_.defaults().object(kShowLargeAttachmentConfirmation);
  // A preference that was never set counts as yes.
  const bool askAboutLargeImages = asked.isValid() ? UserDefaults::toBool(asked) : true;
  if (askAboutLargeImages) {
    for (const QString& path : imagePaths) {
      QFileInfo info(path);
      if (!info.exists()) continue;
      // One "Cancel" gives up the whole import, including pictures already agreed to and the files
      // of other kinds. A missing file raises no question; it fails later in its slot and is named
      // among the skipped ones.
      if (info.size() > kLargeAttachmentSize && !confirmLargeAttachment(path, info.size())) return;
    }
  }
  // Movies dropped on a note that is no longer shown are stored as they are: the quality
  // question would be about a note the user no longer sees.
  if (moviePaths.isEmpty() || (origin.target && !editorShows(*origin.target))) {
    importAttachments(otherPaths, imagePaths, moviePaths, true, false, origin);
    return;
  }
  qint64 fileTotal = 0, mediumTotal = 0, highTotal = 0;
  if (videoService_) {
    for (const QString& path : moviePaths) {
      const MovieMeasurement measurement = videoService_->measure(path);
      // A movie that cannot be exported adds to none of the three totals, so that file sizes and
      // estimates cover the same movies.
      if (!measurement.exportable) continue;
      mediumTotal += measurement.mediumEstimate;
      highTotal += measurement.highEstimate;
      QFileInfo info(path);
      if (info.exists()) fileTotal += info.size();
    }
  } else {
    // Nothing can compress: the movies are added as they are.
    importAttachments(otherPaths, imagePaths, moviePaths, true, false, origin);
    return;
  }
  // Compressing has to save something: with 20 MB of files and a medium estimate of 30 MB the
  // movies would grow, so they are attached as they are and nobody is asked.
  if (fileTotal < mediumTotal) {
    importAttachments(otherPaths, imagePaths, moviePaths, true, false, origin);
    return;
  }
  QPointer<AttachmentImporter> self(this);
  // When no movie can be exported all totals are 0; the test above (0 < 0) lets that through, and
  // it ends here with the advice to convert.
  if (mediumTotal < 1) {
    MainQueue::post([self] {
      if (!self) return;
      Alert alert;
      alert.message = L({}, QStringLiteral("The video must be converted to a format like M4V, MP4, or MOV."),
                        QStringLiteral("The video must be converted to a format like M4V, MP4, or MOV."));
      alert.informative =
          L({}, QStringLiteral("video-conversion.information"),
            QStringLiteral("If this video comes from a photo library, export it from that application first, then "
                           "add the exported file to this note."));
      alert.buttons = {L({}, QStringLiteral("OK"), QStringLiteral("OK"))};
      ModalRunner::current().beginSheet(alert, self->window(), [](int) {});
    });
    return;
  }
  // The second button offers the smaller of original and high quality. With medium 30 MB and high
  // 80 MB, files of 50 MB give "Original (50 MB)" and files of 100 MB give "High (80 MB)".
  const bool original = fileTotal < highTotal;
  MainQueue::post([self, otherPaths, imagePaths, moviePaths, fileTotal, mediumTotal, highTotal, original, origin] {
    if (!self) return;
    Alert alert;
    alert.message = L({}, QStringLiteral("Choose a video quality."), QStringLiteral("Choose a video quality."));
    alert.informative =
        L({}, QStringLiteral("Large videos can take a long time to sync and will use more cloud storage space."),
          QStringLiteral("Large videos can take a long time to sync and will use more cloud storage space."));
    alert.buttons = {QStringLiteral("Medium (%1)").arg(formattedSize(mediumTotal)),
                     original ? QStringLiteral("Original (%1)").arg(formattedSize(fileTotal))
                              : QStringLiteral("High (%1)").arg(formattedSize(highTotal)),
                     L({}, QStringLiteral("Cancel"), QStringLiteral("Cancel"))};
    alert.style = AlertStyle::Informational;
    ModalRunner::current().beginSheet(alert, self->window(), [self, otherPaths, imagePaths, moviePaths, original,
                                                              origin](int response) {
      // Tested again because the importer may have gone while the sheet was open. The path lists
      // are captured by value for the same reason: the caller's are gone by then.
      if (!self) return;
      if (response == kAlertFirstButtonReturn) {
        self->importAttachments(otherPaths, imagePaths, moviePaths, false, false, origin);
      } else if (response == kAlertSecondButtonReturn) {
        // With `original` the movies are read like other files and importAttachments returns
        // before it looks at useHighQuality, so passing true does no harm. A third answer, Cancel,
        // imports nothing at all.
        self->importAttachments(otherPaths, imagePaths, moviePaths, original, true, origin);
      }
    });
  });
}

void AttachmentImporter::importAttachments(const QStringList& otherPaths, const QStringList& imagePaths,
                                           const QStringList& moviePaths, bool keepVideoFiles, bool useHighQuality,
                                           const DropOrigin& origin) {
  const int total = int(otherPaths.size() + imagePaths.size() + moviePaths.size());
  // A batch finishes with the report of its last slot, so one without slots would never finish and
  // pendingBatches_ would never come down again.
  if (total == 0) return;
  // Dropped files belong to the list of the note they were dropped on.
  const quint64 generation =
      origin.target ? origin.target->attachmentsGeneration : editor_.attachmentsGeneration();
  auto batch = std::make_shared<AttachmentImportBatch>(total, &editor_, generation);
  batch->setOrigin(origin);
  // The drop's folder is held by the batch and goes with it. A paperclip that merely pointed into
  // it would lose its file before the save, so the bytes of dropped files are read at once.
  const bool readNow = origin.folder != nullptr;
  ++pendingBatches_;
  QPointer<AttachmentImporter> self(this);
  batch->onFinished = [self](AttachmentImportBatch& finished) {
    if (self) self->finishBatch(finished);
  };
  int slot = 0;
  auto readInBackground = [&](const QString& path, Kind kind) {
    // The slot is taken here on the main thread, before the task starts, so the numbers follow the
    // order of the calls and not that of the threads.
    const int at = slot++;
    std::weak_ptr<AttachmentImportBatch> weak = batch;
    // The task carries a weak pointer and locks it only back on the main thread. So the batch is
    // neither used nor destroyed on a pool thread, and a result for a batch that is gone is
    // dropped.
    QThreadPool::globalInstance()->start([weak, path, kind, at, readNow] {
      std::optional<Paperclip> paperclip;
      QString skipped;
      // A file that needs more memory than there is is left out with a word, never the end of
      // the application.
      try {
        paperclip = paperclipForFile(path, kind, readNow, &skipped);
      } catch (const std::bad_alloc&) {
        paperclip.reset();
        skipped = L(QStringLiteral("NoteView"), QStringLiteral("attachment-out-of-memory.item"),
                    QStringLiteral("%1: there was not enough memory to read it."))
                      .arg(attachmentName(path));
      }
      // The name goes along even when a paperclip was made; itemHandled ignores it then.
      if (skipped.isEmpty()) skipped = attachmentName(path);
      MainQueue::post([weak, skipped, at, paperclip = std::move(paperclip)]() mutable {
        if (auto batch = weak.lock()) batch->itemHandled(at, std::move(paperclip), skipped);
      });
    });
  };
  // The batch lives while its files are read and its movies compressed.
  auto keepAlive = std::make_shared<std::shared_ptr<AttachmentImportBatch>>(batch);
  auto previous = batch->onFinished;
  // This closes a ring on purpose: the batch owns the handler, the handler owns keepAlive, and
  // keepAlive owns the batch. Resetting keepAlive opens it again. That is posted because the
  // handler is called from inside itemHandled, and letting go at once could destroy the batch and
  // this very function while both are still running.
  batch->onFinished = [previous, keepAlive](AttachmentImportBatch& finished) {
    previous(finished);
    MainQueue::post([keepAlive] { keepAlive->reset(); });
  };
  for (const QString& path : otherPaths) readInBackground(path, Kind::other);
  for (const QString& path : imagePaths) readInBackground(path, Kind::image);
  if (keepVideoFiles) {
    for (const QString& path : moviePaths) readInBackground(path, Kind::movie);
    return;
  }
  std::vector<int> movieSlots;
  // Movies take the slots after those of the other files: with 2 others, 1 picture and 2 movies,
  // the movies have 3 and 4 of a total of 5. The compressor reports into these, so they must match
  // the order of moviePaths.
  for (qsizetype i = 0; i < moviePaths.size(); ++i) movieSlots.push_back(slot++);
  auto* compressor = new VideoCompressor(batch, moviePaths, std::move(movieSlots), useHighQuality, videoService_,
                                         window(), this);
  compressor_ = compressor;
  // The attachmentsReloaded handler walks this list to stop compressions for a note that is no
  // longer shown.
  compressors_.push_back(compressor);
  connect(compressor, &VideoCompressor::ended, this, [self, compressor, keepAlive] {
    if (!self) return;
    // An abandoned batch ignores further reports, so its finish handler will not run, and the
    // count, the ring and batchEnded have to be dealt with here. After a normal end finishBatch
    // has done that already; keepAlive may then be empty, and the abandoned() test keeps the count
    // from going down twice.
    if (keepAlive && *keepAlive && (*keepAlive)->abandoned()) {
      --self->pendingBatches_;
      keepAlive->reset();
      emit self->batchEnded();
    }
  });
  compressor->start();
}

// Chooses where the results go. If the editor still shows the batch's list they are appended to
// it; if not, files dropped on a note go to that note, and files without a target are left out and
// named.
void AttachmentImporter::finishBatch(AttachmentImportBatch& batch) {
  --pendingBatches_;
  std::vector<Paperclip> made = batch.paperclips();
  QStringList skipped = batch.skippedNames();
  // A changed generation alone does not mean another note. If files were dropped at generation 7
  // and the same note was loaded again as 8, the first test says the list is gone but editorShows
  // finds the note by its identifier, and the paperclips are appended below.
  if (!batch.editorStillShowsList() && batch.origin().target && !editorShows(*batch.origin().target)) {
    deliverToDroppedOnNote(*batch.origin().target, std::move(made), std::move(skipped));
    emit batchEnded();
    return;
  }
  if (!batch.editorStillShowsList() && !batch.origin().target) {
    // The editor shows another note now: nothing goes into it.
    for (const Paperclip& clip : made) skipped.append(clip.filename);
    if (!skipped.isEmpty()) {
      Alert alert;
      alert.message = L(QStringLiteral("NoteView"), QStringLiteral("attachments-left-out.message"),
                        QStringLiteral("The attachments were not added because another note is shown now."));
      alert.informative = skipped.join(u'\n');
      alert.buttons = {L({}, QStringLiteral("OK"), QStringLiteral("OK"))};
      ModalRunner::current().beginSheet(alert, batch.editor() ? window() : nullptr, [](int) {});
    }
    emit batchEnded();
    return;
  }
  // Moving the paperclips out leaves the elements in `made`, so made.empty() below still tells
  // whether any were added.
  for (Paperclip& clip : made) editor_.paperclips()->append(std::move(clip));
  if (!skipped.isEmpty()) {
    Alert alert;
    alert.message = L(QStringLiteral("NoteView"), QStringLiteral("attachments-skipped.message"),
                      QStringLiteral("Some files could not be attached."));
    alert.informative = skipped.join(u'\n');
    alert.buttons = {L({}, QStringLiteral("OK"), QStringLiteral("OK"))};
    QPointer<AttachmentImporter> self(this);
    MainQueue::post([self, alert] {
      if (self) ModalRunner::current().beginSheet(alert, self->window(), [](int) {});
    });
  }
  if (!made.empty()) {
    QPointer<AttachmentImporter> self(this);
    MainQueue::post([self] {
      if (self) self->attachmentsAdded();
    });
  }
  emit batchEnded();
}

bool AttachmentImporter::editorShows(const NoteDropTarget& target) const {
  if (target.attachmentsGeneration == editor_.attachmentsGeneration()) return true;
  // Without the test for an identifier, an unsaved note in the editor would match an unsaved
  // target, as two empty optionals compare equal. Unsaved notes are told apart by generation
  // alone.
  return target.noteIdentifier && editor_.representedNoteIdentifier() == target.noteIdentifier;
}

void AttachmentImporter::deliverToDroppedOnNote(const NoteDropTarget& target, std::vector<Paperclip> made,
                                                QStringList skipped) {
  QStringList names;
  // The names are copied first because the paperclips are moved into the store call below.
  for (const Paperclip& clip : made) names.append(clip.filename);
  StoredNoteAttach outcome = StoredNoteAttach::noteGone;  // a note never stored is gone as well
  if (target.noteIdentifier && !made.empty()) {
    outcome = attachToStoredNote(editor_.manager(), *target.noteIdentifier, std::move(made), editor_.now());
  }
  // From here `names` holds only what was not attached. With 3 files made and 1 skipped, a
  // successful save reports the 1 skipped file, and a failed one gives the reason and all 4 names.
  if (outcome == StoredNoteAttach::saved) names.clear();
  if (names.isEmpty() && skipped.isEmpty()) return;
  Alert alert;
  // `names` is also empty when no file could be read. The outcome is then still the initial
  // noteGone, though the store was not asked, so the message must not speak of a missing note.
  if (outcome == StoredNoteAttach::saved || names.isEmpty()) {
    alert.message = L(QStringLiteral("NoteView"), QStringLiteral("attachments-skipped.message"),
                      QStringLiteral("Some files could not be attached."));
    alert.informative = skipped.join(u'\n');
  } else {
    alert.message = L(QStringLiteral("NoteView"), QStringLiteral("dropped-attachments-not-added.message"),
                      QStringLiteral("The dropped files were not attached."));
    const QString reason =
        outcome == StoredNoteAttach::noteGone
            ? L(QStringLiteral("NoteView"), QStringLiteral("dropped-attachments-not-added.gone"),
                QStringLiteral("The note they were dropped on is gone."))
            : L(QStringLiteral("NoteView"), QStringLiteral("dropped-attachments-not-added.failed"),
                QStringLiteral("The note they were dropped on cannot be changed now."));
    alert.informative = reason + u'\n' + (names + skipped).join(u'\n');
  }
  alert.buttons = {L({}, QStringLiteral("OK"), QStringLiteral("OK"))};
  QPointer<AttachmentImporter> self(this);
  MainQueue::post([self, alert] {
    if (self) ModalRunner::current().beginSheet(alert, self->window(), [](int) {});
  });
}

// Takes out new paperclips whose bytes were to come from a file that can no longer be described,
// and returns true if there were any. Paperclips holding their bytes stay, whatever became of
// their file.
bool AttachmentImporter::dropPaperclipsWithLostFiles() {
  Paperclips& paperclips = *editor_.paperclips();
  const auto lostFile = [](const Paperclip& clip) {
    return clip.status == PaperclipStatus::new_ && !clip.data && clip.source &&
           !AttachmentSource::describe(clip.source->path);
  };
  QStringList lost;
  for (const Paperclip& clip : paperclips._items) {
    if (lostFile(clip)) lost.append(clip.filename);
  }
  if (lost.isEmpty()) return false;
  // The viewer is closed before the paperclips go, since it may be showing one of them. The names
  // for the alert were collected above because erasing destroys them too.
  if (editor_.services().closePhotoViewer) editor_.services().closePhotoViewer();
  std::erase_if(paperclips._items, lostFile);
  editor_.attachmentStrip()->reloadSlides();
  editor_.attachmentsEdited();
  qWarning("%lld new attachments were taken out of a note: their files are gone", qlonglong(lost.size()));
  Alert alert;
  alert.message = L(QStringLiteral("NoteView"), QStringLiteral("attachments-lost.message"),
                    QStringLiteral("Some attachments were taken out of the note."));
  alert.informative =
      L(QStringLiteral("NoteView"), QStringLiteral("attachments-lost.information"),
        QStringLiteral("Their files were moved or deleted before the note was saved. Add them again from where they "
                       "are now:\n%1"))
          .arg(lost.join(u'\n'));
  alert.buttons = {L({}, QStringLiteral("OK"), QStringLiteral("OK"))};
  QPointer<AttachmentImporter> self(this);
  MainQueue::post([self, alert] {
    if (self) ModalRunner::current().beginSheet(alert, self->window(), [](int) {});
  });
  return true;
}

// Brings the strip in line with the list and then reports the edit, the same steps as after taking
// lost paperclips out. finishBatch posts this once for a batch, however many paperclips it added.
void AttachmentImporter::attachmentsAdded() {
  if (editor_.services().closePhotoViewer) editor_.services().closePhotoViewer();
  editor_.attachmentStrip()->reloadSlides();
  editor_.attachmentsEdited();
}

}  // namespace brimwald
