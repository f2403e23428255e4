// NoteManager: the default records of a new store (settings, special folders, welcome notes).
#include "store/NoteManager.h"

namespace brimwald {

// The special folders and welcome notes are made through save requests, which build on this
// layer; until they exist a new store starts with its blob password only.
void NoteManager::createDefaultRecords() {}

}  // namespace brimwald
