/*
 * Talks to PostgreSQL through libpq: encodes array parameters, opens connections against a
 * deadline, runs statements and turns failures into CloudError values. A connection is opened
 * without blocking inside libpq, and statements then run one at a time, streamed row by row, or
 * batched in a pipeline that is sent first and read in finish(). Results come back as PgResult,
 * which owns the libpq result and frees it. The first failure stays recorded on the connection, so
 * a caller can run several steps and still report the original cause. A connection carries one
 * command at a time, so the reading code here consumes pending results before the connection is
 * used again.
 */
#include "clouddb/PostgresSql.h"

#include <QRegularExpression>
#include <QtEndian>
#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>

namespace brimwald::clouddb {

namespace {

// PostgreSQL fixes the OIDs of its built-in types, so they can be written into an array header
// without asking the server.
constexpr quint32 kByteaOid = 17;
constexpr quint32 kInt8Oid = 20;
constexpr quint32 kTextOid = 25;

// Integers in PostgreSQL's binary format are in network byte order, whatever the host uses.
void appendBigEndian32(QByteArray& out, quint32 v) {
  char b[4];
  qToBigEndian(v, b);
  out.append(b, 4);
}

// The binary form of a one-dimensional array without NULLs: dimensions, flags and element
// type, the length and lower bound of the dimension, then each element with its length.
QByteArray arrayHeader(quint32 elementOid, qsizetype count, qsizetype payload) {
  QByteArray out;
  // 20 bytes of header, then a 4-byte length per element plus the data: for "ab" and "c" that is
  // 20 + 3 + 8 = 31 bytes, so the caller's appends need no further allocation.
  out.reserve(20 + payload + 4 * count);
  // An empty array has zero dimensions and ends after the element type, at 12 bytes; a dimension
  // of length 0 is not written.
  appendBigEndian32(out, count > 0 ? 1 : 0);
  appendBigEndian32(out, 0);
  appendBigEndian32(out, elementOid);
  if (count > 0) {
    appendBigEndian32(out, quint32(count));
    // Subscripts start at 1, as in an ordinary SQL array.
    appendBigEndian32(out, 1);
  }
  return out;
}

// A null QByteArray is written with length 0 and so arrives as an empty element, not as SQL NULL,
// which would need the length -1.
QByteArray bytesArray(quint32 elementOid, const QList<QByteArray>& elements) {
  qsizetype payload = 0;
  for (const QByteArray& e : elements) payload += e.size();
  QByteArray out = arrayHeader(elementOid, elements.size(), payload);
  for (const QByteArray& e : elements) {
    appendBigEndian32(out, quint32(e.size()));
    out.append(e);
  }
  return out;
}

}  // namespace

// The element bytes are sent as they are, so they must already be UTF-8, the client_encoding that
// open() sets.
PgParam PgParam::textArray(const QList<QByteArray>& elements) { return bytes(bytesArray(kTextOid, elements)); }

PgParam PgParam::byteaArray(const QList<QByteArray>& elements) { return bytes(bytesArray(kByteaOid, elements)); }

PgParam PgParam::bigintArray(const QList<qint64>& elements) {
  // Each bigint takes 4 bytes of length and 8 of data, so three of them make 20 + 24 + 12 = 56
  // bytes.
  QByteArray out = arrayHeader(kInt8Oid, elements.size(), 8 * elements.size());
  for (qint64 v : elements) {
    appendBigEndian32(out, 8);
    char b[8];
    qToBigEndian(v, b);
    out.append(b, 8);
  }
  return bytes(std::move(out));
}

// Takes ownership of r. A null r, which libpq gives when it has no result to hand out, counts as
// failed with an empty state and message; pgError() then takes the text from the connection and
// treats the failure as a lost connection.
PgResult::PgResult(pg_result* r) : r_(r) {
  const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  // PGRES_SINGLE_TUPLE is the status of a row delivered in single-row mode, as stream() asks for.
  ok_ = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE;
  if (!ok_ && r) {
    state_ = QString::fromUtf8(PQresultErrorField(r, PG_DIAG_SQLSTATE));
    message_ = QString::fromUtf8(PQresultErrorMessage(r)).trimmed();
  }
}

// The source gives up r_ and so frees nothing later. Its ok_ keeps its value, which is why rows()
// has to test r_ too.
PgResult::PgResult(PgResult&& o) noexcept
    : r_(std::exchange(o.r_, nullptr)), ok_(o.ok_), state_(std::move(o.state_)), message_(std::move(o.message_)) {}

PgResult& PgResult::operator=(PgResult&& o) noexcept {
  if (this != &o) {
    if (r_) PQclear(r_);
    r_ = std::exchange(o.r_, nullptr);
    ok_ = o.ok_;
    state_ = std::move(o.state_);
    message_ = std::move(o.message_);
  }
  return *this;
}

PgResult::~PgResult() {
  if (r_) PQclear(r_);
}

// A failed result has no rows, so a loop over rows() simply does nothing.
int PgResult::rows() const { return ok_ && r_ ? PQntuples(r_) : 0; }
bool PgResult::isNull(int row, int column) const { return !r_ || PQgetisnull(r_, row, column); }
// SQL NULL reads as an empty string here; isNull() tells the two apart. In a binary result this
// suits text columns, while a number would come out as its raw bytes.
QString PgResult::text(int row, int column) const {
  return r_ ? QString::fromUtf8(PQgetvalue(r_, row, column), PQgetlength(r_, row, column)) : QString();
}
// Reads both result formats: an int4 of 42 arrives as the text "42" from exec() and as the bytes
// 00 00 00 2A from execBinary(). Narrower integers are widened with their sign. NULL, another
// binary width and text that is no number all give 0.
qint64 PgResult::int64(int row, int column) const {
  if (!r_ || PQgetisnull(r_, row, column)) return 0;
  const char* v = PQgetvalue(r_, row, column);
  if (PQfformat(r_, column) == 1) {
    switch (PQgetlength(r_, row, column)) {
      case 8: return qFromBigEndian<qint64>(v);
      case 4: return qFromBigEndian<qint32>(v);
      case 2: return qFromBigEndian<qint16>(v);
      default: return 0;
    }
  }
  return QByteArray(v).toLongLong();
}

bool PgResult::boolean(int row, int column) const {
  if (!r_ || PQgetisnull(r_, row, column)) return false;
  const char v = PQgetvalue(r_, row, column)[0];
  // A binary boolean is one byte, 0 or 1; the text form is "t" or "f".
  return PQfformat(r_, column) == 1 ? v == 1 : v == 't';
}

QByteArray PgResult::bytes(int row, int column) const {
  if (!r_ || PQgetisnull(r_, row, column)) return {};
  const char* v = PQgetvalue(r_, row, column);
  const int n = PQgetlength(r_, row, column);
  if (PQfformat(r_, column) == 1) return QByteArray(v, n);
  // The hex text form: "\x4142" has n = 6, and the four digits after the prefix decode to the two
  // bytes "AB". Other text is in the escape form, which libpq decodes below into memory of its own
  // that PQfreemem must release.
  if (n >= 2 && v[0] == '\\' && v[1] == 'x') return QByteArray::fromHex(QByteArray::fromRawData(v + 2, n - 2));
  size_t length = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &length);
  if (!raw) return {};
  QByteArray out(reinterpret_cast<const char*>(raw), qsizetype(length));
  PQfreemem(raw);
  return out;
}

