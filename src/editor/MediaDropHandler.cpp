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

MediaDropHandler::Kind MediaDropHandler::kindOfFileName(const QString& name) {
  const QString type = TypeIdentifiers::forExtension(QFileInfo(name).suffix());
  if (type.isEmpty()) return Kind::neither;
  if (TypeIdentifiers::conformsTo(type, TypeIdentifiers::image)) return Kind::picture;
  if (TypeIdentifiers::conformsTo(type, TypeIdentifiers::movie)) return Kind::movie;
  return Kind::neither;
}

QString MediaDropHandler::promisedFileName(const QString& offered) {
  if (offered.contains(QChar(u'\0'))) return {};
  const QString name = QFileInfo(offered).fileName();  // a base name, whatever the source says
  if (name.isEmpty() || name == QLatin1String("..") || name == QLatin1String(".")) return {};
  if (QFile::encodeName(name).size() > kMaxPromisedNameBytes) return {};
  return name;
}

MediaDropHandler::MediaDropHandler(QWidget* view) : QObject(view), view_(view) {
  setObjectName(QStringLiteral("mediaDropHandler"));
}

MediaDropHandler::~MediaDropHandler() {
  if (monitor_) monitor_->stopMonitoring();
}

bool MediaDropHandler::canTake(const QMimeData& data) const {
  if (data.hasImage()) return true;
  if (!data.hasUrls()) return false;
  for (const QUrl& url : data.urls()) {
    if (url.isLocalFile() && kindOfFileName(url.toLocalFile()) != Kind::neither) return true;
  }
  return false;
}

QString MediaDropHandler::newDropFolder() {
  auto folder = std::make_unique<PrivateTemporaryFolder>(kDropFolderPrefix);
  if (!folder->isValid()) {
    qWarning("The folder for dropped files cannot be made: %s", qPrintable(folder->errorString()));
    return {};
  }
  const QString path = folder->path();
  folders_.push_back(std::move(folder));
  return path;
}

void MediaDropHandler::post(const QStringList& images, const QStringList& movies) {
  NotificationCenter::defaultCenter().post(kAddMediaNotification, view_.data(),
                                           {{QStringLiteral("ImageURLs"), images}, {QStringLiteral("MovieURLs"), movies}});
}

bool MediaDropHandler::performDrop(const QMimeData& data) {
  return performPictureDrop(data) || performURLDrop(data);
}

bool MediaDropHandler::performPictureDrop(const QMimeData& data) {
  if (!data.hasImage()) return false;
  const QImage image = qvariant_cast<QImage>(data.imageData());
  if (image.isNull()) return false;
  const QString folder = newDropFolder();
  if (folder.isEmpty()) return false;
  // One picture per drop on this platform; each drop has its own folder, so the name is free.
  const QString path = folder + QStringLiteral("/Image.jpg");
  if (!image.convertToFormat(QImage::Format_RGB32).save(path, "JPEG", 75)) {
    qWarning("The dropped picture cannot be written to %s", qPrintable(path));
    return false;
  }
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  post({path}, {});
  return true;
}

