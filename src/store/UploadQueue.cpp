// NoteManager: the upload queue, Change rows that say which objects still have to reach the
// server. Every operation that changes several rows does so in one write.
#include "store/NoteManager.h"
#include "store/ObjectsByIdentifier.h"
#include "store/UploadQueueReads.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <tuple>

#include <QHash>
#include <QSet>

namespace brimwald {

namespace {

using db::Predicate;

constexpr const char* kTypeKey = "type";

// Rows taken off the queue that wait to be removed (deleteLockedChangeRows): a type of no kind
// of change and a lock value neither pending (0) nor in flight (1), so that no read of the
// queue finds them.
constexpr qint64 kRetiredType = 0;
constexpr qint64 kRetiredLock = 2;

Predicate pendingOf(const QString& identifier) {
  return Predicate::equal(ChangeKeys::identifier, identifier) && Predicate::equal(ChangeKeys::locked, false);
}

Predicate rowIs(qint64 rowId) { return Predicate::equal(QLatin1String(kNaturalOrderKey), rowId); }

bool addRow(db::Connection& connection, const QString& identifier, qint64 recordType, qint64 type) {
  Change row;
  row.identifier = identifier;
  row.recordType = recordType;
  row.type = type;
  row.locked = false;
  return objects::insert(connection, row);
}

// Puts a pending row at the end of the queue under a new row handle, with the given type. A
// push that read the row before (and has not locked it yet) then no longer finds it, so the
// change made now stays pending after that push.
bool renewRow(db::Connection& connection, const Change& row, qint64 type) {
  return addRow(connection, row.identifier, row.recordType, type) &&
         objects::remove<Change>(connection, rowIs(row.rowId)).value_or(0) == 1;
}

bool recordChangeIn(db::Connection& connection, const QString& identifier, qint64 recordType, qint64 type);

using WelcomeNoteState = NoteManager::WelcomeNoteState;

// Whether a change of a welcome note or of its body goes into the queue (absent: a read or a
// write failed). The note's making and an untouched one's deletion stay here; the first other
// change makes it the user's, and queues its body (or the note) with it, so that the server
// gets the whole note. From then on every change goes up, its deletion too.
std::optional<bool> queuesWelcomeChange(db::Connection& connection, const QString& note, const QString& identifier,
                                        qint64 type) {
  const StoreRead<WelcomeNoteState> state = NoteManager::readWelcomeNoteState(connection, note);
  if (!state.isFound()) return std::nullopt;
  switch (changeTypeFromCode(type).value_or(ChangeType::updated)) {
    case ChangeType::added: return *state == WelcomeNoteState::kept;
    case ChangeType::deleted: {
      // The body goes before its note; the note's deletion is what is remembered. A deletion
      // waiting in the queue is merged again after a lost push: it stays queued.
      const bool queued = *state == WelcomeNoteState::kept || *state == WelcomeNoteState::deletedAfterChange;
      const WelcomeNoteState after = queued ? WelcomeNoteState::deletedAfterChange : WelcomeNoteState::deleted;
      if (identifier == note && *state != after && !NoteManager::putWelcomeNoteState(connection, note, after))
        return std::nullopt;
      return queued;
    }
    case ChangeType::updated: break;
  }
  if (*state == WelcomeNoteState::kept) return true;
  if (!NoteManager::putWelcomeNoteState(connection, note, WelcomeNoteState::kept)) return std::nullopt;
  const bool isNote = identifier == note;
  const std::optional<QString> other = isNote ? NoteManager::welcomeContentOf(note) : std::optional<QString>(note);
  if (!other) return true;
  const StoreRead<qint64> rows =
      isNote ? objects::count<Content>(connection, Predicate::equal(RealmContentKeys::identifier, *other))
             : objects::count<Note>(connection, Predicate::equal(RealmNoteKeys::identifier, *other));
  if (!rows.isFound()) return std::nullopt;
  if (*rows > 0 && !recordChangeIn(connection, *other, qint64(isNote ? ChangeRecordType::content : ChangeRecordType::note),
                                   qint64(ChangeType::updated))) {
    return std::nullopt;
  }
  return true;
}

bool recordChangeIn(db::Connection& connection, const QString& identifier, qint64 recordType, qint64 type) {
  const auto kind = changeRecordTypeFromCode(recordType);
  if (kind == ChangeRecordType::content || kind == ChangeRecordType::note || kind == ChangeRecordType::folder) {
    // The special folders are every installation's own.
    if (isHardcodedFolderIdentifier(identifier)) return true;
    if (const std::optional<QString> welcome = NoteManager::welcomeNoteOf(identifier)) {
      const std::optional<bool> queued = queuesWelcomeChange(connection, *welcome, identifier, type);
      if (!queued) return false;
      if (!*queued) return true;
    }
  }
  const auto pendingRows = objects::fetch<Change>(connection, pendingOf(identifier), {{kNaturalOrderKey, true}}, 1);
  if (!pendingRows.isFound()) return false;
  if (!pendingRows->empty()) {
    const Change& pending = pendingRows->front();
    const auto before = changeTypeFromCode(pending.type);
    const auto now = changeTypeFromCode(type);
    using T = ChangeType;
    // A deletion always goes up, also after an add: the add may have reached the server
    // already (a push whose answer was lost, or a fresh start that queues every object as
    // added). The server answers a deletion of a record it never had as done.
    if ((before == T::added || before == T::updated) && now == T::deleted) return renewRow(connection, pending, type);
    if ((before == T::added && (now == T::added || now == T::updated)) || (before == now && before.has_value())) {
      return renewRow(connection, pending, pending.type);
    }
    // updated then added, deleted then added or updated (or a value outside the kinds): a new row.
  }
  return addRow(connection, identifier, recordType, type);
}

}  // namespace

namespace {

constexpr const char* kDeletedNoteVersionPrefix = "deletedNoteVersion-";

QString deletedNoteVersionKey(const QString& noteIdentifier) {
  return QLatin1String(kDeletedNoteVersionPrefix) + noteIdentifier;
}

Predicate deletedNoteVersionOf(const QString& noteIdentifier) {
  return Predicate::equal(RealmSettingKeys::theKey, deletedNoteVersionKey(noteIdentifier));
}

}  // namespace

bool NoteManager::rememberDeletedNoteVersion(db::Connection& connection, const QString& noteIdentifier,
                                             const DeletedNoteVersion& version) {
  // "-" for a note that holds no server version (it reads back as none).
  QStringList fields{version.cloudMetadata.isEmpty() ? QStringLiteral("-") : QString::fromLatin1(version.cloudMetadata.toBase64())};
  fields.append(version.parts);
  Setting row(deletedNoteVersionKey(noteIdentifier), fields.join(QLatin1Char(' ')));
  return objects::addOrUpdate(connection, row);
}

StoreRead<NoteManager::DeletedNoteVersion> NoteManager::readDeletedNoteVersion(const QString& noteIdentifier) {
  if (!_realm) return ReadStatus::failed(QStringLiteral("no store is open"));
  const auto row = objects::first<Setting>(*_realm, deletedNoteVersionOf(noteIdentifier));
  if (!row.isFound()) return row.status();
  QStringList fields = row->theValue.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  DeletedNoteVersion out;
  if (!fields.isEmpty()) {
    const QString metadata = fields.takeFirst();
    if (metadata != QLatin1String("-")) out.cloudMetadata = QByteArray::fromBase64(metadata.toLatin1());
  }
  out.parts = fields;
  return out;
}

bool NoteManager::keepServerVersionOfDeletedNote(const QString& noteIdentifier) {
  if (!_realm) return false;
  const StoreRead<DeletedNoteVersion> remembered = readDeletedNoteVersion(noteIdentifier);
  if (remembered.isFailed()) return false;
  QStringList identifiers{noteIdentifier};
  if (remembered.isFound()) identifiers.append(remembered->parts);
  identifiers.removeDuplicates();
  return write([&](db::Connection& connection) {
    for (qsizetype first = 0; first < identifiers.size(); first += kIdentifiersPerLookup) {
      const Predicate pending = Predicate::in(ChangeKeys::identifier, identifiers.mid(first, kIdentifiersPerLookup)) &&
                                Predicate::equal(ChangeKeys::locked, false) &&
                                Predicate::equal(QLatin1String(kTypeKey), qint64(ChangeType::deleted));
      if (!objects::remove<Change>(connection, pending)) return false;
    }
    return objects::remove<Setting>(connection, deletedNoteVersionOf(noteIdentifier)).has_value();
  });
}

bool NoteManager::forgetDeletedNoteVersion(const QString& noteIdentifier) {
  if (!_realm) return false;
  return write([&](db::Connection& connection) {
    return objects::remove<Setting>(connection, deletedNoteVersionOf(noteIdentifier)).has_value();
  });
}

bool NoteManager::recordChange(const QString& identifier, ChangeRecordType recordType, ChangeType type) {
  if (!_realm) return false;
  return recordChangeIn(*_realm, identifier, qint64(recordType), qint64(type));
}

std::vector<Change> NoteManager::allChanges() { return readAllChanges().orEmpty(); }

StoreRead<std::vector<Change>> NoteManager::readAllChanges() {
  if (!_realm) return ReadStatus::failed(QStringLiteral("no store is open"));
  return objects::fetch<Change>(*_realm, Predicate::notEqual(QLatin1String(kTypeKey), kRetiredType),
                                {{ChangeKeys::recordType, true}, {kNaturalOrderKey, true}});
}

StoreRead<std::vector<Change>> changesOfType(NoteManager& store, ChangeType type, std::optional<qint64> limit) {
  const std::shared_ptr<db::Connection>& connection = store.connection();
  if (!connection) return ReadStatus::failed(QStringLiteral("no store is open"));
  return objects::fetch<Change>(*connection, Predicate::equal(QLatin1String(kTypeKey), qint64(type)),
                                {{ChangeKeys::recordType, true}, {kNaturalOrderKey, true}}, limit);
}

namespace {

// The Change rows of the identifiers whose type `keep` accepts, in the order of allChanges.
template <class Keep>
StoreRead<std::vector<Change>> changesForWhere(NoteManager& store, const QStringList& identifiers, Keep keep) {
  const std::shared_ptr<db::Connection>& connection = store.connection();
  if (!connection) return ReadStatus::failed(QStringLiteral("no store is open"));
  std::vector<Change> rows;
  for (qsizetype first = 0; first < identifiers.size(); first += kIdentifiersPerLookup) {
    // By identifier alone (an object has a row or two), the type checked here: asked of the
    // store, the type's index would be walked, every row of the type.
    const auto part = objects::fetch<Change>(
        *connection, Predicate::in(ChangeKeys::identifier, identifiers.mid(first, kIdentifiersPerLookup)));
    if (!part.isFound()) return part.status();
    std::copy_if(part->begin(), part->end(), std::back_inserter(rows), [&](const Change& row) { return keep(row.type); });
  }
  std::sort(rows.begin(), rows.end(), [](const Change& a, const Change& b) {
    return std::tie(a.recordType, a.rowId) < std::tie(b.recordType, b.rowId);
  });
  return rows;
}

}  // namespace

StoreRead<std::vector<Change>> changesOfTypeFor(NoteManager& store, ChangeType type, const QStringList& identifiers) {
  return changesForWhere(store, identifiers, [&](qint64 rowType) { return rowType == qint64(type); });
}

StoreRead<std::vector<Change>> savesFor(NoteManager& store, const QStringList& identifiers) {
  return changesForWhere(store, identifiers, [](qint64 rowType) {
    return rowType == qint64(ChangeType::added) || rowType == qint64(ChangeType::updated);
  });
}

StoreRead<qint64> changeCountOfType(NoteManager& store, ChangeType type) {
  const std::shared_ptr<db::Connection>& connection = store.connection();
  if (!connection) return ReadStatus::failed(QStringLiteral("no store is open"));
  return objects::count<Change>(*connection, Predicate::equal(QLatin1String(kTypeKey), qint64(type)));
}

std::vector<Change> NoteManager::lockChanges(const std::vector<Change>& rows) {
  std::vector<Change> locked;
  if (!_realm || rows.empty()) return locked;
  const bool written = write([&](db::Connection& connection) {
    locked.clear();
    // One statement for the batch's rows, found by their row handles; a row that changed since
    // it was read (another identifier, kind or type under the handle) is left as it is.
    auto lock = connection.prepare(
        "UPDATE OR FAIL \"Change\" SET \"locked\" = 1 WHERE rowid = ?1 AND +\"identifier\" = ?2 AND"
        " +\"recordType\" = ?3 AND +\"type\" = ?4");
    if (!lock.valid()) return false;
    for (const Change& row : rows) {
      if (!lock.bindAll({db::Value(row.rowId), db::Value(row.identifier), db::Value(row.recordType), db::Value(row.type)}) ||
          !lock.run())
        return false;
      const qint64 changed = connection.changes();
      lock.reset();
      if (changed == 1) {
        Change now = row;
        now.locked = true;
        locked.push_back(now);
      }
    }
    return true;
  });
  if (!written) locked.clear();
  return locked;
}

bool NoteManager::deleteLockedChanges(const QStringList& identifiers) {
  if (!_realm) return false;
  if (identifiers.isEmpty()) return true;
  return write([&](db::Connection& connection) {
    return objects::remove<Change>(connection, Predicate::in(ChangeKeys::identifier, identifiers) &&
                                                   Predicate::equal(ChangeKeys::locked, true))
        .has_value();
  });
}

bool NoteManager::deleteLockedChangeRows(std::vector<qint64> rowIds) {
  if (!_realm) return false;
  if (rowIds.empty()) return true;
  return write([&](db::Connection& connection) { return deleteLockedChangeRows(connection, std::move(rowIds)); });
}

bool NoteManager::deleteLockedChangeRows(db::Connection& connection, std::vector<qint64> rowIds) {
  if (rowIds.empty()) return true;
  std::sort(rowIds.begin(), rowIds.end());
  rowIds.erase(std::unique(rowIds.begin(), rowIds.end()), rowIds.end());
  // The rows leave the queue now and go from the table later, many at once (purgeRetiredChanges):
  // a batch's rows lie side by side in the table and in the index by type, but all over the
  // index by identifier, where removing them here would rewrite a page of that index for
  // nearly every row. Changing the type and the lock leaves that index alone.
  auto retire = connection.prepare(
      "UPDATE OR FAIL \"Change\" SET \"type\" = ?2, \"locked\" = ?3 WHERE rowid = ?1 AND \"locked\" = 1");
  if (!retire.valid()) return false;
  for (const qint64 rowId : rowIds) {
    if (!retire.bindAll({db::Value(rowId), db::Value(kRetiredType), db::Value(kRetiredLock)}) || !retire.run()) return false;
    retire.reset();
  }
  return true;
}

bool NoteManager::purgeRetiredChanges() {
  if (!_realm) return false;
  db::Connection& connection = *_realm;
  {
    auto any = connection.prepare("SELECT 1 FROM \"Change\" WHERE \"type\" = ?1 LIMIT 1");
    if (!any.valid() || !any.bind(1, db::Value(kRetiredType))) return false;
    const db::Statement::Step step = any.step();
    if (step == db::Statement::Step::error) return false;
    if (step == db::Statement::Step::done) return true;
  }
  // A part at a time, each in a write of its own, so that other writers wait for one part only.
  for (;;) {
    qint64 removed = 0;
    const bool written = write([&](db::Connection& c) {
      auto purge = c.prepare(
          "DELETE FROM \"Change\" WHERE rowid IN (SELECT rowid FROM \"Change\" WHERE \"type\" = ?1 LIMIT ?2)");
      if (!purge.valid() || !purge.bindAll({db::Value(kRetiredType), db::Value(kRetiredChangesPerPurge)}) || !purge.run())
        return false;
      removed = c.changes();
      return true;
    });
    if (!written) return false;
    if (removed < kRetiredChangesPerPurge) return true;
  }
}

bool NoteManager::recoverInterruptedUpload() {
  if (!_realm) return false;
  return write([&](db::Connection& connection) {
    // The locked rows are one upload batch at most, found through their own index (the
    // condition written out, as that index's is): the work follows the batch, not the queue.
    QStringList lockedIdentifiers;
    {
      auto locked = connection.prepare("SELECT \"identifier\" FROM \"Change\" WHERE \"locked\" = 1");
      if (!locked.valid()) return false;
      for (;;) {
        const auto step = locked.step();
        if (step == db::Statement::Step::error) return false;
        if (step == db::Statement::Step::done) break;
        lockedIdentifiers.append(locked.text(0));
      }
    }
    if (lockedIdentifiers.isEmpty()) return true;
    lockedIdentifiers.removeDuplicates();
    // What was recorded meanwhile for the same objects is merged again behind the unlocked
    // rows, in the order it was recorded; the pending rows of other objects keep their place.
    const auto pending = objects::fetch<Change>(
        connection, Predicate::in(ChangeKeys::identifier, lockedIdentifiers) && Predicate::equal(ChangeKeys::locked, false),
        {{kNaturalOrderKey, true}});
    if (!pending.isFound()) return false;
    for (const Change& row : *pending) {
      if (objects::remove<Change>(connection, rowIs(row.rowId)).value_or(0) != 1) return false;
    }
    if (!connection.exec("UPDATE \"Change\" SET \"locked\" = 0 WHERE \"locked\" = 1")) return false;
    for (const Change& row : *pending) {
      if (!recordChangeIn(connection, row.identifier, row.recordType, row.type)) return false;
    }
    return true;
  });
}

namespace {

// Writes a new content over the upload queue, changing as little as it can. The queue is read
// by record type, each type's rows in their order (the deletions of a type before its
// additions, as put): the rows of each type that already hold the entries put, in the same
// order, stay where they are; the entries after the first one that no row of its type holds
// later are added at the end, and the old rows that took no entry go at finish. A queue that
// already reads so is not written at all, and one whose types were recorded interleaved (each
// note after its content) keeps every row.
//
// Each entry costs a step along its type's rows in the table's order or, where the next row of
// its type holds another entry, a look-up by identifier: never a rewrite of a row in the
// middle of the identifier index. The memory held is a row handle per old row that stays.
class QueueRewrite {
 public:
  explicit QueueRewrite(db::Connection& connection) : connection_(connection) {}