// A view into the result's own memory, not a copy: it is valid only while this PgResult lives. In
// stream() that is no longer than the call of onRow.
QByteArrayView PgResult::raw(int row, int column) const {
  if (!r_ || PQgetisnull(r_, row, column)) return {};
  return QByteArrayView(PQgetvalue(r_, row, column), PQgetlength(r_, row, column));
}

namespace {

// The answer of a server that refused a connection, from libpq's verbose text: each attempt's
// "<severity>:  <SQLSTATE>: <message>" line (the last one counts; an attempt that reached no
// server has none).
struct ServerRefusal {
  // The five-character SQLSTATE.
  QString state;
  QString message;
};

std::optional<ServerRefusal> serverRefusal(const QString& text) {
  // In `connection to server at "db", port 5432 failed: FATAL:  28P01: password authentication
  // failed`, the match starts at "failed: " and captures 28P01 and the text after it. The severity
  // may be any word, since servers translate it; the two spaces and the code mark the line.
  static const QRegularExpression line(QStringLiteral("(?:^|failed: )[^:\\n]+:  ([0-9A-Z]{5}): ([^\\n]*)"),
                                       QRegularExpression::MultilineOption);
  std::optional<ServerRefusal> last;
  for (auto it = line.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    last = ServerRefusal{m.captured(1), m.captured(2).trimmed()};
  }
  return last;
}

// libpq's text without the lines on where in the server's source an error was raised.
QString withoutLocations(const QString& text) {
  QStringList lines = text.split(QLatin1Char('\n'));
  lines.removeIf([](const QString& l) { return l.startsWith(QLatin1String("LOCATION:")); });
  return lines.join(QLatin1Char('\n')).trimmed();
}

}  // namespace

