// NoteManager: the default records of a new store (settings, special folders, welcome notes).
#include "store/NoteManager.h"

#include "richtext/Rtf.h"
#include "richtext/Rtfd.h"
#include "store/NoteTextSnapshot.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <mutex>

namespace brimwald {

namespace {

// Gives a new store its starting content and remembers what has become of its welcome notes.
// createDefaultRecords saves two settings, then the special folders and the welcome notes;
// makeWelcomeNotePackage turns a rich-text document into a text snapshot and that into a note
// package. The documents' folder is process-wide state behind a mutex, so another one has to be
// set before the defaults are made. The state of each welcome note is kept as a Setting row, which
// a cloud save reads and updates through the connection of its own write.
constexpr const char* kDefaultWelcomeDocumentFolder = ":/welcome";
constexpr const char* kWelcomeBenefitsDocument = "WelcomeBenefits.rtf";
constexpr const char* kWelcomeDocument = "WelcomeMac.rtfd";
constexpr const char* kPackageTextFile = "TXT.rtf";

// The string is touched only under its mutex, and both accessors copy it, so no reference to it
// outlives the lock.
struct WelcomeFolderSlot {
  std::mutex mutex;
  QString folder = QLatin1String(kDefaultWelcomeDocumentFolder);
};
// A function-local static is built on first use, and C++ makes that initialisation thread-safe.
WelcomeFolderSlot& welcomeFolderSlot() {
  static WelcomeFolderSlot slot;
  return slot;
}

// An empty file gives an empty array, not nullopt; nullopt means the file could not be opened or
// exceeds the limit.
std::optional<QByteArray> readWholeResource(const QString& path) {
  QFile file(path);
  // The size is checked before readAll, so an oversized file is never loaded. A file of exactly
  // the limit is still read.
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxRtfdTotalSize) return std::nullopt;
  return file.readAll();
}

// A rich-text document on disk or among the application's resources (":/..."). The package
// reader of the rich-text layer works on real folders only, so a package among the resources
// is read here through Qt's resource files, with the same rules for the names it may hold.
std::optional<AttributedString> readRichTextDocument(const QString& path) {
  // A leading colon is Qt's mark for compiled-in resources; every other path goes to the reader
  // for real files.
  if (!path.startsWith(QLatin1Char(':'))) return readRichTextFile(path);
  const QFileInfo info(path);
  if (info.isDir()) {
    const auto rtf = readWholeResource(path + QLatin1Char('/') + QLatin1String(kPackageTextFile));
    if (!rtf) return std::nullopt;
    return rtf_detail::readRtf(*rtf, [&](const QString& name) -> std::optional<QByteArray> {
      // The name comes from the document and is joined to the package path next, so only a plain
      // file name may pass. The package's own text file is not handed out as one of its
      // attachments.
      if (name == QLatin1String(kPackageTextFile) || !isPlainPackageFileName(name)) return std::nullopt;
      return readWholeResource(path + QLatin1Char('/') + name);
    });
  }
  const auto data = readWholeResource(path);
  if (!data) return std::nullopt;
  // The data decides here, not the file extension: a single file may hold serialized RTFD or plain
  // RTF.
  if (isRtfdData(*data)) return attributedStringFromRtfdData(*data);
  return attributedStringFromRtf(*data);
}

// "2017-03-01 14:05:09 +0000": the creation time as the store keeps it.
QString currentDateText() {
  // The offset is a literal, which is true only because the time is taken in UTC. Switching to
  // local time would make the stored text wrong.
  return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
}

}  // namespace

// Matters only to a later createDefaultRecords; notes already made keep their text. An empty
// string brings back the built-in folder. Pass no trailing slash, as the caller adds one.
void NoteManager::setWelcomeDocumentFolder(const QString& folder) {
  auto& slot = welcomeFolderSlot();
  std::lock_guard lock(slot.mutex);
  slot.folder = folder.isEmpty() ? QLatin1String(kDefaultWelcomeDocumentFolder) : folder;
}

QString NoteManager::welcomeDocumentFolder() {
  auto& slot = welcomeFolderSlot();
  std::lock_guard lock(slot.mutex);
  return slot.folder;
}

