// libsecret before Qt: Qt's "signals" macro breaks GDBus headers.
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <QUuid>
#include <QtGlobal>
#include <memory>

#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"

using namespace brimwald;
using Kind = KeychainPasswordItem::Error::Kind;

namespace {

// Runs the same keychain tests against the Secret Service and an in-memory store, so both backends
// must behave alike. The fixture picks the backend from the test parameter, gives each test a
// service name of its own and removes the test accounts afterwards. Each call of item() builds a
// new KeychainPasswordItem over the shared backend, so what a test saves lives in the backend and
// not in the item. Raw backend reads and itemCount() check what was really stored. The tests after
// the instantiation cover simulated failures, error texts and the default backend.
enum class BackendKind { secretService, inMemory };

// The result becomes the last part of the test name, where GoogleTest accepts only letters, digits
// and underscores.
std::string backendName(const ::testing::TestParamInfo<BackendKind>& info) {
  return info.param == BackendKind::secretService ? "SecretService" : "InMemory";
}

// How many items of the password schema carry this service (any account), straight from the
// Secret Service.
int secretServiceItemCount(const QString& service) {
  // Only the service attribute is listed, so the search leaves the account open. Without a flag to
  // ignore the name, the schema name has to match too. The entry with the null name ends the
  // attribute list.
  const SecretSchema schema = {"org.brimwald.Password",
                               SECRET_SCHEMA_NONE,
                               {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                               0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  // The table is made without free functions and only borrows its keys and values, so serviceBytes
  // has to live until the search is done.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  const QByteArray serviceBytes = service.toUtf8();
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(serviceBytes.constData()));
  GError* error = nullptr;
  // Without SECRET_SEARCH_ALL the search stops at one match, and a duplicate item would never be
  // counted.
  GList* items = secret_password_searchv_sync(&schema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    // No test expects -1, so the caller's comparison fails as well.
    return -1;
  }
  const int count = static_cast<int>(g_list_length(items));
  // The caller owns both the list and a reference to each item in it. An empty result is a null
  // list, which counts as 0.
  g_list_free_full(items, g_object_unref);
  return count;
}

// Whether tests are run where a Secret Service must be present (scripts/test, CI).
bool secretServiceExpected() {
  // Only presence counts: a variable set to an empty value still turns the skip into a failure.
  return qEnvironmentVariableIsSet("GNOME_KEYRING_CONTROL") || qEnvironmentVariableIsSet("CI");
}

class KeychainItemTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    // A service of its own per test: test processes run in parallel against one keyring.
    service_ = "Brimwald Test " + QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (GetParam() == BackendKind::inMemory) {
      memory_ = std::make_shared<InMemorySecretBackend>();
      backend_ = memory_;
      return;
    }
    backend_ = makeSecretServiceBackend(30000);
    // Only the status unavailable stops the test here. A probe that merely finds nothing lets it
    // go on.
    if (backend_->read(service_, "probe", std::nullopt).status == SecretLookup::Status::unavailable) {
      if (secretServiceExpected()) {
        FAIL() << "no Secret Service reachable";
      }
      GTEST_SKIP() << "no Secret Service reachable; run through scripts/test";
    }
  }

  // Also runs after a failed assertion or a skip in SetUp, so it expects nothing and ignores the
  // results. A test that saves under a new account name needs that name added here, or its item
  // stays in the keyring.
  void TearDown() override {
    if (backend_) {
      for (const char* account : {"brimwald", "other"}) {
        backend_->remove(service_, account, std::nullopt);
      }
    }
  }

  KeychainPasswordItem item(const QString& account = "brimwald") const {
    KeychainPasswordItem item;
    item.service = service_;
    item.account = account;
    item.backend = backend_;
    return item;
  }

  // The in-memory store is new for each test, so its whole count matches the count by service in
  // the shared keyring.
  int itemCount() const {
    return memory_ ? memory_->itemCount() : secretServiceItemCount(service_);
  }

  // Turns an error into a visible text, so a comparison fails with a readable message where
  // std::get would throw.
  static QString passwordOf(const std::variant<QString, KeychainPasswordItem::Error>& result) {
    return std::holds_alternative<QString>(result) ? std::get<QString>(result) : QStringLiteral("<error>");
  }
  static std::optional<Kind> errorOf(const std::variant<QString, KeychainPasswordItem::Error>& result) {
    if (auto error = std::get_if<KeychainPasswordItem::Error>(&result)) {
      return error->kind;
    }
    return std::nullopt;
  }

