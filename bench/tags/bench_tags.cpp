// The tag row's typing completion: one keystroke's work (the matching list and the inline
// completion, with the name test against the note's assigned tags) over 2,000 stored tags with
// 20 assigned, next to one plain pass over the folded names (goal: under 2 ms, at most 3x).
// Runs on a real store in a temporary folder; prints seconds per run and the ratio.

#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "kit/UserDefaults.h"
#include "store/CloudSyncRequest.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/SaveRequest.h"
#include "tags/TagAssignmentEdits.h"

#include "BenchSupport.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>

using namespace brimwald;

namespace {

using bench::secondsPerRun;

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  setDefaultSecretBackend(std::make_shared<InMemorySecretBackend>());
  setCloudSyncRequester([](CloudSyncPurpose) {});
  UserDefaults defaults(dir.path() + "/Brimwald.conf");
  NoteManager store(dir.path());
  if (!store.createDatabase("bench password")) {
    std::fprintf(stderr, "cannot create a store\n");
    return 1;
  }
  const QStringList words = {"Project", "home", "Reading", "travel", "Ideas", "work", "Garden", "recipes"};
  SaveRequest request;
  QStringList identifiers;
  for (int i = 0; i < 2000; ++i) {
    const QString id = newIdentifier(IdentifierPrefixes::tag);
    identifiers << id;
    request.append(SaveTransaction(SaveTransactionType::addTag, Tag(id, QString("%1 %2").arg(words[i % words.size()]).arg(i))));
  }
  if (!store.saveRequest(request)) {
    std::fprintf(stderr, "cannot store the tags\n");
    return 1;
  }
  TagAssignmentEdits edits(store, &defaults);
  auto log = std::make_shared<TagAssignmentLog>();
  for (int i = 0; i < 20; ++i) log->assignTag(identifiers[i * 97], "Note-1");
  edits.setAssignedTags(log);
  edits.reloadAllTags();

  const QStringList typed = {"w", "wo", "wor", "work", "work 1", "work 19", "zzz"};
  volatile int sink = 0;
  const double keystroke = secondsPerRun([&] {
    for (const QString& text : typed) {
      sink = sink + int(edits.matchingTagNames(text).size()) + int(edits.firstTagNameThatMatchesWithString(text).size());
    }
  }) / typed.size();

  QStringList folded;
  for (const TagModel& model : edits.allTags()) folded << lowercasedTagName(model.name);
  const double plain = secondsPerRun([&] {
    for (const QString& text : typed) {
      int hits = 0;
      for (const QString& name : folded) hits += name.contains(text) ? 1 : 0;
      sink = sink + hits;
    }
  }) / typed.size();

  std::printf("keystroke (completion and name test), 2000 tags, 20 assigned: %.6f s\n", keystroke);
  std::printf("plain pass over the folded names:                            %.6f s\n", plain);
  std::printf("ratio: %.2f (goal: at most 3); goal under 0.002 s: %s\n", keystroke / plain,
              keystroke < 0.002 ? "met" : "missed");
  return 0;
}