// Saves nothing itself: the package reaches the store only when the caller puts it in a request. A
// null result means the document could not be read or no snapshot could be made of it.
std::shared_ptr<NotePackage> NoteManager::makeWelcomeNotePackage(const QString& documentPath,
                                                                 const QString& noteIdentifier,
                                                                 const QString& contentIdentifier,
                                                                 const QString& folderIdentifier, double date) {
  const auto text = readRichTextDocument(documentPath);
  if (!text) return nullptr;
  const auto snapshot = noteTextSnapshot(*text);
  if (!snapshot) return nullptr;
  // Summary, searchable text and the RTFD body all come from one snapshot, so they describe the
  // same text. The same date is passed for both of the note's dates.
  Note note(noteIdentifier, snapshot->summary, date, date, QString::fromUtf8(QTimeZone::systemTimeZoneId()),
            folderIdentifier, snapshot->searchable, false, 0, 0);
  // The last two arguments are new, empty objects rather than null pointers.
  return std::make_shared<NotePackage>(std::move(note), contentIdentifier, snapshot->rtfdData,
                                       std::make_shared<Paperclips>(), std::make_shared<TagAssignmentLog>());
}

void NoteManager::createDefaultRecords() {
  if (!_realm) return;
  // The defaults are made once: a store with this setting has had them, and one whose setting
  // cannot be read may have had them.
  if (!readSetting(Settings::createdDate).isNotFound()) return;

  // This request also writes createdDate, the marker the guard above looks for; once it is stored,
  // a later call returns early.
  SaveRequest settings;
  settings.append(SaveTransaction(SaveTransactionType::putSetting, Setting(Settings::createdDate, currentDateText())));
  settings.append(SaveTransaction(SaveTransactionType::putSetting, Setting(Settings::databaseVersion, QStringLiteral("1"))));
  saveRequest(settings);

  //: The name of the special All folder.
  const QString allName = QCoreApplication::translate("Model", "All Notes", "model.all-folder.name");
  //: The name of the special Unfiled folder.
  const QString unfiledName = QCoreApplication::translate("Model", "Unfiled", "model.unfiled-folder.name");
  //: The name of the special Trash folder.
  const QString trashName = QCoreApplication::translate("Model", "Trash", "model.trash-folder.name");

  const QString unfiled = QLatin1String(HardcodedFolderIdentifiers::unfiled);
  // With the default folder the first path becomes ":/welcome/WelcomeBenefits.rtf", which keeps
  // the leading colon that readRichTextDocument tests for.
  const QString folder = welcomeDocumentFolder() + QLatin1Char('/');
  // The welcome note is the newer by a second, so that lists sorted by date always show it
  // first (read in the same millisecond, the two notes tied and came in either order).
  const double now = referenceTimeNow();
  // One clock reading serves both notes: with now at 1000.0, this one gets 999.0 and the welcome
  // note 1000.0.
  const auto benefits =
      makeWelcomeNotePackage(folder + QLatin1String(kWelcomeBenefitsDocument), HardcodedNoteIdentifiers::welcomeBenefits,
                             HardcodedContentIdentifiers::welcomeBenefits, unfiled, now - 1);
  const auto welcome = makeWelcomeNotePackage(folder + QLatin1String(kWelcomeDocument), HardcodedNoteIdentifiers::welcome,
                                              HardcodedContentIdentifiers::welcome, unfiled, now);

  // The folders are appended ahead of the notes, which name the Unfiled folder as theirs. Folder
  // names are stored as translated at this moment; code such as isTrashFolder recognises a special
  // folder by its identifier, not its name.
  SaveRequest defaults;
  defaults.append(SaveTransaction(SaveTransactionType::addFolder,
                                  Folder(HardcodedFolderIdentifiers::all, allName, std::nullopt, FolderType::all)));
  defaults.append(SaveTransaction(SaveTransactionType::addFolder,
                                  Folder(HardcodedFolderIdentifiers::unfiled, unfiledName, std::nullopt, FolderType::unfiled)));
  defaults.append(SaveTransaction(SaveTransactionType::addFolder,
                                  Folder(HardcodedFolderIdentifiers::trash, trashName, std::nullopt, FolderType::trash)));
  // A document that could not be read costs only its own note; the folders and the other note are
  // still saved.
  if (benefits) defaults.append(SaveTransaction(SaveTransactionType::addNotePackage, benefits));
  if (welcome) defaults.append(SaveTransaction(SaveTransactionType::addNotePackage, welcome));
  saveRequest(defaults);
}

