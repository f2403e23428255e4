/*
 * Builds a callable that owns copies of the reading passwords, so later calls never touch the
 * store object.
 */
#include "store/CommittedBlobReader.h"

#include <mutex>
#include <shared_mutex>

#include "crypto/EncryptedContainer.h"
#include "store/BlobJournal.h"
#include "store/NoteManager.h"
#include "store/StoreFiles.h"

namespace brimwald {

CommittedBlobReader committedBlobReader(NoteManager& store) {
  if (!store.isOpen()) return {};
  const QStringList passwords = blobs::readingPasswords(store.databaseBundleURL());
  if (passwords.isEmpty()) return {};
  return [passwords](const QString& path) -> std::optional<QByteArray> {
    std::optional<QByteArray> sealed;
    {
      // Declared before the guard, so the mutex outlives its unlocking.
      const auto fileLock = blobs::pathLock(path);
      // Released before decrypting, so the slow key derivations do not hold up a writer of this
      // path.
      std::shared_lock shared(*fileLock);
      sealed = storefiles::readWholeFile(path);
    }
    if (!sealed) return std::nullopt;
    for (const QString& password : passwords) {
      if (auto plain = EncryptedContainer::decrypt(*sealed, password)) return plain;
    }
    return std::nullopt;
  };
}

}  // namespace brimwald
