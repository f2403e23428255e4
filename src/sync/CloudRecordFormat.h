#pragma once
// The cloud records of the synchronised store objects, and the builders that turn a queued
// change into the record to upload.
//
// Every uploadable object has one record in the zone "NoteZone", named by the object's
// identifier. Record types, field keys and value types are a contract shared by every
// installation of the account:
//
//   "attachment"    version, noteIdentifier, filename, type, attachmentBlob,
//                   attachmentThumbnail, attachmentThumbnailLarge (three assets)
//   "content"       version, noteIdentifier, contentBlob (asset)
//   "folder"        version, name, parentIdentifier ("" at the top level), type (Int64)
//   "note"          version, folderIdentifier, summary, searchable, dateCreated,
//                   dateEdited (dates), timeZoneIdentifier, favorite (Int64 0/1),
//                   latitude, longitude (doubles)
//   "tag"           version, name
//   "tagAssignment" version, tagIdentifier, noteIdentifier
//   "purse"         version, value
//
// "version" (Int64 1) always comes first, then the fields in the order above. Only the
// assets are encrypted: they are byte-for-byte copies of the store's blob files, which are
// sealed with the blob password (which itself travels in the purse "Purse-BlobPassword").
// Assets are made from copies in the push's temporary folder, never from the store's files.
//
//   CloudRecordBuilder builder(store, zoneID, cloud.temporaryPushAssetsURL());
//   StoreRead<CloudRecord> record = builder.recordForChange(change);

#include <QHash>
#include <QSet>
#include <QString>
#include <optional>
#include <vector>

#include "clouddb/CloudTypes.h"
#include "store/StoreObjects.h"
#include "store/StoreRead.h"

namespace brimwald {

class NoteManager;

// Record type names.
namespace CloudRecordType {
inline constexpr const char* attachment = "attachment";
inline constexpr const char* content = "content";
inline constexpr const char* folder = "folder";
inline constexpr const char* note = "note";
inline constexpr const char* purse = "purse";
inline constexpr const char* tag = "tag";
inline constexpr const char* tagAssignment = "tagAssignment";
}  // namespace CloudRecordType

// The field keys that are not property names of the store objects (the others are: the
// Realm…Keys constants of StoreObjects.h).
namespace CloudKitKeys {
inline constexpr const char* version = "version";
inline constexpr const char* attachmentBlob = "attachmentBlob";
inline constexpr const char* attachmentThumbnail = "attachmentThumbnail";
inline constexpr const char* attachmentThumbnailLarge = "attachmentThumbnailLarge";
inline constexpr const char* contentBlob = "contentBlob";
}  // namespace CloudKitKeys

// The format version written into every record the builders make. No reader consults it.
inline constexpr qint64 CloudKitVersion = 1;

// The record type of a store kind ("note" for RecordType::note); none for change and setting.
std::optional<QString> cloudRecordTypeForRecordType(RecordType kind);
// The store kind of a record type; none for a name that is not one of the seven.
std::optional<RecordType> recordTypeForCloudRecordType(const QString& recordType);
// The record type of an upload-queue code; none for a code outside ChangeRecordType.
std::optional<QString> cloudRecordTypeForChangeRecordType(qint64 changeRecordType);

// Builds the records of one upload batch from the caller's open store (read on the caller's
// thread). Asset copies go to `temporaryAssetsFolder`, created on the first copy.
class CloudRecordBuilder {
 public:
  CloudRecordBuilder(NoteManager& store, CloudZoneID zoneID, QString temporaryAssetsFolder);

  // The record carrying the archived system fields (same name, zone, type and change tag as
  // the last known server version) with no user fields; a new record named `recordName` in
  // the zone when there are none, or when they do not decode or belong to another record
  // (a fresh record is better than none: the server then reports what it holds).
  CloudRecord makeRecord(const QString& recordName, const QString& recordType,
                         const std::optional<QByteArray>& systemFields) const;

  // Copies a file into the temporary folder under `name` (the source's file name when
  // empty); the copy's path, or none when the source cannot be copied.
  std::optional<QString> copyAssetToTemporaryFolder(const QString& sourcePath, const QString& name = {}) const;

  // The record of one object; not found when the object or one of its blob files is gone,
  // failed when the object could not be read or a blob file that is there not copied (the
  // change must then stay queued: the object is not known to be gone).
  StoreRead<CloudRecord> attachmentRecord(const QString& identifier) const;
  StoreRead<CloudRecord> contentRecord(const QString& identifier) const;
  StoreRead<CloudRecord> folderRecord(const QString& identifier) const;
  StoreRead<CloudRecord> noteRecord(const QString& identifier) const;
  StoreRead<CloudRecord> purseRecord(const QString& identifier) const;
  StoreRead<CloudRecord> tagRecord(const QString& identifier) const;
  StoreRead<CloudRecord> tagAssignmentRecord(const QString& identifier) const;

  // Reads the objects of these queued changes with a few queries per kind; the records of
  // those changes are then built from what was read (an object that was not there gives no
  // record), the others still read their object on their own. Call it right before building.
  void preload(const std::vector<Change>& changes);

  // The row handle of a queued change's object as preload read it; 0 when it was not read.
  qint64 preloadedRowId(const Change& change) const;

  // The record of a queued change by its recordType; not found for a code of no kind.
  StoreRead<CloudRecord> recordForChange(const Change& change) const;
  // The records of the changes in their order, leaving out the ones that give none.
  std::vector<CloudRecord> recordsForChanges(const std::vector<Change>& changes) const;

 private:
  // The objects read by preload: which identifiers were asked for, and the rows found.
  template <class T>
  struct Preloaded {
    QSet<QString> asked;
    QHash<QString, T> found;
  };
  // The object from the preloaded rows when it was asked for, else from the store.
  template <class T>
  StoreRead<T> object(const Preloaded<T>& preloaded, const QString& identifier) const;

  NoteManager& store_;
  CloudZoneID zoneID_;
  QString folder_;
  Preloaded<Attachment> attachments_;
  Preloaded<Content> contents_;
  Preloaded<Folder> folders_;
  Preloaded<Note> notes_;
  Preloaded<Purse> purses_;
  Preloaded<Tag> tags_;
  Preloaded<TagAssignment> tagAssignments_;
};

// Empties and removes the temporary folder of asset copies; quiet when it does not exist.
void clearTemporaryPushAssets(const QString& temporaryAssetsFolder);

}  // namespace brimwald
