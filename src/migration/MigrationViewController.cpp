#include "migration/MigrationViewController.h"

#include "kit/ModalRunner.h"
#include "migration/AttachmentConversion.h"
#include "migration/NoteBodyConversion.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/NoteTextSnapshot.h"
#include "store/SaveRequest.h"
#include "store/TagNameLookup.h"
#include "sync/Cloud.h"

#include <QDate>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QTextCursor>
#include <QTimeZone>
#include <QVBoxLayout>

namespace brimwald::migration {

namespace {
constexpr qint64 kDrawIntervalMs = 50;
}

MigrationViewController::MigrationViewController(NoteManager& notes, Cloud& cloud, QWidget* parent)
    : QDialog(parent), _notes(notes), _cloud(cloud) {
  setObjectName(QStringLiteral("MigrationWindow"));
  setWindowTitle(QStringLiteral("Migrate from Zorv Notes"));
  _statusTextField = new QLabel(this);
  _statusTextField->setObjectName(QStringLiteral("statusTextField"));
  _statusTextField->setWordWrap(true);
  _logView = new QPlainTextEdit(this);
  _logView->setObjectName(QStringLiteral("logView"));
  _logView->setReadOnly(true);
  _logView->setLineWrapMode(QPlainTextEdit::NoWrap);
  _logView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  _cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
  _cancelButton->setObjectName(QStringLiteral("cancelButton"));
  _cancelButton->setAutoDefault(false);
  _migrateButton = new QPushButton(QStringLiteral("Migrate"), this);
  _migrateButton->setObjectName(QStringLiteral("migrateButton"));
  _migrateButton->setDefault(true);
  connect(_cancelButton, &QPushButton::clicked, this, [this] { cancelAction(); });
  connect(_migrateButton, &QPushButton::clicked, this, [this] { migrateAction(); });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(_cancelButton);
  buttons->addWidget(_migrateButton);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(_statusTextField);
  layout->addWidget(_logView, 1);
  layout->addLayout(buttons);
  resize(640, 460);
}

MigrationViewController::~MigrationViewController() = default;

QString MigrationViewController::rule() { return QString(63, QLatin1Char('-')); }

void MigrationViewController::viewWillAppear() {
  _modelManager = std::make_unique<ModelManager>();
  if (_databaseUrl) _modelManager->setDatabaseUrl(*_databaseUrl);
  _connected = false;
  _opening = true;
  _migrateButton->setEnabled(false);
  updateStatusWithMessage(QStringLiteral("Copying the Zorv Notes database…"));
  // A big store takes a while to copy: the window stays responsive meanwhile (Cancel works).
  ModelManager* manager = _modelManager.get();
  manager->copyInBackground(this, [this, manager] {
    if (_modelManager.get() != manager) return;  // shown again meanwhile
    _opening = false;
    _connected = _modelManager->managedObjectContext() != nullptr;
    _migrateButton->setEnabled(true);
    updateStatusWithMessage(_connected ? QStringLiteral("Your database is ready to migrate. Press Migrate to proceed.")
                                       : QStringLiteral("Error opening database."));
  });
}

void MigrationViewController::logWithMessage(const QString& message) {
  QTextCursor cursor(_logView->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(message + QLatin1Char('\n'));
}

void MigrationViewController::updateStatusWithMessage(const QString& message) { _statusTextField->setText(message); }

QString MigrationViewController::logText() const { return _logView->toPlainText(); }
QString MigrationViewController::statusText() const { return _statusTextField->text(); }

void MigrationViewController::cancelAction() { ModalRunner::stopModal(this, 0); }

void MigrationViewController::notImported(const QString& why, int count) {
  logWithMessage(QStringLiteral("  ") + why);
  _notImportedCount += count;
}

void MigrationViewController::letWindowDraw() {
  if (!isVisible()) return;
  if (_sinceDrawn.isValid() && _sinceDrawn.elapsed() < kDrawIntervalMs) return;
  // Paints at once, without running the event loop: no click or key reaches the window (or
  // any other) while the passes write.
  repaint();
  _sinceDrawn.restart();
}

void MigrationViewController::migrateAction() {
  if (_performedMigration) {
    ModalRunner::stopModal(this, 1);
    return;
  }
  if (_opening) return;
  _performedMigration = true;
  if (!_connected || !_modelManager) return;
  _cancelButton->setEnabled(false);
  _sinceDrawn.invalidate();

  // Everything is read before anything is written: a store that cannot be read is an error,
  // and leaves nothing behind (no empty top folder).
  std::optional<std::vector<ManagedFolder>> folders = _modelManager->fetchFolders();
  std::optional<QStringList> keywords = folders ? _modelManager->fetchKeywords() : std::nullopt;
  std::optional<std::vector<ManagedNote>> notes = keywords ? _modelManager->fetchNotes() : std::nullopt;
  if (!folders || !keywords || !notes) {
    logWithMessage(QStringLiteral("The Zorv Notes database could not be read: %1").arg(_modelManager->fetchError()));
    logWithMessage(QStringLiteral("Nothing was imported."));
    updateStatusWithMessage(QStringLiteral("Error reading database. Nothing was imported."));
    _migrateButton->setText(QStringLiteral("Done"));
    return;
  }

  logWithMessage(QStringLiteral("MIGRATING FOLDERS"));
  logWithMessage(rule());
  // Resume only a pause of our own: a refused pause (a sync was running) leaves the engine
  // as it is, and so does the end of the run.
  const bool wasPaused = _cloud.isPaused();
  _cloud.pause();
  const bool pausedHere = !wasPaused && _cloud.isPaused();
  if (migrateFolders(*folders, notes->size())) {
    logWithMessage(QString());
    logWithMessage(QStringLiteral("MIGRATING KEYWORDS"));
    logWithMessage(rule());
    migrateKeywords(*keywords);
    logWithMessage(QString());
    logWithMessage(QStringLiteral("MIGRATING NOTES"));
    logWithMessage(rule());
    migrateNotes(*notes);
  }
  if (pausedHere) _cloud.resume();

  logWithMessage(QString());
  logWithMessage(rule());
  logWithMessage(QStringLiteral("MIGRATION COMPLETE"));
  logWithMessage(rule());
  if (_notImportedCount > 0) {
    logWithMessage(QStringLiteral("NOT IMPORTED: %1").arg(_notImportedCount));
    updateStatusWithMessage(_notImportedCount == 1
                                ? QStringLiteral("Migration complete. 1 item could not be imported; see the log.")
                                : QStringLiteral("Migration complete. %1 items could not be imported; see the log.")
                                      .arg(_notImportedCount));
  } else {
    updateStatusWithMessage(QStringLiteral("Migration complete."));
  }
  _cancelButton->setEnabled(false);
  _migrateButton->setText(QStringLiteral("Done"));
}

bool MigrationViewController::migrateFolders(const std::vector<ManagedFolder>& folders, std::size_t noteCount) {
  _folderMatcher.clear();
  const QString date = QLocale().toString(QDate::currentDate(), QLocale::ShortFormat);
  _topFolderIdentifier = newIdentifier(IdentifierPrefixes::folder);
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::addFolder,
                                 Folder(_topFolderIdentifier, QStringLiteral("Zorv Notes ") + date, std::nullopt,
                                        FolderType::regular)));
  for (const ManagedFolder& folder : folders) {
    const QString identifier = newIdentifier(IdentifierPrefixes::folder);
    request.append(SaveTransaction(SaveTransactionType::addFolder,
                                   Folder(identifier, folder.name, _topFolderIdentifier, FolderType::regular)));
    _folderMatcher.push_back({identifier, folder.uniqueID});
    logWithMessage(folder.name);
    updateStatusWithMessage(QStringLiteral("Migrating folder: %1").arg(folder.name));
    letWindowDraw();
  }
  if (!_notes.saveRequest(request)) {
    // Without its folders no note can be placed: the notes are left for another run.
    notImported(QStringLiteral("Not imported: the folders could not be saved, so no note was imported."),
                int(folders.size() + noteCount));
    _folderMatcher.clear();
    _topFolderIdentifier.clear();
    return false;
  }
  return true;
}

