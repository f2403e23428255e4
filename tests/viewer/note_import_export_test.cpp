// Import of files as notes and export of notes as files, on a real store and real folders:
// the destination rule, readable and unreadable files of each kind, nothing pulled in from
// outside the file, file names (counters, "Untitled", slashes, long names), packages for notes
// with attachments, failures listed once and progress every 50 files.
#include "NoteListTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Progress.h"
#include "richtext/Rtf.h"
#include "richtext/Rtfd.h"
#include "viewer/NoteImportExport.h"

namespace brimwald {
namespace {

using test::NoteListFixture;

// Both the fallback destination of an import and the folder in which addNote files its notes.
constexpr const char* kUnfiled = HardcodedFolderIdentifiers::unfiled;

// Import reads from files_ and export writes to out_. Keeping the two apart means that a listing
// of out_ holds nothing but what an export left there.
class ImportExportTest : public NoteListFixture {
 protected:
  // Replaces a file of the same name and returns its full path. The QFile closes as the function
  // returns, so the bytes are on disk before the path is used.
  QString write(const QString& name, const QByteArray& bytes) {
    const QString path = files_.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
  }
  // The text of the imported note whose summary starts with prefix.
  std::optional<AttributedString> importedText(const QString& folder, const QString& summaryPrefix) {
    // The first match wins, so the notes looked up must differ in their prefixes. The import test
    // uses four characters, such as "Bom ", "Utf " and "Wind". No match gives nullopt, as does a
    // note without content.
    for (const Note& note : notesIn(folder)) {
      if (!note.summary.startsWith(summaryPrefix)) continue;
      const auto content = store_->contentDataForNote(note.identifier);
      if (!content) return std::nullopt;
      return attributedStringFromRtfdData(content->data);
    }
    return std::nullopt;
  }
  // Fetches anew on each call, so it sees what the store holds now. The rows are copied out
  // because the controller ends with the function.
  std::vector<Note> notesIn(const QString& folder) {
    FetchedNotesController fetched(*store_);
    fetched.setFilter(folder, QString(), false, FetchedNotesController::TagFilter{}, SortField::dateEdited,
                      SortDirection::descending);
    fetched.performFetch();
    std::vector<Note> notes;
    for (qint64 i = 0; i < fetched.count(); ++i) notes.push_back(fetched.noteAtIndex(i));
    return notes;
  }
  // Takes summary, search text and RTFD data from one snapshot, so the stored note agrees with
  // itself. Returns the identifier, which lets calls stand directly in a list of ids.
  QString addNote(const QString& id, const AttributedString& text) {
    const std::optional<NoteTextSnapshot> snapshot = noteTextSnapshot(text);
    Note note(id, snapshot->summary, 1, 1, "UTC", kUnfiled, snapshot->searchable, false, 0, 0);
    EXPECT_TRUE(run({SaveTransaction(SaveTransactionType::addNotePackage,
                                     std::make_shared<NotePackage>(note, std::nullopt, snapshot->rtfdData,
                                                                   std::make_shared<Paperclips>(),
                                                                   std::make_shared<TagAssignmentLog>()))}));
    return id;
  }
  // Lists folders too, because an exported package is one, and hidden entries, so that a stray dot
  // file also shows up in the count.
  QStringList exportedNames() const {
    return QDir(out_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
  }

  QTemporaryDir files_;
  QTemporaryDir out_;
};

TEST_F(ImportExportTest, DestinationIsTheSelectedRegularFolderElseUnfiled) {
  ASSERT_TRUE(addFolder("Folder-R", "Regular"));
  ASSERT_TRUE(addFolder("Folder-S", "Smart", std::nullopt, FolderType::smart));
  const std::vector<std::pair<std::optional<QString>, QString>> cases = {
      {std::nullopt, kUnfiled},
      {QString(HardcodedFolderIdentifiers::all), kUnfiled},
      {QString(HardcodedFolderIdentifiers::trash), kUnfiled},
      {QString(kUnfiled), kUnfiled},
      {QString("Folder-S"), kUnfiled},
      {QString("Folder-Gone"), kUnfiled},
      {QString("Folder-R"), "Folder-R"},
  };
  for (const auto& [selected, expected] : cases) {
    EXPECT_EQ(importDestinationFolder(*store_, selected), expected) << selected.value_or("none").toStdString();
  }
  // Uses the same root but is never opened. Having no store must give no destination at all, which
  // differs from falling back to Unfiled, even though Folder-R exists there.
  NoteManager closed(root());
  EXPECT_FALSE(importDestinationFolder(closed, QString("Folder-R")).has_value());
}

TEST_F(ImportExportTest, EachKindOfFileBecomesANoteAndUnreadableOnesAreListedOnce) {
  ASSERT_TRUE(addFolder("Folder-R", "Regular"));
  AttributedString rich(QStringLiteral("Rich text body"));
  struct Case {
    QString file;
    QByteArray bytes;
    QString text;  // empty: unreadable
  };
  // Recognisable bytes in a file beside the imported ones. The HTML page points to it by file URL
  // and by relative name, and the RTFD package by a path through its parent folder. None of them
  // may bring it in.
  const QByteArray secret = "SECRET-PICTURE-BYTES";
  write("secret.png", secret);
  // The text files cover the choice of encoding. In cp1252.txt the bytes 80 and E9 are not valid
  // UTF-8 and must be read as Windows-1252, giving the euro sign and é. In utf16.txt the mark FF
  // FE is followed by 7 characters of 2 bytes, hence 14. In binary.txt the length 7 is given
  // because the literal holds a zero byte, at which a plain conversion would stop.
  const std::vector<Case> cases = {
      {"bom.txt", QByteArray("\xEF\xBB\xBF") + "Bom text caf\xC3\xA9", QString::fromUtf8("Bom text café")},
      {"utf8.txt", "Utf eight \xE2\x82\xAC", QString::fromUtf8("Utf eight €")},
      {"cp1252.txt", "Windows \x80 caf\xE9", QString::fromUtf8("Windows € café")},
      {"utf16.txt", QByteArray("\xFF\xFE", 2) + QByteArray(reinterpret_cast<const char*>(u"Sixteen"), 14), "Sixteen"},
      {"binary.txt", QByteArray("bin\0ary", 7), ""},
      {"page.html",
       "<html><body><p>Html <b>bold</b></p><img src=\"file://" + files_.filePath("secret.png").toUtf8() +
           "\"><img src=\"secret.png\"></body></html>",
       "Html bold"},
      {"doc.rtf", rtfData(rich), "Rich text body"},
      {"flat.rtfd", rtfdData(AttributedString("Flat package body")), "Flat package body"},
  };
  QStringList paths;
  for (const Case& c : cases) paths << write(c.file, c.bytes);
  // An RTFD package naming a file outside itself.
  const QString package = files_.filePath("Escape.rtfd");
  // This RTFD is a real folder with a TXT.rtf inside, unlike flat.rtfd above, which is the same
  // kind of document serialised into a single file.
  QDir().mkpath(package);
  {
    QFile text(package + "/TXT.rtf");
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    // The byte AC holds the place of the graphic in the text. Seen from inside Escape.rtfd,
    // ../secret.png is the secret file written above.
    text.write("{\\rtf1\\ansi Package body {{\\NeXTGraphic ../secret.png \\width20 \\height20}\xAC}}");
  }
  paths << package;
  // A named pipe is no file: reading it would wait for a writer for ever.
  const QString pipe = files_.filePath("pipe.txt");
  ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
  paths << pipe;

  // Only one answer is queued although two files fail, since both must be named in a single alert.
  runner_->answerAlert(kAlertFirstButtonReturn, false, "could not be imported");
  // Stays empty until the import reports that it is done, which is how the wait below knows when
  // to stop.
  std::optional<ImportReport> finished;
  importFiles(*store_, *engine_, nullptr, paths, "Folder-R", Attributes(),
              [&](const ImportReport& report) { finished = report; });
  // The import goes on after importFiles returns, so each poll pumps the pending work. The 60
  // seconds are only an upper limit.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    pump();
    return finished.has_value();
  }, 60000));
  const ImportReport& report = *finished;
  EXPECT_EQ(report.added, int(cases.size()));  // every case but binary, plus the package
  // The unreadable files are listed in the order in which they were passed, and the pipe was
  // appended last.
  EXPECT_EQ(report.unreadable, (QStringList{files_.filePath("binary.txt"), pipe}));
  ASSERT_EQ(runner_->shownAlerts().size(), 1u);
  EXPECT_TRUE(runner_->shownAlerts()[0].informative.contains("binary.txt"));
  // The import must leave the sync engine running, also when some of the files failed.
  EXPECT_FALSE(engine_->isPaused());

