/*
 * Converts between what a viewer window holds and the plain values its state map can store. The
 * search text goes through a pair of inverse functions, one sealing and one opening; an absent
 * result means the text could not be converted, and an empty text passes through both unchanged.
 * The other functions read one key of the map and test the stored type, so that a value of a
 * foreign kind gives 0 or nothing instead of a converted guess.
 */
#include "viewer/ViewerRestorableState.h"

#include "crypto/EncryptedContainer.h"

#include <QMetaType>
#include <QStringList>

namespace brimwald {

std::optional<QString> sealedSearchQuery(const QString& query, const QString& blobPassword) {
  if (query.isEmpty()) return QString();
  // encrypt stops the process on an empty password: no password, no query.
  if (blobPassword.isEmpty()) return std::nullopt;
  const QByteArray sealed = EncryptedContainer::encrypt(query.toUtf8(), blobPassword);
  return QString::fromLatin1(sealed.toBase64());
}

std::optional<QString> openedSearchQuery(const QString& stored, const QString& blobPassword) {
  if (stored.isEmpty()) return QString();
  if (blobPassword.isEmpty()) return std::nullopt;
  // Strict decoding: by default Qt skips characters outside the alphabet, and a damaged value
  // would reach decrypt as altered bytes.
  const QByteArray::FromBase64Result bytes =
      QByteArray::fromBase64Encoding(stored.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!bytes) return std::nullopt;
  const std::optional<QByteArray> opened = EncryptedContainer::decrypt(*bytes, blobPassword);
  if (!opened) return std::nullopt;
  return QString::fromUtf8(*opened);
}

qint64 restorableInteger(const QVariantMap& state, const char* key) {
  const QVariant value = state.value(QLatin1String(key));
  // The type is tested because toLongLong would also turn a string such as "12" into a number.
  switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      return value.toLongLong();
    default:
      return 0;
  }
}

std::optional<QString> restorableString(const QVariantMap& state, const char* key) {
  const QVariant value = state.value(QLatin1String(key));
  if (value.metaType().id() != QMetaType::QString) return std::nullopt;
  return value.toString();
}

std::optional<QStringList> restorableStringList(const QVariantMap& state, const char* key) {
  const QVariant value = state.value(QLatin1String(key));
  if (value.metaType().id() == QMetaType::QStringList) return value.toStringList();
  if (value.metaType().id() == QMetaType::QVariantList) {
    QStringList out;
    for (const QVariant& item : value.toList()) {
      // One item of another type rejects the whole list, so a caller gets no shortened one.
      if (item.metaType().id() != QMetaType::QString) return std::nullopt;
      out << item.toString();
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace brimwald
