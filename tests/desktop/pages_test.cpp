// The interface pages in the desktop program, against the fake service and a
// private Secret Service instead of the mock switches.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "desktop/desktop_session.h"
#include "fakes/fake_service.h"
#include "support/keyring_session.h"

namespace qv::test {
namespace {

constexpr const char* kKeyTarget = "QuillovoxE2eKey";

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<json> read_store(const std::string& path) {
  auto text = read_text(path);
  if (text.empty()) return std::nullopt;
  try {
    return json::parse(text);
  } catch (...) {
    return std::nullopt;
  }
}

bool logged(DesktopApp& app, const std::string& line) {
  return eventually([&] { return app.output().find(line) != std::string::npos; },
                    std::chrono::seconds(60));
}

// A configured installation: the key in the key store, the service address
// and the three profile ids in the settings file.
struct Installation {
  KeyringSession keyring;
  FakeService service;
  TempDir profile;

  Installation() {
    service.on("GET", "/health", FakeReply::json_reply(200, {{"status", "ok"}}));
    std::filesystem::create_directories(profile / "config");
    std::ofstream(profile / "config/quillovox-store.json")
        << json{{"backend_url", service.url()}, {"api_key_present", true},
                {"device_id", "dev-e2e"},       {"voice_profile_id", 4},
                {"dual_profile_id", 5},         {"text_action_profile_id", 6}}
               .dump();
  }

  DesktopOptions options() const {
    DesktopOptions o;
    o.profile_root = profile.str();
    o.mock = false;
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()}};
    o.args = {"--quillovox-api-key-target", kKeyTarget};
    return o;
  }
};

TEST(DesktopPages, AnAddressTypedInTheSettingsLandsInTheStoreWithTheProfileIdsKept) {
  Installation inst;
  ASSERT_TRUE(inst.keyring.store(kKeyTarget, "e2e-key"));
  VirtualDesktop d;
  DesktopApp app(d, inst.options());
  auto main = d.wait_window("Quillovox");
  ASSERT_TRUE(main) << app.output();
  ASSERT_TRUE(logged(app, "bridge main: get_backend_config answered ok")) << app.output();
  ASSERT_TRUE(logged(app, "bridge main: get_default_backend_url answered ok")) << app.output();

  // The settings tab shows first; its address field sits right of the
  // instance selector in the connection card.
  d.tool({"xdotool", "windowactivate", "--sync", *main});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  d.tool({"xdotool", "mousemove", "--window", *main, "712", "446", "click", "1"});
  d.tool({"xdotool", "key", "--clearmodifiers", "ctrl+a"});
  d.tool({"xdotool", "type", "--delay", "30", "http://127.0.0.1:9/e2e"});

  bool stored = eventually(
      [&] {
        auto store = read_store(app.store_path());
        return store && store->value("backend_url", "") == "http://127.0.0.1:9/e2e";
      },
      std::chrono::seconds(30));
  d.tool({"import", "-window", *main,
          std::string(QV_BINARY_DIR) + "/screenshots/desktop-settings-typed-address.png"});
  ASSERT_TRUE(stored) << read_text(app.store_path()) << "\n" << app.output();
  EXPECT_TRUE(logged(app, "bridge main: set_backend_config answered ok"));
  auto store = *read_store(app.store_path());
  EXPECT_EQ(store["voice_profile_id"], 4);
  EXPECT_EQ(store["dual_profile_id"], 5);
  EXPECT_EQ(store["text_action_profile_id"], 6);
  EXPECT_EQ(store["device_id"], "dev-e2e");
  EXPECT_EQ(inst.keyring.lookup(kKeyTarget), "e2e-key");
}

}  // namespace
}  // namespace qv::test
