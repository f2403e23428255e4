#pragma once
// The nine kinds of object that the note store keeps, their enumerations and the
// constant sets that name their stored fields in queries.
//
// Objects are plain values. One read from the store carries its row handle (`rowId`,
// the store's natural order); one made here is detached (`rowId` 0) until a write adds it.
// Dates are seconds since 2001-01-01 00:00 UTC.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <optional>

namespace brimwald {

enum class FolderType : qint64 { all = 0, unfiled = 100, smart = 200, regular = 300, trash = 400 };
enum class ChangeRecordType : qint64 {
  content = 100,
  attachment = 200,
  tagAssignment = 300,
  tag = 400,
  note = 500,
  folder = 600,
  purse = 700
};
enum class ChangeType : qint64 { added = 100, deleted = 200, updated = 300 };
// The kinds of stored object; never stored itself.
enum class RecordType { attachment, change, content, folder, note, setting, purse, tag, tagAssignment };
enum class SortField : qint64 { dateCreated = 0, dateEdited = 1, summary = 2 };
enum class SortDirection : qint64 { ascending = 100, descending = 101 };

std::optional<FolderType> folderTypeFromCode(qint64 code);
std::optional<ChangeRecordType> changeRecordTypeFromCode(qint64 code);
std::optional<ChangeType> changeTypeFromCode(qint64 code);
std::optional<SortField> sortFieldFromCode(qint64 code);
std::optional<SortDirection> sortDirectionFromCode(qint64 code);

// Now, in seconds since 2001-01-01 00:00:00 UTC (foundation/ReferenceDate.h converts).
double referenceTimeNow();

struct Note {
  qint64 rowId = 0;
  QString identifier;
  QString folderIdentifier;
  QString summary;
  QString searchable;
  double dateCreated = referenceTimeNow();
  double dateEdited = dateCreated;
  QString timeZoneIdentifier;
  bool favorite = false;
  double latitude = 0;
  double longitude = 0;
  std::optional<QByteArray> cloudMetadata;

  Note() = default;
  Note(QString identifier, QString summary, double dateCreated, double dateEdited, QString timeZoneIdentifier,
       QString folderIdentifier, QString searchable, bool favorite, double latitude, double longitude,
       std::optional<QByteArray> cloudMetadata = std::nullopt);
  // Every field of the source but its identifier and cloudMetadata; a new, detached object.
  static Note copyFromNote(const Note& source, const QString& newIdentifier);
  bool operator==(const Note&) const = default;
};

struct Folder {
  qint64 rowId = 0;
  QString identifier;
  QString name;
  std::optional<QString> parentIdentifier;  // absent: top level ("" is a different value)
  qint64 type = static_cast<qint64>(FolderType::regular);
  std::optional<QByteArray> cloudMetadata;

  Folder() = default;
  Folder(QString identifier, QString name, std::optional<QString> parentIdentifier, FolderType type,
         std::optional<QByteArray> cloudMetadata = std::nullopt);
  bool operator==(const Folder&) const = default;
};

struct Tag {
  qint64 rowId = 0;
  QString identifier;
  QString name;
  std::optional<QByteArray> cloudMetadata;

  Tag() = default;
  Tag(QString identifier, QString name, std::optional<QByteArray> cloudMetadata = std::nullopt);
  bool operator==(const Tag&) const = default;
};

struct TagAssignment {
  qint64 rowId = 0;
  QString identifier;
  QString tagIdentifier;
  QString noteIdentifier;
  std::optional<QByteArray> cloudMetadata;

  TagAssignment() = default;
  TagAssignment(QString identifier, QString tagIdentifier, QString noteIdentifier,
                std::optional<QByteArray> cloudMetadata = std::nullopt);
  bool operator==(const TagAssignment&) const = default;
};

struct Attachment {
  qint64 rowId = 0;
  QString identifier;
  QString noteIdentifier;
  QString filename;
  QString type;
  std::optional<QByteArray> cloudMetadata;
  // Never stored: the server's asset bytes while a received record is applied.
  std::optional<QByteArray> cloudBlob;
  std::optional<QByteArray> cloudThumbnail;
  std::optional<QByteArray> cloudThumbnailLarge;

