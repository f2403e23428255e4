/*
 * Turns stored integer codes into enumerations and builds the store's value objects. The code
 * converters return an absent value for a number without an enumerator, so callers can tell an
 * unknown code from a valid one. The constructors move their arguments into the fields and leave
 * rowId at 0, which marks the object as detached. Folder and Change go the other way with their
 * enumerations and keep them as plain integers.
 */
#include "store/StoreObjects.h"

#include "foundation/ReferenceDate.h"

#include <utility>

namespace brimwald {

// The cast alone would accept any number, since the enumeration has a fixed underlying type; the
// switch is what filters. So 300 gives regular and 150 gives nothing. A new enumerator needs its
// code added here.
std::optional<FolderType> folderTypeFromCode(qint64 code) {
  switch (code) {
    case 0: case 100: case 200: case 300: case 400:
      return static_cast<FolderType>(code);
    default:
      return std::nullopt;
  }
}

std::optional<ChangeRecordType> changeRecordTypeFromCode(qint64 code) {
  // Accepts whole hundreds from 100 to 700: 400 gives tag, while 450 fails the remainder test and
  // 800 the range.
  if (code >= 100 && code <= 700 && code % 100 == 0) return static_cast<ChangeRecordType>(code);
  return std::nullopt;
}

std::optional<ChangeType> changeTypeFromCode(qint64 code) {
  if (code == 100 || code == 200 || code == 300) return static_cast<ChangeType>(code);
  return std::nullopt;
}

std::optional<SortField> sortFieldFromCode(qint64 code) {
  if (code >= 0 && code <= 2) return static_cast<SortField>(code);
  return std::nullopt;
}

std::optional<SortDirection> sortDirectionFromCode(qint64 code) {
  if (code == 100 || code == 101) return static_cast<SortDirection>(code);
  return std::nullopt;
}

// A default-built Note calls this once, as dateEdited starts as a copy of dateCreated, so both
// dates are equal.
double referenceTimeNow() { return secondsSinceReferenceDate(QDateTime::currentDateTimeUtc()); }

// The parameters follow a different order from the fields: summary comes second and
// folderIdentifier sixth. Several are QStrings, so swapped arguments still compile.
Note::Note(QString identifier_, QString summary_, double dateCreated_, double dateEdited_, QString timeZoneIdentifier_,
           QString folderIdentifier_, QString searchable_, bool favorite_, double latitude_, double longitude_,
           std::optional<QByteArray> cloudMetadata_)
    : identifier(std::move(identifier_)),
      folderIdentifier(std::move(folderIdentifier_)),
      summary(std::move(summary_)),
      searchable(std::move(searchable_)),
      dateCreated(dateCreated_),
      dateEdited(dateEdited_),
      timeZoneIdentifier(std::move(timeZoneIdentifier_)),
      favorite(favorite_),
      latitude(latitude_),
      longitude(longitude_),
      cloudMetadata(std::move(cloudMetadata_)) {}

// Both dates are carried over, not reset to now. Fields are passed by hand, so one added to Note
// must be added here too; the omitted last argument leaves cloudMetadata absent.
Note Note::copyFromNote(const Note& source, const QString& newIdentifier) {
  return Note(newIdentifier, source.summary, source.dateCreated, source.dateEdited, source.timeZoneIdentifier,
              source.folderIdentifier, source.searchable, source.favorite, source.latitude, source.longitude);
}

// The type is held as its number, regular as 300, so the field can also hold a code that
// folderTypeFromCode rejects.
Folder::Folder(QString identifier_, QString name_, std::optional<QString> parentIdentifier_, FolderType type_,
               std::optional<QByteArray> cloudMetadata_)
    : identifier(std::move(identifier_)),
      name(std::move(name_)),
      parentIdentifier(std::move(parentIdentifier_)),
      type(static_cast<qint64>(type_)),
      cloudMetadata(std::move(cloudMetadata_)) {}

Tag::Tag(QString identifier_, QString name_, std::optional<QByteArray> cloudMetadata_)
    : identifier(std::move(identifier_)), name(std::move(name_)), cloudMetadata(std::move(cloudMetadata_)) {}

TagAssignment::TagAssignment(QString identifier_, QString tagIdentifier_, QString noteIdentifier_,
                             std::optional<QByteArray> cloudMetadata_)
    : identifier(std::move(identifier_)),
      tagIdentifier(std::move(tagIdentifier_)),
      noteIdentifier(std::move(noteIdentifier_)),
      cloudMetadata(std::move(cloudMetadata_)) {}

// The asset fields cloudBlob, cloudThumbnail and cloudThumbnailLarge start absent and are set
// afterwards. They count in operator==, as does rowId.
Attachment::Attachment(QString identifier_, QString noteIdentifier_, QString filename_, QString type_,
                       std::optional<QByteArray> cloudMetadata_)
    : identifier(std::move(identifier_)),
      noteIdentifier(std::move(noteIdentifier_)),
      filename(std::move(filename_)),
      type(std::move(type_)),
      cloudMetadata(std::move(cloudMetadata_)) {}

Content::Content(QString identifier_, QString noteIdentifier_, std::optional<QByteArray> cloudMetadata_)
    : identifier(std::move(identifier_)),
      noteIdentifier(std::move(noteIdentifier_)),
      cloudMetadata(std::move(cloudMetadata_)) {}

Purse::Purse(QString identifier_, QString value_, std::optional<QByteArray> cloudMetadata_)
    : identifier(std::move(identifier_)), value(std::move(value_)), cloudMetadata(std::move(cloudMetadata_)) {}

Setting::Setting(QString key, QString value) : theKey(std::move(key)), theValue(std::move(value)) {}

// The two code ranges overlap: 100 is content as a record type but added as a change type. The
// enumeration parameters stop callers from swapping them, which the integer fields cannot do.
Change::Change(QString identifier_, ChangeRecordType recordType_, ChangeType type_, bool locked_)
    : identifier(std::move(identifier_)),
      recordType(static_cast<qint64>(recordType_)),
      type(static_cast<qint64>(type_)),
      locked(locked_) {}

}  // namespace brimwald
