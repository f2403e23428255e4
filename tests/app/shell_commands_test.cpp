// The shell's small commands in a launched application: printing the front window's notes to
// PDF, page set-up, help, feedback, the debug-log switch and the log-file commands.
#include "AppTestSupport.h"

#include "app/DesktopServices.h"
#include "app/ShellPrinting.h"
#include "foundation/DebugLog.h"
#include "richtext/AttributedString.h"
#include "store/Identifiers.h"
#include "store/NoteTextSnapshot.h"
#include "store/SaveRequest.h"

#include <QPageSetupDialog>
#include <QPrintDialog>
#include <QPrinter>
#include <QTemporaryDir>
#include <QTextDocument>

#include <poppler-qt6.h>

namespace brimwald::test {
namespace {

// Drives a launched application through its command names and checks what comes out: a PDF read
// back with Poppler, alerts, recorded emails and opened addresses. The fixture builds a store,
// launches over it and puts a recorder in place of the desktop services. Dialogs and alerts are
// modal, so a test first queues the answer on modal_ and then performs the command, which consumes
// it. Notes are written straight to the store, and a test that prints them waits until the viewer
// lists them, brings that window to the front and selects them. The print builder, the debug
// switch and PATH outlive a single test, so they are put back afterwards.
const QString kUnfiled = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);

class ShellCommandsTest : public AppFixture {
 protected:
  // The tests take viewerWindowControllers().front() without checking, which the size assertion
  // here makes valid: a fatal failure in SetUp makes googletest skip the test body. TearDown still
  // runs.
  void SetUp() override {
    AppFixture::SetUp();
    makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
    launch();
    ASSERT_EQ(app_->viewerWindowControllers().size(), 1u);
    ASSERT_TRUE(waitForIdle());
  }
  // Debug logging is state of the whole process. Switching it off here covers a test that stops
  // between its two toggles; otherwise the next test of the switch would fail its opening
  // assertion. It happens before the base class takes the application down.
  void TearDown() override {
    waitForIdle();
    setDebugLoggingEnabled(false);
    AppFixture::TearDown();
  }

  // Saves a new note as one transaction directly in the store and returns whether the save
  // succeeded. The viewer's list catches up later, so callers wait on listedNotes() before
  // selecting the note.
  bool addNote(const QString& id, const QString& text) {
    const std::optional<NoteTextSnapshot> snapshot = noteTextSnapshot(AttributedString(text));
    // Creation and edit time are the same for each note added here, so a test cannot tell two of
    // them apart by date.
    const double edited = 2e9;
    Note note(id, snapshot->summary, edited, edited, QStringLiteral("UTC"), kUnfiled, snapshot->searchable, false, 0, 0);
    SaveRequest request;
    // The std::nullopt stands where an update passes the identifier of the content already stored;
    // a new note has none yet.
    request.append(SaveTransaction(SaveTransactionType::addNotePackage,
                                   std::make_shared<NotePackage>(note, std::nullopt, snapshot->rtfdData,
                                                                 std::make_shared<Paperclips>(),
                                                                 std::make_shared<TagAssignmentLog>())));
    return store_->saveRequest(request);
  }

  // Asks for validation first, as a menu does, and then runs the command. A disabled command is a
  // fatal failure, but ASSERT_TRUE returns from this helper alone and the calling test goes on.
  // Tests that expect nothing to happen call performCommand directly, so they do not require the
  // command to be enabled.
  void perform(const char* command, const QVariant& argument = {}) {
    CommandState state;
    ASSERT_TRUE(app_->validateMenuItem(QString::fromLatin1(command), state)) << command << " is disabled";
    app_->performCommand(QString::fromLatin1(command), argument);
  }

  // The next print dialog prints to a PDF file at path.
  void printTo(const QString& path) {
    // The path is captured by value because the answer runs later, inside the print command, when
    // printTo has already returned. A dialog of another type is rejected, so the command sees a
    // cancelled dialog.
    modal_->answerDialog([path](QDialog& dialog) {
      auto* print = qobject_cast<QPrintDialog*>(&dialog);
      EXPECT_NE(print, nullptr) << "expected the print dialog";
      if (!print) return int(QDialog::Rejected);
      print->printer()->setOutputFormat(QPrinter::PdfFormat);
      print->printer()->setOutputFileName(path);
      return int(QDialog::Accepted);
    });
  }

