#include "app/ShellPrinting.h"

#include "app/AppDelegate.h"
#include "kit/ModalRunner.h"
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
#include <QTextDocument>

#include <climits>

namespace brimwald::ShellPrinting {

namespace {

PrintDocumentBuilder& installedBuilder() {
  static PrintDocumentBuilder builder;
  return builder;
}

QPageLayout defaultPageLayout() {
  const bool usLetter = QLocale().measurementSystem() == QLocale::ImperialUSSystem;
  return QPageLayout(QPageSize(usLetter ? QPageSize::Letter : QPageSize::A4), QPageLayout::Portrait,
                     QMarginsF(kPrintMarginPoints, kPrintMarginPoints, kPrintMarginPoints, kPrintMarginPoints),
                     QPageLayout::Point);
}

void setPrintMargins(QPageLayout& layout) {
  const QPageLayout::Unit unit = layout.units();
  layout.setUnits(QPageLayout::Point);
  layout.setMargins(QMarginsF(kPrintMarginPoints, kPrintMarginPoints, kPrintMarginPoints, kPrintMarginPoints));
  layout.setUnits(unit);
}

}  // namespace

QPageLayout& sharedPageLayout() {
  static QPageLayout layout = defaultPageLayout();
  return layout;
}

PrintDocumentBuilder documentBuilder() {
  if (installedBuilder()) return installedBuilder();
  return &titleAndTextDocument;
}

void setDocumentBuilder(PrintDocumentBuilder builder) { installedBuilder() = std::move(builder); }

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
  std::unique_ptr<QTextDocument> document = documentBuilder()(store, noteIdentifiers, printer.pageLayout());
  if (!document) return false;
  // A document without pages of its own is laid out on the printer itself, one page per
  // printable area: left alone, Qt would add margins of its own inside the layout's. A
  // paginated document (the builder made its pages) prints page for page.
  const QSizeF page = document->pageSize();
  const bool paginated = page.isValid() && !page.isNull() && int(page.height()) != INT_MAX;
  if (!paginated) {
    document->documentLayout()->setPaintDevice(&printer);
    document->setPageSize(QSizeF(printer.width(), printer.height()));
  }
  document->print(&printer);
  return true;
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
  layout = printer.pageLayout();
  printNotes(app.store(), notes, printer);
}

void printInfoAction(AppDelegate& app) {
  QPrinter printer(QPrinter::HighResolution);
  printer.setPageLayout(sharedPageLayout());
  QPageSetupDialog dialog(&printer, app.registry().frontWindow());
  if (ModalRunner::current().run(dialog) != QDialog::Accepted) return;
  sharedPageLayout() = printer.pageLayout();
}

}  // namespace brimwald::ShellPrinting
