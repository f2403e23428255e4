/*
 * Makes, recognises and checks the identifiers of stored objects. One table pairs prefixes with
 * kinds and is read both ways: from kind to prefix and from a name to its kind. The check for
 * outside identifiers bounds the length and the characters first, then lets fixed folder names
 * through, and last asks the table in both directions. Nothing here keeps changing state, so calls
 * need no order.
 */
#include "store/Identifiers.h"

#include <QUuid>
#include <array>
#include <utility>

namespace brimwald {

namespace {

// In the order in which record names are tested.
const std::array<std::pair<const char*, RecordType>, 7> kPrefixes = {{
    {IdentifierPrefixes::attachment, RecordType::attachment},
    {IdentifierPrefixes::content, RecordType::content},
    {IdentifierPrefixes::folder, RecordType::folder},
    {IdentifierPrefixes::note, RecordType::note},
    {IdentifierPrefixes::purse, RecordType::purse},
    {IdentifierPrefixes::tag, RecordType::tag},
    {IdentifierPrefixes::tagAssignment, RecordType::tagAssignment},
}};

template <size_t N>
bool equalsAny(const QString& identifier, const std::array<const char*, N>& set) {
  for (const char* fixed : set) {
    if (identifier == QLatin1String(fixed)) return true;
  }
  return false;
}

const std::array<const char*, 2> kNoteSet = {HardcodedNoteIdentifiers::welcome,
                                             HardcodedNoteIdentifiers::welcomeBenefits};
const std::array<const char*, 3> kFolderSet = {HardcodedFolderIdentifiers::all, HardcodedFolderIdentifiers::unfiled,
                                               HardcodedFolderIdentifiers::trash};
const std::array<const char*, 2> kContentSet = {HardcodedContentIdentifiers::welcome,
                                                HardcodedContentIdentifiers::welcomeBenefits};

// Only ASCII counts, so accented letters and other scripts' digits are refused. Slashes, dots and
// spaces are outside the set too, which keeps path steps out of a name used for a file.
bool isSafeCharacter(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-';
}

}  // namespace

std::optional<QString> identifierPrefix(RecordType kind) {
  for (const auto& [prefix, type] : kPrefixes) {
    if (type == kind) return QString::fromLatin1(prefix);
  }
  return std::nullopt;
}

// The UUID text comes in lower case, and NoteIdentifierList packs only upper-case digits, hence
// toUpper. With "Note-" the result has 5 + 36 = 41 characters. The prefix is used unchecked.
QString newIdentifier(const char* prefix) {
  return QString::fromLatin1(prefix) + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// At most one prefix can match, since each has its single hyphen at its end: "TagAssignment-1"
// does not start with "Tag-". A new prefix that began with another one would make the table's
// order matter.
std::optional<RecordType> recordTypeForRecordName(const QString& recordName) {
  for (const auto& [prefix, type] : kPrefixes) {
    if (recordName.startsWith(QLatin1String(prefix), Qt::CaseSensitive)) return type;
  }
  return std::nullopt;
}

bool isHardcodedNoteIdentifier(const QString& identifier) { return equalsAny(identifier, kNoteSet); }
bool isHardcodedFolderIdentifier(const QString& identifier) { return equalsAny(identifier, kFolderSet); }
bool isHardcodedContentIdentifier(const QString& identifier) { return equalsAny(identifier, kContentSet); }

bool isSafeIdentifier(RecordType kind, const QString& identifier) {
  if (identifier.isEmpty() || identifier.size() > kMaxIdentifierLength) return false;
  for (QChar c : identifier) {
    if (!isSafeCharacter(c)) return false;
  }
  // The fixed folder names begin with ALL-, UNFILED- or TRASH-, so the prefix test below would
  // refuse them. The fixed note and content names carry their kind's prefix and need no such
  // exception.
  if (kind == RecordType::folder && isHardcodedFolderIdentifier(identifier)) return true;
  const auto prefix = identifierPrefix(kind);
  if (!prefix) return false;
  // The tag prefix must not accept a tag-assignment identifier or the other way round:
  // the kind read back from the name has to be the kind asked for.
  return identifier.size() > prefix->size() && recordTypeForRecordName(identifier) == kind;
}

}  // namespace brimwald
