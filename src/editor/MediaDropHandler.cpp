/*
 * Turns dropped data into lists of picture and movie paths and posts them together with the note
 * they belong to. Pictures and file URLs are settled within the call; promised files stay pending
 * while the directory monitor, the source's answer and timers each lead back to check(), which
 * posts once everything is there. One promised drop is pending at a time, and endPromise() clears
 * it on every way out. promiseToken_ ties each delayed callback to its own drop. The shared folder
 * in DropOrigin keeps the written files on disk, so it is copied out before endPromise() resets
 * it.
 */
#include "editor/MediaDropHandler.h"

#include "editor/AttachmentImporter.h"
#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "kit/TypeIdentifiers.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace brimwald {

// Goes by the last suffix alone and never opens the file: "trip.old.jpg" is looked up as "jpg". A
// name without a known suffix is neither.
MediaDropHandler::Kind MediaDropHandler::kindOfFileName(const QString& name) {
  const QString type = TypeIdentifiers::forExtension(QFileInfo(name).suffix());
  if (type.isEmpty()) return Kind::neither;
  if (TypeIdentifiers::conformsTo(type, TypeIdentifiers::image)) return Kind::picture;
  if (TypeIdentifiers::conformsTo(type, TypeIdentifiers::movie)) return Kind::movie;
  return Kind::neither;
}

QString MediaDropHandler::promisedFileName(const QString& offered) {
  if (offered.contains(QChar(u'\0'))) return {};
  // "a/b/Photo.jpg" becomes "Photo.jpg", so the joined path stays in the drop folder; "a/b/" has
  // no base name and is refused.
  const QString name = QFileInfo(offered).fileName();  // a base name, whatever the source says
  if (name.isEmpty() || name == QLatin1String("..") || name == QLatin1String(".")) return {};
  // Measured after encoding, since one character can take several bytes: in UTF-8, 200 letters "é"
  // make 400 bytes and are refused.
  if (QFile::encodeName(name).size() > kMaxPromisedNameBytes) return {};
  return name;
}

QString MediaDropHandler::dropFolderLocation() { return applicationCacheDirectory(); }

QImage MediaDropHandler::pictureIn(const QMimeData& data) {
  if (data.hasImage()) {
    const QImage image = qvariant_cast<QImage>(data.imageData());
    if (!image.isNull()) return image;
  }
  // A screenshot tool offers its picture as image/png only, which Qt's image data does not
  // cover for data made outside the platform's clipboard.
  for (const QString& format : data.formats()) {
    if (!format.startsWith(QLatin1String("image/"))) continue;
    // A format that cannot be decoded is passed over, so a later one can still supply the picture.
    const QImage image = QImage::fromData(data.data(format));
    if (!image.isNull()) return image;
  }
  return {};
}

MediaDropHandler::MediaDropHandler(QWidget* view) : QObject(view), view_(view) {
  setObjectName(QStringLiteral("mediaDropHandler"));
}

MediaDropHandler::~MediaDropHandler() {
  if (monitor_) monitor_->stopMonitoring();
}

// Decodes nothing, so it stays cheap while a drag moves. A true answer is no promise:
// performDrop() still returns false when the image bytes cannot be read.
bool MediaDropHandler::canTake(const QMimeData& data) const {
  if (data.hasImage()) return true;
  for (const QString& format : data.formats()) {
    if (format.startsWith(QLatin1String("image/"))) return true;
  }
  if (!data.hasUrls()) return false;
  for (const QUrl& url : data.urls()) {
    if (url.isLocalFile() && kindOfFileName(url.toLocalFile()) != Kind::neither) return true;
  }
  return false;
}

// The caller must hold the returned pointer for as long as the folder is needed; null means that
// it could not be made, and the drop is then not taken.
std::shared_ptr<PrivateTemporaryFolder> MediaDropHandler::newDropFolder() {
  auto folder = std::make_shared<PrivateTemporaryFolder>(kDropFolderPrefix, dropFolderLocation());
  if (!folder->isValid()) {
    qWarning("The folder for dropped files cannot be made: %s", qPrintable(folder->errorString()));
    return nullptr;
  }
  return folder;
}

std::shared_ptr<NoteDropTarget> MediaDropHandler::currentTarget() const {
  return targetProvider_ ? targetProvider_() : nullptr;
}

void MediaDropHandler::post(const QStringList& images, const QStringList& movies, const DropOrigin& origin) {
  NotificationCenter::defaultCenter().post(kAddMediaNotification, view_.data(),
                                           {{QStringLiteral("ImageURLs"), images},
                                            {QStringLiteral("MovieURLs"), movies},
                                            {QString::fromLatin1(kDropOriginKey), QVariant::fromValue(origin)}});
}

