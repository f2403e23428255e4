/*
 * Exercises the debug log through what it leaves on disk: file names, exact bytes, pruning of old
 * days, and recovery when a file or folder is missing. Most tests build a log on the fixture's
 * manual clock, lay out older files first, write lines, then compare the folder listing and
 * contents. Pruning shows up with the first line of a day, so the older files must exist before
 * that line is written. The test of the free function debugLog goes through the process-wide
 * shared log and switch instead, and has to leave both off and closed.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "foundation/DebugLog.h"
#include "foundation/Paths.h"
#include "foundation/ManualClock.h"
#include "support/TestEnvironment.h"

using namespace brimwald;

namespace {

// A file that cannot be opened gives empty bytes, so a missing file fails a comparison with
// expected text but looks the same as an empty one.
QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The parent folder must already exist. A failed ASSERT leaves only this helper, so the calling
// test runs on. An existing file is overwritten.
void writeFile(const QString& path, const QByteArray& bytes = "old\n") {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  file.write(bytes);
}

QDateTime localMoment(int y, int m, int d, int hh, int mm, int ss, int ms = 0) {
  return QDateTime(QDate(y, m, d), QTime(hh, mm, ss, ms));
}

// A log on a manual clock, writing into the XDG state folder of a throw-away environment.
class DebugLogTest : public ::testing::Test {
 protected:
  QString logs() const { return Paths::logsFolder(); }
  QString logPath(const char* day) const { return logs() + "/Brimwald " + day + ".log"; }
  QStringList entries() const {
    // QDir::System also lists broken links and special files, so an unexpected entry of that kind
    // would show up in the comparisons.
    return QDir(logs()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden, QDir::Name);
  }

  test::ScopedXdgEnvironment xdg_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(localMoment(2018, 3, 7, 9, 5, 3, 42));
};

TEST_F(DebugLogTest, WritesTimeStampedUtf8LinesIntoTheDaysFile) {
  DebugLog log(clock_);
  log.writeLine("SYNC > PAUSE");
  log.writeLine(QString::fromUtf8("Zoë ✓ 日本"));
  clock_->advance(1);
  log.writeLine("two\nlines");
  EXPECT_EQ(entries(), QStringList{"Brimwald 2018-03-07.log"});
  // The embedded newline is written as it stands: one call gets one stamp, however many lines its
  // text spans. The log is still open here, so a line must reach the file without a close.
  EXPECT_EQ(readFile(logPath("2018-03-07")),
            QByteArray("[09:05:03.042]:\tSYNC > PAUSE\n") + QByteArray("[09:05:03.042]:\tZoë ✓ 日本\n") +
                "[09:05:03.043]:\ttwo\nlines\n");
  EXPECT_EQ(log.latestLogFilePath(), logPath("2018-03-07"));
}

TEST_F(DebugLogTest, DebugLogWritesNothingWhileOff) {
  ASSERT_FALSE(isDebugLoggingEnabled());  // off when the process starts
  debugLog("hidden");
  // While off, not even the folder is created.
  EXPECT_FALSE(QDir(Paths::stateHome() + "/Brimwald").exists());

  setDebugLoggingEnabled(true);
  debugLog("shown");
  setDebugLoggingEnabled(false);
  debugLog("hidden again");
  const auto latest = DebugLog::shared().latestLogFilePath();
  ASSERT_TRUE(latest.has_value());
  const QByteArray text = readFile(*latest);
  // Only the end of the text is compared, because the shared log is not given the fixture's clock
  // and its stamp is not known here.
  EXPECT_TRUE(text.endsWith("]:\tshown\n")) << text.toStdString();
  EXPECT_FALSE(text.contains("hidden"));
  // The shared log outlives this test, while its file lies in the test's throw-away environment.
  DebugLog::shared().closeLogFile();
}

TEST_F(DebugLogTest, NewDaysFileKeepsTheTwoNewestEarlierLogsAndNothingElseIsTouched) {
  QDir().mkpath(logs());
  for (const char* day : {"2018-03-02", "2018-03-03", "2018-03-04", "2018-03-05", "2018-03-06"}) {
    writeFile(logPath(day));
  }
  // Entries that are not log files: never deleted, never counted.
  writeFile(logs() + "/Brimwald notes.txt");
  writeFile(logs() + "/Brimwald 2018-03-01.log.bak");
  writeFile(logs() + "/other.log");
  QDir().mkpath(logs() + "/Brimwald 2017-01-01.log");  // a folder with a log file's name
  writeFile(logs() + "/Brimwald 2017-01-01.log/keep");
  QDir().mkpath(logs() + "/Brimwald");
  writeFile(logs() + "/Brimwald/Brimwald 2000-01-01.log");
  // The link carries a valid log name with a very old date, so treating it as a log file would
  // delete it or change the listing below.
  const QString outside = xdg_.root() + "/target.txt";
  writeFile(outside, "target");
  QFile::link(outside, logs() + "/Brimwald 2000-01-02.log");

  DebugLog log(clock_);
  log.writeLine("first of the day");

  EXPECT_EQ(log.logFiles(), (QStringList{"Brimwald 2018-03-05.log", "Brimwald 2018-03-06.log",
                                          "Brimwald 2018-03-07.log"}));
  EXPECT_EQ(entries(), (QStringList{"Brimwald", "Brimwald 2000-01-02.log", "Brimwald 2017-01-01.log",
                                    "Brimwald 2018-03-01.log.bak", "Brimwald 2018-03-05.log",
                                    "Brimwald 2018-03-06.log", "Brimwald 2018-03-07.log", "Brimwald notes.txt",
                                    "other.log"}));
  EXPECT_TRUE(QFile::exists(logs() + "/Brimwald 2017-01-01.log/keep"));
  EXPECT_TRUE(QFile::exists(logs() + "/Brimwald/Brimwald 2000-01-01.log"));
  EXPECT_EQ(readFile(outside), "target");
}

TEST_F(DebugLogTest, SecondLaunchOnTheSameDayAppendsAndDeletesNothing) {
  QDir().mkpath(logs());
  for (const char* day : {"2018-03-04", "2018-03-05", "2018-03-06"}) {
    writeFile(logPath(day));
  }
  writeFile(logPath("2018-03-07"), "[08:00:00.000]:\tearlier launch\n");
  {
    DebugLog log(clock_);
    log.writeLine("second launch");
  }
  // Three earlier logs plus today's. Pruning would have kept only two earlier ones, so 2018-03-04
  // surviving shows that an existing file for the day means no pruning.
  EXPECT_EQ(entries().size(), 4);
  EXPECT_EQ(readFile(logPath("2018-03-07")),
            QByteArray("[08:00:00.000]:\tearlier launch\n[09:05:03.042]:\tsecond launch\n"));
}

TEST_F(DebugLogTest, LatestLogFileIsTheNewestDayOrNothing) {
  DebugLog log(clock_);
  EXPECT_EQ(log.latestLogFilePath(), std::nullopt);
  QDir().mkpath(logs());
  writeFile(logPath("2018-02-28"));
  writeFile(logPath("2017-12-31"));
  // Sorts after every dated name, so picking the last name without checking for a date would
  // return this file.
  writeFile(logs() + "/Brimwald zzz.log");
  EXPECT_EQ(log.latestLogFilePath(), logPath("2018-02-28"));
}

TEST_F(DebugLogTest, LinesAreDroppedWhileTheFileCannotBeMadeAndTheNextLineRetries) {
  const QString blocker = xdg_.root() + "/blocker";
  writeFile(blocker);  // a file where the log folder's parent should be
  DebugLog log(clock_, [blocker] { return blocker + "/Logs"; });
  log.writeLine("lost");
  log.writeLine("lost too");
  EXPECT_EQ(log.latestLogFilePath(), std::nullopt);

  // With the blocker gone its path can become a folder. Only the new line is expected: dropped
  // lines are not kept for later.
  ASSERT_TRUE(QFile::remove(blocker));
  log.writeLine("kept");
  EXPECT_EQ(readFile(blocker + "/Logs/Brimwald 2018-03-07.log"), "[09:05:03.042]:\tkept\n");
}

TEST_F(DebugLogTest, FileDeletedUnderTheOpenHandleIsMadeAgain) {
  DebugLog log(clock_);
  log.writeLine("one");
  // On Linux an open handle outlives the removal of its file, so writing on through it would
  // succeed and the line would be lost.
  ASSERT_TRUE(QFile::remove(logPath("2018-03-07")));
  log.writeLine("two");
  EXPECT_EQ(readFile(logPath("2018-03-07")), "[09:05:03.042]:\ttwo\n");
}

// Several threads write while the clock crosses midnight: every line arrives once, whole,
// in the file of the day its time stamp belongs to, and each thread's lines stay in order.
TEST_F(DebugLogTest, ThreadsWritingAcrossMidnightLoseAndSplitNothing) {
  clock_->setNow(localMoment(2018, 3, 7, 23, 59, 59, 999));
  DebugLog log(clock_);
  constexpr int kThreads = 6;
  constexpr int kLines = 400;
  const QString padding(200, QLatin1Char('x'));  // long lines make torn writes visible
  std::atomic<int> written{0};
  std::atomic<bool> pastMidnight{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // The clock moves while the others are still writing; no thread may finish before it.
        while (i == kLines * 3 / 4 && !pastMidnight.load()) {
          std::this_thread::yield();
        }
        log.writeLine(QStringLiteral("t%1 #%2 %3").arg(t).arg(i).arg(padding));
        ++written;
      }
    });
  }
  // Waits for 1200 of 2400 lines. The threads can write 6 * 300 = 1800 before they all stop at the
  // gate, so this ends; a threshold above 1800 would hang the test.
  while (written.load() < kThreads * kLines / 2) {
    std::this_thread::yield();
  }
  clock_->setNow(localMoment(2018, 3, 8, 0, 0, 0, 1));
  // Set only after the clock has moved, so the last 100 lines of each thread must carry the new
  // day's stamp.
  pastMidnight = true;
  for (auto& thread : threads) {
    thread.join();
  }

  const QRegularExpression linePattern(QStringLiteral("^\\[(\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d)\\]:\\tt(\\d) #(\\d+) x{200}$"));
  std::map<int, std::vector<int>> sequences;
  int total = 0;
  const std::pair<const char*, const char*> days[] = {{"2018-03-07", "23:59:59.999"}, {"2018-03-08", "00:00:00.001"}};
  for (const auto& [day, stamp] : days) {
    SCOPED_TRACE(day);
    const QByteArray content = readFile(logPath(day));
    ASSERT_TRUE(content.endsWith('\n'));
    // The final newline is cut off first, or split would add an empty last line that fails the
    // pattern.
    const QStringList lines = QString::fromUtf8(content.chopped(1)).split('\n');
    EXPECT_GT(lines.size(), 0);
    for (const QString& line : lines) {
      const auto match = linePattern.match(line);
      ASSERT_TRUE(match.hasMatch()) << line.left(80).toStdString();
      EXPECT_EQ(match.captured(1), stamp);
      // The days are visited in order, so each sequence joins a thread's lines across midnight and
      // the check below covers the crossing too.
      sequences[match.captured(2).toInt()].push_back(match.captured(3).toInt());
      ++total;
    }
  }
  // Together with exactly 400 lines for each thread found, a total of 2400 also proves that no
  // thread is missing from the map.
  EXPECT_EQ(total, kThreads * kLines);
  for (const auto& [thread, seq] : sequences) {
    ASSERT_EQ(static_cast<int>(seq.size()), kLines) << "thread " << thread;
    for (int i = 0; i < kLines; ++i) {
      ASSERT_EQ(seq[i], i) << "thread " << thread;
    }
  }
}

TEST_F(DebugLogTest, FirstLineAfterMidnightPrunesForTheNewDay) {
  QDir().mkpath(logs());
  for (const char* day : {"2018-03-04", "2018-03-05", "2018-03-06"}) {
    writeFile(logPath(day));
  }
  clock_->setNow(localMoment(2018, 3, 7, 23, 59, 0));
  DebugLog log(clock_);
  log.writeLine("before");  // 2018-03-04 goes
  // The same log object stays in use: the earlier days are now 03-05, 03-06 and 03-07, and the two
  // newest stay.
  clock_->setNow(localMoment(2018, 3, 8, 0, 1, 0));
  log.writeLine("after");   // 2018-03-05 goes
  EXPECT_EQ(log.logFiles(), (QStringList{"Brimwald 2018-03-06.log", "Brimwald 2018-03-07.log",
                                          "Brimwald 2018-03-08.log"}));
  EXPECT_EQ(readFile(logPath("2018-03-07")), "[23:59:00.000]:\tbefore\n");
  EXPECT_EQ(readFile(logPath("2018-03-08")), "[00:01:00.000]:\tafter\n");
}

}  // namespace
