// Imported RTFD packages that claim more than they hold, or more than one note may hold: each is
// refused with the limit it met, in a bounded amount of memory, and what is stored reads back.
// Names from outside lose their control and direction characters on the way in and out.
#include "NoteListTestSupport.h"
#include "support/ChildProcessProbe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "foundation/OutsideNames.h"
#include "kit/HtmlReader.h"
#include "richtext/Rtfd.h"
#include "store/SaveRequest.h"
#include "viewer/NoteImportExport.h"

namespace brimwald {
namespace {

using test::NoteListFixture;

void sparseFile(const QString& path, qint64 size) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

// A package whose TXT.rtf names each file of `files` (name, bytes; bytes of -1 size: a sparse
// file of `sparseSize`) in one attachment each.
struct PackageFile {
  QString name;
  QByteArray bytes;
  qint64 sparseSize = -1;
};

void writePackage(const QString& package, const std::vector<PackageFile>& files) {
  ASSERT_TRUE(QDir().mkpath(package));
  QByteArray rtf = "{\\rtf1\\ansi Imported package\\par ";
  for (const PackageFile& file : files) {
    const QString path = package + "/" + file.name;
    if (file.sparseSize >= 0) {
      sparseFile(path, file.sparseSize);
    } else {
      writeFile(path, file.bytes);
    }
    rtf += "{{\\NeXTGraphic " + file.name.toUtf8() + " \\width20 \\height20}\xAC}";
  }
  writeFile(package + "/TXT.rtf", rtf + "}");
}

std::vector<PackageFile> pictures(int count) {
  std::vector<PackageFile> files;
  for (int i = 0; i < count; ++i) files.push_back({QStringLiteral("p%1.png").arg(i), "picture " + QByteArray::number(i)});
  return files;
}

double peakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

class RtfdImportLimitsTest : public NoteListFixture {
 protected:
  void SetUp() override {
    NoteListFixture::SetUp();
    ASSERT_TRUE(addFolder("Folder-I", "Imported"));
  }
  // The texts of the notes in the folder, by their summary's first line.
  std::map<QString, AttributedString> storedTexts() {
    FetchedNotesController fetched(*store_);
    fetched.setFilter("Folder-I", QString(), false, FetchedNotesController::TagFilter{}, SortField::dateEdited,
                      SortDirection::descending);
    fetched.performFetch();
    std::map<QString, AttributedString> texts;
    for (qint64 i = 0; i < fetched.count(); ++i) {
      const Note note = fetched.noteAtIndex(i);
      const auto content = store_->contentDataForNote(note.identifier);
      EXPECT_TRUE(content.has_value()) << note.identifier.toStdString();
      if (!content) continue;
      const std::optional<AttributedString> text = attributedStringFromRtfdData(content->data);
      EXPECT_TRUE(text.has_value()) << "a stored note does not read back: " << note.identifier.toStdString();
      if (text) texts[note.summary.section('\n', 0, 0)] = *text;
    }
    return texts;
  }
  ImportReport importAndWait(const QStringList& paths) {
    std::optional<ImportReport> finished;
    importFiles(*store_, *engine_, nullptr, paths, "Folder-I", Attributes(),
                [&](const ImportReport& report) { finished = report; });
    EXPECT_TRUE(QTest::qWaitFor([&] {
      pump();
      return finished.has_value();
    }, 300000));
    return finished.value_or(ImportReport());
  }

