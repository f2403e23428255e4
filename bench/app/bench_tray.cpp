// Times the tray's note browser on stores of notes of about 2 KB of text each (the newest 300
// with their bodies, the rest rows only):
//   - one refilter with a two-word search as the browser runs it (the live query, the list
//     reloaded, the shown note, or the first row, read again with its hits marked), next to
//     the live query's fetch alone;
//   - the preview of a note holding a 5 MB picture (content read and decrypted, RTFD read,
//     the document built, the picture decoded);
//   - the preview of a note of 300,000 paragraphs, each with its own indent: until it is drawn
//     (goal: under 1 s) and the longest pause of the event loop while it is shown and then
//     scrolled down page by page (goal: under 0.1 s).
// Each figure is the median of several runs; the two searches alternate so that every run
// changes the list.
//
//   bench_tray [sizes...]     default: 1000 10000
//
// Runs on the offscreen platform unless another one is chosen.

#include "BenchSupport.h"
#include "EventLoopPauses.h"
#include "app/StatusViewController.h"
#include "editor/IndentedParagraphs.h"
#include "foundation/MainQueue.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "richtext/Rtfd.h"
#include "store/FetchedNotesController.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/ObjectStore.h"
#include "store/Paperclips.h"
#include "store/TagAssignmentLog.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QScrollBar>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

using namespace brimwald;

namespace {

constexpr int kTextLength = 2000;
constexpr int kRuns = 9;
constexpr int kNotesWithBodies = 300;

// Words from syllables, drawn with a Zipf-like law, so that searches hit some notes and not all.
class TextMaker {
 public:
  TextMaker() : random_(7) {
    const char* syllables[] = {"ka", "lo", "mi", "tra", "ven", "sor", "di", "pel", "an", "ri", "mon", "us",
                               "bar", "qui", "ne", "sta", "fo", "gle", "ho", "zu", "cha", "lek", "ma", "nor"};
    const int count = int(sizeof(syllables) / sizeof(syllables[0]));
    for (int i = 0; i < 20000; ++i) {
      QString word;
      const int parts = 1 + int(random_() % 3);
      for (int p = 0; p < parts; ++p) word += QString::fromLatin1(syllables[random_() % count]);
      vocabulary_.push_back(word);
    }
  }
  const QString& word(size_t rank) const { return vocabulary_[rank]; }
  QString text() {
    QString out;
    while (out.size() < kTextLength) {
      const double u = std::uniform_real_distribution<double>(0, std::log(double(vocabulary_.size())))(random_);
      out += vocabulary_[size_t(std::exp(u)) - 1];
      out += random_() % 15 == 0 ? QStringLiteral("\n") : QStringLiteral(" ");
    }
    return out;
  }

