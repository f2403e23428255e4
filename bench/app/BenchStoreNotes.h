#pragma once
// A store of `count` notes for the application's benchmarks, saved 500 to a request as the
// import saves them. Two kinds of body:
//   - short (bodyBytes 0): a title line "Note N" and some fourteen lines' worth of the same
//     few words, stored as plain text (the launch and first-titles benchmarks);
//   - English-like (bodyBytes > 0): about that many bytes of text of a realistic vocabulary
//     (EnglishLikeText.h), different for every note, made into its stored form as the editor
//     saves it (body, search text, preview).

#include "EnglishLikeText.h"
#include "store/BenchNoteSaves.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/Paperclips.h"
#include "store/SaveRequest.h"
#include "store/TagAssignmentLog.h"

#include <QString>

#include <memory>
#include <random>

namespace brimwald::bench {

inline bool fillStoreWithNotes(const QString& root, int count, const QString& password, int bodyBytes = 0) {
  NoteManager store(root);
  if (!store.createDatabase(password)) return false;
  const QString words = QStringLiteral("the quick brown fox jumps over the lazy dog and keeps running far away ");
  std::mt19937 random(11);
  for (int done = 0; done < count;) {
    SaveRequest request;
    for (int i = 0; i < 500 && done < count; ++i, ++done) {
      if (bodyBytes > 0) {
        auto save = textNoteSave(noteText(bodyBytes, random));
        if (!save) return false;
        request.append(std::move(save->transaction));
        continue;
      }
      Note note;
      note.identifier = newIdentifier(IdentifierPrefixes::note);
      note.folderIdentifier = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
      note.searchable = QStringLiteral("Note %1\n").arg(done) + words.repeated(14);
      note.summary = note.searchable.left(200);
      request.append(SaveTransaction(SaveTransactionType::addNotePackage,
                                     std::make_shared<NotePackage>(note, std::nullopt, note.searchable.toUtf8(),
                                                                   std::make_shared<Paperclips>(),
                                                                   std::make_shared<TagAssignmentLog>())));
    }
    if (!store.saveRequest(request)) return false;
  }
  store.close();  // as the application's quit leaves it
  return true;
}

}  // namespace brimwald::bench
