// HTML files imported through the viewer window's Import command: lists keep their markers and
// indent, headings their size, and hostile files end quickly with their text imported.
#include "NoteListTestSupport.h"
#include "support/ChildProcessProbe.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <sys/resource.h>

#include "kit/HtmlReader.h"
#include "richtext/Rtfd.h"
#include "viewer/WindowController.h"

namespace brimwald {
namespace {

using test::NoteListFixture;

// The process's peak resident memory so far, in MiB.
double peakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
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
    pump();
    if (store_->noteCountInFolder("Folder-H") != before + 1) return std::nullopt;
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
    QElapsedTimer elapsed;
    elapsed.start();
    const std::optional<AttributedString> text = import(QStringLiteral("%1.html").arg(c.name), c.html);
    const double seconds = elapsed.elapsed() / 1000.0;
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_TRUE(text->string().startsWith(c.start)) << c.name;
    EXPECT_LT(seconds, 20.0) << c.name;  // a failure guard: each takes about a second
    // The process's peak grows by at most what this import used.
    EXPECT_LT(peakResidentMiB() - peakBefore, test::memoryBoundMiB(400)) << c.name;
    std::printf("%s: %.2f s, peak +%.0f MiB\n", c.name, seconds, peakResidentMiB() - peakBefore);
  }
}

}  // namespace
}  // namespace brimwald
