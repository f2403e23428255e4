#pragma once
// Identifiers of stored objects: a kind prefix and an upper-case UUID, or one of the
// fixed identifiers that every installation makes itself.

#include "store/StoreObjects.h"

#include <QString>
#include <optional>

namespace brimwald {

namespace IdentifierPrefixes {
inline constexpr const char* attachment = "Attachment-";
inline constexpr const char* content = "Content-";
inline constexpr const char* folder = "Folder-";
inline constexpr const char* note = "Note-";
inline constexpr const char* purse = "Purse-";
inline constexpr const char* tag = "Tag-";
inline constexpr const char* tagAssignment = "TagAssignment-";
}  // namespace IdentifierPrefixes

namespace HardcodedFolderIdentifiers {
inline constexpr const char* all = "ALL-840D1DFE-A94C-423F-AE56-16552475B1C3";
inline constexpr const char* unfiled = "UNFILED-840D1DFE-A94C-423F-AE56-16552475B1C3";
inline constexpr const char* trash = "TRASH-840D1DFE-A94C-423F-AE56-16552475B1C3";
}  // namespace HardcodedFolderIdentifiers
namespace HardcodedNoteIdentifiers {
inline constexpr const char* welcome = "Note-Welcome-A94C-423F-AE56-16552475B1C3";
inline constexpr const char* welcomeBenefits = "Note-WelcomeBenefits-A94C-423F-AE56-16552475B1C3";
}  // namespace HardcodedNoteIdentifiers
namespace HardcodedContentIdentifiers {
inline constexpr const char* welcome = "Content-Welcome-A94C-423F-AE56-16552475B1C3";
inline constexpr const char* welcomeBenefits = "Content-WelcomeBenefits-A94C-423F-AE56-16552475B1C3";
}  // namespace HardcodedContentIdentifiers
namespace HardcodedPurseIdentifiers {
inline constexpr const char* blobPassword = "Purse-BlobPassword";
}  // namespace HardcodedPurseIdentifiers

// The longest identifier isSafeIdentifier accepts.
inline constexpr int kMaxIdentifierLength = 128;

// The prefix of a kind that has one (change and setting have none).
std::optional<QString> identifierPrefix(RecordType kind);
// prefix + a fresh UUID in upper case (36 characters).
QString newIdentifier(const char* prefix);

// The kind that the name's prefix tells (case-sensitive), or absent. Never change or setting.
std::optional<RecordType> recordTypeForRecordName(const QString& recordName);
bool isHardcodedNoteIdentifier(const QString& identifier);
bool isHardcodedFolderIdentifier(const QString& identifier);
bool isHardcodedContentIdentifier(const QString& identifier);

// True when the identifier may name a file or a row of the given kind: it begins with the
// kind's prefix (with something after it) or is one of that kind's fixed identifiers, holds
// only ASCII letters, digits and hyphens, and has at most kMaxIdentifierLength characters.
// Anything coming from outside (server records, pasteboards) must pass this before it
// becomes a file name.
bool isSafeIdentifier(RecordType kind, const QString& identifier);

}  // namespace brimwald
