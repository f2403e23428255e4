#pragma once
// Byte coding shared by the cloud layer's formats (system fields, change tokens, stored
// fields): little-endian integers, length-prefixed byte strings, and a sealed envelope
// (magic, payload, truncated SHA-256) so that any defect is noticed on reading.

#include <QByteArray>
#include <QString>
#include <optional>

namespace brimwald::clouddb {

class ByteWriter {
 public:
  void u8(quint8 v) { buf_.append(char(v)); }
  void u32(quint32 v);
  void i64(qint64 v);
  void f64(double v);
  void bytes(const QByteArray& v);
  void str(const QString& v) { bytes(v.toUtf8()); }
  void optStr(const std::optional<QString>& v);
  const QByteArray& data() const { return buf_; }
  QByteArray take() { return std::move(buf_); }

 private:
  QByteArray buf_;
};

// Reads what ByteWriter wrote; after the first short or malformed read every later read
// gives a zero value and ok() stays false.
class ByteReader {
 public:
  explicit ByteReader(const QByteArray& data) : data_(data) {}
  quint8 u8();
  quint32 u32();
  qint64 i64();
  double f64();
  QByteArray bytes();
  QString str();
  std::optional<QString> optStr();
  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ == data_.size(); }
  // True when every byte was read without a fault.
  bool finished() const { return ok_ && atEnd(); }

 private:
  bool take(qsizetype n);
  const QByteArray& data_;
  qsizetype pos_ = 0;
  bool ok_ = true;
};

// magic (4 bytes) + payload + the first 16 bytes of SHA-256 over both.
QByteArray seal(const char magic[4], const QByteArray& payload);
std::optional<QByteArray> unseal(const char magic[4], const QByteArray& sealed);

QString randomHex(int byteCount);

}  // namespace brimwald::clouddb
