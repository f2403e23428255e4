#pragma once
// One stored tag as the tag row and the tag browser show it, and how tag names compare.
//
// Names compare the same way everywhere a user sees tags (row, browser, migration): "the same
// name" means equal NFC forms; "ignoring case" folds the NFC forms with the store's own case
// folding (search::fold), so that "Straße"/"STRASSE" or a decomposed "é" agree with the note
// list's search. Any thread (pure functions).

#include <QString>

namespace brimwald {

struct TagModel {
  QString identifier;  // "Tag-" + UUID; the browser's favourite pseudo-tag uses "Favorite"
  QString name;
  bool isAssigned = false;
};

// The name in the form that exact comparisons use (NFC).
QString normalizedTagName(const QString& name);
// Exact equality of two names (their NFC forms).
bool tagNamesEqual(const QString& a, const QString& b);
// The name lower-cased for matching: NFC, then case-folded.
QString lowercasedTagName(const QString& name);
// <0, 0, >0 as a comes before, with or after b ignoring case.
int caseInsensitiveCompareTagNames(const QString& a, const QString& b);

}  // namespace brimwald