  // Declared before the scope that uses it: members are initialised in order and destroyed in
  // reverse. Both exist before SetUp launches the application and last until after TearDown.
  std::shared_ptr<RecordingDesktopServices> desktop_ = std::make_shared<RecordingDesktopServices>();
  DesktopServices::Scope desktopScope_{desktop_};
};

TEST_F(ShellCommandsTest, PrintsTheSelectedNotesWithSeventyTwoPointMargins) {
  ASSERT_TRUE(addNote(QStringLiteral("Note-P-1"), QStringLiteral("Shopping list\nApples and pears")));
  // Eighty body lines make the note overflow a page. On A4, 842 points high, 842 - 2 * 72 = 698
  // points remain, so 81 lines would fit only if each were under about 8.6 points high.
  ASSERT_TRUE(addNote(QStringLiteral("Note-P-2"),
                      QStringLiteral("Travel plans\n") + QStringLiteral("Train at nine, then the coast road.\n").repeated(80)));
  ViewerWindowController* viewer = app_->viewerWindowControllers().front();
  registry_.markFront(viewer->window());
  // Four is the two notes added above plus two that the launched application lists already; the
  // test that adds one note waits for three. Without the wait the selection could run before the
  // new rows exist.
  ASSERT_TRUE(QTest::qWaitFor([&] { return listedNotes(viewer) >= 4; }, 5000));
  selectNotes(viewer, {QStringLiteral("Note-P-1"), QStringLiteral("Note-P-2")});
  ASSERT_EQ(ShellPrinting::frontWindowNoteIdentifiers(*app_).size(), 2);

  // Whatever builder is installed (the application's print view) and the stand-in: both notes,
  // everything inside the 72-point margins.
  const PrintDocumentBuilder installed = ShellPrinting::documentBuilder();
  // The order matters: the first pass prints with the builder found in place, and the second
  // replaces it.
  for (const bool standIn : {false, true}) {
    SCOPED_TRACE(standIn ? "stand-in" : "installed builder");
    if (standIn) ShellPrinting::setDocumentBuilder(&ShellPrinting::titleAndTextDocument);
    const QString pdf = dir_.filePath(standIn ? QStringLiteral("stand-in.pdf") : QStringLiteral("notes.pdf"));
    // The count runs on over both passes, so each pass checks the difference.
    const int dialogs = modal_->dialogCount();
    printTo(pdf);
    perform(AppCommands::print);
    EXPECT_EQ(modal_->dialogCount(), dialogs + 1);

    std::unique_ptr<Poppler::Document> document = Poppler::Document::load(pdf);
    ASSERT_TRUE(document);
    ASSERT_GE(document->numPages(), 1);
    QStringList pageTexts;
    for (int index = 0; index < document->numPages(); ++index) {
      std::unique_ptr<Poppler::Page> page = document->page(index);
      const QSizeF size = page->pageSizeF();  // points
      const auto boxes = page->textList();
      ASSERT_FALSE(boxes.empty());
      // A default QRectF is null, and united() with a null rectangle returns the other one, so the
      // first box sets the bounds instead of stretching them to the page corner.
      QRectF all;
      for (const auto& box : boxes) all = all.united(box->boundingBox());
      // The upper bounds matter as much as the lower: a margin applied twice would start the text
      // at 144 points and fail. Right and bottom are covered by the pixel count below.
      EXPECT_GE(all.left(), 71.0) << "page " << index;
      EXPECT_LE(all.left(), 74.0) << "page " << index;
      EXPECT_GE(all.top(), 71.0) << "page " << index;
      EXPECT_LE(all.top(), 90.0) << "page " << index;
      // Nothing is drawn in the margins (text boxes count clipped text too; pixels do not).
      const QImage image = page->renderToImage(144, 144);  // two pixels a point
      ASSERT_FALSE(image.isNull());
      // Setting BRIMWALD_SCREENSHOTS to a folder keeps the rendered pages for viewing; unset or
      // empty, it has no effect on the checks.
      if (const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS"); !folder.isEmpty()) {
        QDir().mkpath(folder);
        image.save(QStringLiteral("%1/print-%2-page%3.png").arg(folder, standIn ? "stand-in" : "installed").arg(index));
      }
      int inked = 0, inkedInside = 0;
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
          // 72 points are 144 pixels at this resolution; 142 leaves one point of tolerance for
          // soft glyph edges. On a page 1190 pixels wide, columns 0 to 141 and 1048 to 1189 count
          // as margin.
          const bool inMargin = x < 142 || y < 142 || x >= image.width() - 142 || y >= image.height() - 142;
          if (qGray(image.pixel(x, y)) < 250) ++(inMargin ? inked : inkedInside);
        }
      }
      EXPECT_EQ(inked, 0) << "page " << index << " of " << size.width() << " x " << size.height() << " pt";
      // Without this a blank page would pass the margin check.
      EXPECT_GT(inkedInside, 0) << "page " << index;
      pageTexts << page->text(QRectF());
    }
    const QString text = pageTexts.join(QLatin1Char('|'));
    EXPECT_TRUE(text.contains(QStringLiteral("Shopping list"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Train at nine"))) << text.toStdString();
    // Each note once, the long one over more than one page.
    EXPECT_GE(document->numPages(), 2);
    EXPECT_EQ(text.count(QStringLiteral("Shopping")), 1);
    EXPECT_EQ(text.count(QStringLiteral("Travel")), 1);
  }
  // The builder is shared by the process, so later tests would otherwise print with the one set in
  // the second pass.
  ShellPrinting::setDocumentBuilder(installed);

  // The page set-up shows the margins printing left in the shared layout.
  std::optional<QMarginsF> shownMargins;
  // Rejecting the dialog leaves the layout as printing set it. The margins are read while the
  // dialog exists, and the optional shows afterwards that the answer really ran.
  modal_->answerDialog([&](QDialog& dialog) {
    auto* setup = qobject_cast<QPageSetupDialog*>(&dialog);
    EXPECT_NE(setup, nullptr) << "expected the page set-up dialog";
    if (setup) shownMargins = setup->printer()->pageLayout().margins(QPageLayout::Point);
    return int(QDialog::Rejected);
  });
  perform(AppCommands::printInfo);
  ASSERT_TRUE(shownMargins.has_value());
  EXPECT_NEAR(shownMargins->left(), 72.0, 0.5);
  EXPECT_NEAR(shownMargins->top(), 72.0, 0.5);
  EXPECT_NEAR(shownMargins->right(), 72.0, 0.5);
  EXPECT_NEAR(shownMargins->bottom(), 72.0, 0.5);
}

TEST_F(ShellCommandsTest, AnInstalledBuilderMakesThePrintedDocument) {
  ASSERT_TRUE(addNote(QStringLiteral("Note-P-3"), QStringLiteral("Recipe\nFlour and water")));
  ViewerWindowController* viewer = app_->viewerWindowControllers().front();
  registry_.markFront(viewer->window());
  ASSERT_TRUE(QTest::qWaitFor([&] { return listedNotes(viewer) >= 3; }, 5000));
  selectNotes(viewer, {QStringLiteral("Note-P-3")});

  const PrintDocumentBuilder installed = ShellPrinting::documentBuilder();
  QStringList builtFor;
  std::optional<QMarginsF> builtWith;
  // The builder holds references to this test's locals, so it must be replaced again before they
  // go out of scope.
  ShellPrinting::setDocumentBuilder([&](NoteManager&, const QStringList& notes, const QPageLayout& layout) {
    builtFor = notes;
    builtWith = layout.margins(QPageLayout::Point);
    auto document = std::make_unique<QTextDocument>();
    document->setPlainText(QStringLiteral("Made by the installed builder"));
    // The paint rectangle is the page less its margins: A4 at 595 x 842 points with 72 on each
    // side gives 451 x 698.
    document->setPageSize(layout.paintRect(QPageLayout::Point).size());  // paginated by the builder
    return document;
  });
  const QString pdf = dir_.filePath(QStringLiteral("built.pdf"));
  printTo(pdf);
  perform(AppCommands::print);
  ShellPrinting::setDocumentBuilder(installed);

  EXPECT_EQ(builtFor, QStringList{QStringLiteral("Note-P-3")});
  ASSERT_TRUE(builtWith.has_value());
  EXPECT_NEAR(builtWith->left(), 72.0, 0.5);
  EXPECT_NEAR(builtWith->top(), 72.0, 0.5);
  std::unique_ptr<Poppler::Document> document = Poppler::Document::load(pdf);
  ASSERT_TRUE(document);
  ASSERT_EQ(document->numPages(), 1);
  EXPECT_TRUE(document->page(0)->text(QRectF()).contains(QStringLiteral("Made by the installed builder")));
}

TEST_F(ShellCommandsTest, ANewNeverSavedNoteInFrontPrintsNothing) {
  NoteWindowController* fresh = app_->makeNoteWindowController(std::nullopt, true);
  ASSERT_NE(fresh, nullptr);
  fresh->window()->show();
  registry_.markFront(fresh->window());
  EXPECT_TRUE(ShellPrinting::frontWindowNoteIdentifiers(*app_).isEmpty());
  app_->performCommand(QString::fromLatin1(AppCommands::print), {});
  // No answer is queued in this test, and the count is cumulative, so the zero after the second
  // command covers both attempts.
  EXPECT_EQ(modal_->dialogCount(), 0);  // no print dialog

  // A viewer in front with nothing selected prints nothing either.
  ViewerWindowController* viewer = app_->viewerWindowControllers().front();
  registry_.markFront(viewer->window());
  selectNotes(viewer, {});
  app_->performCommand(QString::fromLatin1(AppCommands::print), {});
  EXPECT_EQ(modal_->dialogCount(), 0);
}

TEST_F(ShellCommandsTest, TheDebugSwitchSetsTitleDefaultAndLogMode) {
  ASSERT_FALSE(isDebugLoggingEnabled());
  perform(AppCommands::debugLogging);
  EXPECT_TRUE(isDebugLoggingEnabled());
  EXPECT_EQ(app_->debugMenuItem()->text(), QStringLiteral("Debug (Log File Enabled)"));
  EXPECT_TRUE(defaults_->boolValue(UserDefaultsKeys::DebugLoggingEnabled));
  EXPECT_EQ(engine().logMode(), Cloud::LogMode::concise);
  CommandState state;
  // Validation also fills in the menu state; here the check mark is wanted, not the returned
  // enabled flag.
  app_->validateMenuItem(QString::fromLatin1(AppCommands::debugLogging), state);
  EXPECT_TRUE(state.checked);

  perform(AppCommands::debugLogging);
  EXPECT_FALSE(isDebugLoggingEnabled());
  EXPECT_EQ(app_->debugMenuItem()->text(), QStringLiteral("Debug"));
  EXPECT_FALSE(defaults_->boolValue(UserDefaultsKeys::DebugLoggingEnabled));
  EXPECT_EQ(engine().logMode(), Cloud::LogMode::none);
}

TEST_F(ShellCommandsTest, TheLogFileCommands) {
  // Without log files: the two alerts, nothing sent or opened.
  const QString folder = DebugLog::shared().logsFolderPath();
  ASSERT_FALSE(folder.isEmpty());
  QDir(folder).removeRecursively();
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("No log file found."));
  // The argument picks the action: 0 mails the latest log, 1 opens the logs folder. Each has its
  // own alert when there is nothing to use.
  perform(AppCommands::debugFile, 0);
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("No log files found."));
  perform(AppCommands::debugFile, 1);
  ASSERT_EQ(modal_->shownAlerts().size(), 2u);
  EXPECT_EQ(modal_->shownAlerts()[0].informative,
            QStringLiteral("Select Help > Debug > Enable Log File, then quit and restart the app."));
  EXPECT_EQ(modal_->shownAlerts()[1].informative,
            QStringLiteral("To start recording a debug log, select Help > Debug > Enable Log File."));
  EXPECT_TRUE(desktop_->emails.empty());
  EXPECT_TRUE(desktop_->openedFolders.empty());

