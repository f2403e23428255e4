#pragma once
// Prints a paginated text document on a printer page by page, as QTextDocument::print prints a
// document with a page size of its own (the document's units scaled to the printer's page, the
// printer's page ranges; copies and page order left to the print system), with a way to stop
// between pages and a report after each page.
//
// A print that is cancelled leaves nothing behind where that can be done: cancelled before the
// first page, the printer is never started; cancelled later, the print engine is asked to abort
// and a PDF file being written is removed. (A print queue that already took pages keeps them
// when its engine cannot abort.)
//
// Threads: the thread that calls it paints; the document and the printer belong to that thread
// for the call. Any thread may set the cancel flag.

#include <atomic>
#include <functional>

class QPrinter;
class QTextDocument;

namespace brimwald {

enum class DocumentPrintOutcome { printed, cancelled, failed };

struct DocumentPrintControl {
  const std::atomic<bool>* cancel = nullptr;  // stops the print at the next page when set
  // After the document was laid out (printed 0) and after each page, on the printing thread.
  std::function<void(int printed, int total)> pageDone;
};

DocumentPrintOutcome printDocumentPages(QTextDocument& document, QPrinter& printer,
                                        const DocumentPrintControl& control = {});

}  // namespace brimwald
