/*
 * Reads just the key header of a note's body file, looks for its keys in the process's cache under
 * each reading password, and packs header and first password into a job that needs no store.
 */
#include "store/ContentKeys.h"

#include <QFile>
#include <mutex>
#include <shared_mutex>

#include "crypto/EncryptedContainer.h"
#include "store/BlobJournal.h"
#include "store/NoteManager.h"
#include "store/StoreFiles.h"

namespace brimwald {

std::optional<ContentKeyJob> contentKeyJob(NoteManager& store, const QString& noteIdentifier) {
  if (!store.isOpen()) return std::nullopt;
  const QStringList passwords = blobs::readingPasswords(store.databaseBundleURL());
  if (passwords.isEmpty()) return std::nullopt;
  const auto content = store.contentForNote(noteIdentifier);
  if (!content) return std::nullopt;
  const auto path = store.contentFilePath(content->identifier);
  if (!path) return std::nullopt;
  QByteArray header;
  {
    // Held for this block only: the header is copied out, so the cache lookups below run without
    // the lock.
    const auto fileLock = blobs::pathLock(*path);
    std::shared_lock shared(*fileLock);
    if (!storefiles::isFile(*path)) return std::nullopt;
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    header = file.read(EncryptedContainer::kKeyHeaderSize);
  }
  // A short or failed read gives no job.
  if (header.size() < EncryptedContainer::kKeyHeaderSize) return std::nullopt;
  // The read tries the passwords in this order: keys at hand for any of them may be the right ones.
  for (const QString& password : passwords) {
    if (EncryptedContainer::hasCachedKeys(header, password)) return std::nullopt;
  }
  // With passwords A and B and neither cached, the job carries A alone; B's keys are not derived
  // ahead.
  return ContentKeyJob{header, passwords.front()};
}

void prepareContentKeys(const ContentKeyJob& job) { EncryptedContainer::prepareKeys(job.header, job.password); }

}  // namespace brimwald
