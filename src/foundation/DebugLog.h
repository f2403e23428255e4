#pragma once
// The optional daily debug log.
//
// While logging is on, debugLog(text) appends "[HH:mm:ss.SSS]:\t" + text + "\n" to the file
// "Brimwald yyyy-MM-dd.log" of the current local day in the Logs folder
// ($XDG_STATE_HOME/Brimwald/Logs). Opening a new day's file first deletes the oldest log
// files so that at most three remain. Logging is off when the process starts; the
// application sets the flag from the user default "DebugLoggingEnabled".
//
// Lines may come from any thread: each line is written whole, in the order the calls took
// the log's lock, and a day change never loses or splits a line. Failures (no folder, a
// file that cannot be created, a failed write) drop the line silently; the next line tries
// again.

#include <QDate>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/Clock.h"

namespace brimwald {

bool isDebugLoggingEnabled();
void setDebugLoggingEnabled(bool enabled);

// Writes one line through DebugLog::shared() when logging is on; otherwise does nothing
// (no folder or file is created).
void debugLog(const QString& text);

class DebugLog {
 public:
  static constexpr int kMaximumLogFiles = 3;

  // The process-wide log (system clock, Paths::logsFolder()). Never destroyed.
  static DebugLog& shared();

  // A log with its own clock and folder; `logsFolder` is asked for the folder on every line
  // (null: Paths::logsFolder()).
  explicit DebugLog(std::shared_ptr<const Clock> clock = nullptr,
                    std::function<QString()> logsFolder = nullptr);
  ~DebugLog();
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;

  // Appends one entry to the current day's file (opening it first when needed).
  // Does not look at isDebugLoggingEnabled(): callers that call it directly test the flag.
  void writeLine(const QString& text);
  // Opens, or creates, the file of the current day.
  void openLogFile();
  // Closes the open file; the next line opens it again.
  void closeLogFile();

  // The Logs folder, created when missing; empty when there is no folder to use.
  QString logsFolderPath() const;
  // The names of the log files directly in the Logs folder ("Brimwald yyyy-MM-dd.log",
  // regular files only), oldest first.
  QStringList logFiles() const;
  // The full path of the newest log file, if any.
  std::optional<QString> latestLogFilePath() const;
  // Deletes the oldest log files while at least `limit` remain. Only log files are touched:
  // other files and folders in the Logs folder are left alone.
  void pruneLogFiles(int limit);

  void setClock(std::shared_ptr<const Clock> clock);

  // Whether `name` is a log file name ("Brimwald 2018-03-07.log").
  static bool isLogFileName(const QString& name);
  // The log file name for `day`.
  static QString logFileName(const QDate& day);

 private:
  QString folderLocked() const;
  void openLocked(const QDate& day);
  void closeLocked();
  void pruneLocked(const QString& folder, int limit);
  bool handleUsableLocked(const QDate& day, const QString& folder) const;

  mutable std::mutex mutex_;
  std::shared_ptr<const Clock> clock_;
  std::function<QString()> logsFolder_;
  int fd_ = -1;
  QDate fileDate_;
  QString filePath_;
};

}  // namespace brimwald
