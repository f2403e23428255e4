#pragma once
// The one way to the note store: where its files lie, creating and opening it, its
// passwords, its settings, the blob-password cache of each store, the write primitive that
// every store write goes through, and the lookups.
//
// The shared instance belongs to the main thread. Background work makes its own instance
// (initOpeningExistingStore) on its own thread; every instance has its own connection, and
// the store's write transactions keep the writes of different instances apart.
//
// The implementation is split by topic: NoteManager.cpp (instances, files, settings, cache,
// writes), NoteManagerOpen.cpp (creation, opening, passwords), NoteManagerLookups.cpp
// (lookups), NoteManagerDefaults.cpp (the default records of a new store),
// NoteManagerCloudSave.cpp (server changes).

#include "keychain/KeychainPasswordItem.h"
#include "store/CloudSaveRequest.h"
#include "store/Database.h"
#include "store/Identifiers.h"
#include "store/ObjectStore.h"
#include "store/Query.h"
#include "store/SaveRequest.h"
#include "store/StoreFiles.h"
#include "store/StoreObjects.h"
#include "store/StoreRead.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

class QIODevice;

namespace brimwald {

namespace blobs {
class SealBatch;
}

// Keys of the store's own settings (Setting rows).
namespace Settings {
inline constexpr const char* createdDate = "createdDate";
inline constexpr const char* databaseVersion = "databaseVersion";
inline constexpr const char* blobPassword = "blobPassword";
inline constexpr const char* privacyEnabled = "privacyEnabled";
inline constexpr const char* cloudDoRequiredRecordZonesExist = "cloudDoRequiredRecordZonesExist";
inline constexpr const char* cloudDoRequiredSubscriptionsExist = "cloudDoRequiredSubscriptionsExist";
inline constexpr const char* cloudDoesBlobPasswordExist = "cloudDoesBlobPasswordExist";
inline constexpr const char* cloudCurrentUserID = "cloudCurrentUserID";
}  // namespace Settings
namespace SettingsValues {
inline constexpr const char* yes = "yes";
inline constexpr const char* no = "no";
inline constexpr const char* empty = "";
}  // namespace SettingsValues

// Why opening a store did or did not work. Only wrongPassword means that asking the user for
// the password again can help.
enum class OpenResult {
  ok,
  wrongPassword,  // the key file does not open with this password (or the password is empty)
  missing,        // no store, or one of its files (key file, database file) is not there
  damaged,        // the files are there but cannot be used (damaged, not encrypted, unknown version)
};

class NoteManager {
 public:
  // File names inside the bundle.
  static constexpr const char* kBundleName = "Library_1.bwdb";
  static constexpr const char* kStoreFileName = "Database.realm";
  static constexpr const char* kKeyFileName = "Database.mutex";
  static constexpr const char* kTemporaryKeyFileName = "Database.mutext";
  static constexpr const char* kBackupKeyFileName = "Database.mutexb";
  static constexpr const char* kContentDirectoryName = "Content";
  static constexpr const char* kAttachmentDirectoryName = "Attachment";
  static constexpr const char* kShareStoreFileName = "Share.realm";
  static constexpr int kDatabaseKeySize = 64;
  static constexpr int kKeyFileSize = 146;

  // A closed instance for the store below the process-wide root folder.
  NoteManager();
  // A closed instance for the store below another root folder.
  explicit NoteManager(const QString& rootFolder);
  ~NoteManager();
  NoteManager(const NoteManager&) = delete;
  NoteManager& operator=(const NoteManager&) = delete;

  // The main thread's instance, made on first use (below the root folder of that moment).
  static NoteManager& shared();
  // A new instance with the store open, using the keychain's password; null on any failure
  // (no store, no key file, no keychain item, a password that does not open it).
  static std::unique_ptr<NoteManager> initOpeningExistingStore();
  static std::unique_ptr<NoteManager> initOpeningExistingStore(const QString& rootFolder);

  // The folder that stands for the application's data container. Default:
  // $XDG_DATA_HOME/Brimwald (~/.local/share/Brimwald). Set it before the first instance.
  static void setRootFolder(const QString& folder);
  static QString rootFolder();

