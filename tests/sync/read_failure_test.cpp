// A store read that fails while the sync decides what to write: nothing is decided from it.
// The pull fails (its token stays, so that the next pull brings the same changes again) and
// the push keeps the change queued; a conflict whose local text cannot be read whole is left
// for the next run, with nothing applied over the local version. Once the store reads again,
// nothing was lost.
//
// The reads of one table fail through the store's test hook (every SELECT of the table is
// refused, on every connection, as a read meeting an I/O error would be); the store, the
// engine and the embedded cloud are the real ones.
#include <QFile>
#include <atomic>
#include <string>

#include "crypto/EncryptedContainer.h"
#include "foundation/ReferenceDate.h"
#include "store/StoreFiles.h"
#include "sync/ConflictCopyScenario.h"
#include "sync/EngineTestSupport.h"
#include "sync/PushTestSupport.h"
#include "sync/ServerTestSupport.h"
#include "support/Seams.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

const CloudZoneID kZone(QString::fromLatin1(kNoteZoneName));

QString id(const char* prefix, int n) {
  return QStringLiteral("%1%2").arg(QLatin1String(prefix)).arg(n, 8, 10, QLatin1Char('0'));
}

// While it lives, every read of the table fails.
class FailingReads {
 public:
  explicit FailingReads(const char* table) {
    const std::string from = std::string("FROM \"") + table + "\" ";
    seams::failWhen(seams::Point::storeRead, 
        [from](std::string_view sql) { return sql.find(from) != std::string_view::npos; });
  }
  ~FailingReads() { seams::failWhen(seams::Point::storeRead, nullptr); }
  FailingReads(const FailingReads&) = delete;
  FailingReads& operator=(const FailingReads&) = delete;
};

// The objects every record below refers to, made before each case.
const QString kNote = id("Note-", 1);
const QString kTagOne = id("Tag-", 1);
const QString kTagTwo = id("Tag-", 2);

// One kind of record: the table its rows live in, a record of it on the server carrying
// `text` in one field, and that field as the local store holds it (absent: no row).
struct RecordKind {
  const char* table;
  const char* prefix;
  std::function<CloudRecord(const QString& name, const QString& text, const std::function<QString(QByteArray)>& asset)> record;
  std::function<std::optional<QString>(NoteManager& store, const QString& name)> localText;
};

CloudRecord base(const char* type, const QString& name) {
  CloudRecord r(QString::fromLatin1(type), CloudRecordID(name, kZone));
  r.setValue("version", qint64(1));
  return r;
}

CloudRecord noteRecord(const QString& name, const QString& text) {
  CloudRecord r = base("note", name);
  r.setValue("folderIdentifier", QString::fromLatin1(HardcodedFolderIdentifiers::unfiled));
  r.setValue("summary", text);
  r.setValue("searchable", text);
  r.setValue("dateCreated", dateFromSecondsSinceReferenceDate(700000000));
  r.setValue("dateEdited", dateFromSecondsSinceReferenceDate(700000000));
  r.setValue("timeZoneIdentifier", QStringLiteral("UTC"));
  r.setValue("favorite", qint64(0));
  r.setValue("latitude", 0.0);
  r.setValue("longitude", 0.0);
  return r;
}

CloudRecord tagRecord(const QString& name, const QString& text) {
  CloudRecord r = base("tag", name);
  r.setValue("name", text);
  return r;
}

template <class T>
std::optional<QString> field(NoteManager& store, const QString& name, QString T::*member) {
  const StoreRead<T> row = store.lookUp<T>(name);
  EXPECT_FALSE(row.isFailed()) << row.message().toStdString();
  if (!row.isFound()) return std::nullopt;
  return (*row).*member;
}

