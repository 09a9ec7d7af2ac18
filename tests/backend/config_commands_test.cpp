// The backend configuration commands in-process, with an in-memory key store.
#include <gtest/gtest.h>

#include "backend/commands.h"
#include "backend/config.h"
#include "settings/store.h"
#include "state/app.h"
#include "storage/key_store.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace qv::backend {
namespace {

using namespace std::chrono_literals;

// Reading always finds nothing, and storing or removing always fails. Its two messages show up in
// the command errors that KeyStoreFailureLeavesEverythingAsItWas expects.
class FailingKeyStore final : public storage::KeyStore {
 public:
  std::optional<std::string> read(const std::string&) override { return std::nullopt; }
  Result<void> store(const std::string&, const std::string&) override {
    return Err("collection is locked");
  }
  Result<bool> remove(const std::string&) override { return Err("no session bus"); }
};

// The key store entry that the commands read and write for this harness.
constexpr const char* kTarget = "QuillovoxDesktopApiKey::test";

// Builds an application over a store file in a temporary directory. The backend address and device
// label come from the environment. The client starts as an "old" one, so a test can tell whether a
// command replaced it.
struct Harness {
  test::TempDir dir;
  test::FakeShell shell;
  storage::RuntimeStoragePaths paths;
  std::unique_ptr<state::App> app;
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>();
  std::shared_ptr<storage::MemoryKeyStore> keys = std::make_shared<storage::MemoryKeyStore>();
  commands::CommandTable table;
  test::ScopedEnv url{"QUILLOVOX_BACKEND_URL", "http://default.example"};
  test::ScopedEnv label{"QUILLOVOX_DEVICE_LABEL", "Env Label"};

  // The application's key store: `key_store`, else the in-memory `keys`.
  explicit Harness(const json& stored, std::shared_ptr<storage::KeyStore> key_store = nullptr) {
    settings::reset_stores_for_tests();
    paths.store_path = (dir / "quillovox-store.json").string();
    paths.api_key_target = kTarget;
    // The store file is written before the application is built, so the application starts from
    // these values.
    test::write_file(paths.store_path, stored.dump());
    auto storage = state::storage_of(paths);
    storage.key_store = key_store ? key_store : keys;
    app = std::make_unique<state::App>(shell, paths, state::build_app_context(), storage);
    state->session_id = "sess-1";
    state->app_version = "0.2.52";
    *state->backend.lock() = new_backend_client("http://old.example", "old-key");
    app->manage(state);
    register_backend_commands(table);
  }
  ~Harness() { settings::reset_stores_for_tests(); }
  // *answer is read right after dispatch returns, so the command must deliver its answer before
  // then.
  commands::Answer call(const std::string& name, json args) {
    std::optional<commands::Answer> answer;
    table.dispatch(*app, name, commands::Payload{std::move(args)},
                   [&](commands::Answer a) { answer = std::move(a); });
    return std::move(*answer);
  }
  json file() { return json::parse(test::read_file(paths.store_path)); }
  // A copy of the current client, taken under the state's lock.
  BackendClient client() { return *state->backend.lock(); }
};

// Values for every profile id, so a test can tell whether they are kept or cleared.
const json kStored = {{"backend_url", "http://stored.example"},
                      {"device_id", "dev-stored"},
                      {"voice_profile_id", 5},
                      {"dual_profile_id", 6},
                      {"text_action_profile_id", 7}};

// The address is stored trimmed but not normalized, while the client gets the normalized form. The
// key goes only to the key store; the file keeps a presence flag. The device id, absent from the
// command, comes from the store. "mac" becomes "desktop-macos".
TEST(SetBackendConfig, RoundTripKeepsKeyOutOfTheStoreAndProfileIdsWhenAbsent) {
  Harness h(kStored);
  auto a = h.call("set_backend_config", {{"config",
                                          {{"base_url", " api.example.com/ "},
                                           {"api_key", " key-1 "},
                                           {"device_platform", "mac"},
                                           {"device_label", "  "}}}});
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, nullptr);
  EXPECT_EQ(h.keys->read(kTarget), "key-1");

  json f = h.file();
  EXPECT_EQ(f["backend_url"], "api.example.com/");
  EXPECT_EQ(f["api_key_present"], true);
  EXPECT_EQ(f["device_id"], "dev-stored");
  EXPECT_EQ(f["device_platform"], "desktop-macos");
  EXPECT_EQ(f["device_label"], "  ");
  EXPECT_EQ(f["voice_profile_id"], 5);
  EXPECT_EQ(f["dual_profile_id"], 6);
  EXPECT_EQ(f["text_action_profile_id"], 7);
  // The raw file text is searched as well, so the key cannot reach the file under any field name.
  EXPECT_EQ(test::read_file(h.paths.store_path).find("key-1"), std::string::npos);

  BackendClient c = h.client();
  EXPECT_EQ(c.base_url, "https://api.example.com");
  EXPECT_EQ(c.api_key, "key-1");
  EXPECT_EQ(c.device_id, "dev-stored");  // the stored id, not none
  EXPECT_EQ(c.device_platform, "desktop-macos");
  // The stored label is blank, so the client uses the label from the environment.
  EXPECT_EQ(c.device_label, "Env Label");
  EXPECT_EQ(c.session_id, "sess-1");
  EXPECT_EQ(c.app_version, "0.2.52");
  EXPECT_EQ(c.timeout_secs, 60u);