bool MediaDropHandler::performDrop(const QMimeData& data) {
  // The picture comes first, so data holding both an image and URLs is posted once, as the
  // picture; URLs are tried only when that fails.
  return performPictureDrop(data) || performURLDrop(data);
}

bool MediaDropHandler::performPictureDrop(const QMimeData& data) {
  const QImage image = pictureIn(data);
  if (image.isNull()) return false;
  const std::shared_ptr<PrivateTemporaryFolder> folder = newDropFolder();
  if (!folder) return false;
  // One picture per drop on this platform; each drop has its own folder, so the name is free.
  const QString path = folder->filePath(QStringLiteral("Image.jpg"));
  // JPEG has no alpha channel, hence the conversion to an opaque format before saving.
  if (!image.convertToFormat(QImage::Format_RGB32).save(path, "JPEG", 75)) {
    qWarning("The dropped picture cannot be written to %s", qPrintable(path));
    return false;
  }
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  // The origin carries the folder along; once this method returns, only copies of the origin keep
  // the picture's file in place.
  post({path}, {}, DropOrigin{currentTarget(), folder});
  return true;
}

bool MediaDropHandler::performURLDrop(const QMimeData& data) {
  if (!data.hasUrls()) return false;
  QStringList paths;
  for (const QUrl& url : data.urls()) {
    if (url.isLocalFile()) paths.append(url.toLocalFile());
  }
  return postFiles(paths, currentTarget());
}

bool MediaDropHandler::postFiles(const QStringList& paths, const std::shared_ptr<NoteDropTarget>& target) {
  QStringList images, movies;
  for (const QString& path : paths) {
    switch (kindOfFileName(path)) {
      case Kind::picture:
        images.append(path);
        break;
      case Kind::movie:
        movies.append(path);
        break;
      case Kind::neither:
        break;
    }
  }
  if (images.isEmpty() && movies.isEmpty()) return false;
  // No folder goes with these: the files stay where the user has them, and there is nothing to
  // remove afterwards.
  post(images, movies, DropOrigin{target, nullptr});
  return true;
}

// Sorts the promised names, makes the folder, replaces any pending drop and only then asks the
// source to write. The early returns come before endPromise(), so a drop that is refused here
// leaves the pending one running.
bool MediaDropHandler::performPromisedDrop(std::shared_ptr<DropPayload> payload) {
  if (!payload) return false;
  QStringList images, movies;
  QSet<QString> seen;
  for (const QString& promised : payload->promisedFileNames()) {
    const QString name = promisedFileName(promised);
    // Different offers can end in the same base name: "a/x.jpg" and "b/x.jpg" both give "x.jpg".
    // Listed twice, that one file would be counted and posted twice.
    if (name.isEmpty() || seen.contains(name)) continue;
    seen.insert(name);
    switch (kindOfFileName(name)) {
      case Kind::picture:
        images.append(name);
        break;
      case Kind::movie:
        movies.append(name);
        break;
      case Kind::neither:
        break;
    }
  }
  const bool unnamed = !payload->namesItsFiles();
  // A source that names nothing gives empty lists here, which is no reason to refuse it: its files
  // are judged in checkUnnamed() after they are written.
  if (images.isEmpty() && movies.isEmpty() && !unnamed) return false;
  const std::shared_ptr<PrivateTemporaryFolder> folderLease = newDropFolder();
  if (!folderLease) return false;
  const QString folder = folderLease->path();
  // A new promised drop replaces a pending one.
  endPromise();
  pending_ = true;
  const quint64 token = ++promiseToken_;
  promiseOrigin_ = DropOrigin{currentTarget(), folderLease};
  promiseFolder_ = folder;
  promisedImages_ = images;
  promisedMovies_ = movies;
  completed_.clear();
  unnamed_ = unnamed;
  sourceWrote_ = false;
  answerOverdue_ = false;
  payload_ = payload;
  monitor_ = std::make_unique<DirectoryMonitor>(folder);
  QPointer<MediaDropHandler> self(this);
  monitor_->setDelegate([self, token](const QStringList& names) {
    if (self && self->pending_ && token == self->promiseToken_) self->filesCompleted(names);
  });
  // Monitoring and the answer handler are in place before writeFiles(), so that neither a file
  // finished early nor an answer given inside that call is missed.
  monitor_->startMonitoring();
  payload->setAnswerHandler([self, token](DropPayload::Answer answer, const QStringList& filesInstead) {
    if (self && self->pending_ && token == self->promiseToken_) self->sourceAnswered(answer, filesInstead);
  });
  payload->writeFiles(folder);
  // The posted call is not withdrawn when the drop ends sooner; the token check makes it harmless,
  // even if another drop is pending by then.
  MainQueue::postAfter(kDownloadSheetDelayMs, [self, token] {
    if (self && self->pending_ && token == self->promiseToken_) self->showDownloadSheet();
  });
  if (unnamed) {
    MainQueue::postAfter(answerWaitMs_, [self, token] {
      if (!self || !self->pending_ || token != self->promiseToken_) return;
      self->answerOverdue_ = true;
      self->check();
    });
  }
  return true;
}