std::vector<RecordKind> recordKinds() {
  return {
      {"Note", "Note-", [](const QString& name, const QString& text, const auto&) { return noteRecord(name, text); },
       [](NoteManager& store, const QString& name) { return field(store, name, &Note::summary); }},
      {"Folder", "Folder-",
       [](const QString& name, const QString& text, const auto&) {
         CloudRecord r = base("folder", name);
         r.setValue("name", text);
         r.setValue("parentIdentifier", QString());
         r.setValue("type", qint64(300));
         return r;
       },
       [](NoteManager& store, const QString& name) { return field(store, name, &Folder::name); }},
      {"Tag", "Tag-", [](const QString& name, const QString& text, const auto&) { return tagRecord(name, text); },
       [](NoteManager& store, const QString& name) { return field(store, name, &Tag::name); }},
      {"TagAssignment", "TagAssignment-",
       [](const QString& name, const QString& text, const auto&) {
         // The text picks the tag: "first" the one, anything else the other.
         CloudRecord r = base("tagAssignment", name);
         r.setValue("tagIdentifier", text == QLatin1String("first") ? kTagOne : kTagTwo);
         r.setValue("noteIdentifier", kNote);
         return r;
       },
       [](NoteManager& store, const QString& name) -> std::optional<QString> {
         const auto tag = field(store, name, &TagAssignment::tagIdentifier);
         if (!tag) return std::nullopt;
         return *tag == kTagOne ? QStringLiteral("first") : QStringLiteral("second");
       }},
      {"Purse", "Purse-",
       [](const QString& name, const QString& text, const auto&) {
         CloudRecord r = base("purse", name);
         r.setValue("value", text);
         return r;
       },
       [](NoteManager& store, const QString& name) { return field(store, name, &Purse::value); }},
      {"Content", "Content-",
       [](const QString& name, const QString& text, const auto& asset) {
         CloudRecord r = base("content", name);
         r.setValue("noteIdentifier", kNote);
         r.setValue("contentBlob", CloudAsset{asset(text.toUtf8())});
         return r;
       },
       [](NoteManager& store, const QString& name) -> std::optional<QString> {
         if (!field(store, name, &Content::noteIdentifier)) return std::nullopt;
         const auto body = store.readContentFile(name);
         EXPECT_TRUE(body.has_value());
         return body ? QString::fromUtf8(*body) : QString();
       }},
      {"Attachment", "Attachment-",
       [](const QString& name, const QString& text, const auto& asset) {
         CloudRecord r = base("attachment", name);
         r.setValue("noteIdentifier", kNote);
         r.setValue("filename", text);
         r.setValue("type", QStringLiteral("public.png"));
         r.setValue("attachmentBlob", CloudAsset{asset("picture")});
         r.setValue("attachmentThumbnail", CloudAsset{asset("thumb")});
         r.setValue("attachmentThumbnailLarge", CloudAsset{asset("large thumb")});
         return r;
       },
       [](NoteManager& store, const QString& name) { return field(store, name, &Attachment::filename); }},
  };
}

enum class ServerChangeKind { insert, update, deletion };

const char* describe(ServerChangeKind change) {
  switch (change) {
    case ServerChangeKind::insert: return "insert";
    case ServerChangeKind::update: return "update";
    case ServerChangeKind::deletion: return "deletion";
  }
  return "";
}

class ReadFailureTest : public EngineFixture {
 protected:
  void TearDown() override {
    seams::failWhen(seams::Point::storeRead, nullptr);
    EngineFixture::TearDown();
  }

  // A server record's asset, sealed with the installation's blob password.
  QString asset(const Installation& in, const QByteArray& bytes) {
    return writeAssetFile(dir_.path() + QStringLiteral("/asset%1").arg(++assets_),
                          EncryptedContainer::encrypt(bytes, in.blobPassword()));
  }

  int assets_ = 0;
};

// ---- the pull ----------------------------------------------------------------------------------

