// Times the live note query on stores of notes of about 5 KB of text each: the first fetch of
// the All folder, a re-fetch with a two-word search, and the delay from a write to the
// delivered change (an edit with and without the search in force, a new note, a deletion),
// with the longest time the main thread was busy refreshing and delivering. Each figure is
// printed beside a raw in-memory scan of the same texts (QStringView::indexOf,
// case-insensitive, both words) and the ratio to it, and beside its goal. Last, a word typed
// letter by letter into the search with background fetches: the longest time the main thread
// was busy per keystroke.
//
//   bench_livequery [sizes...]     default: 1000 10000 100000

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringView>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "foundation/MainQueue.h"
#include "foundation/ManualMainQueue.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "store/FetchedNotesController.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/ObjectStore.h"

using namespace brimwald;

namespace {

constexpr int kTextBytes = 5000;
constexpr int kFolders = 20;

// Words built from syllables, drawn with a Zipf-like law, so that the text has the trigram
// variety and word frequencies of prose.
class TextMaker {
 public:
  TextMaker() : random_(42) {
    const char* syllables[] = {"ka", "lo", "mi", "tra", "ven", "sor", "di", "pel", "an", "ri",  "mon", "e",
                               "us", "bar", "qui", "ne", "sta", "fo", "gle", "the", "ing", "ver", "o", "zu",
                               "cha", "pri", "lek", "ma", "nor", "sil", "wen", "da", "ho", "tis", "ul", "brek"};
    const int count = int(sizeof(syllables) / sizeof(syllables[0]));
    for (int i = 0; i < 40000; ++i) {
      QString word;
      const int parts = 1 + int(random_() % 4);
      for (int p = 0; p < parts; ++p) word += QString::fromLatin1(syllables[random_() % count]);
      vocabulary_.push_back(word);
    }
  }
  QString word(size_t rank) const { return vocabulary_[rank]; }
  QString text() {
    QString out;
    out.reserve(kTextBytes + 32);
    bool capital = true;
    while (out.size() < kTextBytes) {
      // Rank ~ Zipf(1): exp of a uniform over log ranks.
      const double u = std::uniform_real_distribution<double>(0, std::log(double(vocabulary_.size())))(random_);
      QString word = vocabulary_[size_t(std::exp(u)) - 1];
      if (capital) word[0] = word[0].toUpper();
      out += word;
      const unsigned r = random_() % 20;
      capital = r == 0;
      out += r == 0 ? QStringLiteral(". ") : r == 1 ? QStringLiteral(", ") : r == 2 ? QStringLiteral("\n") : QStringLiteral(" ");
    }
    return out;
  }
  std::mt19937& random() { return random_; }

 private:
  std::mt19937 random_;
  std::vector<QString> vocabulary_;
};

class Delegate : public FetchedNotesControllerDelegate {
 public:
  void fetchedNotesControllerDidChange(FetchedNotesController&, const std::vector<IndexPath>&,
                                       const std::vector<IndexPath>&, const std::vector<IndexPath>&) override {
    ++calls;
  }
  int calls = 0;
};

using bench::median;
using bench::timeMs;

// The value a quarter of the runs reach or exceed; values must not be empty.
double upperQuartile(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() * 3 / 4];
}