  bool start() {
    auto last = connection_.prepare("SELECT coalesce(max(rowid), 0) FROM \"Change\"");
    if (!last.valid() || last.step() != db::Statement::Step::row) return false;
    lastOldRow_ = last.int64(0);
    last = db::Statement();
    next_ = connection_.prepare(
        "SELECT rowid, \"identifier\", \"type\", \"locked\" FROM \"Change\" "
        "WHERE rowid > ?1 AND rowid <= ?2 AND \"recordType\" = ?3 ORDER BY rowid LIMIT 1");
    find_ = connection_.prepare(
        "SELECT rowid, \"locked\" FROM \"Change\" WHERE \"identifier\" = ?1 AND \"recordType\" = ?2 AND "
        "\"type\" = ?3 AND rowid > ?4 AND rowid <= ?5 ORDER BY rowid LIMIT 1");
    unlock_ = connection_.prepare("UPDATE OR FAIL \"Change\" SET \"locked\" = 0 WHERE rowid = ?1");
    add_ = connection_.prepare(
        "INSERT INTO \"Change\" (\"identifier\", \"recordType\", \"type\", \"locked\") VALUES (?1, ?2, ?3, 0)");
    return next_.valid() && find_.valid() && unlock_.valid() && add_.valid();
  }

  bool put(const QString& identifier, qint64 recordType, qint64 type) {
    Place& place = places_[recordType];
    if (!place.appending) {
      std::optional<qint64> held;
      bool locked = false;
      // The next row of the type, in the table's order: most often the one.
      next_.reset();
      if (!next_.bindAll({db::Value(place.lastKept), db::Value(lastOldRow_), db::Value(recordType)})) return false;
      switch (next_.step()) {
        case db::Statement::Step::error: return false;
        case db::Statement::Step::done: place.appending = true; break;  // no old row of the type left
        case db::Statement::Step::row:
          if (next_.text(1) == identifier && next_.int64(2) == type) {
            held = next_.int64(0);
            locked = next_.int64(3) != 0;
          }
          break;
      }
      next_.reset();
      if (!place.appending && !held) {
        find_.reset();
        if (!find_.bindAll({db::Value(identifier), db::Value(recordType), db::Value(type), db::Value(place.lastKept),
                            db::Value(lastOldRow_)})) {
          return false;
        }
        switch (find_.step()) {
          case db::Statement::Step::error: return false;
          case db::Statement::Step::done: place.appending = true; break;
          case db::Statement::Step::row:
            held = find_.int64(0);
            locked = find_.int64(1) != 0;
            break;
        }
        find_.reset();
      }
      if (held) {
        place.lastKept = *held;
        kept_.push_back(*held);
        if (!locked) return true;
        unlock_.reset();
        const bool unlocked = unlock_.bind(1, db::Value(*held)) && unlock_.run();
        unlock_.reset();
        return unlocked;
      }
    }
    add_.reset();
    const bool added = add_.bindAll({db::Value(identifier), db::Value(recordType), db::Value(type)}) && add_.run();
    add_.reset();
    return added;
  }