  // ---- locations (paths of files and folders)
  const QString& rootFolderOfInstance() const { return _rootFolder; }
  // root + "Library/Application Support/Brimwald/Library_1.bwdb"
  QString databaseBundleURL() const;
  QString contentDirectoryURL() const;
  QString attachmentDirectoryURL() const;
  QString encryptionKeyFileURL() const;
  QString temporaryEncryptionKeyFileURL() const;
  QString realmStoreURL() const;
  QString shareStoreURL() const;
  bool databaseExists() const;
  // Each creates its folder (mode 0700) when missing; true when it exists as a folder.
  bool createDatabaseBundleDirectory();
  bool createContentDirectory();
  bool createAttachmentDirectory();

  // ---- keys and passwords
  // 64 bytes from the system random source; absent when it fails.
  static std::optional<QByteArray> generateEncryptionKey();
  // The database key in the key file, or absent (missing file, wrong password, damage).
  static std::optional<QByteArray> readEncryptionKeyFile(const QString& path, const QString& password);
  // Seals the key with the password and writes it atomically (mode 0600). The bundle must exist.
  bool writeEncryptionKeyFile(const QByteArray& key, const QString& path, const QString& password);
  // Saves the password in the keychain unless it holds it already. Never fatal: the error is
  // returned, logged without the password, and kept as lastKeychainError.
  std::optional<KeychainPasswordItem::Error> saveKeychainPassword(const QString& password);

  // Creates a new store; false leaves nothing behind and never replaces an existing store.
  bool createDatabase(const QString& password);
  // Opens the existing store; never creates or changes anything when it fails.
  bool connectToDatabase(const QString& password);
  OpenResult openDatabase(const QString& password);
  OpenResult lastOpenResult() const { return _lastOpenResult; }
  // Why the last open was damaged, in words for the user (never a password); empty after
  // any other result.
  const QString& lastOpenFailureReason() const { return _lastOpenFailureReason; }
  // Seals the database key with a new password; false leaves the key file byte-identical.
  bool changePassword(const QString& oldPassword, const QString& newPassword);
  // Whether the key file opens with the password; touches nothing.
  bool verifyPassword(const QString& password) const;

  bool isOpen() const { return _realm != nullptr; }
  // Whether the open store can be written. A store whose disk is full, or whose folder or
  // files cannot be written, opens for reading only: every read works, every write fails at
  // once (nothing is half written). Its background instances open the same way.
  storefiles::Writability writability() const { return _writability; }
  bool isReadOnly() const { return _writability != storefiles::Writability::writable; }
  // Asks the file system again (cheap; the store is not touched) and, once it can write,
  // goes on writing through the same connection, so that every query made while it could not
  // sees what is written from now on. True when the store can be written afterwards.
  bool reopenWhenWritable();
  // After a write of this instance failed: asks the file system again (as reopenWhenWritable
  // does) and, when it can no longer write (the disk filled up, the folder became read-only),
  // the store turns read-only as if it had been opened so, until reopenWhenWritable finds it
  // writable. Returns the writability now; true in `changed` when it turned read-only here.
  storefiles::Writability recheckWritabilityAfterFailedWrite(bool* changed = nullptr);
  // Closes the store as the application quits: the folder list queued for its share file is
  // written, the log checkpointer stops, the write-ahead log is folded into the file and
  // emptied (as far as no other connection still reads an older state; such a connection's own
  // close finishes it), and the connection closes. Lookups answer empty afterwards; the store
  // may be opened again. Does nothing when closed.
  void close();
  bool newlyCreated() const { return _newlyCreated; }
  const std::optional<KeychainPasswordItem::Error>& lastKeychainError() const { return _lastKeychainError; }

  // ---- settings
  std::optional<QString> settingValueForKey(const QString& key);
  // The same, telling a setting that is not there from one that could not be read.
  StoreRead<QString> readSetting(const QString& key);

  // ---- the blob-password cache, one per store bundle ("" means none)
  // Several stores may be open in one process (each with its own blob password); every
  // instance seals and opens its blob files with the password of its own bundle, which
  // opening the store caches.
  static QString cachedBlobPassword(const QString& bundlePath);
  // Also ends an unfinished re-key's pending password of that bundle.
  static void setCachedBlobPassword(const QString& bundlePath, const QString& password);
  // The password of the bundle whose password was cached last.
  static QString cachedBlobPassword();
  // Sets the password of every bundle of the process (ending their re-keys' pending passwords).
  static void setCachedBlobPassword(const QString& password);

