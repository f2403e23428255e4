// Long search texts stored packed: what is stored for which text, that every reader gets the
// text back (the object mapping, SQL, the search), damaged values, and stores of the earlier
// format that kept every text as it is.
#include <gtest/gtest.h>

#include "store/StoreTestSupport.h"

#include <QDirIterator>
#include <QFileInfo>
#include <random>

#include "foundation/MainQueue.h"
#include "foundation/ManualMainQueue.h"
#include "richtext/AttributedString.h"
#include "store/FetchedNotesController.h"
#include "store/NoteTextSnapshot.h"
#include "store/PackedText.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

const QString kUnfiled = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);

// Words in a fixed order, lines of about ten words.
QString prose(int bytes, quint32 seed) {
  static const char* const words[] = {"river", "lantern", "copper", "meadow", "quiet", "harbour", "thistle",
                                      "ember", "orchard", "signal", "velvet", "granite", "whisper", "tide"};
  QString out;
  int inLine = 0;
  while (out.size() < bytes) {
    seed = seed * 1664525u + 1013904223u;
    out += QLatin1String(words[(seed >> 16) % (sizeof(words) / sizeof(words[0]))]);
    out += ++inLine % 10 == 0 ? QStringLiteral("\n") : QStringLiteral(" ");
  }
  return out;
}

// Characters drawn at random from a wide range: text that packs poorly.
QString scattered(int characters) {
  std::mt19937 random(7);
  std::uniform_int_distribution<char32_t> codePoint(0x4E00, 0x9FFF);
  QString out;
  for (int i = 0; i < characters; ++i) {
    const char32_t c = codePoint(random);
    out += QString::fromUcs4(&c, 1);
  }
  return out;
}

// The packed bytes of a text (which must pack).
QByteArray packedBytes(const QString& text) {
  const db::Value value = db::packedText(text);
  const auto* bytes = std::get_if<QByteArray>(&value.storage());
  return bytes ? *bytes : QByteArray();
}

class PackedTextStore : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    previousQueue_ = MainQueue::setInstance(queue_);
  }
  void TearDown() override {
    controller_.reset();
    store_.reset();
    MainQueue::setInstance(previousQueue_);
    StoreFixture::TearDown();
  }

  // A new store with the folders the list shows.
  void create() {
    store_ = createdStore();
    ASSERT_TRUE(store_);
    std::vector<Folder> folders{Folder(QString::fromLatin1(HardcodedFolderIdentifiers::all), "All", std::nullopt,
                                       FolderType::all),
                                Folder(kUnfiled, "Unfiled", std::nullopt, FolderType::unfiled)};
    put(folders);
  }
  template <class T>
  void put(std::vector<T> rows) {
    ASSERT_TRUE(insertRows(*store_, rows));
  }
  static Note note(const QString& id, const QString& text, const QString& summary = {}, double edited = 1) {
    return Note(id, summary, edited, edited, "UTC", kUnfiled, text, false, 0, 0);
  }
  // Sets a note's stored search text to a raw value, as a damaged file or another program has it.
  void storeRaw(const QString& id, const db::Value& value) {
    ASSERT_TRUE(store_->write([&](db::Connection& c) {
      auto statement = c.prepare("UPDATE Note SET searchable = ? WHERE identifier = ?");
      return statement.valid() && statement.bind(1, value) && statement.bind(2, id) && statement.run() &&
             c.changes() == 1;
    }));
  }
  // The stored form of a note's search text: its SQL type and size in bytes.
  std::pair<QString, qint64> storedForm(const QString& id) {
    auto statement = store_->connection()->prepare(
        "SELECT typeof(searchable), length(CAST(searchable AS BLOB)) FROM Note WHERE identifier = ?");
    EXPECT_TRUE(statement.valid() && statement.bind(1, id) && statement.step() == db::Statement::Step::row);
    return {statement.text(0), statement.int64(1)};
  }
  QString sqlText(const QString& id) {
    auto statement = store_->connection()->prepare("SELECT bw_note_text(searchable) FROM Note WHERE identifier = ?");
    EXPECT_TRUE(statement.valid() && statement.bind(1, id) && statement.step() == db::Statement::Step::row);
    return statement.text(0);
  }
  // The identifiers the note list shows for a search, in its order.
  QStringList listed(const QString& search, SortField field = SortField::dateEdited,
                     SortDirection direction = SortDirection::descending) {
    if (!controller_) controller_ = std::make_unique<FetchedNotesController>(*store_);
    controller_->setFilter(QString::fromLatin1(HardcodedFolderIdentifiers::all), search, false,
                           [] { return QStringList(); }, field, direction);
    controller_->performFetch();
    QStringList out;
    for (qint64 i = 0; i < controller_->count(); ++i) out << controller_->noteAtIndex(i).identifier;
    return out;
  }

  std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
  std::shared_ptr<MainQueue> previousQueue_;
  std::unique_ptr<NoteManager> store_;
  std::unique_ptr<FetchedNotesController> controller_;
};

