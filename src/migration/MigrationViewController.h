#pragma once
// The migration window: opens the earlier product's database (ModelManager), tells whether it
// is ready, and on Migrate imports it in three passes (folders, keywords, notes) into the
// store, with sync paused around them. The earlier store is copied on a thread of its own
// before it is opened (ModelManager), the window stays responsive meanwhile. The import runs on
// the main thread inside the window's modal run; between items the window repaints itself (at most about 20 times a second), user
// input waits until the run is over.
//
// What is made: one top-level folder "Zorv Notes <short date>" holding one folder per earlier
// folder (the earlier tree is flattened), one tag per keyword that no tag names yet (names
// compared ignoring case), and one note per unencrypted earlier note with its body, at most one
// attachment and its tags. A note without folder goes into the folder of the first earlier
// folder, or into the top folder when there are none.
//
// Every save is checked: what was not imported (an encrypted note, a note or folder whose save
// failed, a note whose row or body could not be read, attachments inside a text) is logged under
// its item and counted; the count ends the log and the status. The folders, keywords and notes
// are all read before anything is written: when the earlier store cannot be read, the window
// says so and nothing is imported.

#include "migration/ModelManager.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace brimwald {
class Cloud;
class NoteManager;
class TagAssignmentLog;
}  // namespace brimwald

namespace brimwald::migration {

struct FolderMatch {
  QString brimwaldIdentifier;
  QString zorvUniqueID;
};

class MigrationViewController : public QDialog {
  Q_OBJECT
 public:
  MigrationViewController(NoteManager& notes, Cloud& cloud, QWidget* parent = nullptr);
  ~MigrationViewController() override;

  void specifyWithDatabaseUrl(const QString& path) { _databaseUrl = path; }
  // Opens the earlier store (a new ModelManager) and sets the first status. Called by the entry
  // before the window is run. The store is copied on another thread first: until that ends
  // (opening() is true) the status says so and Migrate is disabled.
  void viewWillAppear();
  bool opening() const { return _opening; }

  void logWithMessage(const QString& message);
  void updateStatusWithMessage(const QString& message);

  // The buttons' actions.
  void migrateAction();
  void cancelAction();

  // The passes over what was read; each answers whether it ran.
  bool migrateFolders(const std::vector<ManagedFolder>& folders, std::size_t noteCount);
  bool migrateKeywords(const QStringList& keywords);
  bool migrateNotes(const std::vector<ManagedNote>& notes);

  // The folder made for an earlier folder (see the class comment).
  QString matchedFolderIdentifier(const std::optional<QString>& zorvUniqueID) const;

  // What the window shows, for callers and tests.
  QString logText() const;
  QString statusText() const;
  bool connected() const { return _connected; }
  int notImportedCount() const { return _notImportedCount; }
  QPushButton* migrateButton() const { return _migrateButton; }
  QPushButton* cancelButton() const { return _cancelButton; }

  static QString rule();

 private:
  void assignKeywordTags(const ManagedNote& note, TagAssignmentLog& log, const QString& noteIdentifier);
  void notImported(const QString& why, int count = 1);
  // Lets the window draw what the passes wrote, at most about 20 times a second.
  void letWindowDraw();

  NoteManager& _notes;
  Cloud& _cloud;
  QPushButton* _cancelButton = nullptr;
  QPushButton* _migrateButton = nullptr;
  QPlainTextEdit* _logView = nullptr;
  QLabel* _statusTextField = nullptr;
  std::unique_ptr<ModelManager> _modelManager;
  bool _connected = false;
  bool _opening = false;
  std::optional<QString> _databaseUrl;
  bool _performedMigration = false;
  std::vector<FolderMatch> _folderMatcher;
  QString _topFolderIdentifier;
  int _notImportedCount = 0;
  QElapsedTimer _sinceDrawn;
};

}  // namespace brimwald::migration
