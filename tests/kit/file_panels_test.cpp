// File panels: what counts as a file, scripted answers, and the Qt dialogs behind them.
#include "kit/FilePanels.h"
#include "kit/ModalRunner.h"
#include "kit/UserDefaults.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

namespace brimwald {
namespace {

class FilePanelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QDir root(dir_.path());
    root.mkpath("Letter.rtfd");
    root.mkpath("Photos");
    // The folders are made first because opening a QFile for writing does not create missing
    // parents: TXT.rtf needs Letter.rtfd to be there.
    for (const char* name : {"note.rtf", "list.txt", "Letter.rtfd/TXT.rtf"}) {
      QFile file(root.filePath(name));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write("{\\rtf1 x}");
    }
  }
  QString path(const char* name) const { return QDir(dir_.path()).filePath(name); }

  QTemporaryDir dir_;
};

TEST_F(FilePanelsTest, RtfdFoldersCountAsFiles) {
  EXPECT_TRUE(isPanelFile(path("note.rtf")));
  EXPECT_TRUE(isPanelFile(path("Letter.rtfd")));
  EXPECT_FALSE(isPanelFile(path("Photos")));
  EXPECT_FALSE(isPanelFile(path("missing.rtf")));

  OpenPanelRequest files;
  files.allowsMultipleSelection = true;
  // The extension list applies to the .rtfd folder as it does to a file. list.txt fails on its
  // extension, Photos because it is a plain folder.
  files.allowedExtensions = {"rtf", "rtfd"};
  EXPECT_TRUE(panelAccepts(files, path("note.rtf")));
  EXPECT_TRUE(panelAccepts(files, path("Letter.rtfd")));
  EXPECT_FALSE(panelAccepts(files, path("list.txt")));
  EXPECT_FALSE(panelAccepts(files, path("Photos")));

  OpenPanelRequest folders;
  folders.canChooseFiles = false;
  folders.canChooseDirectories = true;
  EXPECT_TRUE(panelAccepts(folders, path("Photos")));
  EXPECT_FALSE(panelAccepts(folders, path("note.rtf")));
}

TEST_F(FilePanelsTest, ScriptedPanelsAnswerAndReportWrongAnswers) {
  std::vector<QString> failures;
  // Wrong answers reach this callback as messages. Collecting them lets the test expect one
  // instead of failing on it.
  auto runner = std::make_shared<ScriptedModalRunner>([&](const QString& m) { failures.push_back(m); });
  ModalRunner::Scope scope(runner);
  OpenPanelRequest request;
  request.title = "Import Files";
  request.allowsMultipleSelection = true;
  // The answer has to be queued before the panel runs, since the call takes it and returns at once
  // with no dialog to wait for.
  runner->answerOpenPanel({path("note.rtf"), path("Letter.rtfd")});
  EXPECT_EQ(runOpenPanel(request), (QStringList{path("note.rtf"), path("Letter.rtfd")}));
  ASSERT_EQ(runner->shownOpenPanels().size(), 1u);
  EXPECT_EQ(runner->shownOpenPanels()[0].title, "Import Files");
  EXPECT_TRUE(failures.empty());

  runner->answerOpenPanel({path("Photos")});  // a folder, where files are wanted
  runOpenPanel(request);
  EXPECT_EQ(failures.size(), 1u);

  SavePanelRequest save;
  save.nameFieldValue = "photo.jpg";
  runner->answerSavePanel(path("copy.jpg"));
  std::optional<QString> chosen;
  // The scripted sheet calls back before this call returns, so chosen can be checked on the next
  // line without running an event loop.
  beginSavePanelSheet(save, nullptr, [&](const std::optional<QString>& p) { chosen = p; });
  EXPECT_EQ(chosen, path("copy.jpg"));
  // An empty optional stands for a cancelled save panel, and the caller gets no value back.
  runner->answerSavePanel(std::nullopt);
  EXPECT_FALSE(runSavePanel(save).has_value());
}

