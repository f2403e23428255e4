/*
 * Exports a list of movies one file each, turns every finished export into a paperclip and hands
 * it to the import's batch, behind a sheet that shows the state. start() builds the sheet and
 * launches the exports; each completion comes back to videoExportFinished(), which reads the file
 * on a pool thread and returns to the main thread to report. Movies that cannot be exported skip
 * that path and are reported with nothing but their name. report() counts the movies and calls
 * end() at the last one, while Cancel calls end() early. From then on finished_ turns late
 * callbacks away, and the object deletes itself once no job is left.
 */
#include "editor/VideoCompressor.h"

#include "editor/AttachmentImporter.h"
#include "foundation/MainQueue.h"
#include "kit/Localization.h"
#include "kit/Thumbnails.h"
#include "kit/TypeIdentifiers.h"
#include "store/Identifiers.h"

#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThreadPool>
#include <QUuid>
#include <QVBoxLayout>

namespace brimwald {

namespace {

// The paperclip of a finished export (any thread).
std::optional<Paperclip> paperclipForExport(const QString& source, const QString& output) {
  // Gives nothing when the file cannot be read, is empty or lacks either thumbnail; the movie is
  // then reported without a paperclip.
  QFile file(output);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray data = file.readAll();
  if (data.isEmpty()) return std::nullopt;
  // Each size is tried on the source first and on the export only if that fails.
  std::optional<QByteArray> small = thumbnailForMovie(source, false);
  if (!small) small = thumbnailForMovie(output, false);
  std::optional<QByteArray> large = thumbnailForMovie(source, true);
  if (!large) large = thumbnailForMovie(output, true);
  if (!small || !large) return std::nullopt;
  return Paperclip(newIdentifier(IdentifierPrefixes::attachment), AttachmentImporter::attachmentName(source),
                   TypeIdentifiers::forFile(output), std::move(data), std::move(small), std::move(large),
                   PaperclipStatus::new_);
}

}  // namespace

// movieSlots needs an entry for each movie, since start() reads both lists with the same index.
VideoCompressor::VideoCompressor(std::shared_ptr<AttachmentImportBatch> batch, QStringList movies,
                                 std::vector<int> movieSlots, bool useHighQuality,
                                 std::shared_ptr<VideoExportService> service, QWidget* window, QObject* parent)
    : QObject(parent), batch_(std::move(batch)), movies_(std::move(movies)), movieSlots_(std::move(movieSlots)),
      useHighQuality_(useHighQuality), service_(std::move(service)), window_(window) {
  setObjectName(QStringLiteral("videoCompressor"));
}

// Callbacks still to come find their QPointer null and delete their output themselves. The sheet
// is held by a QPointer because its parent window may have destroyed it already.
VideoCompressor::~VideoCompressor() {
  for (Running& running : running_) {
    if (running.job) running.job->cancel();
  }
  if (sheet_) delete sheet_.data();
}

QString VideoCompressor::message() const {
  return label_ ? label_->text() : QString();
}

void VideoCompressor::updateMessage(const QString& text) {
  if (label_) label_->setText(text);
}

void VideoCompressor::start() {
  movieCount_ = int(movies_.size());
  // With no movies there is no sheet, and ended() is not emitted.
  if (movieCount_ == 0) return;

  sheet_ = new QDialog(window_);
  sheet_->setObjectName(QStringLiteral("videoCompressionSheet"));
  sheet_->setWindowModality(Qt::WindowModal);
  sheet_->setWindowTitle(L({}, QStringLiteral("Compressing Video"), QStringLiteral("Compressing Video")));
  auto* layout = new QVBoxLayout(sheet_);
  label_ = new QLabel(sheet_);
  label_->setObjectName(QStringLiteral("compressionMessage"));
  label_->setWordWrap(true);
  label_->setMinimumWidth(300);
  QFont bold = label_->font();
  bold.setBold(true);
  label_->setFont(bold);
  layout->addWidget(label_);
  bar_ = new QProgressBar(sheet_);
  bar_->setObjectName(QStringLiteral("compressionProgress"));
  bar_->setFixedSize(175, 16);
  bar_->setTextVisible(false);
  if (movieCount_ == 1) {
    bar_->setRange(0, 1000);
    bar_->setValue(0);
  } else {
    // An equal minimum and maximum of 0 makes Qt draw a busy bar.
    bar_->setRange(0, 0);  // spins
  }
  layout->addWidget(bar_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  continueButton_ = new QPushButton(L({}, QStringLiteral("Go On Without It"), QStringLiteral("Go On Without It")), sheet_);
  continueButton_->setObjectName(QStringLiteral("compressionContinue"));
  continueButton_->hide();
  buttons->addWidget(continueButton_);
  auto* cancel = new QPushButton(L({}, QStringLiteral("Cancel"), QStringLiteral("Cancel")), sheet_);
  cancel->setObjectName(QStringLiteral("compressionCancel"));
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, this, &VideoCompressor::cancelVideoExports);
  connect(continueButton_, &QPushButton::clicked, this, &VideoCompressor::continueWithoutFailedMovie);
  updateMessage(movieCount_ == 1
                    ? L({}, QStringLiteral("Compressing Video"), QStringLiteral("Compressing Video"))
                    : L({}, QStringLiteral("Compressing Video 1 of %d"), QStringLiteral("Compressing Video 1 of %1"))
                          .arg(QLocale().toString(movieCount_)));
  sheet_->show();

  videoNumber_ = 1;
  const VideoPreset preset = useHighQuality_ ? VideoPreset::high960x540 : VideoPreset::medium;
  QPointer<VideoCompressor> self(this);
  // report() can end the compression inside this loop: with two movies that are both not
  // exportable, the second report reaches the count of 2 and closes the sheet.
  for (int i = 0; i < movieCount_ && !finished_; ++i) {
    const QString source = movies_[i];
    const int slot = movieSlots_[size_t(i)];
    if (!service_ || !service_->measure(source).exportable) {
      report(slot, std::nullopt, AttachmentImporter::attachmentName(source), false);
      continue;
    }
    // A fresh UUID keeps two movies of the same name from writing to one file.
    const QString output = folder_.filePath(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                                            QStringLiteral("_video.mov"));
    // The callbacks keep an index, not a reference, because a later push_back may move the
    // entries.
    const int index = int(running_.size());
    running_.push_back({nullptr, source, output, slot});
    running_.back().job = service_->startExport(
        source, output, preset,
        [self](double fraction) {
          // A fraction of 0.5 becomes 500 of the bar's 1000. bar_ is null once the sheet has
          // ended.
          if (!self || self->finished_ || !self->bar_ || self->movieCount_ != 1) return;
          self->bar_->setValue(int(fraction * 1000));
        },
        [self, index, output](const VideoExportResult& result) {
          if (!self) {
            QFile::remove(output);
            return;
          }
          self->videoExportFinished(index, result);
        });
  }
}

void VideoCompressor::videoExportFinished(int runningIndex, const VideoExportResult& result) {
  Running& running = running_[size_t(runningIndex)];
  // An empty job marks this export as over, which the checks before deleteLater() rely on.
  running.job.reset();
  if (finished_ || result.status != VideoExportResult::Status::completed) {
    QFile::remove(running.output);
    if (!finished_ && result.status == VideoExportResult::Status::failed) {
      // Nothing partial is attached: the user goes on without this movie or cancels.
      failedSlot_ = running.slot;
      failedName_ = AttachmentImporter::attachmentName(running.source);
      updateMessage(L({}, QStringLiteral("video-compression.failed"), QStringLiteral("“%1” could not be compressed: %2"))
                        .arg(failedName_, result.error));
      if (continueButton_) continueButton_->show();
    }
    // After an early end the object stays alive for its running jobs; the last one to finish
    // releases it here.
    if (finished_ && std::none_of(running_.begin(), running_.end(), [](const Running& r) { return bool(r.job); })) {
      deleteLater();
    }
    return;
  }
  // The worker gets its own copies, as this object and running_ may be gone before it is done.
  const QString source = running.source, output = running.output;
  const int slot = running.slot;
  QPointer<VideoCompressor> self(this);
  QThreadPool::globalInstance()->start([self, source, output, slot] {
    std::optional<Paperclip> paperclip = paperclipForExport(source, output);
    QFile::remove(output);
    // self is examined only back on the main thread, where the object lives; a paperclip that
    // arrives after the end is dropped.
    MainQueue::post([self, slot, source, paperclip = std::move(paperclip)]() mutable {
      if (!self || self->finished_) return;
      self->report(slot, std::move(paperclip), AttachmentImporter::attachmentName(source), true);
    });
  });
}

void VideoCompressor::continueWithoutFailedMovie() {
  if (failedSlot_ < 0 || finished_) return;
  const int slot = failedSlot_;
  // Cleared before reporting, so that a second click cannot count the same movie twice.
  failedSlot_ = -1;
  if (continueButton_) continueButton_->hide();
  report(slot, std::nullopt, failedName_, true);
}

// Counts one movie as handled. Only movies that went through an export advance the number shown:
// if the first of three is not exportable, the message stays at 1 of 3 and moves to 2 of 3 after
// the next one is reported.
void VideoCompressor::report(int slot, std::optional<Paperclip> paperclip, const QString& skipped, bool fromExport) {
  if (finished_) return;
  // The sheet ends with the last movie, whether or not the import's other files are read yet.
  if (++reportedMovies_ == movieCount_) {
    // The members are still valid after end(), because deleteLater() waits for the event loop.
    end();
    batch_->itemHandled(slot, std::move(paperclip), skipped);
    return;
  }
  if (fromExport) {
    ++videoNumber_;
    if (movieCount_ >= 2 && videoNumber_ <= movieCount_) {
      updateMessage(L({}, QStringLiteral("Compressing Video %d of %d"), QStringLiteral("Compressing Video %1 of %2"))
                        .arg(QLocale().toString(videoNumber_), QLocale().toString(movieCount_)));
    }
  }
  batch_->itemHandled(slot, std::move(paperclip), skipped);
}

void VideoCompressor::end() {
  finished_ = true;
  if (sheet_) {
    sheet_->hide();
    sheet_->deleteLater();
  }
  // These widgets are children of the sheet and go with it, so the pointers are cleared for
  // callbacks that test them.
  label_ = nullptr;
  bar_ = nullptr;
  continueButton_ = nullptr;
  emit ended();
  if (std::none_of(running_.begin(), running_.end(), [](const Running& r) { return bool(r.job); })) deleteLater();
}

void VideoCompressor::cancelVideoExports() {
  if (finished_) return;
  batch_->abandon();
  for (Running& running : running_) {
    if (running.job) running.job->cancel();
  }
  end();
}

}  // namespace brimwald
