#pragma once
// Progress of a long job, in units of work, arranged in a tree: a parent counts each
// attached child as a share of its own units (the child's pending unit count).
//
// A caller that wants to follow a job it does not control makes its own progress current
// on the thread with a pending unit count, runs the job, and resigns:
//
//   auto parent = Progress::make(1);
//   {
//     CurrentProgressScope scope(parent, 1);
//     runJob();  // inside: auto p = Progress::make(noteCount); ... p->setCompletedUnitCount(n);
//   }
//
// The first progress made while a parent is current attaches to it. If none is made, the
// pending units count as completed when the parent resigns. A child that finishes (its
// completed count reaches its total) adds its pending units to the parent's completed count.
//
// Thread safe: counts, cancellation and observers may be used from any thread. "Current" is
// per thread. Fraction observers run on the thread that changed the count, after the change.

#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>
#include <vector>

namespace brimwald {

class Progress : public std::enable_shared_from_this<Progress> {
  struct Private {};

 public:
  using FractionObserver = std::function<void(double fractionCompleted)>;

  // A progress with the given total. Attached as a child to this thread's current
  // progress if there is one whose pending units no child has taken yet.
  static std::shared_ptr<Progress> make(qint64 totalUnitCount);
  // A progress never attached implicitly.
  static std::shared_ptr<Progress> makeDetached(qint64 totalUnitCount);
  // This thread's current progress, or null.
  static std::shared_ptr<Progress> current();

  Progress(Private, qint64 totalUnitCount);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  qint64 totalUnitCount() const;
  void setTotalUnitCount(qint64 total);
  qint64 completedUnitCount() const;
  void setCompletedUnitCount(qint64 completed);
  void incrementCompletedUnitCount(qint64 by = 1);

  // completed / total plus the attached children's shares, in [0, 1]; 0 when total <= 0.
  double fractionCompleted() const;
  // True once total > 0 and completed >= total.
  bool isFinished() const;

  // Cancels this progress and its children (also children attached later).
  void cancel();
  bool isCancelled() const;

  // Attaches `child`, which then counts for `pendingUnitCount` of this progress's units.
  // A child that already has a parent is left alone.
  void addChild(const std::shared_ptr<Progress>& child, qint64 pendingUnitCount);

  // Makes this progress the thread's current one; the next progress made on this thread
  // attaches to it for `pendingUnitCount` units. Calls nest; each needs a resignCurrent.
  void becomeCurrent(qint64 pendingUnitCount);
  // Ends the latest becomeCurrent of this progress on this thread.
  void resignCurrent();

  // "12 of 120" (completed of total); empty when the total is not positive.
  QString localizedAdditionalDescription() const;

  // Called after every change of fractionCompleted; returns an id for removeFractionObserver.
  int addFractionObserver(FractionObserver observer);
  void removeFractionObserver(int id);

 private:
  struct Child {
    std::shared_ptr<Progress> progress;
    qint64 pendingUnitCount;
  };
  struct Notice {
    std::vector<FractionObserver> observers;
    double fraction;
  };

  // Applies `change` under the lock, then tells the observers of every progress it moved.
  template <typename Change>
  void update(Change change);
  // All below run with the process-wide progress lock held.
  double fractionLocked() const;
  void changedLocked(std::vector<Notice>& notices);
  void childFinishedLocked(Progress* child, std::vector<Notice>& notices);
  void cancelLocked();
  static void deliver(const std::vector<Notice>& notices);

  qint64 total_;
  qint64 completed_ = 0;
  bool cancelled_ = false;
  std::weak_ptr<Progress> parent_;
  bool hasParent_ = false;
  std::vector<Child> children_;
  double lastReported_ = 0.0;
  std::vector<std::pair<int, FractionObserver>> observers_;
  int nextObserverId_ = 1;
};

// becomeCurrent on construction, resignCurrent on destruction.
class CurrentProgressScope {
 public:
  CurrentProgressScope(std::shared_ptr<Progress> progress, qint64 pendingUnitCount);
  ~CurrentProgressScope();
  CurrentProgressScope(const CurrentProgressScope&) = delete;
  CurrentProgressScope& operator=(const CurrentProgressScope&) = delete;

 private:
  std::shared_ptr<Progress> progress_;
};

}  // namespace brimwald