  // ---- writing
  // Runs body in one write transaction under this instance's write lock. Commits when body
  // returns true; rolls every change of body back when it returns false. False also when the
  // store is not open or the commit fails. Nested calls (from inside body) use savepoints.
  // Blob files written or removed inside body take effect with the commit (BlobFiles.cpp).
  // A save request that may give way (SaveRequest::mayGiveWay), made on the main thread while
  // another instance of this process makes a bulk write to the store (BulkWrite), waits for
  // the store at most kMainThreadWriteWaitMs and then fails without running body
  // (writeGaveWay() tells it): the editor's saves never make the window wait for a bulk write.
  bool write(const std::function<bool(db::Connection&)>& body);
  static constexpr int kMainThreadWriteWaitMs = 100;
  // Whether the last write failed because it gave way to a bulk write.
  bool writeGaveWay() const { return _writeGaveWay; }

  // Marks the writes of an instance as a bulk write (an import of many notes, one long
  // transaction) while it lives. Its end is posted (NoteManagerNotifications::bulkWriteEnded,
  // on the thread that ends it), so that what gave way to it is written then.
  class BulkWrite {
   public:
    explicit BulkWrite(NoteManager& writer);
    ~BulkWrite();
    BulkWrite(const BulkWrite&) = delete;
    BulkWrite& operator=(const BulkWrite&) = delete;

   private:
    std::shared_ptr<db::Connection> connection_;
    std::optional<db::LongWrite> longWrite_;
  };
  // Blocks until no bulk write of this process runs (the quit, before its last saves).
  static void waitForBulkWrites();
  // The open store's connection (null while closed); for the store's own layers.
  const std::shared_ptr<db::Connection>& connection() const { return _realm; }
  // Opens, on any thread, another connection to the open store (empty while closed), with a page cache of at most cacheSizeKiB.
  std::function<std::unique_ptr<db::Connection>()> connectionOpener(int cacheSizeKiB) const;
  // Opens, on any thread, another instance of the open store with the key this one holds in
  // memory (no password, no keychain); the opener is empty while the store is closed or cannot
  // be written, and answers null when the open fails. The key stays in memory only.
  std::function<std::unique_ptr<NoteManager>()> instanceOpener() const;
  // True when another connection committed to the store since the last call. Reads always
  // see the latest commit; this tells observers that they should look again.
  bool refresh();

  // ---- identifiers
  static std::optional<RecordType> recordTypeForRecordName(const QString& recordName) {
    return brimwald::recordTypeForRecordName(recordName);
  }
  static bool isHardcodedNoteIdentifier(const QString& id) { return brimwald::isHardcodedNoteIdentifier(id); }
  static bool isHardcodedFolderIdentifier(const QString& id) { return brimwald::isHardcodedFolderIdentifier(id); }
  static bool isHardcodedContentIdentifier(const QString& id) { return brimwald::isHardcodedContentIdentifier(id); }