bool MigrationViewController::migrateKeywords(const QStringList& keywords) {
  QStringList newKeywords;
  QSet<QString> newFolded;  // keywords equal ignoring case make one tag
  for (const QString& keyword : keywords) {
    logWithMessage(keyword);
    updateStatusWithMessage(QStringLiteral("Migrating keyword: %1").arg(keyword));
    letWindowDraw();
    if (tagWithNameIgnoringCase(_notes, keyword)) continue;
    const QString folded = foldedTagName(keyword);
    if (newFolded.contains(folded)) continue;
    newFolded.insert(folded);
    newKeywords.append(keyword);
  }
  if (!newKeywords.isEmpty()) {
    SaveRequest request;
    for (const QString& keyword : newKeywords) {
      request.append(SaveTransaction(SaveTransactionType::addTag, Tag(newIdentifier(IdentifierPrefixes::tag), keyword)));
    }
    if (!_notes.saveRequest(request)) {
      notImported(QStringLiteral("Not imported: the new tags could not be saved."), int(newKeywords.size()));
    }
  }
  return true;
}

void MigrationViewController::assignKeywordTags(const ManagedNote& note, TagAssignmentLog& log,
                                                const QString& noteIdentifier) {
  for (const QString& piece : ModelManager::splitKeywords(note.keywords)) {
    if (auto tag = tagWithNameIgnoringCase(_notes, piece)) log.assignTag(tag->identifier, noteIdentifier);
  }
}

