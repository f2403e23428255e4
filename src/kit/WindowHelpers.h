#pragma once
// Shared helpers for windows: default window sizes, the window identifiers that restoration
// keeps, the title of a note taken from its first line and file names made safe for the file
// system. No state; main thread (the size functions read the primary screen).

#include "richtext/AttributedString.h"

#include <QSizeF>
#include <QString>

namespace brimwald {

// Window identifiers, also used to restore the windows: the prefix followed by
// a new UUID string (viewer, new note), the note identifier (note) or nothing (preferences).
inline const QString viewerWindowIdentifierPrefix = QStringLiteral("ViewerWindow:");
inline const QString noteWindowIdentifierPrefix = QStringLiteral("NoteWindow:");
inline const QString newNoteWindowIdentifierPrefix = QStringLiteral("NewNoteWindow:");
inline const QString preferencesWindowIdentifierPrefix = QStringLiteral("PreferencesWindow:");

// 75 % of the primary screen's available area, at least 800 x 500 points.
QSizeF defaultViewerWindowSize();
QSizeF defaultViewerWindowSize(const QSizeF& visibleFrame);
// 30 % of it, at least 500 x 300. Without a screen both give their minimum size.
QSizeF defaultNoteWindowSize();
QSizeF defaultNoteWindowSize(const QSizeF& visibleFrame);

// The note identifier inside a note window's identifier ("NoteWindow:<id>"), else "".
QString noteIdentifierFromWindowIdentifier(const QString& windowIdentifier);

// The first line of a note among its first 1024 characters (UTF-16 units): tabs become
// spaces, at most 257 characters are kept (never half a surrogate pair), and spaces and tabs
// at both ends are trimmed. "" for an empty text or an empty first line.
QString titleFromFirstLine(const AttributedString& text);
QString titleFromFirstLine(const QString& text);

// Replaces each of / \ ? % * | " < > by "-"; nothing else changes (colons, emoji and any
// length stay). Tested per user-perceived character: "/" joined by a combining mark stays.
QString sanitizedFilename(const QString& name);

}  // namespace brimwald
