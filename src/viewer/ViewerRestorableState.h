#pragma once
// What a viewer window keeps for the next launch: the list's sort and search, the sidebar's
// expanded and selected folders, the selected notes, which view holds the keyboard focus and
// where the splits between sidebar, list and editor lie.
// WindowController writes and reads the map (encodeRestorableStateWithCoder /
// restoreStateWithCoder); the application's RestorationStore keeps it per window, beside the
// store, in a file that is NOT encrypted.
//
// State map (values: integers, strings, lists of strings), keys in the order they are written:
//
//   key                          kind          value
//   "selectedSortField"          integer       0 date created, 1 date edited, 2 title
//   "selectedSortDirection"      integer       100 ascending, 101 descending
//   "expandedFolderIdentifiers"  string list   expanded folders, depth first, parents first
//   "selectedFolderIdentifier"   string        absent when no folder is selected
//   "selectedSearchField"        integer       0 all fields, 1 title
//   "selectedSearchType"         integer       100 basic, 101 advanced
//   "searchQuery"                string        the search text, sealed (below); absent when it
//                                              cannot be sealed
//   "selectedNoteRanges"         string list   the selected notes as runs of adjacent rows, in
//                                              list order: per run the identifiers of its first
//                                              and its last note (one note: the same twice); a
//                                              lone last identifier is a run of one
//   "firstResponder"             integer       0 sidebar, 1 search field, 2 list, 3 note text
//   "sourceListWidth"            integer       the sidebar's width in pixels; absent while the
//                                              sidebar is hidden
//   "noteListWidth"              integer       the note list's width in pixels
//
// A width is used only from 1 to kMaximumRestoredSplitWidth; the panes' own minimum widths
// still hold, and the editor takes what is left (also when the window is resized).
//
// "searchQuery" holds text the user typed, so it never goes into the file in clear: an empty
// text is "" (nothing to hide); any other is Base64 of an encrypted container
// (crypto/EncryptedContainer.h) of the text's UTF-8 bytes, sealed with the store's blob
// password. Without a blob password (store not open) the key is left out. Sealing costs two key
// derivations, so it runs only when the state is written (at quit), never per keystroke.
// Restoring runs after the unlock; a value that does not open restores no search.
//
// Written before "selectedNoteRanges" (still read when that key is missing or empty):
//   "selectedNoteIdentifiers"    string list   every selected note, in list order
//
// Reading: a missing integer reads 0; a value of another kind counts as missing. Never change
// the meaning of these keys; add new ones instead.
//
// Any thread; pure functions.

#include <QString>
#include <QVariantMap>
#include <optional>

namespace brimwald {

namespace ViewerRestorationKeys {
inline constexpr const char* selectedSortField = "selectedSortField";
inline constexpr const char* selectedSortDirection = "selectedSortDirection";
inline constexpr const char* expandedFolderIdentifiers = "expandedFolderIdentifiers";
inline constexpr const char* selectedFolderIdentifier = "selectedFolderIdentifier";
inline constexpr const char* selectedSearchField = "selectedSearchField";
inline constexpr const char* selectedSearchType = "selectedSearchType";
inline constexpr const char* searchQuery = "searchQuery";
inline constexpr const char* selectedNoteRanges = "selectedNoteRanges";
inline constexpr const char* selectedNoteIdentifiers = "selectedNoteIdentifiers";  // read only
inline constexpr const char* firstResponder = "firstResponder";
inline constexpr const char* sourceListWidth = "sourceListWidth";
inline constexpr const char* noteListWidth = "noteListWidth";
}  // namespace ViewerRestorationKeys

inline constexpr qint64 kMaximumRestoredSplitWidth = 10000;

// The stored form of a search text; absent when a non-empty text cannot be sealed (no blob
// password).
std::optional<QString> sealedSearchQuery(const QString& query, const QString& blobPassword);
// The search text of a stored value; absent when it does not open with the password.
std::optional<QString> openedSearchQuery(const QString& stored, const QString& blobPassword);

// An integer value of the map: 0 when missing or of another kind.
qint64 restorableInteger(const QVariantMap& state, const char* key);
// A string value, or absent when missing or of another kind.
std::optional<QString> restorableString(const QVariantMap& state, const char* key);
// A list of strings, or absent when missing or of another kind.
std::optional<QStringList> restorableStringList(const QVariantMap& state, const char* key);

}  // namespace brimwald