  QString service_;
  std::shared_ptr<SecretBackend> backend_;
  // Set only for the in-memory backend, and then the same object as backend_. Null sends
  // itemCount() to the Secret Service.
  std::shared_ptr<InMemorySecretBackend> memory_;
};

TEST_P(KeychainItemTest, SaveAddsThenUpdatesOneItem) {
  EXPECT_EQ(errorOf(item().readPassword()), Kind::noPassword);

  EXPECT_EQ(item().savePassword("first secret"), std::nullopt);
  EXPECT_EQ(passwordOf(item().readPassword()), "first secret");
  EXPECT_EQ(itemCount(), 1);

  // Saving the same password twice must succeed too, and the count below shows that an update does
  // not add a second item.
  EXPECT_EQ(item().savePassword("second secret"), std::nullopt);
  EXPECT_EQ(item().savePassword("second secret"), std::nullopt);
  EXPECT_EQ(passwordOf(item().readPassword()), "second secret");
  EXPECT_EQ(itemCount(), 1);

  EXPECT_EQ(item().deleteItem(), std::nullopt);
  EXPECT_EQ(errorOf(item().readPassword()), Kind::noPassword);
  EXPECT_EQ(item().deleteItem(), std::nullopt);  // nothing left to delete
}

TEST_P(KeychainItemTest, PasswordsRoundTripAsUtf8) {
  // Multi-byte characters, white space at the edges, a leading NUL that would make a C string look
  // empty, and a long value.
  const QString passwords[] = {
      QString::fromUtf8("pässwörd ✓ 日本 🔑"),
      QStringLiteral("  spaces and\ttabs  "),
      QString(QChar(0x0)) + "after nul",
      QString(4096, QLatin1Char('p')),
  };
  // Each password replaces the previous one in the same item, so the later rounds also test
  // updating.
  for (const QString& password : passwords) {
    SCOPED_TRACE(password.left(20).toStdString());
    ASSERT_EQ(item().savePassword(password), std::nullopt);
    EXPECT_EQ(passwordOf(item().readPassword()), password);
    const SecretLookup raw = backend_->read(service_, "brimwald", std::nullopt);
    EXPECT_EQ(raw.data, password.toUtf8());  // exactly the UTF-8 bytes, no terminator
  }
}

TEST_P(KeychainItemTest, ItemWithNonUtf8DataIsReportedAndNotOverwritten) {
  // Three escaped bytes and four plain characters make 7. The bytes ff and fe never occur in
  // UTF-8, and c3 needs a continuation byte, which the parenthesis is not.
  const QByteArray invalid("\xff\xfe\xc3(bad", 7);
  // Written through the backend, because savePassword takes a QString and so is no way to store
  // broken UTF-8.
  ASSERT_EQ(backend_->write(service_, "brimwald", std::nullopt, invalid), std::nullopt);

  EXPECT_EQ(errorOf(item().readPassword()), Kind::unexpectedPasswordData);
  const auto saveError = item().savePassword("replacement");
  ASSERT_TRUE(saveError.has_value());
  EXPECT_EQ(saveError->kind, Kind::unexpectedPasswordData);

  const SecretLookup raw = backend_->read(service_, "brimwald", std::nullopt);
  EXPECT_EQ(raw.status, SecretLookup::Status::found);
  EXPECT_EQ(raw.data, invalid);
}

TEST_P(KeychainItemTest, ItemOfAnotherAccountIsNeitherReadNorChanged) {
  // Stored first, so a lookup that ignored the account would find this password in the next check.
  ASSERT_EQ(item("other").savePassword("theirs"), std::nullopt);

  EXPECT_EQ(errorOf(item().readPassword()), Kind::noPassword);
  ASSERT_EQ(item().savePassword("mine"), std::nullopt);
  EXPECT_EQ(passwordOf(item().readPassword()), "mine");
  EXPECT_EQ(passwordOf(item("other").readPassword()), "theirs");
  EXPECT_EQ(itemCount(), 2);

  ASSERT_EQ(item().deleteItem(), std::nullopt);
  EXPECT_EQ(passwordOf(item("other").readPassword()), "theirs");
}

TEST_P(KeychainItemTest, AccessGroupNarrowsTheLookup) {
  // Both items share service and account and differ only in the group. Nothing is saved through
  // otherGroup, so finding a password there would mean the group was ignored.
  KeychainPasswordItem grouped = item();
  grouped.accessGroup = QStringLiteral("group.one");
  KeychainPasswordItem otherGroup = item();
  otherGroup.accessGroup = QStringLiteral("group.two");

  ASSERT_EQ(grouped.savePassword("in group one"), std::nullopt);
  EXPECT_EQ(passwordOf(grouped.readPassword()), "in group one");
  EXPECT_EQ(errorOf(otherGroup.readPassword()), Kind::noPassword);
  // Without a group, an item of any group matches.
  EXPECT_EQ(passwordOf(item().readPassword()), "in group one");
  ASSERT_EQ(grouped.deleteItem(), std::nullopt);
}

