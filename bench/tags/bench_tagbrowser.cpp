// Opening the tag browser: 500 stored tags over 10,000 notes carrying 3 tags each. Prints the
// median time to build the browser's models (tags, the log check, every tag's count), the store
// statements one opening runs, the same for a count refresh after a store notification, and the
// whole browser with its item views (offscreen). Beside them, the former way of counting (one
// query per tag) for comparison. Goal: one count query per opening, under 50 ms.

#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "kit/UserDefaults.h"
#include "store/CloudSyncRequest.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/ObjectStore.h"
#include "store/SaveRequest.h"
#include "tags/TagBrowserModel.h"
#include "tags/TagViewController.h"

#include <sqlcipher/sqlite3.h>

#include <QApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace brimwald;

namespace {

constexpr int kTags = 500;
constexpr int kNotes = 10'000;
constexpr int kTagsPerNote = 3;
constexpr int kRuns = 15;

// Counts the statements the store's main connection starts.
int statementsRun = 0;
int countStatement(unsigned, void*, void*, void* sql) {
  // Statements run inside triggers come as comments ("-- ..."): not a query of their own.
  const char* text = static_cast<const char*>(sql);
  if (!(text && text[0] == '-' && text[1] == '-')) ++statementsRun;
  return 0;
}

template <typename F>
double medianSeconds(F&& f) {
  using clock = std::chrono::steady_clock;
  std::vector<double> runs;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = clock::now();
    f();
    runs.push_back(std::chrono::duration<double>(clock::now() - start).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

template <typename F>
int statementsOf(F&& f) {
  statementsRun = 0;
  f();
  return statementsRun;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QTemporaryDir dir;
  setDefaultSecretBackend(std::make_shared<InMemorySecretBackend>());
  setCloudSyncRequester([](CloudSyncPurpose) {});
  UserDefaults defaults(dir.path() + "/Brimwald.conf");
  NoteManager store(dir.path());
  if (!store.createDatabase("bench password")) {
    std::fprintf(stderr, "cannot create a store\n");
    return 1;
  }

  QStringList tags;
  const QStringList words = {"Project", "home", "Reading", "travel", "Ideas", "work", "Garden", "recipes"};
  QString firstNote;
  const bool filled = store.write([&](db::Connection& connection) {
    for (int i = 0; i < kTags; ++i) {
      Tag tag(newIdentifier(IdentifierPrefixes::tag), QString("%1 %2").arg(words[i % words.size()]).arg(i));
      if (!objects::insert(connection, tag)) return false;
      tags << tag.identifier;
    }
    for (int n = 0; n < kNotes; ++n) {
      Note note(newIdentifier(IdentifierPrefixes::note), QString("Note %1").arg(n), 700'000'000.0 + n,
                700'000'000.0 + n, "Europe/Paris", HardcodedFolderIdentifiers::unfiled, QString("Note %1").arg(n),
                false, 0, 0);
      if (!objects::insert(connection, note)) return false;
      if (firstNote.isEmpty()) firstNote = note.identifier;
      for (int k = 0; k < kTagsPerNote; ++k) {
        TagAssignment row(newIdentifier(IdentifierPrefixes::tagAssignment), tags[(n * 7 + k * 131) % kTags],
                          note.identifier);
        if (!objects::insert(connection, row)) return false;
      }
    }
    return true;
  });
  if (!filled) {
    std::fprintf(stderr, "cannot fill the store\n");
    return 1;
  }
  sqlite3_trace_v2(store.connection()->handle(), SQLITE_TRACE_STMT, &countStatement, nullptr);

  // The editor's log of the first note: its three tags.
  auto log = std::make_shared<TagAssignmentLog>();
  for (const TagAssignment& row : store.tagAssignmentsForNote(firstNote)) {
    log->_entries.push_back({row.identifier, row.tagIdentifier, firstNote, TagAssignmentStatus::alreadyAssigned});
  }
  const auto openModel = [&] {
    TagBrowserModel model(store, &defaults);
    model.representedNoteIdentifier = firstNote;
    model.currentTagAssignmentLog = log;
    model.processChangesAtClose = true;
    model.load();
    return model.tagModels().size();
  };
  TagBrowserModel refreshed(store, &defaults);
  refreshed.load();

  std::printf("tag browser: %d tags, %d notes, %d assignments\n", kTags, kNotes, kNotes * kTagsPerNote);
  const int openStatements = statementsOf(openModel);
  std::printf("  open (models):          %8.3f ms median, %d store statements\n", medianSeconds(openModel) * 1e3,
              openStatements);
  const auto refresh = [&] { refreshed.refreshCounts(); };
  const int refreshStatements = statementsOf(refresh);
  std::printf("  counts after a change:  %8.3f ms median, %d store statements\n", medianSeconds(refresh) * 1e3,
              refreshStatements);
  const auto perTag = [&] {
    qint64 sum = 0;
    for (const QString& tag : tags) sum += store.tagAssignmentCountForTag(tag);
    return sum;
  };
  const int perTagStatements = statementsOf(perTag);
  std::printf("  (one count per tag:     %8.3f ms median, %d store statements)\n", medianSeconds(perTag) * 1e3,
              perTagStatements);
  const auto openWidget = [&] {
    TagViewController browser(store, &defaults);
    browser.model().representedNoteIdentifier = firstNote;
    browser.model().currentTagAssignmentLog = log;
    browser.model().processChangesAtClose = true;
    browser.load();
    browser.close();
  };
  std::printf("  open (with item views): %8.3f ms median\n", medianSeconds(openWidget) * 1e3);
  std::printf("  goal: 1 count query per opening, under 50 ms: %s\n",
              openStatements <= 3 && medianSeconds(openModel) < 0.050 ? "met" : "missed");
  return 0;
}
