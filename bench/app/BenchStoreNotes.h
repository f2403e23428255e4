#pragma once
// A store of `count` short notes for the application's benchmarks: each a title line "Note N"
// and some fourteen lines' worth of words, saved 500 to a request as the import saves them.

#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/Paperclips.h"
#include "store/SaveRequest.h"
#include "store/TagAssignmentLog.h"

#include <QString>

#include <memory>

namespace brimwald::bench {

inline bool fillStoreWithNotes(const QString& root, int count, const QString& password) {
  NoteManager store(root);
  if (!store.createDatabase(password)) return false;
  const QString words = QStringLiteral("the quick brown fox jumps over the lazy dog and keeps running far away ");
  for (int done = 0; done < count;) {
    SaveRequest request;
    for (int i = 0; i < 500 && done < count; ++i, ++done) {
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
