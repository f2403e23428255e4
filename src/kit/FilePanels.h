#pragma once
// Open and save panels: the requests the windows make and Qt's own QFileDialog behind them.
//
// Callers do not show a QFileDialog themselves: they call runOpenPanel / runSavePanel (or the
// sheet forms), which go through ModalRunner::current(), so that tests answer the panels with
// ScriptedModalRunner instead of a blocking dialog.
//
// A folder whose name ends in ".rtfd" (a rich text document with its attachments) counts as a
// file: the open panel returns it as chosen instead of opening it, and it is never offered as a
// place to browse into when files are wanted.
//
// Where a panel starts: the request's directory when it names one; else, for a request with a
// folderKey, the folder last used with that kind of panel, kept as a string in the user defaults
// (UserDefaults::standard()) under that key, while it is still a folder; else the user's home
// folder, never the folder the application was started from. The folder used is the one that
// held the chosen file (open and save panels), or the chosen folder itself (open panels that
// choose folders); a cancelled panel leaves the kept folder alone.
//
// Threads: main thread only. Callers: import and export of notes, the attachment viewer's
// "save a copy", the migration's choice of the old database folder.

#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QWidget;

namespace brimwald {

// The user-defaults keys of the folders last used, one per kind of panel.
namespace FilePanelFolderKeys {
inline constexpr const char* attachFiles = "AttachFilesPanelFolder";
inline constexpr const char* importFiles = "ImportFilesPanelFolder";
inline constexpr const char* exportNotes = "ExportNotesPanelFolder";
inline constexpr const char* saveAttachment = "SaveAttachmentPanelFolder";
inline constexpr const char* migration = "MigrationPanelFolder";
}  // namespace FilePanelFolderKeys

// The panels' room: margins around and spacing between their parts, and the size they start
// from (larger when their texts need it; they never get smaller than their texts).
inline constexpr int kFilePanelMargin = 16;
inline constexpr int kFilePanelSpacing = 10;
inline constexpr QSize kFilePanelMinimumSize{720, 460};

struct OpenPanelRequest {
  QString title;
  QString message;                 // shown above the file list
  QString prompt;                  // the title of the accept button ("Open" when empty)
  QString directory;               // where the panel starts; empty: the last place or home
  QString folderKey;               // the kind of panel: where its last folder is kept (above)
  bool canChooseFiles = true;
  bool canChooseDirectories = false;
  bool allowsMultipleSelection = false;
  bool canCreateDirectories = false;
  bool showsHiddenFiles = false;
  QStringList allowedExtensions;   // without dots ("rtf", "rtfd"); empty: any file
};

struct SavePanelRequest {
  QString title;
  QString message;
  QString prompt;                  // "Save" when empty
  QString directory;               // as for the open panel
  QString folderKey;
  QString nameFieldValue;          // the proposed file name
  bool canCreateDirectories = true;
  QStringList allowedExtensions;   // empty: any name
};

// Runs the open panel application-modal; the chosen absolute paths, empty when cancelled.
QStringList runOpenPanel(const OpenPanelRequest& request, QWidget* parent = nullptr);
// Runs the save panel application-modal; the chosen absolute path, nothing when cancelled.
std::optional<QString> runSavePanel(const SavePanelRequest& request, QWidget* parent = nullptr);
// Window-modal forms: the completion runs on the main thread once the user has answered.
void beginOpenPanelSheet(const OpenPanelRequest& request, QWidget* window,
                         std::function<void(const QStringList& paths)> completion);
void beginSavePanelSheet(const SavePanelRequest& request, QWidget* window,
                         std::function<void(const std::optional<QString>& path)> completion);

// Whether a path counts as a file for the panels: a regular file, or a folder named "*.rtfd".
bool isPanelFile(const QString& path);
// The folder a panel of this kind starts in when its request names none (see above).
QString panelStartingFolder(const QString& folderKey);
// Whether a chosen path is acceptable for the request (kind and extension).
bool panelAccepts(const OpenPanelRequest& request, const QString& path);

namespace detail {
// The QFileDialog implementations that QtModalRunner uses.
QStringList execOpenPanel(const OpenPanelRequest& request, QWidget* parent);
std::optional<QString> execSavePanel(const SavePanelRequest& request, QWidget* parent);
void openPanelSheet(const OpenPanelRequest& request, QWidget* window,
                    std::function<void(const QStringList&)> completion);
void savePanelSheet(const SavePanelRequest& request, QWidget* window,
                    std::function<void(const std::optional<QString>&)> completion);
}  // namespace detail

}  // namespace brimwald
