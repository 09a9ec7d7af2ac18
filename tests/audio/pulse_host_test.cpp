// The PulseAudio host against a real sound server: the device list follows
// the server's changes over one connection that stays open, and a server
// that goes away is answered as if there had never been one.
#include "audio/pulse_host.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "qv/build_config.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// The number of every client of this program connected to the server.
std::vector<std::string> our_clients(const PulseServer& server) {
  std::vector<std::string> ids;
  const std::string ours = fmt::format("application.name = \"{}\"", build::kProductName);
  std::string client;
  std::istringstream lines(server.pactl({"list", "clients"}).out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Client #", 0) == 0) client = line.substr(8);
    if (trim(line) == ours) ids.push_back(client);
  }
  return ids;
}

// The names of the listed devices; none when the list cannot be read.
std::optional<std::vector<std::string>> names(audio::PulseHost& host) {
  auto devices = host.input_devices();
  if (!devices) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& d : *devices) {
    auto name = d->name();
    out.push_back(name ? *name : "?");
  }
  return out;
}

using Names = std::vector<std::string>;

TEST(PulseHost, TheDeviceListFollowsTheServerOverOneConnection) {
  PulseServer server;
  ASSERT_EQ(server.error(), "") << "the pulseaudio fixture must start";
  ScopedEnv env("PULSE_SERVER", server.server().c_str());
  audio::PulseHost host;

  EXPECT_EQ(names(host), Names{"Test Microphone"});
  const auto connection = our_clients(server);
  ASSERT_EQ(connection.size(), 1u);

  // The server's change events update the list: unplugged, then back.
  ASSERT_TRUE(server.unload_microphone());
  EXPECT_TRUE(wait_until([&] { return names(host) == Names{}; }));
  ASSERT_TRUE(server.load_microphone());
  EXPECT_TRUE(wait_until([&] { return names(host) == Names{"Test Microphone"}; }));

  // The default source (the monitor) is passed over for the microphone.
  auto chosen = host.default_input_device();
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->name().ok() ? *chosen->name() : "", "Test Microphone");

  // All of it was answered on the first connection, which stays open.
  EXPECT_EQ(our_clients(server), connection);
}

TEST(PulseHost, AServerThatGoesAwayIsAnsweredAsNoServerAndFoundAgain) {
  auto first = std::make_unique<PulseServer>();
  ASSERT_EQ(first->error(), "") << "the pulseaudio fixture must start";
  const std::string gone_address = first->server();
  auto env = std::make_unique<ScopedEnv>("PULSE_SERVER", gone_address.c_str());
  audio::PulseHost host;
  ASSERT_EQ(names(host), Names{"Test Microphone"});

  first->kill_server();
  // The same answer as a host that never saw the server at that address.
  audio::PulseHost never_connected;
  auto expected = never_connected.input_devices();
  ASSERT_FALSE(expected.ok());
  EXPECT_TRUE(wait_until([&] { return !host.input_devices().ok(); }));
  auto listed = host.input_devices();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), expected.error());
  EXPECT_EQ(host.default_input_device(), nullptr);

  // The next ask after a server is there again connects to it.
  PulseServer second;
  ASSERT_EQ(second.error(), "") << "the pulseaudio fixture must start";
  env.reset();
  env = std::make_unique<ScopedEnv>("PULSE_SERVER", second.server().c_str());
  EXPECT_EQ(names(host), Names{"Test Microphone"});
  EXPECT_EQ(our_clients(second).size(), 1u);
}

}  // namespace
}  // namespace qv::test
