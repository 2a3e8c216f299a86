// The keyring store against a real Secret Service. CTest runs this program inside
// scripts/with-test-keyring: a throwaway gnome-keyring on a private session bus.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "quarnel/sdk/signer.h"

namespace quarnel {
namespace {

// The login keyring's password in scripts/with-test-keyring.
constexpr std::string_view kThrowawayPassword = "throwaway-test-password";
constexpr char kLogin[] = "/org/freedesktop/secrets/collection/login";

constexpr std::string_view kKey = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
constexpr std::string_view kKeyAddress = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
constexpr std::string_view kOtherKey =
    "59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d";
constexpr std::string_view kOtherAddress = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";

constexpr std::string_view kInvalidStored = "stored signer is invalid; delete and import it again";
constexpr std::string_view kInvalidKey = "private key is not a valid EVM signing key";

// Runs a shell command, feeding it `input`; returns its exit status.
int runWithInput(const std::string& command, std::string_view input) {
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) return -1;
  std::fwrite(input.data(), 1, input.size(), pipe);
  return pclose(pipe);
}

// `secret-tool lookup` of the profile's item, exactly as that tool prints it, or
// nothing when the tool finds none.
std::optional<std::string> lookupWithSecretTool(const std::string& profile) {
  const std::string command =
      "secret-tool lookup service quarnel.evm-signer username " + profile + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

void storeWithSecretTool(const std::string& profile, std::string_view secret,
                         const std::string& collection = "default") {
  ASSERT_EQ(runWithInput("secret-tool store --label=other-tool --collection=" + collection +
                             " service quarnel.evm-signer username " + profile,
                         secret),
            0);
}

void clearWithSecretTool(const std::string& profile) {
  (void)runWithInput("secret-tool clear service quarnel.evm-signer username " + profile, "");
}

// What the Secret Service holds for a profile, in every collection.
struct StoredItem {
  std::string path;
  std::string label;
  std::map<std::string, std::string> attributes;
  std::string secret;
};

SecretService* inspectionService() {
  static SecretService* const service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr,
                               nullptr);
  return service;
}

std::vector<StoredItem> storedItems(const std::string& profile) {
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, const_cast<char*>("service"), const_cast<char*>("quarnel.evm-signer"));
  g_hash_table_insert(query, const_cast<char*>("username"), const_cast<char*>(profile.c_str()));
  GError* error = nullptr;
  GList* found = secret_service_search_sync(
      inspectionService(), nullptr, query,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  g_hash_table_unref(query);
  EXPECT_EQ(error, nullptr) << error->message;
  g_clear_error(&error);
  std::vector<StoredItem> items;
  for (GList* l = found; l != nullptr; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    StoredItem stored;
    stored.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    gchar* label = secret_item_get_label(item);
    stored.label = label;
    g_free(label);
    GHashTable* attributes = secret_item_get_attributes(item);
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, attributes);
    while (g_hash_table_iter_next(&it, &key, &value)) {
      stored.attributes[static_cast<char*>(key)] = static_cast<char*>(value);
    }
    g_hash_table_unref(attributes);
    if (SecretValue* secret = secret_item_get_secret(item)) {
      gsize size = 0;
      const gchar* text = secret_value_get(secret, &size);
      stored.secret.assign(text, size);
      secret_value_unref(secret);
    }
    items.push_back(std::move(stored));
  }
  g_list_free_full(found, g_object_unref);
  return items;
}

// Watches the CreateItem calls on the session bus, to show what the store sends.
// (gnome-keyring keeps no content type: it answers "text/plain" for every secret.)
class CreateItemMonitor {
 public:
  CreateItemMonitor() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const char* argv[] = {"dbus-monitor", "--session", "type=method_call,member=CreateItem",
                          nullptr};
    const int spawned = posix_spawnp(&pid_, "dbus-monitor", &actions, nullptr,
                                     const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    if (spawned != 0) pid_ = -1;
    // It watches once the bus has taken its own name away.
    readUntil("member=NameLost");
  }
  CreateItemMonitor(const CreateItemMonitor&) = delete;
  CreateItemMonitor& operator=(const CreateItemMonitor&) = delete;
  ~CreateItemMonitor() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) fclose(out_);
  }

  // The next CreateItem call as dbus-monitor prints it, through its last argument,
  // with all white space removed.
  std::string nextCall() {
    readUntil("member=CreateItem");
    std::string call = lastLine_;
    call += readUntil("   boolean ");
    std::erase_if(call, [](char c) { return c == ' ' || c == '\n'; });
    return call;
  }

 private:
  std::string readUntil(std::string_view marker) {
    std::string text;
    char* line = nullptr;
    std::size_t capacity = 0;
    while (out_ != nullptr && getline(&line, &capacity, out_) > 0) {
      lastLine_ = line;
      text += lastLine_;
      if (lastLine_.find(marker) != std::string::npos) break;
    }
    free(line);
    return text;
  }

  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string lastLine_;
};

