// Edits made after a push whose answer never arrived: the server holds the upload, this
// installation does not know it, and its next upload of the objects is refused as a
// conflict. The server's version is then this installation's own earlier upload, so the
// newer, acknowledged local values must win and reach every installation. A conflict with
// another installation's change (or with a save that carries no upload marker) still goes
// the server's way.
#include <atomic>
#include <random>
#include <string_view>

#include "support/Seams.h"
#include "sync/ConvergenceSupport.h"
#include "sync/PushTestSupport.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

using Kind = CloudCallKind;

// Saves a note as its editor does: the given values, its attachments and tag assignments as
// they are, plus the additions asked for.
struct NoteEdit {
  std::function<void(Note&)> change;
  std::optional<QString> body;  // none: the body as it is
  bool addAttachment = false;
  std::optional<QString> assignTag;
};

void saveNote(const Installation& in, const QString& id, const NoteEdit& edit) {
  auto store = in.openStore();
  std::optional<Note> note = store->noteWithIdentifier(id);
  ASSERT_TRUE(note.has_value());
  const auto content = store->contentDataForNote(id);
  ASSERT_TRUE(content.has_value());
  if (edit.change) edit.change(*note);
  note->dateEdited += 1;
  note->rowId = 0;
  auto clips = std::make_shared<Paperclips>();
  for (const QString& attachment : store->attachmentIdentifiersForNote(id)) {
    Paperclip clip;
    clip.identifier = attachment;
    clip.status = PaperclipStatus::existing;
    clips->_items.push_back(clip);
  }
  if (edit.addAttachment)
    clips->_items.push_back(Paperclip(newIdentifier(IdentifierPrefixes::attachment), QStringLiteral("added.png"),
                                      QStringLiteral("public.png"), "added picture", "thumb", "large thumb",
                                      PaperclipStatus::new_));
  auto tags = std::make_shared<TagAssignmentLog>();
  for (const TagAssignment& a : store->tagAssignmentsForNote(id))
    tags->_entries.push_back({a.identifier, a.tagIdentifier, a.noteIdentifier, TagAssignmentStatus::alreadyAssigned});
  if (edit.assignTag) tags->assignTag(*edit.assignTag, id);
  const QByteArray body = edit.body ? edit.body->toUtf8() : content->data;
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::updateNotePackage,
                                 std::make_shared<NotePackage>(*note, content->contentIdentifier, body, clips, tags)));
  ASSERT_TRUE(store->saveRequest(request));
}

void setText(const Installation& in, const QString& id, const QString& text) {
  saveNote(in, id, {[&](Note& n) { n.summary = n.searchable = text; }, QStringLiteral("body: ") + text});
}

void moveNote(const Installation& in, const QString& id, const QString& folder) {
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::moveNotes, QStringList{id}, folder));
  ASSERT_TRUE(save(in, request));
}

class LostAnswerTest : public EngineFixture {
 protected:
  // The next sync's upload reaches the server but its answer is lost, and the pull finds no
  // network, so that nothing tells this installation what the server now holds.
  void loseTheNextAnswer(Installation& in) {
    in.faults->loseResponses(Kind::modifyRecords);
    in.faults->failCalls(Kind::fetchDatabaseChanges, CloudErrorCode::networkUnavailable);
  }

  // What the user sees of an installation's store.
  QStringList dump(const Installation& in) { return canonicalDump(*in.openStore()); }

  // Each installation's store equals the expected one and has nothing left to send.
  void expectEverywhere(const QStringList& expected, std::initializer_list<Installation*> installations) {
    for (Installation* in : installations) {
      const QStringList now = dump(*in);
      EXPECT_TRUE(now == expected) << dumpDifference(expected, now, QStringLiteral("expected"), in->root).toStdString();
      EXPECT_TRUE(pendingNames(*in).isEmpty());
    }
  }

