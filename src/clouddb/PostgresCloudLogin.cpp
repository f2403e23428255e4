/*
 * Runs two terminal dialogues for a PostgreSQL cloud account: a user signing in or creating an
 * account, and an administrator preparing the server. Both talk only through the prompter's ask
 * and tell functions, so the same flow can run with another source of answers. Each step can end
 * the run with exit code 1, and 0 is returned only at the end. Sign-in settles the settings,
 * connection plan, server password and account passphrase in that order, and stores the secrets
 * last.
 */
#include "clouddb/PostgresBackend.h"
#include "clouddb/PostgresCloud.h"
#include "clouddb/PostgresConnectPlan.h"

#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace brimwald {

using namespace clouddb;

namespace {
// Applies only when an account is created, so an existing account with a shorter passphrase can
// still sign in. Nine characters are refused, ten accepted.
constexpr int kMinimumPassphraseLength = 10;
}

// Prompts and messages go to standard error, which leaves standard output free; answers are read
// from standard input, one line each.
CloudLoginPrompter terminalCloudLoginPrompter() {
  CloudLoginPrompter p;
  p.ask = [](const QString& prompt, bool secret) -> std::optional<QString> {
    std::cerr << prompt.toStdString() << std::flush;
    termios saved{};
    // The checks run left to right, so saved holds real terminal settings only when hide is true.
    // Piped input fails isatty and is read with no terminal changes.
    const bool hide = secret && ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (hide) {
      termios quiet = saved;
      // Clears only the echo bit, so line editing such as backspace keeps working. TCSAFLUSH also
      // discards input typed before the prompt took effect.
      quiet.c_lflag &= ~tcflag_t(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool ok = bool(std::getline(std::cin, line));
    // Echo is restored before the result of the read is examined, so end of input does not leave
    // the terminal silent.
    if (hide) {
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
      // The user's Enter was not echoed, so the line break is written here.
      std::cerr << std::endl;
    }
    // End of input with nothing read gives nullopt, which callers treat as giving up. A bare Enter
    // succeeds and gives an empty string, which is how "no password" is answered.
    if (!ok) return std::nullopt;
    QString answer = QString::fromStdString(line);
    std::fill(line.begin(), line.end(), '\0');
    return answer;
  };
  p.tell = [](const QString& line) { std::cerr << line.toStdString() << std::endl; };
  return p;
}

// Returns 0 only once the secrets are stored. The secret backend is handed on untouched until that
// last step.
int runPostgresCloudLogin(const CloudLoginPrompter& prompter, std::shared_ptr<SecretBackend> secretBackend) {
  const CloudBackendSettings settings = currentCloudBackendSettings();
  if (settings.kind != CloudBackendSettings::Kind::postgresql) {
    prompter.tell(QStringLiteral("The cloud account file (%1) does not name a PostgreSQL server "
                                 "(backend=postgresql and conninfo=...).")
                      .arg(cloudAccountFilePath()));
    return 1;
  }
  auto parsed = parsePostgresConnectionInfo(settings.conninfo);
  if (auto* why = std::get_if<QString>(&parsed)) {
    prompter.tell(*why);
    return 1;
  }
  const PostgresConnectionInfo info = std::get<PostgresConnectionInfo>(parsed);
  prompter.tell(QStringLiteral("Signing in to %1").arg(info.canonical()));

  // How the server is reached, and whether it is verified, before anything is asked.
  auto planned = planPostgresConnection(info, settings.allowUnverifiedServer);
  if (auto* refused = std::get_if<CloudError>(&planned)) {
    prompter.tell(refused->description);
    return 1;
  }
  prompter.tell(std::get<PostgresConnectPlan>(planned).transport.description());

  const auto password = prompter.ask(QStringLiteral("Server password (empty for none): "), true);
  if (!password) return 1;
  // An empty answer becomes nullopt here, so the connection is opened with no password rather than
  // an empty one.
  auto opened = openPlannedConnection(std::get<PostgresConnectPlan>(planned), password->isEmpty() ? std::nullopt : password);
  if (auto* e = std::get_if<CloudError>(&opened)) {
    prompter.tell(e->description);
    return 1;
  }
  // The reference borrows from the unique_ptr inside opened, so opened must stay alive and
  // unchanged while c is in use.
  PgConnection& c = *std::get<std::unique_ptr<PgConnection>>(opened);
  PgResult existing = c.exec("SELECT count(*) FROM brimwald.account()");
  // Only a successful query with one row holding 0 counts as a new account. If the query fails,
  // fresh is false, the length and repeat checks are skipped, and openAccount decides the outcome.
  const bool fresh = existing.ok() && existing.rows() == 1 && existing.int64(0, 0) == 0;
  c.clearFailure();
  if (fresh) {
    // An account of this role's name that no longer matches the role is not replaced by a new one.
    PgResult waits = c.exec("SELECT brimwald.account_waits()");
    c.clearFailure();
    if (waits.ok() && waits.rows() == 1 && waits.boolean(0, 0)) {
      prompter.tell(QStringLiteral("The server holds an account for this role that no longer matches it (after a move of "
                                   "the server, or a role renamed or made again), and no new one is made beside it. Ask "
                                   "the server's administrator to run brimwald --cloud-prepare-server, which links it to "
                                   "this role again or says how to remove it. Nothing was stored."));
      return 1;
    }
  }

  const auto passphrase = prompter.ask(QStringLiteral("Account passphrase: "), true);
  if (!passphrase) return 1;
  if (fresh) {
    // Checked before the passphrase is asked for again, so a short one is refused at once.
    if (passphrase->size() < kMinimumPassphraseLength) {
      prompter.tell(QStringLiteral("The passphrase of a new account needs at least %1 characters.").arg(kMinimumPassphraseLength));
      return 1;
    }
    const auto again = prompter.ask(QStringLiteral("The passphrase again: "), true);
    if (!again || *again != *passphrase) {
      prompter.tell(QStringLiteral("The two passphrases differ; nothing was stored."));
      return 1;
    }
  }
  // Runs before anything is stored, so a passphrase that fails here does not reach the keyring.
  auto account = openAccount(c, *passphrase);
  if (auto* e = std::get_if<CloudError>(&account)) {
    prompter.tell(e->description + QStringLiteral(" Nothing was stored."));
    return 1;
  }
  // Receives the password as typed, so an empty answer is passed as an empty string, not as
  // nullopt. The backend is moved because this is its last use.
  if (auto failure = storePostgresCloudSecrets(settings.conninfo, *password, *passphrase, std::move(secretBackend))) {
    prompter.tell(*failure);
    return 1;
  }
  prompter.tell(fresh ? QStringLiteral("The account was created; the server password and the passphrase are in the keyring.")
                      : QStringLiteral("Signed in; the server password and the passphrase are in the keyring."));
  return 0;
}

// Takes the administrator's connection string as an argument instead of the account file's, and
// stores no password itself. The account file still supplies the allowUnverifiedServer setting.
int runPostgresCloudServerPreparation(const CloudLoginPrompter& prompter, const QString& adminConninfo) {
  auto parsed = parsePostgresConnectionInfo(adminConninfo);
  if (auto* why = std::get_if<QString>(&parsed)) {
    prompter.tell(*why);
    return 1;
  }
  prompter.tell(QStringLiteral("Preparing %1").arg(std::get<PostgresConnectionInfo>(parsed).canonical()));
  const auto password = prompter.ask(QStringLiteral("Administrator password (empty for none): "), true);
  if (!password) return 1;
  QStringList notes;
  const auto confirm = [&prompter](const QString& question) {
    const auto answer = prompter.ask(question + QStringLiteral(" [y/N] "), false);
    // Anything but y or yes is a no, including a bare Enter and end of input. Case and surrounding
    // spaces are ignored, so " Y " is accepted.
    return answer && (answer->trimmed().compare(QLatin1String("y"), Qt::CaseInsensitive) == 0 ||
                      answer->trimmed().compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0);
  };
  if (auto e = preparePostgresCloudServer(adminConninfo, password->isEmpty() ? std::nullopt : password, &notes, confirm,
                                          currentCloudBackendSettings().allowUnverifiedServer)) {
    prompter.tell(e->description);
    return 1;
  }
  // Reached only after preparation succeeded; on an error the description alone is shown.
  for (const QString& note : notes) prompter.tell(note);
  // What the server cannot be told once for all: role settings are not inherited from the
  // group, so each user's role gets its own.
  prompter.tell(QStringLiteral("For each user's role, so that no user can take every connection or hold a transaction "
                               "open for long (an installation uses %1 connections: two for its work and one that "
                               "listens; brimwald --cloud-login one more while it runs):\n"
                               "  ALTER ROLE alice CONNECTION LIMIT %2;  (%1 for each of the user's installations, "
                               "here two, and one for --cloud-login)\n"
                               "  ALTER ROLE alice SET idle_in_transaction_session_timeout = '5min';")
                    .arg(kPostgresConnectionsPerInstallation)
                    .arg(postgresRoleConnectionLimit(2)));
  // The suggested CREATE ROLE sets no password, which is why the psql \password step follows it.
  prompter.tell(QStringLiteral("The Brimwald schema is at version %1. Give each user a login role in brimwald_users:\n"
                               "  CREATE ROLE alice LOGIN IN ROLE brimwald_users;  then, in psql: \\password alice")
                    .arg(kPostgresSchemaVersion));
  return 0;
}

}  // namespace brimwald
