// Writes the store of tests/store/fixtures/store-v1: a new store (with its welcome notes) and
// five notes of various lengths saved as the editor saves them, closed as the application
// quits. The fixture was written by the code of its time, whose store format is version 1
// (every search text kept as it is); the upgrade tests open copies of it. Running this program
// now writes a store of the current format.
//
//   store_fixture_writer <empty root folder> <password>

#include <QCoreApplication>
#include <QFile>
#include <cstdio>

#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "richtext/AttributedString.h"
#include "store/NoteManager.h"
#include "store/NoteTextSnapshot.h"
#include "store/ShareStore.h"

using namespace brimwald;

namespace {

// Words in a fixed order (a linear congruential generator), lines of about ten words.
QString prose(int bytes, quint32 seed) {
  static const char* const words[] = {"river",  "lantern", "copper", "meadow", "quiet",  "harbour", "thistle",
                                      "ember",  "orchard", "signal", "velvet", "granite", "whisper", "tide",
                                      "bramble", "compass", "ledger", "saffron", "pebble", "juniper", "aurora"};
  QString out;
  int inLine = 0;
  while (out.toUtf8().size() < bytes) {
    seed = seed * 1664525u + 1013904223u;
    out += QLatin1String(words[(seed >> 16) % (sizeof(words) / sizeof(words[0]))]);
    out += ++inLine % 10 == 0 ? QStringLiteral("\n") : QStringLiteral(" ");
  }
  return out;
}

struct FixtureNote {
  const char* identifier;
  QString text;
};

bool save(NoteManager& store, const FixtureNote& fixture, double edited) {
  const auto snapshot = noteTextSnapshot(AttributedString(fixture.text));
  if (!snapshot) return false;
  Note note(QString::fromLatin1(fixture.identifier), snapshot->summary, edited - 100, edited,
            QStringLiteral("Europe/Zurich"), QString::fromLatin1(HardcodedFolderIdentifiers::unfiled),
            snapshot->searchable, false, 0, 0);
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::addNotePackage,
                                 std::make_shared<NotePackage>(note, std::nullopt, snapshot->rtfdData,
                                                               std::make_shared<Paperclips>(),
                                                               std::make_shared<TagAssignmentLog>())));
  return store.saveRequest(request);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3) return 64;
  setDefaultSecretBackend(std::make_shared<InMemorySecretBackend>());
  const QString root = QString::fromLocal8Bit(argv[1]);
  const std::vector<FixtureNote> notes = {
      {"Note-F1C57000-0000-4000-8000-000000000001",
       QStringLiteral("Trip notes\n") + prose(2500, 1) + QStringLiteral("\nGr\u00fc\u00dfe aus Z\u00fcrich, \u6771\u4eac \U0001F642\n") +
           prose(3000, 2) + QStringLiteral(" quokka at the end")},
      {"Note-F1C57000-0000-4000-8000-000000000002", QStringLiteral("Reading list\n") + prose(1500, 3)},
      {"Note-F1C57000-0000-4000-8000-000000000003", QStringLiteral("Shopping\nmilk\neggs\nsaffron buns")},
      {"Note-F1C57000-0000-4000-8000-000000000004",
       QStringLiteral("Long draft\n") + prose(12000, 4) + QStringLiteral("\nwombat closes the draft")},
      {"Note-F1C57000-0000-4000-8000-000000000005", QStringLiteral("Minutes\n") + prose(3500, 5)},
  };
  {
    NoteManager store(root);
    if (!store.createDatabase(QString::fromLocal8Bit(argv[2]))) return 2;
    double edited = 700000000;
    for (const FixtureNote& note : notes) {
      if (!save(store, note, edited += 60)) return 3;
    }
    ShareStore::flushFolderExports();
    store.close();
  }
  // An empty log and its index are no part of the fixture.
  const QString database = NoteManager(root).realmStoreURL();
  for (const QString& path : {database + QStringLiteral("-wal"), database + QStringLiteral("-shm")}) {
    if (QFile::exists(path) && QFile(path).size() == 0) QFile::remove(path);
  }
  std::printf("wrote %s\n", qPrintable(root));
  return 0;
}
