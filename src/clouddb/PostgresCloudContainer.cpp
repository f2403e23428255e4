/*
 * Runs cloud operations against a PostgreSQL server for one installation, and reads the account
 * settings that choose the backend. Each request becomes a task that borrows a pooled connection,
 * opens the account once for all connections, runs the operation and gives the connection back.
 * Beside the tasks one thread keeps a listening connection, which reports reachability, changes of
 * the account file and commits of other installations. Both sides share the kept password, the
 * opened account and the record of own commits, and an eventfd lets tasks wake the listener. The
 * administrator's preparation and the garbage collection run in the calling thread.
 */
#include "clouddb/CloudCoding.h"
#include "clouddb/CloudObserverHub.h"
#include "clouddb/CloudOperationSupport.h"
#include "clouddb/PostgresBackend.h"
#include "clouddb/PostgresCloud.h"
#include "clouddb/PostgresConnectPlan.h"
#include "keychain/KeychainPasswordItem.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <libpq-fe.h>

#include <atomic>
#include <deque>
#include <condition_variable>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace brimwald {

using namespace clouddb;

// ---- connection info ----------------------------------------------------------------------------

QString PostgresConnectionInfo::value(const QString& keyword) const {
  // An empty answer means that the option is not set, as the parser keeps only options with a
  // value.
  for (const auto& [k, v] : options)
    if (k == keyword) return v;
  return {};
}

namespace {
// Quotes as libpq reads it back: it's becomes 'it\'s', and a value without spaces, quotes,
// backslashes or equals signs stays as it is. An empty value has to be quoted, or the keyword
// would be left without one.
QString quoteConninfoValue(const QString& v) {
  bool plain = !v.isEmpty();
  for (const QChar ch : v)
    if (ch.isSpace() || ch == QLatin1Char('\'') || ch == QLatin1Char('\\') || ch == QLatin1Char('=')) plain = false;
  if (plain) return v;
  QString out = v;
  // Backslashes first: the other way round, the backslash put before a quote would itself be
  // doubled and the quote would end the value.
  out.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\''), QStringLiteral("\\'"));
  return QLatin1Char('\'') + out + QLatin1Char('\'');
}

}  // namespace

// Names the keyring entries, so a change in its quoting or order would leave stored secrets
// unfound. The order is that of libpq's option table, not of the typed text, so "user=a host=b"
// and "host=b user=a" share one entry.
QString PostgresConnectionInfo::canonical() const {
  QStringList parts;
  for (const auto& [k, v] : options) parts.append(k + QLatin1Char('=') + quoteConninfoValue(v));
  return parts.join(QLatin1Char(' '));
}

std::variant<PostgresConnectionInfo, QString> parsePostgresConnectionInfo(const QString& conninfo) {
  const QByteArray text = conninfo.trimmed().toUtf8();
  // libpq would parse the URI form as well, so it has to be turned away before the parser sees it.
  if (text.startsWith("postgres://") || text.startsWith("postgresql://"))
    return QStringLiteral("The conninfo must be in keyword=value form.");
  char* message = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(text.constData(), &message);
  if (!parsed) {
    // libpq gives no message when it ran out of memory, hence the fallback text. The message is
    // copied before it is freed.
    const QString why = message ? QString::fromUtf8(message).trimmed() : QStringLiteral("cannot parse");
    if (message) PQfreemem(message);
    return QStringLiteral("The conninfo is not valid: %1").arg(why);
  }
  PostgresConnectionInfo info;
  QString refused;
  for (PQconninfoOption* o = parsed; o->keyword; ++o) {
    // The array has an entry for every option libpq knows, with a null value for those the text
    // does not name. An entry with a null keyword ends it.
    if (!o->val || !*o->val) continue;
    const QString keyword = QString::fromUtf8(o->keyword);
    if (keyword == QLatin1String("password") || keyword == QLatin1String("sslpassword")) {
      refused = QStringLiteral("The conninfo holds a password; passwords belong in the keyring (brimwald --cloud-login).");
      // Goes on instead of returning, so that the array is freed below in this case too. The
      // reason names no part of the secret.
      continue;
    }
    info.options.append({keyword, QString::fromUtf8(o->val)});
  }
  PQconninfoFree(parsed);
  if (!refused.isEmpty()) return refused;
  return info;
}

// ---- the account file ---------------------------------------------------------------------------

CloudBackendSettings currentCloudBackendSettings() {
  // Without an account file, or without a backend in it, the defaults stand: embedded, no
  // conninfo, server verification required. A name that is neither known backend becomes unknown
  // and does not fall back to embedded.
  CloudBackendSettings settings;
  const QString path = cloudAccountFilePath();
  if (!QFileInfo::exists(path)) return settings;
  QSettings file(path, QSettings::IniFormat);
  const QString backend = file.value(QStringLiteral("Account/backend")).toString().trimmed();
  // Only the exact text "true" switches the verification off; "1", "yes" or "True" leave it on.
  settings.allowUnverifiedServer =
      file.value(QStringLiteral("Account/") + QLatin1String(kPostgresAllowUnverifiedServerKey)).toString().trimmed() ==
      QLatin1String("true");
  if (backend == QLatin1String("postgresql")) settings.kind = CloudBackendSettings::Kind::postgresql;
  else if (!backend.isEmpty() && backend != QLatin1String("embedded")) settings.kind = CloudBackendSettings::Kind::unknown;
  // QSettings splits unquoted values at commas (several hosts); join them again.
  const QVariant conninfo = file.value(QStringLiteral("Account/conninfo"));
  settings.conninfo = conninfo.typeId() == QMetaType::QStringList ? conninfo.toStringList().join(QLatin1Char(','))
                                                                    : conninfo.toString().trimmed();
  return settings;
}