  auto events = h.shell.take_events();
  ASSERT_EQ(events.size(), 1u);
  // "*" sends the event to every listener, and the payload says only whether a key is present.
  EXPECT_EQ(events[0].target, "*");
  EXPECT_EQ(events[0].event, "backend_config_updated");
  EXPECT_EQ(events[0].payload, (json{{"api_key_present", true}}));

  // The loader gives the effective label for the stored blank one.
  auto got = h.call("get_backend_config", json::object());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(dump(*got),
            R"({"base_url":"api.example.com/","api_key":"key-1","device_id":"dev-stored",)"
            R"("device_platform":"desktop-macos","device_label":"Env Label","voice_profile_id":5,)"
            R"("dual_profile_id":6,"text_action_profile_id":7})");
}

TEST(SetBackendConfig, ExplicitNullsArrayFormAndBlankKey) {
  Harness h(kStored);
  ASSERT_TRUE(h.keys->store(kTarget, "old").ok());
  // Explicit nulls clear; a blank key deletes the entry; a blank address is the default.
  auto a = h.call("set_backend_config", {{"config",
                                          {{"base_url", "  "},
                                           {"api_key", "  "},
                                           {"device_id", "dev-new"},
                                           {"voice_profile_id", nullptr},
                                           {"dual_profile_id", 9}}}});
  ASSERT_TRUE(a.ok()) << a.error();
  json f = h.file();
  // A blank address stores the environment default instead of the blank text.
  EXPECT_EQ(f["backend_url"], "http://default.example");
  EXPECT_EQ(f["api_key_present"], false);
  EXPECT_EQ(f["device_id"], "dev-new");
  EXPECT_EQ(f["device_platform"], "desktop-linux");
  // Fields missing from the command are cleared or reset, except the device id and the profile
  // ids. text_action_profile_id, absent here, keeps 7.
  EXPECT_EQ(f["device_label"], nullptr);
  EXPECT_EQ(f["voice_profile_id"], nullptr);
  EXPECT_EQ(f["dual_profile_id"], 9);
  EXPECT_EQ(f["text_action_profile_id"], 7);
  EXPECT_EQ(h.keys->read(kTarget), std::nullopt);
  EXPECT_EQ(h.client().api_key, "");
  EXPECT_EQ(h.client().device_id, "dev-new");
  EXPECT_EQ(h.shell.take_events().at(0).payload, (json{{"api_key_present", false}}));

  // Deleting an absent entry is no error; the array form names every field.
  a = h.call(
      "set_backend_config",
      {{"config", json::array({"http://a.example", "", nullptr, "linux", "Desk", 1, nullptr, 3})}});
  ASSERT_TRUE(a.ok()) << a.error();
  f = h.file();
  EXPECT_EQ(f["voice_profile_id"], 1);
  EXPECT_EQ(f["dual_profile_id"], nullptr);
  EXPECT_EQ(f["text_action_profile_id"], 3);
  EXPECT_EQ(h.client().device_label, "Desk");
}

TEST(SetBackendConfig, KeyStoreFailureLeavesEverythingAsItWas) {
  // With a 10 ms autosave delay, a change left unsaved would be pending soon. The flush below then
  // forces it out before the file is compared.
  settings::set_autosave_delay(10ms);
  Harness h(kStored, std::make_shared<FailingKeyStore>());
  const std::string before = test::read_file(h.paths.store_path);
  struct Case {
    const char* key;
    const char* error;
  } cases[] = {{"key-1", "Failed to store API key in Keychain: collection is locked"},
               {"", "Failed to delete API key from Keychain: no session bus"}};
  for (const auto& c : cases) {
    auto a = h.call("set_backend_config",
                    {{"config", {{"base_url", "http://new.example"}, {"api_key", c.key}}}});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), c.error);
  }
  settings::flush_all_stores();  // a change left unsaved would be written now
  settings::set_autosave_delay(100ms);
  // The file is byte-for-byte unchanged, and the client and events show nothing was applied.
  EXPECT_EQ(test::read_file(h.paths.store_path), before);
  EXPECT_EQ(h.client().base_url, "http://old.example");
  EXPECT_TRUE(h.shell.take_events().empty());
}

TEST(SetBackendConfig, ArgumentErrorsAndPoisonedClient) {
  Harness h(kStored);
  // The arguments are checked before anything is saved. A missing `config` and a missing `api_key`
  // each give a separate message.
  auto a = h.call("set_backend_config", json::object());
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(),
            "invalid args `config` for command `set_backend_config`: command set_backend_config "
            "missing required key config");
  a = h.call("set_backend_config", {{"config", {{"base_url", "x"}}}});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(),
            "invalid args `config` for command `set_backend_config`: missing field `api_key`");

  // With the client's lock poisoned, the command fails at the step that replaces the client.
  h.state->backend.poison();
  a = h.call("set_backend_config",
             {{"config", {{"base_url", "http://new.example"}, {"api_key", ""}}}});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "lock");
  EXPECT_EQ(h.file()["backend_url"], "http://new.example");  // saved before the client step
  // No event follows a failed replacement, even though the store was already written.
  EXPECT_TRUE(h.shell.take_events().empty());
}

}  // namespace
}  // namespace qv::backend
