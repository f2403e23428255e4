/*
 * Turns a store into sorted lines of text, so that two stores can be compared as plain string
 * lists, and drives a store with pseudo-random saves to give such comparisons something to test.
 * An operation draws its choices from a generator passed in by reference, packs them into a
 * SaveRequest, hands that to NoteManager::saveRequest and writes the outcome to an OperationLog.
 * Several UserOperations objects can share one generator and one log, each with its own store and
 * name. What a draw selects depends on the store's present contents, so repeating a run needs the
 * same seed, the same order of calls and the same identifiers.
 */
#pragma once
// Pieces of the convergence tests: a canonical dump of a store (every row of the seven
// synchronised kinds without system fields, and the decrypted bytes of every blob file), its
// comparison, and the user's operations on a store as the interface would save them.

#include <QStringList>
#include <cmath>
#include <random>

#include "store/NoteManager.h"
#include "store/Paperclips.h"
#include "store/SaveRequest.h"
#include "store/TagAssignmentLog.h"

namespace brimwald::test {

// One line per row, sorted; dates to the millisecond (the precision records carry them in).
// The objects with fixed identifiers (special folders, welcome notes and their bodies) are
// every installation's own and never synchronised: they are left out.
inline QStringList canonicalDump(NoteManager& store) {
  QStringList lines;
  // Applied to notes, folders and bodies only; tags, tag assignments, attachments and purses go
  // into the dump unfiltered.
  auto fixed = [](const QString& id) {
    return isHardcodedFolderIdentifier(id) || isHardcodedNoteIdentifier(id) || isHardcodedContentIdentifier(id);
  };
  // Rounds to the nearest millisecond instead of cutting off: 1.2344 s gives 1234 and 1.2346 s
  // gives 1235.
  auto ms = [](double seconds) { return QString::number(std::llround(seconds * 1000.0)); };
  // Hex digits can't clash with the column separator or with the marker, and a file of no bytes
  // gives an empty column, so it stays distinct from one that could not be read.
  auto blob = [](const std::optional<QByteArray>& bytes) {
    return bytes ? QString::fromLatin1(bytes->toHex()) : QStringLiteral("<unreadable>");
  };
  // The row number is not in the line, so stores that differ only there dump alike.
  // QString::number writes a double with six significant digits by default: a latitude of 48.20849
  // appears as 48.2085, and smaller differences don't show.
  for (const Note& n : store.allObjects<Note>())
    if (!fixed(n.identifier)) lines << QStringList{"note", n.identifier, n.folderIdentifier, n.summary, n.searchable, ms(n.dateCreated),
                         ms(n.dateEdited), n.timeZoneIdentifier, n.favorite ? "1" : "0", QString::number(n.latitude),
                         QString::number(n.longitude)}
                 .join(QLatin1Char('|'));
  for (const Folder& f : store.allObjects<Folder>())
    if (!fixed(f.identifier)) lines << QStringList{"folder", f.identifier, f.name, f.parentIdentifier.value_or(QStringLiteral("<top>")),
                         QString::number(f.type)}
                 .join(QLatin1Char('|'));
  for (const Tag& t : store.allObjects<Tag>()) lines << QStringList{"tag", t.identifier, t.name}.join(QLatin1Char('|'));
  for (const TagAssignment& a : store.allObjects<TagAssignment>())
    lines << QStringList{"tagAssignment", a.identifier, a.tagIdentifier, a.noteIdentifier}.join(QLatin1Char('|'));
  for (const Attachment& a : store.allObjects<Attachment>())
    lines << QStringList{"attachment",
                         a.identifier,
                         a.noteIdentifier,
                         a.filename,
                         a.type,
                         blob(store.attachmentData(a.identifier)),
                         blob(store.thumbnailDataForAttachment(a.identifier)),
                         blob(store.thumbnailLargeDataForAttachment(a.identifier))}
                 .join(QLatin1Char('|'));
  for (const Content& c : store.allObjects<Content>())
    if (!fixed(c.identifier)) lines << QStringList{"content", c.identifier, c.noteIdentifier, blob(store.readContentFile(c.identifier))}.join(
        QLatin1Char('|'));
  for (const Purse& p : store.allObjects<Purse>()) lines << QStringList{"purse", p.identifier, p.value}.join(QLatin1Char('|'));
  // Takes the order in which the store returned its rows out of the comparison; without it, equal
  // stores could give unequal lists.
  lines.sort();
  return lines;
}

// The lines of `a` missing from `b` and the other way round, for failure messages.
inline QString dumpDifference(const QStringList& a, const QStringList& b, const QString& nameA, const QString& nameB) {
  QString out;
  // Whole lines are looked up, and the cut to 300 characters comes only when printing, so two
  // lines that differ further on, deep in a blob's hex say, are both reported but look the same. A
  // row that changed is printed twice, once under each label.
  auto missing = [&](const QStringList& from, const QStringList& in, const QString& label) {
    for (const QString& line : from)
      if (!in.contains(line)) out += label + QStringLiteral(": ") + line.left(300) + QLatin1Char('\n');
  };
  missing(a, b, QStringLiteral("only in ") + nameA);
  missing(b, a, QStringLiteral("only in ") + nameB);
  return out;
}

// What the user's operations did, across every installation.
struct OperationLog {
  // Identifiers are added to both sets only after a save has succeeded, and UserOperations takes
  // none out again: a note that was made and later destroyed is in both.
  QSet<QString> createdNotes;    // added or copied
  QSet<QString> destroyedNotes;  // removed by emptying the Trash somewhere
  QStringList applied;           // one line per operation, for failure messages
};

// The user's operations on one store, made the way the interface saves them.
class UserOperations {
 public:
  // The store, the generator and the log are held by reference and must outlive this object. The
  // name goes into the log lines and the generated texts, so objects that share a log need
  // different names to be told apart.
  UserOperations(NoteManager& store, std::mt19937& random, OperationLog& log, QString who)
      : store_(store), random_(random), log_(log), who_(std::move(who)) {}

