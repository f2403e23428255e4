#pragma once
// The one door for local writes: a SaveRequest is an ordered list of SaveTransaction values
// that NoteManager::saveRequest runs in one store write. When the whole request succeeded the
// manager posts one store notification per transaction (with "ContextIdentifier" when the
// request has one), "NoteManager_FoldersChanged" once after the first folder notification,
// refreshes the exported folder list when folders changed and asks for a sync when uploadable
// data changed. A request that fails changes nothing: no row, no file, no notification.

#include "store/Paperclips.h"
#include "store/StoreObjects.h"
#include "store/TagAssignmentLog.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace brimwald {

class NoteManager;

// Raw values are fixed (0 ... 15); a value above 15 names no kind.
enum class SaveTransactionType : int {
  addFolder = 0,
  deleteFolder = 1,
  renameFolder = 2,
  assignFolderToNewParent = 3,
  copyNotes = 4,
  moveNotes = 5,
  moveFolderContents = 6,
  emptyTrash = 7,
  addNotePackage = 8,
  updateNotePackage = 9,
  putSetting = 10,
  putPurse = 11,
  addTag = 12,
  deleteTag = 13,
  renameTag = 14,
  updateCloudMetadata = 15,
};
std::optional<SaveTransactionType> saveTransactionTypeFromRaw(int raw);

// The unit in which an editor saves one note. The paperclips and the tag log are shared with
// the editor (the store only reads them).
class NotePackage {
 public:
  std::optional<Note> note;                  // required by both package kinds
  std::optional<QString> contentIdentifier;  // required by updateNotePackage
  std::optional<QByteArray> contentData;     // the body as RTFD data, unencrypted
  std::shared_ptr<Paperclips> paperclips;
  std::shared_ptr<TagAssignmentLog> tagAssignmentLog;

  NotePackage() = default;
  NotePackage(Note note, std::optional<QString> contentIdentifier, QByteArray contentData,
              std::shared_ptr<Paperclips> paperclips, std::shared_ptr<TagAssignmentLog> tagAssignmentLog)
      : note(std::move(note)),
        contentIdentifier(std::move(contentIdentifier)),
        contentData(std::move(contentData)),
        paperclips(std::move(paperclips)),
        tagAssignmentLog(std::move(tagAssignmentLog)) {}
};

class SaveTransaction {
 public:
  SaveTransactionType type;
  std::optional<Folder> folder;                    // addFolder
  std::shared_ptr<NotePackage> notePackage;        // addNotePackage, updateNotePackage
  std::optional<QString> identifier;               // see the constructors
  std::optional<QString> identifier2;              // assignFolderToNewParent: new parent (absent: top
                                                   // level); moveFolderContents: destination
  std::optional<QStringList> identifiers;          // copyNotes, moveNotes: the notes
  std::optional<Setting> setting;                  // putSetting
  std::optional<Purse> purse;                      // putPurse
  std::optional<QString> newName;                  // renameFolder, renameTag
  std::optional<Tag> tag;                          // addTag
  std::optional<QByteArray> cloudMetadata;         // updateCloudMetadata (absent clears it)
  // Results, set by NoteManager::saveRequest. After a failed request every transaction reads
  // false and an empty list, since nothing of the request was kept.
  bool executeSuccessful = false;
  QStringList returnedNoteIdentifiers;  // copyNotes: the copies; moveFolderContents: the moved
                                        // notes; emptyTrash: the deleted notes

  // emptyTrash; also assignFolderToNewParent, moveFolderContents and updateCloudMetadata,
  // whose fields are then set directly.
  explicit SaveTransaction(SaveTransactionType type) : type(type) {}
  // addFolder
  SaveTransaction(SaveTransactionType type, Folder folder) : type(type), folder(std::move(folder)) {}
  // addNotePackage, updateNotePackage
  SaveTransaction(SaveTransactionType type, std::shared_ptr<NotePackage> package)
      : type(type), notePackage(std::move(package)) {}
  // deleteFolder, deleteTag
  SaveTransaction(SaveTransactionType type, QString identifier) : type(type), identifier(std::move(identifier)) {}
  // renameFolder, renameTag
  SaveTransaction(SaveTransactionType type, QString identifier, QString newName)
      : type(type), identifier(std::move(identifier)), newName(std::move(newName)) {}
  // copyNotes, moveNotes: the notes and the destination folder
  SaveTransaction(SaveTransactionType type, QStringList identifiers, QString destinationFolder)
      : type(type), identifier(std::move(destinationFolder)), identifiers(std::move(identifiers)) {}
  // putSetting
  SaveTransaction(SaveTransactionType type, Setting setting) : type(type), setting(std::move(setting)) {}
  // putPurse
  SaveTransaction(SaveTransactionType type, Purse purse) : type(type), purse(std::move(purse)) {}
  // addTag
  SaveTransaction(SaveTransactionType type, Tag tag) : type(type), tag(std::move(tag)) {}

