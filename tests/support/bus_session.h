// A private D-Bus session bus for tests (no service activation, so nothing
// starts behind the test's back), optionally with an unlocked gnome-keyring
// as its Secret Service; `secret-tool` on that bus is the oracle of what the
// client stored. Both daemons run in a temporary home, are stopped by their
// pids, and a start that fails throws.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace qv::test {

class BusSession {
 public:
  explicit BusSession(bool with_keyring);
  BusSession(const BusSession&) = delete;
  BusSession& operator=(const BusSession&) = delete;

  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  // `secret-tool <args>` on this bus; throws when it cannot start.
  ProcessOutput secret_tool(const std::vector<std::string>& args,
                            const std::string& input = "") const;
  // `secret-tool lookup service <service> account <account>`; none when absent.
  std::optional<std::string> lookup(const std::string& service,
                                    const std::string& account = "quillovox") const;
  // `secret-tool store`; false when it failed.
  bool store(const std::string& service, const std::string& secret,
             const std::string& account = "quillovox") const;
  // Stops the keyring daemon (by its pid); the bus stays.
  void stop_keyring() { keyring_.stop(); }

 private:
  TempDir dir_;
  std::string address_;
  Child bus_;
  Child keyring_;
};

}  // namespace qv::test
