/*
 * Turns a list of note identifiers into printed pages in two steps: a job builder reads the store
 * on the calling thread and returns a maker, and the maker produces a QTextDocument on the thread
 * that prints it. One installed job builder serves both kinds of builder, with adapters converting
 * between them, and an empty one selects the default. printNotes runs both steps in place;
 * printNotesBehindSheet moves the second to a pool thread and runs an event loop until it ends.
 * The two commands share one page layout, which each hands to its dialog and stores back on
 * acceptance.
 */
#include "app/ShellPrinting.h"

#include "app/AppDelegate.h"
#include "foundation/Progress.h"
#include "kit/DocumentPrinting.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "kit/ProgressViewController.h"
#include "kit/WindowRegistry.h"
#include "richtext/Rtfd.h"
#include "store/NoteManager.h"

#include <QFont>
#include <QLocale>
#include <QPageSetupDialog>
#include <QPrintDialog>
#include <QPrinter>
#include <QAbstractTextDocumentLayout>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QPushButton>
#include <QTextDocument>
#include <QThread>
#include <QThreadPool>

#include <climits>
#include <condition_variable>
#include <mutex>
#include <new>

namespace brimwald::ShellPrinting {

namespace {

PrintJobBuilder& installedBuilder() {
  static PrintJobBuilder builder;
  return builder;
}

// A document builder as a job builder: the whole document is built while the store is read, and
// the thread that prints it takes it over.
PrintJobBuilder jobOfDocumentBuilder(PrintDocumentBuilder builder) {
  return [builder = std::move(builder)](NoteManager& store, const QStringList& noteIdentifiers,
                                        const QPageLayout& layout) -> PrintDocumentMaker {
    // std::function needs a copyable callable and unique_ptr is move-only, hence the shared
    // holder. The maker gives the document away, so it works once: a second call finds the holder
    // empty and returns null.
    auto document = std::make_shared<std::unique_ptr<QTextDocument>>(builder(store, noteIdentifiers, layout));
    // Without a thread until the printing thread pulls it in.
    if (*document) (*document)->moveToThread(nullptr);
    // The cancel flag goes unread because the document is already complete. Qt lets the current
    // thread pull in an object that has no thread, but not one that still belongs to another
    // thread.
    return [document](const std::atomic<bool>&) {
      if (*document) (*document)->moveToThread(QThread::currentThread());
      return std::move(*document);
    };
  };
}

// A job builder as a document builder: both steps on the calling thread.
struct JobAsDocumentBuilder {
  PrintJobBuilder job;
  std::unique_ptr<QTextDocument> operator()(NoteManager& store, const QStringList& noteIdentifiers,
                                            const QPageLayout& layout) const {
    const std::atomic<bool> never{false};
    const PrintDocumentMaker make = job(store, noteIdentifiers, layout);
    return make ? make(never) : nullptr;
  }
};

// Prints the document: a document without pages of its own is laid out on the printer itself,
// one page per printable area (left alone, Qt would add margins of its own inside the
// layout's); a paginated document (the builder made its pages) prints page for page.
DocumentPrintOutcome printDocument(QTextDocument& document, QPrinter& printer, const DocumentPrintControl& control) {
  const QSizeF page = document.pageSize();
  // A new QTextDocument has no valid page size and so counts as unpaginated, as does a height of
  // INT_MAX, which amounts to one endless page. A builder that set 468 x 648 keeps its own pages.
  const bool paginated = page.isValid() && !page.isNull() && int(page.height()) != INT_MAX;
  if (!paginated) {
    // The device comes first so that the layout set off by the page size already measures
    // point-sized fonts at the printer's resolution.
    document.documentLayout()->setPaintDevice(&printer);
    document.setPageSize(QSizeF(printer.width(), printer.height()));
  }
  return printDocumentPages(document, printer, control);
}

QPageLayout defaultPageLayout() {
  const bool usLetter = QLocale().measurementSystem() == QLocale::ImperialUSSystem;
  // With 72-point margins, Letter at 612 x 792 points leaves a text area of 468 x 648.
  return QPageLayout(QPageSize(usLetter ? QPageSize::Letter : QPageSize::A4), QPageLayout::Portrait,
                     QMarginsF(kPrintMarginPoints, kPrintMarginPoints, kPrintMarginPoints, kPrintMarginPoints),
                     QPageLayout::Point);
}

void setPrintMargins(QPageLayout& layout) {
  const QPageLayout::Unit unit = layout.units();
  // setMargins reads its numbers in the layout's current unit: in a millimetre layout, 72 would
  // mean 72 mm rather than one inch. The caller's unit is put back afterwards.
  layout.setUnits(QPageLayout::Point);
  layout.setMargins(QMarginsF(kPrintMarginPoints, kPrintMarginPoints, kPrintMarginPoints, kPrintMarginPoints));
  layout.setUnits(unit);
}

}  // namespace

QPageLayout& sharedPageLayout() {
  static QPageLayout layout = defaultPageLayout();
  return layout;
}

PrintJobBuilder jobBuilder() {
  if (installedBuilder()) return installedBuilder();
  return jobOfDocumentBuilder(&titleAndTextDocument);
}

void setJobBuilder(PrintJobBuilder builder) { installedBuilder() = std::move(builder); }

PrintDocumentBuilder documentBuilder() {
  if (!installedBuilder()) return &titleAndTextDocument;
  return JobAsDocumentBuilder{installedBuilder()};
}

void setDocumentBuilder(PrintDocumentBuilder builder) {
  if (!builder) {
    installedBuilder() = nullptr;
  } else if (const auto* job = builder.target<JobAsDocumentBuilder>()) {
    // A builder that came from documentBuilder() is unwrapped to the job inside. Wrapping it again
    // would build the whole document on the main thread, so saving and restoring a builder would
    // lose the worker-thread step.
    installedBuilder() = job->job;
  } else {
    installedBuilder() = jobOfDocumentBuilder(std::move(builder));
  }
}

std::unique_ptr<QTextDocument> titleAndTextDocument(NoteManager& store, const QStringList& noteIdentifiers,
                                                    const QPageLayout& layout) {
  Q_UNUSED(layout);
  auto document = std::make_unique<QTextDocument>();
  document->setDocumentMargin(0);
  QTextCursor cursor(document.get());
  QTextCharFormat titleFormat;
  titleFormat.setFontWeight(QFont::Bold);
  titleFormat.setFontPointSize(14);
  QTextCharFormat textFormat;
  textFormat.setFontPointSize(12);
  bool first = true;
  for (const QString& identifier : noteIdentifiers) {
    const auto content = store.contentDataForNote(identifier);
    if (!content) continue;
    const auto text = attributedStringFromRtfdData(content->data);
    if (!text) continue;
    const QString whole = text->string();
    // For "Milk\nEggs\nBread" the break is at 4, giving the title "Milk" and the rest
    // "Eggs\nBread", which insertText splits into two paragraphs. A note of one line has an empty
    // rest.
    const qsizetype lineEnd = whole.indexOf(QLatin1Char('\n'));
    const QString title = lineEnd < 0 ? whole : whole.left(lineEnd);
    const QString rest = lineEnd < 0 ? QString() : whole.mid(lineEnd + 1);

    QTextBlockFormat titleBlock;
    titleBlock.setBottomMargin(12);
    // Notes after the first follow after two empty lines.
    if (!first) {
      cursor.insertBlock(QTextBlockFormat());
      cursor.insertBlock(QTextBlockFormat());
      cursor.insertBlock(titleBlock);
    } else {
      // A new document already holds one empty block; inserting another here would leave a blank
      // line above the first title.
      cursor.setBlockFormat(titleBlock);
    }
    cursor.insertText(title, titleFormat);
    cursor.insertBlock(QTextBlockFormat());
    cursor.insertText(rest, textFormat);
    first = false;
  }
  return document;
}

QStringList frontWindowNoteIdentifiers(const AppDelegate& app) {
  QStringList identifiers;
  const std::vector<QWidget*> ordered = app.registry().orderedWindows();
  if (ordered.empty()) return identifiers;
  QWidget* front = ordered.front();
  for (ViewerWindowController* viewer : app.viewerWindowControllers()) {
    if (viewer->window() == front) {
      identifiers += viewer->selectedNoteIdentifiers();
      break;
    }
  }
  for (NoteWindowController* note : app.noteWindowControllers()) {
    if (note->window() != front) continue;
    if (const auto identifier = note->representedNoteIdentifier()) identifiers.append(*identifier);
  }
  return identifiers;
}

bool printNotes(NoteManager& store, const QStringList& noteIdentifiers, QPrinter& printer) {
  if (noteIdentifiers.isEmpty()) return false;
  const PrintDocumentMaker make = jobBuilder()(store, noteIdentifiers, printer.pageLayout());
  const std::atomic<bool> never{false};
  std::unique_ptr<QTextDocument> document = make ? make(never) : nullptr;
  if (!document) return false;
  printDocument(*document, printer, {});
  return true;
}

PrintJobOutcome printNotesBehindSheet(NoteManager& store, const QStringList& noteIdentifiers, QPrinter& printer,
                                      QWidget* window) {
  if (noteIdentifiers.isEmpty()) return PrintJobOutcome::nothing;
  PrintDocumentMaker make = jobBuilder()(store, noteIdentifiers, printer.pageLayout());
  if (!make) return PrintJobOutcome::nothing;

  // What the main thread and the printing thread share.
  struct Job {
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    PrintJobOutcome outcome = PrintJobOutcome::failed;
    bool outOfMemory = false;
  };
  // Held jointly by the Cancel connection, the worker and this function, so the flag and the
  // condition variable last as long as any of them needs them.
  auto job = std::make_shared<Job>();

  // The event loop below can run code that destroys the window or the sheet, so both are watched
  // through QPointer.
  const QPointer<QWidget> owner = window;
  QPointer<ProgressViewController> sheet = new ProgressViewController(window);
  sheet->setObjectName(QStringLiteral("printProgressSheet"));
  sheet->setInitialTitle(L("Application", "printing-progress-sheet.title", "Printing…"));
  sheet->setTotalUnitCount(1);
  sheet->setCancellable(true);
  sheet->setWindowModality(Qt::WindowModal);
  if (auto* cancelButton = sheet->findChild<QPushButton*>(QStringLiteral("cancelButton"))) {
    QObject::connect(cancelButton, &QPushButton::clicked, cancelButton, [job] { job->cancel.store(true); });
  }
  sheet->show();
  const std::shared_ptr<Progress> progress = sheet->masterParentProgress();

  QEventLoop loop;
  // printer and loop are captured by address, not copied, which holds only because this function
  // waits for job->done before it returns.
  QThreadPool::globalInstance()->start([job, make = std::move(make), &printer, progress, loop = &loop] {
    PrintJobOutcome outcome = PrintJobOutcome::failed;
    bool outOfMemory = false;
    try {
      std::unique_ptr<QTextDocument> document = make(job->cancel);
      // Asked before the null check, since a maker that was cancelled may return null too and
      // would otherwise be reported as nothing to print.
      if (job->cancel.load()) {
        outcome = PrintJobOutcome::cancelled;
      } else if (!document) {
        outcome = PrintJobOutcome::nothing;
      } else {
        DocumentPrintControl control;
        control.cancel = &job->cancel;
        control.pageDone = [progress](int printed, int total) {
          progress->setTotalUnitCount(std::max(1, total));
          progress->setCompletedUnitCount(printed);
        };
        switch (printDocument(*document, printer, control)) {
          case DocumentPrintOutcome::printed: outcome = PrintJobOutcome::printed; break;
          case DocumentPrintOutcome::cancelled: outcome = PrintJobOutcome::cancelled; break;
          case DocumentPrintOutcome::failed: outcome = PrintJobOutcome::failed; break;
        }
      }
    } catch (const std::bad_alloc&) {
      // A print that runs out of memory ends as cancelled, and says why; it never takes the
      // application with it, and it leaves no half-written file.
      outOfMemory = true;
      outcome = PrintJobOutcome::cancelled;
      if (printer.outputFormat() == QPrinter::PdfFormat && !printer.outputFileName().isEmpty()) {
        QFile::remove(printer.outputFileName());
      }
    }
    // The loop is there until `done`: the main thread waits for it before it leaves.
    QMetaObject::invokeMethod(loop, &QEventLoop::quit, Qt::QueuedConnection);
    {
      const std::lock_guard<std::mutex> lock(job->mutex);
      job->outcome = outcome;
      job->outOfMemory = outOfMemory;
      job->done = true;
    }
    job->ended.notify_all();
  });
  // If the worker ends before this line, its queued quit is still waiting as an event and ends the
  // loop at once; a direct quit() before exec() would have no effect.
  loop.exec();
  {
    // The loop ends early only when the application quits: the job stops where it stands.
    std::unique_lock<std::mutex> lock(job->mutex);
    if (!job->done) job->cancel.store(true);
    // The predicate covers a worker that finished before the wait began. Waiting releases the
    // mutex, which the worker needs to store its result.
    job->ended.wait(lock, [&job] { return job->done; });
  }
  if (sheet) {
    sheet->close();
    delete sheet.data();
  }
  if (job->outOfMemory) {
    Alert alert;
    alert.message = L("Application", "background-job-out-of-memory.message",
                      "There was not enough memory to finish this work.");
    alert.informative = L("Application", "printing-progress-sheet.title", "Printing…");
    ModalRunner::current().beginSheet(alert, owner, [](int) {});
  }
  return job->outcome;
}

void printAction(AppDelegate& app) {
  const QStringList notes = frontWindowNoteIdentifiers(app);
  if (notes.isEmpty()) return;
  QPageLayout& layout = sharedPageLayout();
  setPrintMargins(layout);
  QPrinter printer(QPrinter::HighResolution);
  printer.setPageLayout(layout);
  QPrintDialog dialog(&printer, app.registry().frontWindow());
  dialog.setOption(QAbstractPrintDialog::PrintSelection, false);
  if (ModalRunner::current().run(dialog) != QDialog::Accepted) return;
  // layout is a reference, so this stores the dialog's choices for the next print and page set-up;
  // on cancel only the margins set above stay.
  layout = printer.pageLayout();
  printNotesBehindSheet(app.store(), notes, printer, app.registry().frontWindow());
}

void printInfoAction(AppDelegate& app) {
  QPrinter printer(QPrinter::HighResolution);
  printer.setPageLayout(sharedPageLayout());
  QPageSetupDialog dialog(&printer, app.registry().frontWindow());
  if (ModalRunner::current().run(dialog) != QDialog::Accepted) return;
  // Margins chosen here last until the next printAction, which sets them back to 72 points; paper
  // and orientation carry over into its dialog.
  sharedPageLayout() = printer.pageLayout();
}

}  // namespace brimwald::ShellPrinting
