// Several stores open in one process, each with its own blob password: every store seals and
// opens its blob files with its own password, also while the others write at the same time.
#include <gtest/gtest.h>

#include <thread>

#include "crypto/EncryptedContainer.h"
#include "store/StoreTestSupport.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

class BlobPasswordCache : public StoreFixture {
 protected:
  std::unique_ptr<NoteManager> createdAt(const QString& name) {
    auto store = std::make_unique<NoteManager>(root() + name);
    EXPECT_TRUE(store->createDatabase(QStringLiteral("password of ") + name));
    return store;
  }
  static QString addNote(NoteManager& store, const QByteArray& body) {
    Note note;
    note.identifier = newIdentifier(IdentifierPrefixes::note);
    note.folderIdentifier = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::addNotePackage,
                                   std::make_shared<NotePackage>(note, std::nullopt, body, std::make_shared<Paperclips>(),
                                                                 std::make_shared<TagAssignmentLog>())));
    EXPECT_TRUE(store.saveRequest(request));
    return note.identifier;
  }
  // The note's content file opened with the store's own blob password.
  static std::optional<QByteArray> openedWithOwnPassword(NoteManager& store, const QString& note) {
    const auto content = store.contentForNote(note);
    if (!content) return std::nullopt;
    const QByteArray sealed = readFile(*store.contentFilePath(content->identifier));
    return EncryptedContainer::decrypt(sealed, *store.settingValueForKey(Settings::blobPassword));
  }
};

TEST_F(BlobPasswordCache, EachStoreKeepsItsOwnPasswordWhileOthersOpenAndWrite) {
  auto a = createdAt("/a");
  const QString first = addNote(*a, "a before b");
  auto b = createdAt("/b");
  ASSERT_NE(a->settingValueForKey(Settings::blobPassword), b->settingValueForKey(Settings::blobPassword));
  EXPECT_EQ(NoteManager::cachedBlobPassword(a->databaseBundleURL()), *a->settingValueForKey(Settings::blobPassword));
  EXPECT_EQ(NoteManager::cachedBlobPassword(b->databaseBundleURL()), *b->settingValueForKey(Settings::blobPassword));

  EXPECT_EQ(a->contentDataForNote(first)->data, QByteArray("a before b"));
  const QString second = addNote(*a, "a after b");
  EXPECT_EQ(openedWithOwnPassword(*a, second), QByteArray("a after b"));

  // Both stores write and read at once, each through instances of its own.
  auto work = [&](const QString& name, const QByteArray& prefix) {
    NoteManager store(root() + name);
    ASSERT_TRUE(store.connectToDatabase(QStringLiteral("password of ") + name));
    for (int i = 0; i < 20; ++i) {
      const QByteArray body = prefix + QByteArray::number(i);
      const QString note = addNote(store, body);
      ASSERT_EQ(store.contentDataForNote(note)->data, body);
      ASSERT_EQ(openedWithOwnPassword(store, note), body);
    }
  };
  std::thread left(work, QStringLiteral("/a"), QByteArray("a "));
  std::thread right(work, QStringLiteral("/b"), QByteArray("b "));
  left.join();
  right.join();
  EXPECT_EQ(a->contentDataForNote(first)->data, QByteArray("a before b"));

  // Clearing every password leaves no store able to open its files.
  NoteManager::setCachedBlobPassword(QString());
  EXPECT_FALSE(a->contentDataForNote(first));
  EXPECT_EQ(NoteManager::cachedBlobPassword(b->databaseBundleURL()), QString());
}

}  // namespace