TEST_F(ReadFailureTest, AServerChangeWhoseLocalRowCannotBeReadFailsThePullAndTheNextPullAppliesIt) {
  int round = 0;
  for (const RecordKind& kind : recordKinds()) {
    for (const ServerChangeKind change : {ServerChangeKind::insert, ServerChangeKind::update, ServerChangeKind::deletion}) {
      SCOPED_TRACE(std::string(kind.table) + " " + describe(change));
      ++round;
      InstallationOptions options;
      options.pushStep = [](Cloud& cloud) {
        cloud.transition(cloud.hasRequiredStatus() ? CloudSycState::pullCloudChanges : CloudSycState::idle);
      };
      Installation& in = makeInstallation(options);
      ASSERT_TRUE(runSync(in));
      auto sealed = [&](const QByteArray& bytes) { return asset(in, bytes); };
      const QString name = id(kind.prefix, 100 + round);
      // Every case but the note's own refers to this note and these tags.
      if (kind.table != std::string("Note")) {
        ASSERT_FALSE(saveOnServer(server(), {noteRecord(kNote, "the note"), tagRecord(kTagOne, "one"), tagRecord(kTagTwo, "two")}));
        ASSERT_TRUE(runSync(in));
      }

      // What the store holds before the change, and what it must hold once it is applied.
      std::optional<QString> before;
      std::optional<QString> after;
      if (change != ServerChangeKind::insert) {
        ASSERT_FALSE(saveOnServer(server(), {kind.record(name, "first", sealed)}));
        ASSERT_TRUE(runSync(in));
        before = QStringLiteral("first");
      }
      switch (change) {
        case ServerChangeKind::insert:
          ASSERT_FALSE(saveOnServer(server(), {kind.record(name, "first", sealed)}));
          after = QStringLiteral("first");
          break;
        case ServerChangeKind::update:
          ASSERT_FALSE(saveOnServer(server(), {kind.record(name, "second", sealed)}));
          after = QStringLiteral("second");
          break;
        case ServerChangeKind::deletion:
          ASSERT_FALSE(saveOnServer(server(), {}, {CloudRecordID(name, kZone)}));
          break;
      }
      EXPECT_EQ(kind.localText(*in.openStore(), name), before);
      const QString zoneToken = in.setting(CloudTokenKeys::noteZone);
      ASSERT_FALSE(zoneToken.isEmpty());

      in.log.clear();
      {
        FailingReads failing(kind.table);
        ASSERT_TRUE(runSync(in));
      }
      EXPECT_TRUE(in.log.lines().contains("SYNC > Pull > Record Zone Changes > Completion > Error > Fail"))
          << in.log.lines().join('\n').toStdString();
      EXPECT_EQ(in.setting(CloudTokenKeys::noteZone), zoneToken);
      EXPECT_EQ(kind.localText(*in.openStore(), name), before);

      in.log.clear();
      ASSERT_TRUE(runSync(in));
      EXPECT_FALSE(in.log.lines().contains("SYNC > Pull > Record Zone Changes > Completion > Error > Fail"));
      EXPECT_NE(in.setting(CloudTokenKeys::noteZone), zoneToken);
      EXPECT_EQ(kind.localText(*in.openStore(), name), after);

    }
  }
}

// ---- the push ----------------------------------------------------------------------------------

// One local change and the table whose rows the push must read to send it.
struct LocalChange {
  const char* description;
  const char* table;
  // Makes the change in the store (after whatever went up before) and answers the name of
  // the object whose record must carry it, and the value of the field `key` it must carry.
  std::function<std::pair<QString, QString>(Installation&)> make;
  const char* key;
};

