#pragma once
// Scenarios for every backend: installation B edits a note while it is offline, and meanwhile A
// changes the same note (or deletes it) and syncs. Once B is back and both have synced, both
// hold A's version in the note and B's text in one new note beside it, "<title> (conflict
// copy)", with the note's attachment and tag; B was told once, naming the note.

#include <algorithm>
#include <atomic>
#include <functional>

#include "support/Seams.h"
#include "sync/ConvergenceSupport.h"
#include "sync/EngineTestSupport.h"

namespace brimwald::test {

struct ConflictCopyScenario {
  struct Side {
    Installation& installation;
    std::function<void()> sync;  // one sync, to its end
  };
  Side a;
  Side b;

  // Saves the note as its editor does: the new body, its attachments and tags as they are,
  // and the tag and the picture asked for.
  static void edit(const Installation& in, const QString& id, const QString& text, const std::optional<QString>& tag = {},
                   const std::optional<QByteArray>& picture = {}) {
    auto store = in.openStore();
    std::optional<Note> note = store->noteWithIdentifier(id);
    ASSERT_TRUE(note.has_value());
    const auto content = store->contentDataForNote(id);
    ASSERT_TRUE(content.has_value());
    note->summary = note->searchable = text;
    note->dateEdited += 1;
    note->rowId = 0;
    auto clips = std::make_shared<Paperclips>();
    for (const QString& attachment : store->attachmentIdentifiersForNote(id)) {
      Paperclip clip;
      clip.identifier = attachment;
      clip.status = PaperclipStatus::existing;
      clips->_items.push_back(clip);
    }
    if (picture)
      clips->append(Paperclip(newIdentifier(IdentifierPrefixes::attachment), QStringLiteral("second.png"),
                              QStringLiteral("public.png"), *picture, QByteArray("thumb"), QByteArray("large thumb"),
                              PaperclipStatus::new_));
    auto tags = std::make_shared<TagAssignmentLog>();
    for (const TagAssignment& t : store->tagAssignmentsForNote(id))
      tags->_entries.push_back({t.identifier, t.tagIdentifier, t.noteIdentifier, TagAssignmentStatus::alreadyAssigned});
    if (tag) tags->assignTag(*tag, id);
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::updateNotePackage,
                                   std::make_shared<NotePackage>(*note, content->contentIdentifier, body(text), clips, tags)));
    ASSERT_TRUE(store->saveRequest(request));
  }
  static QByteArray body(const QString& text) { return QByteArray("body: ") + text.toUtf8(); }

  static QString addTag(const Installation& in, const QString& name) {
    Tag tag(newIdentifier(IdentifierPrefixes::tag), name);
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::addTag, tag));
    EXPECT_TRUE(in.openStore()->saveRequest(request));
    return tag.identifier;
  }

  // The notes whose body is exactly these bytes.
  static QStringList notesWithBody(NoteManager& store, const QByteArray& bytes) {
    QStringList out;
    for (const Note& note : store.allObjects<Note>()) {
      const auto content = store.contentDataForNote(note.identifier);
      if (content && content->data == bytes) out.append(note.identifier);
    }
    return out;
  }

  static std::vector<QStringList> copyReports(const Installation& in) {
    std::vector<QStringList> out;
    for (const auto& e : in.recorder->entries())
      if (e.name == QLatin1String(CloudNotificationNames::conflictCopiesMade))
        out.push_back(e.userInfo.value(QString::fromLatin1(CloudUserInfoKeys::conflictCopyTitles)).toStringList());
    return out;
  }

  // A note with a body, a picture and a tag, known to both.
  QString shareNote(const QString& tagName) {
    const QString id = a.installation.addNote(QStringLiteral("Line A"));
    edit(a.installation, id, QStringLiteral("Shopping\nLine A"), addTag(a.installation, tagName));
    a.sync();
    b.sync();
    EXPECT_TRUE(b.installation.openStore()->noteWithIdentifier(id));
    return id;
  }

  // Both installations hold B's text in exactly one copy beside the note (or where the note
  // was), as B typed it, with the original's picture and tag; `original` is what the note
  // itself holds now (none: it is gone).
  void expectOneCopyEverywhere(const QString& note, const QString& folder, const QString& bText,
                               const std::optional<QString>& originalText, const QString& tagName) {
    for (const Side* side : {&a, &b}) {
      SCOPED_TRACE(side == &a ? "on A" : "on B");
      auto store = side->installation.openStore();
      if (originalText) {
        EXPECT_EQ(notesWithBody(*store, body(*originalText)), QStringList{note});
      } else {
        EXPECT_FALSE(store->noteWithIdentifier(note));
      }
      const QStringList copies = notesWithBody(*store, body(bText));
      ASSERT_EQ(copies.size(), 1) << canonicalDump(*store).join(QLatin1Char('\n')).toStdString();
      const QString copy = copies.front();
      EXPECT_NE(copy, note);
      const std::optional<Note> row = store->noteWithIdentifier(copy);
      ASSERT_TRUE(row);
      EXPECT_TRUE(row->summary.startsWith(bText.section(QLatin1Char('\n'), 0, 0) + QStringLiteral(" (conflict copy)")))
          << row->summary.toStdString();
      EXPECT_EQ(row->folderIdentifier, folder);
      const QStringList attachments = store->attachmentIdentifiersForNote(copy);
      ASSERT_EQ(attachments.size(), 1);
      EXPECT_EQ(store->attachmentData(attachments.front()), QByteArray("picture of Line A"));
      EXPECT_EQ(store->attachmentWithIdentifier(attachments.front())->filename, QStringLiteral("photo.png"));
      const std::vector<TagAssignment> tags = store->tagAssignmentsForNote(copy);
      ASSERT_EQ(tags.size(), 1u);
      EXPECT_EQ(store->tagWithIdentifier(tags.front().tagIdentifier)->name, tagName);
    }
    EXPECT_EQ(canonicalDump(*a.installation.openStore()).join(QLatin1Char('\n')).toStdString(),
              canonicalDump(*b.installation.openStore()).join(QLatin1Char('\n')).toStdString());
  }

  // A and B change the same note; B syncs last. `bComesBack` runs just before B's first sync
  // after its edit (tests of retries make that sync's uploads lose their answers).
  void runEditedOnBoth(const std::function<void()>& bComesBack = {}) {
    const QString note = shareNote(QStringLiteral("errands"));
    const QString folder = a.installation.openStore()->noteWithIdentifier(note)->folderIdentifier;
    // B is offline: A's change reaches the server first.
    edit(a.installation, note, QStringLiteral("Shopping\nLine A\nLine B\nLine C"));
    a.sync();
    edit(b.installation, note, QStringLiteral("Shopping\nLine A\nLine D"));
    if (bComesBack) bComesBack();
    b.sync();
    b.sync();
    a.sync();
    expectOneCopyEverywhere(note, folder, QStringLiteral("Shopping\nLine A\nLine D"),
                            QStringLiteral("Shopping\nLine A\nLine B\nLine C"), QStringLiteral("errands"));
    EXPECT_EQ(copyReports(b.installation), std::vector<QStringList>{QStringList{QStringLiteral("Shopping")}});
    EXPECT_TRUE(copyReports(a.installation).empty());
  }

  // As runEditedOnBoth, and B's user types once more while B's conflicting upload is on its
  // way (at `moment`): the note ends with A's version on both, and B's newest text, the last
  // line included, is in the one copy; A's text never goes under B's.
  void runEditedAgainWhileUploading(GatedCloudContainer::InFlight moment) {
    const QString note = shareNote(QStringLiteral("errands"));
    const QString folder = a.installation.openStore()->noteWithIdentifier(note)->folderIdentifier;
    const QString aText = QStringLiteral("Shopping\nLine A\nLine B\nLine C");
    const QString bText = QStringLiteral("Shopping\nLine A\nLine D");
    const QString bNewest = QStringLiteral("Shopping\nLine A\nLine D\nLine E");
    edit(a.installation, note, aText);
    a.sync();
    edit(b.installation, note, bText);
    bool typed = false;
    b.installation.gate->duringNextModifyRecords(moment, [&] {
      edit(b.installation, note, bNewest);
      typed = true;
    });
    b.sync();
    ASSERT_TRUE(typed);
    {
      // A's version is still the server's after B's whole sync.
      auto store = b.installation.openStore();
      EXPECT_EQ(notesWithBody(*store, body(aText)), QStringList{note});
    }
    b.sync();
    a.sync();
    b.sync();
    expectOneCopyEverywhere(note, folder, bNewest, aText, QStringLiteral("errands"));
    for (const Side* side : {&a, &b}) {
      auto store = side->installation.openStore();
      EXPECT_TRUE(notesWithBody(*store, body(bText)).isEmpty());
    }
    EXPECT_EQ(copyReports(b.installation), std::vector<QStringList>{QStringList{QStringLiteral("Shopping")}});
  }

  // Every note's text and its attachment saved again (as a new name or picture would save it).
  static void editWithAttachments(const Installation& in, const QStringList& notes, const QString& who) {
    for (int i = 0; i < notes.size(); ++i) edit(in, notes[i], QStringLiteral("Scan %1\nby %2").arg(i).arg(who));
    auto store = in.openStore();
    ASSERT_TRUE(store->write([&](db::Connection&) {
      for (const Attachment& attachment : store->allAttachments())
        if (!store->recordChange(attachment.identifier, ChangeRecordType::attachment, ChangeType::updated)) return false;
      return true;
    }));
  }

  // A and B both change the text and the attachment of many notes; B, offline, syncs last, so
  // that its upload meets A's version of every note, body and attachment. B's download folder
  // (`downloads`), looked at whenever a page of the server's versions has come, holds about one
  // note's files at a time, and none afterwards. Both end with A's version in each note and B's text in one copy beside it, with
  // the note's attachment; B was told once, naming all of them.
  void runManyEditedOnBoth(const QString& downloads) {
    constexpr int kNotes = 12;
    QStringList notes;
    for (int i = 0; i < kNotes; ++i) notes.append(a.installation.addNote(QStringLiteral("Scan %1").arg(i)));
    a.sync();
    b.sync();
    editWithAttachments(a.installation, notes, QStringLiteral("A"));
    a.sync();
    editWithAttachments(b.installation, notes, QStringLiteral("B"));

    std::atomic<int> pages{0};
    std::atomic<int> peak{0};
    {
      const seams::Installed watch(seams::Point::recordPageFetched, [&](std::string_view) -> std::optional<bool> {
        ++pages;
        peak = std::max(peak.load(), filesUnder(downloads));
        return std::nullopt;
      });
      b.sync();
    }
    // A page is one note's: its body, its attachment's file and two thumbnails. The fetch of
    // the page before may still be removing its own as the next one arrives.
    EXPECT_GE(pages.load(), kNotes);
    EXPECT_GT(peak.load(), 0);
    EXPECT_LE(peak.load(), 2 * 4);
    EXPECT_EQ(filesUnder(downloads), 0);
    b.sync();
    a.sync();

    QStringList titles;
    for (int i = 0; i < kNotes; ++i) {
      SCOPED_TRACE(i);
      titles.append(QStringLiteral("Scan %1").arg(i));
      for (const Side* side : {&a, &b}) {
        auto store = side->installation.openStore();
        EXPECT_EQ(notesWithBody(*store, body(QStringLiteral("Scan %1\nby A").arg(i))), QStringList{notes[i]});
        const QStringList copies = notesWithBody(*store, body(QStringLiteral("Scan %1\nby B").arg(i)));
        ASSERT_EQ(copies.size(), 1);
        EXPECT_NE(copies.front(), notes[i]);
        const QStringList attachments = store->attachmentIdentifiersForNote(copies.front());
        ASSERT_EQ(attachments.size(), 1);
        EXPECT_EQ(store->attachmentData(attachments.front()), QByteArray("picture of Scan ") + QByteArray::number(i));
      }
    }
    std::vector<QStringList> reports = copyReports(b.installation);
    ASSERT_EQ(reports.size(), 1u);
    reports.front().sort();
    titles.sort();
    EXPECT_EQ(reports.front(), titles);
    EXPECT_TRUE(copyReports(a.installation).empty());
    EXPECT_EQ(canonicalDump(*a.installation.openStore()), canonicalDump(*b.installation.openStore()));
    EXPECT_EQ(filesUnder(downloads), 0);
  }

  // The note's body on the server replaced by another client, the note itself left as it was
  // (a client whose sync ended between the two uploads): `replaceBody` gets the body's record
  // name and its new plain bytes. Then A edits the note (`whilePulling`: while its sync is past
  // its push, before its pull): A's body meets the other one on the server, A's note meets
  // nothing there. Both end with the server's version of the note and of its body in the note,
  // and A's text in one copy beside it.
  void runBodyChangedAloneOnServer(bool whilePulling,
                                   const std::function<void(const QString&, const QByteArray&)>& replaceBody) {
    const QString note = shareNote(QStringLiteral("errands"));
    const QString folder = a.installation.openStore()->noteWithIdentifier(note)->folderIdentifier;
    const QString serverText = QStringLiteral("Shopping\nLine A\nLine B");
    replaceBody(a.installation.openStore()->contentForNote(note)->identifier, body(serverText));
    const QString aText = QStringLiteral("Shopping\nLine A\nLine C");
    if (whilePulling) {
      std::atomic<bool> typed{false};
      a.installation.log.setObserver([&](const QString& line) {
        if (typed || line != QLatin1String("SYNC > STATE > PULL")) return;
        typed = true;
        edit(a.installation, note, aText);
      });
      a.sync();
      a.installation.log.setObserver(nullptr);
      ASSERT_TRUE(typed);
    } else {
      edit(a.installation, note, aText);
      a.sync();
    }
    a.sync();
    b.sync();
    a.sync();
    expectOneCopyEverywhere(note, folder, aText, serverText, QStringLiteral("errands"));
    // The note's own row is the server's, which the other client left as it was.
    EXPECT_EQ(a.installation.openStore()->noteWithIdentifier(note)->summary, QStringLiteral("Shopping\nLine A"));
    EXPECT_EQ(copyReports(a.installation), std::vector<QStringList>{QStringList{QStringLiteral("Shopping")}});
  }

  // A moves the note while B, which has not seen the move yet, edits its text: both edits
  // stand, with no copy. The note is in A's folder with B's text, and its title and search
  // text are those of B's text, not those of the text before it.
  void runMovedWhileEdited() {
    const QString note = shareNote(QStringLiteral("errands"));
    Folder home(newIdentifier(IdentifierPrefixes::folder), QStringLiteral("Home"), std::nullopt, FolderType::regular);
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::addFolder, home));
    request.append(SaveTransaction(SaveTransactionType::moveNotes, QStringList{note}, home.identifier));
    ASSERT_TRUE(a.installation.openStore()->saveRequest(request));
    a.sync();
    const QString bText = QStringLiteral("Groceries\nLine A\nLine B");
    edit(b.installation, note, bText);
    b.sync();
    a.sync();
    b.sync();
    for (const Side* side : {&a, &b}) {
      SCOPED_TRACE(side == &a ? "on A" : "on B");
      auto store = side->installation.openStore();
      EXPECT_EQ(notesWithBody(*store, body(bText)), QStringList{note});
      const std::optional<Note> row = store->noteWithIdentifier(note);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->folderIdentifier, home.identifier);
      EXPECT_EQ(row->summary, bText);
      EXPECT_EQ(row->searchable, bText);
      for (const Note& other : store->allObjects<Note>())
        EXPECT_FALSE(other.summary.contains(QLatin1String(NoteManager::kConflictCopySuffix))) << other.summary.toStdString();
    }
    EXPECT_TRUE(copyReports(a.installation).empty());
    EXPECT_TRUE(copyReports(b.installation).empty());
    EXPECT_EQ(canonicalDump(*a.installation.openStore()).join(QLatin1Char('\n')).toStdString(),
              canonicalDump(*b.installation.openStore()).join(QLatin1Char('\n')).toStdString());
  }

  // B adds a picture to the note and syncs. Then another client deletes the note, its body and
  // its first picture on the server (`deleteOnServer` gets their record names), not knowing the
  // picture B added (as an installation's first sync deletes a welcome note it never synced),
  // and B, offline, edits the note. B's text and both pictures end in one copy on both, and no
  // installation, nor the server, keeps a picture of the deleted note.
  void runDeletedLeavingAPictureBehind(const std::function<void(const QStringList&)>& deleteOnServer) {
    const QString note = shareNote(QStringLiteral("garden"));
    QStringList known{note};
    {
      auto store = a.installation.openStore();
      known.append(store->contentForNote(note)->identifier);
      known.append(store->attachmentIdentifiersForNote(note));
    }
    edit(b.installation, note, QStringLiteral("Shopping\nLine A"), std::nullopt, QByteArray("second picture"));
    b.sync();
    deleteOnServer(known);
    const QString bText = QStringLiteral("Roses\nprune in March");
    edit(b.installation, note, bText);
    b.sync();
    b.sync();
    a.sync();
    for (const Side* side : {&a, &b}) {
      SCOPED_TRACE(side == &a ? "on A" : "on B");
      auto store = side->installation.openStore();
      EXPECT_FALSE(store->noteWithIdentifier(note));
      const QStringList copies = notesWithBody(*store, body(bText));
      ASSERT_EQ(copies.size(), 1);
      QList<QByteArray> pictures;
      for (const QString& attachment : store->attachmentIdentifiersForNote(copies.front()))
        pictures.append(store->attachmentData(attachment).value_or(QByteArray()));
      std::sort(pictures.begin(), pictures.end());
      EXPECT_EQ(pictures, (QList<QByteArray>{QByteArray("picture of Line A"), QByteArray("second picture")}));
      for (const Attachment& attachment : store->allAttachments())
        EXPECT_TRUE(store->noteWithIdentifier(attachment.noteIdentifier)) << attachment.identifier.toStdString();
    }
    EXPECT_EQ(canonicalDump(*a.installation.openStore()).join(QLatin1Char('\n')).toStdString(),
              canonicalDump(*b.installation.openStore()).join(QLatin1Char('\n')).toStdString());
  }

  // A deletes the note for good while B edits it offline.
  void runDeletedWhileEdited() {
    const QString note = shareNote(QStringLiteral("garden"));
    const QString folder = a.installation.openStore()->noteWithIdentifier(note)->folderIdentifier;
    SaveRequest gone;
    gone.append(SaveTransaction(SaveTransactionType::moveNotes, QStringList{note},
                                QString::fromLatin1(HardcodedFolderIdentifiers::trash)));
    gone.append(SaveTransaction(SaveTransactionType::emptyTrash));
    ASSERT_TRUE(a.installation.openStore()->saveRequest(gone));
    a.sync();
    edit(b.installation, note, QStringLiteral("Roses\nprune in March"));
    b.sync();
    b.sync();
    a.sync();
    expectOneCopyEverywhere(note, folder, QStringLiteral("Roses\nprune in March"), std::nullopt, QStringLiteral("garden"));
    EXPECT_EQ(copyReports(b.installation), std::vector<QStringList>{QStringList{QStringLiteral("Roses")}});
  }
};

}  // namespace brimwald::test