class KeyringStoreTest : public testing::Test {
 protected:
  // One profile per test, cleared before and after by another tool so that the
  // store's own connection is not opened by the set-up.
  void SetUp() override { clearWithSecretTool(profile_); }
  void TearDown() override { clearWithSecretTool(profile_); }

  const std::string profile_ =
      std::string("test-") + testing::UnitTest::GetInstance()->current_test_info()->name();
  KeyringSignerStore store_;
};

TEST_F(KeyringStoreTest, ImportStoresTheNormalisedKeyInOneItemOfTheLoginCollection) {
  std::string upper(kKey);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const struct {
    std::string typed;
    std::string stored;
  } cases[] = {
      {"0x" + std::string(kKey), "0x" + std::string(kKey)},
      {"  0x" + std::string(kKey) + "\n", "0x" + std::string(kKey)},
      {"\t" + std::string(kKey) + "\r\n", "0x" + std::string(kKey)},
      {upper, "0x" + upper},
      {"\xc2\xa0" "0x" + upper + "\xe2\x80\x83", "0x" + upper},  // U+00A0, U+2003
  };
  CreateItemMonitor monitor;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto status = store_.Import(profile_, c.typed);
    ASSERT_TRUE(status) << status.error().text();
    // What the store sent: the login collection, exactly two attributes and the
    // label as properties, the content type, and "replace".
    const std::string call = monitor.nextCall();
    const auto sent = [&call](const std::string& part) {
      return call.find(part) != std::string::npos;
    };
    EXPECT_TRUE(sent("path=" + std::string(kLogin) + ";")) << call;
    EXPECT_TRUE(sent(R"(dictentry(string"service"string"quarnel.evm-signer"))")) << call;
    EXPECT_TRUE(sent(R"(dictentry(string"username"string")" + profile_ + "\")")) << call;
    EXPECT_TRUE(sent(R"(string"org.freedesktop.Secret.Item.Label"variantstring"Passwordfor')" +
                     profile_ + R"('on'quarnel.evm-signer'")"))
        << call;
    std::size_t entries = 0;
    for (auto at = call.find("dictentry("); at != std::string::npos;
         at = call.find("dictentry(", at + 1)) {
      ++entries;
    }
    EXPECT_EQ(entries, 4u) << call;  // two properties, two attributes
    EXPECT_TRUE(sent(R"(string"text/plain;charset=utf8"}booleantrue)")) << call;

    EXPECT_EQ(lookupWithSecretTool(profile_), c.stored);
    const auto items = storedItems(profile_);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].path.starts_with(std::string(kLogin) + "/")) << items[0].path;
    EXPECT_EQ(items[0].label, "Password for '" + profile_ + "' on 'quarnel.evm-signer'");
    // gnome-keyring reports "xdg:schema" = "org.freedesktop.Secret.Generic" for every
    // item it has read back from its keyring file, its name for the generic item type;
    // the store never sends one (see above). e2e/fresh_keyring_import.py checks the
    // attribute names in the file itself.
    auto attributes = items[0].attributes;
    if (const auto schema = attributes.find("xdg:schema");
        schema != attributes.end() && schema->second == "org.freedesktop.Secret.Generic") {
      attributes.erase(schema);
    }
    EXPECT_EQ(attributes, (std::map<std::string, std::string>{
                              {"service", "quarnel.evm-signer"}, {"username", profile_}}));
    EXPECT_EQ(items[0].secret, c.stored);

    auto signer = store_.Signer(profile_);
    ASSERT_TRUE(signer) << signer.error().text();
    EXPECT_EQ((*signer)->addressText(), kKeyAddress);
  }
}

TEST_F(KeyringStoreTest, ImportTwiceKeepsOneItemWithTheSecondKey) {
  ASSERT_TRUE(store_.Import(profile_, kKey));
  auto second = store_.Import(profile_, kOtherKey);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->Address, kOtherAddress);
  const auto items = storedItems(profile_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, "0x" + std::string(kOtherKey));
  auto status = store_.Status(profile_);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->Configured);
  EXPECT_EQ(status->Address, kOtherAddress);
}

