// The fixed description of the application that the shell is built from:
// identity, the two windows, the page's content security policy, the
// embedded interface files, the updater configuration and the shell
// operations the interface may call. Built once at start, never changed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::state {

// The URI scheme under which the shell serves the interface.
inline constexpr const char* kAppScheme = "quillovox";

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;
  int width = 0;
  int height = 0;
  bool resizable = true;
  bool fullscreen = false;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool shadow = true;
  bool skip_taskbar = false;
};

// One file of the interface, stored as one brotli stream.
struct EmbeddedFile {
  std::string_view path;
  std::string_view brotli;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  // Base64 text of a minisign public key file.
  std::string pubkey;
  std::string windows_install_mode;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;
  // Empty in the headless program, which serves no interface.
  std::span<const EmbeddedFile> assets;
  UpdaterConfig updater;
  // Shell operations ("family|operation") the interface may call.
  std::vector<std::string> shell_operations;
  // The configuration above as JSON text.
  std::string config_json;

  const WindowConfig* window(std::string_view label) const;
  const EmbeddedFile* asset(std::string_view path) const;
  bool operation_allowed(std::string_view operation) const;
};

AppContext build_app_context(std::span<const EmbeddedFile> assets = {});

// The page's policy, naming `scheme` as the shell's own.
std::string content_security_policy(std::string_view scheme);
// The shell operations the interface may call: those the desktop shell
// performs and those it refuses as not supported on Linux (see
// state/shell_operations.h), by family.
const std::vector<std::string>& shell_operation_allow_list();

}  // namespace qv::state