  // ---- lookups
  // The object of kind T (Attachment, Content, Folder, Note, Purse, Tag, TagAssignment) with
  // that identifier: found, not found, or failed (no store open, or the read failed). Callers
  // that decide a write from the answer use these.
  template <class T>
  StoreRead<T> lookUp(const QString& identifier) {
    if (!_realm) return StoreRead<T>::failed(QStringLiteral("no store is open"));
    return objects::first<T>(*_realm, db::Predicate::equal(QStringLiteral("identifier"), identifier));
  }
  // The others answer empty (empty list, absent, false, 0) while no store is open or when the
  // read fails: for callers that only show what is there. The ...WithIdentifier lookups are
  // lookUp<T>(identifier).orNothing().
  std::vector<Folder> allFolders();
  template <class T>
  std::vector<T> allObjects() {
    if (!_realm) return {};
    return objects::fetch<T>(*_realm, db::Predicate::all()).orEmpty();
  }
  std::vector<Content> allContents();
  std::vector<Attachment> allAttachments();
  std::vector<Tag> allTags();  // by name, ascending
  std::optional<Attachment> attachmentWithIdentifier(const QString& identifier);
  std::optional<Content> contentWithIdentifier(const QString& identifier);
  std::optional<Folder> folderWithIdentifier(const QString& identifier);
  std::optional<Note> noteWithIdentifier(const QString& identifier);
  std::optional<Purse> purseWithIdentifier(const QString& identifier);
  std::optional<Tag> tagWithIdentifier(const QString& identifier);
  std::optional<TagAssignment> tagAssignmentWithIdentifier(const QString& identifier);
  std::optional<QByteArray> cloudMetadataForRecordName(const QString& recordName);
  std::optional<Content> contentForNote(const QString& noteIdentifier);
  QStringList attachmentIdentifiersForNote(const QString& noteIdentifier);
  std::vector<TagAssignment> tagAssignmentsForNote(const QString& noteIdentifier);
  // The same three for callers that decide a write from them: the note's Content row (not
  // found: the note has none), its attachments and its tag assignments, or failed. The forms
  // above are these with a failure read as "none".
  StoreRead<Content> readContentForNote(const QString& noteIdentifier);
  StoreRead<QStringList> readAttachmentIdentifiersForNote(const QString& noteIdentifier);
  // A note's summary alone, without reading the rest of its row (its searchable text is most
  // of it): not found when there is no such note.
  StoreRead<QString> readNoteSummary(const QString& noteIdentifier);
  StoreRead<std::vector<TagAssignment>> readTagAssignmentsForNote(const QString& noteIdentifier);
  // Folders directly under parent (absent: those whose parentIdentifier is NULL, not "").
  std::vector<Folder> childFolders(const std::optional<Folder>& parent,
                                   const std::vector<db::SortDescriptor>& sortDescriptors = {});
  // list extended by every folder below folder, pre-order; a cycle in the tree ends the walk.
  QStringList descendantFolderIdentifiers(const Folder& folder, QStringList list = {});
  // The parent chain of a folder, nearest first; a cycle ends the walk.
  QStringList ancestorFolderIdentifiers(const QString& folderIdentifier);
  bool isTrashFolder(const QString& identifier) const;
  // A query (evaluated whenever read) of the notes that carry every one of the tags; absent
  // for an empty list or when no note carries them all at this moment.
  std::optional<Results<Note>> notesWithAllTags(const QStringList& tagIdentifiers);
  qint64 tagAssignmentCountForTag(const QString& tagIdentifier);
  // Every tag's stored assignments in one grouped query: tag identifier -> count (tags without
  // a stored assignment are absent).
  QHash<QString, qint64> tagAssignmentCountsByTag();
  // The notes marked favourite, in one query; like the tag counts it counts the notes in the
  // Trash too. 0 without an open store or when the read fails.
  qint64 favoriteNoteCount();
  // The stored assignments of the tag on notes other than noteIdentifier (one indexed query).
  qint64 tagAssignmentCountForTagOnOtherNotes(const QString& tagIdentifier, const QString& noteIdentifier);
  qint64 noteCountInFolder(const QString& folderIdentifier);
  // Every note, as a query to narrow and sort further; absent while no store is open.
  std::optional<Results<Note>> allNotesResults();

  // ---- default records of a new store (called by createDatabase; NoteManagerDefaults.cpp)
  // Once per store (a store with the setting "createdDate" is left alone): the settings
  // "createdDate" and "databaseVersion", the folders All, Unfiled and Trash and the welcome
  // notes made from the documents "WelcomeBenefits.rtf" and "WelcomeMac.rtfd" in the welcome
  // document folder. A missing or unreadable document only leaves out its note.
  void createDefaultRecords();
  // A welcome note in the folder, read from an RTF file, flat RTFD data or an RTFD package
  // (also inside the application's resources), created and edited at `date` (seconds since
  // the reference date); null when it cannot be read.
  static std::shared_ptr<NotePackage> makeWelcomeNotePackage(const QString& documentPath,
                                                             const QString& noteIdentifier,
                                                             const QString& contentIdentifier,
                                                             const QString& folderIdentifier, double date);
  // Where the welcome documents are read from; default ":/welcome", the documents built
  // into the application. An empty folder restores the default.