TEST_F(KeyringStoreTest, InvalidKeysAreRefusedAndNothingIsWritten) {
  const std::string order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  const std::string key(kKey);
  for (const std::string& typed : {
           "0X" + key, key.substr(1), key + "0", key.substr(0, 63) + "z", std::string(64, '0'),
           order, "0x" + order, std::string(""), std::string("   "), "0x 0x" + key,
       }) {
    auto status = store_.Import(profile_, typed);
    ASSERT_FALSE(status) << typed;
    EXPECT_EQ(status.error().text(), kInvalidKey);
    EXPECT_EQ(lookupWithSecretTool(profile_), std::nullopt);
  }
  // A refused key leaves a stored one in place.
  ASSERT_TRUE(store_.Import(profile_, kOtherKey));
  ASSERT_FALSE(store_.Import(profile_, "0X" + key));
  EXPECT_EQ(lookupWithSecretTool(profile_), "0x" + std::string(kOtherKey));
}

TEST_F(KeyringStoreTest, InvalidProfileNamesAreRefusedByEveryOperation) {
  const std::string_view error =
      "profile must contain 1 to 64 letters, numbers, dots, underscores, or hyphens";
  for (const std::string& profile : {std::string(), std::string("a b"), std::string("a/b"),
                                     std::string(65, 'p')}) {
    SCOPED_TRACE(profile);
    auto imported = store_.Import(profile, kKey);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().text(), error);
    auto signer = store_.Signer(profile);
    ASSERT_FALSE(signer);
    EXPECT_EQ(signer.error().text(), error);
    auto status = store_.Status(profile);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), error);
    auto deleted = store_.Delete(profile);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text(), error);
  }
}

TEST_F(KeyringStoreTest, MissingProfileIsNotConfiguredAndDeletesCleanly) {
  auto signer = store_.Signer(profile_);
  ASSERT_FALSE(signer);
  EXPECT_TRUE(signer.error().is(ErrSignerNotConfigured));
  EXPECT_EQ(signer.error().text(),
            "signer is not configured; run `quarnel signer import` in a trusted terminal");

  auto status = store_.Status(profile_);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->Profile, profile_);
  EXPECT_FALSE(status->Configured);
  EXPECT_EQ(status->Address, "");
  EXPECT_EQ(status->Storage, "os-keyring");

  EXPECT_TRUE(store_.Delete(profile_));
}

TEST_F(KeyringStoreTest, DeleteRemovesTheItem) {
  ASSERT_TRUE(store_.Import(profile_, kKey));
  auto deleted = store_.Delete(profile_);
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_TRUE(storedItems(profile_).empty());
  EXPECT_FALSE(store_.Status(profile_).value().Configured);
  EXPECT_TRUE(store_.Delete(profile_));
}

TEST_F(KeyringStoreTest, SecretsWrittenByAnotherToolAreReadExactlyAsStored) {
  storeWithSecretTool(profile_, kKey);  // no "0x"
  auto signer = store_.Signer(profile_);
  ASSERT_TRUE(signer) << signer.error().text();
  EXPECT_EQ((*signer)->addressText(), kKeyAddress);

  for (const std::string& stored : {"0x" + std::string(kKey) + "\n", std::string(kKey) + "\n",
                                   " 0x" + std::string(kKey), std::string("not a key")}) {
    SCOPED_TRACE(stored);
    storeWithSecretTool(profile_, stored);
    auto bad = store_.Signer(profile_);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), kInvalidStored);
    EXPECT_FALSE(bad.error().is(ErrSignerNotConfigured));
    auto status = store_.Status(profile_);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), kInvalidStored);
  }
}

TEST_F(KeyringStoreTest, AnItemInAnotherCollectionIsNotFound) {
  storeWithSecretTool(profile_, "0x" + std::string(kKey), "session");
  const auto before = storedItems(profile_);
  ASSERT_EQ(before.size(), 1u);
  ASSERT_FALSE(before[0].path.starts_with(kLogin)) << before[0].path;

  auto signer = store_.Signer(profile_);
  ASSERT_FALSE(signer);
  EXPECT_TRUE(signer.error().is(ErrSignerNotConfigured));
  EXPECT_FALSE(store_.Status(profile_).value().Configured);
  EXPECT_TRUE(store_.Delete(profile_));
  EXPECT_EQ(storedItems(profile_).size(), 1u);  // the other collection's item stays
}

