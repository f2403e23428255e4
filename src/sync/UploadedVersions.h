#pragma once
// The record versions this installation's pushes put in the store during one run: each record
// the server saved, at the change tag it answered with, once the write of that tag to the
// object's row has committed. The pull that follows meets most of them again (a first sync
// pulls back everything it just pushed), and a version found here is one the store holds, so
// it needs no lookup of the row by its identifier.
//
// Only what the run itself wrote is held, and it is forgotten whenever the store's tags may
// change by other means: at a run's start and end, when tokens and tags are cleared, and when
// an upload fails (its handling may write the server's versions and forget tags).
// Each version is held as 128 bits drawn from its name and tag with keys of this process's own
// (16 bytes a record, however long the name), so that one run of many records stays small.
//
// Thread safe.

#include <QStringView>
#include <QtGlobal>

#include <mutex>
#include <vector>

namespace brimwald {

class UploadedVersions {
 public:
  UploadedVersions();
  UploadedVersions(const UploadedVersions&) = delete;
  UploadedVersions& operator=(const UploadedVersions&) = delete;

  // An empty tag is never held.
  void add(QStringView recordName, QStringView changeTag);
  bool contains(QStringView recordName, QStringView changeTag) const;
  // Forgets everything and gives the memory back.
  void clear();
  qsizetype size() const;

 private:
  struct Digest {
    quint64 first = 0;
    quint64 second = 0;
    auto operator<=>(const Digest&) const = default;
  };
  Digest digest(QStringView recordName, QStringView changeTag) const;

  const size_t firstKey_;
  const size_t secondKey_;
  mutable std::mutex mutex_;
  // Sorted and without repeats up to sorted_; the next look-up sorts what was added since.
  mutable std::vector<Digest> digests_;
  mutable size_t sorted_ = 0;
};

}  // namespace brimwald
