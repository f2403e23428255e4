// What the server's administrator does beside the preparation itself: the question before an
// upgrade that holds the users' tables, linking accounts to their roles again after a move of
// the server, and ending the sessions that members left idle in a transaction. Each runs on
// the administrator's connection, in the calling thread.

#include "clouddb/CloudOperationSupport.h"
#include "clouddb/PostgresBackend.h"
#include "clouddb/PostgresCloud.h"
#include "clouddb/PostgresConnectPlan.h"

#include <cmath>

namespace brimwald {

using namespace clouddb;

namespace {

// How fast the upgrade to version 3 rewrites the tables, measured on an ordinary server (about
// 300 MB in 15 s); the estimate errs towards the longer wait.
constexpr double kRewriteBytesPerSecond = 20.0 * 1024 * 1024;

// Prefers the failure the connection recorded. The general text is for a statement that the server
// answered without an error but whose answer was not the expected one, such as a wrong number of
// rows.
CloudError failureOf(PgConnection& c, const QString& what) {
  return c.failure().value_or(CloudError(CloudErrorCode::internalError, QStringLiteral("The cloud server failed (%1).").arg(what)));
}

// Rounds up, so that a size is never told smaller than it is: 1 byte gives "1 KB", 1048577 bytes
// give "2 MB", and only 0 gives "0 KB".
QString sizeText(qint64 bytes) {
  if (bytes < 1024 * 1024) return QStringLiteral("%1 KB").arg((bytes + 1023) / 1024);
  return QStringLiteral("%1 MB").arg((bytes + 1024 * 1024 - 1) / (1024 * 1024));
}

}  // namespace

namespace clouddb {

// Answers with one row: whether both rights are held, then the role's name for the message. USAGE
// asks for rights that work without a SET ROLE, since none is issued before the sessions are
// ended.
const char* const kEndSessionRightsQuery =
    "SELECT pg_catalog.pg_has_role(current_user, 'pg_read_all_stats', 'USAGE')"
    " AND pg_catalog.pg_has_role(current_user, 'pg_signal_backend', 'USAGE'), current_user::text";

// The role's name fills both places marked %1, the sentence and the GRANT, with a single arg call.
QString endSessionRightsMissing(const QString& role) {
  return QStringLiteral("The role %1 may not end the members' sessions: it needs to see them and to signal them. As a "
                        "superuser, run:\n  GRANT pg_read_all_stats, pg_signal_backend TO %1;")
      .arg(role);
}

// An empty result means either that there is nothing to ask or that the schema could not be read,
// so the caller has to look at *failed before it takes the empty result as leave to go on.
std::optional<QString> questionBeforeLongUpgrade(PgConnection& c, bool* failed) {
  *failed = false;
  // A failure left from an earlier statement would otherwise be reported by the caller as the
  // reason why this reading failed.
  c.clearFailure();
  // The tables of a schema at version 1 or 2, as a whole; the step to version 3 rewrites them.
  PgResult r = c.exec(
      "SELECT coalesce(sum(pg_catalog.pg_total_relation_size(k.oid)), 0)::bigint,"
      " (SELECT count(*) FROM pg_catalog.pg_class x WHERE x.relnamespace = k2.oid AND x.relname = 'schema_version')"
      " FROM pg_catalog.pg_namespace k2 LEFT JOIN pg_catalog.pg_class k ON k.relnamespace = k2.oid AND k.relkind = 'r'"
      " AND k.relname IN ('accounts', 'zones', 'records', 'asset_chunks', 'subscriptions')"
      " WHERE k2.nspname = 'brimwald' GROUP BY k2.oid");
  if (!r.ok()) {
    *failed = true;
    return std::nullopt;
  }
  // No row means that there is no schema of that name. The LEFT JOIN still gives a row for a
  // schema without tables, and the count in the second column then tells that schema_version is
  // not there, so that the next query is not sent to a missing table.
  if (r.rows() == 0 || r.int64(0, 1) == 0) return std::nullopt;  // nothing prepared yet
  PgResult version = c.exec("SELECT version FROM brimwald.schema_version");
  if (!version.ok() || version.rows() != 1) {
    *failed = true;
    return std::nullopt;
  }
  const qint64 have = version.int64(0, 0);
  // Only versions 1 and 2 still have the rewriting step before them; a schema at 3 or later
  // upgrades without a question.
  if (have < 1 || have >= 3) return std::nullopt;
  PgResult rows = c.exec("SELECT EXISTS (SELECT 1 FROM brimwald.accounts) OR EXISTS (SELECT 1 FROM brimwald.asset_chunks)");
  if (!rows.ok()) {
    *failed = true;
    return std::nullopt;
  }
  // Without any account or asset chunk there are no users' data worth a question, whatever size
  // the empty tables report.
  if (!rows.boolean(0, 0)) return std::nullopt;
  const qint64 bytes = r.int64(0, 0);
  // Rounded up and at least one second: 50 MB at 20 MB/s is 2.5 and becomes 3 s, while a few KB
  // become 1 s instead of 0.
  const qint64 seconds = std::max<qint64>(1, qint64(std::ceil(double(bytes) / kRewriteBytesPerSecond)));
  return QStringLiteral("The upgrade to version 3 rewrites every table of the schema (%1). The users' calls wait for "
                        "it, about %2 s on an ordinary server; a call that waits more than 10 s fails as busy and "
                        "the installation tries again later. Nothing is lost either way. Upgrade now?")
      .arg(sizeText(bytes))
      .arg(seconds);
}

// Returns nothing, because whatever goes wrong here must not fail a preparation whose schema is
// already up to date: trouble becomes a note and the connection's failure is cleared. Accounts are
// sorted into those that can be linked by name and those that cannot, and only the first kind
// leads to a question.
void offerAccountRelinks(PgConnection& c, const std::function<bool(const QString&)>& confirm, QStringList* notes) {
  c.clearFailure();
  PgResult r = c.exec(
      "SELECT account::bigint, coalesce(role_name::text, ''), role_now IS NOT NULL, records, bytes"
      " FROM brimwald.unlinked_accounts()");
  if (!r.ok()) {
    if (notes) notes->append(QStringLiteral("The accounts that no role reaches cannot be read: %1").arg(failureOf(c, QStringLiteral("accounts")).description));
    c.clearFailure();
    return;
  }
  if (r.rows() == 0) return;
  QStringList lines;
  QList<qint64> linkable;
  QList<qint64> orphaned;
  for (int i = 0; i < r.rows(); ++i) {
    const qint64 account = r.int64(i, 0);
    const QString name = r.text(i, 1);
    const QString holds = QStringLiteral("%1 records, zones and subscriptions, %2").arg(r.int64(i, 3)).arg(sizeText(r.int64(i, 4)));
    // The query turns a missing role name into an empty one. With no name there is no role to
    // propose, so the account can only be listed.
    if (name.isEmpty()) {
      lines.append(QStringLiteral("  account %1 (%2): its role was dropped before this version").arg(account).arg(holds));
      orphaned.append(account);
    } else if (r.boolean(i, 2)) {
      // The name and the holdings go in with one two-argument call, so that a percent sign and
      // digit within a role's name are not taken for the next placeholder.
      lines.append(QStringLiteral("  account %1 of %2 (%3): the role %2 exists, but not the one that made the account")
                       .arg(account).arg(name, holds));
      linkable.append(account);
    } else {
      lines.append(QStringLiteral("  account %1 of %2 (%3): no role has that name").arg(account).arg(name, holds));
      orphaned.append(account);
    }
  }
  const QString list = QStringLiteral("These accounts belong to no role now, and nobody can use them (after a move of "
                                      "the server to another cluster, or a role renamed, or dropped and made again):\n") +
                       lines.join(QLatin1Char('\n'));
  QStringList linked;
  if (!linkable.isEmpty()) {
    const QString question = list + QStringLiteral("\nLink each account whose role exists to the role of its name now? Do "
                                                   "so only if each of these roles is the same user as before (after a "
                                                   "move of the server), not a new user given an old name.");
    // A missing confirm counts as a no. After a yes the list is not added to the notes, since the
    // question already showed it.
    if (confirm && confirm(question)) {
      for (const qint64 account : linkable) {
        // Each account is linked by a statement of its own. One that fails or answers false is
        // left out of the linked list, and the loop goes on with the next.
        PgResult done = c.exec("SELECT brimwald.relink_account($1::bigint::oid)", {account});
        if (done.ok() && done.boolean(0, 0)) linked.append(QString::number(account));
      }
      c.clearFailure();
    } else if (notes) {
      notes->append(list);
      notes->append(QStringLiteral("Nothing was linked. Run the preparation again to link them."));
    }
  } else if (notes) {
    notes->append(list);
  }
  if (notes && !linked.isEmpty()) notes->append(QStringLiteral("Linked to their roles again: account %1.").arg(linked.join(QStringLiteral(", "))));
  // The second condition covers a declined question as well as links that failed: with three
  // linkable accounts and two linked, the advice is still given.
  if (notes && (!orphaned.isEmpty() || linked.size() < linkable.size()))
    notes->append(QStringLiteral("An account no role can take over stays until it is removed, as the database's owner "
                                 "(with everything it holds): SELECT brimwald.remove_account(<account>);  A role that "
                                 "an account names gets no account of its own meanwhile."));
}

}  // namespace clouddb

// Parses, plans and opens a connection, checks the rights, then finds and ends the sessions in one
// statement. Its last condition leaves out roles that are members of the connected role;
// superusers count as members of every role, so their sessions are left alone too.
std::variant<QStringList, CloudError> endIdlePostgresCloudSessions(const QString& adminConninfo,
                                                                  const std::optional<QString>& adminPassword,
                                                                  std::chrono::seconds idleLimit) {
  auto parsed = parsePostgresConnectionInfo(adminConninfo);
  if (auto* why = std::get_if<QString>(&parsed)) return CloudError(CloudErrorCode::invalidArguments, *why);
  // The server is verified as for every other connection (the account file may allow less).
  auto planned = planPostgresConnection(std::get<PostgresConnectionInfo>(parsed),
                                        currentCloudBackendSettings().allowUnverifiedServer);
  if (auto* refused = std::get_if<CloudError>(&planned)) return *refused;
  auto opened = openPlannedConnection(std::get<PostgresConnectPlan>(planned), adminPassword);
  if (auto* e = std::get_if<CloudError>(&opened)) return *e;
  // The connection belongs to the variant above and closes when this function returns.
  PgConnection& c = *std::get<std::unique_ptr<PgConnection>>(opened);
  // Without both rights the other roles' sessions do not even show as idle.
  PgResult rights = c.exec(kEndSessionRightsQuery);
  if (!rights.ok() || rights.rows() != 1) return failureOf(c, QStringLiteral("ending sessions"));
  // Refused here rather than after the query: otherwise an empty list, which means that no session
  // was idle too long, would also be the answer to missing rights.
  if (!rights.boolean(0, 0))
    return CloudError(CloudErrorCode::notAuthenticated, endSessionRightsMissing(rights.text(0, 1)));
  // Only sessions of the group's members in this database, waiting in a transaction; the time
  // counts from the end of their last statement, which no member's setting can move.
  PgResult r = c.exec(
      "SELECT a.pid, a.usename::text, extract(epoch FROM now() - a.state_change)::bigint,"
      " pg_catalog.pg_terminate_backend(a.pid)"
      " FROM pg_catalog.pg_stat_activity a"
      " WHERE a.datname = pg_catalog.current_database() AND a.pid <> pg_catalog.pg_backend_pid()"
      " AND a.state IN ('idle in transaction', 'idle in transaction (aborted)')"
      " AND a.state_change < pg_catalog.clock_timestamp() - $1::bigint * interval '1 second'"
      " AND pg_catalog.pg_has_role(a.usesysid, 'brimwald_users', 'MEMBER')"
      " AND NOT pg_catalog.pg_has_role(a.usesysid, pg_catalog.current_user(), 'MEMBER')"
      " ORDER BY a.pid",
      {qint64(idleLimit.count())});
  if (!r.ok()) {
    CloudError e = failureOf(c, QStringLiteral("ending sessions"));
    // 42501 is PostgreSQL's insufficient_privilege. The server can still raise it for a single
    // session after the check above passed, and the administrator then gets the same advice.
    if (e.serverErrorDescription == QLatin1String("42501")) e.description = endSessionRightsMissing(rights.text(0, 1));
    return e;
  }
  QStringList ended;
  for (int i = 0; i < r.rows(); ++i) {
    // pg_terminate_backend answers false when no signal could be sent, for example because the
    // process had just ended; such a session is not claimed as ended.
    if (!r.boolean(i, 3)) continue;
    ended.append(QStringLiteral("process %1, role %2, idle in a transaction for %3 s").arg(r.text(i, 0), r.text(i, 1)).arg(r.int64(i, 2)));
  }
  return ended;
}

// Passes no password, so nothing is asked. The minutes become seconds on the way (5 gives 300).
// When no session was idle long enough it prints nothing and still returns 0, which keeps a cron
// job quiet.
int runPostgresCloudIdleSessionEnd(const CloudLoginPrompter& prompter, const QString& adminConninfo, int minutes) {
  auto outcome = endIdlePostgresCloudSessions(adminConninfo, std::nullopt, std::chrono::minutes(minutes));
  if (auto* e = std::get_if<CloudError>(&outcome)) {
    prompter.tell(e->description);
    return 1;
  }
  for (const QString& line : std::get<QStringList>(outcome)) prompter.tell(QStringLiteral("Ended ") + line);
  return 0;
}

}  // namespace brimwald