  for (const Case& c : cases) {
    if (c.text.isEmpty()) continue;
    SCOPED_TRACE(c.file.toStdString());
    // The first four characters of the expected text serve as the prefix, so this lookup also
    // checks that the summary begins with the note's text.
    const std::optional<AttributedString> text = importedText("Folder-R", c.text.left(4));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->string().trimmed(), c.text);
    // Matters most for page.html, whose two images must leave no attachment behind.
    EXPECT_FALSE(text->containsAttachments());
  }
  const std::optional<AttributedString> escaped = importedText("Folder-R", "Package body");
  ASSERT_TRUE(escaped.has_value());
  // An attachment may remain in the note as long as it does not hold the secret's bytes.
  for (const auto& attachment : escaped->attachments()) EXPECT_NE(attachment.attachment->contents, secret);
  // Eight cases less binary.txt plus the package make 8 again, so no file was imported twice and
  // none slipped in beside the report.
  EXPECT_EQ(notesIn("Folder-R").size(), cases.size());
}

TEST_F(ImportExportTest, ExportNamesCountersPackagesAndSafeNames) {
  // Makes 300 placeholder units and turns each into an emoji of two UTF-16 units. The title is
  // then 300 characters or 1200 bytes in UTF-8, and a cut at the wrong place would split a
  // character.
  const QString longTitle = QString(300, QChar(0xD83D)).replace(QChar(0xD83D), QStringLiteral("\U0001F600"));
  auto picture = std::make_shared<TextAttachment>();
  picture->fileName = "dot.bin";
  picture->contents = "attachment bytes";
  AttributedString withAttachment(QStringLiteral("Pic note\n"));
  withAttachment.append(AttributedString::fromAttachment(picture));
  // The order decides the counters: the three notes titled T become "T", "T 1" and "T 2". Note-4
  // has a blank first line and becomes "Untitled". Note-7 mixes leading dots, a combining slash, a
  // real slash and a tab. The last identifier has no note in the store.
  const QStringList ids = {
      addNote("Note-1", AttributedString("T\nfirst")),
      addNote("Note-2", AttributedString("T\nsecond")),
      addNote("Note-3", AttributedString("T\nthird")),
      addNote("Note-4", AttributedString("   \nafter a blank line")),
      addNote("Note-5", AttributedString("a/b: c\n")),
      addNote("Note-6", AttributedString(longTitle)),
      addNote("Note-7", AttributedString(QStringLiteral("..\u0338/evil\ttab"))),
      addNote("Note-8", withAttachment),
      "Note-Missing",
  };
  const ExportReport report = exportNotes(*store_, ids, out_.path());
  // The missing note is not counted as a failure either; it is passed over.
  EXPECT_TRUE(report.failed.isEmpty()) << report.failed.join(",").toStdString();
  const QStringList names = exportedNames();
  for (const QString& expected : {QString("T.rtf"), QString("T 1.rtf"), QString("T 2.rtf"), QString("Untitled.rtf"),
                                  QString("a-b: c.rtf"), QString("Pic note.rtfd")}) {
    EXPECT_TRUE(names.contains(expected)) << expected.toStdString() << " in " << names.join("|").toStdString();
  }
  EXPECT_TRUE(QFileInfo(out_.filePath("Pic note.rtfd")).isDir());
  const std::optional<AttributedString> package = readRtfdPackage(out_.filePath("Pic note.rtfd"));
  ASSERT_TRUE(package.has_value());
  EXPECT_TRUE(package->containsAttachments());
  // The long name fits, cut at a whole character; the combined slash stays inside the folder.
  bool longName = false;
  for (const QString& name : names) {
    // Measured in UTF-8 bytes and not in QString units: one emoji is 2 units but 4 bytes.
    EXPECT_LE(name.toUtf8().size(), kMaximumFileNameBytes) << name.toStdString();
    EXPECT_FALSE(name.contains('\t'));
    longName = longName || name.startsWith(QStringLiteral("\U0001F600"));
  }
  EXPECT_TRUE(longName);
  // Nine identifiers less the missing one. A name that led out of the folder or into a subfolder
  // would change this count.
  EXPECT_EQ(names.size(), 8);  // every file straight inside the folder (the missing note skipped)
  // The first file's text is the note's.
  const std::optional<AttributedString> first = attributedStringFromRtf([&] {
    QFile f(out_.filePath("T.rtf"));
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->string().startsWith("T\n"));
}

TEST_F(ImportExportTest, AFolderThatRefusesWritesGivesTheFailureList) {
  addNote("Note-1", AttributedString("Kept"));
  addNote("Note-2", AttributedString("Also kept"));
  // Read-only for a normal user; root writes anyway, so below a plain file for every user.
  const QString folder = geteuid() == 0 ? write("plain-file", "x") + "/inside" : out_.path();
  // Read and execute without write: the folder can still be entered and listed, but nothing can be
  // created in it.
  if (geteuid() != 0) { ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner)); }
  const ExportReport report = exportNotes(*store_, {"Note-1", "Note-2"}, folder);
  // Gives the write permission back so that the temporary folder can be cleaned up.
  QFile::setPermissions(out_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  // Failures are given by the notes' titles, not by their identifiers, and in the order asked for.
  EXPECT_EQ(report.failed, (QStringList{"Kept", "Also kept"}));
  EXPECT_TRUE(report.written.isEmpty());
  EXPECT_TRUE(exportedNames().isEmpty());
}