  std::optional<QString> serverSummary(const QString& note) {
    const auto record = serverRecord(server(), note);
    return record ? record->record.stringValue("summary") : std::nullopt;
  }
};

// One kind of acknowledged edit after a lost answer, on a note "version 1" that both sides
// knew: `lost` is the edit whose upload's answer is lost, `acknowledged` the one after it.
struct EditCase {
  const char* name;
  std::function<void(const Installation&, const QString& note, const QString& folder)> lost;
  std::function<void(const Installation&, const QString& note, const QString& folder, const QString& tag)> acknowledged;
};

TEST_F(LostAnswerTest, AnEditAfterALostAnswerSurvivesOnEveryInstallation) {
  const QString trash = QString::fromLatin1(HardcodedFolderIdentifiers::trash);
  const QString unfiled = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
  auto version2 = [](const Installation& in, const QString& note, const QString&) {
    setText(in, note, QStringLiteral("version 2"));
  };
  const std::vector<EditCase> cases = {
      {"text", version2,
       [](const Installation& in, const QString& note, const QString&, const QString&) {
         setText(in, note, QStringLiteral("version 3"));
       }},
      {"favourite", version2,
       [](const Installation& in, const QString& note, const QString&, const QString&) {
         saveNote(in, note, {[](Note& n) { n.favorite = true; }});
       }},
      {"move to another folder", version2,
       [](const Installation& in, const QString& note, const QString& folder, const QString&) { moveNote(in, note, folder); }},
      {"to the Trash and back",
       [trash](const Installation& in, const QString& note, const QString&) { moveNote(in, note, trash); },
       [unfiled](const Installation& in, const QString& note, const QString&, const QString&) { moveNote(in, note, unfiled); }},
      {"tag assignment", version2,
       [](const Installation& in, const QString& note, const QString&, const QString& tag) {
         saveNote(in, note, {.assignTag = tag});
       }},
      {"attachment added", version2,
       [](const Installation& in, const QString& note, const QString&, const QString&) {
         saveNote(in, note, {[](Note& n) { n.summary = QStringLiteral("version 3 with a picture"); },
                             QStringLiteral("body: version 3 with a picture"), true});
       }},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    Installation& a = makeInstallation();
    const QString note = a.addNote(QStringLiteral("version 1"));
    Folder folder(newIdentifier(IdentifierPrefixes::folder), QStringLiteral("Elsewhere"), std::nullopt, FolderType::regular);
    SaveRequest made;
    made.append(SaveTransaction(SaveTransactionType::addFolder, folder));
    ASSERT_TRUE(save(a, made));
    const QString tag = addTags(a, 1).front();
    ASSERT_TRUE(runSync(a));

    c.lost(a, note, folder.identifier);
    loseTheNextAnswer(a);
    ASSERT_TRUE(runSync(a));
    a.faults->clearFaults();
    ASSERT_FALSE(pendingNames(a).isEmpty());  // this side never heard of the upload

    c.acknowledged(a, note, folder.identifier, tag);
    const QStringList expected = dump(a);
    ASSERT_TRUE(runSync(a));
    expectEverywhere(expected, {&a});

    Installation& b = makeInstallation();
    ASSERT_TRUE(runSync(b));
    expectEverywhere(expected, {&a, &b});
    if (HasFailure()) return;
  }
}