TEST_F(ReadFailureTest, AQueuedChangeWhoseObjectCannotBeReadStaysQueuedAndGoesUpLater) {
  const std::vector<LocalChange> changes = {
      {"added tag", "Tag", [](Installation& in) { return std::pair(addTags(in, 1, "new")[0], QStringLiteral("new0")); }, "name"},
      {"renamed tag", "Tag",
       [this](Installation& in) {
         const QString tag = addTags(in, 1, "old")[0];
         EXPECT_TRUE(runSync(in));
         renameTags(in, {tag}, QStringLiteral("renamed"));
         return std::pair(tag, QStringLiteral("renamed"));
       },
       "name"},
      {"added note", "Note", [](Installation& in) { const QString note = in.addNote("added"); return std::pair(note, QStringLiteral("added")); }, "summary"},
      {"edited note", "Note",
       [this](Installation& in) {
         const QString note = in.addNote("before");
         EXPECT_TRUE(runSync(in));
         editNote(in, note, QStringLiteral("edited"));
         return std::pair(note, QStringLiteral("edited"));
       },
       "summary"},
      {"added content", "Content",
       [](Installation& in) {
         const QString note = in.addNote("with a body");
         return std::pair(in.openStore()->contentForNote(note)->identifier, note);
       },
       "noteIdentifier"},
      {"added attachment", "Attachment",
       [](Installation& in) {
         const QString note = in.addNote("with a picture");
         return std::pair(QString(in.openStore()->attachmentIdentifiersForNote(note).value(0)), note);
       },
       "noteIdentifier"},
  };
  for (const LocalChange& change : changes) {
    SCOPED_TRACE(change.description);
    InstallationOptions options;
    options.pullStep = [](Cloud& cloud) { cloud.transition(CloudSycState::createSubscriptions); };
    Installation& in = makeInstallation(options);
    ASSERT_TRUE(runSync(in));
    const auto [name, value] = change.make(in);
    ASSERT_FALSE(name.isEmpty());
    ASSERT_TRUE(pendingNames(in).contains(name));

    {
      FailingReads failing(change.table);
      ASSERT_TRUE(runSync(in));
    }
    EXPECT_TRUE(pendingNames(in).contains(name)) << pendingNames(in).join(' ').toStdString();

    ASSERT_TRUE(runSync(in));
    EXPECT_EQ(pendingNames(in), QStringList());
    const auto record = serverRecord(server(), name);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->record.stringValue(QString::fromLatin1(change.key)), value);
    in.cloud.reset();
  }
}

// ---- the conflict copy --------------------------------------------------------------------------

// A read that the conflict copy of a note depends on, failing from the moment B's upload of its
// edit comes back refused (A changed the note first): the rows of a table, or a file of the note
// that is there but cannot be opened.
struct ConflictRead {
  const char* description;
  const char* table;  // null: the file below
  RecordType file;    // content: the note's body; attachment: its picture
};

void PrintTo(const ConflictRead& read, std::ostream* out) { *out << read.description; }

class ConflictReadFailureTest : public ReadFailureTest, public ::testing::WithParamInterface<ConflictRead> {};