  // ---- welcome notes that became the user's (NoteManagerDefaults.cpp)
  // Every installation makes its own welcome notes, and an untouched one never leaves it. Once
  // the user changes one (its text, folder, tags, favourite...) it is the user's: it goes up
  // like any note, with its body, and so does its deletion. A welcome note deleted here while
  // untouched stays off the server too, and is remembered, so that a version of it edited on
  // another installation that arrives later is kept and told (the user deleted it here).
  // Setting rows "welcomeNoteState-<note identifier>": none while untouched, "kept" once the
  // user's, "deleted" when deleted untouched, "deletedAfterChange" when deleted as the user's
  // (its deletion went into the queue). The upload queue (UploadQueue.cpp) and the server
  // changes applied here (NoteManagerCloudSave.cpp) keep them.
  enum class WelcomeNoteState { untouched, kept, deleted, deletedAfterChange };
  // The welcome note that a welcome note or welcome content identifier belongs to, and the
  // body of a welcome note; absent for any other identifier.
  static std::optional<QString> welcomeNoteOf(const QString& identifier);
  static std::optional<QString> welcomeContentOf(const QString& noteIdentifier);
  // Failed when the setting could not be read, or no store is open.
  StoreRead<WelcomeNoteState> readWelcomeNoteState(const QString& noteIdentifier);
  static StoreRead<WelcomeNoteState> readWelcomeNoteState(db::Connection& connection, const QString& noteIdentifier);
  // Inside the caller's write; false when the row could not be written.
  static bool putWelcomeNoteState(db::Connection& connection, const QString& noteIdentifier, WelcomeNoteState state);
  static void setWelcomeDocumentFolder(const QString& folder);
  static QString welcomeDocumentFolder();

  // ---- notes deleted here whose deletion waits in the queue (UploadQueue.cpp)
  // A note deleted here that had reached the server is remembered with the version it had
  // (its archived cloud fields) and the parts deleted with it, until its deletion has gone up;
  // so is a welcome note that never synced here, with no version (any version the server holds
  // is another installation's). A pull that brings another version of it (another
  // installation changed the note meanwhile) keeps that version and drops the queued deletions
  // instead. Setting rows "deletedNoteVersion-<note identifier>": the archive in Base64 ("-"
  // for none), then the parts' identifiers, separated by spaces.
  struct DeletedNoteVersion {
    QByteArray cloudMetadata;
    QStringList parts;
  };
  // Inside the caller's write; false when the row could not be written.
  static bool rememberDeletedNoteVersion(db::Connection& connection, const QString& noteIdentifier,
                                         const DeletedNoteVersion& version);
  // Not found when none is remembered; failed when it could not be read.
  StoreRead<DeletedNoteVersion> readDeletedNoteVersion(const QString& noteIdentifier);
  // In one write: the pending (not yet sent) deletions of the note and of its remembered parts
  // leave the queue, and the note is no longer remembered.
  bool keepServerVersionOfDeletedNote(const QString& noteIdentifier);
  // The server still holds the version deleted here: the deletion goes up, the note is no
  // longer remembered.
  bool forgetDeletedNoteVersion(const QString& noteIdentifier);

  // ---- server changes (NoteManagerCloudSave.cpp)
  // Applies the request in one store write, all or nothing: true when the store was open,
  // every transaction was applied and the write committed. Records no upload-queue entries
  // (pending local changes of the same objects stay queued), posts nothing, asks for no sync.
  bool saveCloudRequest(CloudSaveRequest& request);