TEST_F(PackedTextStore, EveryTextReadsBackAsItWasWrittenAndLongOnesArePacked) {
  create();
  const QChar high(char16_t(0xD83D));
  const QChar low(char16_t(0xDE42));
  struct Case {
    const char* name;
    QString text;
    bool packs;
  } cases[] = {
      {"empty", QString(), false},
      {"short", QStringLiteral("milk\neggs"), false},
      {"just under a kilobyte", QString(1023, u'a'), false},
      {"a kilobyte", QString(1024, u'a'), true},
      {"prose", prose(6000, 1) + QStringLiteral("\nlast line"), true},
      {"non-ASCII", prose(2000, 2) + QStringLiteral("Gr\u00fc\u00dfe, \u6771\u4eac \U0001F642 ") + prose(2000, 3), true},
      {"packs poorly", scattered(800), true},
      {"every width", prose(1200, 4) + QStringLiteral("\u00e9 \u0800 \uffff \U0001F642 \U0010FFFF"), true},
      // Unpaired surrogates read back as QString::toUtf8 writes them, packed or not.
      {"unpaired surrogates", prose(1200, 5) + high + "x" + low + "y" + high + high + low, true},
      {"high surrogate at the end", prose(1200, 6) + high, true},
      {"short with an unpaired surrogate", QStringLiteral("ab") + low, false},
  };
  std::vector<Note> notes;
  for (const Case& c : cases) notes.push_back(note(QString::fromLatin1(c.name), c.text));
  put(notes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString id = QString::fromLatin1(c.name);
    const qint64 textBytes = c.text.toUtf8().size();
    const auto [type, bytes] = storedForm(id);
    if (c.packs) {
      EXPECT_EQ(type, QStringLiteral("blob"));
    } else {
      EXPECT_EQ(type, QStringLiteral("text"));
    }
    // Packing never stores more than the text.
    EXPECT_LE(bytes, textBytes);
    const QString written = QString::fromUtf8(c.text.toUtf8());
    const auto read = store_->noteWithIdentifier(id);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->searchable, written);
    EXPECT_EQ(sqlText(id), written);
    // Comparing by the text itself, through the store's predicates.
    const auto equal = objects::fetchStrings<Note>(*store_->connection(), RealmNoteKeys::identifier,
                                                   db::Predicate::equal(RealmNoteKeys::searchable, c.text));
    ASSERT_TRUE(equal.isFound());
    EXPECT_TRUE(std::find(equal->begin(), equal->end(), id) != equal->end());
  }
  const auto texts = objects::fetchStrings<Note>(*store_->connection(), RealmNoteKeys::searchable,
                                                 db::Predicate::equal(RealmNoteKeys::identifier, QStringLiteral("prose")));
  ASSERT_TRUE(texts.isFound());
  EXPECT_EQ(*texts, std::vector<QString>{cases[4].text});
  EXPECT_EQ(objects::count<Note>(*store_->connection(),
                                 db::Predicate::contains(RealmNoteKeys::searchable, QStringLiteral("LAST LINE"))),
            1);
}