TEST_P(ConflictReadFailureTest, LeavesTheConflictForTheNextRunWithNothingAppliedOverTheLocalText) {
  const ConflictRead& read = GetParam();
  Installation& a = makeInstallation();
  Installation& b = makeInstallation();
  ConflictCopyScenario s{{a, [&] { ASSERT_TRUE(runSync(a)); }}, {b, [&] { ASSERT_TRUE(runSync(b)); }}};

  // A note with a body, a picture and a tag, in a folder of its own, known to both.
  const QString folder = QStringLiteral("Folder-00000000-0000-0000-0000-000000000001");
  {
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::addFolder,
                                   Folder(folder, QStringLiteral("Errands"), std::nullopt, FolderType::regular)));
    ASSERT_TRUE(a.openStore()->saveRequest(request));
  }
  const QString note = a.addNote(QStringLiteral("Line A"));
  ConflictCopyScenario::edit(a, note, QStringLiteral("Shopping\nLine A"), ConflictCopyScenario::addTag(a, QStringLiteral("errands")));
  {
    SaveRequest request({SaveTransaction(SaveTransactionType::moveNotes, QStringList{note}, folder)});
    ASSERT_TRUE(a.openStore()->saveRequest(request));
  }
  s.a.sync();
  s.b.sync();
  ASSERT_TRUE(b.openStore()->lookUp<Note>(note).isFound());

  // A changes the note; B, offline, changes it too, and comes back.
  const QString aText = QStringLiteral("Shopping\nLine B");
  const QString bText = QStringLiteral("Groceries\nLine D");
  ConflictCopyScenario::edit(a, note, aText);
  s.a.sync();
  ConflictCopyScenario::edit(b, note, bText);

  // The file that stops opening, and what it held.
  QString damagedPath;
  std::optional<QByteArray> damagedBytes;
  if (!read.table) {
    auto store = b.openStore();
    const auto path = read.file == RecordType::content
                          ? store->contentFilePath(store->contentForNote(note)->identifier)
                          : store->attachmentFilePath(store->attachmentIdentifiersForNote(note).value(0));
    ASSERT_TRUE(path.has_value());
    damagedPath = *path;
  }
  std::atomic<bool> armed{false};
  b.log.setObserver([&](const QString& line) {
    if (armed.load() || !line.startsWith(QLatin1String("SYNC > Push > Completion > Error"))) return;
    armed = true;
    if (read.table) {
      const std::string from = std::string("FROM \"") + read.table + "\" ";
      seams::failWhen(seams::Point::storeRead, [from](std::string_view sql) { return sql.find(from) != std::string_view::npos; });
    } else {
      damagedBytes = storefiles::readWholeFile(damagedPath);
      QFile file(damagedPath);
      if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write("not a sealed file");
    }
  });
  s.b.sync();
  b.log.setObserver(nullptr);
  seams::failWhen(seams::Point::storeRead, nullptr);
  ASSERT_TRUE(armed.load()) << b.log.lines().join('\n').toStdString();
  if (!read.table) {
    ASSERT_TRUE(damagedBytes.has_value());
    QFile file(damagedPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(*damagedBytes), damagedBytes->size());
  }

  {
    // Nothing was applied: B's note holds B's text, whole, and no copy was made yet; the
    // edit still waits to go up, and the server still holds A's version.
    SCOPED_TRACE("after the run whose read failed");
    auto store = b.openStore();
    const StoreRead<Note> row = store->lookUp<Note>(note);
    ASSERT_TRUE(row.isFound());
    EXPECT_EQ(row->summary, bText);
    EXPECT_EQ(row->folderIdentifier, folder);
    EXPECT_EQ(ConflictCopyScenario::notesWithBody(*store, ConflictCopyScenario::body(bText)), QStringList{note});
    EXPECT_EQ(store->attachmentIdentifiersForNote(note).size(), 1);
    EXPECT_EQ(store->tagAssignmentsForNote(note).size(), 1u);
    for (const Note& other : store->allObjects<Note>())
      EXPECT_FALSE(other.summary.contains(QLatin1String("(conflict copy)"))) << other.summary.toStdString();
    EXPECT_TRUE(pendingNames(b).contains(note)) << pendingNames(b).join(' ').toStdString();
    const auto onServer = serverRecord(server(), note);
    ASSERT_TRUE(onServer.has_value());
    EXPECT_EQ(onServer->record.stringValue(QStringLiteral("summary")), aText);
    EXPECT_TRUE(ConflictCopyScenario::copyReports(b).empty());
  }

  // The store reads again: the next run settles the conflict as it would have, the copy
  // beside the note in its folder, with its picture and tag, and B is told once.
  s.b.sync();
  s.b.sync();
  s.a.sync();
  s.expectOneCopyEverywhere(note, folder, bText, aText, QStringLiteral("errands"));
  EXPECT_EQ(ConflictCopyScenario::copyReports(b), std::vector<QStringList>{QStringList{QStringLiteral("Groceries")}});
  EXPECT_TRUE(pendingNames(a).isEmpty());
  EXPECT_TRUE(pendingNames(b).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ConflictReadFailureTest,
    ::testing::Values(ConflictRead{"BodyRow", "Content", RecordType::content},
                      ConflictRead{"BodyFile", nullptr, RecordType::content},
                      ConflictRead{"AttachmentRows", "Attachment", RecordType::attachment},
                      ConflictRead{"AttachmentFile", nullptr, RecordType::attachment},
                      ConflictRead{"TagAssignmentRows", "TagAssignment", RecordType::tagAssignment},
                      ConflictRead{"TagRows", "Tag", RecordType::tag},
                      ConflictRead{"FolderRows", "Folder", RecordType::folder}),
    [](const auto& info) { return std::string(info.param.description); });

}  // namespace