  // ---- saving (NoteManagerSave.cpp, NoteTransactions.cpp)
  // Runs the request in one store write; true when the store was open, every transaction
  // succeeded and the write committed. False changes nothing (rows, files, queue) and posts
  // nothing. Afterwards the transactions hold their results.
  bool saveRequest(SaveRequest& request);
  // The executors of the kinds; they run inside saveRequest's write (false: store not open,
  // or the transaction cannot be done).
  bool putSetting(const Setting& setting);
  bool putPurse(const Purse& purse);
  bool updateCloudMetadata(const QString& recordName, const std::optional<QByteArray>& cloudMetadata);
  // New cloud metadata for one object, with the row handle it was read under (0 when not
  // known).
  struct CloudMetadataUpdate {
    QString recordName;
    qint64 rowId = 0;
    std::optional<QByteArray> cloudMetadata;
    bool written = false;  // set when the object's row took the metadata
  };
  // Inside the caller's write: sets each object's metadata, in the order of its table's rows.
  // A row is found by its handle while it still holds the object, else by the identifier; an
  // object that is gone is skipped (and left not written). False when a write failed.
  bool updateCloudMetadata(std::vector<CloudMetadataUpdate>& updates);
  // Refused (false, with the part in `unreadable`) when a body, an attachment or the list of a
  // note's attachments or tags cannot be read: a copy never goes without a part of its note.
  bool copyNotes(const QStringList& noteIdentifiers, const QString& destinationFolder, QStringList& copies,
                 std::optional<UnreadableNotePart>& unreadable);
  bool moveNotes(const QStringList& noteIdentifiers, const QString& destinationFolder);
  bool moveFolderContents(const QString& sourceFolder, const QString& destinationFolder, QStringList& moved);
  bool emptyTrash(QStringList& deleted);
  bool addNotePackage(const NotePackage& package);
  bool updateNotePackage(const NotePackage& package);

  // ---- conflict copies (ConflictCopy.cpp)
  // A note as this installation holds it, read before a server version replaces it or a
  // server deletion removes it, so that what the user typed can still be kept as a copy.
  struct LocalNoteText {
    Note note;
    std::optional<QString> contentIdentifier;  // absent: the note has no Content row
    QByteArray body;                           // plain, as the editor saved it
    QStringList attachmentIdentifiers;
    QStringList tagIdentifiers;
  };
  // Not found when the note is gone; failed when the note, its body, or the list of its
  // attachments or tags cannot be read.
  StoreRead<LocalNoteText> localNoteText(const QString& noteIdentifier);
  // Inside the caller's write: a new note beside the original (its folder, Unfiled when that
  // folder is gone) whose title, in the list and in what search reads (the summary and the
  // searchable text), is the original's followed by " (conflict copy)", with the body
  // exactly as read, the attachments named in `local` (their files sealed again under new
  // identifiers) and its tags, queued for upload as added. Answers the copy's identifier;
  // absent, and the caller rolls back, when an attachment, a tag or the folder cannot be read
  // or a row or file cannot be written: a copy never goes without a part of what the user
  // typed, nor elsewhere than beside the original.
  std::optional<QString> addConflictCopy(const LocalNoteText& local);
  // What addConflictCopy makes of a summary or a searchable text: its first line that holds
  // text (the title) followed by kConflictCopySuffix; "New Note (conflict copy)" before a text
  // without one.
  static QString withConflictCopySuffix(const QString& text);
  static constexpr const char* kConflictCopySuffix = " (conflict copy)";

