#include "sync/CloudRecordFormat.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <array>
#include <cerrno>
#include <map>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/ReferenceDate.h"
#include "store/NoteManager.h"
#include "store/ObjectsByIdentifier.h"

namespace brimwald {

namespace {

constexpr std::array<std::pair<RecordType, const char*>, 7> kRecordTypes = {{
    {RecordType::attachment, CloudRecordType::attachment},
    {RecordType::content, CloudRecordType::content},
    {RecordType::folder, CloudRecordType::folder},
    {RecordType::note, CloudRecordType::note},
    {RecordType::purse, CloudRecordType::purse},
    {RecordType::tag, CloudRecordType::tag},
    {RecordType::tagAssignment, CloudRecordType::tagAssignment},
}};

QString key(const char* name) { return QString::fromLatin1(name); }

// A record with "version" set first.
CloudRecord& versioned(CloudRecord& record) {
  record.setValue(key(CloudKitKeys::version), CloudKitVersion);
  return record;
}

// A blob file that could not be copied: gone with its object (nothing to send), or there
// and unreadable (the change waits for a later batch).
StoreRead<CloudRecord> copyFailure(const QString& sourcePath) {
  if (!QFileInfo::exists(sourcePath)) return StoreRead<CloudRecord>::notFound();
  return StoreRead<CloudRecord>::failed(QStringLiteral("a blob file could not be copied for the upload"));
}

}  // namespace

std::optional<QString> cloudRecordTypeForRecordType(RecordType kind) {
  for (const auto& [k, name] : kRecordTypes)
    if (k == kind) return QString::fromLatin1(name);
  return std::nullopt;
}

std::optional<RecordType> recordTypeForCloudRecordType(const QString& recordType) {
  for (const auto& [kind, name] : kRecordTypes)
    if (recordType == QLatin1String(name)) return kind;
  return std::nullopt;
}

std::optional<QString> cloudRecordTypeForChangeRecordType(qint64 changeRecordType) {
  const auto code = changeRecordTypeFromCode(changeRecordType);
  if (!code) return std::nullopt;
  switch (*code) {
    case ChangeRecordType::content: return key(CloudRecordType::content);
    case ChangeRecordType::attachment: return key(CloudRecordType::attachment);
    case ChangeRecordType::tagAssignment: return key(CloudRecordType::tagAssignment);
    case ChangeRecordType::tag: return key(CloudRecordType::tag);
    case ChangeRecordType::note: return key(CloudRecordType::note);
    case ChangeRecordType::folder: return key(CloudRecordType::folder);
    case ChangeRecordType::purse: return key(CloudRecordType::purse);
  }
  return std::nullopt;
}

CloudRecordBuilder::CloudRecordBuilder(NoteManager& store, CloudZoneID zoneID, QString temporaryAssetsFolder)
    : store_(store), zoneID_(std::move(zoneID)), folder_(std::move(temporaryAssetsFolder)) {}

CloudRecord CloudRecordBuilder::makeRecord(const QString& recordName, const QString& recordType,
                                           const std::optional<QByteArray>& systemFields) const {
  if (systemFields && !systemFields->isEmpty()) {
    std::optional<CloudRecord> decoded = CloudRecord::decodeSystemFields(*systemFields);
    if (decoded && decoded->recordID().recordName == recordName && decoded->recordType() == recordType &&
        decoded->recordID().zoneID == zoneID_)
      return std::move(*decoded);
  }
  return CloudRecord(recordType, CloudRecordID(recordName, zoneID_));
}

std::optional<QString> CloudRecordBuilder::copyAssetToTemporaryFolder(const QString& sourcePath,
                                                                      const QString& name) const {
  if (folder_.isEmpty()) return std::nullopt;
  const QString fileName = name.isEmpty() ? QFileInfo(sourcePath).fileName() : name;
  if (fileName.isEmpty()) return std::nullopt;
  const QString destination = folder_ + QLatin1Char('/') + fileName;
  // A second name for the file is as good as a copy and costs no bytes: the store never
  // writes a blob file in place (a new version is a new file renamed over the old one, a
  // removal only drops the name), so the upload keeps reading the bytes of this moment. A
  // copy is made only where no link can be (another file system). Either way the file's bytes
  // never change under its name (CloudAsset::fixedBytes): the cloud may link to it in turn.
  // The rows the batch was read from may belong to a save whose files are not in place yet:
  // its earlier file (or none) would go up as its values and its queue entry would count as
  // sent.
  NoteManager::waitForBlobFilesInPlace();
  // The link is tried first: the folder and a name left by an earlier attempt of the same
  // batch are seen to only when it fails (a look for each asset of a batch of thousands costs
  // more than its link).
  const QByteArray source = QFile::encodeName(sourcePath);
  const QByteArray target = QFile::encodeName(destination);
  if (::link(source.constData(), target.constData()) == 0) return destination;
  if (!QDir().mkpath(folder_)) return std::nullopt;
  // A copy left by an earlier attempt of the same batch is replaced.
  if (QFileInfo::exists(destination) && !QFile::remove(destination)) return std::nullopt;
  if (::link(source.constData(), target.constData()) == 0) return destination;
  if (!QFile::copy(sourcePath, destination)) return std::nullopt;
  return destination;
}

StoreRead<CloudRecord> CloudRecordBuilder::attachmentRecord(const QString& identifier) const {
  const StoreRead<Attachment> attachment = object<Attachment>(attachments_, identifier);
  if (!attachment.isFound()) return attachment.as<CloudRecord>();
  const auto file = store_.attachmentFilePath(identifier);
  const auto thumb = store_.attachmentFilePath(identifier, QStringLiteral("thumb"));
  const auto large = store_.attachmentFilePath(identifier, QStringLiteral("thumbLarge"));
  if (!file || !thumb || !large) return StoreRead<CloudRecord>::notFound();

  const QString thumbName = QFileInfo(*thumb).fileName();
  const QString largeName = QFileInfo(*large).fileName();
  const auto fileCopy = copyAssetToTemporaryFolder(*file);
  if (!fileCopy) return copyFailure(*file);
  // A missing thumbnail takes the other one's bytes: the attachment itself must still reach
  // the other installations (each copy keeps the name of the slot it fills).
  const bool hasThumb = QFileInfo::exists(*thumb);
  const bool hasLarge = QFileInfo::exists(*large);
  const auto thumbCopy = copyAssetToTemporaryFolder(hasThumb ? *thumb : *large, thumbName);
  if (!thumbCopy) return copyFailure(hasThumb ? *thumb : *large);
  const auto largeCopy = copyAssetToTemporaryFolder(hasLarge ? *large : *thumb, largeName);
  if (!largeCopy) return copyFailure(hasLarge ? *large : *thumb);

  CloudRecord record = makeRecord(identifier, key(CloudRecordType::attachment), attachment->cloudMetadata);
  versioned(record);
  record.setValue(key(RealmAttachmentKeys::noteIdentifier), attachment->noteIdentifier);
  record.setValue(key(RealmAttachmentKeys::filename), attachment->filename);
  record.setValue(key(RealmAttachmentKeys::type), attachment->type);
  record.setValue(key(CloudKitKeys::attachmentBlob), CloudAsset{*fileCopy, true});
  record.setValue(key(CloudKitKeys::attachmentThumbnail), CloudAsset{*thumbCopy, true});
  record.setValue(key(CloudKitKeys::attachmentThumbnailLarge), CloudAsset{*largeCopy, true});
  return record;
}

StoreRead<CloudRecord> CloudRecordBuilder::contentRecord(const QString& identifier) const {
  const StoreRead<Content> content = object<Content>(contents_, identifier);
  if (!content.isFound()) return content.as<CloudRecord>();
  const auto file = store_.contentFilePath(identifier);
  if (!file) return StoreRead<CloudRecord>::notFound();
  const auto copy = copyAssetToTemporaryFolder(*file);
  if (!copy) return copyFailure(*file);
  CloudRecord record = makeRecord(identifier, key(CloudRecordType::content), content->cloudMetadata);
  versioned(record);
  record.setValue(key(RealmContentKeys::noteIdentifier), content->noteIdentifier);
  record.setValue(key(CloudKitKeys::contentBlob), CloudAsset{*copy, true});
  return record;
}

StoreRead<CloudRecord> CloudRecordBuilder::folderRecord(const QString& identifier) const {
  const StoreRead<Folder> folder = object<Folder>(folders_, identifier);
  if (!folder.isFound()) return folder.as<CloudRecord>();
  CloudRecord record = makeRecord(identifier, key(CloudRecordType::folder), folder->cloudMetadata);
  versioned(record);
  record.setValue(key(RealmFolderKeys::name), folder->name);
  record.setValue(key(RealmFolderKeys::parentIdentifier), folder->parentIdentifier.value_or(QString()));
  record.setValue(key(RealmFolderKeys::type), folder->type);
  return record;
}

StoreRead<CloudRecord> CloudRecordBuilder::noteRecord(const QString& identifier) const {
  const StoreRead<Note> note = object<Note>(notes_, identifier);
  if (!note.isFound()) return note.as<CloudRecord>();
  CloudRecord record = makeRecord(identifier, key(CloudRecordType::note), note->cloudMetadata);
  versioned(record);
  record.setValue(key(RealmNoteKeys::folderIdentifier), note->folderIdentifier);
  record.setValue(key(RealmNoteKeys::summary), note->summary);
  record.setValue(key(RealmNoteKeys::searchable), note->searchable);
  record.setValue(key(RealmNoteKeys::dateCreated), dateFromSecondsSinceReferenceDate(note->dateCreated));
  record.setValue(key(RealmNoteKeys::dateEdited), dateFromSecondsSinceReferenceDate(note->dateEdited));
  record.setValue(key(RealmNoteKeys::timeZoneIdentifier), note->timeZoneIdentifier);
  record.setValue(key(RealmNoteKeys::favorite), qint64(note->favorite ? 1 : 0));
  record.setValue(key(RealmNoteKeys::latitude), note->latitude);
  record.setValue(key(RealmNoteKeys::longitude), note->longitude);
  return record;
}

StoreRead<CloudRecord> CloudRecordBuilder::purseRecord(const QString& identifier) const {
  const StoreRead<Purse> purse = object<Purse>(purses_, identifier);
  if (!purse.isFound()) return purse.as<CloudRecord>();
  CloudRecord record = makeRecord(identifier, key(CloudRecordType::purse), purse->cloudMetadata);
  versioned(record);
  record.setValue(key(RealmPurseKeys::value), purse->value);
  return record;
}

StoreRead<CloudRecord> CloudRecordBuilder::tagRecord(const QString& identifier) const {
  const StoreRead<Tag> tag = object<Tag>(tags_, identifier);
  if (!tag.isFound()) return tag.as<CloudRecord>();
  CloudRecord record = makeRecord(identifier, key(CloudRecordType::tag), tag->cloudMetadata);
  versioned(record);
  record.setValue(key(RealmTagKeys::name), tag->name);
  return record;
}

StoreRead<CloudRecord> CloudRecordBuilder::tagAssignmentRecord(const QString& identifier) const {
  const StoreRead<TagAssignment> assignment = object<TagAssignment>(tagAssignments_, identifier);
  if (!assignment.isFound()) return assignment.as<CloudRecord>();
  CloudRecord record = makeRecord(identifier, key(CloudRecordType::tagAssignment), assignment->cloudMetadata);
  versioned(record);
  record.setValue(key(RealmTagAssignmentKeys::tagIdentifier), assignment->tagIdentifier);
  record.setValue(key(RealmTagAssignmentKeys::noteIdentifier), assignment->noteIdentifier);
  return record;
}

template <class T>
StoreRead<T> CloudRecordBuilder::object(const Preloaded<T>& preloaded, const QString& identifier) const {
  if (!preloaded.asked.contains(identifier)) return store_.lookUp<T>(identifier);
  const auto it = preloaded.found.constFind(identifier);
  if (it == preloaded.found.cend()) return StoreRead<T>::notFound();
  return *it;
}

void CloudRecordBuilder::preload(const std::vector<Change>& changes) {
  std::map<ChangeRecordType, QStringList> byKind;
  for (const Change& change : changes)
    if (const auto code = changeRecordTypeFromCode(change.recordType)) byKind[*code].append(change.identifier);
  auto load = [&](auto& preloaded, ChangeRecordType kind) {
    using T = typename std::decay_t<decltype(preloaded.found)>::mapped_type;
    const auto it = byKind.find(kind);
    if (it == byKind.end()) return;
    it->second.removeDuplicates();
    // When the read fails, each record reads its own object as without preloading.
    const std::optional<QHash<QString, T>> found = objectsWithIdentifiers<T>(store_, it->second);
    if (!found) return;
    preloaded.found.insert(*found);
    for (const QString& identifier : it->second) preloaded.asked.insert(identifier);
  };
  load(attachments_, ChangeRecordType::attachment);
  load(contents_, ChangeRecordType::content);
  load(folders_, ChangeRecordType::folder);
  load(notes_, ChangeRecordType::note);
  load(purses_, ChangeRecordType::purse);
  load(tags_, ChangeRecordType::tag);
  load(tagAssignments_, ChangeRecordType::tagAssignment);
}

qint64 CloudRecordBuilder::preloadedRowId(const Change& change) const {
  auto of = [&](const auto& preloaded) -> qint64 {
    const auto it = preloaded.found.constFind(change.identifier);
    return it == preloaded.found.cend() ? 0 : it->rowId;
  };
  const auto code = changeRecordTypeFromCode(change.recordType);
  if (!code) return 0;
  switch (*code) {
    case ChangeRecordType::content: return of(contents_);
    case ChangeRecordType::attachment: return of(attachments_);
    case ChangeRecordType::tagAssignment: return of(tagAssignments_);
    case ChangeRecordType::tag: return of(tags_);
    case ChangeRecordType::note: return of(notes_);
    case ChangeRecordType::folder: return of(folders_);
    case ChangeRecordType::purse: return of(purses_);
  }
  return 0;
}

StoreRead<CloudRecord> CloudRecordBuilder::recordForChange(const Change& change) const {
  const auto code = changeRecordTypeFromCode(change.recordType);
  if (!code) return StoreRead<CloudRecord>::notFound();
  switch (*code) {
    case ChangeRecordType::content: return contentRecord(change.identifier);
    case ChangeRecordType::attachment: return attachmentRecord(change.identifier);
    case ChangeRecordType::tagAssignment: return tagAssignmentRecord(change.identifier);
    case ChangeRecordType::tag: return tagRecord(change.identifier);
    case ChangeRecordType::note: return noteRecord(change.identifier);
    case ChangeRecordType::folder: return folderRecord(change.identifier);
    case ChangeRecordType::purse: return purseRecord(change.identifier);
  }
  return StoreRead<CloudRecord>::notFound();
}

std::vector<CloudRecord> CloudRecordBuilder::recordsForChanges(const std::vector<Change>& changes) const {
  std::vector<CloudRecord> records;
  records.reserve(changes.size());
  for (const Change& change : changes)
    if (StoreRead<CloudRecord> record = recordForChange(change); record.isFound()) records.push_back(std::move(*record));
  return records;
}

void clearTemporaryPushAssets(const QString& temporaryAssetsFolder) {
  if (temporaryAssetsFolder.isEmpty()) return;
  const QByteArray path = QFile::encodeName(temporaryAssetsFolder);
  const int folder = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  DIR* listing = ::fdopendir(folder);
  if (!listing) {
    ::close(folder);
    return;
  }
  // Each entry goes by its name within the folder, as the listing hands it over: a batch leaves
  // a few hundred names here, and neither a look at each first nor a walk of its whole path is
  // needed to remove it. A folder (only ever a left-over) goes with everything in it; a link
  // goes itself, never what it points to.
  bool cleared = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (::unlinkat(folder, entry->d_name, 0) == 0) continue;
    if (errno == EISDIR || errno == EPERM) {
      const QString inner = temporaryAssetsFolder + QLatin1Char('/') + QFile::decodeName(entry->d_name);
      const QFileInfo info(inner);
      if (info.isDir() && !info.isSymLink() && QDir(inner).removeRecursively()) continue;
    }
    cleared = false;
    break;
  }
  ::closedir(listing);
  if (cleared) ::rmdir(path.constData());
}

}  // namespace brimwald
