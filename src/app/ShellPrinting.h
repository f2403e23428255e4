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
//   4. the document builder makes the document of the notes for the printer's layout, and the
//      document is printed. Failures are left to the print system; nothing is reported.
// The document builder is replaceable (the editor's print view installs itself); the default
// prints each note's title (its first line) and its text, the notes one after the other. A document
// the builder paginated itself (a page size, the text area of the layout's paper) prints page
// for page; any other is laid out on the printer (its paint device and printable area).
//
// Main thread only: the printed document is laid out and drawn on the main thread.

#include <QPageLayout>
#include <QStringList>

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

namespace ShellPrinting {

inline constexpr double kPrintMarginPoints = 72.0;

// The layout every print and page set-up uses.
QPageLayout& sharedPageLayout();

// The builder in use, and installing another (null: back to the default).
PrintDocumentBuilder documentBuilder();
void setDocumentBuilder(PrintDocumentBuilder builder);
// The default: each note's title in bold, then its text; two empty lines between notes. Notes
// whose content cannot be read are left out.
std::unique_ptr<QTextDocument> titleAndTextDocument(NoteManager& store, const QStringList& noteIdentifiers,
                                                    const QPageLayout& layout);

// The notes printing would print: those of the front window, in order.
QStringList frontWindowNoteIdentifiers(const AppDelegate& app);

// Prints the notes to the printer as it is set up (no dialog). False when there was nothing
// to print.
bool printNotes(NoteManager& store, const QStringList& noteIdentifiers, QPrinter& printer);

// The Print command.
void printAction(AppDelegate& app);
// The Page Setup command.
void printInfoAction(AppDelegate& app);

}  // namespace ShellPrinting
}  // namespace brimwald