// Several lost answers in a row (the later ones answering conflicts, which commit nothing)
// and an upload that never left: the marker of the first, the one the server holds, still
// counts.
TEST_F(LostAnswerTest, SeveralLostAnswersInARowStillKeepTheNewestEdit) {
  Installation& a = makeInstallation();
  const QString note = a.addNote(QStringLiteral("version 1"));
  ASSERT_TRUE(runSync(a));
  for (int v = 2; v <= 4; ++v) {
    setText(a, note, QStringLiteral("version %1").arg(v));
    loseTheNextAnswer(a);
    ASSERT_TRUE(runSync(a));
    a.faults->clearFaults();
  }
  // Then one that never reaches the server.
  setText(a, note, QStringLiteral("version 5"));
  a.faults->failCalls(Kind::modifyRecords, CloudErrorCode::networkFailure);
  ASSERT_TRUE(runSync(a));
  a.faults->clearFaults();
  EXPECT_EQ(serverSummary(note), QStringLiteral("version 2"));  // the one upload that got through

  setText(a, note, QStringLiteral("version 6"));
  const QStringList expected = dump(a);
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(serverSummary(note), QStringLiteral("version 6"));
  expectEverywhere(expected, {&a});
  EXPECT_TRUE(a.openStore()->uploadMarkers(note).isEmpty());
}

// The run that lost the answer goes on to the pull, which brings the upload back while a newer
// edit waits to go up: the edit stays and goes up next.
TEST_F(LostAnswerTest, APullThatBringsBackTheUnansweredUploadKeepsTheNewerEdit) {
  Installation& a = makeInstallation();
  const QString note = a.addNote(QStringLiteral("version 1"));
  ASSERT_TRUE(runSync(a));
  setText(a, note, QStringLiteral("version 2"));
  a.faults->loseResponses(Kind::modifyRecords);
  a.gate->hold(Kind::fetchDatabaseChanges);
  a.cloud->sync(CloudSyncPurpose::userInitiated);
  ASSERT_TRUE(waitForHeldCall(a, Kind::fetchDatabaseChanges));
  setText(a, note, QStringLiteral("version 3"));
  const QStringList expected = dump(a);
  a.gate->release(Kind::fetchDatabaseChanges);
  ASSERT_TRUE(waitUntilIdle(a));
  EXPECT_EQ(serverSummary(note), QStringLiteral("version 2"));
  EXPECT_TRUE(dump(a) == expected) << dumpDifference(expected, dump(a), QStringLiteral("expected"), QStringLiteral("A")).toStdString();

  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(serverSummary(note), QStringLiteral("version 3"));
  Installation& b = makeInstallation();
  ASSERT_TRUE(runSync(b));
  expectEverywhere(expected, {&a, &b});
}

// ---- conflicts with other installations -------------------------------------------------------

TEST_F(LostAnswerTest, ARealConflictStillResolvesServerWins) {
  Installation& a = makeInstallation();
  Installation& b = makeInstallation();
  const QString note = a.addNote(QStringLiteral("version 1"));
  ASSERT_TRUE(runSync(a));
  ASSERT_TRUE(runSync(b));

  setText(a, note, QStringLiteral("from A"));
  setText(b, note, QStringLiteral("from B"));
  ASSERT_TRUE(runSync(a));
  ASSERT_TRUE(runSync(b));  // second to push: takes the server's version
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(serverSummary(note), QStringLiteral("from A"));
  for (Installation* in : {&a, &b}) EXPECT_EQ(in->openStore()->noteWithIdentifier(note)->summary, QStringLiteral("from A"));
  expectEverywhere(dump(a), {&a, &b});
}

