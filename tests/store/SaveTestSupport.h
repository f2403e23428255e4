/*
 * Runs saves against a freshly created store and keeps what they cause, so that a test can compare
 * it with what it expects. The make functions build the input, save() hands it to the store, and
 * the results are then read from posts, syncRequests, exports, queue() and the files on disk.
 * Recording starts once the store is open, so what creation posts is not in the lists. It ends
 * before the store is destroyed, because the installed callbacks point into the fixture.
 */
#pragma once
// Pieces shared by the tests of the store's write side: a store with a blob password,
// recorders of notifications, sync requests and folder exports, package builders and a
// compact view of the upload queue.

#include <gtest/gtest.h>

#include <QVariantMap>
#include <tuple>
#include <vector>

#include "crypto/EncryptedContainer.h"
#include "foundation/NotificationCenter.h"
#include "store/CloudSyncRequest.h"
#include "store/SaveRequest.h"
#include "store/StoreTestSupport.h"

namespace brimwald::test {

// Equality covers the name and the whole userInfo map, so a test can compare a complete list of
// posts at once.
struct Posted {
  QString name;
  QVariantMap userInfo;
  bool operator==(const Posted&) const = default;
};
// GoogleTest finds this through the namespace of Posted, so it has to stay beside that type. A
// post prints like name{key=value;}, with keys in the map's sorted order.
inline void PrintTo(const Posted& posted, std::ostream* os) {
  *os << posted.name.toStdString() << '{';
  for (auto it = posted.userInfo.begin(); it != posted.userInfo.end(); ++it) {
    *os << it.key().toStdString() << '=';
    // Lists are joined by hand because toString does not show a list of several strings.
    if (it.value().typeId() == QMetaType::QStringList) *os << '[' << it.value().toStringList().join(',').toStdString() << ']';
    else *os << it.value().toString().toStdString();
    *os << ';';
  }
  *os << '}';
}

// (identifier, recordType, type, locked) of a Change row.
using QueueRow = std::tuple<QString, qint64, qint64, bool>;
// Casts the enums to the integer types of QueueRow, so that expected rows compare directly with
// those from queue().
inline QueueRow queueRow(const QString& identifier, ChangeRecordType recordType, ChangeType type, bool locked = false) {
  return {identifier, qint64(recordType), qint64(type), locked};
}

// Records what a store posts, which syncs it asks for and how often it exports its folder list.
class SaveRecorder {
 protected:
  void startRecording(NoteManager* recorded) {
    observer_ = NotificationCenter::defaultCenter().addObserver(
        QString(), recorded, [this](const Notification& n) { posts.push_back({n.name, n.userInfo}); });
    setCloudSyncRequester([this](CloudSyncPurpose purpose) { syncRequests.push_back(purpose); });
    // An export for a different manager fails the test, but is still counted.
    setFolderListExporter([this, recorded](NoteManager& manager) {
      EXPECT_EQ(&manager, recorded);
      ++exports;
    });
  }
  // The callbacks capture this, so they must be gone before the recorder is.
  void stopRecording() {
    observer_.reset();
    setCloudSyncRequester(nullptr);
    setFolderListExporter(nullptr);
  }

  std::vector<Posted> posts;
  std::vector<CloudSyncPurpose> syncRequests;
  int exports = 0;

 private:
  ObserverToken observer_;
};

// A created store whose notifications, sync requests and folder exports are recorded.
class SaveFixture : public StoreFixture, protected SaveRecorder {
 protected:
  // The base comes first, since it sets up the folder and keyring that createdStore() uses. The
  // ASSERT keeps startRecording from being given a null store.
  void SetUp() override {
    StoreFixture::SetUp();
    store = createdStore();
    ASSERT_TRUE(store && store->isOpen());
    startRecording(store.get());
  }
  // Undoes SetUp in reverse, so the store closes while the test keyring is still installed. It
  // also runs after a failed SetUp, when store may be null.
  void TearDown() override {
    stopRecording();
    store.reset();
    StoreFixture::TearDown();
  }

  // Call this between two saves to see only what the second one causes. Rows in the upload queue
  // stay; clearQueue() removes those.
  void forgetRecorded() {
    posts.clear();
    syncRequests.clear();
    exports = 0;
  }

  std::vector<QueueRow> queue() {
    std::vector<QueueRow> rows;
    for (const Change& change : store->allChanges()) rows.emplace_back(change.identifier, change.recordType, change.type, change.locked);
    return rows;
  }
  void clearQueue() {
    ASSERT_TRUE(store->write([](db::Connection& c) { return objects::remove<Change>(c, db::Predicate::all()).has_value(); }));
  }

  // Adds rows directly, without the queue or notifications.
  template <class T>
  void put(T row) {
    ASSERT_TRUE(store->write([&](db::Connection& c) { return objects::addOrUpdate(c, row); }));
  }

  bool save(std::vector<SaveTransaction> transactions, std::optional<QString> context = {}) {
    SaveRequest request(std::move(transactions), std::move(context));
    return store->saveRequest(request);
  }

  // The prefix "Content-" selects the content path, and extension is then ignored. The path is
  // dereferenced unchecked, so the store must be able to give one for the identifier.
  QString fileOf(const QString& contentOrAttachment, const QString& extension = {}) const {
    if (contentOrAttachment.startsWith("Content-")) return *store->contentFilePath(contentOrAttachment);
    return *store->attachmentFilePath(contentOrAttachment, extension);
  }
  // A missing, unreadable or empty file gives nullopt, as readFile returns no bytes for any of
  // them. Decryption uses the cached blob password, so that must belong to this store.
  std::optional<QByteArray> openFile(const QString& path) const {
    const QByteArray sealed = readFile(path);
    if (sealed.isEmpty()) return std::nullopt;
    return EncryptedContainer::decrypt(sealed, NoteManager::cachedBlobPassword());
  }

  std::unique_ptr<NoteManager> store;
};

// The searchable text follows from the summary: "milk" gives "milk searchable".
inline Note makeNote(const QString& identifier, const QString& folder, const QString& summary = "summary") {
  return Note(identifier, summary, 100, 200, "Europe/Berlin", folder, summary + " searchable", false, 0, 0);
}

// Thumbnails are built from the first eight bytes: "abcdefghij" gives "abcdefghthumb" and
// "abcdefghlarge". Data that differs only after those bytes gets equal thumbnails.
inline Paperclip makePaperclip(const QString& identifier, const QByteArray& data,
                               PaperclipStatus status = PaperclipStatus::new_, bool withLargeThumbnail = true) {
  return Paperclip(identifier, "photo.png", "public.png", data, data.left(8) + "thumb",
                   withLargeThumbnail ? std::optional<QByteArray>(data.left(8) + "large") : std::nullopt, status);
}

// The paperclip and tag objects are created even when their lists are empty, so the package never
// receives a null pointer for them.
inline std::shared_ptr<NotePackage> makePackage(const Note& note, const QByteArray& body,
                                                std::optional<QString> contentIdentifier = {},
                                                std::vector<Paperclip> paperclips = {},
                                                std::vector<TagAssignmentEntry> tags = {}) {
  auto clips = std::make_shared<Paperclips>();
  clips->_items = std::move(paperclips);
  auto log = std::make_shared<TagAssignmentLog>();
  log->_entries = std::move(tags);
  return std::make_shared<NotePackage>(note, std::move(contentIdentifier), body, clips, log);
}

inline const char* kTrash = HardcodedFolderIdentifiers::trash;
inline const char* kUnfiled = HardcodedFolderIdentifiers::unfiled;

}  // namespace brimwald::test
