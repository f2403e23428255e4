/*
 * Lists the application's preference keys and supplies the fallback values registered for them.
 * setupDefaults builds the map afresh and passes it to the given UserDefaults; the key list plays
 * no part in that. The list holds 35 keys and the map 29, so code reading one of the other six has
 * to cope with an absent value. A new preference needs its constant, an entry in the list and, if
 * it has a fallback, one in the map.
 */
#include "app/UserDefaultsKeys.h"

#include "kit/UserDefaults.h"

#include <QStringList>

namespace brimwald {

const QStringList& allUserDefaultsKeys() {
  using K = UserDefaultsKeys;
  // Built on the first call and kept for the rest of the process, so later calls share one list.
  static const QStringList keys = {
      K::UITextSize, K::ShowNoteDeletionConfirmation, K::ShowPhotoDeletionConfirmation,
      K::ShowEmptyTrashConfirmation, K::ShowLargeAttachmentConfirmation, K::CreateNotesInViewerWindow,
      K::UseDarkUITheme, K::EnableHelperApplicationLoginItem, K::AskToEnableHelperApplicationLoginItem,
      K::AskToDisableHelperApplicationLoginItem, K::LastCloudKitSyncStatus, K::EntryFontSizeConstant,
      K::UpdaterAskedForPermission, K::UpdaterFrequency, K::UpdaterLastChecked, K::UpdaterIgnoreMinorVersion,
      K::UpdaterIgnoreMajorVersion, K::LastReviewPromptDate1, K::LastUsedDate, K::UsedDayCount,
      K::DebugLoggingEnabled, K::DefaultEntryFontName, K::DefaultEntryFontSize, K::DefaultEntryTextColor,
      K::DefaultEntryParagraphStyle, K::DefaultEntryUnderline, K::DefaultEntryStrikethrough,
      K::UsePhotoWindowAutoSaveName, K::SelectedCalendarIdentifiers, K::SecurePasswordEntry,
      K::UnboldFirstLineOfText, K::LastAssignedTagName, K::SyncBarDisabled, K::ShowQuitWhileSyncingConfirmation,
      K::LatestAppVersionNumber,
  };
  return keys;
}

QVariantMap userDefaultsRegistrationDictionary() {
  using K = UserDefaultsKeys;
  // The type of each literal becomes the type held by the QVariant: 1 is an int, 0.0 a double, so
  // writing 0 for 0.0 would register another type.
  QVariantMap d;
  d.insert(K::UITextSize, 1);
  d.insert(K::ShowNoteDeletionConfirmation, true);
  d.insert(K::ShowPhotoDeletionConfirmation, true);
  d.insert(K::ShowEmptyTrashConfirmation, true);
  d.insert(K::ShowLargeAttachmentConfirmation, true);
  d.insert(K::CreateNotesInViewerWindow, true);
  d.insert(K::UseDarkUITheme, true);
  d.insert(K::EnableHelperApplicationLoginItem, false);
  d.insert(K::AskToEnableHelperApplicationLoginItem, true);
  d.insert(K::AskToDisableHelperApplicationLoginItem, true);
  d.insert(K::LastCloudKitSyncStatus, 0.0);
  d.insert(K::EntryFontSizeConstant, 5);
  d.insert(K::UpdaterAskedForPermission, false);
  d.insert(K::UpdaterFrequency, 7);
  d.insert(K::UpdaterLastChecked, 0.0);
  // A null QString still makes a valid QVariant of string type, so the key is present in the map.
  d.insert(K::UpdaterIgnoreMinorVersion, QString());
  d.insert(K::UpdaterIgnoreMajorVersion, QString());
  d.insert(K::LastReviewPromptDate1, 0);
  d.insert(K::LastUsedDate, 0);
  d.insert(K::UsedDayCount, 0);
  d.insert(K::DebugLoggingEnabled, false);
  d.insert(K::DefaultEntryFontSize, 0);
  d.insert(K::DefaultEntryUnderline, false);
  d.insert(K::DefaultEntryStrikethrough, false);
  d.insert(K::UsePhotoWindowAutoSaveName, false);
  d.insert(K::SecurePasswordEntry, false);
  d.insert(K::UnboldFirstLineOfText, false);
  d.insert(K::SyncBarDisabled, false);
  d.insert(K::ShowQuitWhileSyncingConfirmation, true);
  return d;
}

void setupDefaults(UserDefaults& defaults) { defaults.registerDefaults(userDefaultsRegistrationDictionary()); }

}  // namespace brimwald