bool MigrationViewController::migrateNotes(const std::vector<ManagedNote>& notes) {
  if (!_modelManager) return false;
  const qint64 n = qint64(notes.size());
  qint64 i = 0;
  for (const ManagedNote& earlier : notes) {
    ++i;
    logWithMessage(earlier.title);
    updateStatusWithMessage(QStringLiteral("Migrating note %1 of %2: %3").arg(i).arg(n).arg(earlier.title));
    letWindowDraw();
    if (earlier.isEncrypted) {
      notImported(QStringLiteral("Not imported: the note is encrypted in Zorv Notes."));
      continue;
    }
    bool contentsUnread = false;
    const auto contents = _modelManager->contents(earlier, &contentsUnread);
    if (contentsUnread) {
      notImported(QStringLiteral("Not imported: the note could not be read from the database."));
      continue;
    }
    auto paperclip = paperclipForNote(earlier, contents);
    const bool linked = kindHasAttachment(earlier.windowType) && !paperclip;
    const NoteBody body = noteBody(earlier, contents, linked);
    const auto snapshot = noteTextSnapshot(body.text);
    if (!snapshot) {
      notImported(QStringLiteral("Not imported: the note's text could not be stored."));
      continue;
    }

    const double now = referenceTimeNow();
    const double created = earlier.created.value_or(earlier.modified.value_or(now));
    const double edited = earlier.modified.value_or(earlier.created.value_or(now));
    const QString identifier = newIdentifier(IdentifierPrefixes::note);
    Note note(identifier, snapshot->summary, created, edited, QString::fromUtf8(QTimeZone::systemTimeZoneId()),
              matchedFolderIdentifier(earlier.folderIdentifier), snapshot->searchable, false, earlier.latitude,
              earlier.longitude);
    auto paperclips = std::make_shared<Paperclips>();
    if (paperclip) paperclips->append(std::move(*paperclip));
    auto log = std::make_shared<TagAssignmentLog>();
    assignKeywordTags(earlier, *log, identifier);
    auto package = std::make_shared<NotePackage>(note, std::nullopt, snapshot->rtfdData, paperclips, log);
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::addNotePackage, package));
    if (!_notes.saveRequest(request)) {
      notImported(QStringLiteral("Not imported: the note could not be saved."));
      continue;
    }
    if (body.unreadable) {
      notImported(QStringLiteral("Only the title was imported: the note's text could not be read."));
    }
    if (body.attachmentsNotImported > 0) {
      notImported(QStringLiteral("Not imported: %1 attachments inside the note's text.").arg(body.attachmentsNotImported),
                  body.attachmentsNotImported);
    }
  }
  return true;
}

QString MigrationViewController::matchedFolderIdentifier(const std::optional<QString>& zorvUniqueID) const {
  if (_folderMatcher.empty()) return _topFolderIdentifier;
  if (zorvUniqueID) {
    for (const FolderMatch& match : _folderMatcher) {
      if (match.zorvUniqueID == *zorvUniqueID) return match.brimwaldIdentifier;
    }
  }
  return _folderMatcher.front().brimwaldIdentifier;
}

}  // namespace brimwald::migration