  // Shorthands for the kinds made with the bare constructor.
  static SaveTransaction assignFolderToNewParent(QString folder, std::optional<QString> newParent);
  static SaveTransaction moveFolderContents(QString sourceFolder, QString destinationFolder);
  static SaveTransaction updateCloudMetadata(QString recordName, std::optional<QByteArray> cloudMetadata);
};

// A part of a note that a copy could not read: the note's title (its summary's first line, ""
// without one) and the attachment's file name ("" when it was the body, or the list of its
// attachments or tags).
struct UnreadableNotePart {
  QString noteTitle;
  QString attachmentFilename;
};

class SaveRequest {
 public:
  std::vector<SaveTransaction> _transactions;  // run in this order
  // Echoed as "ContextIdentifier" in every notification of the request except
  // "NoteManager_FoldersChanged".
  std::optional<QString> contextIdentifier;
  // After a failed request: the position of the transaction that failed (absent when the
  // request failed as a whole, e.g. no open store or a failed commit).
  std::optional<int> failedTransactionIndex;
  // After a copyNotes refused: the part of a note that could not be read. Nothing was copied.
  std::optional<UnreadableNotePart> unreadablePart;
  // A request made on the main thread that its maker makes again later (the editor's saves):
  // while a bulk write of this process (NoteManager::BulkWrite) holds the store, it gives way
  // instead of waiting for the store. Any other request waits, as the user asked for it now.
  bool mayGiveWay = false;
  // After a failed request: it gave way (mayGiveWay). Nothing was written; make it again once
  // the bulk write has ended (NoteManagerNotifications::bulkWriteEnded).
  bool gaveWay = false;

  SaveRequest() = default;
  explicit SaveRequest(std::vector<SaveTransaction> transactions, std::optional<QString> contextIdentifier = {})
      : _transactions(std::move(transactions)), contextIdentifier(std::move(contextIdentifier)) {}

  SaveTransaction& append(SaveTransaction transaction) {
    _transactions.push_back(std::move(transaction));
    return _transactions.back();
  }
};

// Store notification names and their userInfo keys.
namespace NoteManagerNotifications {
inline constexpr const char* foldersChanged = "NoteManager_FoldersChanged";
inline constexpr const char* folderAdded = "NoteManager_FolderAdded";
inline constexpr const char* folderUpdated = "NoteManager_FolderUpdated";
inline constexpr const char* folderDeleted = "NoteManager_FolderDeleted";
inline constexpr const char* notesAdded = "NoteManager_NotesAdded";
inline constexpr const char* notesUpdated = "NoteManager_NotesUpdated";
inline constexpr const char* notesDeleted = "NoteManager_NotesDeleted";
inline constexpr const char* settingPut = "NoteManager_SettingPut";
inline constexpr const char* pursePut = "NoteManager_PursePut";
inline constexpr const char* purseAdded = "NoteManager_PurseAdded";
inline constexpr const char* purseUpdated = "NoteManager_PurseUpdated";
inline constexpr const char* purseDeleted = "NoteManager_PurseDeleted";
inline constexpr const char* tagAdded = "NoteManager_TagAdded";
inline constexpr const char* tagUpdated = "NoteManager_TagUpdated";
inline constexpr const char* tagDeleted = "NoteManager_TagDeleted";
// The store became writable again, or stopped being writable (NoteManager::writability).
inline constexpr const char* writabilityChanged = "NoteManager_WritabilityChanged";
// A bulk write of this process ended (NoteManager::BulkWrite), posted on its thread.
inline constexpr const char* bulkWriteEnded = "NoteManager_BulkWriteEnded";
}  // namespace NoteManagerNotifications
namespace NoteManagerUserInfoKeys {
inline constexpr const char* contextIdentifier = "ContextIdentifier";
inline constexpr const char* folderIdentifier = "FolderIdentifier";
inline constexpr const char* noteIdentifiers = "NoteIdentifiers";  // a QStringList
inline constexpr const char* settingKey = "SettingKey";
inline constexpr const char* purseIdentifier = "PurseIdentifier";
inline constexpr const char* tagIdentifier = "TagIdentifier";
}  // namespace NoteManagerUserInfoKeys

// Bulk kinds (copyNotes, moveNotes, moveFolderContents, emptyTrash) set their progress after
// every this many notes and at the end. A caller's progress current around saveRequest
// advances by one share per transaction of the request.
inline constexpr int kSaveProgressStride = 50;

// Refreshes the folder list that the share store exports, after every successful request
// that changed folders (on the saving thread, outside the write). Process-wide; the default
// exports to the share store, and an empty function puts that default back. Thread-safe.
using FolderListExporter = std::function<void(NoteManager&)>;
void setFolderListExporter(FolderListExporter exporter);

}  // namespace brimwald
