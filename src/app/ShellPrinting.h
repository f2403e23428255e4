#pragma once
// Printing the notes of the front window, and the page set-up.
//
// One page layout is shared by every print and by the page set-up (sharedPageLayout()):
// printing sets its four margins to 72 points first, and whatever the print or page set-up
// dialog changes (paper, orientation, margins) stays in it for the next time.
//
// Print (the Print command):
//   1. the front window's notes: the selected notes of a viewer in front, or the note of a note
//      window in front (a new note never saved has none); none: nothing happens;
//   2. the shared layout gets 72-point margins and goes to a QPrinter;
//   3. the print dialog (through ModalRunner, so tests script it); cancelled: nothing;
//   4. the print job: the job builder reads the notes from the store (main thread) and hands
//      back what makes their document; the document is made, laid out and printed page by page
//      on a worker thread, behind the progress sheet "Printing…" ("n of m" pages) with Cancel.
//      The command returns once the job has ended: like the print dialog, the sheet runs its
//      own event loop meanwhile, so the window repaints and Cancel answers while nothing
//      heavy runs on the main thread. Cancel stops the job at once (a PDF render where it
//      stands, the pages between two pages) and the print leaves nothing: no page when it was
//      cancelled before the printer started, and a PDF file being written is removed (see
//      kit/DocumentPrinting.h). Failures are left to the print system; nothing is reported,
//      except a job that ran out of memory, which an alert on the window names.
// The job builder is replaceable (the editor's print view installs itself); the default
// prints each note's title (its first line) and its text, the notes one after the other. A
// document builder (all on the main thread) can stand in for it as well. A document the builder
// paginated itself (a page size, the text area of the layout's paper) prints page for page; any
// other is laid out on the printer (its paint device and printable area).
//
// Main thread, except the documents a job makes and prints (its worker thread).

#include <QPageLayout>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class QPrinter;
class QTextDocument;
class QWidget;

namespace brimwald {

class AppDelegate;
class NoteManager;

using PrintDocumentBuilder = std::function<std::unique_ptr<QTextDocument>(
    NoteManager& store, const QStringList& noteIdentifiers, const QPageLayout& layout)>;
// Makes a print's document on the printing thread; null when the cancel flag was set meanwhile.
using PrintDocumentMaker = std::function<std::unique_ptr<QTextDocument>(const std::atomic<bool>& cancel)>;
// Reads what a print needs from the store (main thread) and returns what makes its document.
using PrintJobBuilder = std::function<PrintDocumentMaker(NoteManager& store, const QStringList& noteIdentifiers,
                                                         const QPageLayout& layout)>;

namespace ShellPrinting {

inline constexpr double kPrintMarginPoints = 72.0;

// The layout every print and page set-up uses.
QPageLayout& sharedPageLayout();

// The job builder in use, and installing another (null: back to the default).
PrintJobBuilder jobBuilder();
void setJobBuilder(PrintJobBuilder builder);
// The same as a document builder, all on the calling thread; installing a document builder
// installs a job builder that builds the whole document on the main thread. A builder that
// documentBuilder() returned installs the job builder it stands for.
PrintDocumentBuilder documentBuilder();
void setDocumentBuilder(PrintDocumentBuilder builder);
// The default: each note's title in bold, then its text; two empty lines between notes. Notes
// whose content cannot be read are left out.
std::unique_ptr<QTextDocument> titleAndTextDocument(NoteManager& store, const QStringList& noteIdentifiers,
                                                    const QPageLayout& layout);

// The notes printing would print: those of the front window, in order.
QStringList frontWindowNoteIdentifiers(const AppDelegate& app);

// Prints the notes to the printer as it is set up (no dialog), all on the calling thread.
// False when there was nothing to print.
bool printNotes(NoteManager& store, const QStringList& noteIdentifiers, QPrinter& printer);

enum class PrintJobOutcome { nothing, printed, cancelled, failed };
// Prints the notes to the printer as it is set up (no dialog) as the Print command does: on a
// worker thread behind the progress sheet over window, returning when the job has ended.
PrintJobOutcome printNotesBehindSheet(NoteManager& store, const QStringList& noteIdentifiers, QPrinter& printer,
                                      QWidget* window);

// The Print command.
void printAction(AppDelegate& app);
// The Page Setup command.
void printInfoAction(AppDelegate& app);

}  // namespace ShellPrinting
}  // namespace brimwald
