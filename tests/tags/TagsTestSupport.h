/*
 * Before each test the fixture replaces the process-wide main queue, standard user defaults and
 * cloud sync requester, and after it puts the first two back and clears the third. The store is
 * created once those are in place and released before they change again. The helpers write through
 * save requests and return the new identifiers, so a test can build tags and notes carrying them,
 * then turn a note's stored rows into the log that the assignment rules work on.
 */
#pragma once
// Shared pieces of the tag tests: a real created store, the manual main queue and its clock,
// user defaults in a temporary file, and helpers that store tags and tagged notes.

#include <gtest/gtest.h>

#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "foundation/ManualMainQueue.h"
#include "kit/UserDefaults.h"
#include "store/CloudSyncRequest.h"
#include "store/Identifiers.h"
#include "store/SaveTestSupport.h"

namespace brimwald::test {

class TagsFixture : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // A fixed start, so that nothing read from this clock depends on when the test runs.
    clock_ = std::make_shared<ManualClock>(qint64(1'800'000'000'000));
    queue_ = std::make_shared<ManualMainQueue>(clock_);
    // The replaced instance is kept because TearDown must hand it back; the same goes for the
    // defaults below.
    previousQueue_ = MainQueue::setInstance(queue_);
    defaults_ = std::make_shared<UserDefaults>(dir_.path() + "/Brimwald.conf");
    previousDefaults_ = UserDefaults::setStandard(defaults_);
    // This requester does nothing, so a save that asks for a sync starts none.
    setCloudSyncRequester([](CloudSyncPurpose) {});
    store_ = createdStore();
    ASSERT_TRUE(store_ && store_->isOpen());
  }
  void TearDown() override {
    store_.reset();
    setCloudSyncRequester(nullptr);
    UserDefaults::setStandard(previousDefaults_);
    MainQueue::setInstance(previousQueue_);
    StoreFixture::TearDown();
  }

  // A stored tag; its identifier.
  QString storeTag(const QString& name) {
    const QString id = newIdentifier(IdentifierPrefixes::tag);
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::addTag, Tag(id, name)));
    EXPECT_TRUE(store_->saveRequest(request));
    return id;
  }
  // A stored note carrying these tags; its identifier.
  QString storeNoteWithTags(const QStringList& tagIdentifiers) {
    const QString note = newIdentifier(IdentifierPrefixes::note);
    std::vector<TagAssignmentEntry> entries;
    for (const QString& tag : tagIdentifiers) {
      // The store has no row for these yet, hence newlyAssigned. An empty list gives a note
      // without assignments.
      entries.push_back({newIdentifier(IdentifierPrefixes::tagAssignment), tag, note, TagAssignmentStatus::newlyAssigned});
    }
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::addNotePackage,
                                   makePackage(makeNote(note, HardcodedFolderIdentifiers::unfiled), "body", {}, {}, entries)));
    EXPECT_TRUE(store_->saveRequest(request));
    return note;
  }
  // The log the editor would load for a stored note.
  std::shared_ptr<TagAssignmentLog> logOfNote(const QString& note) {
    auto log = std::make_shared<TagAssignmentLog>();
    for (const TagAssignment& row : store_->tagAssignmentsForNote(note)) {
      // The row's own identifier is kept and marked alreadyAssigned, so the entry stands for that
      // stored row and not for a new one.
      log->_entries.push_back({row.identifier, row.tagIdentifier, note, TagAssignmentStatus::alreadyAssigned});
    }
    return log;
  }
  QStringList tagNames() {
    QStringList names;
    for (const Tag& tag : store_->allTags()) names << tag.name;
    return names;
  }
  std::optional<QString> lastAssigned() const { return defaults_->string("LastAssignedTagName"); }

  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<ManualMainQueue> queue_;
  std::shared_ptr<MainQueue> previousQueue_;
  std::shared_ptr<UserDefaults> defaults_;
  std::shared_ptr<UserDefaults> previousDefaults_;
  std::unique_ptr<NoteManager> store_;
};

}  // namespace brimwald::test
