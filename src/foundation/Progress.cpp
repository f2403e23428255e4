/*
 * Keeps trees of progress counts under one mutex and turns a changed count into calls to fraction
 * observers. A change is applied with the mutex held, then climbs from the progress through its
 * ancestors, collecting a notice where a fraction moved and someone observes it; the observers are
 * called after the mutex is released. A per-thread stack of current progresses decides where make
 * attaches a new one. Methods ending in Locked expect the mutex to be held already and take no
 * lock themselves.
 */
#include "foundation/Progress.h"

#include <QtDebug>
#include <algorithm>
#include <mutex>

namespace brimwald {

namespace {

// One lock for every progress tree: updates are infrequent (a bulk job reports every few
// dozen items), and a single lock keeps parent/child updates free of lock-order problems.
std::mutex& treeMutex() {
  static std::mutex m;
  return m;
}

struct CurrentEntry {
  std::shared_ptr<Progress> progress;
  qint64 pendingUnitCount;
  // Set by the first make under this entry; resignCurrent then leaves the units to that child.
  bool childAttached;
};

// Each thread has its own stack, so it is used without the tree mutex.
std::vector<CurrentEntry>& currentStack() {
  thread_local std::vector<CurrentEntry> stack;
  return stack;
}

}  // namespace

std::shared_ptr<Progress> Progress::make(qint64 totalUnitCount) {
  auto progress = makeDetached(totalUnitCount);
  auto& stack = currentStack();
  if (!stack.empty() && !stack.back().childAttached) {
    stack.back().childAttached = true;
    stack.back().progress->addChild(progress, stack.back().pendingUnitCount);
  }
  return progress;
}

std::shared_ptr<Progress> Progress::makeDetached(qint64 totalUnitCount) {
  return std::make_shared<Progress>(Private{}, totalUnitCount);
}

std::shared_ptr<Progress> Progress::current() {
  auto& stack = currentStack();
  return stack.empty() ? nullptr : stack.back().progress;
}

Progress::Progress(Private, qint64 totalUnitCount) : total_(totalUnitCount) {}

Progress::~Progress() = default;

template <typename Change>
void Progress::update(Change change) {
  std::vector<Notice> notices;
  {
    // The mutex is not recursive, so this block ends before deliver: an observer may then read or
    // change a progress itself without a deadlock.
    std::lock_guard lock(treeMutex());
    change();
    changedLocked(notices);
  }
  deliver(notices);
}

qint64 Progress::totalUnitCount() const {
  std::lock_guard lock(treeMutex());
  return total_;
}

void Progress::setTotalUnitCount(qint64 total) {
  update([&] { total_ = total; });
}

qint64 Progress::completedUnitCount() const {
  std::lock_guard lock(treeMutex());
  return completed_;
}

void Progress::setCompletedUnitCount(qint64 completed) {
  update([&] { completed_ = completed; });
}

void Progress::incrementCompletedUnitCount(qint64 by) {
  update([&] { completed_ += by; });
}

double Progress::fractionCompleted() const {
  std::lock_guard lock(treeMutex());
  return fractionLocked();
}

bool Progress::isFinished() const {
  std::lock_guard lock(treeMutex());
  return total_ > 0 && completed_ >= total_;
}

void Progress::cancel() {
  std::lock_guard lock(treeMutex());
  cancelLocked();
}

bool Progress::isCancelled() const {
  std::lock_guard lock(treeMutex());
  return cancelled_;
}

void Progress::addChild(const std::shared_ptr<Progress>& child, qint64 pendingUnitCount) {
  if (!child || child.get() == this) {
    return;
  }
  std::vector<Notice> notices;
  {
    std::lock_guard lock(treeMutex());
    // hasParent_ is never cleared, so a child stays refused here even after its parent is gone.
    if (child->hasParent_) {
      return;
    }
    child->hasParent_ = true;
    // Weak, because the parent owns its children through shared pointers and a strong link back
    // would form a cycle that is never freed.
    child->parent_ = weak_from_this();
    if (cancelled_) {
      child->cancelLocked();
    }
    // A child that is already finished may never change again, so its units are counted at once
    // instead of waiting for its next update.
    if (child->total_ > 0 && child->completed_ >= child->total_) {
      completed_ += pendingUnitCount;
    } else {
      children_.push_back(Child{child, pendingUnitCount});
    }
    changedLocked(notices);
  }
  deliver(notices);
}

void Progress::becomeCurrent(qint64 pendingUnitCount) {
  currentStack().push_back(CurrentEntry{shared_from_this(), pendingUnitCount, false});
}

void Progress::resignCurrent() {
  auto& stack = currentStack();
  if (stack.empty() || stack.back().progress.get() != this) {
    qWarning("Progress::resignCurrent called on a progress that is not current on this thread");
    return;
  }
  // The copy holds a reference to this progress, which the stack may have been the last to own,
  // until the increment below is done.
  const CurrentEntry entry = stack.back();
  stack.pop_back();
  if (!entry.childAttached) {
    incrementCompletedUnitCount(entry.pendingUnitCount);
  }
}

QString Progress::localizedAdditionalDescription() const {
  std::lock_guard lock(treeMutex());
  if (total_ <= 0) {
    return {};
  }
  return QStringLiteral("%1 of %2").arg(completed_).arg(total_);
}

int Progress::addFractionObserver(FractionObserver observer) {
  std::lock_guard lock(treeMutex());
  const int id = nextObserverId_++;
  observers_.emplace_back(id, std::move(observer));
  return id;
}

// An observer already copied into a notice on another thread can still be called after this
// returns.
void Progress::removeFractionObserver(int id) {
  std::lock_guard lock(treeMutex());
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                  [id](const auto& entry) { return entry.first == id; }),
                   observers_.end());
}

