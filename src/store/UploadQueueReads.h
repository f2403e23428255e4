#pragma once
// Reads of the upload queue for the push, which sends it a batch at a time: the rows of one
// kind of change, the first ones only when the batch needs no more, and how many there are,
// so that a batch does not read the whole queue (which grows with the store). Implemented
// in UploadQueue.cpp; read on the caller's thread with the caller's NoteManager.

#include <optional>
#include <vector>

#include "store/NoteManager.h"

namespace brimwald {

// The Change rows of one type (added, updated or deleted), locked ones included, in the
// order of allChanges (recordType ascending, then natural order); only the first `limit`
// when one is given. Failed while the store is closed or when the read fails.
StoreRead<std::vector<Change>> changesOfType(NoteManager& store, ChangeType type,
                                             std::optional<qint64> limit = std::nullopt);
// The Change rows of one type whose identifiers are in the list, in the same order; failed
// while closed or on a read error.
StoreRead<std::vector<Change>> changesOfTypeFor(NoteManager& store, ChangeType type, const QStringList& identifiers);
// The saves (added or updated rows, locked ones included) whose identifiers are in the list,
// in the same order; failed while closed or on a read error.
StoreRead<std::vector<Change>> savesFor(NoteManager& store, const QStringList& identifiers);
// The number of Change rows of the type; failed while closed or on a read error. It walks every
// row of the type: the push asks for it only while the sync log writes it.
StoreRead<qint64> changeCountOfType(NoteManager& store, ChangeType type);

}  // namespace brimwald