// The tests run from the particular to the general: 28P01 must be taken before the rest of class
// 28. needsPassword can be set with no refusal in the text, and then the state is empty and
// libpq's own text is shown.
CloudError connectionFailure(const QString& libpqMessage, bool needsPassword) {
  const std::optional<ServerRefusal> refusal = serverRefusal(libpqMessage);
  const QString state = refusal ? refusal->state : QString();
  // The role's password was refused (changed on the server, say), or the server asked for one
  // and this side keeps none: signing in again mends it.
  if (needsPassword || state == QLatin1String("28P01")) {
    CloudError e(CloudErrorCode::credentialsRefused,
                 QStringLiteral("The cloud server refused this installation's password: %1")
                     .arg(refusal ? refusal->message : withoutLocations(libpqMessage)));
    e.serverErrorDescription = state;
    return e;
  }
  // No pg_hba.conf entry, a role that may not log in (class 28), or no CONNECT privilege on the
  // database: the server's administrator has to act.
  if (state.startsWith(QLatin1String("28")) || state == QLatin1String("42501")) {
    CloudError e(CloudErrorCode::notAuthenticated,
                 QStringLiteral("The cloud server refused the login: %1").arg(refusal ? refusal->message : withoutLocations(libpqMessage)));
    e.serverErrorDescription = state;
    return e;
  }
  // No server answered (or the line broke while it did): the network's trouble.
  if (!refusal || state.startsWith(QLatin1String("08"))) {
    // Past this branch refusal is certainly set, so the last case can use its message directly.
    CloudError e(CloudErrorCode::networkUnavailable, QStringLiteral("Cannot connect to the cloud server: %1").arg(withoutLocations(libpqMessage)));
    e.retryAfterSeconds = 2;
    e.serverErrorDescription = state;
    return e;
  }
  // The server is there and said no: too many connections (class 53), starting up or shutting
  // down (57P03), or any other refusal. Tried again later; the network is not to blame.
  CloudError e(CloudErrorCode::serviceUnavailable, QStringLiteral("The cloud server refused the connection: %1").arg(refusal->message));
  e.retryAfterSeconds = kRefusedConnectionRetrySeconds;
  e.serverErrorDescription = state;
  return e;
}

// Both lists must have the same length and are matched by index. The arrays hold borrowed
// pointers, which libpq copies from before it returns. The null entries end the lists, and the
// final 0 keeps libpq from expanding a dbname that is itself a connection string. The caller must
// PQfinish a non-null result, even one whose status is bad.
pg_conn* startPgConnection(const std::vector<QByteArray>& keys, const std::vector<QByteArray>& values) {
  std::vector<const char*> k, v;
  for (size_t i = 0; i < keys.size(); ++i) {
    k.push_back(keys[i].constData());
    v.push_back(values[i].constData());
  }
  k.push_back(nullptr);
  v.push_back(nullptr);
  return PQconnectStartParams(k.data(), v.data(), 0);
}

