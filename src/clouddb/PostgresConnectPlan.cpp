#include "clouddb/PostgresConnectPlan.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QStringList>

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <openssl/x509.h>

namespace brimwald::clouddb {

namespace {

using Options = QList<std::pair<QString, QString>>;

// A value libpq accepts as an option but refuses when it checks the options, before it looks
// up or connects to any host.
constexpr const char* kProbeSessionAttrs = "brimwald options probe";

// The options libpq connects with for these: the given ones, then those of the service they
// or PGSERVICE name, then the environment's (PGHOST, PGHOSTADDR, PGSSLMODE...), then its
// defaults. libpq works them out itself: a connection is started whose own check of the
// options stops it before any network is touched, and its options are read back. A service
// that is not defined (or a file that cannot be read) is the error libpq gives.
std::variant<QMap<QString, QString>, QString> mergedOptions(const Options& options) {
  std::vector<QByteArray> keys, values;
  for (const auto& [k, v] : options) {
    if (k == QLatin1String("target_session_attrs")) continue;
    keys.push_back(k.toUtf8());
    values.push_back(v.toUtf8());
  }
  keys.push_back("target_session_attrs");
  values.push_back(kProbeSessionAttrs);
  pg_conn* probe = startPgConnection(keys, values);
  if (!probe) return QStringLiteral("out of memory");
  QMap<QString, QString> merged;
  if (PQconninfoOption* all = PQconninfo(probe)) {
    for (PQconninfoOption* o = all; o->keyword; ++o)
      if (o->val) merged.insert(QString::fromUtf8(o->keyword), QString::fromUtf8(o->val));
    PQconninfoFree(all);
  }
  // Only options that libpq took over carry the probe's value; anything else stopped it earlier.
  const bool took = merged.value(QStringLiteral("target_session_attrs")) == QLatin1String(kProbeSessionAttrs) &&
                    PQstatus(probe) == CONNECTION_BAD;
  const QString why = QString::fromUtf8(PQerrorMessage(probe)).trimmed();
  PQfinish(probe);
  if (!took) return why.isEmpty() ? QStringLiteral("libpq cannot read the options") : why;
  merged.remove(QStringLiteral("target_session_attrs"));
  return merged;
}

void pin(Options& options, const QString& key, const QString& value) {
  for (auto& [k, v] : options) {
    if (k == key) {
      v = value;
      return;
    }
  }
  options.append({key, value});
}

// Where the mode in force came from, for a refusal that says what to change.
QString sslModeSource(const Options& given) {
  for (const auto& [k, v] : given)
    if (k == QLatin1String("sslmode") || k == QLatin1String("requiressl")) return QStringLiteral("the conninfo");
  if (qEnvironmentVariableIsSet("PGSSLMODE")) return QStringLiteral("PGSSLMODE in the environment");
  if (qEnvironmentVariableIsSet("PGREQUIRESSL")) return QStringLiteral("PGREQUIRESSL in the environment");
  return QStringLiteral("the service file");
}

// The roots a verifying connection trusts when nothing names a file: libpq's own default
// (~/.postgresql/root.crt) when it exists, otherwise the system's (OpenSSL's default file,
// which SSL_CERT_FILE may name).
QString defaultRootCertificates(bool* ownDefault) {
  const QString libpqDefault = QDir::homePath() + QStringLiteral("/.postgresql/root.crt");
  *ownDefault = QFileInfo::exists(libpqDefault);
  if (*ownDefault) return libpqDefault;
  const QByteArray fromEnvironment = qgetenv(X509_get_default_cert_file_env());
  return QString::fromLocal8Bit(fromEnvironment.isEmpty() ? QByteArray(X509_get_default_cert_file()) : fromEnvironment);
}

CloudError refusal(const QString& text) { return CloudError(CloudErrorCode::invalidArguments, text); }

}  // namespace

bool isNumericLoopbackAddress(const QString& address) {
  const QByteArray text = address.trimmed().toLatin1();
  in_addr v4{};
  if (::inet_pton(AF_INET, text.constData(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.constData(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

QString PostgresTransport::description() const {
  switch (kind) {
    case Kind::socket: return QStringLiteral("The server is reached over a Unix socket (%1); no TLS is needed.").arg(target);
    case Kind::loopback:
      return QStringLiteral("The server is reached on this machine (%1, a loopback address; sslmode=%2).")
          .arg(target, sslMode.isEmpty() ? QStringLiteral("prefer") : sslMode);
    case Kind::verified:
      return QStringLiteral("The server %1 is reached over TLS; its certificate and host name are verified "
                            "(sslmode=verify-full, root certificates from %2).")
          .arg(target, rootCertificates.isEmpty() ? QStringLiteral("sslrootcert") : rootCertificates);
    case Kind::unverified:
      return QStringLiteral("The server %1 is reached over TLS WITHOUT verifying it (sslmode=%2), as %3=true in the "
                            "account file allows: anyone on the way could pose as the server.")
          .arg(target, sslMode, QString::fromLatin1(kPostgresAllowUnverifiedServerKey));
  }
  return {};
}

std::variant<PostgresConnectPlan, CloudError> planPostgresConnection(const PostgresConnectionInfo& info,
                                                                     bool allowUnverifiedServer) {
  const auto merged = mergedOptions(info.options);
  if (const auto* why = std::get_if<QString>(&merged))
    return refusal(QStringLiteral("The conninfo cannot be used: %1").arg(*why));
  const QMap<QString, QString>& effective = std::get<QMap<QString, QString>>(merged);
  const QString hostText = effective.value(QStringLiteral("host"));
  const QString addressText = effective.value(QStringLiteral("hostaddr"));
  const QStringList hosts = hostText.split(QLatin1Char(','));
  const QStringList addresses = addressText.split(QLatin1Char(','));

  // Each host libpq tries: a hostaddr is where it connects (the host then only names the
  // server for its certificate); without one, a host that is empty or a path is a socket.
  bool local = true, sockets = true;
  QStringList targets;
  for (qsizetype i = 0; i < std::max(hosts.size(), addresses.size()); ++i) {
    const QString host = hosts.value(i).trimmed();
    const QString address = addresses.value(i).trimmed();
    if (!address.isEmpty()) {
      sockets = false;
      local = local && isNumericLoopbackAddress(address) && (host.isEmpty() || isNumericLoopbackAddress(host));
      targets.append(host.isEmpty() ? address : host);
    } else if (host.isEmpty() || host.startsWith(QLatin1Char('/')) || host.startsWith(QLatin1Char('@'))) {
      targets.append(host.isEmpty() ? QStringLiteral("libpq's default socket") : host);
    } else {
      sockets = false;
      local = local && isNumericLoopbackAddress(host);
      targets.append(host);
    }
  }

  PostgresConnectPlan plan;
  plan.options = info.options;
  // Decided on these: the connection itself uses them, whatever the environment says meanwhile.
  if (!hostText.isEmpty()) pin(plan.options, QStringLiteral("host"), hostText);
  if (!addressText.isEmpty()) pin(plan.options, QStringLiteral("hostaddr"), addressText);
  PostgresTransport& t = plan.transport;
  t.target = targets.join(QStringLiteral(", "));
  t.sslMode = effective.value(QStringLiteral("sslmode")).trimmed().toLower();
  if (local) {
    t.kind = sockets ? PostgresTransport::Kind::socket : PostgresTransport::Kind::loopback;
    return plan;
  }

  if (t.sslMode.isEmpty() || t.sslMode == QLatin1String("prefer")) t.sslMode = QStringLiteral("verify-full");
  if (t.sslMode == QLatin1String("require") || t.sslMode == QLatin1String("verify-ca")) {
    if (!allowUnverifiedServer)
      return refusal(QStringLiteral("The connection to %1 would not verify the server's %2 (sslmode=%3, from %4): "
                                    "anyone on the way could pose as the server. Leave sslmode out or use "
                                    "sslmode=verify-full, with the server's root certificate in sslrootcert; to accept "
                                    "an unverified server instead, set %5=true under [Account] in the account file.")
                         .arg(t.target,
                              t.sslMode == QLatin1String("require") ? QStringLiteral("certificate")
                                                                    : QStringLiteral("host name"),
                              t.sslMode, sslModeSource(info.options), QString::fromLatin1(kPostgresAllowUnverifiedServerKey)));
    t.kind = PostgresTransport::Kind::unverified;
    pin(plan.options, QStringLiteral("sslmode"), t.sslMode);
    return plan;
  }
  if (t.sslMode != QLatin1String("verify-full"))
    return refusal(QStringLiteral("The connection to %1 would not be encrypted for certain (sslmode=%2, from %3). A server "
                                  "on another machine is reached only over TLS: leave sslmode out or use "
                                  "sslmode=verify-full.")
                       .arg(t.target, t.sslMode, sslModeSource(info.options)));
  t.kind = PostgresTransport::Kind::verified;
  pin(plan.options, QStringLiteral("sslmode"), t.sslMode);
  t.rootCertificates = effective.value(QStringLiteral("sslrootcert"));
  if (t.rootCertificates.isEmpty()) {
    bool ownDefault = false;
    t.rootCertificates = defaultRootCertificates(&ownDefault);
    if (!ownDefault) pin(plan.options, QStringLiteral("sslrootcert"), t.rootCertificates);
  }
  return plan;
}

std::variant<std::unique_ptr<PgConnection>, CloudError> openPlannedConnection(const PostgresConnectPlan& plan,
                                                                              const std::optional<QString>& password,
                                                                              const Options& extra) {
  Options options = plan.options;
  for (const auto& [k, v] : extra) pin(options, k, v);
  auto opened = PgConnection::open(options, password);
  if (auto* e = std::get_if<CloudError>(&opened)) return *e;
  auto& c = std::get<std::unique_ptr<PgConnection>>(opened);
  const bool tls = PQsslInUse(c->handle()) == 1;
  const QString address = QString::fromUtf8(PQhostaddr(c->handle()));
  // Closed before a statement is sent; for a remote server a mismatch here means the options
  // changed between the plan and the connection.
  if (plan.transport.needsTls() && !tls)
    return refusal(QStringLiteral("The connection to %1 does not use TLS; it was closed.").arg(plan.transport.target));
  if (!tls && !address.isEmpty() && !isNumericLoopbackAddress(address))
    return refusal(QStringLiteral("The connection reached %1 without TLS, which is not on this machine; it was closed.").arg(address));
  return std::move(c);
}

}  // namespace brimwald::clouddb