namespace {

KeychainPasswordItem secretItem(const QString& account, const char* group, std::shared_ptr<SecretBackend> backend) {
  return KeychainPasswordItem{QString::fromLatin1(kPostgresKeychainService), account, QString::fromLatin1(group),
                              std::move(backend)};
}


QString defaultDownloadsFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/Brimwald/Cloud Downloads");
}

// ---- the container -------------------------------------------------------------------------------

class PgContainerState : public std::enable_shared_from_this<PgContainerState> {
 public:
  // Starts no thread, so that a single job can use the state without a listener. A conninfo that
  // cannot be used is not thrown but kept in parseError_, which each later connection attempt then
  // reports. A commit that settles wakes the listener through the callback given to OwnCommits.
  explicit PgContainerState(PostgresCloudOptions options)
      : options_(std::move(options)),
        wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        ownCommits_(std::make_shared<OwnCommits>([this] { wake(); })) {
    observers = CloudObserverHub::make(runner);
    if (options_.downloadsFolder.isEmpty()) {
      // The user's cache folder is ours to make, as a new user has none yet (the downloads
      // folder itself is made private when a fetch first needs it).
      options_.downloadsFolder = defaultDownloadsFolder();
      QDir().mkpath(QFileInfo(options_.downloadsFolder).path());
    }
    // A few files at most (one page of a killed run): quick enough for any thread.
    removeLeftoverDownloads(options_.downloadsFolder);
    auto parsed = parsePostgresConnectionInfo(options_.conninfo);
    if (auto* why = std::get_if<QString>(&parsed)) parseError_ = *why;
    else info_ = std::get<PostgresConnectionInfo>(parsed);
    // A blank text parses without error, and libpq would then connect to whatever its defaults or
    // the environment name.
    if (options_.conninfo.trimmed().isEmpty())
      parseError_ = QStringLiteral("No conninfo names the PostgreSQL server of the cloud account.");
    // Taken before the listener starts, so that its first look at the account file reports only a
    // real change.
    lastAccount_ = accountKey();
  }

  // If the listener was started, stop() must have run before: destroying a std::thread that is
  // still joinable ends the program.
  ~PgContainerState() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  void start() { listener_ = std::thread([this] { listen(); }); }

  // May be called more than once, as a joined thread is no longer joinable. The flag is set before
  // the wake, so that the listener sees it when its poll returns. When called on the listener's
  // own thread it detaches, because a thread cannot join itself.
  void stop() {
    stop_ = true;
    wake();
    if (listener_.joinable()) {
      if (listener_.get_id() == std::this_thread::get_id()) listener_.detach();
      else listener_.join();
    }
  }

  TaskRunner runner;
  const PostgresCloudOptions& options() const { return options_; }

  // A connection of the pool with the account opened; returned when the lease ends.
  class Lease {
   public:
    // Holds the state by plain pointer, so whoever holds a lease must keep the state alive longer.
    // The tasks do so by capturing the shared pointer.
    Lease(PgContainerState* s, std::unique_ptr<PgConnection> c) : state_(s), conn_(std::move(c)) {}
    Lease(Lease&&) = default;
    // A moved-from lease has a null connection, so only the last holder gives the connection back.
    ~Lease() {
      if (conn_) state_->release(std::move(conn_));
    }
    PgConnection& operator*() { return *conn_; }

   private:
    PgContainerState* state_;
    std::unique_ptr<PgConnection> conn_;
  };

  // The account file is looked at afresh on each call, so a sign-out stops the next operation even
  // while connected sessions lie in the pool. Both refusals use notAuthenticated, and a signed-out
  // account is told before a faulty conninfo.
  std::optional<CloudError> accountUnavailable() const {
    if (!options_.ignoreAccountFile && currentCloudAccountSettings().status != CloudAccountStatus::available)
      return CloudError(CloudErrorCode::notAuthenticated, QStringLiteral("No cloud account is signed in."));
    if (!parseError_.isEmpty()) return CloudError(CloudErrorCode::notAuthenticated, parseError_);
    return std::nullopt;
  }

  // A connection for operations, or the listening one (named apart for the server's
  // administrator).
  std::variant<std::unique_ptr<PgConnection>, CloudError> connect(bool listening = false) {
    if (auto e = accountUnavailable()) return *e;
    // The password is kept only once the server accepted it. One read from the keyring and
    // refused must not stay in use for the connections made meanwhile: a sign-in with a new
    // password may land between the read and the refusal (the listening connection retries
    // on its own), and those connections would then be refused with the old one.
    std::optional<std::optional<QString>> kept;
    {
      // Held only for the copy. Reading the keyring and connecting can take long, and other
      // connections need not wait for them.
      std::lock_guard lock(secretsMutex_);
      kept = password_;
    }
    const std::optional<QString> password =
        kept ? *kept : readSecret(kPostgresPasswordGroup, options_.serverPassword, /*optional*/ true);
    // Planned for every connection: a service file or the environment may name the server.
    auto planned = planPostgresConnection(info_, options_.allowUnverifiedServer);
    if (auto* refused = std::get_if<CloudError>(&planned))
      return CloudError(CloudErrorCode::notAuthenticated, refused->description);
    // Names the listening connection for the server's session list, unless the conninfo sets an
    // application name of its own.
    QList<std::pair<QString, QString>> extra;
    if (listening && info_.value(QStringLiteral("application_name")).isEmpty())
      extra.append({QStringLiteral("application_name"), QStringLiteral("brimwald listener")});
    auto opened = openPlannedConnection(std::get<PostgresConnectPlan>(planned), password, extra);
    if (auto* e = std::get_if<CloudError>(&opened)) {
      // Only a network error says that the server is away; a refused login proves that it
      // answered.
      if (isNetworkError(*e)) setReachable(false);
      // Read again from the keyring next time: a sign-in meanwhile may have put new ones there.
      if (e->code == CloudErrorCode::notAuthenticated || e->code == CloudErrorCode::credentialsRefused)
        forgetPassword(password);
      return *e;
    }
    keepPassword(password);
    auto& c = std::get<std::unique_ptr<PgConnection>>(opened);
    setReachable(true);
    // A client that vanished mid-transaction never holds the account's writers for long; a
    // statement that waits for a lock, or a server that stalls, ends in "busy" instead of
    // holding the sync up.
    const bool configured =
        c->run("SELECT set_config('idle_in_transaction_session_timeout', '5min', false),"
               " set_config('lock_timeout', $1, false), set_config('statement_timeout', $2, false)",
               {QString::number(options_.lockTimeout.count()) + QStringLiteral("ms"),
                QString::number(options_.statementTimeout.count()) + QStringLiteral("ms")});
    // A connection without these limits is not handed out, since a statement on it could then wait
    // for a lock without end.
    if (!configured) {
      const CloudError e = c->failure().value_or(CloudError(CloudErrorCode::networkFailure, QStringLiteral("Cannot set up the connection.")));
      if (isNetworkError(e)) setReachable(false);
      return e;
    }
    c->clearFailure();
    return std::move(c);
  }