// Each TEST_P runs once per value, under names such as
// Backends/KeychainItemTest.PasswordsRoundTripAsUtf8/InMemory.
INSTANTIATE_TEST_SUITE_P(Backends, KeychainItemTest,
                         ::testing::Values(BackendKind::secretService, BackendKind::inMemory), backendName);

// Keyring failures that the Secret Service cannot be made to show inside the shared test
// keyring; the real ones run in child processes (keychain_child_process_test.cpp).
TEST(KeychainItemFailures, KeyringFailuresAreErrorValues) {
  // readError and saveError are separate because a missing keyring reads as no password while
  // saving to it must fail. status is the code expected in the save error, 0 where no code was
  // injected.
  struct Case {
    const char* name;
    bool unavailable;
    std::optional<int> failCode;
    std::optional<Kind> readError;
    std::optional<Kind> saveError;
    int status;
  };
  const Case cases[] = {
      {"locked keyring", false, 2, Kind::unhandledError, Kind::unhandledError, 2},
      {"no keyring at all", true, std::nullopt, Kind::noPassword, Kind::unhandledError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto memory = std::make_shared<InMemorySecretBackend>();
    KeychainPasswordItem item = KeychainPasswordItem::databasePassword();
    // Has to come before the first save, so that the test does not write to the default backend
    // under the application's own item name.
    item.backend = memory;
    // Saved before the failures are switched on, so there is a secret that a failing save could
    // damage.
    ASSERT_EQ(item.savePassword("stored before"), std::nullopt);
    memory->makeUnavailable(c.unavailable);
    memory->failWith(c.failCode);

    const auto read = item.readPassword();
    ASSERT_TRUE(std::holds_alternative<KeychainPasswordItem::Error>(read));
    EXPECT_EQ(std::get<KeychainPasswordItem::Error>(read).kind, c.readError);
    const auto save = item.savePassword("never written");
    ASSERT_TRUE(save.has_value());
    EXPECT_EQ(save->kind, c.saveError);
    EXPECT_EQ(save->status, c.status);
    EXPECT_FALSE(save->description().contains("never written"));

    // With both failures switched off again, the first secret must still be there: the failed save
    // changed nothing.
    memory->makeUnavailable(false);
    memory->failWith(std::nullopt);
    EXPECT_EQ(memory->storedSecret("Brimwald Service", "brimwald"), QByteArray("stored before"));
  }
}

TEST(KeychainItemFailures, DescriptionsNameTheKind) {
  KeychainPasswordItem::Error error;
  error.kind = Kind::unhandledError;
  error.status = 2;
  error.message = "Cannot create an item in a locked collection";
  EXPECT_EQ(error.description(), "unhandledError(status: 2): Cannot create an item in a locked collection");
  // Clears the status and message of the first case before the kinds that are described by name
  // alone.
  error = {};
  error.kind = Kind::noPassword;
  EXPECT_EQ(error.description(), "noPassword");
  error.kind = Kind::unexpectedPasswordData;
  EXPECT_EQ(error.description(), "unexpectedPasswordData");
}

TEST(KeychainItem, DatabasePasswordItemNamesTheSystemsItem) {
  // The names are spelled out because items are looked up by them. Changing either one would leave
  // passwords already stored out of reach.
  const KeychainPasswordItem item = KeychainPasswordItem::databasePassword();
  EXPECT_EQ(item.service, "Brimwald Service");
  EXPECT_EQ(item.account, "brimwald");
  EXPECT_EQ(item.accessGroup, std::nullopt);
}

TEST(KeychainItem, DefaultBackendCanBeReplaced) {
  auto memory = std::make_shared<InMemorySecretBackend>();
  // The default is shared by the whole process, so the old one is put back at the end. The checks
  // in between are non-fatal, because an ASSERT would return before that.
  const auto previous = defaultSecretBackend();
  setDefaultSecretBackend(memory);
  KeychainPasswordItem item = KeychainPasswordItem::databasePassword();
  EXPECT_EQ(item.savePassword("via default"), std::nullopt);
  EXPECT_EQ(memory->storedSecret("Brimwald Service", "brimwald"), QByteArray("via default"));
  setDefaultSecretBackend(previous);
}

}  // namespace