  // ---- upload queue (UploadQueue.cpp)
  // Folds a change into the pending one of the object, inside the caller's write.
  // False when the store is not open or a row could not be written (the caller then fails).
  bool recordChange(const QString& identifier, ChangeRecordType recordType, ChangeType type);
  // Every Change row of the queue, locked ones included, by recordType ascending (then natural
  // order); not the rows taken off it that wait to be purged (deleteLockedChangeRows).
  std::vector<Change> allChanges();
  // The same, failed when no store is open or the read fails (an empty queue is found).
  StoreRead<std::vector<Change>> readAllChanges();
  // Locks the rows read by allChanges that are still exactly as read (same row, identifier,
  // kinds); a row changed since by a local edit is left pending. Answers the rows locked.
  std::vector<Change> lockChanges(const std::vector<Change>& rows);
  // Deletes the locked rows of these identifiers; pending rows stay.
  bool deleteLockedChanges(const QStringList& identifiers);
  // Takes the rows with these handles that are still locked off the queue: no read of the
  // queue finds them from then on. They stay in the table, marked, until purgeRetiredChanges
  // removes them, many at once (a batch's rows lie all over the identifier index; removed
  // with the batch, nearly each would rewrite a page of it).
  bool deleteLockedChangeRows(std::vector<qint64> rowIds);
  // The same as part of a write of the caller's, on its connection, without a savepoint of its
  // own: a failure fails the caller's write, which is rolled back whole. (A savepoint has
  // SQLCipher encrypt a copy of each page the write changes.)
  static bool deleteLockedChangeRows(db::Connection& connection, std::vector<qint64> rowIds);
  // Removes the rows taken off the queue, kRetiredChangesPerPurge per write; nothing is written
  // when there are none. False when the store is not open or a read or write failed (the rows
  // left then wait for the next purge; the queue reads the same either way).
  static constexpr qint64 kRetiredChangesPerPurge = 25000;
  bool purgeRetiredChanges();
  // Makes the rows of a lost push pending again, merged with what was recorded meanwhile.
  bool recoverInterruptedUpload();
  // Replaces the queue by one added row per object (not purses), keeping pending deletions.
  bool queueAllRecordsAsAdded();
  bool clearAllCloudMetadata();
  // Upload markers: what each upload that the push sent carries to the server, recorded per
  // object before the upload goes out and kept until its answer has been taken in, so that
  // the push can tell a server version of its own, whose answer it never got, from another
  // installation's. Setting rows "cloudUploadMarker-<identifier>", markers separated by
  // spaces, oldest first, at most kUploadMarkersKept per object.
  static constexpr int kUploadMarkersKept = 32;
  bool recordUploadMarker(const QStringList& identifiers, const QString& marker);
  QStringList uploadMarkers(const QString& identifier);
  // The same, failed when the setting could not be read (none recorded: an empty list).
  StoreRead<QStringList> readUploadMarkers(const QString& identifier);
  bool forgetUploadMarkers(const QStringList& identifiers);
  // The same as part of a write of the caller's (see deleteLockedChangeRows).
  static bool forgetUploadMarkers(db::Connection& connection, const QStringList& identifiers);

  // ---- blob files (BlobFiles.cpp)
  struct NoteContentData {
    QByteArray data;
    QString contentIdentifier;
  };
  // Paths of blob files; absent for an identifier that is not a safe one of its kind.
  std::optional<QString> contentFilePath(const QString& contentIdentifier) const;
  std::optional<QString> attachmentFilePath(const QString& attachmentIdentifier, const QString& extension = {}) const;
  // Writers: the data is sealed with the blob password unless alreadyEncrypted (a server
  // blob). Inside a write the files take effect when it commits and vanish when it rolls back.
  bool writeContentFile(const QByteArray& data, const QString& contentIdentifier, bool alreadyEncrypted);
  bool writeAttachmentFiles(const QByteArray& data, const QByteArray& thumbnailData,
                            const QByteArray& thumbnailLargeData, const QString& attachmentIdentifier,
                            bool alreadyEncrypted);
  // The same for a paperclip whose bytes are still in the user's file: the file is sealed a
  // chunk at a time straight into the attachment's blob file, never held in memory whole.
  // False, with nothing written, when the file is gone, unreadable or changes during the read.
  bool writeAttachmentFilesFromSource(const AttachmentSource& source, const QByteArray& thumbnailData,
                                      const QByteArray& thumbnailLargeData, const QString& attachmentIdentifier);
  // A new paperclip's three files, from memory or from its source file.
  bool writePaperclipFiles(const Paperclip& paperclip);
  std::optional<QByteArray> readContentFile(const QString& contentIdentifier);
  std::optional<NoteContentData> contentDataForNote(const QString& noteIdentifier);
  std::optional<QByteArray> attachmentData(const QString& attachmentIdentifier);
  // readContentFile and attachmentData for callers that decide a write from them: not found
  // when there is no such file, failed when it is there but cannot be read or opened (or no
  // blob password is known).
  StoreRead<QByteArray> readContentBlob(const QString& contentIdentifier);
  StoreRead<QByteArray> readAttachmentBlob(const QString& attachmentIdentifier);
  std::optional<QByteArray> readAttachmentThumbnail(const QString& attachmentIdentifier, const QString& extension);
  std::optional<QByteArray> thumbnailDataForAttachment(const QString& attachmentIdentifier);
  std::optional<QByteArray> thumbnailLargeDataForAttachment(const QString& attachmentIdentifier);
  // Removes the files of every Content row of the note; true when at least one was removed.
  bool deleteContentFile(const QString& noteIdentifier);
  bool deleteContentFileOfContent(const QString& contentIdentifier);
  bool deleteAttachmentFiles(const QString& attachmentIdentifier);
  // Re-seals every blob with a new blob password and stores it. Writers seal with the new
  // password from the start; readers try both until the end, also after an interruption.
  bool reencryptFiles(const QString& newBlobPassword);
  // The password being introduced by a re-key of the bundle that has not finished ("" when
  // none); without a bundle, of the bundle whose password was cached last.
  static QString pendingBlobPassword(const QString& bundlePath);
  static QString pendingBlobPassword();
  // Returns once the blob files of every write committed so far in this process are in
  // place. A write commits its rows first and puts its files in place right after, so a
  // reader on another thread can meet a committed row whose file is still the one it
  // replaces (or none yet). A reader that takes the files of rows it has read (the push,
  // which uploads them as the rows' values) calls this in between.
  static void waitForBlobFilesInPlace();
  // Returns once the files left over by an earlier run of the bundle (a crash, a cut-off
  // write) are dropped: the first open of a bundle in the process drops them on a thread of
  // their own while the start goes on. Closing waits for it.
  static void waitForLeftoverSweeps(const QString& bundlePath);