  QTemporaryDir files_;
};

// Through the import's own reading and conversion (what its worker thread runs), in a child
// process whose memory is capped: a refusal names its limit, a note that fits reads back.
TEST_F(RtfdImportLimitsTest, APackageThatClaimsMoreThanItHoldsIsRefusedWithItsReason) {
  const qint64 thousandMB = qint64(1000) << 20;
  const struct Case {
    const char* name;
    std::vector<PackageFile> files;
    const char* expected;  // "imported N" (attachments read back) or the refusal's reason
    double peakMiB;        // bound on the child's memory beyond its start
  } cases[] = {
      {"two sparse files of 1000 MB", {{"a.bin", {}, thousandMB}, {"b.bin", {}, thousandMB}}, "filesTooLarge", 64},
      {"one sparse file of 1000 MB", {{"a.bin", {}, thousandMB}}, "filesTooLarge", 64},
      {"two sparse files of 120 MB", {{"a.bin", {}, qint64(120) << 20}, {"b.bin", {}, qint64(120) << 20}},
       "imported 2", 400},
      {"9,999 pictures", pictures(kMaxRtfdEntries - 1), "imported 9999", 256},
      {"10,000 pictures", pictures(kMaxRtfdEntries), "tooManyFiles", 256},
      {"12,000 pictures", pictures(12000), "tooManyFiles", 256},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString package = files_.filePath(QStringLiteral("Case %1.rtfd").arg(++n));
    writePackage(package, c.files);
    const test::ChildRun run = test::runInChildProcess([&] {
      SaveRequest request;
      QStringList appended, unreadable, tooLarge;
      QList<RichTextReadStatus> reasons;
      const double before = peakResidentMiB();
      appendImportTransactions({package}, "Folder-I", Attributes(), request, appended, unreadable, &tooLarge,
                               &reasons);
      const QByteArray peak = QByteArray::number(peakResidentMiB() - before, 'f', 0);
      if (!unreadable.isEmpty()) return QByteArray("unreadable ") + peak;
      if (!reasons.isEmpty()) {
        switch (reasons[0]) {
          case RichTextReadStatus::filesTooLarge: return QByteArray("filesTooLarge ") + peak;
          case RichTextReadStatus::tooManyFiles: return QByteArray("tooManyFiles ") + peak;
          default: return QByteArray("other reason ") + peak;
        }
      }
      if (request._transactions.size() != 1) return QByteArray("nothing ") + peak;
      // What the store would keep reads back.
      const QByteArray body = request._transactions[0].notePackage->contentData.value_or(QByteArray());
      const std::optional<AttributedString> back = attributedStringFromRtfdData(body);
      if (!back) return QByteArray("stored data does not read back ") + peak;
      return "imported " + QByteArray::number(qint64(back->attachments().size())) + " " + peak;
    }, 240, 1024);
    ASSERT_TRUE(run.finished) << "the import's reading ended the process";
    const QList<QByteArray> words = run.result.split(' ');
    EXPECT_EQ(run.result.left(run.result.lastIndexOf(' ')), QByteArray(c.expected));
    if (test::kApplicationAllocator) {
      EXPECT_LT(words.last().toDouble(), c.peakMiB) << run.result.toStdString();
    }
    std::printf("%s: %s MiB\n", c.name, words.last().constData());
  }
}

// The same through the real import: one alert names each refused package and its limit, the
// rest is stored and reads back.
TEST_F(RtfdImportLimitsTest, RefusedPackagesAreNamedWithTheirLimitAndTheRestIsStored) {
  const QString sparse = files_.filePath("Sparse.rtfd");
  writePackage(sparse, {{"a.bin", {}, qint64(1000) << 20}, {"b.bin", {}, qint64(1000) << 20}});
  const QString many = files_.filePath("Many.rtfd");
  writePackage(many, pictures(kMaxRtfdEntries));
  const QString fits = files_.filePath("Fits.rtfd");
  writePackage(fits, pictures(kMaxRtfdEntries - 1));
  runner_->answerAlert(kAlertFirstButtonReturn, false, "could not be imported");
  const ImportReport report = importAndWait({sparse, many, fits});
  EXPECT_EQ(report.added, 1);
  EXPECT_EQ(report.tooLarge, (QStringList{sparse, many}));
  EXPECT_TRUE(report.unreadable.isEmpty());
  ASSERT_EQ(runner_->shownAlerts().size(), 1u);
  const QString listed = runner_->shownAlerts()[0].informative;
  EXPECT_TRUE(listed.contains("Sparse.rtfd is too large: a note may hold at most 256 MB of text, pictures and files."))
      << listed.toStdString();
  EXPECT_TRUE(listed.contains("Many.rtfd holds too many pictures and files: a note may hold at most 9,999."))
      << listed.toStdString();
  EXPECT_FALSE(listed.contains("Fits.rtfd")) << listed.toStdString();
  const std::map<QString, AttributedString> texts = storedTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts.begin()->second.attachments().size(), std::size_t(kMaxRtfdEntries - 1));
}

bool hasHiddenCharacter(const QString& name) {
  return std::any_of(name.begin(), name.end(), [](QChar c) { return isHiddenNameCharacter(c.unicode()); });
}

// Names with a newline, a right-to-left override (U+202E) and a left-to-right isolate (U+2066)
// come in as the package's attachment files and go out again as exported files and folders.
TEST_F(RtfdImportLimitsTest, NamesFromOutsideLoseControlAndDirectionCharactersOnImportAndExport) {
  const struct {
    const char* name;
    QString file;
    QString cleaned;
  } cases[] = {
      // A package's reader takes no file whose name holds a C0 control character (a newline):
      // the next line (U+0085) is the line break such a name can hold.
      {"next line", QString::fromUtf16(u"one\u0085two.png"), QStringLiteral("onetwo.png")},
      {"right-to-left override", QString::fromUtf16(u"photo\u202Egnp.exe"), QStringLiteral("photognp.exe")},
      {"left-to-right isolate", QString::fromUtf16(u"\u2066scan\u2069.png"), QStringLiteral("scan.png")},
  };
  const QString package = files_.filePath("Names.rtfd");
  ASSERT_TRUE(QDir().mkpath(package));
  // TXT.rtf names the files with \u escapes, as a writer of such names would.
  QByteArray rtf = "{\\rtf1\\ansi Names\\par ";
  for (const auto& c : cases) {
    writeFile(package + "/" + c.file, QByteArray("bytes of ") + c.name);
    QByteArray escaped;
    for (QChar ch : c.file) {
      if (ch.unicode() < 0x20) {
        escaped += "\\'" + QByteArray::number(ch.unicode(), 16).rightJustified(2, '0');
      } else if (ch.unicode() < 0x80) {
        escaped += char(ch.unicode());
      } else {
        escaped += "\\u" + QByteArray::number(qint16(ch.unicode())) + "?";
      }
    }
    rtf += "{{\\NeXTGraphic " + escaped + " \\width20 \\height20}\xAC}";
  }
  writeFile(package + "/TXT.rtf", rtf + "}");
  const ImportReport report = importAndWait({package});
  ASSERT_EQ(report.added, 1) << report.unreadable.join(",").toStdString();
  const std::map<QString, AttributedString> texts = storedTexts();
  ASSERT_EQ(texts.size(), 1u);
  const AttributedString& text = texts.begin()->second;
  ASSERT_EQ(text.attachments().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(text.attachments()[i].attachment->fileName, cases[i].cleaned);
    EXPECT_EQ(text.attachments()[i].attachment->contents, QByteArray("bytes of ") + cases[i].name);
  }

  // Out again: a note whose first line holds the same characters, and the imported one.
  AttributedString titled(QString::fromUtf16(u"Minutes\u202Etxt.exe\u2066 draft\u2069\nbody"));
  const std::optional<NoteTextSnapshot> snapshot = noteTextSnapshot(titled);
  ASSERT_TRUE(snapshot.has_value());
  Note note("Note-Titled", snapshot->summary, 1, 1, "UTC", "Folder-I", snapshot->searchable, false, 0, 0);
  ASSERT_TRUE(run({SaveTransaction(SaveTransactionType::addNotePackage,
                                   std::make_shared<NotePackage>(note, std::nullopt, snapshot->rtfdData,
                                                                 std::make_shared<Paperclips>(),
                                                                 std::make_shared<TagAssignmentLog>()))}));
  FetchedNotesController fetched(*store_);
  fetched.setFilter("Folder-I", QString(), false, FetchedNotesController::TagFilter{}, SortField::dateEdited,
                    SortDirection::descending);
  fetched.performFetch();
  QStringList ids;
  for (qint64 i = 0; i < fetched.count(); ++i) ids << fetched.noteAtIndex(i).identifier;
  QTemporaryDir out;
  const ExportReport exported = exportNotes(*store_, ids, out.path());
  EXPECT_TRUE(exported.failed.isEmpty()) << exported.failed.join(",").toStdString();
  const QStringList names = QDir(out.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
  EXPECT_EQ(names, (QStringList{"Minutestxt.exe draft.rtf", "Names.rtfd"}));
  QStringList inPackage = QDir(out.filePath("Names.rtfd")).entryList(QDir::Files, QDir::Name);
  EXPECT_EQ(inPackage, (QStringList{"TXT.rtf", "onetwo.png", "photognp.exe", "scan.png"}));
  for (const QString& name : names + inPackage) EXPECT_FALSE(hasHiddenCharacter(name)) << name.toStdString();
}

}  // namespace
}  // namespace brimwald