// Unlocks the login collection with its password through gnome-keyring's own
// interface, since the throwaway daemon has no prompter to ask for it.
void unlockLoginWithPassword() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << error->message;
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
      G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(opened, nullptr) << error->message;
  gchar* session = nullptr;
  g_variant_get(opened, "(vo)", nullptr, &session);
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kThrowawayPassword.data(),
                                kThrowawayPassword.size(), 1),
      "text/plain");
  GVariant* unlocked = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", kLogin, secret), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      &error);
  EXPECT_NE(unlocked, nullptr) << error->message;
  if (unlocked != nullptr) g_variant_unref(unlocked);
  g_clear_error(&error);
  GVariant* closed = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", session,
                                                 "org.freedesktop.Secret.Session", "Close", nullptr,
                                                 nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                 nullptr);
  if (closed != nullptr) g_variant_unref(closed);
  g_free(session);
  g_variant_unref(opened);
  g_object_unref(bus);
}

// The throwaway daemon cannot show its unlock prompt (no display), so the prompt ends
// as dismissed: every operation on the locked collection fails.
TEST_F(KeyringStoreTest, ALockedCollectionThatCannotBeUnlockedFailsEveryOperation) {
  if (std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr) {
    GTEST_SKIP() << "a display is present; the unlock prompt would wait for a person";
  }
  ASSERT_TRUE(store_.Import(profile_, kKey));
  struct Unlock {
    ~Unlock() { unlockLoginWithPassword(); }
  } restore;
  const gchar* paths[] = {kLogin, nullptr};
  gchar** locked = nullptr;
  ASSERT_EQ(secret_service_lock_dbus_paths_sync(inspectionService(), paths, nullptr, &locked,
                                                nullptr),
            1);
  g_strfreev(locked);

  const std::string unlockError = "failed to unlock correct collection '" + std::string(kLogin) + "'";
  auto imported = store_.Import(profile_, kOtherKey);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().text(), "store signer in operating-system keyring: " + unlockError);
  auto signer = store_.Signer(profile_);
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().text(), "read signer from operating-system keyring: " + unlockError);
  auto status = store_.Status(profile_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), signer.error().text());
  auto deleted = store_.Delete(profile_);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().text(), unlockError);

  unlockLoginWithPassword();
  auto after = store_.Signer(profile_);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ((*after)->addressText(), kKeyAddress);  // the refused import wrote nothing
}

