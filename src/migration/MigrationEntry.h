#pragma once
// The migration's entry, run from the application's "Migrate from Zorv Notes..." menu command:
// the tips alert, the instruction window, the choice of the folder that holds
// "Personal.zorvdb", then the migration window, each through ModalRunner::current(). Returns
// when the last of them has closed. The application passes NoteManager::shared() and
// Cloud::shared(); tests pass their own store and engine. Main thread.

#include <QString>

class QWidget;

namespace brimwald {
class Cloud;
class NoteManager;
}  // namespace brimwald

namespace brimwald::migration {

// The address of the page where the last earlier version can be downloaded (shown in the first
// tip); empty until there is one.
inline constexpr const char* kOldVersionDownloadAddress = "";

// The five tips of the first alert, joined by blank lines.
QString migrationTips();

void migrateAction(NoteManager& notes, Cloud& cloud, QWidget* parent = nullptr);

}  // namespace brimwald::migration
