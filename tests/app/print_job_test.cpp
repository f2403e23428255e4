// The Print command's job in a launched application, printed to a PDF file: the notes are laid
// out and drawn on a worker thread behind the progress sheet, the main thread stays free while
// the attached PDFs spend the print's render budget, and Cancel leaves no output and nothing
// running.
#include "AppTestSupport.h"

#include "app/ShellPrinting.h"
#include "editor/PrintNoteView.h"
#include "foundation/MainQueue.h"
#include "kit/PdfRendering.h"
#include "kit/PdfSamples.h"
#include "kit/ProgressViewController.h"
#include "store/Identifiers.h"
#include "store/NoteTextSnapshot.h"
#include "store/SaveRequest.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>

#include <poppler-qt6.h>

#include <chrono>
#include <ctime>
#include <future>

namespace brimwald::test {
namespace {

const QString kUnfiled = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

ProgressViewController* printSheet() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QStringLiteral("printProgressSheet")) return qobject_cast<ProgressViewController*>(widget);
  }
  return nullptr;
}

class PrintJobTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
    launch();
    ASSERT_EQ(app_->viewerWindowControllers().size(), 1u);
    ASSERT_TRUE(waitForIdle());
  }
  void TearDown() override {
    waitForIdle();
    AppFixture::TearDown();
  }

  QString addNote(const QString& text, const std::vector<QByteArray>& pdfs = {}) {
    const std::optional<NoteTextSnapshot> snapshot = noteTextSnapshot(AttributedString(text));
    const QString id = newIdentifier(IdentifierPrefixes::note);
    Note note(id, snapshot->summary, 2e9, 2e9, QStringLiteral("UTC"), kUnfiled, snapshot->searchable, false, 0, 0);
    auto clips = std::make_shared<Paperclips>();
    for (const QByteArray& pdf : pdfs) {
      clips->append(Paperclip(newIdentifier(IdentifierPrefixes::attachment), QStringLiteral("plan.pdf"),
                              QStringLiteral("com.adobe.pdf"), pdf, QByteArray("thumbnail"), QByteArray("thumbnail"),
                              PaperclipStatus::new_));
    }
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::addNotePackage,
                                   std::make_shared<NotePackage>(note, std::nullopt, snapshot->rtfdData, clips,
                                                                 std::make_shared<TagAssignmentLog>())));
    EXPECT_TRUE(store_->saveRequest(request));
    ++addedNotes_;
    return id;
  }

  void selectInFront(const QStringList& notes) {
    ViewerWindowController* viewer = app_->viewerWindowControllers().front();
    registry_.markFront(viewer->window());
    ASSERT_TRUE(QTest::qWaitFor([&] { return listedNotes(viewer) >= 2 + addedNotes_; }, 5000));
    selectNotes(viewer, notes);
    ASSERT_EQ(ShellPrinting::frontWindowNoteIdentifiers(*app_), notes);
  }

  // The next print dialog prints to a PDF file at path.
  void printTo(const QString& path) {
    modal_->answerDialog([path](QDialog& dialog) {
      auto* print = qobject_cast<QPrintDialog*>(&dialog);
      EXPECT_NE(print, nullptr) << "expected the print dialog";
      if (!print) return int(QDialog::Rejected);
      print->printer()->setOutputFormat(QPrinter::PdfFormat);
      print->printer()->setOutputFileName(path);
      return int(QDialog::Accepted);
    });
  }

  void performPrint() {
    CommandState state;
    ASSERT_TRUE(app_->validateMenuItem(QString::fromLatin1(AppCommands::print), state));
    app_->performCommand(QString::fromLatin1(AppCommands::print), {});
  }

  // Nothing of the job is left: no sheet, no worker.
  static void expectNothingLeftRunning() {
    EXPECT_EQ(printSheet(), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([] { return QThreadPool::globalInstance()->activeThreadCount() == 0; }, 30000))
        << "a worker still runs";
  }

  int addedNotes_ = 0;

  static QString printedText(Poppler::Document& printed) {
    QString text;
    for (int page = 0; page < printed.numPages(); ++page) text += printed.page(page)->text(QRectF()).simplified() + u' ';
    return text;
  }
};

