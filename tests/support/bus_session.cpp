/*
 * Starts a private dbus-daemon from a generated configuration and reads its address, then
 * optionally starts a gnome-keyring-daemon on that bus, and runs secret-tool against it. The bus
 * has to come first, because the keyring receives the bus address through its environment. The
 * keyring's readiness is probed with store(), which itself runs secret-tool over address_. The two
 * Child members own the daemons, so both processes end with the object.
 */
#include "support/bus_session.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "support/wait.h"

namespace qv::test {

using namespace std::chrono_literals;

BusSession::BusSession(bool with_keyring) {
  // The configuration listens in a folder inside the temporary directory and allows any peer to
  // own any name and send anywhere, so the tests' clients and services can connect without further
  // policy.
  write_file(dir_ / "bus.conf",
             R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" +
                 dir_.str() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  Child::Options o;
  // Only PATH is passed through, so nothing from the runner's own session environment reaches the
  // bus daemon.
  o.pass_env = std::vector<std::string>{"PATH"};
  o.capture_output = true;
  o.error_file = (dir_ / "daemons.log").string();
  // The bus prints its address once it listens.
  bus_ = Child({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                "--print-address=1"},
               o);
  // --print-address=1 writes the address to standard output, which capture_output pipes back here;
  // no line, or an empty one, within ten seconds throws.
  auto line = bus_.read_line(10s);
  if (!line || line->empty()) throw std::runtime_error("dbus-daemon did not start");
  address_ = *line;
  if (!with_keyring) return;

  std::filesystem::create_directories(dir_ / "home");
  // The runtime folder is created and restricted to mode 0700 before the keyring starts in it.
  std::filesystem::create_directories(dir_ / "run");
  ::chmod((dir_ / "run").c_str(), 0700);
  Child::Options k;
  k.pass_env = std::vector<std::string>{"PATH"};
  // The keyring sees only the private bus and the temporary home, data and runtime folders, never
  // the user's own.
  k.env = {{"DBUS_SESSION_BUS_ADDRESS", address_},
           {"HOME", (dir_ / "home").string()},
           {"XDG_DATA_HOME", (dir_ / "home/data").string()},
           {"XDG_RUNTIME_DIR", (dir_ / "run").string()}};
  k.input = "test-password";  // --unlock reads the login password from standard input
  // Both daemons append to one log, which is included in the error message when the keyring never
  // becomes ready.
  k.output_file = k.error_file = o.error_file;
  keyring_ = Child({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, k);
  // Ready once an item can be stored in the login collection.
  if (!wait_until([&] { return keyring_.running() && store("qv-keyring-probe", "probe"); }, 30s)) {
    throw std::runtime_error("gnome-keyring-daemon did not serve the Secret Service: " +
                             read_file(o.error_file));
  }
}

ProcessOutput BusSession::secret_tool(const std::vector<std::string>& args,
                                      const std::string& input) const {
  // secret-tool runs through env, so the bus address is set for that single process only.
  std::vector<std::string> argv = {"env", "DBUS_SESSION_BUS_ADDRESS=" + address_, "secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_process(argv, input);
  if (!r) throw std::runtime_error("secret-tool cannot start");
  return *r;
}

std::optional<std::string> BusSession::lookup(const std::string& service,
                                              const std::string& account) const {
  auto r = secret_tool({"lookup", "service", service, "account", account});
  // A failing lookup, such as no matching item, gives none; otherwise the output is returned as
  // printed, without trimming.
  if (!r.success()) return std::nullopt;
  return r.out;
}

bool BusSession::store(const std::string& service, const std::string& secret,
                       const std::string& account) const {
  // The secret is passed through standard input, and the service name also serves as the item's
  // label.
  return secret_tool({"store", "--label=" + service, "service", service, "account", account},
                     secret)
      .success();
}

}  // namespace qv::test
