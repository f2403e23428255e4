// Text helpers and window helpers: counts, first lines, titles, file names, sizes, identifiers.
#include "kit/NotificationManager.h"
#include "kit/TextHelpers.h"
#include "kit/WindowHelpers.h"

#include "foundation/MainQueue.h"
#include "foundation/ManualMainQueue.h"

#include <QObject>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace brimwald;

// Runs the text and window helpers mostly over tables of input and expected output, then tests
// NotificationManager against the default notification center. That center is shared by the whole
// process, so these tests post names of their own, and the first compares the observer count with
// the one it started from. Tests that start threads join them before the locals captured by the
// handlers go away. The last test replaces the main queue's instance and has to put the previous
// one back at its end.
TEST(TextStatistics, CountsWordsCharactersAndParagraphs) {
  struct Case {
    QString text;
    TextStatistics expected;
  };
  // Line breaks are not counted as characters, but blank lines between text count as paragraphs:
  // four letters parted by three double breaks give 4 characters and 7 paragraphs. A break at the
  // end adds no paragraph, and text made only of breaks has none.
  const std::vector<Case> cases = {
      {"", {0, 0, 0}},
      {"\n\n", {0, 0, 0}},
      {"\r\n\r", {0, 0, 0}},
      {"hello world", {2, 11, 1}},
      {"a\n\nb\n\nc\n\nd", {4, 4, 7}},
      {"one\r\ntwo\n", {2, 6, 2}},
      {"Hello, world! It's fine.", {4, 24, 1}},
      {QString::fromUtf8("caf\u00e9 e\u0301t\u00e9 \U0001F600"), {2, 10, 1}},  // a combining accent and an emoji are one character each
      {QString::fromUtf8("\u00a0x"), {1, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    const TextStatistics s = textStatistics(c.text);
    EXPECT_EQ(s.words, c.expected.words);
    EXPECT_EQ(s.characters, c.expected.characters);
    EXPECT_EQ(s.paragraphs, c.expected.paragraphs);
  }
}

TEST(TextHelpers, FirstLineOfString) {
  // Blank lines at the start are skipped and so is the indent of the first real line, while the
  // spaces after it stay: "Title  " keeps both.
  const std::vector<std::pair<QString, QString>> cases = {
      {"", ""},
      {" \t\n\r\n ", ""},
      {"\n\n  Title  \nbody", "Title  "},
      {"single", "single"},
      {"a\r\nb", "a"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(firstLineOfString(text), expected) << text.toStdString();
}

TEST(TextHelpers, ADateWithItsTimeIsTheFullDateAtTheShortTime) {
  const struct {
    QLocale locale;
    const char* date;
    const char* text;  // 10 December 2026, 21:05
  } cases[] = {
      {QLocale(QLocale::English, QLocale::UnitedStates), "dddd, MMMM d, yyyy", "Thursday, December 10, 2026 at 9:05 PM"},
      {QLocale(QLocale::English, QLocale::UnitedKingdom), "dddd, d MMMM yyyy", "Thursday, 10 December 2026 at 21:05"},
      {QLocale(QLocale::German, QLocale::Germany), "dddd, d. MMMM yyyy", "Donnerstag, 10. Dezember 2026 at 21:05"},
  };
  // An evening hour tells the clocks apart: 21:05 reads 9:05 PM in the American format and stays
  // 21:05 in the other two. The joining "at" is the same in every locale, German included.
  const QDateTime when(QDate(2026, 12, 10), QTime(21, 5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale.name().toStdString());
    EXPECT_EQ(fullDateFormat(c.locale), QString::fromUtf8(c.date));
    // The joining words are quoted: the "a" of "at" is no field of the format.
    EXPECT_EQ(dateTimeDisplayFormat(c.locale),
              QString::fromUtf8(c.date) + "' at '" + c.locale.timeFormat(QLocale::ShortFormat));
    EXPECT_EQ(displayedDateTime(when, c.locale), QString::fromUtf8(c.text));
  }
  EXPECT_EQ(dateAtTime("Today", "9:05 AM"), "Today at 9:05 AM");
}

TEST(TextHelpers, ApplicationNameFallsBackToTheName) {
  // The test main names the application but gives it no display name of its own.
  EXPECT_EQ(applicationName(), "BrimwaldTests");
}

TEST(TextHelpers, SortByDescriptorsUsesTheFirstThatDecides) {
  struct Item {
    int group;
    QString name;
  };
  std::vector<Item> items = {{2, "b"}, {1, "z"}, {2, "a"}, {1, "y"}};
  // Each comparator returns a negative, zero or positive number, and zero passes the decision to
  // the next one. Group 1 therefore comes first with y before z, then group 2 with a before b.
  sortByDescriptors<Item>(items, {[](const Item& a, const Item& b) { return a.group - b.group; },
                                  [](const Item& a, const Item& b) { return a.name.compare(b.name); }});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].name, "y");
  EXPECT_EQ(items[1].name, "z");
  EXPECT_EQ(items[2].name, "a");
  EXPECT_EQ(items[3].name, "b");
}

TEST(WindowHelpers, TitleFromFirstLine) {
  const QString letters300(300, u'x');
  struct Case {
    QString text;
    QString expected;
  };
  // Unlike firstLineOfString, a blank first line gives an empty title instead of the next line's
  // text. Outer whitespace is trimmed, a tab inside becomes a space, and 300 letters are cut to
  // 257.
  const std::vector<Case> cases = {
      {"", ""},
      {letters300, QString(257, u'x')},
      {"\nsecond line", ""},
      {"   word\t", "word"},
      {"\t\t", ""},
      {"a\tb\r\nc", "a b"},
      {QString(1500, u' ') + "late", ""},  // only the first 1024 characters are looked at
  };
  for (const auto& c : cases) {
    EXPECT_EQ(titleFromFirstLine(AttributedString(c.text)), c.expected) << c.text.left(20).toStdString();
  }
  // A cut in the middle of an emoji drops its first half instead of keeping a broken character.
  const QString emojiAtCut = QString(256, u'x') + QString::fromUtf8("\U0001F600");
  // The emoji takes two UTF-16 units, at 256 and 257. A cut after 257 units would keep only the
  // first of them, so it is dropped and 256 letters remain.
  EXPECT_EQ(titleFromFirstLine(emojiAtCut), QString(256, u'x'));
}

TEST(WindowHelpers, SanitizedFilename) {
  // Each replaced character gives one dash, so the seven in the third case give seven dashes.
  // Colons, emoji and outer spaces are left alone.
  const std::vector<std::pair<QString, QString>> cases = {
      {"", ""},
      {"a/b?c", "a-b-c"},
      {"\\%*|\"<>", "-------"},
      {QString::fromUtf8("Notes: 12:30 \U0001F600 ok"), QString::fromUtf8("Notes: 12:30 \U0001F600 ok")},
      {QString::fromUtf8("x/\u0301y"), QString::fromUtf8("x/\u0301y")},  // slash with a combining mark stays
      {"  spaced  ", "  spaced  "},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(sanitizedFilename(name), expected) << name.toStdString();
}

TEST(WindowHelpers, DefaultSizesAndIdentifiers) {
  // Three quarters of the screen in each direction: 1440 gives 1080 and 877 gives 657.75.
  EXPECT_EQ(defaultViewerWindowSize(QSizeF(1440, 877)), QSizeF(1080, 657.75));
  // Three tenths of this screen would be 432 by 263.1, below the minimum of 500 by 300, so the
  // minimum wins. On the larger screen below, the same share gives 768 by 432 and is used as it
  // is.
  EXPECT_EQ(defaultNoteWindowSize(QSizeF(1440, 877)), QSizeF(500, 300));
  EXPECT_EQ(defaultNoteWindowSize(QSizeF(2560, 1440)), QSizeF(768, 432));
  EXPECT_EQ(defaultViewerWindowSize(QSizeF()), QSizeF(800, 500));
  // Without an argument the result depends on the machine running the test, so only the minimum
  // can be checked.
  const QSizeF onScreen = defaultViewerWindowSize();
  EXPECT_GE(onScreen.width(), 800);
  EXPECT_GE(onScreen.height(), 500);

  EXPECT_EQ(noteIdentifierFromWindowIdentifier("NoteWindow:Note-1234"), "Note-1234");
  EXPECT_EQ(noteIdentifierFromWindowIdentifier("ViewerWindow:ABCD"), "");
  // A bare prefix gives the same empty answer as an identifier of another kind.
  EXPECT_EQ(noteIdentifierFromWindowIdentifier("NoteWindow:"), "");
}

TEST(NotificationManager, DroppingItRemovesEveryObserver) {
  auto& center = NotificationCenter::defaultCenter();
  // Other code in the process may already be observing, so later counts are taken relative to this
  // one.
  const int before = center.observerCount();
  int calls = 0;
  int sender = 0;
  {
    NotificationManager manager;
    manager.observe("KitTest_A", [&calls](const Notification&) { ++calls; });
    manager.observe("KitTest_B", [&calls](const Notification&) { ++calls; });
    manager.observe("KitTest_A", &sender, [&calls](const Notification&) { calls += 10; });
    center.post("KitTest_A", &sender);
    center.post("KitTest_A");
    // The post with the sender reaches both observers of KitTest_A, 1 + 10. The one without a
    // sender reaches only the unfiltered observer, which makes 12.
    EXPECT_EQ(calls, 12);
    EXPECT_EQ(center.observerCount(), before + 3);
  }
  center.post("KitTest_A", &sender);
  center.post("KitTest_B");
  EXPECT_EQ(calls, 12);
  EXPECT_EQ(center.observerCount(), before);

  NotificationManager manager;
  manager.observe("KitTest_A", [&calls](const Notification&) { ++calls; });
  manager.removeAllObservers();
  // A second removal finds nothing left and must do no harm.
  manager.removeAllObservers();
  center.post("KitTest_A");
  EXPECT_EQ(calls, 12);
  EXPECT_EQ(manager.observerCount(), 0);
}

TEST(NotificationManager, RemovalWaitsForAHandlerRunningOnAnotherThread) {
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto manager = std::make_unique<NotificationManager>();
  // Holds the posting thread inside the handler until release is set. finished is written last, so
  // it is true only after the handler has run through.
  manager->observe("KitTest_Slow", [&](const Notification&) {
    inside = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread poster([] { NotificationCenter::defaultCenter().post("KitTest_Slow"); });
  while (!inside) std::this_thread::yield();
  // This thread is about to block in reset(), so another one has to set release; otherwise the
  // handler and the removal would wait for each other forever.
  std::thread releaser([&] {
    std::this_thread::yield();
    release = true;
  });
  manager.reset();  // returns only once the running handler is done
  EXPECT_TRUE(finished);
  poster.join();
  releaser.join();
}

TEST(NotificationManager, MainQueueObserversNeverRunOnTheSavingThread) {
  auto clock = std::make_shared<ManualClock>();
  auto queue = std::make_shared<ManualMainQueue>(clock);
  // Kept so that the last line can put it back; tests that run later use the same global instance.
  auto previous = MainQueue::setInstance(queue);
  queue->runPending();  // this thread is the queue's
  QObject owner;
  std::vector<std::thread::id> threads;
  auto manager = std::make_unique<NotificationManager>();
  manager->observeOnMainQueue("KitTest_Saved", &owner, [&threads](const Notification& n) {
    EXPECT_EQ(n.userInfo.value("NoteIdentifiers").toStringList(), QStringList{"Note-1"});
    threads.push_back(std::this_thread::get_id());
  });
  const QVariantMap info{{"NoteIdentifiers", QStringList{"Note-1"}}};
  std::thread saver([&info] { NotificationCenter::defaultCenter().post("KitTest_Saved", nullptr, info); });
  saver.join();
  // The saver has ended and nothing has been delivered: a post from another thread is only queued
  // until runPending().
  EXPECT_TRUE(threads.empty());
  queue->runPending();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0], std::this_thread::get_id());
  NotificationCenter::defaultCenter().post("KitTest_Saved", nullptr, info);  // on the main thread: at once
  EXPECT_EQ(threads.size(), 2u);

  // Queued, then the observers go: the queued delivery does nothing.
  std::thread late([&info] { NotificationCenter::defaultCenter().post("KitTest_Saved", nullptr, info); });
  late.join();
  manager.reset();
  queue->runPending();
  // The two deliveries are the queued one and the immediate one. The late post was already waiting
  // when the manager went, and it adds none.
  EXPECT_EQ(threads.size(), 2u);
  MainQueue::setInstance(previous);
}
