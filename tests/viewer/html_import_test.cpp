// HTML files imported through the viewer window's Import command: lists keep their markers and
// indent, headings their size, and hostile files end quickly with their text imported.
#include "NoteListTestSupport.h"
#include "support/ChildProcessProbe.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QTemporaryDir>

#include <sys/resource.h>

#include "kit/HtmlReader.h"
#include "richtext/Rtfd.h"
#include "kit/ProgressViewController.h"
#include "store/SaveRequest.h"
#include "viewer/NoteImportExport.h"
#include "viewer/WindowController.h"

#include <QAbstractItemView>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace brimwald {
namespace {

using test::NoteListFixture;

// The process's peak resident memory so far, in MiB.
double peakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

// Saves a picture of the widget when BRIMWALD_SCREENSHOTS names a folder.
void saveScreenshot(QWidget* widget, const QString& name) {
  const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS");
  if (folder.isEmpty()) return;
  QDir().mkpath(folder);
  widget->grab().save(folder + "/" + name + ".png");
}

class HtmlImportTest : public NoteListFixture {
 protected:
  void SetUp() override {
    NoteListFixture::SetUp();
    ASSERT_TRUE(addFolder("Folder-H", "Html"));
    viewer_ = std::make_unique<WindowController>(*store_, nullptr, ViewerPanes{nullptr, std::make_unique<test::FakeEditorPane>()});
    viewer_->resize(1100, 640);
    viewer_->show();
    viewer_->setSyncEngine(engine_.get());
    viewer_->selectFolderWithIdentifier("Folder-H");
  }
  void TearDown() override {
    viewer_.reset();
    NoteListFixture::TearDown();
  }

  // Imports the file through the window's command; the imported note's text.
  std::optional<AttributedString> import(const QString& name, const QByteArray& bytes) {
    const QString path = files_.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    const int before = store_->noteCountInFolder("Folder-H");
    runner_->answerOpenPanel({path});
    viewer_->importAction();
    // The file is read on a worker thread; the note is added once it is. The deadline is only a
    // failure guard, far above what a loaded machine takes.
    if (!QTest::qWaitFor([&] {
          pump();
          return store_->noteCountInFolder("Folder-H") == before + 1;
        }, 300000)) {
      return std::nullopt;
    }
    FetchedNotesController fetched(*store_);
    fetched.setFilter("Folder-H", QString(), false, FetchedNotesController::TagFilter{}, SortField::dateCreated,
                      SortDirection::descending);
    fetched.performFetch();
    const auto content = store_->contentDataForNote(fetched.noteAtIndex(0).identifier);
    if (!content) return std::nullopt;
    return attributedStringFromRtfdData(content->data);
  }

  QTemporaryDir files_;
  std::unique_ptr<WindowController> viewer_;
};

TEST_F(HtmlImportTest, ListsAndHeadingsKeepTheirMarkersAndSizes) {
  const std::optional<AttributedString> text = import(
      "page.html",
      "<html><body><h1>Trip</h1><h2>Packing</h2><ul><li>Boots<ul><li>Laces</li></ul></li><li>Map</li></ul>"
      "<h3>Days</h3><ol><li>Drive</li><li>Walk</li></ol><p>Plain text</p></body></html>");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->string(), QStringLiteral("Trip\nPacking\n\u2022\tBoots\n\u25e6\tLaces\n\u2022\tMap\nDays\n1.\tDrive\n"
                                           "2.\tWalk\nPlain text"));
  auto at = [&](const QString& line) -> const Attributes& { return text->attributesAt(text->string().indexOf(line)); };
  const struct {
    const char* line;
    double size;
  } headings[] = {{"Trip", 24}, {"Packing", 18}, {"Days", 14.04}};
  for (const auto& h : headings) {
    ASSERT_TRUE(at(h.line).font) << h.line;
    EXPECT_DOUBLE_EQ(at(h.line).font->pointSize, h.size) << h.line;
    EXPECT_TRUE(at(h.line).font->isBold()) << h.line;
  }
  EXPECT_DOUBLE_EQ(at("\u2022\tBoots").paragraphStyle.headIndent, kHtmlListIndent);
  EXPECT_DOUBLE_EQ(at("\u25e6\tLaces").paragraphStyle.headIndent, 2 * kHtmlListIndent);
  EXPECT_DOUBLE_EQ(at("2.\tWalk").paragraphStyle.firstLineHeadIndent, kHtmlListIndent / 2);
  EXPECT_FALSE(at("Plain text").font && at("Plain text").font->isBold());
}

