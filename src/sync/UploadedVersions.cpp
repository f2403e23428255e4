#include "sync/UploadedVersions.h"

#include <QHash>
#include <QRandomGenerator>

#include <algorithm>

namespace brimwald {

UploadedVersions::UploadedVersions()
    : firstKey_(size_t(QRandomGenerator::system()->generate64())),
      secondKey_(size_t(QRandomGenerator::system()->generate64())) {}

UploadedVersions::Digest UploadedVersions::digest(QStringView recordName, QStringView changeTag) const {
  return {quint64(qHash(changeTag, qHash(recordName, firstKey_))),
          quint64(qHash(changeTag, qHash(recordName, secondKey_)))};
}

void UploadedVersions::add(QStringView recordName, QStringView changeTag) {
  if (changeTag.isEmpty()) return;
  const Digest d = digest(recordName, changeTag);
  std::lock_guard lock(mutex_);
  digests_.push_back(d);
}

bool UploadedVersions::contains(QStringView recordName, QStringView changeTag) const {
  if (changeTag.isEmpty()) return false;
  const Digest d = digest(recordName, changeTag);
  std::lock_guard lock(mutex_);
  if (sorted_ != digests_.size()) {
    // In place (a merge would take a buffer as large as the list): a run sorts once for
    // each pull that follows a push.
    std::sort(digests_.begin(), digests_.end());
    digests_.erase(std::unique(digests_.begin(), digests_.end()), digests_.end());
    sorted_ = digests_.size();
  }
  return std::binary_search(digests_.begin(), digests_.end(), d);
}

void UploadedVersions::clear() {
  std::lock_guard lock(mutex_);
  std::vector<Digest>().swap(digests_);
  sorted_ = 0;
}

qsizetype UploadedVersions::size() const {
  std::lock_guard lock(mutex_);
  return qsizetype(digests_.size());
}

}  // namespace brimwald