  Attachment() = default;
  Attachment(QString identifier, QString noteIdentifier, QString filename, QString type,
             std::optional<QByteArray> cloudMetadata = std::nullopt);
  bool operator==(const Attachment&) const = default;
};

struct Content {
  qint64 rowId = 0;
  QString identifier;
  QString noteIdentifier;
  std::optional<QByteArray> cloudMetadata;
  std::optional<QByteArray> cloudBlob;  // never stored

  Content() = default;
  Content(QString identifier, QString noteIdentifier, std::optional<QByteArray> cloudMetadata = std::nullopt);
  bool operator==(const Content&) const = default;
};

struct Purse {
  qint64 rowId = 0;
  QString identifier;
  QString value;
  std::optional<QByteArray> cloudMetadata;

  Purse() = default;
  Purse(QString identifier, QString value, std::optional<QByteArray> cloudMetadata = std::nullopt);
  bool operator==(const Purse&) const = default;
};

struct Setting {
  qint64 rowId = 0;
  QString theKey;
  QString theValue;

  Setting() = default;
  Setting(QString key, QString value);
  bool operator==(const Setting&) const = default;
};

// One upload-queue entry. No primary key: several rows may name one object, and the
// rows keep their natural (insertion) order.
struct Change {
  qint64 rowId = 0;
  QString identifier;
  qint64 recordType = static_cast<qint64>(ChangeRecordType::attachment);
  qint64 type = static_cast<qint64>(ChangeType::added);
  bool locked = false;

  Change() = default;
  Change(QString identifier, ChangeRecordType recordType, ChangeType type, bool locked);
  bool operator==(const Change&) const = default;
};

// Stored field names. Every query, sort and index names a field through these.
namespace RealmNoteKeys {
inline constexpr const char* identifier = "identifier";
inline constexpr const char* folderIdentifier = "folderIdentifier";
inline constexpr const char* summary = "summary";
inline constexpr const char* searchable = "searchable";
inline constexpr const char* dateCreated = "dateCreated";
inline constexpr const char* dateEdited = "dateEdited";
inline constexpr const char* timeZoneIdentifier = "timeZoneIdentifier";
inline constexpr const char* favorite = "favorite";
inline constexpr const char* latitude = "latitude";
inline constexpr const char* longitude = "longitude";
}  // namespace RealmNoteKeys
namespace RealmFolderKeys {
inline constexpr const char* identifier = "identifier";
inline constexpr const char* name = "name";
inline constexpr const char* parentIdentifier = "parentIdentifier";
inline constexpr const char* type = "type";
}  // namespace RealmFolderKeys
namespace RealmTagKeys {
inline constexpr const char* identifier = "identifier";
inline constexpr const char* name = "name";
}  // namespace RealmTagKeys
namespace RealmTagAssignmentKeys {
inline constexpr const char* identifier = "identifier";
inline constexpr const char* tagIdentifier = "tagIdentifier";
inline constexpr const char* noteIdentifier = "noteIdentifier";
}  // namespace RealmTagAssignmentKeys
namespace RealmAttachmentKeys {
inline constexpr const char* identifier = "identifier";
inline constexpr const char* noteIdentifier = "noteIdentifier";
inline constexpr const char* filename = "filename";
inline constexpr const char* type = "type";
}  // namespace RealmAttachmentKeys
namespace RealmContentKeys {
inline constexpr const char* identifier = "identifier";
inline constexpr const char* noteIdentifier = "noteIdentifier";
}  // namespace RealmContentKeys
namespace RealmPurseKeys {
inline constexpr const char* identifier = "identifier";
inline constexpr const char* value = "value";
}  // namespace RealmPurseKeys
namespace RealmSettingKeys {
inline constexpr const char* theKey = "theKey";
}  // namespace RealmSettingKeys
namespace ChangeKeys {
inline constexpr const char* identifier = "identifier";
inline constexpr const char* recordType = "recordType";
inline constexpr const char* locked = "locked";
}  // namespace ChangeKeys

// The one column name that neither set names but every kind has: the row handle.
inline constexpr const char* kNaturalOrderKey = "rowid";

}  // namespace brimwald