// Four PDFs that each ask for far more drawing than the print's budget, and a note of several
// pages: the renders spend the budget on the worker while the main thread only waits, the sheet
// shows the job and the pages it printed, and every page prints as before.
TEST_F(PrintJobTest, APrintOfComplexPdfsRunsBehindTheSheetWithTheMainThreadFree) {
  constexpr int kPdfs = 4;
  const QString plans = addNote(QStringLiteral("The plans of the house."), std::vector<QByteArray>(kPdfs, fanOutPdf(10)));
  const QString walk = addNote(QStringLiteral("A walk along the coast\n") +
                               QStringLiteral("From the harbour the path climbs to the cliffs and the lighthouse.\n").repeated(120));
  selectInFront({plans, walk});
  const QString pdf = dir_.filePath(QStringLiteral("plans.pdf"));
  printTo(pdf);

  // What the window's own loop sees while the job runs.
  int ticks = 0;
  bool sheetShown = false;
  bool cancellable = false;
  QString title;
  QString status;
  QTimer watcher;
  watcher.setInterval(20);
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    ++ticks;
    if (ProgressViewController* sheet = printSheet(); sheet && sheet->isVisible()) {
      sheetShown = true;
      cancellable = sheet->isCancellable();
      title = sheet->titleText();
      if (!sheet->statusText().isEmpty()) {
        // A picture of the window with the sheet, once it counts pages.
        if (const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS"); !folder.isEmpty() && status.isEmpty()) {
          QDir().mkpath(folder);
          sheet->grab().save(folder + QStringLiteral("/print-progress-sheet.png"));
          if (QWidget* window = sheet->parentWidget()) window->grab().save(folder + QStringLiteral("/print-window.png"));
        }
        status = sheet->statusText();
      }
    }
  });
  watcher.start();

  const double mainBefore = threadCpuSeconds();
  const double processBefore = processCpuSeconds();
  performPrint();
  const double mainSeconds = threadCpuSeconds() - mainBefore;
  const double processSeconds = processCpuSeconds() - processBefore;
  watcher.stop();

  // The renders took the print's budget, on another thread: the main thread waited for them.
  EXPECT_GT(processSeconds - mainSeconds, kPdfPageRenderBudgetSeconds);
  EXPECT_LT(mainSeconds, 1.5) << "the main thread drew the print itself";
  EXPECT_GE(ticks, 5) << "the window's event loop did not run during the print";
  EXPECT_TRUE(sheetShown);
  EXPECT_TRUE(cancellable);
  EXPECT_EQ(title, QStringLiteral("Printing…"));

  // Every page, as the print view lays them out; each PDF left out says so on its page.
  const PrintNoteView view(*store_, {plans, walk}, ShellPrinting::sharedPageLayout());
  std::unique_ptr<Poppler::Document> printed = Poppler::Document::load(pdf);
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->numPages(), view.numberOfPages());
  EXPECT_GE(printed->numPages(), 3);
  // The pages are counted on the sheet as the worker reports them; on a loaded machine the
  // last reports may still be on their way when the job ends, so a count seen says the total.
  if (!status.isEmpty()) {
    EXPECT_TRUE(status.endsWith(QStringLiteral(" of ") + QString::number(printed->numPages()))) << status.toStdString();
  }
  const QString text = printedText(*printed);
  EXPECT_EQ(text.count(tooComplexPageText()), kPdfs) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("The plans of the house."))) << text.toStdString();
  // A line cut by a page's edge is text on both pages.
  EXPECT_GE(text.count(QStringLiteral("the lighthouse")), 120);
  expectNothingLeftRunning();
}

