// libsecret (GLib) headers come before any Qt header: Qt's "signals" keyword macro would
// otherwise break GDBus's structures.
#include <libsecret/secret.h>

#include <QtGlobal>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "keychain/KeychainPasswordItem.h"

namespace brimwald {

namespace {

const SecretSchema* passwordSchema() {
  static const SecretSchema schema = {
      "org.brimwald.Password",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// The attributes that name one item; the table owns copies of the strings.
struct Attributes {
  Attributes(const QString& service, const QString& account, const std::optional<QString>& accessGroup)
      : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    g_hash_table_insert(table, g_strdup("service"), g_strdup(service.toUtf8().constData()));
    g_hash_table_insert(table, g_strdup("account"), g_strdup(account.toUtf8().constData()));
    if (accessGroup) {
      g_hash_table_insert(table, g_strdup("accessGroup"), g_strdup(accessGroup->toUtf8().constData()));
    }
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* table;
};

// Cancels the calls of one operation when it takes longer than the limit (an unlock prompt
// that nobody answers), so that no caller waits for ever.
class Deadline {
 public:
  explicit Deadline(int timeoutMs) : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, timeoutMs] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done_; })) {
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread watcher_;
};

// Whether the error says that no Secret Service can be reached at all.
bool isUnreachable(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  return error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED;
}

SecretLookup failureFrom(GError* error, bool unreachable) {
  SecretLookup result;
  result.status = unreachable || isUnreachable(error) ? SecretLookup::Status::unavailable : SecretLookup::Status::failed;
  result.code = error->code;
  result.message = QString::fromUtf8(error->message);
  g_error_free(error);
  return result;
}

class SecretServiceBackend final : public SecretBackend {
 public:
  explicit SecretServiceBackend(int timeoutMs) : timeoutMs_(timeoutMs) {}

  SecretLookup read(const QString& service, const QString& account,
                    const std::optional<QString>& accessGroup) override {
    std::optional<SecretLookup> found;
    std::optional<SecretLookup> failure =
        withService(service, account, accessGroup,
                    [&](SecretService* secretService, GHashTable* attributes, GCancellable* cancellable, GError** error) {
                      found = search(secretService, attributes, cancellable, error);
                    });
    return failure ? *failure : *found;
  }

  std::optional<SecretLookup> write(const QString& service, const QString& account,
                                    const std::optional<QString>& accessGroup, const QByteArray& secret) override {
    return withService(service, account, accessGroup,
                       [&](SecretService* secretService, GHashTable* attributes, GCancellable* cancellable,
                           GError** error) {
                         // Stored as bytes, not text, so that what is read back is exactly what was written.
                         SecretValue* value =
                             secret_value_new(secret.constData(), secret.size(), "application/octet-stream");
                         const QByteArray label = service.toUtf8();
                         secret_service_store_sync(secretService, passwordSchema(), attributes,
                                                   SECRET_COLLECTION_DEFAULT, label.constData(), value, cancellable,
                                                   error);
                         secret_value_unref(value);
                       });
  }

  std::optional<SecretLookup> remove(const QString& service, const QString& account,
                                     const std::optional<QString>& accessGroup) override {
    return withService(service, account, accessGroup,
                       [&](SecretService* secretService, GHashTable* attributes, GCancellable* cancellable,
                           GError** error) {
                         // Answers false without an error when there was nothing to remove.
                         secret_service_clear_sync(secretService, passwordSchema(), attributes, cancellable, error);
                       });
  }

 private:
  // libsecret shares one service proxy per process; calls are kept one at a time.
  static std::mutex& callMutex() {
    static std::mutex m;
    return m;
  }

  // Connects to the Secret Service and runs `call` with the item's attributes under a
  // deadline. Answers the failure to connect or the error that `call` set, if any.
  template <typename Call>
  std::optional<SecretLookup> withService(const QString& service, const QString& account,
                                          const std::optional<QString>& accessGroup, Call call) const {
    std::lock_guard lock(callMutex());
    Deadline deadline(timeoutMs_);
    GError* error = nullptr;
    SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_NONE, deadline.cancellable(), &error);
    if (!secretService) {
      if (!error) {
        g_set_error_literal(&error, G_IO_ERROR, G_IO_ERROR_FAILED, "No Secret Service");
      }
      return failureFrom(error, true);
    }
    const Attributes attributes(service, account, accessGroup);
    call(secretService, attributes.table, deadline.cancellable(), &error);
    g_object_unref(secretService);
    if (error) {
      return failureFrom(error, false);
    }
    return std::nullopt;
  }

  // Looks the item up, unlocking its collection if needed (which may prompt the user).
  static SecretLookup search(SecretService* secretService, GHashTable* attributes, GCancellable* cancellable,
                             GError** error) {
    GList* items = secret_service_search_sync(
        secretService, passwordSchema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), cancellable, error);
    SecretLookup result;
    if (*error || !items) {
      g_list_free_full(items, g_object_unref);
      return result;  // notFound; an error set here wins in withService
    }
    SecretValue* value = secret_item_get_secret(SECRET_ITEM(items->data));
    if (!value) {
      // Found, but the collection stayed locked (the unlock prompt failed or was dismissed).
      result.status = SecretLookup::Status::failed;
      result.code = SECRET_ERROR_IS_LOCKED;
      result.message = QStringLiteral("The keyring is locked");
    } else {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      result.status = SecretLookup::Status::found;
      result.data = QByteArray(bytes, static_cast<qsizetype>(length));
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return result;
  }

  int timeoutMs_;
};

}  // namespace

std::shared_ptr<SecretBackend> makeSecretServiceBackend(int timeoutMs) {
  return std::make_shared<SecretServiceBackend>(timeoutMs);
}

}  // namespace brimwald
