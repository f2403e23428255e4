#pragma once

// A new note made from plain text as the editor saves it (body, search text, preview), as one
// transaction of a save request: the bulk-save benchmarks fill their stores with these.

#include <QString>
#include <memory>
#include <optional>

#include "richtext/AttributedString.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/NoteTextSnapshot.h"

namespace brimwald::bench {

struct TextNoteSave {
  SaveTransaction transaction;
  QString searchable;
};

// Null when the text cannot be made into its stored form.
inline std::optional<TextNoteSave> textNoteSave(const QString& text) {
  const auto snapshot = noteTextSnapshot(AttributedString(text));
  if (!snapshot) return std::nullopt;
  Note note;
  note.identifier = newIdentifier(IdentifierPrefixes::note);
  note.folderIdentifier = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
  note.searchable = snapshot->searchable;
  note.summary = snapshot->summary;
  note.timeZoneIdentifier = QStringLiteral("Europe/Berlin");
  return TextNoteSave{SaveTransaction(SaveTransactionType::addNotePackage,
                                      std::make_shared<NotePackage>(note, std::nullopt, snapshot->rtfdData,
                                                                    std::make_shared<Paperclips>(),
                                                                    std::make_shared<TagAssignmentLog>())),
                      snapshot->searchable};
}

}  // namespace brimwald::bench
