/*
 * Writes and reads the cloud layer's binary values in a fixed little-endian layout and wraps
 * payloads in a checksummed envelope. Reads must follow the order of the writes, as the bytes do
 * not record types. Failure is sticky in the reader, so a caller can read every field and test
 * finished() once; the reader refers to the caller's bytes, which must outlive it.
 */
#include "clouddb/CloudCoding.h"

#include "crypto/EncryptedContainer.h"

#include <QCryptographicHash>
#include <QtEndian>
#include <cstring>

namespace brimwald::clouddb {

namespace {
constexpr qsizetype kSealHashSize = 16;
}

void ByteWriter::u32(quint32 v) {
  char b[4];
  qToLittleEndian(v, b);
  buf_.append(b, 4);
}

void ByteWriter::i64(qint64 v) {
  char b[8];
  qToLittleEndian(v, b);
  buf_.append(b, 8);
}

void ByteWriter::f64(double v) {
  quint64 bits;
  std::memcpy(&bits, &v, 8);
  i64(qint64(bits));
}

void ByteWriter::bytes(const QByteArray& v) {
  u32(quint32(v.size()));
  buf_.append(v);
}

void ByteWriter::optStr(const std::optional<QString>& v) {
  // The flag keeps absent apart from empty: absent is the byte 00, empty is 01 followed by a zero
  // length.
  u8(v ? 1 : 0);
  if (v) str(*v);
}

bool ByteReader::take(qsizetype n) {
  // Compares n with the bytes left, because adding a huge length to pos_ could overflow.
  if (!ok_ || n < 0 || data_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}

quint8 ByteReader::u8() {
  if (!take(1)) return 0;
  return quint8(data_[pos_++]);
}

quint32 ByteReader::u32() {
  if (!take(4)) return 0;
  const quint32 v = qFromLittleEndian<quint32>(data_.constData() + pos_);
  pos_ += 4;
  return v;
}

qint64 ByteReader::i64() {
  if (!take(8)) return 0;
  const qint64 v = qFromLittleEndian<qint64>(data_.constData() + pos_);
  pos_ += 8;
  return v;
}

double ByteReader::f64() {
  const quint64 bits = quint64(i64());
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

QByteArray ByteReader::bytes() {
  const quint32 n = u32();
  // A failed length read gives n = 0, and take(0) still fails because ok_ is already false.
  if (!take(qsizetype(n))) return {};
  QByteArray v = data_.mid(pos_, n);
  pos_ += n;
  return v;
}

QString ByteReader::str() {
  const QByteArray b = bytes();
  return ok_ ? QString::fromUtf8(b) : QString();
}

std::optional<QString> ByteReader::optStr() {
  const quint8 flag = u8();
  if (flag > 1) ok_ = false;
  if (flag != 1 || !ok_) return std::nullopt;
  QString s = str();
  if (!ok_) return std::nullopt;
  return s;
}

static QByteArray sealHash(const QByteArray& body) {
  return QCryptographicHash::hash(body, QCryptographicHash::Sha256).left(kSealHashSize);
}

QByteArray seal(const char magic[4], const QByteArray& payload) {
  QByteArray body(magic, 4);
  body.append(payload);
  body.append(sealHash(body));
  return body;
}

std::optional<QByteArray> unseal(const char magic[4], const QByteArray& sealed) {
  // An empty payload seals to 20 bytes, the least accepted here, and opens as an empty array, not
  // as nothing.
  if (sealed.size() < 4 + kSealHashSize || std::memcmp(sealed.constData(), magic, 4) != 0) return std::nullopt;
  const QByteArray body = sealed.left(sealed.size() - kSealHashSize);
  if (sealHash(body) != sealed.right(kSealHashSize)) return std::nullopt;
  return body.mid(4);
}

QString randomHex(int byteCount) {
  return QString::fromLatin1(EncryptedContainer::secureRandomBytes(byteCount).toHex());
}

}  // namespace brimwald::clouddb
