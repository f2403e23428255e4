#pragma once
// Import of text files as notes and export of notes as RTF files or RTFD packages.
//
// Import: one note per readable file. Read by kind: an RTFD package (a folder) or flat RTFD,
// RTF, HTML (converted from QTextDocument; only "data:" pictures are ever loaded, no file or
// address), else plain text (attributedStringFromPlainText), which takes the attributes the
// editor gives new text (the default entry font and size), as if it had been typed. Files are
// read by what they really hold, never by the size they claim, and each is refused whole, with
// the limit it met, when it would make a note larger than a note may be: a text file (RTF,
// HTML, plain) larger than kMaxRichTextInputLength bytes, HTML with more than
// kMaxHtmlTableCells cells, a package or flat RTFD file of more than kMaxRtfdImportSize bytes,
// a document with more attachment files than a note holds (kMaxRtfdEntries), or one that needs
// more memory than there is. The files are read and converted on a
// worker thread behind the progress sheet, whose Cancel ends the import with nothing added; the
// window keeps working meanwhile. Every note then goes into one request (one store write; sync
// is paused from the start of the import to the end of the write), written by the same worker
// through a store connection of its own, or on the main thread when none can be opened (no
// password in the keychain); when the store refuses a transaction, that file counts as
// unreadable and the rest is tried again. A Cancel during the write does not undo it: the
// report then says what was added. Progress: reading and writing half each; the reading a
// child of n + 1 units, set every 50 files and at the end. Unreadable and refused files are
// listed in one alert afterwards.
//
// Export: one file per note into a chosen folder, named after the note's first line
// ("Untitled" when that gives nothing), cut to fit 255 bytes with its counter and extension,
// without control characters and bidirectional overrides and isolates (cleanedOutsideName),
// slashes made "-". "name.rtf", then "name 1.rtf", "name 2.rtf"...
// while anything exists at the target; each file written atomically and never over anything
// (on a clash at the moment of writing, the next counter). An "rtfd" package when the note's
// text holds attachments. Export reads the store only: no sync pause. Failed writes are listed
// in one alert afterwards.
//
// Main thread, but for the reading and converting (readImportFile, appendImportTransactions),
// which runs on any thread, and the import's write on its worker.

#include "kit/HtmlReader.h"
#include "richtext/AttributedString.h"

#include <QString>
#include <QList>
#include <QStringList>

#include <functional>
#include <optional>

class QWidget;

namespace brimwald {

class Cloud;
class NoteManager;
class SaveRequest;
class WindowController;

inline constexpr int kImportExportProgressStride = 50;
inline constexpr qint64 kMaximumFileNameBytes = 255;

// The destination of an import: the selected folder when it is a regular folder, else Unfiled;
// none without an open store.
std::optional<QString> importDestinationFolder(NoteManager& store, const std::optional<QString>& selectedFolder);

// A file's text as the import reads it (HTML through kit/HtmlReader); nullopt when it cannot be
// read, or is refused for its size (then *status says why). Plain text takes
// plainTextAttributes, and HTML takes them where it says nothing itself. `cancelled` may end a
// long HTML read early (status cancelled).
std::optional<AttributedString> readImportFile(const QString& path, const Attributes& plainTextAttributes,
                                               RichTextReadStatus* status = nullptr,
                                               const std::function<bool()>& cancelled = {});

// Appends one addNotePackage transaction per readable file; the paths of the files appended
// in transaction order go to appendedPaths, the unreadable ones to unreadable, those refused for
// a limit to tooLarge and the limit each met to reasons (or to unreadable when tooLarge is
// null). Stops early once its progress is cancelled.
void appendImportTransactions(const QStringList& paths, const QString& destination, const Attributes& plainTextAttributes,
                              SaveRequest& request, QStringList& appendedPaths, QStringList& unreadable,
                              QStringList* tooLarge = nullptr, QList<RichTextReadStatus>* reasons = nullptr);

// The line of the failure alert for a file refused for a limit: its name and which limit it met.
QString importRefusalItem(const QString& fileName, RichTextReadStatus status);

struct ImportReport {
  bool cancelled = false;  // Cancel was pressed: nothing was added
  int added = 0;
  QStringList unreadable;  // file paths
  QStringList tooLarge;    // file paths refused for a limit
  QList<RichTextReadStatus> reasons;  // the limit each of tooLarge met
};
// Starts the import job (pause, sheet with Cancel, conversion and one request on a worker
// thread, resume, the failure alert); `finished` gets the report on the main thread, unless the
// window is gone by then.
void importFiles(NoteManager& store, Cloud& engine, QWidget* window, const QStringList& paths,
                 const QString& destination, const Attributes& plainTextAttributes,
                 std::function<void(const ImportReport&)> finished = {});

// The file name base for a note's text (no extension, no counter).
QString exportBaseName(const AttributedString& text);

struct ExportReport {
  QStringList written;  // paths
  QStringList failed;   // note titles that could not be written or read
};
// Writes the notes' files; no sheet or alert.
ExportReport exportNotes(NoteManager& store, const QStringList& noteIdentifiers, const QString& folder);

// The viewer window's Import and Export commands (panels, sheets, alerts).
void runImportCommand(WindowController& window, NoteManager& store, Cloud& engine);
void runExportCommand(WindowController& window, NoteManager& store);

}  // namespace brimwald