TEST_F(PackedTextStore, ADamagedPackedTextReadsAsEmptyText) {
  create();
  const QString text = prose(5000, 4) + QStringLiteral(" zeppelin");
  const QByteArray good = packedBytes(text);
  ASSERT_GT(good.size(), 9);
  QByteArray badFrame = good;
  for (qsizetype i = 9; i < badFrame.size(); ++i) badFrame[i] = char(badFrame[i] ^ 0x5a);
  QByteArray tooLong = good;  // declares 4 GB less one byte
  for (int i = 1; i <= 4; ++i) tooLong[i] = char(0xff);
  QByteArray shorter = good;  // declares a byte less than the frame holds
  shorter[1] = char(quint8(shorter[1]) - 1);
  if (quint8(shorter[1]) == 0xff) shorter[2] = char(quint8(shorter[2]) - 1);
  struct Case {
    const char* name;
    QByteArray stored;
  } cases[] = {
      {"scrambled frame", badFrame},
      {"length too large", tooLong},
      {"length not the frame's", shorter},
      {"cut short", good.left(good.size() / 2)},
      {"header only", good.left(5)},
  };
  std::vector<Note> notes;
  for (const Case& c : cases) notes.push_back(note(QString::fromLatin1(c.name), QStringLiteral("zeppelin")));
  notes.push_back(note("intact", text));
  put(notes);
  for (const Case& c : cases) storeRaw(QString::fromLatin1(c.name), c.stored);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = store_->noteWithIdentifier(QString::fromLatin1(c.name));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->searchable, QString());
    EXPECT_EQ(sqlText(QString::fromLatin1(c.name)), QString());
  }
  EXPECT_EQ(listed(QStringLiteral("zeppelin")), QStringList{"intact"});
  // A blob in no packed form reads as its bytes, as before packing existed.
  storeRaw("intact", QByteArray("\x02zeppelin"));
  EXPECT_EQ(store_->noteWithIdentifier("intact")->searchable, QStringLiteral("\x02zeppelin"));
}

TEST_F(PackedTextStore, TheListFindsWordsDeepInPackedTextsAndSortsBySummary) {
  create();
  put(std::vector<Note>{note("Note-A", QStringLiteral("Alpha\n") + prose(12000, 5) + QStringLiteral("\nthe narwhal at the end"),
            QStringLiteral("Charlie"), 3),
       note("Note-B", QStringLiteral("narwhal first\n") + prose(3000, 6), QStringLiteral("Alpha"), 2),
       note("Note-C", QStringLiteral("short narwhal"), QStringLiteral("Bravo"), 1),
       note("Note-D", prose(8000, 7), QStringLiteral("Delta"), 4)});
  ASSERT_EQ(storedForm("Note-A").first, QStringLiteral("blob"));
  // Found by the text alone, and by the word lists once they are built from the texts (as the
  // search worker builds them for a store whose notes came before its lists).
  EXPECT_EQ(listed(QStringLiteral("NARWHAL")), (QStringList{"Note-A", "Note-B", "Note-C"}));
  ASSERT_TRUE(store_->connection()->exec("UPDATE NoteTokenState SET revision = -1"));
  ASSERT_TRUE(search::buildPostings(*store_->connection(), [] { return false; }));
  ASSERT_EQ(search::postingCoverage(*store_->connection()), search::currentRevision(*store_->connection()));
  EXPECT_EQ(listed(QStringLiteral("NARWHAL")), (QStringList{"Note-A", "Note-B", "Note-C"}));
  EXPECT_EQ(listed(QStringLiteral("narwhal end")), QStringList{"Note-A"});
  EXPECT_EQ(listed(QString(), SortField::summary, SortDirection::ascending),
            (QStringList{"Note-B", "Note-C", "Note-A", "Note-D"}));
  // An edit of a packed text is searched by its new words only.
  auto edited = store_->noteWithIdentifier("Note-A");
  ASSERT_TRUE(edited);
  edited->searchable = prose(9000, 8) + QStringLiteral(" axolotl");
  ASSERT_TRUE(store_->write([&](db::Connection& c) { return objects::updateRow(c, *edited); }));
  EXPECT_EQ(listed(QStringLiteral("narwhal")), (QStringList{"Note-B", "Note-C"}));
  EXPECT_EQ(listed(QStringLiteral("axolotl")), QStringList{"Note-A"});
  EXPECT_EQ(store_->noteWithIdentifier("Note-A")->searchable, edited->searchable);
}

