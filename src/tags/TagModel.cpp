/*
 * Brings names to NFC before comparing them; ordering compares the folded forms, so it ignores
 * case while equality does not.
 */
#include "tags/TagModel.h"

#include "store/NoteSearchIndex.h"

namespace brimwald {

QString normalizedTagName(const QString& name) { return name.normalized(QString::NormalizationForm_C); }

bool tagNamesEqual(const QString& a, const QString& b) {
  // Identical strings are settled without normalizing either one.
  return a == b || normalizedTagName(a) == normalizedTagName(b);
}

QString lowercasedTagName(const QString& name) { return search::fold(normalizedTagName(name)); }

int caseInsensitiveCompareTagNames(const QString& a, const QString& b) {
  return QString::compare(lowercasedTagName(a), lowercasedTagName(b), Qt::CaseSensitive);
}

}  // namespace brimwald
