// NoteManager: save requests, their simple kinds (folders, settings, purses, tags, record
// metadata) and the store notifications they post.
#include "store/NoteManager.h"

#include "foundation/NotificationCenter.h"
#include "foundation/Progress.h"
#include "store/BlobSealing.h"
#include "store/CloudSyncRequest.h"
#include "store/ShareStore.h"

#include <algorithm>
#include <mutex>
#include <type_traits>

namespace brimwald {

namespace {

using db::Predicate;
namespace Names = NoteManagerNotifications;
namespace Keys = NoteManagerUserInfoKeys;

// By default a save that changed folders queues a refresh of the folder list in the share
// store; the background worker writes it (ShareStore::flushFolderExports waits for it).
void exportToShareStore(NoteManager& manager) { ShareStore::scheduleFolderExport(manager); }

struct ExporterSlot {
  std::mutex mutex;
  FolderListExporter exporter = exportToShareStore;
};
ExporterSlot& exporterSlot() {
  static ExporterSlot slot;
  return slot;
}

Predicate byIdentifier(const QString& identifier) { return Predicate::equal(QStringLiteral("identifier"), identifier); }

template <class T>
StoreRead<T> rowWithIdentifier(db::Connection& connection, const QString& identifier) {
  return objects::first<T>(connection, byIdentifier(identifier));
}

// Sets fields of the one row with this identifier; false when there is none.
template <class T>
bool setOnRow(db::Connection& connection, const QString& identifier,
              const std::vector<std::pair<QString, db::Value>>& assignments) {
  return objects::setFields<T>(connection, byIdentifier(identifier), assignments).value_or(0) == 1;
}

// Sets the cloud metadata of the row with this handle when it still holds the object with this
// identifier (the identifier only compared, so that the lookup goes by the handle alone): the
// number of rows changed (0 or 1), none when the write failed.
template <class T>
std::optional<qint64> setMetadataOnHandle(db::Connection& connection, qint64 rowId, const QString& identifier,
                                          const std::optional<QByteArray>& cloudMetadata) {
  const std::string sql = db::kUpdateOrFail + db::quoteIdentifier(schemaOf<T>().name) +
                          " SET \"cloudMetadata\" = ?1 WHERE rowid = ?2 AND +\"identifier\" = ?3";
  auto statement = connection.prepare(sql);
  if (!statement.valid() || !statement.bind(1, db::Value(cloudMetadata)) || !statement.bind(2, db::Value(rowId)) ||
      !statement.bind(3, db::Value(identifier)) || !statement.run()) {
    return std::nullopt;
  }
  return connection.changes();
}

// What one transaction of a large request may touch in the page cache: a leaf page of each
// index by identifier it adds to, and its rows' own pages and lists.
constexpr qint64 kCacheKiBPerTransaction = 48;

bool isFolderKind(SaveTransactionType type) { return int(type) <= int(SaveTransactionType::assignFolderToNewParent); }

}  // namespace

std::optional<SaveTransactionType> saveTransactionTypeFromRaw(int raw) {
  if (raw < 0 || raw > int(SaveTransactionType::updateCloudMetadata)) return std::nullopt;
  return SaveTransactionType(raw);
}

SaveTransaction SaveTransaction::assignFolderToNewParent(QString folder, std::optional<QString> newParent) {
  SaveTransaction transaction(SaveTransactionType::assignFolderToNewParent);
  transaction.identifier = std::move(folder);
  transaction.identifier2 = std::move(newParent);
  return transaction;
}

SaveTransaction SaveTransaction::moveFolderContents(QString sourceFolder, QString destinationFolder) {
  SaveTransaction transaction(SaveTransactionType::moveFolderContents);
  transaction.identifier = std::move(sourceFolder);
  transaction.identifier2 = std::move(destinationFolder);
  return transaction;
}

SaveTransaction SaveTransaction::updateCloudMetadata(QString recordName, std::optional<QByteArray> cloudMetadata) {
  SaveTransaction transaction(SaveTransactionType::updateCloudMetadata);
  transaction.identifier = std::move(recordName);
  transaction.cloudMetadata = std::move(cloudMetadata);
  return transaction;
}

void setFolderListExporter(FolderListExporter exporter) {
  auto& slot = exporterSlot();
  std::lock_guard lock(slot.mutex);
  slot.exporter = exporter ? std::move(exporter) : FolderListExporter(exportToShareStore);
}

bool NoteManager::saveRequest(SaveRequest& request) {
  request.failedTransactionIndex.reset();
  request.unreadablePart.reset();
  request.gaveWay = false;
  auto clearResults = [&] {
    for (auto& transaction : request._transactions) {
      transaction.executeSuccessful = false;
      transaction.returnedNoteIdentifiers.clear();
    }
  };
  clearResults();
  // A request inside another write could not post after its own commit: refused.
  if (!_realm || _realm->transactionDepth() > 0) return false;
  // A store that cannot be written (found so at the open or after a failed write) takes nothing.
  if (isReadOnly()) return false;

  bool success = true;
  bool foldersChanged = false;
  bool uploadNeeded = false;
  _giveWayToBulkWrites = request.mayGiveWay;
  // A request of many notes touches pages all over the store's indexes by identifier (each
  // new identifier lands at a random place): the cache holds them until the commit, however
  // large the store, instead of spilling dirty pages to the log and reading them back.
  const bool grown = request._transactions.size() > 1 &&
                     _realm->growCacheForWrite(qint64(request._transactions.size()) * kCacheKiBPerTransaction);
  const bool committed = write([&](db::Connection&) {
    return executeTransactions(request, foldersChanged, uploadNeeded, success);
  });
  if (grown) _realm->resetCacheSize();
  _giveWayToBulkWrites = false;
  if (!committed || !success) {
    // Nothing of the request was kept.
    clearResults();
    request.gaveWay = _writeGaveWay;
    return false;
  }

  // After the commit, outside the write lock, on this thread.
  auto& center = NotificationCenter::defaultCenter();
  bool foldersChangedPosted = false;
  for (const auto& transaction : request._transactions) {
    QVariantMap userInfo;
    if (request.contextIdentifier) userInfo.insert(Keys::contextIdentifier, *request.contextIdentifier);
    const char* name = nullptr;
    switch (transaction.type) {
      case SaveTransactionType::addFolder:
        name = Names::folderAdded;
        userInfo.insert(Keys::folderIdentifier, transaction.folder->identifier);
        break;
      case SaveTransactionType::deleteFolder:
        name = Names::folderDeleted;
        userInfo.insert(Keys::folderIdentifier, *transaction.identifier);
        break;
      case SaveTransactionType::renameFolder:
      case SaveTransactionType::assignFolderToNewParent:
        name = Names::folderUpdated;
        userInfo.insert(Keys::folderIdentifier, *transaction.identifier);
        break;
      case SaveTransactionType::copyNotes:
        name = Names::notesAdded;
        userInfo.insert(Keys::noteIdentifiers, transaction.returnedNoteIdentifiers);
        break;
      case SaveTransactionType::moveNotes:
        name = Names::notesUpdated;
        userInfo.insert(Keys::noteIdentifiers, *transaction.identifiers);
        break;
      case SaveTransactionType::moveFolderContents:
        name = Names::notesUpdated;
        userInfo.insert(Keys::noteIdentifiers, transaction.returnedNoteIdentifiers);
        break;
      case SaveTransactionType::emptyTrash:
        name = Names::notesDeleted;
        userInfo.insert(Keys::noteIdentifiers, transaction.returnedNoteIdentifiers);
        break;
      case SaveTransactionType::addNotePackage:
        name = Names::notesAdded;
        userInfo.insert(Keys::noteIdentifiers, QStringList{transaction.notePackage->note->identifier});
        break;
      case SaveTransactionType::updateNotePackage:
        name = Names::notesUpdated;
        userInfo.insert(Keys::noteIdentifiers, QStringList{transaction.notePackage->note->identifier});
        break;
      case SaveTransactionType::putSetting:
        name = Names::settingPut;
        userInfo.insert(Keys::settingKey, transaction.setting->theKey);
        break;
      case SaveTransactionType::putPurse:
        name = Names::pursePut;
        userInfo.insert(Keys::purseIdentifier, transaction.purse->identifier);
        break;
      case SaveTransactionType::addTag:
        name = Names::tagAdded;
        userInfo.insert(Keys::tagIdentifier, transaction.tag->identifier);
        break;
      case SaveTransactionType::deleteTag:
        name = Names::tagDeleted;
        userInfo.insert(Keys::tagIdentifier, *transaction.identifier);
        break;
      case SaveTransactionType::renameTag:
        name = Names::tagUpdated;
        userInfo.insert(Keys::tagIdentifier, *transaction.identifier);
        break;
      case SaveTransactionType::updateCloudMetadata: break;
    }
    if (!name) continue;
    center.post(QLatin1String(name), this, userInfo);
    if (isFolderKind(transaction.type) && !foldersChangedPosted) {
      foldersChangedPosted = true;
      center.post(QLatin1String(Names::foldersChanged), this);
    }
  }

  if (foldersChanged) {
    FolderListExporter exporter;
    {
      auto& slot = exporterSlot();
      std::lock_guard lock(slot.mutex);
      exporter = slot.exporter;
    }
    if (exporter) exporter(*this);
  }
  if (uploadNeeded) requestCloudSync(CloudSyncPurpose::userInitiated);
  return true;
}

bool NoteManager::executeTransactions(SaveRequest& request, bool& foldersChanged, bool& uploadNeeded,
                                      bool& success) {
  db::Connection& connection = *_realm;
  auto record = [&](const QString& identifier, ChangeRecordType kind, ChangeType type) {
    return recordChange(identifier, kind, type);
  };

  // A caller that follows the request (a progress current on this thread) sees it advance by
  // one unit per transaction; a bulk kind's own progress moves within its transaction's unit.
  std::shared_ptr<Progress> overall;
  if (Progress::current()) overall = Progress::make(qint64(request._transactions.size()));

  // The blob files of the request are sealed on several threads while the transactions go on;
  // all of them are done before this returns. A file that could not be made fails the request
  // at the transaction that wrote it, as if that transaction had failed.
  const auto batch = std::make_shared<blobs::SealBatch>();
  _sealBatch = batch;
  struct EndBatch {
    NoteManager& manager;
    ~EndBatch() { manager._sealBatch.reset(); }
  } endBatch{*this};
  const auto fail = [&](std::optional<int> index) {
    const auto failedSeal = batch->drain();
    success = false;
    request.failedTransactionIndex = index && (!failedSeal || *index < *failedSeal) ? index : failedSeal;
    return false;
  };

  for (int index = 0; index < int(request._transactions.size()); ++index) {
    if (batch->failedOwner()) return fail(std::nullopt);
    batch->setOwner(index);
    SaveTransaction& transaction = request._transactions[size_t(index)];
    std::optional<CurrentProgressScope> step;
    if (overall) step.emplace(overall, 1);
    bool ok = false;
    bool folders = false;
    bool upload = true;
    switch (transaction.type) {
      case SaveTransactionType::addFolder: {
        folders = true;
        if (!transaction.folder || !isSafeIdentifier(RecordType::folder, transaction.folder->identifier)) break;
        Folder folder = *transaction.folder;
        folder.rowId = 0;
        ok = objects::insert(connection, folder) &&
             record(folder.identifier, ChangeRecordType::folder, ChangeType::added);
        break;
      }
      case SaveTransactionType::deleteFolder:
        folders = true;
        if (!transaction.identifier) break;
        ok = objects::remove<Folder>(connection, byIdentifier(*transaction.identifier)).value_or(0) == 1 &&
             record(*transaction.identifier, ChangeRecordType::folder, ChangeType::deleted);
        break;
      case SaveTransactionType::renameFolder:
        folders = true;
        if (!transaction.identifier || !transaction.newName) break;
        ok = setOnRow<Folder>(connection, *transaction.identifier, {{RealmFolderKeys::name, *transaction.newName}}) &&
             record(*transaction.identifier, ChangeRecordType::folder, ChangeType::updated);
        break;
      case SaveTransactionType::assignFolderToNewParent: {
        folders = true;
        if (!transaction.identifier) break;
        const QString& identifier = *transaction.identifier;
        const auto folder = rowWithIdentifier<Folder>(connection, identifier);
        if (!folder.isFound()) break;
        // A folder never goes below itself: that would cut its subtree off the tree.
        if (transaction.identifier2 &&
            (*transaction.identifier2 == identifier ||
             descendantFolderIdentifiers(*folder).contains(*transaction.identifier2))) {
          break;
        }
        ok = setOnRow<Folder>(connection, identifier, {{RealmFolderKeys::parentIdentifier, db::Value(transaction.identifier2)}}) &&
             record(identifier, ChangeRecordType::folder, ChangeType::updated);
        break;
      }
      case SaveTransactionType::copyNotes:
        if (!transaction.identifiers || !transaction.identifier) break;
        ok = copyNotes(*transaction.identifiers, *transaction.identifier, transaction.returnedNoteIdentifiers,
                       request.unreadablePart);
        break;
      case SaveTransactionType::moveNotes:
        if (!transaction.identifiers || !transaction.identifier) break;
        ok = moveNotes(*transaction.identifiers, *transaction.identifier);
        break;
      case SaveTransactionType::moveFolderContents:
        if (!transaction.identifier || !transaction.identifier2) break;
        ok = moveFolderContents(*transaction.identifier, *transaction.identifier2, transaction.returnedNoteIdentifiers);
        break;
      case SaveTransactionType::emptyTrash:
        ok = emptyTrash(transaction.returnedNoteIdentifiers);
        break;
      case SaveTransactionType::addNotePackage:
        ok = transaction.notePackage && addNotePackage(*transaction.notePackage);
        break;
      case SaveTransactionType::updateNotePackage:
        ok = transaction.notePackage && updateNotePackage(*transaction.notePackage);
        break;
      case SaveTransactionType::putSetting:
        upload = false;
        ok = transaction.setting && putSetting(*transaction.setting);
        break;
      case SaveTransactionType::putPurse:
        ok = transaction.purse && putPurse(*transaction.purse);
        break;
      case SaveTransactionType::addTag: {
        if (!transaction.tag || !isSafeIdentifier(RecordType::tag, transaction.tag->identifier)) break;
        Tag tag = *transaction.tag;
        tag.rowId = 0;
        ok = objects::insert(connection, tag) && record(tag.identifier, ChangeRecordType::tag, ChangeType::added);
        break;
      }
      case SaveTransactionType::deleteTag: {
        if (!transaction.identifier) break;
        const QString& identifier = *transaction.identifier;
        if (objects::remove<Tag>(connection, byIdentifier(identifier)).value_or(0) != 1 ||
            !record(identifier, ChangeRecordType::tag, ChangeType::deleted)) {
          break;
        }
        const auto assignments = objects::fetchStrings<TagAssignment>(
            connection, RealmTagAssignmentKeys::identifier,
            Predicate::equal(RealmTagAssignmentKeys::tagIdentifier, identifier));
        if (!assignments.isFound()) break;
        ok = true;
        for (const QString& assignment : *assignments) {
          if (!objects::remove<TagAssignment>(connection, byIdentifier(assignment)) ||
              !record(assignment, ChangeRecordType::tagAssignment, ChangeType::deleted)) {
            ok = false;
            break;
          }
        }
        break;
      }
      case SaveTransactionType::renameTag:
        if (!transaction.identifier || !transaction.newName) break;
        ok = setOnRow<Tag>(connection, *transaction.identifier, {{RealmTagKeys::name, *transaction.newName}}) &&
             record(*transaction.identifier, ChangeRecordType::tag, ChangeType::updated);
        break;
      case SaveTransactionType::updateCloudMetadata:
        upload = false;
        ok = transaction.identifier && updateCloudMetadata(*transaction.identifier, transaction.cloudMetadata);
        break;
    }
    if (!ok) return fail(index);
    transaction.executeSuccessful = true;
    foldersChanged = foldersChanged || folders;
    uploadNeeded = uploadNeeded || upload;
  }
  if (batch->drain()) return fail(std::nullopt);
  return true;
}

bool NoteManager::putSetting(const Setting& setting) {
  if (!_realm) return false;
  db::Connection& connection = *_realm;
  const Predicate byKey = Predicate::equal(RealmSettingKeys::theKey, setting.theKey);
  const auto existing = objects::count<Setting>(connection, byKey);
  if (!existing.isFound()) return false;
  if (*existing == 0) {
    Setting row(setting.theKey, setting.theValue);
    return objects::insert(connection, row);
  }
  return objects::setFields<Setting>(connection, byKey, {{QStringLiteral("theValue"), setting.theValue}}).has_value();
}

bool NoteManager::putPurse(const Purse& purse) {
  if (!_realm || !isSafeIdentifier(RecordType::purse, purse.identifier)) return false;
  db::Connection& connection = *_realm;
  const auto existing = rowWithIdentifier<Purse>(connection, purse.identifier);
  if (existing.isFailed()) return false;
  if (existing.isNotFound()) {
    Purse row(purse.identifier, purse.value);
    return objects::insert(connection, row) && recordChange(purse.identifier, ChangeRecordType::purse, ChangeType::added);
  }
  return setOnRow<Purse>(connection, purse.identifier, {{RealmPurseKeys::value, purse.value}}) &&
         recordChange(purse.identifier, ChangeRecordType::purse, ChangeType::updated);
}

bool NoteManager::updateCloudMetadata(const QString& recordName, const std::optional<QByteArray>& cloudMetadata) {
  if (!_realm) return false;
  const auto kind = recordTypeForRecordName(recordName);
  if (!kind) return false;
  db::Connection& connection = *_realm;
  const std::vector<std::pair<QString, db::Value>> assignment{{QStringLiteral("cloudMetadata"), db::Value(cloudMetadata)}};
  switch (*kind) {
    case RecordType::attachment: return setOnRow<Attachment>(connection, recordName, assignment);
    case RecordType::content: return setOnRow<Content>(connection, recordName, assignment);
    case RecordType::folder: return setOnRow<Folder>(connection, recordName, assignment);
    case RecordType::note: return setOnRow<Note>(connection, recordName, assignment);
    case RecordType::purse: return setOnRow<Purse>(connection, recordName, assignment);
    case RecordType::tag: return setOnRow<Tag>(connection, recordName, assignment);
    case RecordType::tagAssignment: return setOnRow<TagAssignment>(connection, recordName, assignment);
    case RecordType::change:
    case RecordType::setting: return false;
  }
  return false;
}

bool NoteManager::updateCloudMetadata(std::vector<CloudMetadataUpdate>& updates) {
  if (!_realm) return false;
  db::Connection& connection = *_realm;
  struct Placed {
    RecordType kind;
    CloudMetadataUpdate* update;
  };
  std::vector<Placed> placed;
  placed.reserve(updates.size());
  for (CloudMetadataUpdate& update : updates)
    if (const auto kind = recordTypeForRecordName(update.recordName)) placed.push_back({*kind, &update});
  // Row by row through each table, rather than one random walk of its identifier index each.
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return std::pair(int(a.kind), a.update->rowId) < std::pair(int(b.kind), b.update->rowId);
  });
  auto set = [&](auto tag, CloudMetadataUpdate& update) {
    using T = typename decltype(tag)::type;
    if (update.rowId > 0) {
      const auto changed = setMetadataOnHandle<T>(connection, update.rowId, update.recordName, update.cloudMetadata);
      if (!changed) return false;
      if (*changed == 1) return update.written = true;
    }
    const std::vector<std::pair<QString, db::Value>> assignment{
        {QStringLiteral("cloudMetadata"), db::Value(update.cloudMetadata)}};
    const auto changed = objects::setFields<T>(connection, byIdentifier(update.recordName), assignment);
    if (!changed) return false;
    update.written = *changed > 0;
    return true;
  };
  for (const Placed& p : placed) {
    bool ok = true;
    switch (p.kind) {
      case RecordType::attachment: ok = set(std::type_identity<Attachment>(), *p.update); break;
      case RecordType::content: ok = set(std::type_identity<Content>(), *p.update); break;
      case RecordType::folder: ok = set(std::type_identity<Folder>(), *p.update); break;
      case RecordType::note: ok = set(std::type_identity<Note>(), *p.update); break;
      case RecordType::purse: ok = set(std::type_identity<Purse>(), *p.update); break;
      case RecordType::tag: ok = set(std::type_identity<Tag>(), *p.update); break;
      case RecordType::tagAssignment: ok = set(std::type_identity<TagAssignment>(), *p.update); break;
      case RecordType::change:
      case RecordType::setting: break;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace brimwald