void run(int count) {
  QTemporaryDir dir;
  NoteManager store(dir.path());
  if (!store.createDatabase(QStringLiteral("bench password"))) {
    std::fprintf(stderr, "cannot create the store\n");
    std::exit(1);
  }
  TextMaker maker;
  std::vector<QString> texts;
  texts.reserve(size_t(count));
  const double buildMs = timeMs([&] {
    std::vector<Folder> folders{
        Folder(HardcodedFolderIdentifiers::all, "All Notes", std::nullopt, FolderType::all),
        Folder(HardcodedFolderIdentifiers::trash, "Trash", std::nullopt, FolderType::trash)};
    for (int f = 0; f < kFolders; ++f) {
      folders.emplace_back(QStringLiteral("Folder-%1").arg(f), QStringLiteral("F%1").arg(f), std::nullopt,
                           FolderType::regular);
    }
    store.write([&](db::Connection& c) {
      // A new store has its special folders already.
      for (auto& folder : folders) {
        if (!objects::addOrUpdate(c, folder)) return false;
      }
      return true;
    });
    for (int start = 0; start < count; start += 1000) {
      store.write([&](db::Connection& c) {
        for (int i = start; i < std::min(count, start + 1000); ++i) {
          Note note;
          note.identifier = newIdentifier(IdentifierPrefixes::note);
          note.folderIdentifier = i % 50 == 0 ? QString::fromLatin1(HardcodedFolderIdentifiers::trash)
                                              : QStringLiteral("Folder-%1").arg(i % kFolders);
          note.searchable = maker.text();
          note.summary = note.searchable.left(200);
          note.dateCreated = 600000000.0 + double(maker.random()() % 100000000);
          note.dateEdited = note.dateCreated + double(maker.random()() % 1000000);
          note.favorite = i % 7 == 0;
          texts.push_back(note.searchable);
          if (!objects::insert(c, note)) return false;
        }
        return true;
      });
    }
  });

  auto queue = std::make_shared<ManualMainQueue>();
  auto previous = MainQueue::setInstance(queue);
  auto delegate = std::make_shared<Delegate>();
  FetchedNotesController controller(store);
  controller.setDelegate(delegate);
  const QString all = QString::fromLatin1(HardcodedFolderIdentifiers::all);

  // Two words of middling frequency: each is in a good part of the notes, both in fewer.
  const QString first = maker.word(300), second = maker.word(3000);
  const QString search = first.toUpper() + QStringLiteral(" ") + second;

  // And two rare, long words, as most searches are.
  auto longWordFrom = [&](size_t rank) {
    while (maker.word(rank).size() < 10) ++rank;
    return maker.word(rank);
  };
  const QString rareFirst = longWordFrom(20000), rareSecond = longWordFrom(30000);
  const QString rareSearch = rareFirst + QStringLiteral(" ") + rareSecond;
  std::vector<double> rareRaw, rareSearches;
  volatile qint64 rareHits = 0;  // keeps the scan from being optimised away

  std::vector<double> raw, fetches, searches;
  volatile qint64 rawHits = 0;
  // The scans and the first fetch five times; the searches, quick, more often, so that their
  // median (and upper quartile) holds on a busy machine.
  for (int round = 0; round < 21; ++round) {
    if (round < 5) {
      raw.push_back(timeMs([&] {
        qint64 hits = 0;
        for (const QString& text : texts) {
          if (QStringView(text).indexOf(first, 0, Qt::CaseInsensitive) >= 0 &&
              QStringView(text).indexOf(second, 0, Qt::CaseInsensitive) >= 0) {
            ++hits;
          }
        }
        rawHits = hits;
      }));
      fetches.push_back(timeMs([&] {
        controller.setFilter(all, QString(), false, FetchedNotesController::TagFilter(), SortField::dateEdited, SortDirection::descending);
        controller.performFetch();
      }));
      rareRaw.push_back(timeMs([&] {
        qint64 hits = 0;
        for (const QString& text : texts) {
          if (QStringView(text).indexOf(rareFirst, 0, Qt::CaseInsensitive) >= 0 &&
              QStringView(text).indexOf(rareSecond, 0, Qt::CaseInsensitive) >= 0) {
            ++hits;
          }
        }
        rareHits = hits;
      }));
    }
    // Searches run as the search field runs them: on the worker, timed from the call to the
    // delivered result.
    auto backgroundSearch = [&](const QString& text) {
      controller.setFilter(all, text, false, FetchedNotesController::TagFilter(), SortField::dateEdited,
                           SortDirection::descending);
      bool delivered = false;
      controller.performFetchInBackground([&] { delivered = true; });
      while (!delivered) {
        queue->waitForTask(1);
        queue->runPending();
      }
    };
    rareSearches.push_back(timeMs([&] { backgroundSearch(rareSearch); }));
    searches.push_back(timeMs([&] { backgroundSearch(search); }));
  }
  const qint64 listed = controller.count();

  // Save to delivery: one note's text and date change, as an editor's save does (it moves to
  // the top); or a new note arrives; or a note is deleted. The write runs on this thread, as
  // the editor's does; then the queue runs until the change is delivered. Besides the whole
  // delay, the longest time one main-queue turn took (the refresh and the delivery).
  enum class Write { edit, insert, remove };
  struct Delivery {
    double totalMs = 0, writeMs = 0, busyMs = 0;
  };
  auto saveToDelivery = [&](bool withSearch, Write kind) {
    controller.setFilter(all, withSearch ? search : QString(), false, FetchedNotesController::TagFilter(), SortField::dateEdited,
                         SortDirection::descending);
    controller.performFetch();
    std::vector<double> totals, writes, busy;
    for (int round = 0; round < 9; ++round) {
      const int before = delegate->calls;
      const qint64 index = qint64(maker.random()() % quint32(std::max<qint64>(1, controller.count())));
      Note note = controller.noteAtIndex(index);
      Note fresh;
      if (kind == Write::insert) {
        fresh.identifier = newIdentifier(IdentifierPrefixes::note);
        fresh.folderIdentifier = QStringLiteral("Folder-1");
        fresh.searchable = maker.text() + QStringLiteral(" ") + first + QStringLiteral(" ") + second;
        fresh.summary = fresh.searchable.left(200);
        fresh.dateCreated = fresh.dateEdited = 700000000.0 + round;
      }
      double writeMs = 0, busyMs = 0;
      totals.push_back(timeMs([&] {
        writeMs = timeMs([&] {
          store.write([&](db::Connection& c) {
            switch (kind) {
              case Write::edit:
                note.dateEdited += 5000000;
                note.searchable += QStringLiteral(" ") + first;
                return objects::updateRow(c, note);
              case Write::insert: return objects::insert(c, fresh);
              case Write::remove:
                return objects::remove<Note>(c, db::Predicate::equal(RealmNoteKeys::identifier, note.identifier)) == 1;
            }
            return false;
          });
        });
        while (delegate->calls == before) busyMs = std::max(busyMs, timeMs([&] { queue->runPending(); }));
      }));
      writes.push_back(writeMs);
      busy.push_back(busyMs);
    }
    return Delivery{median(totals), median(writes), *std::max_element(busy.begin(), busy.end())};
  };
  const Delivery save = saveToDelivery(false, Write::edit);
  const Delivery saveSearch = saveToDelivery(true, Write::edit);
  const Delivery insertSearch = saveToDelivery(true, Write::insert);
  const Delivery removeSearch = saveToDelivery(true, Write::remove);

  // Typing a 12-letter word into the search field, a letter every 150 ms: each keystroke asks
  // for a background fetch; the main thread is busy with the call itself and with taking
  // each delivered result. The longest of those per keystroke, and the time from the last
  // letter to its result.
  QString typed = longWordFrom(10000);
  while (typed.size() < 12) typed += maker.word(typed.size());
  typed = typed.left(12);
  double longestBusyMs = 0, lastResultMs = 0;
  {
    controller.setFilter(all, QString(), false, FetchedNotesController::TagFilter(), SortField::dateEdited,
                         SortDirection::descending);
    controller.performFetch();
    QElapsedTimer typing;
    bool delivered = false;
    for (int letter = 1; letter <= typed.size(); ++letter) {
      delivered = false;
      typing.start();
      double busy = timeMs([&] {
        controller.setFilter(all, typed.left(letter), false, FetchedNotesController::TagFilter(), SortField::dateEdited,
                             SortDirection::descending);
        controller.performFetchInBackground([&] { delivered = true; });
      });
      const bool last = letter == typed.size();
      while (last ? !delivered : typing.elapsed() < 150) {
        queue->waitForTask(5);
        busy = std::max(busy, timeMs([&] { queue->runPending(); }));
      }
      if (last) lastResultMs = double(typing.nsecsElapsed()) / 1e6;
      longestBusyMs = std::max(longestBusyMs, busy);
    }
    while (controller.isFetching()) queue->waitForTask(5);
    queue->runPending();
  }
  MainQueue::setInstance(previous);

  const double rawMs = median(raw);
  std::printf("%7d notes (built in %.1f s; %lld listed by the search, %lld by the raw scan)\n", count,
              buildMs / 1000, static_cast<long long>(listed), static_cast<long long>(rawHits));
  std::printf("  raw in-memory scan, two words   %9.2f ms\n", rawMs);
  std::printf("  first fetch (All, no search)    %9.2f ms   %6.2fx raw scan\n", median(fetches),
              median(fetches) / rawMs);
  const char* searchGoal = count >= 100000 ? "goal < 100 ms and < 0.10x raw" : count >= 10000 ? "goal < 5 ms" : "";
  std::printf("  re-fetch, two-word search       %9.2f ms   %6.2fx raw scan   %s (upper quartile %.2f ms)\n",
              median(searches), median(searches) / rawMs, searchGoal, upperQuartile(searches));
  std::printf("  re-fetch, two rare words        %9.2f ms   %6.2fx its raw scan (%.2f ms)   %s (upper quartile %.2f ms)\n",
              median(rareSearches), median(rareSearches) / median(rareRaw), median(rareRaw),
              count >= 100000 ? "goal < 30 ms" : "", upperQuartile(rareSearches));
  auto printDelivery = [&](const char* label, const Delivery& d) {
    std::printf("  %-31s %9.2f ms   (the write %.2f ms; main thread busy %.2f ms at most per delivery   goal < 16 ms)\n",
                label, d.totalMs, d.writeMs, d.busyMs);
  };
  printDelivery("save to delivered change", save);
  printDelivery("same, with the search in force", saveSearch);
  printDelivery("new note, with the search", insertSearch);
  printDelivery("deleted note, with the search", removeSearch);
  std::printf("  typing \"%s\": main thread busy  %9.2f ms at most per keystroke   goal < 16 ms (last result after %.1f ms)\n",
              qPrintable(typed), longestBusyMs, lastResultMs);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The benchmark's store password stays in this process.
  setDefaultSecretBackend(makeInMemorySecretBackend());
  for (int size : bench::sizesFromArguments(argc, argv, {1000, 10000, 100000}, {300})) run(size);
  return 0;
}