// Several threads reach the keyring at once in a fresh process, so that they race
// for the one-time opening of the connection.
TEST_F(KeyringStoreTest, ConcurrentFirstUseOfTheKeyring) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is a new process
  storeWithSecretTool(profile_, kKey);
  EXPECT_EXIT(
      {
        constexpr int kThreads = 8;
        std::vector<std::string> failures(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&, t] {
            const KeyringSignerStore store;
            for (int i = 0; i < 4; ++i) {
              const bool stored = (t + i) % 2 == 0;
              auto status = store.Status(stored ? profile_ : profile_ + "-missing");
              if (!status) {
                failures[t] = status.error().text();
              } else if (status->Configured != stored ||
                         status->Address != (stored ? kKeyAddress : "")) {
                failures[t] = "wrong status for " + status->Profile;
              }
            }
          });
        }
        for (auto& thread : threads) thread.join();
        int failed = 0;
        for (const auto& failure : failures) {
          if (!failure.empty()) {
            std::cerr << failure << '\n';
            ++failed;
          }
        }
        std::exit(failed == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarnel

namespace quarnel {
namespace {

// The process id of the program that owns the Secret Service's name, or 0.
pid_t secretServiceOwner() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return 0;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// Ends the keyring daemon of scripts/with-test-keyring and starts another on the same
// bus and keyring files, unlocked with the same password, as a user's session would
// after the daemon crashed. The new daemon keeps running for the rest of the session.
void restartKeyringDaemon() {
  const pid_t old = secretServiceOwner();
  ASSERT_GT(old, 0);
  ASSERT_EQ(kill(old, SIGTERM), 0);
  for (int i = 0; i < 400 && secretServiceOwner() != 0; ++i) usleep(10'000);
  ASSERT_EQ(secretServiceOwner(), 0) << "the keyring daemon did not end";
  // The shell returns once the daemon runs in the background, reading the password
  // from the shell's own input (a command put in the background reads /dev/null unless
  // told otherwise).
  ASSERT_EQ(runWithInput("exec 3<&0; gnome-keyring-daemon --unlock --foreground "
                         "--components=secrets <&3 >/dev/null 2>&1 &",
                         kThrowawayPassword),
            0);
  for (int i = 0; i < 400 && secretServiceOwner() == 0; ++i) usleep(10'000);
  const pid_t now = secretServiceOwner();
  ASSERT_GT(now, 0) << "the new keyring daemon did not start";
  ASSERT_NE(now, old);
}

// The method calls on the Secret Service's objects that the bus carries while `action`
// runs, as dbus-monitor prints them. A Ping sent after the action marks the end.
std::string secretServiceCallsDuring(const std::function<void()>& action) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const char* argv[] = {"dbus-monitor", "--session",
                        "type=method_call,path_namespace=/org/freedesktop/secrets", nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "dbus-monitor", &actions, nullptr,
                                   const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  FILE* out = fdopen(fds[0], "r");
  if (spawned != 0) {
    fclose(out);
    return "no dbus-monitor";
  }
  const auto readUntil = [out](std::string_view marker) {
    std::string text;
    char* line = nullptr;
    std::size_t capacity = 0;
    while (getline(&line, &capacity, out) > 0) {
      text += line;
      if (std::string_view(line).find(marker) != std::string_view::npos) break;
    }
    free(line);
    return text;
  };
  readUntil("member=NameLost");  // it watches once the bus has taken its name away
  action();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* pong = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets",
                                               "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer",
                                               "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                               nullptr, nullptr);
  if (pong != nullptr) g_variant_unref(pong);
  g_object_unref(bus);
  std::string seen = readUntil("member=Ping");
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  fclose(out);
  return seen;
}

// A warm-up opens the connection and its transfer session in a fresh process, and
// nothing more: no collection or item is unlocked, searched or read, so it can neither
// show an unlock prompt nor bring a key into memory.
TEST_F(KeyringStoreTest, AWarmUpOpensTheTransferSessionAndReadsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is a new process
  storeWithSecretTool(profile_, kKey);
  EXPECT_EXIT(
      {
        const std::string calls = secretServiceCallsDuring([] { KeyringWarmUp::start().wait(); });
        bool ok = calls.find("member=OpenSession") != std::string::npos;
        for (const char* member : {"member=Unlock", "member=SearchItems", "member=GetSecret",
                                   "member=GetSecrets", "member=CreateItem"}) {
          ok = ok && calls.find(member) == std::string::npos;
        }
        if (!ok) std::cerr << calls;
        // The key is then read as ever.
        auto signer = KeyringSignerStore().Signer(profile_);
        if (!signer) std::cerr << signer.error().text() << '\n';
        std::exit(ok && signer && (*signer)->addressText() == kKeyAddress ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The store keeps one connection (and its transfer session) for the process; a
// restarted daemon knows neither that session nor anything else of the old one. An
// operation that finds its connection stale fails without retrying and lets the
// connection go, so the next one connects again and succeeds. This test replaces the
// session's keyring daemon, so it comes last.
TEST_F(KeyringStoreTest, ARestartedKeyringDaemonIsReachedAgain) {
  ASSERT_TRUE(store_.Import(profile_, kKey));
  auto before = store_.Signer(profile_);
  ASSERT_TRUE(before) << before.error().text();

  // At most one failure, the stale connection's, and then success.
  const auto afterOneStale = [](const auto& operation) {
    auto result = operation();
    if (!result) result = operation();
    return result;
  };

  restartKeyringDaemon();
  auto read = afterOneStale([&] { return store_.Signer(profile_); });
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ((*read)->addressText(), kKeyAddress);

  restartKeyringDaemon();
  auto imported = afterOneStale([&] { return store_.Import(profile_, kOtherKey); });
  ASSERT_TRUE(imported) << imported.error().text();
  EXPECT_EQ(imported->Address, kOtherAddress);
  EXPECT_EQ(lookupWithSecretTool(profile_), "0x" + std::string(kOtherKey));

  restartKeyringDaemon();
  EXPECT_TRUE(afterOneStale([&] { return store_.Delete(profile_); }));
  EXPECT_EQ(lookupWithSecretTool(profile_), std::nullopt);
}

}  // namespace
}  // namespace quarnel