  // Removes the old rows that took no entry, in the table's order.
  bool finish() {
    next_ = db::Statement();
    find_ = db::Statement();
    std::sort(kept_.begin(), kept_.end());
    std::vector<qint64> left;
    {
      auto old = connection_.prepare("SELECT rowid FROM \"Change\" WHERE rowid <= ?1 ORDER BY rowid");
      if (!old.valid() || !old.bind(1, db::Value(lastOldRow_))) return false;
      for (;;) {
        const auto step = old.step();
        if (step == db::Statement::Step::error) return false;
        if (step == db::Statement::Step::done) break;
        const qint64 row = old.int64(0);
        if (!std::binary_search(kept_.begin(), kept_.end(), row)) left.push_back(row);
      }
    }
    auto remove = connection_.prepare("DELETE FROM \"Change\" WHERE rowid = ?1");
    if (!remove.valid()) return false;
    for (const qint64 row : left) {
      remove.reset();
      if (!remove.bind(1, db::Value(row)) || !remove.run()) return false;
    }
    return true;
  }

 private:
  // Where a record type's entries have got to among the old rows.
  struct Place {
    qint64 lastKept = 0;     // the old row that took the type's last entry (0: none yet)
    bool appending = false;  // an entry no later row held: the type's rest is added
  };

