/*
 * Turns panel requests into chosen paths. The four public panel functions fill in the starting
 * folder, pass the request to the current ModalRunner and then record the folder of the answer in
 * the user defaults, so recording does not depend on which runner answered. The functions in
 * detail build the Qt dialogs and show them, either blocking or as a sheet. An open panel's answer
 * is filtered through panelAccepts before it is returned, so an accepted dialog can still yield an
 * empty list.
 */
#include "kit/FilePanels.h"

#include "kit/ModalRunner.h"
#include "kit/UserDefaults.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QTreeView>

#include <algorithm>
#include <vector>

namespace brimwald {

namespace {

// Looks at the disk: a folder "Trip.RTFD" counts, while a plain file of that name or a missing
// path does not.
bool isRtfdFolder(const QFileInfo& info) {
  return info.isDir() && info.suffix().compare(QStringLiteral("rtfd"), Qt::CaseInsensitive) == 0;
}

bool extensionAllowed(const QStringList& allowed, const QString& path) {
  if (allowed.isEmpty()) return true;
  // suffix() is the part after the last dot, so "a.tar.gz" is compared as "gz".
  const QString suffix = QFileInfo(path).suffix();
  for (const QString& ext : allowed) {
    if (suffix.compare(ext, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

// A file dialog in which a "*.rtfd" folder is chosen like a file instead of being opened.
class PanelDialog final : public QFileDialog {
 public:
  PanelDialog(QWidget* parent, OpenPanelRequest request) : QFileDialog(parent), request_(std::move(request)) {}

  void accept() override {
    // Plain folders must stay something to open here, so the shortcut below is limited to requests
    // for files alone.
    if (request_.canChooseFiles && !request_.canChooseDirectories) {
      const QStringList chosen = selectedFiles();
      bool allFiles = !chosen.isEmpty();
      bool anyPackage = false;
      for (const QString& path : chosen) {
        const QFileInfo info(path);
        anyPackage = anyPackage || isRtfdFolder(info);
        allFiles = allFiles && (info.isFile() || isRtfdFolder(info));
      }
      // "a.txt" with "b.rtfd" is accepted directly; "b.rtfd" with an ordinary folder is not, and
      // goes to Qt's own handling, as does a choice without any ".rtfd" folder. QDialog::accept
      // still emits finished, on which the sheets depend.
      if (allFiles && anyPackage) {
        QDialog::accept();  // QFileDialog::accept would open the folder
        return;
      }
    }
    QFileDialog::accept();
  }

 private:
  OpenPanelRequest request_;
};

// The request as the panel is shown: with the folder it starts in.
template <class Request>
Request startingWhereItShould(Request request) {
  // A directory named by the caller wins; the kept folder is looked up only without one. The
  // change is made to a copy, so the caller's request stays as it was.
  if (request.directory.isEmpty()) request.directory = panelStartingFolder(request.folderKey);
  return request;
}

void keepFolder(const QString& folderKey, const QString& folder) {
  if (folderKey.isEmpty() || folder.isEmpty()) return;
  UserDefaults::standard().set(folderKey, folder);
}

// The folder an open panel's answer was made in: the chosen folder, or the one holding the
// chosen file.
void keepOpenPanelFolder(const OpenPanelRequest& request, const QStringList& paths) {
  if (paths.isEmpty()) return;
  const QFileInfo chosen(paths.constFirst());
  // Choosing "/docs/a.rtfd" keeps "/docs", although it is a folder on disk, because it counts as a
  // file; choosing the ordinary folder "/docs/old" keeps "/docs/old" itself. With several paths
  // the first decides.
  keepFolder(request.folderKey, chosen.isDir() && !isPanelFile(chosen.absoluteFilePath()) ? chosen.absoluteFilePath()
                                                                                          : chosen.absolutePath());
}

void keepSavePanelFolder(const SavePanelRequest& request, const std::optional<QString>& path) {
  // absolutePath() works on the text of the path, so the file need not have been written yet.
  if (path) keepFolder(request.folderKey, QFileInfo(*path).absolutePath());
}

// Gives one filter from all extensions: "rtf" and "png" become "*.rtf *.png". The empty result for
// an empty list tells the callers to set no filter.
QString nameFilter(const QStringList& extensions) {
  if (extensions.isEmpty()) return {};
  QStringList patterns;
  for (const QString& ext : extensions) patterns << QStringLiteral("*.") + ext;
  return patterns.join(u' ');
}

// The panel's message as a line of its own above the folder bar. As the folder bar's label it
// widened the label column, which squeezed the folder menu and the name field beside it.
void showMessage(QFileDialog& dialog, const QString& message) {
  auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
  // The rows can be shifted only in a grid; with another kind of layout the dialog stays as it is.
  if (message.isEmpty() || !grid) return;
  struct Placed {
    QLayoutItem* item;
    int row, column, rowSpan, columnSpan;
  };
  std::vector<Placed> placed;
  // Items are taken from the last to the first so that the remaining indexes stay valid. Each
  // position must be read before takeAt, which removes the item from the grid and hands its
  // ownership to this function.
  for (int i = grid->count(); i-- > 0;) {
    Placed p{nullptr, 0, 0, 0, 0};
    grid->getItemPosition(i, &p.row, &p.column, &p.rowSpan, &p.columnSpan);
    p.item = grid->takeAt(i);
    placed.push_back(p);
  }
  const int rows = grid->rowCount();
  std::vector<int> stretches;
  for (int row = 0; row < rows; ++row) stretches.push_back(grid->rowStretch(row));
  // The stretches move down one row with the items: 0, 1, 0 becomes 0, 0, 1, 0. They were copied
  // first because writing row + 1 directly would overwrite a value still to be moved, and clearing
  // them leaves the new row 0 without stretch.
  for (int row = 0; row < rows; ++row) grid->setRowStretch(row, 0);
  for (int row = 0; row < rows; ++row) grid->setRowStretch(row + 1, stretches[size_t(row)]);
  // The list was filled backwards, so walking it in reverse puts the items back in their first
  // order. addItem returns their ownership to the grid.
  for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
    grid->addItem(it->item, it->row + 1, it->column, it->rowSpan, it->columnSpan);
  }
  auto* label = new QLabel(message, &dialog);
  label->setObjectName(QStringLiteral("panelMessage"));
  label->setWordWrap(true);
  grid->addWidget(label, 0, 0, 1, std::max(1, grid->columnCount()));
}

// Room around and between the panel's parts, and a size at which every text and the file list
// fit without crowding.
void giveRoom(QFileDialog& dialog) {
  if (QLayout* layout = dialog.layout()) {
    layout->setContentsMargins(kFilePanelMargin, kFilePanelMargin, kFilePanelMargin, kFilePanelMargin);
    layout->setSpacing(kFilePanelSpacing);
    // The least size follows the texts as they are laid out when the panel shows.
    layout->setSizeConstraint(QLayout::SetMinimumSize);
  }
  // Each dimension takes the larger value: a hint of 600 by 500 gives 720 by 500.
  dialog.resize(dialog.sizeHint().expandedTo(kFilePanelMinimumSize));
  // The file list's size, kind and date columns as wide as what they show ("PDF document" is
  // wider than the width the dialog gives the kind by itself); the name takes the rest.
  if (auto* list = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
    QHeaderView* header = list->header();
    // Otherwise the last column would be stretched as well and compete with the name for the free
    // width.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Must follow the call above, which sets the mode of every column, including this one.
    header->setSectionResizeMode(0, QHeaderView::Stretch);
  }
}

std::unique_ptr<QFileDialog> makeOpenDialog(const OpenPanelRequest& request, QWidget* parent) {
  auto dialog = std::make_unique<PanelDialog>(parent, request);
  dialog->setObjectName(QStringLiteral("openPanel"));
  // The grid and the tree view that showMessage and giveRoom adjust belong to Qt's own dialog; a
  // native one would not show those changes.
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setWindowTitle(request.title);
  if (!request.prompt.isEmpty()) dialog->setLabelText(QFileDialog::Accept, request.prompt);
  // The public functions have already filled in a directory; the home folder covers a direct call
  // without one.
  dialog->setDirectory(request.directory.isEmpty() ? QDir::homePath() : request.directory);
  if (request.canChooseDirectories && !request.canChooseFiles) {
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
  } else {
    dialog->setFileMode(request.allowsMultipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  // ReadOnly takes away more than the new folder button: renaming and deleting in the file list
  // are off too.
  dialog->setOption(QFileDialog::ReadOnly, !request.canCreateDirectories);
  // Adds to the flags already set; Hidden alone would drop those that list files and folders.
  if (request.showsHiddenFiles) dialog->setFilter(dialog->filter() | QDir::Hidden);
  if (const QString filter = nameFilter(request.allowedExtensions); !filter.isEmpty()) dialog->setNameFilter(filter);
  showMessage(*dialog, request.message);
  // Comes after showMessage so that the size hint includes the message.
  giveRoom(*dialog);
  return dialog;
}

std::unique_ptr<QFileDialog> makeSaveDialog(const SavePanelRequest& request, QWidget* parent) {
  auto dialog = std::make_unique<QFileDialog>(parent);
  dialog->setObjectName(QStringLiteral("savePanel"));
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setWindowTitle(request.title);
  if (!request.prompt.isEmpty()) dialog->setLabelText(QFileDialog::Accept, request.prompt);
  dialog->setDirectory(request.directory.isEmpty() ? QDir::homePath() : request.directory);
  dialog->setOption(QFileDialog::ReadOnly, !request.canCreateDirectories);
  if (const QString filter = nameFilter(request.allowedExtensions); !filter.isEmpty()) dialog->setNameFilter(filter);
  if (!request.nameFieldValue.isEmpty()) dialog->selectFile(request.nameFieldValue);
  showMessage(*dialog, request.message);
  giveRoom(*dialog);
  return dialog;
}

QStringList chosenPaths(const QFileDialog& dialog, const OpenPanelRequest& request) {
  QStringList out;
  for (const QString& path : dialog.selectedFiles()) {
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (panelAccepts(request, absolute)) out << absolute;
  }
  // The cut comes after the filtering, so the path kept is the first acceptable one, not merely
  // the first selected.
  if (!request.allowsMultipleSelection && out.size() > 1) out = out.mid(0, 1);
  return out;
}

// Unlike chosenPaths, this does not look at the disk, since a save panel usually names a new file.
std::optional<QString> chosenPath(const QFileDialog& dialog) {
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty() || files.constFirst().isEmpty()) return std::nullopt;
  return QFileInfo(files.constFirst()).absoluteFilePath();
}

}  // namespace

bool isPanelFile(const QString& path) {
  const QFileInfo info(path);
  return info.isFile() || isRtfdFolder(info);
}

bool panelAccepts(const OpenPanelRequest& request, const QString& path) {
  const QFileInfo info(path);
  if (!info.exists()) return false;
  // Tested before isDir(), since a ".rtfd" folder is both. It therefore needs canChooseFiles even
  // when directories are allowed, and its extension must be permitted: a list with just "rtf"
  // refuses it. Ordinary folders skip the extension check.
  if (isPanelFile(path)) return request.canChooseFiles && extensionAllowed(request.allowedExtensions, path);
  return info.isDir() && request.canChooseDirectories;
}

QString panelStartingFolder(const QString& folderKey) {
  if (!folderKey.isEmpty()) {
    const QString kept = UserDefaults::standard().string(folderKey).value_or(QString());
    // A kept folder that has vanished is passed over but not erased, so it is used again once it
    // is back, for example on a drive plugged in later.
    if (!kept.isEmpty() && QFileInfo(kept).isDir()) return kept;
  }
  return QDir::homePath();
}

QStringList runOpenPanel(const OpenPanelRequest& request, QWidget* parent) {
  const QStringList paths = ModalRunner::current().runOpenPanel(startingWhereItShould(request), parent);
  keepOpenPanelFolder(request, paths);
  return paths;
}

std::optional<QString> runSavePanel(const SavePanelRequest& request, QWidget* parent) {
  const std::optional<QString> path = ModalRunner::current().runSavePanel(startingWhereItShould(request), parent);
  keepSavePanelFolder(request, path);
  return path;
}

void beginOpenPanelSheet(const OpenPanelRequest& request, QWidget* window,
                         std::function<void(const QStringList&)> completion) {
  // The callback holds its own copy of the request, because the user may answer after the caller's
  // has gone. The folder is recorded before the completion runs, so a completion that opens
  // another panel of the same kind already starts there.
  ModalRunner::current().beginOpenPanelSheet(
      startingWhereItShould(request), window, [request, completion = std::move(completion)](const QStringList& paths) {
        keepOpenPanelFolder(request, paths);
        if (completion) completion(paths);
      });
}

void beginSavePanelSheet(const SavePanelRequest& request, QWidget* window,
                         std::function<void(const std::optional<QString>&)> completion) {
  ModalRunner::current().beginSavePanelSheet(
      startingWhereItShould(request), window,
      [request, completion = std::move(completion)](const std::optional<QString>& path) {
        keepSavePanelFolder(request, path);
        if (completion) completion(path);
      });
}

namespace detail {

QStringList execOpenPanel(const OpenPanelRequest& request, QWidget* parent) {
  // The dialog lives until the return, so the selection is read before it is destroyed.
  auto dialog = makeOpenDialog(request, parent);
  if (dialog->exec() != QDialog::Accepted) return {};
  return chosenPaths(*dialog, request);
}

std::optional<QString> execSavePanel(const SavePanelRequest& request, QWidget* parent) {
  auto dialog = makeSaveDialog(request, parent);
  if (dialog->exec() != QDialog::Accepted) return std::nullopt;
  return chosenPath(*dialog);
}

void openPanelSheet(const OpenPanelRequest& request, QWidget* window,
                    std::function<void(const QStringList&)> completion) {
  // The sheet outlives this call, so the unique_ptr gives it up; from then on the finished handler
  // disposes of it, or the parent window if that goes first.
  QFileDialog* dialog = makeOpenDialog(request, window).release();
  dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  // finished comes for accepting and cancelling alike, so the completion hears of a cancel as an
  // empty list. The paths are read first, and deleteLater is used because the dialog is still
  // emitting this signal and must not be deleted inside it.
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, request, completion = std::move(completion)](int code) {
    const QStringList paths = code == QDialog::Accepted ? chosenPaths(*dialog, request) : QStringList();
    dialog->deleteLater();
    if (completion) completion(paths);
  });
  dialog->open();
}

void savePanelSheet(const SavePanelRequest& request, QWidget* window,
                    std::function<void(const std::optional<QString>&)> completion) {
  QFileDialog* dialog = makeSaveDialog(request, window).release();
  dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, completion = std::move(completion)](int code) {
    // Cancelling gives nullopt, which keeps savePanelSheet's caller from recording a folder.
    const std::optional<QString> path = code == QDialog::Accepted ? chosenPath(*dialog) : std::nullopt;
    dialog->deleteLater();
    if (completion) completion(path);
  });
  dialog->open();
}

}  // namespace detail

}  // namespace brimwald