namespace {

// These strings are stored in existing databases. Changing a value would make rows already written
// read back as untouched, and changing the prefix would hide them altogether.
constexpr const char* kWelcomeNoteStatePrefix = "welcomeNoteState-";
constexpr const char* kWelcomeNoteKept = "kept";
constexpr const char* kWelcomeNoteDeleted = "deleted";
constexpr const char* kWelcomeNoteDeletedAfterChange = "deletedAfterChange";

// Each welcome note with its body.
constexpr std::pair<const char*, const char*> kWelcomePairs[] = {
    {HardcodedNoteIdentifiers::welcome, HardcodedContentIdentifiers::welcome},
    {HardcodedNoteIdentifiers::welcomeBenefits, HardcodedContentIdentifiers::welcomeBenefits},
};

QString welcomeNoteStateKey(const QString& noteIdentifier) {
  return QLatin1String(kWelcomeNoteStatePrefix) + noteIdentifier;
}

}  // namespace

// Takes the identifier of the note or of its body and answers with the note's, under which the
// state is filed. nullopt means the record belongs to no welcome note.
std::optional<QString> NoteManager::welcomeNoteOf(const QString& identifier) {
  for (const auto& [note, content] : kWelcomePairs) {
    if (identifier == QLatin1String(note) || identifier == QLatin1String(content)) return QString::fromLatin1(note);
  }
  return std::nullopt;
}

// Works in one direction only: a body's identifier gives nullopt here.
std::optional<QString> NoteManager::welcomeContentOf(const QString& noteIdentifier) {
  for (const auto& [note, content] : kWelcomePairs) {
    if (noteIdentifier == QLatin1String(note)) return QString::fromLatin1(content);
  }
  return std::nullopt;
}

// Without a store this is a failure, not untouched, so a caller cannot take a closed store for an
// unchanged note.
StoreRead<NoteManager::WelcomeNoteState> NoteManager::readWelcomeNoteState(const QString& noteIdentifier) {
  if (!_realm) return ReadStatus::failed(QStringLiteral("no store is open"));
  return readWelcomeNoteState(*_realm, noteIdentifier);
}

// Never answers notFound: a missing row is a found value of untouched. A result that is not found
// therefore means the read failed, and takeServerWelcomeNote relies on this to abandon the
// transaction.
StoreRead<NoteManager::WelcomeNoteState> NoteManager::readWelcomeNoteState(db::Connection& connection,
                                                                           const QString& noteIdentifier) {
  const auto row =
      objects::first<Setting>(connection, db::Predicate::equal(RealmSettingKeys::theKey, welcomeNoteStateKey(noteIdentifier)));
  if (row.isFailed()) return row.status();
  if (row.isNotFound()) return WelcomeNoteState::untouched;
  if (row->theValue == QLatin1String(kWelcomeNoteKept)) return WelcomeNoteState::kept;
  if (row->theValue == QLatin1String(kWelcomeNoteDeleted)) return WelcomeNoteState::deleted;
  if (row->theValue == QLatin1String(kWelcomeNoteDeletedAfterChange)) return WelcomeNoteState::deletedAfterChange;
  return WelcomeNoteState::untouched;
}

// Untouched is stored as the absence of a row, the other three states as text, mirroring
// readWelcomeNoteState. A new state needs its text in both methods, or the last branch below would
// write it as deletedAfterChange.
bool NoteManager::putWelcomeNoteState(db::Connection& connection, const QString& noteIdentifier, WelcomeNoteState state) {
  const QString key = welcomeNoteStateKey(noteIdentifier);
  // Only a failed removal counts as failure; removing no row is fine, since the note is then
  // untouched already.
  if (state == WelcomeNoteState::untouched)
    return objects::remove<Setting>(connection, db::Predicate::equal(RealmSettingKeys::theKey, key)).has_value();
  const char* value = state == WelcomeNoteState::kept      ? kWelcomeNoteKept
                      : state == WelcomeNoteState::deleted ? kWelcomeNoteDeleted
                                                           : kWelcomeNoteDeletedAfterChange;
  Setting row(key, QLatin1String(value));
  return objects::addOrUpdate(connection, row);
}

}  // namespace brimwald
