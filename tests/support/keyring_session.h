// A private Secret Service for tests: its own D-Bus session bus and an
// unlocked gnome-keyring in a temporary home, both stopped by their process
// ids. `secret-tool` against it is the oracle of what the client stored.
// Starting fails loudly (throws) when either daemon cannot come up.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace qv::test {

class KeyringSession {
 public:
  KeyringSession();
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& bus_address() const { return bus_address_; }

  // `secret-tool lookup service <service> account <account>`; none when absent.
  std::optional<std::string> lookup(const std::string& service,
                                    const std::string& account = "quillovox");
  // `secret-tool store`; false when it failed.
  bool store(const std::string& service, const std::string& secret,
             const std::string& account = "quillovox");

 private:
  void stop();

  TempDir home_;
  std::string bus_address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

}  // namespace qv::test
