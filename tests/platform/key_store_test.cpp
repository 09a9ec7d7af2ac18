// The Secret Service key store, run by a probe program against a private
// session bus: with an unlocked gnome-keyring (secret-tool as the oracle),
// and without a Secret Service.
#include <gtest/gtest.h>

#include "support/bus_session.h"
#include "support/child.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// One key-store operation in a probe process with the environment `env`
// (arguments of env(1)); its printed result.
std::string probe_in(const std::vector<std::string>& env, const std::string& op,
                     const std::string& target, const std::string& secret = "") {
  Child::Options o;
  o.input = secret;
  o.capture_output = true;
  std::vector<std::string> argv = {"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "DISPLAY"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {QV_KEY_STORE_PROBE, op, target});
  Child c(argv, o);
  std::string out = c.output(30s);
  EXPECT_EQ(c.wait(), 0);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The same on the session bus at `bus`.
std::string probe(const std::string& bus, const std::string& op, const std::string& target,
                  const std::string& secret = "") {
  return probe_in({"DBUS_SESSION_BUS_ADDRESS=" + bus}, op, target, secret);
}

TEST(KeyStore, StoresReadsAndDeletesThroughTheSecretService) {
  BusSession bus(true);
  const std::string& a = bus.address();
  const std::string target = "QuillovoxDesktopApiKey::0123456789abcdef";

  EXPECT_EQ(probe(a, "read", target), "none");
  EXPECT_EQ(probe(a, "store", target, "sk-first"), "ok");
  EXPECT_EQ(bus.secret_tool({"lookup", "service", target, "account", "quillovox"}).out, "sk-first");
  // A second store replaces the key: one item, the new secret.
  EXPECT_EQ(probe(a, "store", target, "sk-second ✓"), "ok");
  EXPECT_EQ(probe(a, "read", target), "found:sk-second ✓");
  auto items = bus.secret_tool({"search", "--all", "service", target});
  EXPECT_EQ(std::count(items.out.begin(), items.out.end(), '['), 1) << items.out;
  // Other targets are other items.
  EXPECT_EQ(probe(a, "read", "QuillovoxDesktopApiKey"), "none");

  EXPECT_EQ(probe(a, "remove", target), "removed");
  EXPECT_NE(bus.secret_tool({"lookup", "service", target, "account", "quillovox"}).exit_code, 0);
  EXPECT_EQ(probe(a, "remove", target), "nothing");

  // An item another program wrote with the same attributes is the key.
  ASSERT_EQ(
      bus.secret_tool({"store", "--label", "by hand", "service", target, "account", "quillovox"},
                      "sk-by-hand")
          .exit_code,
      0);
  EXPECT_EQ(probe(a, "read", target), "found:sk-by-hand");
}

TEST(KeyStore, WithoutASecretServiceNothingIsReadOrDeletedAndStoringFails) {
  BusSession bus_without_keyring(false);
  TempDir nowhere;
  const std::vector<std::pair<const char*, std::vector<std::string>>> environments = {
      {"a bus without a Secret Service",
       {"DBUS_SESSION_BUS_ADDRESS=" + bus_without_keyring.address()}},
      {"a bus that is not there",
       {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (nowhere / "no-bus").string()}},
      // No bus address: the library tries to launch one for a display (none here).
      {"no bus address", {"DISPLAY=:65535"}},
  };
  for (const auto& [name, env] : environments) {
    SCOPED_TRACE(name);
    EXPECT_EQ(probe_in(env, "read", "QuillovoxDesktopApiKey"), "none");
    EXPECT_EQ(probe_in(env, "remove", "QuillovoxDesktopApiKey"), "nothing");
    EXPECT_EQ(probe_in(env, "store", "QuillovoxDesktopApiKey", "sk")
                  .rfind("error:no Secret Service available", 0),
              0u);
  }
}

}  // namespace
}  // namespace qv::test