  // Two days' logs and files that are no logs: the later day is attached.
  QDir().mkpath(folder);
  // The latest matching log is written first, so picking the last one written would fail. Zeta has
  // a later date but the wrong prefix, and the .bak file a later date but the wrong ending.
  for (const char* name : {"Brimwald 2026-03-02.log", "Brimwald 2026-03-01.log", "Zeta 2026-12-31.log",
                           "Brimwald notes.txt", "Brimwald 2026-03-03.log.bak"}) {
    QFile file(folder + QLatin1Char('/') + QString::fromLatin1(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("line\n");
  }
  perform(AppCommands::debugFile, 0);
  ASSERT_EQ(desktop_->emails.size(), 1u);
  EXPECT_EQ(desktop_->emails[0].subject, QStringLiteral("Debug Log (Brimwald Linux)"));
  EXPECT_EQ(desktop_->emails[0].attachmentPath, std::optional<QString>(folder + QStringLiteral("/Brimwald 2026-03-02.log")));
  EXPECT_EQ(desktop_->emails[0].body, emailBody());

  perform(AppCommands::debugFile, 1);
  EXPECT_EQ(desktop_->openedFolders, std::vector<QString>{folder});
  // Still the two alerts from the empty folder: neither successful command added one.
  EXPECT_EQ(modal_->shownAlerts().size(), 2u);
}

TEST_F(ShellCommandsTest, HelpAndFeedback) {
  perform(AppCommands::showHelp);
  ASSERT_EQ(desktop_->openedUrls.size(), 1u);
  EXPECT_EQ(desktop_->openedUrls[0], QUrl(userGuideAddress()));
  EXPECT_EQ(desktop_->openedUrls[0].scheme(), QStringLiteral("https"));

  perform(AppCommands::sendFeedback);
  ASSERT_EQ(desktop_->emails.size(), 1u);
  EXPECT_EQ(desktop_->emails[0].subject, QStringLiteral("Feedback (Brimwald Linux)"));
  EXPECT_EQ(desktop_->emails[0].recipient, supportEmailAddress());
  EXPECT_FALSE(desktop_->emails[0].attachmentPath.has_value());
}

// On a desktop without a browser or a mail program, xdg-open and xdg-email start and then fail:
// the commands wait for their exit status and say so, with the address to use instead.
TEST_F(ShellCommandsTest, HelpAndFeedbackWithoutABrowserOrMailProgramSaySo) {
  QTemporaryDir bin;
  ASSERT_TRUE(bin.isValid());
  for (const char* name : {"xdg-open", "xdg-email"}) {
    QFile script(bin.filePath(QString::fromLatin1(name)));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nexit 3\n");
    script.close();
    // The search along PATH passes over files that are not executable, so without this bit the
    // scripts would not be run.
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  const QByteArray path = qgetenv("PATH");
  // Put in front, the scripts are found before any real xdg-open or xdg-email, while the rest of
  // PATH stays usable.
  qputenv("PATH", QFile::encodeName(bin.path()) + ':' + path);
  // Overrides the fixture's recorder until the end of this test, so that programs are really
  // started.
  DesktopServices::Scope system(std::make_shared<SystemDesktopServices>());

  struct Case {
    const char* command;
    QString message;
    QString informativeContains;
  };
  const std::vector<Case> cases = {
      {AppCommands::showHelp, QStringLiteral("Could Not Open Help"), userGuideAddress()},
      {AppCommands::sendFeedback, QStringLiteral("Could Not Send Email"), supportEmailAddress()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const size_t before = modal_->shownAlerts().size();
    modal_->answerAlert(kAlertFirstButtonReturn, false, c.message);
    perform(c.command);
    // The alert depends on the exit status of a separate process and may come after perform() has
    // returned, hence the wait of up to 20 seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return modal_->shownAlerts().size() > before; }, 20000));
    ASSERT_EQ(modal_->shownAlerts().size(), before + 1);
    EXPECT_EQ(modal_->shownAlerts().back().message, c.message);
    // contains() is true for an empty string, so an empty address would make the next check
    // meaningless.
    EXPECT_FALSE(c.informativeContains.isEmpty());
    EXPECT_TRUE(modal_->shownAlerts().back().informative.contains(c.informativeContains))
        << modal_->shownAlerts().back().informative.toStdString();
  }
  qputenv("PATH", path);
}

}  // namespace
}  // namespace brimwald::test
