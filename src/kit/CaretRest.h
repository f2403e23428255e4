#pragma once
// The text caret blinks while the user works and rests after a few seconds without input: it
// then stays shown, still, and no blink timer wakes the application (a search field focused by
// a restored window would otherwise blink for as long as the application runs). The first key,
// click, input method event, focus change or window activation sets it blinking again. Qt's text
// fields already stop blinking when their window is not active.
//
// One per application (made by the application delegate); it changes the application's
// cursor flash time, which every Qt text field and text view follows. Checks run on the main
// queue, at most one pending at a time: the caret rests between kRestAfterMs and twice that
// after the last input.
//
// Main thread only.

#include <QObject>

#include <memory>

namespace brimwald {

class CaretRest final : public QObject {
 public:
  static constexpr qint64 kRestAfterMs = 2500;

  // Watches the application's input from now on.
  explicit CaretRest(QObject* parent = nullptr);
  ~CaretRest() override;

  bool isResting() const { return resting_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void scheduleCheck();
  void check();
  void wake();

  int flashTime_ = 0;  // the desktop's blink period, put back on waking
  bool resting_ = false;
  bool inputSeen_ = false;
  bool checkPending_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brimwald
