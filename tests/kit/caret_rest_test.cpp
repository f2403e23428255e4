// The caret at rest: a focused text field blinks after input and stops (no timer left) a few
// seconds of the main queue's clock after the last input; the next key sets it blinking again.
#include "kit/CaretRest.h"

#include "foundation/MainQueue.h"
#include "foundation/ManualMainQueue.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QStyleHints>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace brimwald {
namespace {

// Counts the timer events delivered to a widget and to the objects it owns (a text field's
// blink timer belongs to its line control, a child of the field).
class TimerEventCounter final : public QObject {
 public:
  explicit TimerEventCounter(QWidget* watched) : watched_(watched) { QCoreApplication::instance()->installEventFilter(this); }
  ~TimerEventCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
  int count = 0;

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Timer && (object == watched_ || object->parent() == watched_)) ++count;
    return false;
  }

 private:
  QWidget* watched_;
};

class CaretRestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousQueue_ = MainQueue::setInstance(queue_);
    previousFlashTime_ = QGuiApplication::styleHints()->cursorFlashTime();
    // A quick blink, so that a few blinks pass in a fraction of a second.
    QGuiApplication::styleHints()->setCursorFlashTime(kFlashMs);
  }
  void TearDown() override {
    QGuiApplication::styleHints()->setCursorFlashTime(previousFlashTime_);
    MainQueue::setInstance(previousQueue_);
  }
  // Waits for n ticks of a reference timer of a fraction of the blink period: time for several
  // blinks to have fired, measured by events rather than a sleep.
  static bool letBlinksPass() {
    int ticks = 0;
    QTimer reference;
    QObject::connect(&reference, &QTimer::timeout, [&] { ++ticks; });
    reference.start(kFlashMs / 4);
    return QTest::qWaitFor([&] { return ticks >= 24; }, 30'000);  // 6 blink periods
  }

  static constexpr int kFlashMs = 80;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>(clock_);
  std::shared_ptr<MainQueue> previousQueue_;
  int previousFlashTime_ = 0;
};

TEST_F(CaretRestTest, FocusedFieldStopsBlinkingWhenIdleAndBlinksAgainOnInput) {
  CaretRest rest;
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* field = new QLineEdit(QStringLiteral("restored search"), &window);
  layout->addWidget(field);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  field->setFocus(Qt::OtherFocusReason);
  ASSERT_TRUE(field->hasFocus());
  TimerEventCounter counter(field);

  // Blinking while the user works.
  ASSERT_TRUE(QTest::qWaitFor([&] { return counter.count >= 2; }, 30'000));
  EXPECT_FALSE(rest.isResting());

  // Idle: after the rest time (input was seen in the first span, so at most two of them) the
  // blink timer is gone and nothing is left to run on the main queue.
  queue_->advance(CaretRest::kRestAfterMs);
  queue_->advance(CaretRest::kRestAfterMs);
  ASSERT_TRUE(rest.isResting());
  EXPECT_EQ(QGuiApplication::styleHints()->cursorFlashTime(), 0);
  counter.count = 0;
  ASSERT_TRUE(letBlinksPass());
  EXPECT_EQ(counter.count, 0);
  EXPECT_EQ(queue_->pendingCount(), 0);
  EXPECT_EQ(queue_->advance(5000), 0);  // five idle seconds: nothing runs

  // A key: the caret blinks again at the desktop's rate, and rests again later.
  QTest::keyClick(field, Qt::Key_X);
  EXPECT_EQ(field->text(), QStringLiteral("restored searchx"));
  EXPECT_FALSE(rest.isResting());
  EXPECT_EQ(QGuiApplication::styleHints()->cursorFlashTime(), kFlashMs);
  ASSERT_TRUE(QTest::qWaitFor([&] { return counter.count >= 2; }, 30'000));
  queue_->advance(2 * CaretRest::kRestAfterMs);
  EXPECT_TRUE(rest.isResting());
}

TEST_F(CaretRestTest, TypingKeepsTheCaretBlinkingWithOneCheckPending) {
  CaretRest rest;
  QLineEdit field;
  field.show();
  field.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&field));
  field.setFocus(Qt::OtherFocusReason);
  // A key every second of the clock for twenty seconds: never at rest, one check at a time.
  for (int second = 0; second < 20; ++second) {
    QTest::keyClick(&field, Qt::Key_A);
    EXPECT_LE(queue_->pendingCount(), 1);
    queue_->advance(1000);
    EXPECT_FALSE(rest.isResting()) << second;
  }
  queue_->advance(2 * CaretRest::kRestAfterMs);
  EXPECT_TRUE(rest.isResting());
}

}  // namespace
}  // namespace brimwald
