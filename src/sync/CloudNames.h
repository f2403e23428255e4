#pragma once
// Names of the notifications that the sync engine posts and of their userInfo keys.
// Every one of them is posted on the default notification centre, on the main queue,
// with the engine as object (the sync-bar pair excepted, which the Sync pane posts).

namespace brimwald {

namespace CloudNotificationNames {
inline constexpr const char* syncStarted = "Cloud_SyncStarted";
inline constexpr const char* syncFinished = "Cloud_SyncFinished";
inline constexpr const char* syncProgressMessage = "Cloud_SyncProgressMessage";
// userInfo "ServerMessage" (a string), when the server refused in words of its own (too many
// connections, shutting down).
inline constexpr const char* errorServiceUnavailable = "Cloud_Error_ServiceUnavailable";
inline constexpr const char* errorNotAuthenticated = "Cloud_Error_NotAuthenticated";
// The account refused this installation's server password or account passphrase; userInfo
// "ServerMessage" (a string): what was refused, in the server's words where it gave some.
inline constexpr const char* errorCredentialsRefused = "Cloud_Error_CredentialsRefused";
inline constexpr const char* errorQuotaExceeded = "Cloud_Error_QuotaExceeded";
// A record on the server could not be read and was set aside (sync/UnreadableRecords.h).
inline constexpr const char* errorRecordSkipped = "Cloud_Error_RecordSkipped";
// The account's storage cannot be used (Cloud::accountTrouble), posted after the run in which
// the trouble began; userInfo "AccountTrouble" (a string).
inline constexpr const char* errorAccountUnavailable = "Cloud_Error_AccountUnavailable";
// Settling upload conflicts kept text typed on this installation as new notes, "<title>
// (conflict copy)"; posted after the run; userInfo "ConflictCopyTitles" (a list of the
// original notes' titles, "" for a note without one).
inline constexpr const char* conflictCopiesMade = "Cloud_ConflictCopiesMade";
// Notes deleted on this installation came back from the server, edited on another one, and
// were kept (nothing typed is lost); posted after the run; userInfo "KeptNoteTitles" (a list
// of the notes' titles, "" for a note without one).
inline constexpr const char* deletedNotesKept = "Cloud_DeletedNotesKept";
inline constexpr const char* syncBarEnabled = "Cloud_SyncBarEnabled";
inline constexpr const char* syncBarDisabled = "Cloud_SyncBarDisabled";
}  // namespace CloudNotificationNames

namespace CloudUserInfoKeys {
inline constexpr const char* consecutiveSyncComing = "ConsecutiveSyncComing";
inline constexpr const char* progressMessage = "ProgressMessage";
inline constexpr const char* progressMessageIsCritical = "ProgressMessageIsCritical";
inline constexpr const char* accountTrouble = "AccountTrouble";
inline constexpr const char* conflictCopyTitles = "ConflictCopyTitles";
inline constexpr const char* keptNoteTitles = "KeptNoteTitles";
inline constexpr const char* serverMessage = "ServerMessage";
}  // namespace CloudUserInfoKeys

}  // namespace brimwald
