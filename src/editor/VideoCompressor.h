#pragma once
// The compression of the movies of one attachment import: every movie is exported at the
// chosen preset (VideoExportService) on a worker thread while a sheet on the editor's window
// says "Compressing Video" ("Compressing Video 1 of 3" ...), shows progress (a bar that rises
// for one movie, a spinning bar for several) and offers Cancel.
//
// Each finished export becomes a paperclip named after the source file, typed as a QuickTime
// movie, reported to the import's batch; a movie that cannot be exported is reported with
// nothing and the rest of the import goes on. Only completed exports count: a failed export
// leaves no file, and the sheet then shows why and offers to go on without that movie or
// Cancel. Cancel stops every export, removes their files and abandons the batch, so nothing of
// the import is added. Exports are written in a private temporary folder ("brimwald-video-XXXXXX",
// 0700, locked while in use) removed when the compression ends; one left by a crash goes at the
// next launch.
//
// Main thread only; the exports' progress and completions arrive through MainQueue::post.

#include "editor/AttachmentImportBatch.h"
#include "editor/VideoExportService.h"

#include <QObject>
#include <QPointer>
#include "foundation/PrivateTemporaryFolder.h"
#include <memory>
#include <vector>

#include <QDialog>
class QLabel;
class QProgressBar;
class QPushButton;

namespace brimwald {

class VideoCompressor final : public QObject {
  Q_OBJECT
 public:
  // movies[i] goes into the batch's slot movieSlots[i].
  VideoCompressor(std::shared_ptr<AttachmentImportBatch> batch, QStringList movies, std::vector<int> movieSlots,
                  bool useHighQuality, std::shared_ptr<VideoExportService> service, QWidget* window,
                  QObject* parent);
  ~VideoCompressor() override;

  // Starts the exports and shows the sheet (nothing for an empty list).
  void start();
  // The sheet's Cancel.
  void cancelVideoExports();
  // After a failed export: goes on without that movie.
  void continueWithoutFailedMovie();

  const std::shared_ptr<AttachmentImportBatch>& batch() const { return batch_; }
  const QStringList& movies() const { return movies_; }
  QDialog* sheet() const { return sheet_; }
  QString message() const;
  int videoNumber() const { return videoNumber_; }
  bool finished() const { return finished_; }
  QString exportFolder() const { return folder_.path(); }

 signals:
  // The compression is over (all reported, or cancelled).
  void ended();

 private:
  struct Running {
    std::shared_ptr<VideoExport> job;
    QString source, output;
    int slot;
  };
  void videoExportFinished(int runningIndex, const VideoExportResult& result);
  void report(int slot, std::optional<Paperclip> paperclip, const QString& skipped, bool fromExport);
  void end();
  void updateMessage(const QString& text);

  std::shared_ptr<AttachmentImportBatch> batch_;
  QStringList movies_;
  std::vector<int> movieSlots_;
  bool useHighQuality_;
  std::shared_ptr<VideoExportService> service_;
  QPointer<QWidget> window_;
  PrivateTemporaryFolder folder_{kVideoExportFolderPrefix};
  std::vector<Running> running_;  // in start order; a finished one's job is reset
  int movieCount_ = 0;
  int videoNumber_ = 1;
  int reportedMovies_ = 0;
  int failedSlot_ = -1;
  QString failedName_;
  bool finished_ = false;
  QPointer<QDialog> sheet_;
  QLabel* label_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QPushButton* continueButton_ = nullptr;
};

}  // namespace brimwald