TEST_F(FilePanelsTest, QtOpenPanelChoosesAnRtfdFolderAsAFile) {
  OpenPanelRequest request;
  request.title = "Import Files";
  request.prompt = "Import";
  request.directory = dir_.path();
  request.allowsMultipleSelection = true;
  request.allowedExtensions = {"rtf", "rtfd"};
  QStringList chosen;
  bool answered = false;
  // The runner is a temporary, gone at the end of this statement, while the dialog stays open and
  // still delivers its answer later. The captured locals must outlive that answer.
  QtModalRunner().beginOpenPanelSheet(request, nullptr, [&](const QStringList& paths) {
    chosen = paths;
    answered = true;
  });
  QFileDialog* dialog = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // The sheet call hands back no dialog, so it is searched for. The visibility test passes over
    // dialogs that were closed but not yet deleted.
    if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
  }
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "Import Files");
  dialog->selectFile("Letter.rtfd");
  // accept is protected in QFileDialog, so it is called by name through the meta-object. On the
  // same thread this runs directly, and the answer is there on the next line.
  QMetaObject::invokeMethod(dialog, "accept");
  ASSERT_TRUE(answered);
  EXPECT_EQ(chosen, QStringList{QFileInfo(path("Letter.rtfd")).absoluteFilePath()});
}

TEST_F(FilePanelsTest, EachKindOfPanelStartsWhereItWasLastUsedElseAtHome) {
  // Keeps the remembered folders in a file of the temporary folder, apart from the user's settings
  // and from other tests. The previous defaults are put back at the end.
  auto defaults = std::make_shared<UserDefaults>(path("Brimwald.conf"));
  const std::shared_ptr<UserDefaults> previous = UserDefaults::setStandard(defaults);
  // No answer in this test should be refused, so a reported one fails it.
  auto runner = std::make_shared<ScriptedModalRunner>([](const QString& m) { ADD_FAILURE() << m.toStdString(); });
  ModalRunner::Scope scope(runner);
  const QString home = QDir::homePath();
  ASSERT_NE(QDir::currentPath(), path("Photos"));

  OpenPanelRequest import;
  import.folderKey = FilePanelFolderKeys::importFiles;
  OpenPanelRequest exportTo;
  exportTo.folderKey = FilePanelFolderKeys::exportNotes;
  exportTo.canChooseFiles = false;
  exportTo.canChooseDirectories = true;
  SavePanelRequest save;
  save.folderKey = FilePanelFolderKeys::saveAttachment;

  // Never used: home. A cancelled panel keeps nothing.
  runner->answerOpenPanel({});
  runOpenPanel(import);
  // The chosen file lies inside Letter.rtfd, so that folder is what the next import panel starts
  // in. Choosing list.txt after it moves the import folder up to the temporary folder itself.
  runner->answerOpenPanel({path("Letter.rtfd/TXT.rtf")});
  runOpenPanel(import);
  runner->answerOpenPanel({path("list.txt")});
  runOpenPanel(import);
  // A folder chosen: that folder. A save: the folder of the new file.
  runner->answerOpenPanel({path("Photos")});
  // The first export panel starts at home although imports have a folder by now, because each key
  // keeps its own. Its answer, Photos, shows in the second one.
  runOpenPanel(exportTo);
  runner->answerOpenPanel({});
  runOpenPanel(exportTo);
  runner->answerSavePanel(path("Photos/copy.jpg"));
  beginSavePanelSheet(save, nullptr, [](const std::optional<QString>&) {});
  runner->answerSavePanel(std::nullopt);
  runSavePanel(save);
  // A request that names its folder starts there.
  OpenPanelRequest named = import;
  // The copy keeps the import key, so this shows that a folder named in the request wins over the
  // remembered one.
  named.directory = path("Photos");
  runner->answerOpenPanel({});
  runOpenPanel(named);

  // Requests are recorded in the order shown: 0 to 2 are the imports, 3 and 4 the exports, 5 the
  // one that names its folder.
  const auto& open = runner->shownOpenPanels();
  ASSERT_EQ(open.size(), 6u);
  EXPECT_EQ(open[0].directory, home);
  EXPECT_EQ(open[1].directory, home);
  EXPECT_EQ(open[2].directory, path("Letter.rtfd"));
  EXPECT_EQ(open[3].directory, home);  // another kind of panel
  EXPECT_EQ(open[4].directory, path("Photos"));
  EXPECT_EQ(open[5].directory, path("Photos"));
  ASSERT_EQ(runner->shownSavePanels().size(), 2u);
  EXPECT_EQ(runner->shownSavePanels()[0].directory, home);
  EXPECT_EQ(runner->shownSavePanels()[1].directory, path("Photos"));
  // The last import panel was shown in Photos but cancelled, so the folder of list.txt is still
  // the one kept.
  EXPECT_EQ(panelStartingFolder(FilePanelFolderKeys::importFiles), dir_.path());

  // A kept folder that is gone: home again.
  ASSERT_TRUE(QDir(path("Photos")).removeRecursively());
  // Photos is still the remembered export folder but no longer exists, so the lookup falls back
  // instead of returning a dead path.
  EXPECT_EQ(panelStartingFolder(FilePanelFolderKeys::exportNotes), home);
  UserDefaults::setStandard(previous);
}