bool MediaDropHandler::performURLDrop(const QMimeData& data) {
  if (!data.hasUrls()) return false;
  QStringList images, movies;
  for (const QUrl& url : data.urls()) {
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile();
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
  post(images, movies);
  return true;
}

bool MediaDropHandler::performPromisedDrop(std::shared_ptr<DropPayload> payload) {
  if (!payload) return false;
  QStringList images, movies;
  QSet<QString> seen;
  for (const QString& promised : payload->promisedFileNames()) {
    const QString name = promisedFileName(promised);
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
  if (images.isEmpty() && movies.isEmpty() && !unnamed) return false;
  const QString folder = newDropFolder();
  if (folder.isEmpty()) return false;
  // A new promised drop replaces a pending one.
  endPromise();
  pending_ = true;
  const quint64 token = ++promiseToken_;
  promiseFolder_ = folder;
  promisedImages_ = images;
  promisedMovies_ = movies;
  completed_.clear();
  unnamed_ = unnamed;
  sourceWrote_ = false;
  payload_ = payload;
  monitor_ = std::make_unique<DirectoryMonitor>(folder);
  QPointer<MediaDropHandler> self(this);
  monitor_->setDelegate([self, token](const QStringList& names) {
    if (self && self->pending_ && token == self->promiseToken_) self->filesCompleted(names);
  });
  monitor_->startMonitoring();
  payload->setAnswerHandler([self, token](DropPayload::Answer answer, const QStringList& filesInstead) {
    if (self && self->pending_ && token == self->promiseToken_) self->sourceAnswered(answer, filesInstead);
  });
  payload->writeFiles(folder);
  MainQueue::postAfter(kDownloadSheetDelayMs, [self, token] {
    if (self && self->pending_ && token == self->promiseToken_) self->showDownloadSheet();
  });
  return true;
}

void MediaDropHandler::filesCompleted(const QStringList& names) {
  for (const QString& name : names) completed_.insert(name);
  check();
}

void MediaDropHandler::check() {
  if (!pending_) return;
  if (unnamed_) {
    checkUnnamed();
    return;
  }
  int count = 0;
  for (const QStringList* list : {&promisedImages_, &promisedMovies_}) {
    for (const QString& name : *list) {
      if (!completed_.contains(name)) continue;
      // Only a regular file counts: a link could point anywhere.
      const QFileInfo file(promiseFolder_ + u'/' + name);
      if (file.isFile() && !file.isSymLink()) ++count;
    }
  }
  const int total = int(promisedImages_.size() + promisedMovies_.size());
  if (bar_ && bar_->maximum() > 0) bar_->setValue(count);
  if (count < total) return;
  QStringList images, movies;
  for (const QString& name : promisedImages_) images.append(promiseFolder_ + u'/' + name);
  for (const QString& name : promisedMovies_) movies.append(promiseFolder_ + u'/' + name);
  endPromise();
  post(images, movies);
}

// The files of a source that did not name them: every picture and movie in the folder, once
// the source said it wrote them and each was written completely; none yet: wait for them.
void MediaDropHandler::checkUnnamed() {
  if (!sourceWrote_) return;
  QStringList images, movies;
  bool writing = false;
  int entries = 0;
  QDirIterator it(promiseFolder_, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  while (it.hasNext()) {
    const QFileInfo file(it.next());
    if (++entries > kMaxUnnamedFiles) {
      endPromise();
      tellNotReceived(L("Editor", "promised-file-failed.too-many",
                        QStringLiteral("The application it was dragged from wrote more files than can be taken at once.")));
      return;
    }
    const Kind kind = kindOfFileName(file.fileName());
    if (kind == Kind::neither || file.isSymLink() || !file.isFile()) continue;
    if (!completed_.contains(file.fileName())) writing = true;
    (kind == Kind::picture ? images : movies).append(file.filePath());
  }
  if (writing || (images.isEmpty() && movies.isEmpty())) return;
  images.sort();
  movies.sort();
  endPromise();
  post(images, movies);
}

void MediaDropHandler::tellNotReceived(const QString& informative) {
  Alert alert;
  alert.message = L("Editor", "promised-file-failed.message", QStringLiteral("The dropped file could not be received."));
  alert.informative = informative;
  ModalRunner::current().beginSheet(alert, view_ ? view_->window() : nullptr, [](int) {});
}

void MediaDropHandler::sourceAnswered(DropPayload::Answer answer, const QStringList& filesInstead) {
  if (answer == DropPayload::Answer::written) {
    sourceWrote_ = true;
    check();
    return;
  }
  endPromise();
  QMimeData instead;
  QList<QUrl> urls;
  for (const QString& path : filesInstead) urls.append(QUrl::fromLocalFile(path));
  instead.setUrls(urls);
  if (performURLDrop(instead)) return;
  tellNotReceived(L("Editor", "promised-file-failed.informative",
                    QStringLiteral("The application it was dragged from could not provide it.")));
}

void MediaDropHandler::showDownloadSheet() {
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
  check();  // the bar starts where the files are
  if (sheet_) sheet_->show();
}

void MediaDropHandler::cancelDownload() {
  endPromise();
}

void MediaDropHandler::endPromise() {
  pending_ = false;
  ++promiseToken_;
  promisedImages_.clear();
  promisedMovies_.clear();
  completed_.clear();
  if (monitor_) monitor_->stopMonitoring();
  monitor_.reset();
  payload_.reset();
  if (sheet_) {
    sheet_->hide();
    sheet_->deleteLater();
  }
  sheet_ = nullptr;
  bar_ = nullptr;
}

}  // namespace brimwald