 private:
  struct BlobJournal;
  bool executeTransactions(SaveRequest& request, bool& foldersChanged, bool& uploadNeeded, bool& success);
  bool applyCloudTransaction(db::Connection& connection, const CloudSaveTransaction& transaction);
  void afterStoreOpened();
  // At close, when no other instance has the store open: removes the markers of commits whose
  // files are in place (the next open then finds none, and needs no look at every file).
  void removeFinishedMarkersWhenLast();
  std::optional<QByteArray> readBlobFile(const QString& path);
  StoreRead<QByteArray> readBlob(const QString& path);
  bool writeBlobFile(const QString& path, const QByteArray& sealed);
  // writeBlobFile for a file made by fill, which writes the sealed bytes into the open file.
  bool writeBlobFileStreamed(const QString& path, const std::function<bool(QIODevice&)>& fill);
  bool removeBlobFile(const QString& path);
  // While a save request runs: whether blob files are sealed on the request's threads, and
  // handing one over (make writes the sealed pending file; false: the folder is missing).
  bool sealsOnThreads() const;
  bool queueBlobFile(const QString& path, bool big, std::function<bool(const QString& pending)> make);
  bool queueSealing(const QString& path, const QByteArray& data, const QString& password);

  OpenResult openStoreFile(const QByteArray& key, bool printErrors, bool readOnly = false);
  // Opens the store below this instance's root with the database key itself, for writing.
  bool openWithKey(const QByteArray& key);
  storefiles::Writability checkWritability() const;
  void forgetStore();


  QString _rootFolder;
  std::shared_ptr<db::Connection> _realm;
  std::recursive_mutex _writeLock;
  bool _writeGaveWay = false;
  bool _giveWayToBulkWrites = false;  // the save request being made may give way
  std::optional<QByteArray> _encryptionKey;
  bool _newlyCreated = false;
  storefiles::Writability _writability = storefiles::Writability::writable;
  OpenResult _lastOpenResult = OpenResult::missing;
  QString _lastOpenFailureReason;
  std::optional<KeychainPasswordItem::Error> _lastKeychainError;
  std::shared_ptr<BlobJournal> _blobJournal;   // while a write of this instance is open
  std::shared_ptr<blobs::SealBatch> _sealBatch;  // while a save request runs its transactions
  std::shared_ptr<void> _openStoreToken;      // counts the instances that have a store open
  // Folds the store's write-ahead log into the file off the writers' threads; declared after
  // _realm so that it stops before the connection closes.
  std::unique_ptr<db::BackgroundCheckpointer> _checkpointer;
  void startCheckpointer();
};

// The 32-byte key that SQLCipher takes for a 64-byte database key.
QByteArray sqlcipherRawKey(const QByteArray& databaseKey);

}  // namespace brimwald
