#pragma once
// What one push or pull step wrote into the store, as the user interface is told of it:
// twelve sets of identifiers, and their broadcast as the store's own notifications, on the
// main queue, with the sync engine as object (so observers can tell them from local saves).

#include <QSet>
#include <QString>
#include <functional>
#include <mutex>

namespace brimwald {

class SyncLog;

struct NotificationBatch {
  QSet<QString> addedFolderIdentifiers;
  QSet<QString> updatedFolderIdentifiers;
  QSet<QString> deletedFolderIdentifiers;
  QSet<QString> addedNoteIdentifiers;
  QSet<QString> updatedNoteIdentifiers;
  QSet<QString> deletedNoteIdentifiers;
  QSet<QString> addedPurseIdentifiers;
  QSet<QString> updatedPurseIdentifiers;
  QSet<QString> deletedPurseIdentifiers;
  QSet<QString> addedTagIdentifiers;
  QSet<QString> updatedTagIdentifiers;
  QSet<QString> deletedTagIdentifiers;

  // Empties every set.
  void reset();
  // Adds every identifier of `other` to the set of the same name.
  void merge(const NotificationBatch& other);
  bool isEmpty() const;
  // The number of identifiers over all twelve sets.
  qsizetype count() const;

  bool operator==(const NotificationBatch&) const = default;
};

// The engine's pending batch: one lock section per operation, so a merge is atomic.
class PendingNotificationBatch {
 public:
  void reset();
  void merge(const NotificationBatch& batch);
  NotificationBatch copy() const;

 private:
  mutable std::mutex mutex_;
  NotificationBatch batch_;
};

// Which step broadcasts; selects the log line only.
enum class BroadcastSource { pull, push };

// Broadcasts `batch`:
//  1. logs the source's line (pull_recordZoneChangesCompletionBroadcastNotifications or
//     push_completionErrorActionProcessPartialsBroadcastNotifications);
//  2. queues `refreshSharedStore` (when given) on the main queue, so that main-thread
//     observers read what the sync threads wrote;
//  3. queues one block per post, in this order: FolderDeleted, FolderAdded, FolderUpdated
//     (one post each per identifier, "FoldersChanged" right after the first of them),
//     NotesDeleted, NotesAdded, NotesUpdated (one post per non-empty set), then PurseDeleted,
//     PurseAdded, PurseUpdated, TagDeleted, TagAdded, TagUpdated (one per identifier).
// Every post goes to the default centre with `object` (the engine) as object and without
// "ContextIdentifier". Returns once everything is queued; empty sets post nothing.
// Callable from any thread; takes no lock of the caller's.
void broadcastNotificationBatch(const NotificationBatch& batch, BroadcastSource source, const void* object,
                                SyncLog& log, const std::function<void()>& refreshSharedStore);

}  // namespace brimwald
