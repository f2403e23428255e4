#pragma once
// Finding a stored tag by its name, ignoring case, the way a user reads names: "Work", "work"
// and "WORK" are one name, and so are "Straße" and "STRASSE" (full Unicode case folding, after
// bringing both names to the same normalisation form). SQLite's NOCASE folds only ASCII and
// Predicate::contains matches parts of names, so neither serves here.
//
// The name never becomes part of any SQL: the stored names are read and compared here.
// Main thread (or the thread that owns the NoteManager instance).

#include "store/NoteManager.h"

#include <QString>
#include <optional>

namespace brimwald {

// The name as compared: NFC, then case-folded.
QString foldedTagName(const QString& name);

// The first Tag row, in the store's own order (row handle), whose name equals name ignoring
// case; absent when none does or no store is open.
std::optional<Tag> tagWithNameIgnoringCase(NoteManager& notes, const QString& name);

}  // namespace brimwald
