#pragma once
// Where dropped and pasted files come from and where they belong, handed with
// "NoteViewController_AddMedia" (key "DropOrigin") from the text view's drop handler to the
// editor's attachment import.
//
// A drop belongs to the note it was made on, however long its files take to arrive: the
// editor hands out one NoteDropTarget per attachment list it shows (its attachments
// generation) and fills in the stored note's identifier when a new note is first saved. The
// import adds the files to the editor's list while the editor still shows that note, else
// stores them with that note, else (a note never stored, or gone since) tells the user that
// nothing was attached.
//
// Files the drop wrote itself (a picture turned into a JPEG, promised files) are in a private
// folder that stays while anyone holds the origin and goes with the last holder: the drop
// handler until it posts, then the import until its files are read.
//
// Main thread only.

#include "foundation/PrivateTemporaryFolder.h"

#include <QMetaType>
#include <QString>
#include <memory>
#include <optional>

namespace brimwald {

struct NoteDropTarget {
  quint64 attachmentsGeneration = 0;
  // The stored note; none while the editor shows a note not stored yet.
  std::optional<QString> noteIdentifier;
};

struct DropOrigin {
  std::shared_ptr<NoteDropTarget> target;  // none: the text view belongs to no editor
  std::shared_ptr<PrivateTemporaryFolder> folder;  // none: the user's own files
};

inline constexpr const char* kDropOriginKey = "DropOrigin";

}  // namespace brimwald

Q_DECLARE_METATYPE(brimwald::DropOrigin)