TEST_F(HtmlImportTest, HostileFilesImportQuicklyWithTheirText) {
  auto repeated = [](int count, const QByteArray& piece) {
    QByteArray s;
    for (int i = 0; i < count; ++i) s += piece;
    return s;
  };
  const struct {
    const char* name;
    QByteArray html;
    QString start;
  } cases[] = {
      {"100,000 nested divs", "<html><body>" + repeated(100000, "<div>d") + repeated(100000, "</div>"), "d"},
      {"100,000 items of one list", "<html><body><ul>" + repeated(100000, "<li>item"), "\u2022\titem"},
  };
  for (const auto& c : cases) {
    const double peakBefore = peakResidentMiB();
    const double processorBefore = test::processorSeconds();
    const std::optional<AttributedString> text = import(QStringLiteral("%1.html").arg(c.name), c.html);
    const double seconds = test::processorSeconds() - processorBefore;
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_TRUE(text->string().startsWith(c.start)) << c.name;
    EXPECT_LT(seconds, test::cpuBoundSeconds(20.0)) << c.name;  // a failure guard: each takes about a second
    // The process's peak grows by at most what this import used.
    EXPECT_LT(peakResidentMiB() - peakBefore, test::memoryBoundMiB(400)) << c.name;
    std::printf("%s: %.2f s of processor time, peak +%.0f MiB\n", c.name, seconds, peakResidentMiB() - peakBefore);
  }
}

QByteArray htmlTable(int rows, int columns) {
  QByteArray html = "<html><body><table>";
  for (int r = 0; r < rows; ++r) {
    html += "<tr>";
    for (int c = 0; c < columns; ++c) html += "<td>" + QByteArray::number(c) + "</td>";
    html += "</tr>";
  }
  return html + "</table></body></html>";
}

// Paragraphs each with its own left margin (and so its own paragraph style).
QByteArray styledParagraphs(int count) {
  QByteArray html = "<html><body>";
  for (int i = 0; i < count; ++i) {
    html += "<p style=\"margin-left:" + QByteArray::number(i % 997) + "px\">line " + QByteArray::number(i) + "</p>";
  }
  return html + "</body></html>";
}

TEST_F(HtmlImportTest, BigHtmlFilesConvertInTimeAndMemoryLinearInTheirSize) {
  const struct {
    const char* name;
    QByteArray html;
    double cpuSeconds;  // bounds: several times what each takes
    double peakMiB;
  } cases[] = {
      // 1,000 cells a row: past the first 100 rows the grid bound is reached and each row is one
      // line; the 100,000 cells of the grid cost Qt's HTML import most of the time and memory.
      {"a table of 200 x 1000 cells (2 MB)", htmlTable(200, 1000), 20.0, 512},
      {"a table of 1000 x 1000 cells (10 MB)", htmlTable(1000, 1000), 20.0, 512},
      {"200,000 paragraphs each with its own margin (8 MB)", styledParagraphs(200000), 90.0, 3072},
  };
  test::ChildRun runs[std::size(cases)];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const QString path = files_.filePath(QStringLiteral("big.html"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(c.html);
    file.close();
    // What the import does on its worker thread: read, convert, and make the note's package.
    const test::ChildRun run = test::runInChildProcess([&] {
      SaveRequest request;
      QStringList appended, unreadable, tooLarge;
      appendImportTransactions({path}, QStringLiteral("Folder-H"), Attributes(), request, appended, unreadable, &tooLarge);
      return QByteArray::number(appended.size());
    }, 240, 4096);
    ASSERT_TRUE(run.finished) << c.name;
    EXPECT_EQ(run.result, "1") << c.name;
    // Time and memory alike take the sanitizer build's allowance.
    EXPECT_LT(run.cpuSeconds, test::cpuBoundSeconds(c.cpuSeconds)) << c.name;
    EXPECT_LT(run.peakMiB, test::memoryBoundMiB(c.peakMiB)) << c.name;
    std::printf("%s: %.2f s, %.0f MiB\n", c.name, run.cpuSeconds, run.peakMiB);
    runs[i] = run;
  }
  // The tables: five times the rows, at most about five times the work (with room for noise);
  // the 800 rows more (9.5 MB of HTML) take at most 16 bytes of memory for each byte of theirs.
  EXPECT_LT(runs[1].cpuSeconds, 6 * runs[0].cpuSeconds + 1.0);
  EXPECT_LT(runs[1].peakMiB - runs[0].peakMiB, test::memoryBoundMiB(16 * 9.5));
}

TEST_F(HtmlImportTest, FilesBeyondTheBoundsAreRefusedWithTheirReasonAndTheRestImported) {
  const QString huge = files_.filePath(QStringLiteral("huge.txt"));
  {
    QFile file(huge);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(kMaxRichTextInputLength + 1));  // a sparse file: nothing is written
  }
  const QString cells = files_.filePath(QStringLiteral("cells.html"));
  {
    QFile file(cells);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<html><body><table><tr>" + QByteArray("<td>c").repeated(int(kMaxHtmlTableCells) + 1));
  }
  const QString fine = files_.filePath(QStringLiteral("fine.txt"));
  {
    QFile file(fine);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("A fine file");
  }
  runner_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("could not be imported"));
  std::optional<ImportReport> finished;
  importFiles(*store_, *engine_, viewer_.get(), {huge, cells, fine}, QStringLiteral("Folder-H"), Attributes(),
              [&](const ImportReport& report) { finished = report; });
  ASSERT_TRUE(QTest::qWaitFor([&] {
    pump();
    return finished.has_value();
  }, 120000));
  EXPECT_EQ(finished->added, 1);
  EXPECT_EQ(finished->tooLarge, (QStringList{huge, cells}));
  EXPECT_TRUE(finished->unreadable.isEmpty());
  EXPECT_EQ(store_->noteCountInFolder("Folder-H"), 1);
  ASSERT_EQ(runner_->shownAlerts().size(), 1u);
  const QString listed = runner_->shownAlerts()[0].informative;
  EXPECT_TRUE(listed.contains(QStringLiteral("huge.txt is too large"))) << listed.toStdString();
  EXPECT_TRUE(listed.contains(QStringLiteral("cells.html is too large"))) << listed.toStdString();
  EXPECT_FALSE(listed.contains(QStringLiteral("fine.txt"))) << listed.toStdString();
}