void MediaDropHandler::filesCompleted(const QStringList& names) {
  for (const QString& name : names) completed_.insert(name);
  check();
}

// Safe to call at any time and from any trigger: it recounts from the current state and posts only
// when the drop is complete. With two pictures and one movie promised, a count of 2 only moves the
// bar, and 3 ends the drop.
void MediaDropHandler::check() {
  if (!pending_) return;
  if (unnamed_) {
    checkUnnamed();
    return;
  }
  int count = 0;
  for (const QStringList* list : {&promisedImages_, &promisedMovies_}) {
    for (const QString& name : *list) {
      // Being on disk is not enough, since a file appears there while it is still being written.
      if (!completed_.contains(name)) continue;
      // Only a regular file counts: a link could point anywhere.
      const QFileInfo file(promiseFolder_ + u'/' + name);
      if (file.isFile() && !file.isSymLink()) ++count;
    }
  }
  const int total = int(promisedImages_.size() + promisedMovies_.size());
  // A maximum of 0 marks the spinning bar, which has no value to show.
  if (bar_ && bar_->maximum() > 0) bar_->setValue(count);
  if (count < total) return;
  QStringList images, movies;
  for (const QString& name : promisedImages_) images.append(promiseFolder_ + u'/' + name);
  for (const QString& name : promisedMovies_) movies.append(promiseFolder_ + u'/' + name);
  // Lists and origin are taken before endPromise() clears their sources. The copy also keeps the
  // folder alive until the post has been made.
  const DropOrigin origin = promiseOrigin_;
  endPromise();
  post(images, movies, origin);
}

// The files of a source that did not name them: every picture and movie in the folder and in
// the folders it made there, once the source said it wrote them (or did not say so in time)
// and each was written completely. Nothing written yet: wait for it; only files that are no
// picture or movie: the drop ends and says so.
void MediaDropHandler::checkUnnamed() {
  // A pause between two files looks like the end of the work, so finished files alone decide
  // nothing until the source has answered or the wait is over.
  if (!sourceWrote_ && !answerOverdue_) return;
  QStringList images, movies;
  bool writing = false, anything = false;
  int entries = 0;
  const QDir::Filters filters = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
  QStringList subfolders;
  // Looks at one entry ("Photo.jpg", "Holiday/Beach.jpg"); false once there are too many.
  auto look = [&](const QFileInfo& file, const QString& relative, bool inSubfolder) {
    // Folders and the lock file count as well, and both levels share the one counter: with a cap
    // of 256, the 257th entry stops the look.
    if (++entries > kMaxUnnamedFiles) return false;
    // The folder's own lock file is not something the source wrote; counted as such, it would end
    // a still empty drop with "no picture or movie".
    if (!inSubfolder && relative == kPrivateFolderLockName) return true;
    anything = true;
    if (file.isDir() && !file.isSymLink()) {
      if (!inSubfolder) subfolders.append(relative);  // deeper folders are not looked into
      return true;
    }
    // Links and special files set anything but are never posted or waited for.
    if (file.isSymLink() || !file.isFile()) return true;
    // Nothing is decided while any file is still being written.
    if (!completed_.contains(relative)) writing = true;
    const Kind kind = kindOfFileName(file.fileName());
    // Uses the full path, unlike completed_, which is compared with names relative to the drop
    // folder.
    if (kind != Kind::neither) (kind == Kind::picture ? images : movies).append(file.filePath());
    return true;
  };
  bool tooMany = false;
  for (const QFileInfo& file : QDir(promiseFolder_).entryInfoList(filters, QDir::Name)) {
    if (!look(file, file.fileName(), false)) {
      tooMany = true;
      break;
    }
  }
  // Runs after the top level has been read, because that loop fills subfolders.
  for (const QString& subfolder : subfolders) {
    if (tooMany) break;
    for (const QFileInfo& file : QDir(promiseFolder_ + u'/' + subfolder).entryInfoList(filters, QDir::Name)) {
      if (!look(file, subfolder + u'/' + file.fileName(), true)) {
        tooMany = true;
        break;
      }
    }
  }
  if (tooMany) {
    // Ended before the alert is shown, which also hides the download sheet on the same window and
    // makes later callbacks of this drop void.
    endPromise();
    tellNotReceived(L("Editor", "promised-file-failed.too-many",
                      QStringLiteral("The application it was dragged from wrote more files than can be taken at once.")));
    return;
  }
  // Returning keeps the drop pending; the next file the monitor reports brings control back here.
  if (writing || !anything) return;
  if (images.isEmpty() && movies.isEmpty()) {
    endPromise();
    tellNoPictureOrMovie();
    return;
  }
  const DropOrigin origin = promiseOrigin_;
  endPromise();
  post(images, movies, origin);
}

