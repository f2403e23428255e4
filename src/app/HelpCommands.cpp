/*
 * Maps command names to calls: perform() compares the name with the AppCommands constants and runs
 * the match. The functions keep no state and hand the real work to the desktop, printing and
 * update code; only the alert about a missing log is put together here.
 */
#include "app/HelpCommands.h"

#include "app/AppDelegate.h"
#include "app/DesktopServices.h"
#include "app/ShellPrinting.h"
#include "app/UpdateCheck.h"
#include "foundation/DebugLog.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"

namespace brimwald::HelpCommands {

namespace {

// The English wording is both key and fallback text, so rewording a message also changes the key
// its translations are found under.
QString text(const char* english) {
  const QString source = QString::fromUtf8(english);
  return L({}, source, source);
}

void showNoLogAlert(const char* message, const char* information) {
  Alert alert;
  alert.message = text(message);
  alert.informative = text(information);
  alert.buttons = {text("OK")};
  ModalRunner::current().runAlert(alert);
}

}  // namespace

void showHelp() { openWebAddressOrShowIt(userGuideAddress(), text("Could Not Open Help")); }

void sendFeedback() { sendFeedbackEmail(); }

// The newest log is looked up before the tag matters: without one, even the folder command ends in
// an alert and opens nothing.
void debugFileAction(int tag, const DebugLog* log) {
  const DebugLog& source = log ? *log : DebugLog::shared();
  const std::optional<QString> latest = source.latestLogFilePath();
  if (!latest) {
    if (tag == 0) {
      showNoLogAlert("No log file found.", "Select Help > Debug > Enable Log File, then quit and restart the app.");
    } else {
      showNoLogAlert("No log files found.", "To start recording a debug log, select Help > Debug > Enable Log File.");
    }
    return;
  }
  if (tag == 0) {
    sendEmailWithSubject(QString::fromLatin1(kDebugLogSubject), *latest);
  } else {
    openLocalFolder(source.logsFolderPath());
  }
}

// True means the command was recognised, not that it succeeded; a debug command that ends in the
// alert still returns true. A missing argument counts as tag 0, so it e-mails the log.
bool perform(AppDelegate& app, const QString& command, const QVariant& argument) {
  if (command == QLatin1String(AppCommands::showHelp)) showHelp();
  else if (command == QLatin1String(AppCommands::sendFeedback)) sendFeedback();
  else if (command == QLatin1String(AppCommands::debugFile)) debugFileAction(argument.isValid() ? argument.toInt() : 0);
  else if (command == QLatin1String(AppCommands::print)) ShellPrinting::printAction(app);
  else if (command == QLatin1String(AppCommands::printInfo)) ShellPrinting::printInfoAction(app);
  else if (command == QLatin1String(AppCommands::checkForUpdates)) Updater::shared().checkForUpdates(true);
  else return false;
  return true;
}

}  // namespace brimwald::HelpCommands
