#pragma once
// The names of the application's user defaults and their registered values.
//
// Every window reads and writes its preferences through UserDefaults::standard() (kit) with
// these keys. setupDefaults registers the values below once per process, before any window
// exists; registered values live in memory only and are never written to the file.
//
//   key                                   type     registered
//   UITextSize                            integer  1   (0 small, 1 medium, 2 large)
//   ShowNoteDeletionConfirmation          bool     true
//   ShowPhotoDeletionConfirmation         bool     true
//   ShowEmptyTrashConfirmation            bool     true
//   ShowLargeAttachmentConfirmation       bool     true
//   CreateNotesInViewerWindow             bool     true
//   UseDarkUITheme                        bool     true
//   EnableHelperApplicationLoginItem      bool     false (kept for old preference files)
//   AskToEnableHelperApplicationLoginItem bool     true  (likewise)
//   AskToDisableHelperApplicationLoginItem bool    true  (likewise)
//   LastCloudKitSyncStatus                double   0.0 (end of the last sync, seconds since 1970)
//   EntryFontSizeConstant                 integer  5   (note text size step 1..9)
//   UpdaterAskedForPermission             bool     false
//   UpdaterFrequency                      integer  7   (days; 0 never)
//   UpdaterLastChecked                    double   0.0 (seconds since 2001-01-01 UTC)
//   UpdaterIgnoreMinorVersion             string   ""
//   UpdaterIgnoreMajorVersion             string   ""
//   LastReviewPromptDate1                 integer  0   (kept for old preference files)
//   LastUsedDate                          integer  0   (likewise)
//   UsedDayCount                          integer  0   (likewise)
//   DebugLoggingEnabled                   bool     false
//   DefaultEntryFontName                  string   not registered ("AvenirNext-Regular" when absent)
//   DefaultEntryFontSize                  number   the integer 0, read as a float (0 or less: 12 pt)
//   DefaultEntryTextColor                 colour   not registered
//   DefaultEntryParagraphStyle            style    not registered
//   DefaultEntryUnderline                 bool     false
//   DefaultEntryStrikethrough             bool     false
//   UsePhotoWindowAutoSaveName            bool     false
//   SelectedCalendarIdentifiers           -        not registered (unused)
//   SecurePasswordEntry                   bool     false
//   UnboldFirstLineOfText                 bool     false
//   LastAssignedTagName                   string   not registered
//   SyncBarDisabled                       bool     false
//   ShowQuitWhileSyncingConfirmation      bool     true
//   LatestAppVersionNumber                string   not registered; the version of the latest launch
//
// Main thread only.

#include <QString>
#include <QVariantMap>

namespace brimwald {

class UserDefaults;

struct UserDefaultsKeys {
  UserDefaultsKeys() = delete;

  static inline const QString UITextSize = QStringLiteral("UITextSize");
  static inline const QString ShowNoteDeletionConfirmation = QStringLiteral("ShowNoteDeletionConfirmation");
  static inline const QString ShowPhotoDeletionConfirmation = QStringLiteral("ShowPhotoDeletionConfirmation");
  static inline const QString ShowEmptyTrashConfirmation = QStringLiteral("ShowEmptyTrashConfirmation");
  static inline const QString ShowLargeAttachmentConfirmation = QStringLiteral("ShowLargeAttachmentConfirmation");
  static inline const QString CreateNotesInViewerWindow = QStringLiteral("CreateNotesInViewerWindow");
  static inline const QString UseDarkUITheme = QStringLiteral("UseDarkUITheme");
  static inline const QString EnableHelperApplicationLoginItem = QStringLiteral("EnableHelperApplicationLoginItem");
  static inline const QString AskToEnableHelperApplicationLoginItem =
      QStringLiteral("AskToEnableHelperApplicationLoginItem");
  static inline const QString AskToDisableHelperApplicationLoginItem =
      QStringLiteral("AskToDisableHelperApplicationLoginItem");
  static inline const QString LastCloudKitSyncStatus = QStringLiteral("LastCloudKitSyncStatus");
  static inline const QString EntryFontSizeConstant = QStringLiteral("EntryFontSizeConstant");
  static inline const QString UpdaterAskedForPermission = QStringLiteral("UpdaterAskedForPermission");
  static inline const QString UpdaterFrequency = QStringLiteral("UpdaterFrequency");
  static inline const QString UpdaterLastChecked = QStringLiteral("UpdaterLastChecked");
  static inline const QString UpdaterIgnoreMinorVersion = QStringLiteral("UpdaterIgnoreMinorVersion");
  static inline const QString UpdaterIgnoreMajorVersion = QStringLiteral("UpdaterIgnoreMajorVersion");
  static inline const QString LastReviewPromptDate1 = QStringLiteral("LastReviewPromptDate1");
  static inline const QString LastUsedDate = QStringLiteral("LastUsedDate");
  static inline const QString UsedDayCount = QStringLiteral("UsedDayCount");
  static inline const QString DebugLoggingEnabled = QStringLiteral("DebugLoggingEnabled");
  static inline const QString DefaultEntryFontName = QStringLiteral("DefaultEntryFontName");
  static inline const QString DefaultEntryFontSize = QStringLiteral("DefaultEntryFontSize");
  static inline const QString DefaultEntryTextColor = QStringLiteral("DefaultEntryTextColor");
  static inline const QString DefaultEntryParagraphStyle = QStringLiteral("DefaultEntryParagraphStyle");
  static inline const QString DefaultEntryUnderline = QStringLiteral("DefaultEntryUnderline");
  static inline const QString DefaultEntryStrikethrough = QStringLiteral("DefaultEntryStrikethrough");
  static inline const QString UsePhotoWindowAutoSaveName = QStringLiteral("UsePhotoWindowAutoSaveName");
  static inline const QString SelectedCalendarIdentifiers = QStringLiteral("SelectedCalendarIdentifiers");
  static inline const QString SecurePasswordEntry = QStringLiteral("SecurePasswordEntry");
  static inline const QString UnboldFirstLineOfText = QStringLiteral("UnboldFirstLineOfText");
  static inline const QString LastAssignedTagName = QStringLiteral("LastAssignedTagName");
  static inline const QString SyncBarDisabled = QStringLiteral("SyncBarDisabled");
  static inline const QString ShowQuitWhileSyncingConfirmation = QStringLiteral("ShowQuitWhileSyncingConfirmation");
  static inline const QString LatestAppVersionNumber = QStringLiteral("LatestAppVersionNumber");
};

// Every key above, in the table's order (35).
const QStringList& allUserDefaultsKeys();

// The registered values (29 keys), as in the table above.
QVariantMap userDefaultsRegistrationDictionary();

// Registers the values on defaults. Called once per process at start-up.
void setupDefaults(UserDefaults& defaults);

}  // namespace brimwald