// B's own upload of the note went unanswered, then another installation changed the note on
// top of it: B's markers must not make that change look like B's own. Another installation's
// edit keeps its text in the note (B's goes into a copy); a change of the note alone, by a
// client that sends no markers, keeps its favourite mark, while B's text, which meets no other
// text, goes up with its title.
TEST_F(LostAnswerTest, AnotherInstallationsChangeOnTopOfAnUnansweredUploadIsNeverTakenForOurs) {
  struct Case {
    const char* name;
    bool withMarker;  // false: a save of an installation that sends no upload markers
  };
  for (const Case& c : {Case{"another installation", true}, Case{"an installation that sends no markers", false}}) {
    SCOPED_TRACE(c.name);
    Installation& a = makeInstallation();
    Installation& b = makeInstallation();
    const QString note = a.addNote(QStringLiteral("version 1"));
    ASSERT_TRUE(runSync(a));
    ASSERT_TRUE(runSync(b));

    setText(b, note, QStringLiteral("B's lost upload"));
    loseTheNextAnswer(b);
    ASSERT_TRUE(runSync(b));
    b.faults->clearFaults();
    ASSERT_FALSE(b.openStore()->uploadMarkers(note).isEmpty());

    if (c.withMarker) {
      ASSERT_TRUE(runSync(a));  // takes B's upload
      setText(a, note, QStringLiteral("from A"));
      ASSERT_TRUE(runSync(a));
    } else {
      auto record = serverRecord(server(), note);
      ASSERT_TRUE(record.has_value());
      ASSERT_TRUE(record->record.uploadMarker().has_value());
      CloudRecord changed = record->record;
      changed.setUploadMarker(std::nullopt);
      changed.setValue(QStringLiteral("favorite"), qint64(1));
      ASSERT_FALSE(modifyServerRecords(server(), {changed}).has_value());
      EXPECT_FALSE(serverRecord(server(), note)->record.uploadMarker().has_value());
    }

    setText(b, note, QStringLiteral("B's later edit"));
    ASSERT_TRUE(runSync(b));
    const std::optional<Note> onB = b.openStore()->noteWithIdentifier(note);
    ASSERT_TRUE(onB);
    if (c.withMarker) {
      EXPECT_EQ(serverSummary(note), QStringLiteral("from A"));
      EXPECT_EQ(onB->summary, QStringLiteral("from A"));
      ASSERT_TRUE(runSync(a));
      expectEverywhere(dump(a), {&a, &b});
    } else {
      EXPECT_EQ(serverRecord(server(), note)->record.int64Value("favorite"), 1);
      EXPECT_TRUE(onB->favorite);
      EXPECT_EQ(serverSummary(note), QStringLiteral("B's later edit"));
      EXPECT_EQ(onB->summary, QStringLiteral("B's later edit"));
    }
    if (HasFailure()) return;
  }
}

}  // namespace

// ---- this installation's answered uploads coming back -----------------------------------------

// The pull after a push brings back every record the push uploaded. Those whose answer was
// written back are held at their change tag: they are passed over without reading their
// upload markers or their objects' texts, reads per record that a first sync of many notes
// would otherwise pay.
TEST_F(LostAnswerTest, AnsweredUploadsComingBackInThePullReadNoUploadMarkersNorTexts) {
  Installation& a = makeInstallation();
  for (int i = 0; i < 12; ++i) a.addNote(QStringLiteral("note %1").arg(i));
  std::atomic<bool> pulling{false};
  std::atomic<int> settingReads{0}, textReads{0}, sameRecords{0};
  a.log.setObserver([&](const QString& line) {
    if (line.startsWith(QLatin1String("SYNC > Pull > Record Zone Changes > Record Changed (Same)"))) {
      ++sameRecords;
      pulling = true;
    } else if (line.startsWith(QLatin1String("SYNC > Pull > Record Zone Changes > Completion"))) {
      pulling = false;
    }
  });
  seams::failWhen(seams::Point::storeRead, [&](std::string_view sql) {
    if (pulling.load() && sql.find("FROM \"Setting\"") != std::string_view::npos) ++settingReads;
    // Nor the rows' texts: only the archived system fields are compared.
    if (pulling.load() && sql.find("\"searchable\"") != std::string_view::npos) ++textReads;
    return false;
  });
  const bool synced = runSync(a);
  seams::failWhen(seams::Point::storeRead, nullptr);
  a.log.setObserver(nullptr);
  ASSERT_TRUE(synced);
  EXPECT_GE(sameRecords.load(), 24) << a.log.lines().join('\n').toStdString();
  EXPECT_EQ(settingReads.load(), 0);
  EXPECT_EQ(textReads.load(), 0);
  EXPECT_TRUE(pendingNames(a).isEmpty());
}