  db::Connection& connection_;
  qint64 lastOldRow_ = 0;  // rows above it were added by this rewrite
  std::map<qint64, Place> places_;
  std::vector<qint64> kept_;
  db::Statement next_;
  db::Statement find_;
  db::Statement unlock_;
  db::Statement add_;
};

}  // namespace

bool NoteManager::queueAllRecordsAsAdded() {
  if (!_realm) return false;
  return write([&](db::Connection& connection) {
    // Deletions still to be sent stay: the objects are gone here, and a fresh upload of the
    // rest would otherwise leave them on the server. They go first, then every object as added.
    const auto deletions = objects::fetch<Change>(
        connection, Predicate::equal(QLatin1String(kTypeKey), qint64(ChangeType::deleted)), {{kNaturalOrderKey, true}});
    if (!deletions.isFound()) return false;
    QueueRewrite queue(connection);
    if (!queue.start()) return false;
    QSet<QString> queuedDeletions;
    for (const Change& row : *deletions) {
      if (queuedDeletions.contains(row.identifier)) continue;
      queuedDeletions.insert(row.identifier);
      if (!queue.put(row.identifier, row.recordType, row.type)) return false;
    }
    // What stays on this installation: the special folders, and the welcome notes (with their
    // bodies) that are not the user's.
    QSet<QString> local;
    for (const char* folder : {HardcodedFolderIdentifiers::all, HardcodedFolderIdentifiers::unfiled,
                               HardcodedFolderIdentifiers::trash})
      local.insert(QString::fromLatin1(folder));
    for (const char* note : {HardcodedNoteIdentifiers::welcome, HardcodedNoteIdentifiers::welcomeBenefits}) {
      const QString identifier = QString::fromLatin1(note);
      const StoreRead<WelcomeNoteState> state = readWelcomeNoteState(connection, identifier);
      if (!state.isFound()) return false;
      if (*state == WelcomeNoteState::kept) continue;
      local.insert(identifier);
      local.insert(welcomeContentOf(identifier).value_or(identifier));
    }
    auto queueAll = [&](auto tag, ChangeRecordType recordType) {
      using T = typename decltype(tag)::type;
      // Each object's entry is put as its identifier is read: a large store's identifiers are
      // never all held at once.
      return objects::forEachString<T>(connection, QStringLiteral("identifier"), Predicate::all(),
                                       {{kNaturalOrderKey, true}},
                                       [&](const QString& identifier) {
                                         return local.contains(identifier) ||
                                                queue.put(identifier, qint64(recordType), qint64(ChangeType::added));
                                       })
          .isOk();
    };
    return queueAll(std::type_identity<Attachment>(), ChangeRecordType::attachment) &&
           queueAll(std::type_identity<Content>(), ChangeRecordType::content) &&
           queueAll(std::type_identity<Folder>(), ChangeRecordType::folder) &&
           queueAll(std::type_identity<Note>(), ChangeRecordType::note) &&
           queueAll(std::type_identity<Tag>(), ChangeRecordType::tag) &&
           queueAll(std::type_identity<TagAssignment>(), ChangeRecordType::tagAssignment) && queue.finish();
  });
}

namespace {

constexpr const char* kUploadMarkerPrefix = "cloudUploadMarker-";

QString uploadMarkerKey(const QString& identifier) { return QLatin1String(kUploadMarkerPrefix) + identifier; }

}  // namespace

bool NoteManager::recordUploadMarker(const QStringList& identifiers, const QString& marker) {
  if (!_realm) return false;
  if (identifiers.isEmpty()) return true;
  if (marker.isEmpty() || marker.contains(QLatin1Char(' '))) return false;
  return write([&](db::Connection& connection) {
    QStringList keys;
    for (const QString& identifier : identifiers) keys.append(uploadMarkerKey(identifier));
    const auto existing = objects::fetch<Setting>(connection, Predicate::in(RealmSettingKeys::theKey, keys));
    if (!existing.isFound()) return false;
    QHash<QString, Setting> byKey;
    for (const Setting& row : *existing) byKey.insert(row.theKey, row);
    QSet<QString> done;
    for (const QString& key : keys) {
      if (done.contains(key)) continue;
      done.insert(key);
      // The rows read above say which keys have a row: each is written without another lookup.
      const auto found = byKey.constFind(key);
      Setting row = found != byKey.cend() ? *found : Setting(key, QString());
      QStringList markers = row.theValue.split(QLatin1Char(' '), Qt::SkipEmptyParts);
      markers.append(marker);
      if (markers.size() > kUploadMarkersKept) markers = markers.mid(markers.size() - kUploadMarkersKept);
      row.theValue = markers.join(QLatin1Char(' '));
      if (!(found != byKey.cend() ? objects::updateRow(connection, row) : objects::insert(connection, row))) return false;
    }
    return true;
  });
}

QStringList NoteManager::uploadMarkers(const QString& identifier) {
  return readUploadMarkers(identifier).orEmpty();
}

StoreRead<QStringList> NoteManager::readUploadMarkers(const QString& identifier) {
  const StoreRead<QString> value = readSetting(uploadMarkerKey(identifier));
  if (value.isFailed()) return value.as<QStringList>();
  if (!value.isFound()) return QStringList();
  return value->split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

bool NoteManager::forgetUploadMarkers(const QStringList& identifiers) {
  if (!_realm) return false;
  if (identifiers.isEmpty()) return true;
  return write([&](db::Connection& connection) { return forgetUploadMarkers(connection, identifiers); });
}

bool NoteManager::forgetUploadMarkers(db::Connection& connection, const QStringList& identifiers) {
  if (identifiers.isEmpty()) return true;
  QStringList keys;
  for (const QString& identifier : identifiers) keys.append(uploadMarkerKey(identifier));
  return objects::remove<Setting>(connection, Predicate::in(RealmSettingKeys::theKey, keys)).has_value();
}

bool NoteManager::clearAllCloudMetadata() {
  if (!_realm) return false;
  return write([&](db::Connection& connection) {
    // Only the rows that have some: a store that never synced (every first sync clears it)
    // has none, and rewriting every note would have the search index and the note lists
    // take each one for changed.
    const std::vector<std::pair<QString, db::Value>> clear{{QStringLiteral("cloudMetadata"), db::Value()}};
    const Predicate linked = Predicate::isNotNull(QStringLiteral("cloudMetadata"));
    return objects::setFields<Attachment>(connection, linked, clear) &&
           objects::setFields<Content>(connection, linked, clear) &&
           objects::setFields<Folder>(connection, linked, clear) &&
           objects::setFields<Note>(connection, linked, clear) && objects::setFields<Tag>(connection, linked, clear) &&
           objects::setFields<TagAssignment>(connection, linked, clear);
  });
}

}  // namespace brimwald