  // One random operation; returns what it did.
  QString randomOperation() {
    // The bounds are running totals of percentages: 0 to 21 adds a note, 22 to 43 edits one, 44 to
    // 51 moves one to a folder. The last four values edit as well, which makes edits 26 in 100. A
    // new operation must take its share from a neighbour, or the later ranges shift. Operations
    // that find nothing to work on add something instead, so an empty store fills up.
    const int pick = int(random_() % 100);
    if (pick < 22) return addNote();
    if (pick < 44) return editNote();
    if (pick < 52) return moveNote(false);
    if (pick < 58) return moveNote(true);
    if (pick < 62) return copyNote();
    if (pick < 66) return emptyTrash();
    if (pick < 72) return addFolder();
    if (pick < 76) return renameFolder();
    if (pick < 79) return deleteFolder();
    if (pick < 82) return reparentFolder();
    if (pick < 89) return addTag();
    if (pick < 93) return renameTag();
    if (pick < 96) return deleteTag();
    return editNote();
  }

  // Removes what was made last: a tag, a folder, or a note through the Trash.
  QString removeSomething() {
    // With nothing remembered, or when the remembered thing is gone, the calls below choose at
    // random, and with nothing to choose from they add. The note case empties the whole Trash, so
    // other notes there go too; its move appears in the log but not in the returned text.
    switch (random_() % 3) {
      case 0: return deleteTag(lastTag_);
      case 1: return deleteFolder(lastFolder_);
      default: {
        moveNote(true, lastNote_);
        return emptyTrash();
      }
    }
  }