void MediaDropHandler::tellNoPictureOrMovie() {
  Alert alert;
  alert.message = L("Editor", "promised-file-failed.no-media.message", QStringLiteral("Nothing was attached."));
  alert.informative = L("Editor", "promised-file-failed.no-media.informative",
                        QStringLiteral("What was dropped holds no picture or movie."));
  ModalRunner::current().beginSheet(alert, view_ ? view_->window() : nullptr, [](int) {});
}

void MediaDropHandler::tellNotReceived(const QString& informative) {
  Alert alert;
  alert.message = L("Editor", "promised-file-failed.message", QStringLiteral("The dropped file could not be received."));
  alert.informative = informative;
  ModalRunner::current().beginSheet(alert, view_ ? view_->window() : nullptr, [](int) {});
}

void MediaDropHandler::sourceAnswered(DropPayload::Answer answer, const QStringList& filesInstead) {
  if (answer == DropPayload::Answer::written) {
    // The answer does not end the drop by itself: check() still wants each file reported complete,
    // and the monitor's report may come after the answer.
    sourceWrote_ = true;
    check();
    return;
  }
  // Only the target is kept, as endPromise() resets the origin. The substitute files lie outside
  // the drop folder, which can therefore go.
  const std::shared_ptr<NoteDropTarget> target = promiseOrigin_.target;
  endPromise();
  if (postFiles(filesInstead, target)) return;
  tellNotReceived(L("Editor", "promised-file-failed.informative",
                    QStringLiteral("The application it was dragged from could not provide it.")));
}

void MediaDropHandler::showDownloadSheet() {
  // A source that did not name its files gives 0 here, and so gets the singular text and the
  // spinning bar.
  const int total = int(promisedImages_.size() + promisedMovies_.size());
  auto* sheet = new QDialog(view_ ? view_->window() : nullptr);
  sheet->setObjectName(QStringLiteral("downloadSheet"));
  sheet->setWindowModality(Qt::WindowModal);
  auto* layout = new QVBoxLayout(sheet);
  auto* label = new QLabel(total >= 2 ? L({}, QStringLiteral("Downloading files…"), QStringLiteral("Downloading files…"))
                                      : L({}, QStringLiteral("Downloading file…"), QStringLiteral("Downloading file…")),
                           sheet);
  label->setObjectName(QStringLiteral("downloadMessage"));
  QFont bold = label->font();
  bold.setBold(true);
  label->setFont(bold);
  layout->addWidget(label);
  bar_ = new QProgressBar(sheet);
  bar_->setObjectName(QStringLiteral("downloadProgress"));
  bar_->setFixedSize(175, 16);
  bar_->setTextVisible(false);
  if (total < 2) {
    // An equal minimum and maximum of 0 puts QProgressBar into its busy state.
    bar_->setRange(0, 0);
  } else {
    bar_->setRange(0, total);
    bar_->setValue(0);
  }
  layout->addWidget(bar_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new QPushButton(L({}, QStringLiteral("Cancel"), QStringLiteral("Cancel")), sheet);
  cancel->setObjectName(QStringLiteral("downloadCancel"));
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, this, &MediaDropHandler::cancelDownload);
  sheet_ = sheet;
  // sheet_ and bar_ must be set by now. This call can complete the drop, and endPromise() then
  // clears sheet_, which is why it is tested again before being shown.
  check();  // the bar starts where the files are
  if (sheet_) sheet_->show();
}

void MediaDropHandler::cancelDownload() {
  endPromise();
}

// Also harmless when nothing is pending. The flags unnamed_, sourceWrote_ and answerOverdue_ keep
// their old values; performPromisedDrop() sets them anew, and they count only while pending_ is
// true.
void MediaDropHandler::endPromise() {
  pending_ = false;
  ++promiseToken_;
  promisedImages_.clear();
  promisedMovies_.clear();
  completed_.clear();
  if (monitor_) monitor_->stopMonitoring();
  monitor_.reset();
  payload_.reset();
  // The folder goes now unless the import holds it for the files just posted.
  promiseOrigin_ = {};
  promiseFolder_.clear();
  if (sheet_) {
    sheet_->hide();
    // Deleted later, not at once, because the call may come from the click of the sheet's own
    // Cancel button.
    sheet_->deleteLater();
  }
  sheet_ = nullptr;
  // The bar is a child of the sheet and dies with it; as a plain pointer it does not clear itself.
  bar_ = nullptr;
}

}  // namespace brimwald
