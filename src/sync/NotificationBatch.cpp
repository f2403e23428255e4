/*
 * Handles the identifier sets of a batch through tables of member pointers: clearing, merging and
 * counting run over one list, broadcasting over a second whose order is the order of the posts.
 * The pending batch guards the same operations with a mutex and hands out copies, so a broadcast
 * can work on a copy without that lock. The broadcast itself delivers nothing: it logs, then puts
 * the store refresh and the notifications on the main queue one by one.
 */
#include "sync/NotificationBatch.h"

#include <QStringList>
#include <QVariantMap>
#include <array>

#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "sync/SyncLog.h"

namespace brimwald {

namespace {

using SetMember = QSet<QString> NotificationBatch::*;

// Sequence is irrelevant here, but completeness is not: a set left out would survive reset, be
// lost in merge and be missing from count. With fewer than twelve entries the rest of the array
// would be null member pointers.
constexpr std::array<SetMember, 12> kSets{
    &NotificationBatch::addedFolderIdentifiers,  &NotificationBatch::updatedFolderIdentifiers,
    &NotificationBatch::deletedFolderIdentifiers, &NotificationBatch::addedNoteIdentifiers,
    &NotificationBatch::updatedNoteIdentifiers,  &NotificationBatch::deletedNoteIdentifiers,
    &NotificationBatch::addedPurseIdentifiers,   &NotificationBatch::updatedPurseIdentifiers,
    &NotificationBatch::deletedPurseIdentifiers, &NotificationBatch::addedTagIdentifiers,
    &NotificationBatch::updatedTagIdentifiers,   &NotificationBatch::deletedTagIdentifiers,
};

enum class PostKind { eachIdentifier, allIdentifiers };

struct BroadcastRow {
  SetMember set;
  const char* name;
  const char* key;
  PostKind kind;
  bool isFolder;
};

// clang-format off
constexpr std::array<BroadcastRow, 12> kBroadcastOrder{{
  {&NotificationBatch::deletedFolderIdentifiers, "NoteManager_FolderDeleted", "FolderIdentifier", PostKind::eachIdentifier, true},
  {&NotificationBatch::addedFolderIdentifiers, "NoteManager_FolderAdded", "FolderIdentifier", PostKind::eachIdentifier, true},
  {&NotificationBatch::updatedFolderIdentifiers, "NoteManager_FolderUpdated", "FolderIdentifier", PostKind::eachIdentifier, true},
  {&NotificationBatch::deletedNoteIdentifiers, "NoteManager_NotesDeleted", "NoteIdentifiers", PostKind::allIdentifiers, false},
  {&NotificationBatch::addedNoteIdentifiers, "NoteManager_NotesAdded", "NoteIdentifiers", PostKind::allIdentifiers, false},
  {&NotificationBatch::updatedNoteIdentifiers, "NoteManager_NotesUpdated", "NoteIdentifiers", PostKind::allIdentifiers, false},
  {&NotificationBatch::deletedPurseIdentifiers, "NoteManager_PurseDeleted", "PurseIdentifier", PostKind::eachIdentifier, false},
  {&NotificationBatch::addedPurseIdentifiers, "NoteManager_PurseAdded", "PurseIdentifier", PostKind::eachIdentifier, false},
  {&NotificationBatch::updatedPurseIdentifiers, "NoteManager_PurseUpdated", "PurseIdentifier", PostKind::eachIdentifier, false},
  {&NotificationBatch::deletedTagIdentifiers, "NoteManager_TagDeleted", "TagIdentifier", PostKind::eachIdentifier, false},
  {&NotificationBatch::addedTagIdentifiers, "NoteManager_TagAdded", "TagIdentifier", PostKind::eachIdentifier, false},
  {&NotificationBatch::updatedTagIdentifiers, "NoteManager_TagUpdated", "TagIdentifier", PostKind::eachIdentifier, false},
}};
// clang-format on

constexpr const char* kFoldersChanged = "NoteManager_FoldersChanged";

void queuePost(const void* object, const QString& name, const QVariantMap& userInfo) {
  // The lambda owns copies of name and userInfo, since it runs after the caller's strings may be
  // gone; object is kept as a bare pointer.
  MainQueue::post([object, name, userInfo] { NotificationCenter::defaultCenter().post(name, object, userInfo); });
}

}  // namespace

void NotificationBatch::reset() {
  for (const SetMember set : kSets) {
    (this->*set).clear();
  }
}

// A union per set: {a, b} merged with {b, c} gives {a, b, c}. The sets are not weighed against
// each other, so an identifier added in one batch and deleted in the other stays in both sets.
void NotificationBatch::merge(const NotificationBatch& other) {
  for (const SetMember set : kSets) {
    (this->*set).unite(other.*set);
  }
}

bool NotificationBatch::isEmpty() const { return count() == 0; }

qsizetype NotificationBatch::count() const {
  qsizetype total = 0;
  for (const SetMember set : kSets) {
    // An identifier that sits in two sets counts twice: added {a, b} and updated {a} give 3.
    total += (this->*set).size();
  }
  return total;
}

void PendingNotificationBatch::reset() {
  std::lock_guard lock(mutex_);
  batch_.reset();
}

void PendingNotificationBatch::merge(const NotificationBatch& batch) {
  std::lock_guard lock(mutex_);
  batch_.merge(batch);
}

NotificationBatch PendingNotificationBatch::copy() const {
  // The copy is made before the guard unlocks, so it cannot mix the state before and after a
  // merge.
  std::lock_guard lock(mutex_);
  return batch_;
}

void broadcastNotificationBatch(const NotificationBatch& batch, BroadcastSource source, const void* object,
                                SyncLog& log, const std::function<void()>& refreshSharedStore) {
  log.log(source == BroadcastSource::pull
              ? SyncLog::LogMessage::pull_recordZoneChangesCompletionBroadcastNotifications
              : SyncLog::LogMessage::push_completionErrorActionProcessPartialsBroadcastNotifications);
  if (refreshSharedStore) {
    MainQueue::post(refreshSharedStore);
  }

  // Shared by the three folder rows, so a batch with 2 deleted and 3 added folders makes 5 single
  // posts and one FoldersChanged post, placed second.
  bool foldersChangedQueued = false;
  for (const BroadcastRow& row : kBroadcastOrder) {
    const QSet<QString>& identifiers = batch.*row.set;
    if (identifiers.isEmpty()) {
      continue;
    }
    const QString name = QString::fromLatin1(row.name);
    const QString key = QString::fromLatin1(row.key);
    if (row.kind == PostKind::allIdentifiers) {
      queuePost(object, name, {{key, QStringList(identifiers.cbegin(), identifiers.cend())}});
      continue;
    }
    for (const QString& identifier : identifiers) {
      queuePost(object, name, {{key, identifier}});
      if (row.isFolder && !foldersChangedQueued) {
        queuePost(object, QString::fromLatin1(kFoldersChanged), {});
        foldersChangedQueued = true;
      }
    }
  }
}

}  // namespace brimwald
