#pragma once
// Names that come from outside the application: attachment and dropped file names, the files
// of an imported package, the names export gives files and folders.
//
// Such a name is shown in lists, alerts and file managers. Control characters (a newline would
// break it into lines, a carriage return could hide its start) and the bidirectional embeddings,
// overrides and isolates (U+202A-202E, U+2066-2069: "txt.exe" shown as "exe.txt") are dropped;
// everything else of the visible name stays as it was.
//
// Pure functions; any thread.

#include <QString>

namespace brimwald {

// True for a character that cleanedOutsideName drops.
bool isHiddenNameCharacter(char32_t c);

// The name without control characters (C0, DEL, C1) and without bidirectional embeddings,
// overrides and isolates.
QString cleanedOutsideName(const QString& name);

}  // namespace brimwald
