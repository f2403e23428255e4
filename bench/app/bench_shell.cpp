// Times the shell's printing and the update check's parsing on the main thread:
//   - printing 100 notes (a few paragraphs each) to a PDF file through the print path of the
//     Print command: pages per second;
//   - the update decision on a 1 MB feed next to a plain XML token pass over the same bytes;
//   - reading a 500 KB changes document (RTF, attachments dropped) next to a plain byte scan.
//
//   bench_shell [notes]      default: 100
//
// Runs on the offscreen platform unless another one is chosen.

#include "BenchSupport.h"

#include "app/ShellPrinting.h"
#include "app/UpdateCheck.h"
#include "app/UserDefaultsKeys.h"
#include "kit/UserDefaults.h"
#include "richtext/AttributedString.h"
#include "richtext/Rtf.h"
#include "richtext/Rtfd.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/Paperclips.h"
#include "store/SaveRequest.h"
#include "store/TagAssignmentLog.h"

#include <QApplication>
#include <QPrinter>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <poppler-qt6.h>

#include <cstdio>
#include <cstdlib>

using namespace brimwald;

namespace {

// Builds sample inputs of known size, times the application's own routines on them and prints one
// line of figures for each routine. The inputs are ready before the clock starts: a filled note
// store for printing, a generated feed and a generated RTF text for the updater. Each timed body
// is a lambda handed to bench::secondsPerRun, which leaves its last result in a captured variable
// or a file for the report. The two parsing measurements also time a plain pass over the same
// bytes, so their ratio shows the cost beyond reading the input.
const QString kPassword = QStringLiteral("bench password");

// The number appears in the title and in each of the 12 paragraphs, so no two notes have the same
// text.
QString paragraphs(int note) {
  QString text = QStringLiteral("Note %1: plans and lists\n").arg(note);
  for (int p = 0; p < 12; ++p) {
    text += QStringLiteral("Paragraph %1 of note %2. The quick brown fox jumps over the lazy dog, again and again, "
                           "until the line wraps more than once on a printed page with wide margins.\n")
                .arg(p)
                .arg(note);
  }
  return text;
}

// Gathers the notes in one request and saves them with a single call. Returns the new identifiers
// in note order, or an empty list when the save fails, which benchPrinting detects by comparing
// the size with count.
QStringList fillStore(NoteManager& store, int count) {
  QStringList identifiers;
  SaveRequest request;
  for (int i = 0; i < count; ++i) {
    Note note;
    note.identifier = newIdentifier(IdentifierPrefixes::note);
    note.folderIdentifier = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
    const QString text = paragraphs(i);
    note.summary = text.left(200);
    note.searchable = text;
    request.append(SaveTransaction(SaveTransactionType::addNotePackage,
                                   std::make_shared<NotePackage>(note, std::nullopt, rtfdData(AttributedString(text)),
                                                                 std::make_shared<Paperclips>(),
                                                                 std::make_shared<TagAssignmentLog>())));
    identifiers << note.identifier;
  }
  if (!store.saveRequest(request)) return {};
  return identifiers;
}

// Expects a positive count, since a failed fill is only told from a good one by its size. Creating
// and filling the store stay outside the timing.
void benchPrinting(int count) {
  QTemporaryDir dir;
  NoteManager store(dir.path() + QStringLiteral("/root"));
  if (!store.createDatabase(kPassword)) {
    std::fprintf(stderr, "cannot create the store\n");
    std::exit(1);
  }
  const QStringList notes = fillStore(store, count);
  if (notes.size() != count) {
    std::fprintf(stderr, "cannot fill the store\n");
    std::exit(1);
  }
  const QString pdf = dir.path() + QStringLiteral("/notes.pdf");
  // Every run makes a new printer on the same path, so the file left for the page count comes from
  // the last run.
  const double seconds = bench::secondsPerRun([&] {
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(pdf);
    printer.setPageLayout(ShellPrinting::sharedPageLayout());
    ShellPrinting::printNotes(store, notes, printer);
  });
  // The page count is read back from the finished PDF; a file that cannot be loaded counts as 0
  // pages.
  std::unique_ptr<Poppler::Document> document = Poppler::Document::load(pdf);
  const int pages = document ? document->numPages() : 0;
  std::printf("print %d notes to PDF: %d pages, %.1f ms, %.1f pages/s\n", count, pages, seconds * 1000.0,
              seconds > 0 ? pages / seconds : 0.0);
}

// Returns a property list of about size bytes, not exactly that many.
QByteArray feedOfSize(qint64 size) {
  QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
  int product = 0;
  // A product entry takes a little over 4 KB, so stopping 4096 bytes short ends near the target,
  // on either side of it.
  while (xml.size() < size - 4096) {
    xml += "<key>Product " + QByteArray::number(product++) + "</key><dict>";
    for (int line = 0; line < 8; ++line) {
      xml += "<key>" + QByteArray::number(line) +
             "</key><dict><key>CurrentVersion</key><string>" + QByteArray::number(line) +
             ".5</string><key>MinorChangesURL</key><string>https://www.example.org/minor.rtf</string>"
             "<key>MajorChangesURL</key><string>https://www.example.org/major.rtf</string>"
             "<key>DownloadURL</key><string>https://www.example.org/download</string>"
             "<key>MajorUpgradePrice</key><string>$19.99</string><key>MinimumOSVersion</key><string>Linux</string>"
             "<key>MajorReleaseDate</key><date>2026-03-01T12:00:00Z</date>"
             "<key>MinorReleaseDate</key><date>2026-02-14T12:00:00Z</date></dict>";
    }
    xml += "</dict>";
  }
  // This entry comes last, so a reader going through the feed in order passes every filler product
  // first. Its version 2.5 is above the 2.4 that main sets as running.
  xml += "<key>Brimwald</key><dict><key>2</key><dict><key>CurrentVersion</key><string>2.5</string>"
         "<key>MinorChangesURL</key><string>https://www.example.org/minor.rtf</string>"
         "<key>MajorChangesURL</key><string>https://www.example.org/major.rtf</string></dict></dict>";
  return xml + "</dict></plist>";
}

// Returns an RTF text of about size bytes with balanced braces. Each item adds two opening braces
// and three backslashes, so 5 of the marks that benchChanges counts.
QByteArray changesOfSize(qint64 size) {
  QByteArray rtf = "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Helvetica;}}\\f0 ";
  int item = 0;
  while (rtf.size() < size - 64) {
    rtf += "{\\b Change " + QByteArray::number(item++) +
           "}: fixed the sync of large notes and the {\\i order} of the list after a rename.\\par\n";
  }
  return rtf + "}";
}

void benchFeed(Updater& updater) {
  const QByteArray feed = feedOfSize(1024 * 1024);
  bool offered = false;
  const double decide = bench::secondsPerRun([&] {
    const Updater::Decision decision = Updater::decideOnFeedData(feed, updater);
    // A decision without a stop reason counts as an offered update.
    offered = !decision.stop.has_value();
  });
  qint64 tokens = 0;
  const double plain = bench::secondsPerRun([&] {
    QXmlStreamReader xml(feed);
    // Reset in each run, so the printed count is that of one pass and not a sum over the runs.
    tokens = 0;
    while (!xml.atEnd()) {
      xml.readNext();
      ++tokens;
    }
  });
  std::printf("decide on a %.0f KB feed: %.2f ms (update offered: %s); plain XML pass: %.2f ms (%lld tokens); ratio %.1f\n",
              feed.size() / 1024.0, decide * 1000.0, offered ? "yes" : "no", plain * 1000.0,
              static_cast<long long>(tokens), plain > 0 ? decide / plain : 0.0);
}

void benchChanges() {
  const QByteArray rtf = changesOfSize(500 * 1024);
  qsizetype length = 0;
  const double read = bench::secondsPerRun([&] {
    const auto text = Updater::changesDocument(rtf);
    // A length of -1 in the output means that no document could be read.
    length = text ? text->length() : -1;
  });
  qsizetype groups = 0;
  const double plain = bench::secondsPerRun([&] { groups = rtf.count('{') + rtf.count('\\'); });
  std::printf("read a %.0f KB changes document: %.2f ms (%lld characters); plain byte scan: %.3f ms (%lld marks); ratio %.0f\n",
              rtf.size() / 1024.0, read * 1000.0, static_cast<long long>(length), plain * 1000.0,
              static_cast<long long>(groups), plain > 0 ? read / plain : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  // QApplication picks its platform while it is constructed, so the variable has to be set before
  // that.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  const int count = argc > 1 ? std::atoi(argv[1]) : bench::normalOrSmoke(100, 10);

  // atoi gives 0 for text that is not a number, so "abc", 0 and negative counts all fall back to
  // 100.
  benchPrinting(count > 0 ? count : 100);

  QTemporaryDir dir;
  UserDefaults defaults(dir.path() + QStringLiteral("/Brimwald.conf"));
  setupDefaults(defaults);
  UpdaterSettings settings;
  // The settings hold a plain pointer, so defaults is declared before the updater and outlives it.
  settings.defaults = &defaults;
  settings.runningVersion = QStringLiteral("2.4");
  Updater updater(settings);
  benchFeed(updater);
  benchChanges();
  // _Exit runs no destructors or exit handlers and need not flush stdio, so without this call
  // figures still buffered, as when the output goes to a pipe, could be lost.
  std::fflush(nullptr);
  std::_Exit(0);
}
