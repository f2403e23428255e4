#pragma once
// The Help menu's commands and the other small application-wide commands the shell hands on:
// the online user guide, the feedback e-mail, the two debug-log file commands, printing, page
// set-up and the manual update check. (The debug-log switch itself is AppDelegate's.)
//
// Log-file commands (Help > Debug): tag 0 sends the newest "Brimwald yyyy-MM-dd.log" of the
// log folder by e-mail ("Debug Log (Brimwald Linux)"); any other tag shows the log folder in
// the file browser. Without a log file, an alert says how to switch the log on.
//
// Main thread only.

#include <QString>
#include <QVariant>

namespace brimwald {

class AppDelegate;
class DebugLog;

namespace HelpCommands {

// Opens the user guide in the browser; nothing when the build's address is not an https one.
void showHelp();
// The feedback e-mail to the support mailbox.
void sendFeedback();
// The log-file commands; log: null for DebugLog::shared().
void debugFileAction(int tag, const DebugLog* log = nullptr);

// Runs one of the commands above, printing, page set-up or the manual update check; false
// for any other command.
bool perform(AppDelegate& app, const QString& command, const QVariant& argument);

}  // namespace HelpCommands
}  // namespace brimwald