// The export and attach panels have room around their parts and a size their texts fit in.
TEST_F(FilePanelsTest, QtPanelsHaveRoomForTheirTexts) {
  const auto shownPanel = [] {
    QFileDialog* dialog = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
    }
    return dialog;
  };
  // An ASSERT in here leaves only this lambda, not the test, so the caller still goes on to reject
  // the dialog.
  const auto expectRoom = [](QFileDialog& dialog, const QString& message) {
    ASSERT_NE(dialog.layout(), nullptr);
    const QMargins margins = dialog.layout()->contentsMargins();
    // Taking the smallest of the four margins checks them all at once.
    EXPECT_GE(std::min({margins.left(), margins.top(), margins.right(), margins.bottom()}), kFilePanelMargin);
    EXPECT_GE(dialog.layout()->spacing(), kFilePanelSpacing);
    EXPECT_GE(dialog.width(), kFilePanelMinimumSize.width());
    EXPECT_GE(dialog.height(), kFilePanelMinimumSize.height());
    // The dialog's own minimum must cover what its layout needs, or a user could shrink it until
    // the texts are cut.
    EXPECT_GE(dialog.minimumWidth(), dialog.layout()->minimumSize().width());
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
      if (label->isVisible() && !label->text().isEmpty()) {
        EXPECT_GE(label->width(), label->minimumSizeHint().width()) << label->text().toStdString();
      }
    }
    // The message is a line of its own above the folder bar, whole; beside a long message the
    // folder menu and the name field would be squeezed.
    auto* shown = dialog.findChild<QLabel*>("panelMessage");
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->text(), message);
    // lookInCombo and fileNameEdit are the object names inside Qt's own file dialog. A native
    // dialog has no such children and would stop at the null checks.
    auto* folders = dialog.findChild<QComboBox*>("lookInCombo");
    auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(folders, nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_LT(shown->geometry().bottom(), folders->geometry().top());
    // In a dialog 900 wide the folder menu must get at least 300 and the name field at least 450.
    EXPECT_GE(folders->width(), dialog.width() / 3);
    EXPECT_GE(name->width(), dialog.width() / 2);
  };
  OpenPanelRequest open;
  open.title = "Attach Files";
  open.message = "Choose the files to attach to the note; pictures and movies show above its text.";
  open.prompt = "Attach";
  open.directory = dir_.path();
  QtModalRunner().beginOpenPanelSheet(open, nullptr, [](const QStringList&) {});
  QFileDialog* dialog = shownPanel();
  ASSERT_NE(dialog, nullptr);
  // Geometry is read only after the window is exposed, when the layout has been applied.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  expectRoom(*dialog, open.message);
  if (const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS"); !folder.isEmpty()) {
    dialog->grab().save(folder + "/attach-panel.png");
  }
  // Closing the first panel hides it, so the next search by visibility finds the save panel and
  // not this one.
  dialog->reject();

  SavePanelRequest save;
  save.title = "Export Notes";
  save.prompt = "Export";
  save.message = "Choose the folder where you would like the selected notes exported.";
  save.directory = dir_.path();
  save.nameFieldValue = "Notes.rtfd";
  QtModalRunner().beginSavePanelSheet(save, nullptr, [](const std::optional<QString>&) {});
  dialog = shownPanel();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  expectRoom(*dialog, save.message);
  if (const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS"); !folder.isEmpty()) {
    dialog->grab().save(folder + "/export-panel.png");
  }
  dialog->reject();
}