// ---------------------------------------------------------------- stores of the earlier format

bool copyTree(const QString& from, const QString& to) {
  QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(path);
    if (it.fileInfo().isDir()) {
      if (!QDir().mkpath(target)) return false;
    } else if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(path, target) ||
               !QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner)) {
      return false;
    }
  }
  return true;
}

TEST_F(PackedTextStore, AStoreOfTheEarlierFormatOpensReadsAndPacksWhatIsSavedAgain) {
  ASSERT_TRUE(copyTree(QStringLiteral(BRIMWALD_STORE_FIXTURES "/store-v1"), root()));
  store_ = manager();
  ASSERT_EQ(store_->openDatabase(QStringLiteral("correct horse")), OpenResult::ok);
  EXPECT_EQ(store_->connection()->userVersion(), kStoreSchemaVersion);
  // Its texts were kept as they are.
  const QString trip = QStringLiteral("Note-F1C57000-0000-4000-8000-000000000001");
  const QString draft = QStringLiteral("Note-F1C57000-0000-4000-8000-000000000004");
  EXPECT_EQ(storedForm(draft).first, QStringLiteral("text"));

  // Each note is found by a word of its own, deep in the long ones.
  struct Word {
    const char* word;
    QStringList notes;
  } words[] = {
      {"quokka", {trip}},
      {"Z\u00fcrich", {trip}},
      {"wombat", {draft}},
      {"saffron buns", {"Note-F1C57000-0000-4000-8000-000000000003"}},
      {"Reading list", {"Note-F1C57000-0000-4000-8000-000000000002"}},
      {"Minutes", {"Note-F1C57000-0000-4000-8000-000000000005"}},
  };
  for (const Word& w : words) EXPECT_EQ(listed(QString::fromUtf8(w.word)), w.notes) << w.word;
  const auto draftNote = store_->noteWithIdentifier(draft);
  ASSERT_TRUE(draftNote);
  EXPECT_TRUE(draftNote->searchable.endsWith(QStringLiteral("wombat closes the draft")));
  // The list by summary: the five notes (among the welcome notes) in the order of their titles.
  QStringList bySummary = listed(QString(), SortField::summary, SortDirection::ascending);
  EXPECT_EQ(bySummary.size(), 7);
  bySummary.removeIf([](const QString& id) { return !id.startsWith(QStringLiteral("Note-F1C57000")); });
  EXPECT_EQ(bySummary, (QStringList{draft, "Note-F1C57000-0000-4000-8000-000000000005",
                                    "Note-F1C57000-0000-4000-8000-000000000002",
                                    "Note-F1C57000-0000-4000-8000-000000000003", trip}));

  // Saved again as the editor saves it, a text is packed and found.
  const QString edited = QStringLiteral("Long draft\n") + prose(12000, 9) + QStringLiteral("\npangolin closes it now");
  const auto snapshot = noteTextSnapshot(AttributedString(edited));
  ASSERT_TRUE(snapshot);
  Note changed = *draftNote;
  changed.searchable = snapshot->searchable;
  changed.summary = snapshot->summary;
  ASSERT_TRUE(store_->write([&](db::Connection& c) { return objects::updateRow(c, changed); }));
  EXPECT_EQ(storedForm(draft).first, QStringLiteral("blob"));
  EXPECT_EQ(listed(QStringLiteral("pangolin")), QStringList{draft});
  EXPECT_EQ(listed(QStringLiteral("wombat")), QStringList());

  // Reopened, both forms read.
  controller_.reset();
  store_.reset();
  store_ = manager();
  ASSERT_EQ(store_->openDatabase(QStringLiteral("correct horse")), OpenResult::ok);
  EXPECT_EQ(store_->noteWithIdentifier(draft)->searchable, snapshot->searchable);
  EXPECT_EQ(listed(QStringLiteral("quokka")), QStringList{trip});
  EXPECT_EQ(listed(QStringLiteral("pangolin")), QStringList{draft});
}

}  // namespace