// Returns an established connection or the reason there is none; a connection that was started but
// failed is finished before the error is returned.
std::variant<std::unique_ptr<PgConnection>, CloudError> PgConnection::open(
    const QList<std::pair<QString, QString>>& options, const std::optional<QString>& password) {
  std::vector<QByteArray> keys, values;
  bool hasTimeout = false, hasName = false;
  int connectTimeout = 10, hosts = 1;
  for (const auto& [k, v] : options) {
    keys.push_back(k.toUtf8());
    values.push_back(v.toUtf8());
    if (k == QLatin1String("connect_timeout")) {
      hasTimeout = true;
      connectTimeout = v.trimmed().toInt();
    }
    // host and hostaddr are parallel lists, so the longer one counts: "a,b" has one comma and
    // names two hosts.
    if (k == QLatin1String("host") || k == QLatin1String("hostaddr")) hosts = std::max(hosts, int(v.count(QLatin1Char(',')) + 1));
    hasName = hasName || k == QLatin1String("application_name");
  }
  if (!hasTimeout) keys.push_back("connect_timeout"), values.push_back("10");
  if (!hasName) keys.push_back("application_name"), values.push_back("brimwald");
  // libpq takes the last non-empty value of a repeated key, so this and the password override the
  // same keys among the options. The text reading in this code relies on UTF-8.
  keys.push_back("client_encoding"), values.push_back("UTF8");
  if (password) keys.push_back("password"), values.push_back(password->toUtf8());
  // Started rather than made at once, so that the error verbosity is set before the server can
  // answer: a refusal then carries its SQLSTATE, which says what it was.
  pg_conn* conn = startPgConnection(keys, values);
  // The password was pushed last, so back() is its copy; libpq has taken its own by now. A key
  // pushed after the password would make this wipe the wrong value.
  if (password) values.back().fill('\0');
  if (!conn) return CloudError(CloudErrorCode::networkUnavailable, QStringLiteral("Cannot reach the cloud server."));
  PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
  // connect_timeout as libpq reads it (at least 2 seconds, 0: none) for each host named.
  const int perHost = connectTimeout == 0 ? 0 : std::max(connectTimeout, 2);
  // libpq does not apply connect_timeout to a connection driven by PQconnectPoll, so the limit is
  // kept here. It is one budget for all hosts together: connect_timeout=1 with three hosts gives 3
  // × 2 = 6 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(qint64(perHost) * std::max(hosts, 1));
  bool timedOut = false;
  // libpq requires the first wait to be for writing, as if PQconnectPoll had just asked for it.
  for (PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
       polled != PGRES_POLLING_OK && polled != PGRES_POLLING_FAILED && PQstatus(conn) != CONNECTION_BAD;) {
    int wait = -1;
    if (perHost > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      wait = int(left.count());
    }
    // The socket is asked for on each pass, because libpq may open a new one when it moves on to
    // another address.
    pollfd fd{PQsocket(conn), short(polled == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    if (fd.fd < 0) break;
    // A wait that runs out returns 0 and still lets PQconnectPoll run once; unless that settles
    // the connection, the next pass meets the deadline.
    if (::poll(&fd, 1, wait) < 0 && errno != EINTR) break;
    polled = PQconnectPoll(conn);
  }
  if (timedOut) {
    PQfinish(conn);
    CloudError e(CloudErrorCode::networkUnavailable, QStringLiteral("Cannot connect to the cloud server: it did not answer in time."));
    e.retryAfterSeconds = 2;
    return e;
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    // The text and the password flag belong to conn, so both are read before PQfinish frees it.
    const QString message = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
    const bool needsPassword = PQconnectionNeedsPassword(conn) == 1;
    PQfinish(conn);
    return connectionFailure(message, needsPassword);
  }
  // Later errors need no verbose text: PgResult reads the SQLSTATE from its own field.
  PQsetErrorVerbosity(conn, PQERRORS_DEFAULT);
  // Server notices (and the text of a terminated session) are not the terminal's business.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<PgConnection>(new PgConnection(conn));
}

PgConnection::~PgConnection() {
  if (conn_) PQfinish(conn_);
}

namespace {

// The parameters as the parallel arrays libpq takes. It points into the PgParam data instead of
// copying it, so the parameters must outlive it; libpq has copied them once the send call returns.
struct BoundParams {
  explicit BoundParams(const std::vector<PgParam>& params) {
    for (const PgParam& p : params) {
      // A null pointer means SQL NULL; an empty value that is not null keeps a valid pointer and
      // is sent as an empty string.
      values.push_back(p.isNull() ? nullptr : p.data().constData());
      lengths.push_back(int(p.data().size()));
      formats.push_back(p.binary() ? 1 : 0);
    }
  }
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
};

// Reads and drops whatever the connection still has to deliver for the current query.
void dropResults(pg_conn* c) {
  while (pg_result* r = PQgetResult(c)) PQclear(r);
}

}  // namespace

PgResult PgConnection::exec(const char* sql, const std::vector<PgParam>& params) { return execWith(sql, params, 0); }

PgResult PgConnection::execBinary(const char* sql, const std::vector<PgParam>& params) { return execWith(sql, params, 1); }

// No parameter types are passed, so the server infers them from the statement. resultFormat
// concerns the result columns alone: 0 is text, 1 binary.
PgResult PgConnection::execWith(const char* sql, const std::vector<PgParam>& params, int resultFormat) {
  const BoundParams bound(params);
  PgResult r(PQexecParams(conn_, sql, int(params.size()), nullptr, bound.values.data(), bound.lengths.data(),
                          bound.formats.data(), resultFormat));
  // Only the first failure is kept. Once a statement fails inside a transaction, the following
  // ones fail merely because it is aborted, and would hide the cause.
  if (!r.ok() && !failure_) failure_ = pgError(r, *this, QStringLiteral("statement"));
  return r;
}

bool PgConnection::run(const char* sql, const std::vector<PgParam>& params) { return exec(sql, params).ok(); }

// Rows arrive in binary. It returns false both on an error and when onRow stops it, but stopping
// records no failure. An error may come after rows have already been passed to onRow.
bool PgConnection::stream(const char* sql, const std::vector<PgParam>& params,
                          const std::function<bool(const PgResult& result, int row)>& onRow) {
  const BoundParams bound(params);
  if (!PQsendQueryParams(conn_, sql, int(params.size()), nullptr, bound.values.data(), bound.lengths.data(),
                         bound.formats.data(), 1)) {
    PgResult failed(nullptr);
    if (!failure_) failure_ = pgError(failed, *this, QStringLiteral("statement"));
    return false;
  }
  // Has to come right after the send and before the first PQgetResult, or libpq collects the whole
  // result in memory.
  PQsetSingleRowMode(conn_);
  bool ok = true;
  while (pg_result* raw = PQgetResult(conn_)) {
    PgResult r(raw);
    // After an error or a stop the remaining results are still read and freed, up to the null:
    // until then the connection is busy and takes no new command.
    if (!ok) continue;
    if (!r.ok()) {
      if (!failure_) failure_ = pgError(r, *this, QStringLiteral("statement"));
      ok = false;
    } else {
      // One row at a time; all of them should the server not have streamed.
      for (int i = 0; i < r.rows() && ok; ++i) ok = onRow(r, i);
    }
  }
  return ok;
}

// Entering fails when the connection is not idle; send() then does nothing and finish() returns
// nullopt.
PgPipeline::PgPipeline(PgConnection& c) : c_(c) {
  ok_ = PQenterPipelineMode(c_.handle()) == 1;
  if (!ok_ && !c_.failure()) c_.setFailure(pgError(PgResult(nullptr), c_, QStringLiteral("pipeline")));
}

// A pipeline given up without finish() is still read to its end, so that the connection can leave
// pipeline mode.
PgPipeline::~PgPipeline() {
  if (!done_) drain();
}

// True means that the statement was queued, not that it succeeded; its outcome shows in finish().
// After one failed send the later ones are refused.
bool PgPipeline::send(const char* sql, const std::vector<PgParam>& params, bool binaryResult) {
  if (!ok_) return false;
  const BoundParams bound(params);
  ok_ = PQsendQueryParams(c_.handle(), sql, int(params.size()), nullptr, bound.values.data(), bound.lengths.data(),
                          bound.formats.data(), binaryResult ? 1 : 0) == 1;
  if (ok_) ++sent_;
  else if (!c_.failure()) c_.setFailure(pgError(PgResult(nullptr), c_, QStringLiteral("statement")));
  return ok_;
}

// Returns one result per statement in sending order, or nullopt if one failed. Without a
// transaction of their own, the statements up to the sync form one implicit transaction, and after
// an error the server skips the rest.
std::optional<std::vector<PgResult>> PgPipeline::finish() {
  // Set first, since each failing path below drains by itself and the destructor must not do it
  // again.
  done_ = true;
  pg_conn* c = c_.handle();
  std::vector<PgResult> results;
  bool ok = ok_ && PQpipelineSync(c) == 1;
  if (ok) {
    // Each statement's result, then a null that ends it; the sync's own result last.
    for (int i = 0; i < sent_ && ok; ++i) {
      pg_result* raw = PQgetResult(c);
      if (!raw) {
        ok = false;
        break;
      }
      // A skipped statement has no error of its own, so it is not recorded as the cause.
      const bool skipped = PQresultStatus(raw) == PGRES_PIPELINE_ABORTED;
      PgResult r(raw);
      if (!r.ok() && !skipped && !c_.failure()) c_.setFailure(pgError(r, c_, QStringLiteral("statement")));
      ok = r.ok();
      results.push_back(std::move(r));
      // Consumes the null that ends this statement. Left unread, it would be taken for the next
      // statement's missing result.
      dropResults(c);
    }
  }
  if (!ok) {
    if (!c_.failure()) c_.setFailure(pgError(PgResult(nullptr), c_, QStringLiteral("statement")));
    drain();
    return std::nullopt;
  }
  // Unlike a statement's result, the sync's is followed by no null, so pipeline mode can be left
  // right after it.
  pg_result* sync = PQgetResult(c);
  const bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  if (sync) PQclear(sync);
  if (!synced || PQexitPipelineMode(c) != 1) {
    if (!c_.failure()) c_.setFailure(pgError(PgResult(nullptr), c_, QStringLiteral("pipeline")));
    drain();
    return std::nullopt;
  }
  return results;
}

void PgPipeline::drain() {
  pg_conn* c = c_.handle();
  if (PQpipelineStatus(c) == PQ_PIPELINE_OFF) return;
  if (PQstatus(c) == CONNECTION_OK) {
    // Everything sent so far ends at a sync; read up to it.
    if (PQpipelineSync(c) == 1) {
      // The bound keeps an unexpected sequence from looping forever. Nulls between statements
      // count as reads too: three statements allow 4 × 3 + 8 = 20.
      for (int guard = 0; guard < 4 * sent_ + 8 && PQstatus(c) == CONNECTION_OK; ++guard) {
        pg_result* r = PQgetResult(c);
        if (!r) continue;
        const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
        PQclear(r);
        // Leaving fails while results are still pending. When finish() had already sent a sync,
        // two are under way, and the loop reads on from the first to the second.
        if (sync && PQexitPipelineMode(c) == 1) return;
      }
    }
  }
  // If this fails, the connection stays in pipeline mode and healthy() reports false.
  PQexitPipelineMode(c);
}

// What libpq knows locally; no message is sent, so a line that broke unnoticed still counts as
// connected until the next use.
bool PgConnection::connected() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

bool PgConnection::healthy() const {
  return conn_ && PQstatus(conn_) == CONNECTION_OK && PQpipelineStatus(conn_) == PQ_PIPELINE_OFF;
}

bool PgConnection::inTransaction() const {
  const PGTransactionStatusType s = PQtransactionStatus(conn_);
  // A failed transaction counts as well: it remains open until it is rolled back.
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

void PgConnection::rollbackIfOpen() {
  // healthy() also rules out pipeline mode, in which PQexec is not allowed. The outcome is dropped
  // and leaves the recorded failure as it was.
  if (healthy() && inTransaction()) PQclear(PQexec(conn_, "ROLLBACK"));
}

int PgConnection::socket() const { return PQsocket(conn_); }

CloudError pgError(const PgResult& result, const PgConnection& connection, const QString& what) {
  const QString state = result.sqlState();
  const QString message = result.message().isEmpty() ? QString::fromUtf8(PQerrorMessage(connection.handle())).trimmed()
                                                      : result.message();
  // An empty state means that no server error came with the failure, as when libpq itself could
  // not send or read. A dead connection wins over any state, so this is decided before the states
  // are told apart.
  const bool lost = !connection.connected() || state.startsWith(QLatin1String("08")) ||
                    state == QLatin1String("57P01") || state == QLatin1String("57P02") ||
                    state == QLatin1String("57P03") || state.isEmpty();
  CloudError e;
  if (lost) {
    e = CloudError(CloudErrorCode::networkFailure, QStringLiteral("The connection to the cloud server was lost (%1): %2").arg(what, message));
    e.retryAfterSeconds = 2;
  } else if (state == QLatin1String("40001") || state == QLatin1String("40P01")) {
    // A serialization failure or a deadlock: the transaction as a whole has to be repeated, and
    // that can work almost at once.
    e = CloudError(CloudErrorCode::zoneBusy, QStringLiteral("The cloud server is busy (%1).").arg(what));
    e.retryAfterSeconds = 1;
  } else if (state == QLatin1String("55P03") || state == QLatin1String("57014")) {
    // A lock held elsewhere for longer than the session waits, or a statement that ran out of
    // time: the server is busy for a while; the sync tries again later.
    e = CloudError(CloudErrorCode::zoneBusy, QStringLiteral("The cloud server is busy (%1): %2").arg(what, message));
    e.retryAfterSeconds = kBusyServerRetrySeconds;
  } else if (state == QLatin1String(kPostgresQuotaExceededState)) {
    // The account's quota on the server (the schema's own code): nothing of the write stays;
    // the changes wait until the administrator gives the account more room.
    e = CloudError(CloudErrorCode::quotaExceeded, QStringLiteral("The account's space on the server is full: %1").arg(message));
  } else if (state == QLatin1String(kPostgresAccountUnlinkedState)) {
    // The message is passed on without a prefix.
    e = CloudError(CloudErrorCode::notAuthenticated, message);
  } else if (state == QLatin1String("28P01")) {
    e = CloudError(CloudErrorCode::credentialsRefused, QStringLiteral("The cloud server refused this installation's password: %1").arg(message));
  } else if (state == QLatin1String("28000")) {
    e = CloudError(CloudErrorCode::notAuthenticated, QStringLiteral("The cloud server refused the login: %1").arg(message));
  } else if (state.startsWith(QLatin1String("53"))) {
    e = CloudError(CloudErrorCode::serviceUnavailable, QStringLiteral("The cloud server is short of resources: %1").arg(message));
    e.retryAfterSeconds = 10;
  } else {
    // Everything else lands here, such as a violated constraint (class 23); no retry time is set.
    e = CloudError(CloudErrorCode::internalError, QStringLiteral("The cloud server failed (%1): %2").arg(what, message));
  }
  // Set after the chain, because each branch replaces e as a whole.
  e.serverErrorDescription = state;
  return e;
}

bool isNetworkError(const CloudError& e) {
  // pgError() gives the first code for a line lost in use, connectionFailure() the second when no
  // server answered. serviceUnavailable is left out, since there the server did answer.
  return e.code == CloudErrorCode::networkFailure || e.code == CloudErrorCode::networkUnavailable;
}

}  // namespace brimwald::clouddb
