#include "viewer/NoteImportExport.h"

#include "foundation/BoundedFileRead.h"
#include "foundation/OutsideNames.h"
#include "foundation/Progress.h"
#include "kit/BackgroundJob.h"
#include "kit/FilePanels.h"
#include "kit/HtmlReader.h"
#include "kit/Localization.h"
#include "kit/WindowHelpers.h"
#include "richtext/PlainText.h"
#include "richtext/Rtf.h"
#include "richtext/Rtfd.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/NoteTextSnapshot.h"
#include "store/SaveRequest.h"
#include "sync/Cloud.h"
#include "viewer/BulkJobs.h"
#include "viewer/WindowController.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QTimeZone>

namespace brimwald {

namespace {

bool looksLikeHtml(const QString& path, const QByteArray& head) {
  const QString suffix = QFileInfo(path).suffix().toLower();
  if (suffix == QLatin1String("html") || suffix == QLatin1String("htm") || suffix == QLatin1String("xhtml")) {
    return true;
  }
  const QByteArray start = head.left(512).trimmed().toLower();
  return start.startsWith("<!doctype html") || start.startsWith("<html");
}

}  // namespace

std::optional<AttributedString> readImportFile(const QString& path, const Attributes& plainTextAttributes,
                                               RichTextReadStatus* status, const std::function<bool()>& cancelled) {
  RichTextReadStatus ignored;
  RichTextReadStatus& why = status ? *status : ignored;
  why = RichTextReadStatus::ok;
  const QFileInfo info(path);
  if (info.isDir()) {  // an RTFD package
    RtfdLimit limit = RtfdLimit::none;
    std::optional<AttributedString> text = readRtfdPackage(path, &limit);
    if (limit == RtfdLimit::entries) why = RichTextReadStatus::tooManyFiles;
    if (limit == RtfdLimit::size) why = RichTextReadStatus::filesTooLarge;
    return text;
  }
  if (!info.isFile()) return std::nullopt;  // a pipe or a device is no document
  QByteArray head;
  {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    head = file.read(64);
  }
  // Flat RTFD may hold what a note may hold; text no more than the text bound. A file that says
  // it is larger is refused before it is read, and the read stops at the bound whatever the file
  // said (a sparse or growing file).
  const bool rtfd = isRtfdData(head);
  const qint64 bound = rtfd ? kMaxRtfdImportSize : qint64(kMaxRichTextInputLength);
  const RichTextReadStatus tooLarge = rtfd ? RichTextReadStatus::filesTooLarge : RichTextReadStatus::tooLong;
  if (info.size() > bound) {
    why = tooLarge;
    return std::nullopt;
  }
  BoundedRead read = readFileBounded(path, bound);
  if (read.status == BoundedReadStatus::tooLarge) why = tooLarge;
  if (read.status != BoundedReadStatus::ok) return std::nullopt;
  const QByteArray data = std::move(read.bytes);
  if (isRtfdData(data)) return attributedStringFromRtfdData(data);
  if (data.size() > kMaxRichTextInputLength) {  // replaced meanwhile by a larger text file
    why = RichTextReadStatus::tooLong;
    return std::nullopt;
  }
  if (data.startsWith("{\\rtf")) return attributedStringFromRtf(data);
  if (looksLikeHtml(path, data)) {
    const std::optional<AttributedString> decoded = attributedStringFromPlainText(data);
    if (!decoded) return std::nullopt;
    HtmlReading reading = readHtml(decoded->string(), plainTextAttributes, cancelled);
    why = reading.status;
    if (reading.status != RichTextReadStatus::ok) return std::nullopt;
    return std::move(reading.text);
  }
  const std::optional<AttributedString> plain = attributedStringFromPlainText(data);
  if (!plain) return std::nullopt;
  return AttributedString(plain->string(), plainTextAttributes);
}

QString importRefusalItem(const QString& fileName, RichTextReadStatus status) {
  switch (status) {
    case RichTextReadStatus::tooLong:
      return L("Viewer", "import-files-too-long.item", "%1 is too large: a note may hold at most 50 MB of text.")
          .arg(fileName);
    case RichTextReadStatus::tooManyTableCells:
      return L("Viewer", "import-files-too-many-cells.item",
               "%1 is too large: a note may hold at most 2,000,000 table cells.")
          .arg(fileName);
    case RichTextReadStatus::tooManyFiles:
      return L("Viewer", "import-files-too-many-files.item",
               "%1 holds too many pictures and files: a note may hold at most %2.")
          .arg(fileName, QLocale().toString(kMaxRtfdEntries - 1));
    case RichTextReadStatus::filesTooLarge:
      return L("Viewer", "import-files-files-too-large.item",
               "%1 is too large: a note may hold at most %2 of text, pictures and files.")
          .arg(fileName, QLocale().formattedDataSize(kMaxRtfdImportSize, 0, QLocale::DataSizeTraditionalFormat));
    case RichTextReadStatus::outOfMemory:
      return L("Viewer", "import-files-out-of-memory.item",
               "%1 could not be imported: there was not enough memory to read it.")
          .arg(fileName);
    case RichTextReadStatus::ok:
    case RichTextReadStatus::cancelled:
      break;
  }
  return fileName;
}

std::optional<QString> importDestinationFolder(NoteManager& store, const std::optional<QString>& selectedFolder) {
  if (!store.isOpen()) return std::nullopt;
  if (selectedFolder) {
    const std::optional<Folder> folder = store.folderWithIdentifier(*selectedFolder);
    if (folder && folder->type == qint64(FolderType::regular)) return folder->identifier;
  }
  return QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
}

void appendImportTransactions(const QStringList& paths, const QString& destination, const Attributes& plainTextAttributes,
                              SaveRequest& request, QStringList& appendedPaths, QStringList& unreadable,
                              QStringList* tooLarge, QList<RichTextReadStatus>* reasons) {
  const qint64 n = paths.size();
  const std::shared_ptr<Progress> progress = Progress::make(n + 1);
  const std::function<bool()> cancelled = [progress] { return progress->isCancelled(); };
  const QString timeZone = QString::fromUtf8(QTimeZone::systemTimeZoneId());
  for (qint64 i = 0; i < n; ++i) {
    if (progress->isCancelled()) return;
    const QString& path = paths[i];
    RichTextReadStatus status = RichTextReadStatus::ok;
    std::optional<NoteTextSnapshot> snapshot;
    // A file that needs more memory than there is ends its own reading, not the import.
    try {
      std::optional<AttributedString> text = readImportFile(path, plainTextAttributes, &status, cancelled);
      if (status == RichTextReadStatus::cancelled) return;
      // Refused here with its reason rather than by the writer without one.
      if (text && text->attachments().size() >= std::size_t(kMaxRtfdEntries) &&
          rtfdAttachmentFileCount(*text) >= kMaxRtfdEntries) {
        status = RichTextReadStatus::tooManyFiles;
        text.reset();
      }
      if (text) snapshot = noteTextSnapshot(std::move(*text));
    } catch (const std::bad_alloc&) {
      snapshot.reset();
      status = RichTextReadStatus::outOfMemory;
    }
    if (snapshot) {
      const double now = referenceTimeNow();
      Note note(newIdentifier(IdentifierPrefixes::note), snapshot->summary, now, now, timeZone, destination,
                snapshot->searchable, false, 0, 0);
      auto package = std::make_shared<NotePackage>(std::move(note), std::nullopt, std::move(snapshot->rtfdData),
                                                   std::make_shared<Paperclips>(), std::make_shared<TagAssignmentLog>());
      request.append(SaveTransaction(SaveTransactionType::addNotePackage, package));
      appendedPaths << path;
    } else if (tooLarge && status != RichTextReadStatus::ok) {
      *tooLarge << path;
      if (reasons) *reasons << status;
    } else {
      unreadable << path;
    }
    if ((i + 1) % kImportExportProgressStride == 0) progress->setCompletedUnitCount(i + 1);
  }
  progress->setCompletedUnitCount(n + 1);
}

namespace {

// What an import has read and, once written, what came of it.
struct ImportBatch {
  SaveRequest request;
  QStringList appended;
  ImportReport report;
  bool written = false;  // the request went through the store (report.added and unreadable are final)
};

// Writes the batch's request through store, all or nothing: a refused transaction is dropped
// (its file counts as unreadable) and the rest is tried again.
void writeImportBatch(NoteManager& store, ImportBatch& batch) {
  SaveRequest& request = batch.request;
  QStringList& appended = batch.appended;
  ImportReport& report = batch.report;
  while (!request._transactions.empty()) {
    request.failedTransactionIndex.reset();
    if (store.saveRequest(request)) {
      report.added = int(request._transactions.size());
      break;
    }
    const std::optional<int> failed = request.failedTransactionIndex;
    if (!failed || *failed < 0 || *failed >= int(request._transactions.size())) {
      report.unreadable << appended;  // the whole write failed
      break;
    }
    report.unreadable << appended.takeAt(*failed);
    request._transactions.erase(request._transactions.begin() + *failed);
  }
  request._transactions.clear();
  batch.written = true;
}

}  // namespace

void importFiles(NoteManager& store, Cloud& engine, QWidget* window, const QStringList& paths,
                 const QString& destination, const Attributes& plainTextAttributes,
                 std::function<void(const ImportReport&)> finished) {
  auto batch = std::make_shared<ImportBatch>();
  BackgroundJob job;
  job.window = window;
  job.showSheet = !paths.isEmpty();
  job.sheetTitle = L("Viewer", "import-files-progress-sheet.title", "Importing Files…");
  job.unitCount = paths.size();
  // Not the window: the end of the job resumes sync even when the window is gone by then (the
  // window's end still cancels the job, below).
  job.context = nullptr;
  job.lingerMs = kProgressSheetLingerMs;
  // The worker reads copies only: the paths, the destination and the attributes. It writes the
  // notes too, through a store instance of its own opened with the open store's key (the store
  // keeps the writes of its instances apart and the lists follow the other instances' writes),
  // so that the window keeps working during the write as during the reading: its saves give
  // way to this bulk write and are made once it ends. When no such instance opens, the main
  // thread writes the notes afterwards.
  auto convert = [batch, paths, destination, plainTextAttributes, openWriter = store.instanceOpener()]() mutable {
    const std::shared_ptr<Progress> steps = Progress::make(2);  // reading, writing
    {
      CurrentProgressScope reading(steps, 1);
      appendImportTransactions(paths, destination, plainTextAttributes, batch->request, batch->appended,
                               batch->report.unreadable, &batch->report.tooLarge, &batch->report.reasons);
    }
    if (steps->isCancelled() || !openWriter) return;
    const std::unique_ptr<NoteManager> writer = openWriter();
    openWriter = nullptr;  // the key goes as soon as it has served
    if (!writer || steps->isCancelled()) return;
    CurrentProgressScope writing(steps, 1);
    const BulkJobActivity activity(QStringLiteral("Importing Notes"));
    const NoteManager::BulkWrite bulk(*writer);
    writeImportBatch(*writer, *batch);
  };
  const bool hadWindow = window != nullptr;
  QPointer<QWidget> owner = window;
  auto write = [&store, resume = engine.resumer(), owner, hadWindow, batch, finished = std::move(finished)](bool cancelled) {
    ImportReport& report = batch->report;
    // Cancel once the notes were written leaves them there: the report says what was added.
    if (cancelled && !batch->written) {
      resume();
      report = ImportReport();
      report.cancelled = true;
      if (finished && (!hadWindow || owner)) finished(report);
      return;
    }
    if (!batch->written) {
      const BulkJobActivity activity(QStringLiteral("Importing Notes"));
      writeImportBatch(store, *batch);
    }
    resume();
    QStringList names;
    for (const QString& path : report.unreadable) names << QFileInfo(path).fileName();
    for (qsizetype i = 0; i < report.tooLarge.size(); ++i) {
      names << importRefusalItem(QFileInfo(report.tooLarge[i]).fileName(),
                                 report.reasons.value(i, RichTextReadStatus::tooLong));
    }
    if (!hadWindow || owner) {
      showFailureSummary(owner, L("Viewer", "import-files-failed.message", "Some files could not be imported."), names);
      if (finished) finished(report);
    }
  };
  // Sync waits from here to the end of the write (paused and resumed here, on the main thread,
  // where the engine lives).
  engine.pause();
  const BackgroundJobHandle handle = runInBackground(job, std::move(convert), std::move(write));
  if (window) {
    QObject::connect(window, &QObject::destroyed, [weak = std::weak_ptr<Progress>(handle.progress)] {
      if (const auto progress = weak.lock()) progress->cancel();
    });
  }
}

QString exportBaseName(const AttributedString& text) {
  // The title is the user's, but the name goes to a file manager: no control characters, and
  // nothing that turns the direction of what follows.
  QString name = sanitizedFilename(cleanedOutsideName(titleFromFirstLine(text)));
  for (QChar& c : name) {
    if (c == QLatin1Char('/')) c = QLatin1Char('-');
  }
  if (name.trimmed().isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
    name = L("Model", "model.default-title", "Untitled");
  }
  return name;
}

namespace {

// "base[ counter].extension" cut so that it fits the file-name limit.
QString exportFileName(const QString& base, int counter, const QString& extension) {
  const QString suffix = (counter > 0 ? QStringLiteral(" %1").arg(counter) : QString()) + QLatin1Char('.') + extension;
  // Room for the temporary name a package is written under first ("." + name + "-XXXXXX").
  constexpr qint64 kTemporaryNameBytes = 8;
  const QString cut = stringPrefix(base, kMaximumFileNameBytes - kTemporaryNameBytes - utf8Length(suffix) + 1);
  return cut + suffix;
}

}  // namespace

ExportReport exportNotes(NoteManager& store, const QStringList& noteIdentifiers, const QString& folder) {
  ExportReport report;
  const qint64 n = noteIdentifiers.size();
  const std::shared_ptr<Progress> progress = Progress::make(n + 1);
  const QDir directory(folder);
  for (qint64 i = 0; i < n; ++i) {
    const std::optional<Note> note = store.isOpen() ? store.noteWithIdentifier(noteIdentifiers[i]) : std::nullopt;
    if (note) {
      const std::optional<NoteManager::NoteContentData> content = store.contentDataForNote(note->identifier);
      const std::optional<AttributedString> text =
          content ? attributedStringFromRtfdData(content->data) : std::nullopt;
      if (!text) {
        report.failed << note->summary.section(QLatin1Char('\n'), 0, 0);
      } else {
        const bool package = text->containsAttachments();
        const QString extension = package ? QStringLiteral("rtfd") : QStringLiteral("rtf");
        const QString base = exportBaseName(*text);
        bool written = false;
        // Another writer may take a name between the test and the write: then the next one.
        constexpr int kMaximumCounter = 100000;
        for (int counter = 0; counter < kMaximumCounter && !written; ++counter) {
          const QString target = directory.filePath(exportFileName(base, counter, extension));
          const QFileInfo info(target);
          if (info.exists() || info.isSymLink()) continue;
          if (package ? writeRtfdPackage(target, *text) : writeRtfFile(target, *text)) {
            report.written << target;
            written = true;
          } else if (!QFileInfo(target).exists() && !QFileInfo(target).isSymLink()) {
            break;  // not a clash: the folder refuses the write
          }
        }
        if (!written) report.failed << base;
      }
    }
    if ((i + 1) % kImportExportProgressStride == 0) progress->setCompletedUnitCount(i + 1);
  }
  progress->setCompletedUnitCount(n + 1);
  return report;
}

void runImportCommand(WindowController& window, NoteManager& store, Cloud& engine) {
  OpenPanelRequest panel;
  panel.title = L("Viewer", "import-files-panel.title", "Import Files");
  panel.message = L("Viewer", "import-files-panel.message", "Select one or more text files to import.");
  panel.prompt = L("Viewer", "import-files-panel.button.import", "Import");
  panel.folderKey = QString::fromLatin1(FilePanelFolderKeys::importFiles);
  panel.canChooseFiles = true;
  panel.canChooseDirectories = false;
  panel.allowsMultipleSelection = true;
  const QStringList paths = runOpenPanel(panel, &window);
  if (paths.isEmpty()) return;
  const std::optional<QString> destination = importDestinationFolder(store, window.selectedFolderIdentifier());
  if (!destination) return;
  // Plain text looks like text typed into a new note (and follows the text-size preference).
  importFiles(store, engine, &window, paths, *destination, window.editorPane().defaultEntryTextAttributes());
}

void runExportCommand(WindowController& window, NoteManager& store) {
  OpenPanelRequest panel;
  panel.title = L("Viewer", "export-files-panel.title", "Export Files");
  panel.message = L("Viewer", "export-files-panel.message",
                    "Choose the folder where you would like the selected notes exported.");
  panel.prompt = L("Application", "generic.button.choose", "Choose");
  panel.folderKey = QString::fromLatin1(FilePanelFolderKeys::exportNotes);
  panel.canChooseFiles = false;
  panel.canChooseDirectories = true;
  panel.canCreateDirectories = true;
  panel.allowsMultipleSelection = false;
  const QStringList chosen = runOpenPanel(panel, &window);
  if (chosen.isEmpty()) return;
  const QStringList notes = window.selectedNoteIdentifiers();
  BulkJob job;
  job.window = &window;
  job.showSheet = !notes.isEmpty();
  job.sheetTitle = L("Viewer", "export-files-progress-sheet.title", "Exporting Files…");
  job.unitCount = notes.size();
  job.activityReason = QStringLiteral("Exporting Notes");
  job.engine = nullptr;  // export only reads the store
  ExportReport report;
  runBulkJob(job, [&] { report = exportNotes(store, notes, chosen.first()); });
  showFailureSummary(&window, L("Viewer", "export-files-failed.message", "Some notes could not be exported."),
                     report.failed);
}

}  // namespace brimwald