  QString addNote(const QString& text = {}) {
    Note note;
    note.identifier = newIdentifier(IdentifierPrefixes::note);
    note.folderIdentifier = randomNoteFolder();
    const QString body = text.isEmpty() ? words(6) : text;
    // The summary may lose the unique ending that words() adds, since six words can be longer than
    // 40 characters; the searchable text keeps it.
    note.summary = body.left(40);
    note.searchable = body;
    note.favorite = chance(20);
    // Gives whole degrees from -90 (remainder 0) to 89 (remainder 179). The conversion to double
    // has to come before the subtraction, because the generator's unsigned result would wrap below
    // zero.
    note.latitude = double(random_() % 180) - 90;
    note.timeZoneIdentifier = QStringLiteral("Europe/Vienna");
    auto clips = std::make_shared<Paperclips>();
    if (chance(30)) clips->_items.push_back(newPaperclip());
    auto tags = std::make_shared<TagAssignmentLog>();
    // The 40 in 100 is drawn only if there is a tag at all, so the number of draws used up depends
    // on what the store holds.
    if (const auto tag = randomTag(); tag && chance(40)) tags->assignTag(*tag, note.identifier);
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::addNotePackage,
                                   std::make_shared<NotePackage>(note, std::nullopt, body.toUtf8(), clips, tags)));
    if (!save(request)) return record(QStringLiteral("add note failed"));
    log_.createdNotes.insert(note.identifier);
    lastNote_ = note.identifier;
    return record(QStringLiteral("add note ") + note.identifier);
  }

  QString editNote(const std::optional<QString>& which = std::nullopt, const QString& text = {}) {
    // An identifier passed in is taken as it is: if that note is gone, the edit is logged as such
    // and no other note is chosen. A text passed in also switches off the random attachment and
    // tag changes below, while the favorite flag may still flip.
    const auto id = which ? which : randomNote();
    if (!id) return addNote();
    auto note = store_.noteWithIdentifier(*id);
    if (!note) return record(QStringLiteral("edit of a missing note"));
    const QString body = text.isEmpty() ? words(8) : text;
    note->summary = body.left(40);
    note->searchable = body;
    note->dateEdited += 1.5;
    if (chance(15)) note->favorite = !note->favorite;
    const auto content = store_.contentForNote(*id);
    // Reuses the identifier of the note's present body, so that the edit replaces that body; a new
    // one is made only for a note that has none.
    const QString contentIdentifier = content ? content->identifier : newIdentifier(IdentifierPrefixes::content);
    auto clips = std::make_shared<Paperclips>();
    // Attachments already stored are listed by identifier and status alone, without their bytes.
    // In a random edit each has a 20 in 100 chance of being marked deleted.
    for (const QString& attachment : store_.attachmentIdentifiersForNote(*id)) {
      Paperclip clip;
      clip.identifier = attachment;
      clip.status = text.isEmpty() && chance(20) ? PaperclipStatus::deleted : PaperclipStatus::existing;
      clips->_items.push_back(clip);
    }
    if (text.isEmpty() && chance(20)) clips->_items.push_back(newPaperclip());
    auto tags = std::make_shared<TagAssignmentLog>();
    for (const TagAssignment& a : store_.tagAssignmentsForNote(*id))
      tags->_entries.push_back({a.identifier, a.tagIdentifier, a.noteIdentifier, TagAssignmentStatus::alreadyAssigned});
    if (text.isEmpty() && chance(30)) {
      if (const auto tag = randomTag()) {
        // Toggles the tag: one the note already carries is taken off, another is put on. This
        // needs the existing assignments to have been entered in the log above.
        if (tags->entryForTag(*tag)) tags->unassignTag(*tag);
        else tags->assignTag(*tag, *id);
      }
    }
    note->rowId = 0;
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::updateNotePackage,
                                   std::make_shared<NotePackage>(*note, contentIdentifier, body.toUtf8(), clips, tags)));
    // The save itself happens inside this expression; the log line can't be simplified without
    // keeping that call.
    return record(QStringLiteral("edit note ") + *id + (save(request) ? QString() : QStringLiteral(" failed")));
  }

  QString moveNote(bool toTrash, const std::optional<QString>& which = std::nullopt) {
    // A remembered note that no longer exists is replaced by a random one. The random choice
    // includes notes in the Trash, so a move to a folder can also bring a note back out.
    const auto id = which && store_.noteWithIdentifier(*which) ? which : randomNote();
    if (!id) return addNote();
    const QString folder = toTrash ? QString::fromLatin1(HardcodedFolderIdentifiers::trash) : randomNoteFolder();
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::moveNotes, QStringList{*id}, folder));
    return record(QStringLiteral("move note %1 to %2%3").arg(*id, folder, save(request) ? QString() : QStringLiteral(" failed")));
  }

  QString copyNote() {
    const auto id = randomNote();
    if (!id) return addNote();
    SaveTransaction copy(SaveTransactionType::copyNotes, QStringList{*id}, randomNoteFolder());
    SaveRequest request;
    request.append(copy);
    if (!save(request)) return record(QStringLiteral("copy failed"));
    // The copies' identifiers are known only after the save, which leaves them in the request's
    // own transaction; that is why save() takes the request by non-const reference.
    for (const QString& made : request._transactions.front().returnedNoteIdentifiers) log_.createdNotes.insert(made);
    return record(QStringLiteral("copy note ") + *id);
  }

  QString emptyTrash() {
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::emptyTrash));
    if (!save(request)) return record(QStringLiteral("empty trash failed"));
    const QStringList gone = request._transactions.front().returnedNoteIdentifiers;
    for (const QString& id : gone) log_.destroyedNotes.insert(id);
    return record(QStringLiteral("empty trash: ") + gone.join(QLatin1Char(',')));
  }

  QString addFolder() {
    const auto parent = chance(30) ? randomRegularFolder() : std::nullopt;
    Folder folder(newIdentifier(IdentifierPrefixes::folder), words(2), parent, FolderType::regular);
    // Remembered before the save, so it may name a folder that was never stored; deleteFolder()
    // looks it up before using it.
    lastFolder_ = folder.identifier;
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::addFolder, folder));
    return record(QStringLiteral("add folder ") + folder.identifier + (save(request) ? QString() : QStringLiteral(" failed")));
  }

  QString renameFolder(const std::optional<QString>& which = std::nullopt, const QString& name = {}) {
    const auto id = which ? which : randomRegularFolder();
    if (!id) return addFolder();
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::renameFolder, *id, name.isEmpty() ? words(2) : name));
    return record(QStringLiteral("rename folder ") + *id + (save(request) ? QString() : QStringLiteral(" failed")));
  }

  // As the sidebar does it: the folder's notes go to the Trash, then the folder goes.
  QString deleteFolder(const std::optional<QString>& which = std::nullopt) {
    const auto id = which && store_.folderWithIdentifier(*which) ? which : randomRegularFolder();
    if (!id) return addFolder();
    SaveRequest request;
    request.append(SaveTransaction::moveFolderContents(*id, QString::fromLatin1(HardcodedFolderIdentifiers::trash)));
    request.append(SaveTransaction(SaveTransactionType::deleteFolder, *id));
    return record(QStringLiteral("delete folder ") + *id + (save(request) ? QString() : QStringLiteral(" failed")));
  }

  QString reparentFolder() {
    const auto id = randomRegularFolder();
    if (!id) return addFolder();
    // In 40 of 100 cases the folder goes to the top level. Otherwise the draw may give the folder
    // itself or one below it, so a save that returns false is an expected outcome here and is
    // logged as refused, not failed.
    const auto parent = chance(40) ? std::nullopt : randomRegularFolder();
    SaveRequest request;
    request.append(SaveTransaction::assignFolderToNewParent(*id, parent));
    return record(QStringLiteral("reparent folder ") + *id + (save(request) ? QString() : QStringLiteral(" refused")));
  }

  QString addTag() {
    Tag tag(newIdentifier(IdentifierPrefixes::tag), words(1));
    lastTag_ = tag.identifier;
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::addTag, tag));
    return record(QStringLiteral("add tag ") + tag.identifier + (save(request) ? QString() : QStringLiteral(" failed")));
  }

  QString renameTag() {
    const auto id = randomTag();
    if (!id) return addTag();
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::renameTag, *id, words(1)));
    return record(QStringLiteral("rename tag ") + *id + (save(request) ? QString() : QStringLiteral(" failed")));
  }

  QString deleteTag(const std::optional<QString>& which = std::nullopt) {
    const auto id = which && store_.tagWithIdentifier(*which) ? which : randomTag();
    if (!id) return addTag();
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::deleteTag, *id));
    return record(QStringLiteral("delete tag ") + *id + (save(request) ? QString() : QStringLiteral(" failed")));
  }

  // Notes outside the Trash, by identifier.
  QStringList liveNotes() {
    QStringList out;
    for (const Note& n : store_.allObjects<Note>())
      if (n.folderIdentifier != QLatin1String(HardcodedFolderIdentifiers::trash)) out << n.identifier;
    out.sort();
    return out;
  }
  QStringList regularFolders() {
    QStringList out;
    for (const Folder& f : store_.allObjects<Folder>())
      if (f.type == qint64(FolderType::regular)) out << f.identifier;
    out.sort();
    return out;
  }

 private:
  // chance(20) is true for the remainders 0 to 19. One number is drawn whatever the percentage,
  // even for 0 or 100.
  bool chance(int percent) { return int(random_() % 100) < percent; }
  template <class List>
  std::optional<QString> pick(const List& list) {
    // An empty list must be caught before the remainder is taken, as that would divide by zero; no
    // number is drawn then. With three entries, a draw of 7 gives index 1.
    if (list.isEmpty()) return std::nullopt;
    return list.at(qsizetype(random_() % quint32(list.size())));
  }
  std::optional<QString> randomNote() {
    QStringList all;
    for (const Note& n : store_.allObjects<Note>()) all << n.identifier;
    // Sorted so that the same draw over the same identifiers picks the same note, whatever order
    // the store returns its rows in.
    all.sort();
    return pick(all);
  }
  std::optional<QString> randomRegularFolder() { return pick(regularFolders()); }
  QString randomNoteFolder() {
    QStringList folders = regularFolders();
    // Adding this folder keeps the list from being empty, which is what allows the result of
    // pick() to be dereferenced unchecked. With three regular folders it is chosen one time in
    // four.
    folders << QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
    return *pick(folders);
  }
  std::optional<QString> randomTag() {
    QStringList all;
    for (const Tag& t : store_.allObjects<Tag>()) all << t.identifier;
    all.sort();
    return pick(all);
  }
  QString words(int count) {
    static const char* kWords[] = {"alpha", "brook", "cedar", "delta", "ember", "fjord", "grove", "heath",
                                   "inlet", "juniper", "kelp", "larch", "moss", "nettle", "oak", "pine"};
    QStringList out;
    for (int i = 0; i < count; ++i) out << QString::fromLatin1(kWords[random_() % std::size(kWords)]);
    // The ending makes each text of this object different even when the same words are drawn: for
    // the name B the first call ends in "B.1", the next in "B.2". It is not part of the count, so
    // words(1) still has a space in it.
    return out.join(QLatin1Char(' ')) + QStringLiteral(" %1.%2").arg(who_).arg(++counter_);
  }
  Paperclip newPaperclip() {
    // The text is drawn once and shared by the file and both thumbnails; their different prefixes
    // make a mix-up among the three visible in a dump.
    const QByteArray data = words(3).toUtf8();
    return Paperclip(newIdentifier(IdentifierPrefixes::attachment), QStringLiteral("file.png"), QStringLiteral("public.png"),
                     "data " + data, "thumb " + data, "large " + data, PaperclipStatus::new_);
  }
  bool save(SaveRequest& request) { return store_.saveRequest(request); }
  QString record(const QString& what) {
    const QString line = who_ + QStringLiteral(": ") + what;
    log_.applied << line;
    return line;
  }

  NoteManager& store_;
  std::mt19937& random_;
  OperationLog& log_;
  QString who_;
  int counter_ = 0;
  // Set by addNote(), addFolder() and addTag(), and not cleared on deletion, so they can be out of
  // date; copies made by copyNote() are not remembered.
  std::optional<QString> lastNote_, lastFolder_, lastTag_;
};

}  // namespace brimwald::test