 private:
  std::mt19937 random_;
  std::vector<QString> vocabulary_;
};

using bench::median;
using bench::timeMs;

// A PNG of noise (it does not compress) of about megabytes MB.
QByteArray noisePicture(int megabytes) {
  const int side = int(std::sqrt(double(megabytes) * 1024 * 1024 / 3.0));
  QImage image(side, side, QImage::Format_RGB888);
  std::mt19937 random(3);
  for (int y = 0; y < side; ++y) {
    uchar* line = image.scanLine(y);
    for (int x = 0; x < side * 3; ++x) line[x] = uchar(random());
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG", 0);
  return bytes;
}

void run(int count) {
  QTemporaryDir dir;
  NoteManager store(dir.path());
  if (!store.createDatabase(QStringLiteral("bench password"))) {
    std::fprintf(stderr, "cannot create the store\n");
    std::exit(1);
  }
  std::printf("notes %d: filling the store...\n", count);
  std::fflush(stdout);
  TextMaker maker;
  for (int start = kNotesWithBodies; start < count; start += 1000) {
    store.write([&](db::Connection& c) {
      for (int i = start; i < std::min(count, start + 1000); ++i) {
        Note note;
        note.identifier = newIdentifier(IdentifierPrefixes::note);
        note.folderIdentifier = QString::fromLatin1(i % 50 == 0 ? HardcodedFolderIdentifiers::trash
                                                                : HardcodedFolderIdentifiers::unfiled);
        note.searchable = maker.text();
        note.summary = note.searchable.left(200);
        note.dateCreated = 600000000.0 + i;
        note.dateEdited = note.dateCreated;
        if (!objects::addOrUpdate(c, note)) return false;
      }
      return true;
    });
  }
  // The newest notes have bodies (the rows above carry none), so that the note a refilter
  // shows is read from its file.
  {
    SaveRequest request;
    for (int i = 0; i < kNotesWithBodies && i < count; ++i) {
      Note note;
      note.identifier = newIdentifier(IdentifierPrefixes::note);
      note.folderIdentifier = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
      note.searchable = maker.text();
      note.summary = note.searchable.left(200);
      note.dateCreated = 650000000.0 + i;
      note.dateEdited = note.dateCreated;
      request.append(SaveTransaction(SaveTransactionType::addNotePackage,
                                     std::make_shared<NotePackage>(note, std::nullopt, rtfdData(AttributedString(note.searchable)),
                                                                   std::make_shared<Paperclips>(),
                                                                   std::make_shared<TagAssignmentLog>())));
    }
    if (!store.saveRequest(request)) {
      std::fprintf(stderr, "cannot save the notes with bodies\n");
      std::exit(1);
    }
  }
  // The newest note holds the picture; it matches neither search, so that the refilters show
  // notes of text only.
  const QString pictureNote = newIdentifier(IdentifierPrefixes::note);
  const QString searchA = maker.word(40) + QLatin1Char(' ') + maker.word(90);
  const QString searchB = maker.word(60) + QLatin1Char(' ') + maker.word(120);
  const QByteArray picture = noisePicture(5);
  {
    AttributedString text(QStringLiteral("A picture\n"));
    auto attachment = std::make_shared<TextAttachment>();
    attachment->fileName = QStringLiteral("noise.png");
    attachment->contents = picture;
    text.append(AttributedString::fromAttachment(attachment));
    Note note;
    note.identifier = pictureNote;
    note.folderIdentifier = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
    note.summary = QStringLiteral("A picture");
    note.searchable = text.string();
    note.dateCreated = 700000000.0;
    note.dateEdited = note.dateCreated;
    SaveRequest request({SaveTransaction(SaveTransactionType::addNotePackage,
                                         std::make_shared<NotePackage>(note, std::nullopt, rtfdData(text),
                                                                       std::make_shared<Paperclips>(),
                                                                       std::make_shared<TagAssignmentLog>()))});
    if (!store.saveRequest(request)) {
      std::fprintf(stderr, "cannot save the picture note\n");
      std::exit(1);
    }
  }

  // The live query alone.
  FetchedNotesController query(store);
  std::vector<double> queryMs;
  qint64 hitsA = 0, hitsB = 0;
  for (int r = 0; r < kRuns + 1; ++r) {
    const QString& search = r % 2 == 0 ? searchA : searchB;
    query.setFilter(QString::fromLatin1(HardcodedFolderIdentifiers::all), search, false,
                    FetchedNotesController::TagFilter(), SortField::dateEdited, SortDirection::descending);
    const double ms = timeMs([&] { query.performFetch(); });
    if (r > 0) queryMs.push_back(ms);  // the first builds the search index
    (r % 2 == 0 ? hitsA : hitsB) = query.count();
  }
  query.stopObserving();

  // The browser's refilter.
  StatusViewController browser(store);
  browser.resize(StatusViewController::kPreferredSize);
  browser.show();
  browser.popoverWillShow();
  std::vector<double> browserMs;
  for (int r = 0; r < kRuns + 1; ++r) {
    browser.searchTextField()->setText(r % 2 == 0 ? searchA : searchB);
    const double ms = timeMs([&] { browser.updateFilterAction(); });
    if (r > 0) browserMs.push_back(ms);
  }

  // The preview of the picture note, without a search.
  browser.updateFilterPredicateWithClearSearchField(true);
  const std::optional<qint64> row = browser.fetchedNotesController().indexOfNote(pictureNote);
  std::vector<double> previewMs;
  for (int r = 0; r < kRuns && row; ++r) {
    previewMs.push_back(timeMs([&] { browser.showNoteAtIndex(*row); }));
  }
  QCoreApplication::processEvents();

  std::printf("  searches: \"%s\" %lld notes, \"%s\" %lld notes\n", qPrintable(searchA), hitsA, qPrintable(searchB), hitsB);
  std::printf("  %-44s %10.2f ms\n", "live query fetch alone (median)", median(queryMs));
  std::printf("  %-44s %10.2f ms  (%.2fx the fetch)\n", "browser refilter (median)", median(browserMs),
              median(browserMs) / std::max(0.001, median(queryMs)));
  if (!previewMs.empty()) {
    std::printf("  %-44s %10.2f ms  (picture %.1f MB)\n", "preview of a note with a picture (median)", median(previewMs),
                double(picture.size()) / (1024.0 * 1024.0));
  }
  std::fflush(stdout);
}

// The preview of a long note of many paragraph styles: drawn, then scrolled down.
void benchLongPreview() {
  const int count = bench::normalOrSmoke(300'000, 3'000);
  const int pages = bench::normalOrSmoke(1000, 5);
  const AttributedString text = test::indentedParagraphs(count, 97);
  StatusTextView view;
  view.resize(340, 376);
  view.show();
  QCoreApplication::processEvents();

  QScrollBar* bar = view.verticalScrollBar();
  const bench::Pauses shown = bench::measurePauses(view, [&] { view.setAttributedString(text); },
                                                   [](const bench::Pauses& now) { return now.firstDrawn > 0; });
  int turns = 0;
  const bench::Pauses scrolled = bench::measurePauses(view, [] {}, [&](const bench::Pauses&) {
    if (++turns % 5 == 0) bar->setValue(bar->value() + bar->pageStep());
    return turns >= 5 * pages;
  });
  const double longest = std::max(shown.longest, scrolled.longest);
  std::printf("preview of %d indented paragraphs:\n", count);
  std::printf("  %-44s %10.3f s  (goal < 1)\n", "until drawn", shown.firstDrawn);
  std::printf("  %-44s %10.3f s  (goal < 0.1)\n", "longest pause, shown and scrolled", longest);
  std::printf("  %-44s %10lld of %lld characters after %d pages down\n", "shown",
              static_cast<long long>(view.shownEnd() - view.shownStart()), static_cast<long long>(text.length()), pages);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  // The benchmark's store password stays in this process.
  setDefaultSecretBackend(makeInMemorySecretBackend());
  for (int size : bench::sizesFromArguments(argc, argv, {1000, 10000}, {200})) run(size);
  benchLongPreview();
  return 0;
}