// The file list of a panel shows each column whole: the kind of a PDF reads "PDF document",
// not "PDF…ent".
TEST_F(FilePanelsTest, QtPanelsShowTheFileListsColumnsWhole) {
  QFile pdf(path("Quarterly report.pdf"));
  ASSERT_TRUE(pdf.open(QIODevice::WriteOnly));
  pdf.write("%PDF-1.4\n%%EOF\n");
  // Closing writes the buffered bytes out, so the file is complete before the panel lists it.
  pdf.close();
  OpenPanelRequest open;
  open.title = "Import";
  open.directory = dir_.path();
  open.allowedExtensions = {"pdf", "rtf"};
  QtModalRunner().beginOpenPanelSheet(open, nullptr, [](const QStringList&) {});
  QFileDialog* dialog = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
  }
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  // Only the detail view has columns; it is the tree view looked up next.
  dialog->setViewMode(QFileDialog::Detail);
  auto* list = dialog->findChild<QTreeView*>("treeView");
  ASSERT_NE(list, nullptr);
  QModelIndex row;
  // Qt's file system model reads folders in the background, so the row may come after the dialog
  // is shown. The wait keeps events running until it does, for at most 10 seconds.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const QModelIndexList found = list->model()->match(list->model()->index(0, 0, list->rootIndex()),
                                                           Qt::DisplayRole, "Quarterly report.pdf", 1, Qt::MatchExactly);
        if (!found.isEmpty()) row = found.first();
        return row.isValid();
      },
      10000));
  QCoreApplication::processEvents();
  const QFontMetrics metrics(list->font());
  // In Qt's file system model these are the size, the kind and the date. Each cell's own text is
  // measured in the list's font and must fit its column.
  for (int column : {1, 2, 3}) {
    const QString shown = list->model()->index(row.row(), column, row.parent()).data().toString();
    ASSERT_FALSE(shown.isEmpty()) << column;
    EXPECT_GE(list->header()->sectionSize(column), metrics.horizontalAdvance(shown)) << shown.toStdString();
  }
  EXPECT_GE(list->header()->sectionSize(0), metrics.horizontalAdvance("Quarterly report.pdf"));
  if (const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS"); !folder.isEmpty()) {
    dialog->grab().save(folder + "/import-panel.png");
  }
  dialog->reject();
}

TEST_F(FilePanelsTest, QtPanelsWithoutAFolderStartAtHome) {
  // Left to itself a QFileDialog opens in the current folder, so the test tells something only
  // while that differs from home.
  ASSERT_NE(QDir::currentPath(), QDir::homePath());
  OpenPanelRequest request;
  bool answered = false;
  QtModalRunner().beginOpenPanelSheet(request, nullptr, [&](const QStringList&) { answered = true; });
  QFileDialog* dialog = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
  }
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->directory().absolutePath(), QDir(QDir::homePath()).absolutePath());
  dialog->reject();
  // Rejecting the dialog calls back as well, so a caller learns of a cancelled panel.
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace brimwald