TEST_F(ImportExportTest, ProgressEveryFiftyNotes) {
  // The two totals lie on either side of the first progress step: 49 notes must give no report on
  // the way, 50 exactly one.
  for (int total : {49, 50}) {
    QStringList ids;
    // The total is part of the identifier, as in Note-P49-0 and Note-P50-0, because both rounds
    // add to the same store.
    for (int i = 0; i < total; ++i) ids << QStringLiteral("Note-P%1-%2").arg(total).arg(i);
    std::vector<SaveTransaction> adds;
    for (const QString& id : ids) {
      const std::optional<NoteTextSnapshot> s = noteTextSnapshot(AttributedString("p"));
      adds.push_back(SaveTransaction(SaveTransactionType::addNotePackage,
                                     std::make_shared<NotePackage>(Note(id, s->summary, 1, 1, "UTC", kUnfiled,
                                                                        s->searchable, false, 0, 0),
                                                                   std::nullopt, s->rtfdData,
                                                                   std::make_shared<Paperclips>(),
                                                                   std::make_shared<TagAssignmentLog>())));
    }
    ASSERT_TRUE(run(std::move(adds)));
    QTemporaryDir folder;
    auto parent = Progress::makeDetached(1);
    std::vector<double> before;
    parent->addFractionObserver([&](double f) {
      // Leaves out the final report at 1.0, so that only those made on the way are counted.
      if (f < 1.0) before.push_back(f);
    });
    {
      // exportNotes takes no progress argument and finds the parent through this scope. The inner
      // block ends the scope before the completed fraction is read.
      CurrentProgressScope scope(parent, 1);
      exportNotes(*store_, ids, folder.path());
    }
    EXPECT_EQ(before.size(), total == 50 ? 1u : 0u) << total;
    EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 1.0);
  }
}

}  // namespace
}  // namespace brimwald
