#pragma once
// How a connection of the PostgreSQL cloud backend reaches its server, and the options it is
// opened with so that a server on another machine is always the one named: TLS with the
// certificate and the host name verified (sslmode=verify-full), whatever names the host (the
// conninfo, a service file through service= or PGSERVICE, or PGHOST/PGHOSTADDR in the
// environment). Only a Unix socket and a numeric loopback address (127.0.0.0/8, ::1) go
// without; a name, "localhost" too, is verified.
//
// The decision is taken on the options libpq itself merges (conninfo, service file,
// environment, its defaults) and pinned into the options the connection is opened with, so
// that what was decided is what connects; after connecting, a connection that should run
// over TLS and does not is closed. Used by the container, the sign-in and the preparation, on
// any thread.

#include "clouddb/PostgresCloud.h"
#include "clouddb/PostgresSql.h"

#include <QList>
#include <QString>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace brimwald::clouddb {

struct PostgresTransport {
  enum class Kind {
    socket,      // a Unix socket
    loopback,    // TCP to a numeric loopback address (or sockets and such addresses)
    verified,    // TLS, the server's certificate and host name verified
    unverified,  // TLS without verification of the server, as the account file allows
  };
  Kind kind = Kind::verified;
  QString target;            // the socket folders, addresses or host names, comma-separated
  QString sslMode;           // the mode the connection uses
  QString rootCertificates;  // for TLS: the file of trusted root certificates (empty: libpq's default)

  bool needsTls() const { return kind == Kind::verified || kind == Kind::unverified; }
  // One line for the sign-in and the preparation: how the server is reached.
  QString description() const;
};

struct PostgresConnectPlan {
  QList<std::pair<QString, QString>> options;
  PostgresTransport transport;
};

// The account file's setting that lets a connection to another machine use TLS without
// verifying the server (sslmode=require or verify-ca).
inline constexpr const char* kPostgresAllowUnverifiedServerKey = "allowUnverifiedServer";

// The plan for a parsed conninfo. A server on another machine gets sslmode=verify-full unless
// the merged options ask for a mode of their own: verify-full is kept, require and verify-ca
// only with allowUnverifiedServer, anything weaker is refused (sslmode=prefer, libpq's
// default, counts as none). Without a root certificate file of its own (sslrootcert, or
// ~/.postgresql/root.crt) the system's trusted roots are used. A refusal is invalidArguments
// and says which setting would allow what.
std::variant<PostgresConnectPlan, CloudError> planPostgresConnection(const PostgresConnectionInfo& info,
                                                                     bool allowUnverifiedServer);

// Opens a connection as planned (`extra`: further options, such as application_name) and
// closes it again when it does not use TLS where it must, or reached a server elsewhere than
// on a socket or a loopback address without TLS.
std::variant<std::unique_ptr<PgConnection>, CloudError> openPlannedConnection(
    const PostgresConnectPlan& plan, const std::optional<QString>& password,
    const QList<std::pair<QString, QString>>& extra = {});

// True for a numeric IPv4 address in 127.0.0.0/8 or the IPv6 loopback address (also as an
// IPv4-mapped 127.x address); never for a name.
bool isNumericLoopbackAddress(const QString& address);

}  // namespace brimwald::clouddb