TEST_F(HtmlImportTest, TheWindowKeepsWorkingBehindTheSheetAndCancelImportsNothing) {
  const QString path = files_.filePath(QStringLiteral("table.html"));
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(htmlTable(1000, 1000));
  }
  ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer_.get()));
  // The same large file many times over: far more work than the test needs to look around.
  runner_->answerOpenPanel(QStringList(40, path));
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(5);
  viewer_->importAction();

  QPointer<ProgressViewController> sheet = viewer_->findChild<ProgressViewController*>(QStringLiteral("progressSheet"));
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->titleText(), QStringLiteral("Importing Files…"));
  // Events are handled while the files are read: the timer fires, the sheet stays.
  const int ticksBefore = ticks;
  ASSERT_TRUE(QTest::qWaitFor([&] { return ticks >= ticksBefore + 3; }, 30000));
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(sheet->isVisible());
  saveScreenshot(viewer_.get(), QStringLiteral("import-progress-sheet"));

  auto* cancel = sheet->findChild<QPushButton*>(QStringLiteral("cancelButton"));
  ASSERT_NE(cancel, nullptr);
  QTest::mouseClick(cancel, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] {
    pump();
    return sheet.isNull();
  }, 120000));
  EXPECT_EQ(store_->noteCountInFolder("Folder-H"), 0);
  EXPECT_FALSE(engine_->isPaused());
  EXPECT_TRUE(runner_->shownAlerts().empty());
}

// The notes are written off the main thread too: the event loop turns while the sheet's
// progress is in its writing half, a Cancel pressed then leaves the write whole, and every note
// arrives in the store and in the window's list.
TEST_F(HtmlImportTest, ManyFilesAreWrittenWhileTheWindowKeepsWorkingAndEveryNoteArrives) {
  constexpr int kFiles = 2000;
  QStringList paths;
  for (int i = 0; i < kFiles; ++i) {
    const QString path = files_.filePath(QStringLiteral("note %1.txt").arg(i));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("Imported note %1\nwith a body").arg(i).toUtf8());
    paths << path;
  }
  ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer_.get()));
  runner_->answerOpenPanel(paths);
  viewer_->importAction();
  QPointer<ProgressViewController> sheet = viewer_->findChild<ProgressViewController*>(QStringLiteral("progressSheet"));
  ASSERT_NE(sheet, nullptr);
  const std::shared_ptr<Progress> progress = sheet->masterParentProgress();
  int turnsWhileWriting = 0;
  bool cancelled = false;
  QTimer turn;
  turn.setInterval(0);
  QObject::connect(&turn, &QTimer::timeout, [&] {
    const double fraction = progress->fractionCompleted();
    if (fraction <= 0.5 || fraction >= 1.0 || cancelled) return;
    if (++turnsWhileWriting < 3 || !sheet) return;
    QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton);
    cancelled = true;
  });
  turn.start();
  ASSERT_TRUE(QTest::qWaitFor([&] {
    queue_->advance(kProgressSheetLingerMs);
    return sheet.isNull() && !engine_->isPaused();
  }, 120000));
  turn.stop();
  EXPECT_TRUE(cancelled);
  EXPECT_GE(turnsWhileWriting, 3);
  EXPECT_EQ(store_->noteCountInFolder("Folder-H"), kFiles);
  EXPECT_TRUE(runner_->shownAlerts().empty());
  auto* list = viewer_->findChild<QAbstractItemView*>(QStringLiteral("noteListView"));
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] {
    queue_->advance(FetchedNotesController::kExternalChangePollMs);
    return list->model()->rowCount() == kFiles;
  }, 60000));
}

}  // namespace
}  // namespace brimwald