// With a total of 10, 4 units completed and a half-finished child worth 4, this gives (4 + 0.5 *
// 4) / 10 = 0.6. The clamp covers counts that overshoot the total.
double Progress::fractionLocked() const {
  if (total_ <= 0) {
    return 0.0;
  }
  double done = static_cast<double>(completed_);
  for (const Child& child : children_) {
    done += child.progress->fractionLocked() * static_cast<double>(child.pendingUnitCount);
  }
  return std::clamp(done / static_cast<double>(total_), 0.0, 1.0);
}

void Progress::changedLocked(std::vector<Notice>& notices) {
  const double fraction = fractionLocked();
  // A count can change without moving the fraction, for instance while it is clamped at 1;
  // observers then hear nothing, but the climb to the parent still goes on.
  if (fraction != lastReported_) {
    lastReported_ = fraction;
    if (!observers_.empty()) {
      Notice notice{{}, fraction};
      for (const auto& entry : observers_) {
        notice.observers.push_back(entry.second);
      }
      notices.push_back(std::move(notice));
    }
  }
  if (auto parent = parent_.lock()) {
    if (total_ > 0 && completed_ >= total_) {
      parent->childFinishedLocked(this, notices);
    } else {
      parent->changedLocked(notices);
    }
  }
}

// Moves the child's share from the fraction's sum into completed_. A child worth 4 units takes a
// parent at 4 to 8 and leaves the list in the same step, so its units are never counted twice.
void Progress::childFinishedLocked(Progress* child, std::vector<Notice>& notices) {
  auto it = std::find_if(children_.begin(), children_.end(),
                         [child](const Child& c) { return c.progress.get() == child; });
  if (it == children_.end()) {
    return;  // already counted when it finished before
  }
  completed_ += it->pendingUnitCount;
  children_.erase(it);
  changedLocked(notices);
}

void Progress::cancelLocked() {
  cancelled_ = true;
  for (const Child& child : children_) {
    child.progress->cancelLocked();
  }
}

void Progress::deliver(const std::vector<Notice>& notices) {
  for (const Notice& notice : notices) {
    for (const auto& observer : notice.observers) {
      observer(notice.fraction);
    }
  }
}

// Scopes on one thread must end in the reverse order of their creation, or resignCurrent finds
// another progress on top and only warns.
CurrentProgressScope::CurrentProgressScope(std::shared_ptr<Progress> progress, qint64 pendingUnitCount)
    : progress_(std::move(progress)) {
  if (progress_) {
    progress_->becomeCurrent(pendingUnitCount);
  }
}

CurrentProgressScope::~CurrentProgressScope() {
  if (progress_) {
    progress_->resignCurrent();
  }
}

}  // namespace brimwald