// Cancel, clicked on the sheet while the first PDF is being tried (before any page) or after the
// first page went to the file: the command ends, the file is gone and nothing keeps running.
// The print job's document maker is wrapped so that the test knows where the job stands.
TEST_F(PrintJobTest, CancelLeavesNoOutputAndNothingRunning) {
  const QString plans = addNote(QStringLiteral("The plans of the house."), std::vector<QByteArray>(3, fanOutPdf(10)));
  const QString walk = addNote(QStringLiteral("A walk along the coast\n") +
                               QStringLiteral("From the harbour the path climbs to the cliffs and the lighthouse.\n").repeated(200));
  const PrintJobBuilder real = ShellPrinting::jobBuilder();
  struct Restore {
    PrintJobBuilder builder;
    ~Restore() { ShellPrinting::setJobBuilder(builder); }
  } restore{real};

  struct Case {
    const char* name;
    QString note;
    bool afterFirstPage;
  };
  const Case cases[] = {
      {"while the first PDF is tried", plans, false},
      {"after the first page", walk, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    selectInFront({c.note});
    const QString pdf = dir_.filePath(QStringLiteral("cancelled.pdf"));
    QFile::remove(pdf);
    printTo(pdf);

    struct Shared {
      std::promise<void> observing;
      std::promise<void> clicked;
      std::atomic<bool> asked{false};
      std::atomic<bool> fileWhileRunning{false};
    };
    auto shared = std::make_shared<Shared>();
    auto clickCancel = [shared] {
      ProgressViewController* sheet = printSheet();
      EXPECT_NE(sheet, nullptr);
      auto* button = sheet ? sheet->findChild<QPushButton*>(QStringLiteral("cancelButton")) : nullptr;
      EXPECT_NE(button, nullptr);
      if (button) QTest::mouseClick(button, Qt::LeftButton);
      shared->clicked.set_value();
    };
    const bool afterFirstPage = c.afterFirstPage;
    ShellPrinting::setJobBuilder([real, shared, clickCancel, afterFirstPage](NoteManager& store, const QStringList& notes,
                                                                             const QPageLayout& layout) {
      PrintDocumentMaker make = real(store, notes, layout);
      return PrintDocumentMaker([make, shared, clickCancel, afterFirstPage](const std::atomic<bool>& cancel) {
        // On the printing thread, as the job starts.
        if (afterFirstPage) {
          EXPECT_EQ(shared->observing.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        } else {
          MainQueue::post(clickCancel);  // arrives while the first PDF renders
        }
        return make(cancel);
      });
    });
    if (afterFirstPage) {
      // Runs in the command's own loop, once the sheet is up: the sheet's progress reports each
      // page on the printing thread, which waits after the first one until Cancel was clicked.
      MainQueue::post([shared, clickCancel, pdf] {
        ProgressViewController* sheet = printSheet();
        EXPECT_TRUE(sheet && sheet->isVisible());
        if (sheet) {
          sheet->masterParentProgress()->addFractionObserver([shared, clickCancel, pdf](double fraction) {
            if (fraction <= 0 || shared->asked.exchange(true)) return;
            shared->fileWhileRunning = QFileInfo::exists(pdf);
            MainQueue::post(clickCancel);
            EXPECT_EQ(shared->clicked.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
          });
        }
        shared->observing.set_value();
      });
    }

    const double processBefore = processCpuSeconds();
    performPrint();
    const double processSeconds = processCpuSeconds() - processBefore;

    EXPECT_FALSE(QFileInfo::exists(pdf) && QFileInfo(pdf).size() > 0) << "the cancelled print left its file";
    if (afterFirstPage) {
      EXPECT_TRUE(shared->asked.load());
      EXPECT_TRUE(shared->fileWhileRunning.load()) << "the printer had not started before Cancel";
    } else {
      // The render stopped where it stood: not even one PDF's budget was spent.
      EXPECT_LT(processSeconds, kPdfPageRenderBudgetSeconds);
    }
    expectNothingLeftRunning();
  }

  // The next print prints.
  ShellPrinting::setJobBuilder(real);
  selectInFront({walk});
  const QString pdf = dir_.filePath(QStringLiteral("after.pdf"));
  printTo(pdf);
  performPrint();
  std::unique_ptr<Poppler::Document> printed = Poppler::Document::load(pdf);
  ASSERT_TRUE(printed);
  EXPECT_GE(printed->numPages(), 2);
}

}  // namespace
}  // namespace brimwald::test
