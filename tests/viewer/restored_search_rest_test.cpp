// A viewer window that comes back with its search (the query restored into the focused search
// field, as at launch) leaves the application at rest: once the caret rests, five idle
// seconds of the main queue's clock run nothing, and no timer of the application fires.
#include "NoteListTestSupport.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QStyleHints>
#include <QTest>
#include <QTimer>

#include "kit/CaretRest.h"
#include "viewer/ViewerRestorableState.h"
#include "viewer/WindowController.h"

namespace brimwald {
namespace {

using test::NoteListFixture;

// Counts every timer event the application delivers, but those of one reference timer.
class TimerEventCounter final : public QObject {
 public:
  explicit TimerEventCounter(const QTimer* reference) : reference_(reference) {
    QCoreApplication::instance()->installEventFilter(this);
  }
  ~TimerEventCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
  int count = 0;
  QStringList receivers;

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Timer && object != reference_) {
      ++count;
      receivers << QString::fromLatin1(object->metaObject()->className()) + QLatin1Char(' ') + object->objectName();
    }
    return false;
  }

 private:
  const QTimer* reference_;
};

class RestoredSearchRestTest : public NoteListFixture {
 protected:
  void SetUp() override {
    NoteListFixture::SetUp();
    previousFlashTime_ = QGuiApplication::styleHints()->cursorFlashTime();
    // A quick blink, so that several blinks would pass in a fraction of a second.
    QGuiApplication::styleHints()->setCursorFlashTime(kFlashMs);
  }
  void TearDown() override {
    viewer_.reset();
    rest_.reset();
    QGuiApplication::styleHints()->setCursorFlashTime(previousFlashTime_);
    NoteListFixture::TearDown();
  }
  NoteListViewController& makeWindow() {
    viewer_ = std::make_unique<WindowController>(*store_, nullptr,
                                                 ViewerPanes{nullptr, std::make_unique<test::FakeEditorPane>()});
    viewer_->resize(1100, 640);
    viewer_->setSyncEngine(engine_.get());
    viewer_->selectFolderWithIdentifier(HardcodedFolderIdentifiers::all);
    auto* list = dynamic_cast<NoteListViewController*>(&viewer_->listPane());
    EXPECT_NE(list, nullptr);
    return *list;
  }
  // Everything the main queue holds now and the events it posted.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      pump();
      QCoreApplication::processEvents();
    }
  }

  static constexpr int kFlashMs = 80;
  int previousFlashTime_ = 0;
  std::unique_ptr<CaretRest> rest_;
  std::unique_ptr<WindowController> viewer_;
};

TEST_F(RestoredSearchRestTest, AWindowBackWithItsSearchRunsNoTimerWhileIdle) {
  addNotes(30, QString::fromLatin1(HardcodedFolderIdentifiers::unfiled));
  QVariantMap state;
  {
    NoteListViewController& list = makeWindow();
    viewer_->show();
    list.setSearchText(QStringLiteral("body"));
    list.updateFilterAction();
    list.makeSearchFieldFirstResponder();
    state = viewer_->encodeRestorableStateWithCoder();
    viewer_.reset();
  }
  ASSERT_TRUE(state.contains(ViewerRestorationKeys::searchQuery));

  rest_ = std::make_unique<CaretRest>();  // as the application makes it
  NoteListViewController& list = makeWindow();
  viewer_->restoreStateWithCoder(state);
  viewer_->show();
  viewer_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(viewer_.get()));
  list.makeSearchFieldFirstResponder();  // where the restored state put the focus
  settle();
  ASSERT_EQ(list.searchField()->text(), QStringLiteral("body"));
  ASSERT_TRUE(list.isSearchFieldFirstResponder());
  ASSERT_GE(list.model().rowCount(), 30);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !list.isHeaderAnimating(); }, 30'000));

  // Five idle seconds of the clock: the caret comes to rest. (The list's look at other
  // processes' writes runs on this queue's clock here, as a manual queue is no Qt event loop to
  // watch the store's files from; in the application it is a file watch, no timer.)
  queue_->advance(5000);
  settle();
  EXPECT_TRUE(rest_->isResting());
  EXPECT_EQ(QGuiApplication::styleHints()->cursorFlashTime(), 0);

  // From then on no timer fires: over six blink periods of a reference timer, no other one.
  QTimer reference;
  TimerEventCounter counter(&reference);
  int ticks = 0;
  QObject::connect(&reference, &QTimer::timeout, [&] { ++ticks; });
  reference.start(kFlashMs / 4);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ticks >= 24; }, 30'000));
  reference.stop();
  EXPECT_EQ(counter.count, 0) << counter.receivers.join(", ").toStdString();
}

}  // namespace
}  // namespace brimwald