  // The lock is held while the account is opened, so that of several connections starting together
  // one opens it and the others take its result. Only success is kept: after a refusal the next
  // call reads the passphrase again, and so picks up a new sign-in. The order of locks is
  // accountMutex_, then secretsMutex_.
  std::variant<std::shared_ptr<const PostgresAccount>, CloudError> ensureAccount(PgConnection& c) {
    std::lock_guard lock(accountMutex_);
    if (account_) return account_;
    std::optional<QString> passphrase;
    {
      std::lock_guard secrets(secretsMutex_);
      passphrase = readSecret(kPostgresPassphraseGroup, options_.accountPassphrase, false);
    }
    auto opened = openAccount(c, passphrase.value_or(QString()));
    if (auto* a = std::get_if<std::shared_ptr<const PostgresAccount>>(&opened)) account_ = *a;
    return opened;
  }

  // Takes an idle connection or makes one, and opens the account if nobody has yet. A pooled
  // connection is not tested here: if the server dropped it meanwhile, the operation meets the
  // error and release() sorts the connection out.
  std::variant<std::pair<Lease, std::shared_ptr<PostgresOperations>>, CloudError> acquire() {
    if (auto e = accountUnavailable()) return *e;
    std::unique_ptr<PgConnection> conn;
    {
      std::lock_guard lock(poolMutex_);
      if (!idle_.empty()) {
        // The connection returned last is taken first.
        conn = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!conn) {
      auto made = connect();
      if (auto* e = std::get_if<CloudError>(&made)) return *e;
      conn = std::move(std::get<std::unique_ptr<PgConnection>>(made));
    }
    auto account = ensureAccount(*conn);
    if (auto* e = std::get_if<CloudError>(&account)) {
      if (isNetworkError(*e)) setReachable(false);
      // The refusal concerns the account, not the connection, so the connection goes back to the
      // pool when it is still healthy.
      release(std::move(conn));
      return *e;
    }
    conn->clearFailure();
    // Made anew for each request and cheap, as the account and the record of own commits are
    // shared with the others.
    auto ops = std::make_shared<PostgresOperations>(std::get<std::shared_ptr<const PostgresAccount>>(account),
                                                    options_.downloadsFolder, ownCommits_, options_.downloadPageBytes);
    return std::pair<Lease, std::shared_ptr<PostgresOperations>>(Lease(this, std::move(conn)), std::move(ops));
  }

  // Takes back a connection in whatever state the operation left it. An open transaction is rolled
  // back first, so that its locks do not outlive the request. After a network error the server
  // counts as away until the woken listener has tried its own connection. The failure is read
  // before it is cleared, and the pool's lock is taken only once the talk with the server is over.
  void release(std::unique_ptr<PgConnection> c) {
    c->rollbackIfOpen();
    if (c->failure() && isNetworkError(*c->failure())) {
      setReachable(false);
      wake();
    }
    if (!c->healthy()) return;
    c->clearFailure();
    std::lock_guard lock(poolMutex_);
    // Keeps up to 2 connections, the limit of 3 less the listener's. A further one is closed when
    // c goes out of scope.
    if (idle_.size() < kPostgresConnectionsPerInstallation - 1) idle_.push_back(std::move(c));
  }

  // ---- observers ----
  std::shared_ptr<CloudObserverHub> observers;

  // Returns once the listening connection's first attempt to listen ended (at most a few
  // seconds; it may run on the main thread at launch), so that the next foreign commit is
  // pushed.
  void waitForFirstListen() {
    std::unique_lock lock(listenMutex_);
    // A failed first attempt ends the wait too, so a launch without a network is not held up for
    // the whole five seconds.
    listenCv_.wait_for(lock, std::chrono::seconds(5), [&] { return listening_ || listenAttempts_ > 0 || stop_; });
  }

  void setReachable(bool reachable) { observers->setReachable(reachable); }

  std::shared_ptr<const PostgresAccount> account() {
    std::lock_guard lock(accountMutex_);
    return account_;
  }

 private:
  // A secret given in the options wins over the keyring. An entry that is missing and a keyring
  // that cannot be read both give nothing, and the server or the account then decides whether that
  // will do.
  std::optional<QString> readSecret(const char* group, const std::optional<QString>& given, bool optional) {
    if (given) return given;
    auto read = secretItem(info_.canonical(), group, options_.secretBackend).readPassword();
    if (auto* value = std::get_if<QString>(&read)) return *value;
    (void)optional;
    return std::nullopt;
  }

  void keepPassword(const std::optional<QString>& accepted) {
    std::lock_guard lock(secretsMutex_);
    password_ = accepted;
  }

  // Forgets the kept password if it is the one refused; one accepted since stays.
  void forgetPassword(const std::optional<QString>& refused) {
    std::lock_guard lock(secretsMutex_);
    // Example: one connection is refused with the old password while another was just accepted
    // with a new one. The kept password differs from the refused one and stays.
    if (password_ && *password_ == refused) password_.reset();
  }

  // Several wakes before the listener reads add up in the eventfd's counter and count as one. The
  // write's result can be ignored: it would fail for a full counter, and then the descriptor is
  // readable anyway.
  void wake() {
    if (wakeFd_ >= 0) {
      const quint64 one = 1;
      [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }
  }

  // Everything in the account file whose change observers should hear of, as one text to compare.
  // The conninfo comes last, since it is the one part that may itself contain the separator. With
  // the file ignored the text stays the same, so no change is ever reported.
  QString accountKey() const {
    if (options_.ignoreAccountFile) return {};
    const auto settings = currentCloudAccountSettings();
    const auto backend = currentCloudBackendSettings();
    return QString::number(int(settings.status)) + QLatin1Char('|') + QString::number(int(backend.kind)) +
           QLatin1Char('|') + QString::number(int(backend.allowUnverifiedServer)) + QLatin1Char('|') + backend.conninfo;
  }

  // Runs only on the listener's thread, which is why lastAccount_ needs no lock. It tells the
  // observers and nothing more: this container keeps the conninfo it was made with.
  void checkAccountFile() {
    const QString key = accountKey();
    if (key == lastAccount_) return;
    lastAccount_ = key;
    observers->accountChanged();
  }

  bool wantsPushes() const { return observers->wantsPushes(); }

  // The listening connection: hears the account's commits, tells reachability, and after a
  // reconnection reports one push (changes may have been missed meanwhile).
  void listen() {
    std::unique_ptr<PgConnection> conn;
    auto backoff = options_.reconnectBackoffMin;
    // Set when the connection was lost or could not be made for want of a network, and answered
    // with one push after the next success. A refused login does not set it.
    bool missed = false;
    // The account's change number up to which the commits heard are accounted for, and
    // whether a commit was heard that is not accounted for yet.
    std::optional<qint64> seen;
    bool unanswered = false;
    // Each round makes the connection if there is none, waits for the server, a wake or the
    // timeout, tests the connection, answers commits heard, and looks at the account file. A lost
    // connection is dropped and the next round makes a new one.
    while (!stop_) {
      if (!conn) {
        auto made = connect(/*listening*/ true);
        std::optional<CloudError> failure;
        if (auto* e = std::get_if<CloudError>(&made)) {
          failure = *e;
        } else {
          conn = std::move(std::get<std::unique_ptr<PgConnection>>(made));
          // The account has to be open before listening, as the channel's name is derived from its
          // key.
          auto account = ensureAccount(*conn);
          if (auto* e = std::get_if<CloudError>(&account)) {
            failure = *e;
          } else {
            const auto& channel = std::get<std::shared_ptr<const PostgresAccount>>(account)->channel;
            // LISTEN takes no parameters, so the channel's name goes into the text as a quoted
            // identifier. Should the quoting fail, the statement has no name and the server
            // refuses it, which is handled like any other failure.
            char* quoted = PQescapeIdentifier(conn->handle(), channel.toUtf8().constData(), size_t(channel.toUtf8().size()));
            const QByteArray listen = QByteArray("LISTEN ") + (quoted ? quoted : "");
            if (quoted) PQfreemem(quoted);
            if (!conn->run(listen.constData())) failure = conn->failure();
          }
        }
        // Reported for failures too, because waitForFirstListen() waits for the end of the attempt
        // and not for its success.
        noteListening(!failure);
        if (failure) {
          conn.reset();
          // A server that answers (and refuses the login or the passphrase) is reachable: the
          // engine then meets the refusal and reports it.
          setReachable(!isNetworkError(*failure));
          missed = missed || isNetworkError(*failure);
          waitForWake(backoff);
          // With the defaults the waits grow as 200, 400, 800, 1600, 3200 and 6400 ms and then
          // stay at 10000 ms. A wake cuts a wait short, and a success starts again at the minimum.
          backoff = std::min(backoff * 2, options_.reconnectBackoffMax);
          checkAccountFile();
          continue;
        }
        backoff = options_.reconnectBackoffMin;
        setReachable(true);
        // Read after LISTEN took effect: a commit before this reading is included in the number,
        // and a later one brings a notification. Read the other way round, a commit between the
        // two would go unnoticed.
        seen = changeNumber(*conn);
        unanswered = false;
        if (missed && wantsPushes()) deliverToSubscriptions(*conn);
        missed = false;
      }
      // Waits for the server and for wake() at once. The timeout, one second by default, sets how
      // often the account file is looked at and how soon an undecided commit is asked about again.
      pollfd fds[2] = {{conn->socket(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      const int timeout = int(options_.accountFileInterval.count());
      const int ready = ::poll(fds, 2, timeout);
      if (stop_) break;
      bool woken = false;
      if (ready > 0 && (fds[1].revents & POLLIN)) {
        // Reading sets the counter back to zero; without it the next poll would return at once,
        // again and again.
        quint64 count;
        [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
        woken = true;
      }
      // Takes in what has arrived without waiting for more. This is also where a connection closed
      // by the server shows.
      if (PQconsumeInput(conn->handle()) == 0 || PQstatus(conn->handle()) != CONNECTION_OK) {
        conn.reset();
        noteListening(false);
        setReachable(false);
        missed = true;
        continue;
      }
      // Another connection of this container was lost: this one tells whether the server is there.
      if (woken && !stop_) {
        // A wake comes from a lost pool connection or from a settled commit, and the loop does not
        // tell them apart. A statement that needs an answer is required, since a dead network may
        // leave the socket looking open.
        if (!conn->run("SELECT 1")) {
          conn.reset();
          noteListening(false);
          setReachable(false);
          missed = true;
          continue;
        }
        conn->clearFailure();
        // Takes back the false that release() reported, when only the pool's connection was lost
        // and the server is still there.
        setReachable(true);
      }
      // Empties the whole queue, so that ten commits heard together lead to one question and at
      // most one push.
      while (PGnotify* note = PQnotifies(conn->handle())) {
        unanswered = true;
        PQfreemem(note);
      }
      if (unanswered) {
        // Nothing but the change number tells whose commit it was (a notification anyone
        // could send, or one of this installation's own, moves nothing else).
        const std::optional<qint64> now = changeNumber(*conn);
        // Foreign unless shown otherwise: if either number cannot be read, one push too many is
        // better than a missed change. Example: seen is 40 and the counter 42. If 41 and 42 were
        // committed here, no push follows; if 42 came from elsewhere, one does. While a commit of
        // this installation is still out there is no answer at all.
        std::optional<bool> foreign = true;
        if (now && seen) {
          const std::optional<bool> own = ownCommits_->onlyOwn(*seen, *now);
          foreign = own ? std::optional<bool>(!*own) : std::nullopt;
        }
        // Tests whether there is an answer, not whether it is yes. Without one, unanswered stays
        // set and seen stays put, and a later round asks again about the same range.
        if (foreign) {
          unanswered = false;
          // Never moves back, so numbers already accounted for are not asked about again;
          // onlyOwn() forgets them once answered.
          if (now) seen = std::max(*now, seen.value_or(*now));
          if (*foreign && wantsPushes()) deliverToSubscriptions(*conn);
        }
      }
      checkAccountFile();
    }
  }

  void noteListening(bool listening) {
    {
      // Both values change under the mutex that the waiting thread holds while it checks them, so
      // the notification cannot fall between its check and its sleep.
      std::lock_guard lock(listenMutex_);
      listening_ = listening;
      ++listenAttempts_;
    }
    listenCv_.notify_all();
  }

  // Sleeps between connection attempts. A wake ends it early and is used up here, so that it does
  // not cut the next wait short as well.
  void waitForWake(std::chrono::milliseconds duration) {
    pollfd fd{wakeFd_, POLLIN, 0};
    if (::poll(&fd, 1, int(duration.count())) > 0) {
      quint64 count;
      [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
    }
  }

  // The account's current change number; nothing when it cannot be read.
  static std::optional<qint64> changeNumber(PgConnection& c) {
    PgResult r = c.exec("SELECT seq FROM brimwald.counter()");
    // Cleared because an unreadable counter is answered by the empty result; the failure must not
    // be taken for that of a later statement.
    c.clearFailure();
    if (!r.ok() || r.rows() != 1) return std::nullopt;
    return r.int64(0, 0);
  }

  // A push names every subscription of the account, because nothing heard here says which records
  // changed. Observers have to fetch the changes to find out.
  void deliverToSubscriptions(PgConnection& c) {
    PgResult r = c.exec("SELECT id FROM brimwald.subscriptions()");
    std::vector<QString> subscriptions;
    for (int i = 0; i < r.rows(); ++i) subscriptions.push_back(r.text(i, 0));
    c.clearFailure();
    observers->push(std::move(subscriptions));
  }

  // The options, the parsed conninfo and its error are settled in the constructor and only read
  // afterwards, so tasks and the listener use them without a lock.
  PostgresCloudOptions options_;
  PostgresConnectionInfo info_;
  QString parseError_;
  int wakeFd_ = -1;
  std::shared_ptr<OwnCommits> ownCommits_;
  std::atomic<bool> stop_{false};
  std::thread listener_;
  QString lastAccount_;

  std::mutex listenMutex_;
  std::condition_variable listenCv_;
  bool listening_ = false;
  quint64 listenAttempts_ = 0;

  std::mutex secretsMutex_;
  // Two levels: the outer one is empty when no password is kept and the keyring must be asked; the
  // inner one is empty when the server accepted a connection without a password. Guarded by
  // secretsMutex_.
  std::optional<std::optional<QString>> password_;
  std::mutex accountMutex_;
  // Null until the first successful opening, then kept for the life of the container. Guarded by
  // accountMutex_.
  std::shared_ptr<const PostgresAccount> account_;
  std::mutex poolMutex_;
  std::vector<std::unique_ptr<PgConnection>> idle_;

};

// The container and its database in one object, a thin front: tasks capture the shared state and
// never this object. The listener starts with the constructor.
class PostgresCloudContainer final : public ObservedCloudContainer, public CloudDatabase {
 public:
  explicit PostgresCloudContainer(PostgresCloudOptions options)
      : state_(std::make_shared<PgContainerState>(std::move(options))) {
    state_->start();
  }

  // No callback of this container runs once it is gone (but the one that may be destroying it).
  ~PostgresCloudContainer() override { shutdown(); }

  // The listener is stopped first, as it may still notify observers, which work with the same
  // runner; then the tasks are waited for. A second call, as from the destructor after an explicit
  // shutdown, finds nothing left to stop.
  void shutdown() override {
    state_->stop();
    state_->runner.waitForAll();
  }

  CloudDatabase& privateDatabase() override { return *this; }

  void accountStatus(std::function<void(CloudAccountStatus, const std::optional<CloudError>&)> completion) override {
    state_->runner.start([state = state_, completion = std::move(completion)] {
      if (!state->options().ignoreAccountFile) {
        const CloudAccountStatus status = currentCloudAccountSettings().status;
        // Another status than available is an answer and not an error, and needs no server.
        if (status != CloudAccountStatus::available) return completion(status, std::nullopt);
      }
      // An available account in the file is not enough: the connection and the passphrase are
      // really tried, and a failure is told as couldNotDetermine with its reason.
      auto acquired = state->acquire();
      if (auto* e = std::get_if<CloudError>(&acquired)) return completion(CloudAccountStatus::couldNotDetermine, *e);
      completion(CloudAccountStatus::available, std::nullopt);
    });
  }

  void fetchUserRecordID(
      std::function<void(const std::optional<CloudRecordID>&, const std::optional<CloudError>&)> completion) override {
    state_->runner.start([state = state_, completion = std::move(completion)] {
      auto acquired = state->acquire();
      if (auto* e = std::get_if<CloudError>(&acquired)) return completion(std::nullopt, *e);
      // The name was read when the account was opened, so no further statement is needed. The
      // lease lasts until the completion has returned.
      const auto& ops = std::get<0>(acquired).second;
      completion(CloudRecordID(ops->account().userRecordName), std::nullopt);
    });
  }

  void add(CloudFetchDatabaseChangesOperation op) override {
    run(std::move(op), [](PostgresOperations& o, PgConnection& c, const auto& op, const auto&) { o.fetchDatabaseChanges(c, op); });
  }
  void add(CloudFetchRecordZoneChangesOperation op) override {
    run(std::move(op), [](PostgresOperations& o, PgConnection& c, const auto& op, const auto&) { o.fetchRecordZoneChanges(c, op); });
  }
  void add(CloudFetchRecordZonesOperation op) override {
    run(std::move(op), [](PostgresOperations& o, PgConnection& c, const auto& op, const auto&) { o.fetchRecordZones(c, op); });
  }
  void add(CloudModifyRecordZonesOperation op) override {
    run(std::move(op), [](PostgresOperations& o, PgConnection& c, const auto& op, const auto&) { o.modifyRecordZones(c, op); });
  }
  void add(CloudFetchRecordsOperation op) override {
    run(std::move(op), [](PostgresOperations& o, PgConnection& c, const auto& op, const auto&) { o.fetchRecords(c, op); });
  }
  void add(CloudModifyRecordsOperation op) override {
    // The one operation that uses the state handed to every body: it needs the limits from the
    // options.
    run(std::move(op), [](PostgresOperations& o, PgConnection& c, const auto& op, const auto& s) {
      o.modifyRecords(c, op, s.options().limits);
    });
  }
  void add(CloudFetchSubscriptionsOperation op) override {
    run(std::move(op), [](PostgresOperations& o, PgConnection& c, const auto& op, const auto&) { o.fetchSubscriptions(c, op); });
  }
  void add(CloudModifySubscriptionsOperation op) override {
    run(std::move(op), [](PostgresOperations& o, PgConnection& c, const auto& op, const auto&) { o.modifySubscriptions(c, op); });
  }

 protected:
  CloudObserverHub& hub() override { return *state_->observers; }
  void pushObserverAdded() override { state_->waitForFirstListen(); }

 private:
  // The common path of all operations: acquire on a task's thread, then run the body with the
  // operations, the leased connection, the request and the state. If nothing can be acquired, the
  // request's own callbacks are told through failOperation(). The connection returns to the pool
  // when the task's function ends, after the body.
  template <class Op, class Body>
  void run(Op op, Body body) {
    state_->runner.start([state = state_, op = std::move(op), body] {
      auto acquired = state->acquire();
      if (auto* e = std::get_if<CloudError>(&acquired)) return failOperation(op, *e);
      auto& [lease, ops] = std::get<0>(acquired);
      body(*ops, *lease, op, *state);
    });
  }

  std::shared_ptr<PgContainerState> state_;
};

// The container of an account file that names no backend this application has: every call
// fails (never a silent fall-back to a local account that syncs with nobody).
class MisconfiguredCloudContainer final : public CloudContainer, public CloudDatabase {
 public:
  ~MisconfiguredCloudContainer() override { runner_.waitForAll(); }
  CloudDatabase& privateDatabase() override { return *this; }
  void accountStatus(std::function<void(CloudAccountStatus, const std::optional<CloudError>&)> completion) override {
    runner_.start([completion = std::move(completion)] { completion(CloudAccountStatus::couldNotDetermine, failure()); });
  }
  void fetchUserRecordID(
      std::function<void(const std::optional<CloudRecordID>&, const std::optional<CloudError>&)> completion) override {
    runner_.start([completion = std::move(completion)] { completion(std::nullopt, failure()); });
  }
  // Nothing is registered, so there is no observer to tell of a later change, and 0 serves as the
  // id that removeObserver() ignores.
  CloudObserverID addAccountChangedObserver(std::function<void()>) override { return 0; }
  CloudObserverID addReachabilityObserver(std::function<void(bool)> observer) override {
    // Reports the cloud as reachable, so that callers go on to make a request and meet the real
    // reason. It goes through the runner, so the observer is not called from within its own
    // registration.
    runner_.start([observer = std::move(observer)] { observer(true); });
    return 0;
  }
  CloudObserverID addRemoteNotificationObserver(std::function<void(const CloudNotification&)>) override { return 0; }
  void removeObserver(CloudObserverID) override {}
  void add(CloudFetchDatabaseChangesOperation op) override { fail(std::move(op)); }
  void add(CloudFetchRecordZoneChangesOperation op) override { fail(std::move(op)); }
  void add(CloudFetchRecordZonesOperation op) override { fail(std::move(op)); }
  void add(CloudModifyRecordZonesOperation op) override { fail(std::move(op)); }
  void add(CloudFetchRecordsOperation op) override { fail(std::move(op)); }
  void add(CloudModifyRecordsOperation op) override { fail(std::move(op)); }
  void add(CloudFetchSubscriptionsOperation op) override { fail(std::move(op)); }
  void add(CloudModifySubscriptionsOperation op) override { fail(std::move(op)); }

 private:
  static CloudError failure() {
    return CloudError(CloudErrorCode::notAuthenticated,
                      QStringLiteral("The cloud account file names an unknown backend (backend=embedded or postgresql)."));
  }
  template <class Op>
  void fail(Op op) {
    runner_.start([op = std::move(op)] { failOperation(op, failure()); });
  }
  TaskRunner runner_;
};

}  // namespace

std::shared_ptr<CloudContainer> makePostgresCloudContainer(PostgresCloudOptions options) {
  return std::make_shared<PostgresCloudContainer>(std::move(options));
}

// Reads the account file once. The container returned does not change its backend when the file
// does, so a caller has to make a new one.
std::shared_ptr<CloudContainer> makeCloudContainerFromAccount(std::shared_ptr<SecretBackend> secretBackend) {
  const CloudBackendSettings settings = currentCloudBackendSettings();
  if (settings.kind == CloudBackendSettings::Kind::unknown) return std::make_shared<MisconfiguredCloudContainer>();
  if (settings.kind == CloudBackendSettings::Kind::postgresql) {
    PostgresCloudOptions options;
    options.conninfo = settings.conninfo;
    options.allowUnverifiedServer = settings.allowUnverifiedServer;
    options.secretBackend = std::move(secretBackend);
    return makePostgresCloudContainer(std::move(options));
  }
  EmbeddedCloudOptions options;
  options.secretBackend = std::move(secretBackend);
  return makeEmbeddedCloudContainer(std::move(options));
}

std::optional<QString> storePostgresCloudSecrets(const QString& conninfo, const QString& serverPassword,
                                                 const QString& accountPassphrase,
                                                 std::shared_ptr<SecretBackend> secretBackend) {
  auto parsed = parsePostgresConnectionInfo(conninfo);
  if (auto* why = std::get_if<QString>(&parsed)) return *why;
  // The same canonical text under which the container looks its secrets up; the raw conninfo would
  // name another entry as soon as its spelling differs.
  const QString account = std::get<PostgresConnectionInfo>(parsed).canonical();
  if (auto e = secretItem(account, kPostgresPasswordGroup, secretBackend).savePassword(serverPassword))
    return QStringLiteral("Cannot keep the server password in the keyring: %1").arg(e->description());
  if (auto e = secretItem(account, kPostgresPassphraseGroup, secretBackend).savePassword(accountPassphrase))
    return QStringLiteral("Cannot keep the account passphrase in the keyring: %1").arg(e->description());
  return std::nullopt;
}

namespace {

// Changes to the larger unit only from two of it on, and cuts off the rest: 119 gives "119 s", 120
// gives "2 min", 7199 gives "119 min" and 7200 gives "2 h".
QString durationText(qint64 seconds) {
  if (seconds < 120) return QStringLiteral("%1 s").arg(seconds);
  if (seconds < 7200) return QStringLiteral("%1 min").arg(seconds / 60);
  return QStringLiteral("%1 h").arg(seconds / 3600);
}

// The other sessions that hold a lock on the schema's tables or the preparation's own lock:
// their process, role, state and how long they have been in it, for the administrator.
QString sessionsInTheWay(PgConnection& c) {
  // After a failed statement an open transaction accepts nothing but its end, so it must be rolled
  // back before the query can run.
  c.rollbackIfOpen();
  c.clearFailure();
  // An advisory lock with a single 64-bit key shows its upper half as classid and its lower half
  // as objid; the key here fits in the lower half, hence the zero. The last column is -1 for a
  // session without a transaction.
  PgResult r = c.exec(
      "SELECT a.pid, coalesce(a.usename::text, ''), coalesce(a.state, ''),"
      " coalesce(extract(epoch FROM now() - a.state_change)::bigint, 0),"
      " coalesce(extract(epoch FROM now() - a.xact_start)::bigint, -1)"
      " FROM pg_catalog.pg_stat_activity a WHERE a.pid <> pg_catalog.pg_backend_pid() AND a.pid IN"
      " (SELECT l.pid FROM pg_catalog.pg_locks l WHERE l.granted AND l.database ="
      " (SELECT d.oid FROM pg_catalog.pg_database d WHERE d.datname = pg_catalog.current_database())"
      " AND ((l.locktype = 'advisory' AND l.classid = 0 AND l.objid = $1::oid) OR (l.locktype = 'relation'"
      " AND l.relation IN (SELECT k.oid FROM pg_catalog.pg_class k"
      " WHERE k.relnamespace = pg_catalog.to_regnamespace('brimwald')))))"
      " ORDER BY a.pid",
      {qint64(kPostgresPrepareLockKey)});
  c.clearFailure();
  if (!r.ok()) return QStringLiteral("The sessions in the way cannot be read.");
  // The locks are looked up only after the wait was given up, so the session that held them may be
  // gone by then.
  if (r.rows() == 0) return QStringLiteral("The session in the way has ended meanwhile; try again.");
  QStringList lines;
  for (int i = 0; i < r.rows(); ++i) {
    const QString who = r.text(i, 1).isEmpty() ? QStringLiteral("(unknown)") : r.text(i, 1);
    // Another role's state and times show only to members of pg_read_all_stats.
    if (r.text(i, 2).isEmpty()) {
      lines.append(QStringLiteral("  process %1, role %2 (what it does shows only to members of pg_read_all_stats)")
                       .arg(r.text(i, 0), who));
      continue;
    }
    QString line = QStringLiteral("  process %1, role %2, %3 for %4").arg(r.text(i, 0), who, r.text(i, 2), durationText(r.int64(i, 3)));
    // A session can hold a lock in a transaction much longer than it has been in its present
    // state, so both times are told.
    if (r.int64(i, 4) >= 0) line += QStringLiteral(" (in a transaction for %1)").arg(durationText(r.int64(i, 4)));
    lines.append(line);
  }
  return QStringLiteral("Sessions in the way:\n") + lines.join(QLatin1Char('\n'));
}

}  // namespace

// The order matters: the role is checked before anything is changed, the lock timeout is set
// before the first statement that may wait, and the question comes before the upgrade. Once the
// schema is up to date nothing fails the call any more; what could not be done is only noted.
std::optional<CloudError> preparePostgresCloudServer(const QString& adminConninfo, const std::optional<QString>& adminPassword,
                                                     QStringList* notes, const std::function<bool(const QString&)>& confirm,
                                                     bool allowUnverifiedServer) {
  auto parsed = parsePostgresConnectionInfo(adminConninfo);
  if (auto* why = std::get_if<QString>(&parsed)) return CloudError(CloudErrorCode::invalidArguments, *why);
  auto planned = planPostgresConnection(std::get<PostgresConnectionInfo>(parsed), allowUnverifiedServer);
  if (auto* refused = std::get_if<CloudError>(&planned)) return *refused;
  // Added before connecting, so that the administrator sees how the server would be reached even
  // if the connection then fails.
  if (notes) notes->append(std::get<PostgresConnectPlan>(planned).transport.description());
  auto opened = openPlannedConnection(std::get<PostgresConnectPlan>(planned), adminPassword);
  if (auto* e = std::get_if<CloudError>(&opened)) return *e;
  PgConnection& c = *std::get<std::unique_ptr<PgConnection>>(opened);

  // The schema's functions run as the role that prepares them, for every user's call.
  PgResult role = c.exec("SELECT rolsuper, rolbypassrls, rolname::text FROM pg_catalog.pg_roles WHERE rolname = current_user");
  if (!role.ok() || role.rows() != 1)
    return c.failure().value_or(CloudError(CloudErrorCode::internalError, QStringLiteral("The preparing role cannot be read.")));
  if (role.boolean(0, 0) || role.boolean(0, 1))
    return CloudError(CloudErrorCode::invalidArguments,
                      QStringLiteral("The role %1 is a superuser or bypasses row-level security; the schema's functions "
                                     "would run with its rights for every user. Prepare as the database's owner, a role "
                                     "without SUPERUSER and BYPASSRLS (see the README).")
                          .arg(role.text(0, 2)));

  // No step waits long for a lock: behind another session it gives up, holding nothing, and
  // names who is in the way. Users' statements queued behind a waiting step wait less than
  // their own lock timeout, so that their work goes on.
  if (!c.run("SELECT set_config('lock_timeout', $1, false)",
             {QStringLiteral("%1s").arg(kPostgresPrepareLockTimeoutSeconds)}))
    return c.failure();
  bool unreadable = false;
  const auto question = questionBeforeLongUpgrade(c, &unreadable);
  if (unreadable)
    return c.failure().value_or(CloudError(CloudErrorCode::internalError, QStringLiteral("The schema cannot be read.")));
  // No question means a quick upgrade, which goes on without being asked for. A question without a
  // confirm function counts as a no.
  if (question && !(confirm && confirm(*question)))
    return CloudError(CloudErrorCode::invalidArguments,
                      QStringLiteral("The schema was not upgraded; nothing changed. Prepare again when the users may wait."));
  if (auto e = upgradeSchema(c)) {
    // 55P03 is PostgreSQL's lock_not_available, raised when the lock timeout ran out. Steps
    // committed before the one that gave up remain, so a later run goes on from there.
    if (e->serverErrorDescription == QLatin1String("55P03"))
      e->description = QStringLiteral("The preparation waited %1 s for a lock and gave up; the step in progress "
                                      "changed nothing. %2")
                           .arg(kPostgresPrepareLockTimeoutSeconds)
                           .arg(sessionsInTheWay(c));
    return e;
  }

  // Only the group's members may connect to the database; the owner may always.
  PgResult owner = c.exec("SELECT d.datdba = r.oid FROM pg_catalog.pg_database d, pg_catalog.pg_roles r"
                          " WHERE d.datname = pg_catalog.current_database() AND r.rolname = current_user");
  const bool isOwner = owner.ok() && owner.rows() == 1 && owner.boolean(0, 0);
  // Runs after the upgrade, which makes the group role named here. A database's name cannot be a
  // parameter, so format() quotes it into the text. Both statements share one DO block and so take
  // effect together: the public right is not withdrawn without the group getting its own.
  const bool restricted =
      isOwner && c.run("DO $$ BEGIN"
                       " EXECUTE pg_catalog.format('REVOKE CONNECT ON DATABASE %I FROM PUBLIC', pg_catalog.current_database());"
                       " EXECUTE pg_catalog.format('GRANT CONNECT ON DATABASE %I TO brimwald_users', pg_catalog.current_database());"
                       " END $$");
  // A refusal here shows in the notes through restricted, not as a failed preparation.
  c.clearFailure();
  offerAccountRelinks(c, confirm, notes);
  PgResult mayEnd = c.exec(kEndSessionRightsQuery);
  if (notes && mayEnd.ok() && mayEnd.rows() == 1 && !mayEnd.boolean(0, 0))
    notes->append(endSessionRightsMissing(mayEnd.text(0, 1)) +
                  QStringLiteral("\nThen end the sessions that members leave idle in a transaction from cron, e.g. every "
                                 "minute: brimwald --cloud-server-end-idle-sessions \"<admin conninfo>\" 5"));
  c.clearFailure();
  if (notes && !restricted) {
    notes->append(QStringLiteral("Connections are not restricted to brimwald_users (only the database's owner may do so). "
                                 "As the owner, run:\n  REVOKE CONNECT ON DATABASE <database> FROM PUBLIC;\n"
                                 "  GRANT CONNECT ON DATABASE <database> TO brimwald_users;"));
  }
  return std::nullopt;
}

// Uses the same state as a container but never starts its listener, and works in the calling
// thread. The inner block ends the lease, and with it the use of the connection, before the runner
// is waited for and the state goes.
std::optional<CloudError> collectPostgresCloudGarbage(const PostgresCloudOptions& options,
                                                      const CloudGarbageCollection& collection) {
  auto state = std::make_shared<PgContainerState>(options);
  std::optional<CloudError> outcome;
  {
    auto acquired = state->acquire();
    if (auto* e = std::get_if<CloudError>(&acquired)) {
      outcome = *e;
    } else {
      auto& [lease, ops] = std::get<0>(acquired);
      outcome = ops->collectGarbage(*lease, collection);
    }
  }
  state->runner.waitForAll();
  return outcome;
}

}  // namespace brimwald
