#pragma once
// A small layer over libpq for the PostgreSQL cloud backend: connections opened from parsed
// options, statements with bound parameters only (one at a time, several in a pipeline, or
// one whose rows are streamed), and the server's errors sorted into what the cloud layer
// reports. A connection belongs to one thread at a time.

#include "clouddb/CloudTypes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

struct pg_conn;
struct pg_result;

namespace brimwald::clouddb {

// One bound parameter: text (strings and numbers), bytes (sent binary) or SQL NULL.
class PgParam {
 public:
  PgParam(const QString& v) : text_(v.toUtf8()) {}
  // Text already in UTF-8.
  static PgParam utf8(QByteArray v) {
    PgParam p;
    p.text_ = std::move(v);
    return p;
  }
  PgParam(const char* v) : text_(v) {}
  PgParam(qint64 v) : text_(QByteArray::number(v)) {}
  PgParam(int v) : text_(QByteArray::number(v)) {}
  PgParam(bool v) : text_(v ? "true" : "false") {}
  static PgParam bytes(QByteArray v) {
    PgParam p;
    p.text_ = std::move(v);
    p.binary_ = true;
    return p;
  }
  // One-dimensional arrays sent in binary form, so that many rows go up as one parameter
  // each without quoting: text[] (elements in UTF-8), bytea[] and bigint[].
  static PgParam textArray(const QList<QByteArray>& elements);
  static PgParam byteaArray(const QList<QByteArray>& elements);
  static PgParam bigintArray(const QList<qint64>& elements);
  static PgParam null() {
    PgParam p;
    p.null_ = true;
    return p;
  }
  const QByteArray& data() const { return text_; }
  bool binary() const { return binary_; }
  bool isNull() const { return null_; }

 private:
  PgParam() = default;
  QByteArray text_;
  bool binary_ = false;
  bool null_ = false;
};

class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* r);
  PgResult(PgResult&&) noexcept;
  PgResult& operator=(PgResult&&) noexcept;
  ~PgResult();

  bool ok() const { return ok_; }
  int rows() const;
  bool isNull(int row, int column) const;
  QString text(int row, int column) const;
  qint64 int64(int row, int column) const;
  bool boolean(int row, int column) const;
  QByteArray bytes(int row, int column) const;  // a bytea column
  // The bytes of a column in binary form as the result holds them (valid while it lives).
  QByteArrayView raw(int row, int column) const;
  // The SQLSTATE and message of a failed statement.
  QString sqlState() const { return state_; }
  QString message() const { return message_; }

 private:
  pg_result* r_ = nullptr;
  bool ok_ = false;
  QString state_;
  QString message_;
};

// Starts a connection (PQconnectStartParams) with libpq's keywords and their values, in the
// same order; null when libpq has no memory for it.
pg_conn* startPgConnection(const std::vector<QByteArray>& keys, const std::vector<QByteArray>& values);

class PgConnection {
 public:
  // keywords/values as given (no expansion of a dbname into a conninfo).
  static std::variant<std::unique_ptr<PgConnection>, CloudError> open(
      const QList<std::pair<QString, QString>>& options, const std::optional<QString>& password);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  PgResult exec(const char* sql, const std::vector<PgParam>& params = {});
  // The same with every column of the result in binary form (text, bytea, integer and
  // Boolean columns only).
  PgResult execBinary(const char* sql, const std::vector<PgParam>& params = {});
  // Runs a statement that must succeed; remembers the first failure.
  bool run(const char* sql, const std::vector<PgParam>& params = {});
  // The failure of the last statement that failed (for the cloud layer).
  const std::optional<CloudError>& failure() const { return failure_; }
  void clearFailure() { failure_.reset(); }
  void setFailure(CloudError e) { failure_ = std::move(e); }
  // Runs a query whose rows arrive one at a time (columns in binary form), so that a large
  // result never sits in memory whole; onRow reads row `row` of the result it is given.
  // onRow returns false to give up (the rest is read and dropped); false when the query
  // failed or was given up.
  bool stream(const char* sql, const std::vector<PgParam>& params,
              const std::function<bool(const PgResult& result, int row)>& onRow);
  // Connected, and no pipeline left open (a connection fit to be used again).
  bool healthy() const;
  // The connection to the server stands.
  bool connected() const;
  bool inTransaction() const;
  void rollbackIfOpen();
  pg_conn* handle() const { return conn_; }
  int socket() const;

 private:
  explicit PgConnection(pg_conn* c) : conn_(c) {}
  PgResult execWith(const char* sql, const std::vector<PgParam>& params, int resultFormat);
  pg_conn* conn_ = nullptr;
  std::optional<CloudError> failure_;
};

// Statements sent one after another without waiting for each answer (libpq's pipeline
// mode): the server works on one while the client still builds or sends the next. finish()
// reads the answers in order. After a failure the server skips the statements behind it;
// the connection remembers the first failure as run() does. A pipeline that is not finished
// is drained when it goes, so that the connection can be used again.
class PgPipeline {
 public:
  explicit PgPipeline(PgConnection& c);
  ~PgPipeline();
  PgPipeline(const PgPipeline&) = delete;
  PgPipeline& operator=(const PgPipeline&) = delete;

  // Queues a statement (its result in binary form when asked); false once sending failed.
  bool send(const char* sql, const std::vector<PgParam>& params = {}, bool binaryResult = false);
  // The results of the statements sent, in order; nothing when one of them failed.
  std::optional<std::vector<PgResult>> finish();

 private:
  void drain();
  PgConnection& c_;
  int sent_ = 0;
  bool ok_ = true;
  bool done_ = false;
};

// How long the sync waits before it tries again after a statement waited too long for a
// lock or ran out of time.
inline constexpr double kBusyServerRetrySeconds = 30;

// The SQLSTATE with which the schema's functions refuse a write past the account's quota.
inline constexpr const char* kPostgresQuotaExceededState = "BWQ01";
// The SQLSTATE with which they refuse to make an account for a role while an account that
// names the role, or holds its OID, no longer matches it (a moved server, a role renamed or
// made again): the administrator links or removes that account first.
inline constexpr const char* kPostgresAccountUnlinkedState = "BWA01";

// How long the sync waits before it tries again after the server refused a connection (too
// many connections, starting up or shutting down).
inline constexpr double kRefusedConnectionRetrySeconds = 10;

// What a connection that could not be made means for the caller, from libpq's error text in
// its verbose form (which carries the server's SQLSTATE when the server answered) and whether
// the server asked for a password that was not given. A server that refused is never a
// network error.
CloudError connectionFailure(const QString& libpqMessage, bool needsPassword);

// What a failed statement means for the caller.
CloudError pgError(const PgResult& result, const PgConnection& connection, const QString& what);

// True when the error means the server cannot be reached (network errors).
bool isNetworkError(const CloudError& e);

}  // namespace brimwald::clouddb
