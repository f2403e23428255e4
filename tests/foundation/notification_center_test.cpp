/*
 * Checks a notification centre that calls its observers synchronously, on the thread that posts.
 * An observer is registered for a name, a sender or both, and lives as long as the token handed
 * back: resetting, replacing or destroying the token ends the registration. The later tests cover
 * what happens when registrations change while a post is under way, from inside a handler or from
 * another thread. There the rule is that once a removal has returned, the handler is neither
 * running nor called again, so its state may be torn down.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "foundation/NotificationCenter.h"

using namespace brimwald;
using namespace std::chrono_literals;

namespace {

const char* const kAdded = "NoteManager_NotesAdded";
const char* const kDeleted = "NoteManager_NotesDeleted";

TEST(NotificationCenter, DeliversByNameAndSenderInRegistrationOrder) {
  NotificationCenter center;
  int senderA = 0;
  int senderB = 0;
  std::vector<QString> calls;
  auto any = center.addObserver(kAdded, [&](const Notification& n) { calls.push_back("any:" + n.name); });
  auto fromA = center.addObserver(kAdded, &senderA, [&](const Notification&) { calls.push_back("fromA"); });
  // A null name matches every notification, whatever it is called.
  auto everything = center.addObserver(QString(), [&](const Notification& n) { calls.push_back("all:" + n.name); });
  // Giving nullptr as the sender is not the same as giving none: this observer hears only posts
  // made without a sender, while the first one hears posts from any sender.
  auto nullSender = center.addObserver(kAdded, nullptr, [&](const Notification&) { calls.push_back("nullSender"); });

  center.post(kAdded, &senderA);
  EXPECT_EQ(calls, (std::vector<QString>{"any:NoteManager_NotesAdded", "fromA", "all:NoteManager_NotesAdded"}));

  calls.clear();
  center.post(kAdded, &senderB);
  EXPECT_EQ(calls, (std::vector<QString>{"any:NoteManager_NotesAdded", "all:NoteManager_NotesAdded"}));

  calls.clear();
  center.post(kDeleted, &senderA);
  EXPECT_EQ(calls, (std::vector<QString>{"all:NoteManager_NotesDeleted"}));

  calls.clear();
  center.post(kAdded);
  EXPECT_EQ(calls, (std::vector<QString>{"any:NoteManager_NotesAdded", "all:NoteManager_NotesAdded", "nullSender"}));
}

TEST(NotificationCenter, DeliversUserInfoSynchronouslyOnThePostingThread) {
  NotificationCenter center;
  int sender = 0;
  std::thread::id handlerThread;
  QVariantMap received;
  const void* receivedObject = nullptr;
  // The handler writes these locals without a lock. That holds because it runs inside the poster
  // thread, which is joined before the main thread reads them.
  auto token = center.addObserver(kAdded, [&](const Notification& n) {
    handlerThread = std::this_thread::get_id();
    received = n.userInfo;
    receivedObject = n.object;
  });

  std::thread::id posterThread;
  std::thread poster([&] {
    posterThread = std::this_thread::get_id();
    center.post(kAdded, &sender, {{"ContextIdentifier", "editor-1"}, {"NoteIdentifiers", QStringList{"Note-A"}}});
    // Synchronous: the handler has run by the time post returns.
    EXPECT_EQ(received.value("ContextIdentifier").toString(), "editor-1");
  });
  poster.join();
  EXPECT_EQ(handlerThread, posterThread);
  EXPECT_EQ(receivedObject, &sender);
  EXPECT_EQ(received.value("NoteIdentifiers").toStringList(), QStringList{"Note-A"});
}

TEST(NotificationCenter, TokenUnregistersWhenResetDestroyedOrReplaced) {
  NotificationCenter center;
  int calls = 0;
  auto count = [&](const Notification&) { ++calls; };
  {
    auto scoped = center.addObserver(kAdded, count);
    EXPECT_EQ(center.observerCount(), 1);
  }
  EXPECT_EQ(center.observerCount(), 0);

  ObserverToken token = center.addObserver(kAdded, count);
  // The registration moves along with the token: the old token turns inactive, yet the next post
  // is still counted once.
  ObserverToken moved = std::move(token);
  EXPECT_FALSE(token.isActive());
  center.post(kAdded);
  EXPECT_EQ(calls, 1);

  moved = center.addObserver(kDeleted, count);  // replaces (and unregisters) the first
  center.post(kAdded);
  EXPECT_EQ(calls, 1);
  center.post(kDeleted);
  EXPECT_EQ(calls, 2);

  moved.reset();
  // A second reset of the same token must do nothing.
  moved.reset();
  center.post(kDeleted);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(center.observerCount(), 0);
}

TEST(NotificationCenter, TokenMayOutliveItsCenter) {
  // Declared outside the block so that the centre is destroyed first, while the token still holds
  // its registration.
  ObserverToken token;
  {
    NotificationCenter center;
    token = center.addObserver(kAdded, [](const Notification&) {});
  }
  token.reset();  // must not touch the destroyed centre
  SUCCEED();
}

TEST(NotificationCenter, ChangesDuringAPostApplyToLaterPostsAndRemovalIsImmediate) {
  NotificationCenter center;
  std::vector<QString> calls;
  ObserverToken second;
  ObserverToken added;
  auto first = center.addObserver(kAdded, [&](const Notification&) {
    calls.push_back("first");
    second.reset();  // removed before its turn in this very post
    // Without this check each post would register one more observer. In the first post "added"
    // comes too late to be called; in the second it is already active and runs after "first".
    if (!added.isActive()) {
      added = center.addObserver(kAdded, [&](const Notification&) { calls.push_back("added"); });
    }
  });
  second = center.addObserver(kAdded, [&](const Notification&) { calls.push_back("second"); });

  center.post(kAdded);
  EXPECT_EQ(calls, (std::vector<QString>{"first"}));
  calls.clear();
  center.post(kAdded);
  EXPECT_EQ(calls, (std::vector<QString>{"first", "added"}));
}

TEST(NotificationCenter, ObserverMayRemoveItselfFromItsOwnHandler) {
  NotificationCenter center;
  int calls = 0;
  // Declared before the registration because the handler refers to the token by reference and
  // resets it.
  ObserverToken token;
  token = center.addObserver(kAdded, [&](const Notification&) {
    ++calls;
    token.reset();  // must not wait for itself
  });
  center.post(kAdded);
  center.post(kAdded);
  EXPECT_EQ(calls, 1);
}

TEST(NotificationCenter, RemovalWaitsForTheHandlerRunningOnAnotherThread) {
  NotificationCenter center;
  // Two signals fix the order of events: "entered" tells the test that the handler is running, and
  // "release" lets it finish. A promise can be set only once, so this handler must run for a
  // single post.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> handlerDone{false};
  auto token = center.addObserver(kAdded, [&](const Notification&) {
    entered.set_value();
    released.wait();
    handlerDone = true;
  });

  std::thread poster([&] { center.post(kAdded); });
  entered.get_future().wait();

  std::atomic<bool> removalReturned{false};
  std::thread remover([&] {
    token.reset();
    removalReturned = true;
    // By the time removal returns, the handler has finished.
    EXPECT_TRUE(handlerDone.load());
  });
  // Gives the remover time to reach the reset while the handler is still held. If that thread
  // starts late the check below passes all the same, so a slow machine cannot make it fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(removalReturned.load());
  // Has to come before the joins: the handler waits for it, and the remover waits for the handler.
  release.set_value();
  remover.join();
  poster.join();
  EXPECT_TRUE(removalReturned.load());
}

// Posters on worker threads while the main thread keeps adding and removing observers.
// Each observer's state is torn down right after its token goes: a call after removal
// would see the torn-down state and count as a fault.
TEST(NotificationCenter, ConcurrentPostsAndRegistrationsAreSafe) {
  NotificationCenter center;
  std::atomic<bool> stop{false};
  std::atomic<int> lateCalls{0};
  std::atomic<long> delivered{0};
  int sender = 0;

  std::vector<std::thread> posters;
  for (int t = 0; t < 3; ++t) {
    posters.emplace_back([&, t] {
      while (!stop) {
        // Thread 0 posts kDeleted from the sender, thread 1 kAdded and thread 2 kDeleted, both
        // without a sender. Observer a therefore hears thread 1, b hears thread 0, and c hears all
        // three.
        center.post(t % 2 ? kAdded : kDeleted, t == 0 ? &sender : nullptr, {{"n", t}});
      }
    });
  }

  // At least 2000 rounds, and on until the posters have delivered plenty to these observers
  // (on a busy machine they may start late).
  for (int round = 0; round < 2000 || delivered.load() < 2000; ++round) {
    // The handler holds its own share of the flag, so even a call that came too late would read
    // valid memory and be counted.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto handler = [alive, &lateCalls, &delivered](const Notification&) {
      if (!alive->load()) {
        ++lateCalls;
      }
      ++delivered;
    };
    ObserverToken a = center.addObserver(kAdded, handler);
    ObserverToken b = center.addObserver(kDeleted, &sender, handler);
    ObserverToken c = center.addObserver(QString(), handler);
    // Now and then gives the posters a chance to run while the three observers are registered.
    if (round % 7 == 0) {
      std::this_thread::yield();
    }
    a.reset();
    b.reset();
    c.reset();
    // Stands for the teardown of the observer's state, and so comes only after all three removals
    // have returned.
    alive->store(false);
  }
  stop = true;
  for (auto& poster : posters) {
    poster.join();
  }
  EXPECT_EQ(lateCalls.load(), 0);
  EXPECT_GT(delivered.load(), 0);
  EXPECT_EQ(center.observerCount(), 0);
}

TEST(NotificationCenter, DefaultCenterIsOneProcessWideInstance) {
  EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
  int calls = 0;
  auto token = NotificationCenter::defaultCenter().addObserver("Foundation_TestPing", [&](const Notification&) { ++calls; });
  NotificationCenter::defaultCenter().post("Foundation_TestPing");
  NotificationCenter other;
  // A post to another centre must not reach observers of the default one, so the count stays at 1.
  other.post("Foundation_TestPing");
  EXPECT_EQ(calls, 1);
}

}  // namespace
