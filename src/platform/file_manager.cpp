/*
 * Finds the user's session bus without autolaunching one, turns a path into a file URI, and asks
 * whichever program owns the FileManager1 name to show an item. `show_item_in_file_manager`
 * depends on `session_bus_address`, opens its own private connection for the single ShowItems
 * call, and closes it again through `ConnectionPtr` on every return.
 */
#include "platform/file_manager.h"

#include <gio/gio.h>

#include <filesystem>
#include <memory>

#include "core/env.h"

namespace qv::platform {

namespace {

// Frees a GError that GLib handed over, so each early return below releases it.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Closes the private connection before dropping the last reference, because a connection that is
// only unreferenced may stay open.
struct ConnectionClose {
  void operator()(GDBusConnection* c) const {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ConnectionClose>;

}  // namespace

Result<std::string> session_bus_address() {
  if (auto a = env_nonempty("DBUS_SESSION_BUS_ADDRESS")) {
    // The special "disabled:" value is reported as no bus, so autolaunch is never tried.
    if (*a == kNoSessionBus) return Err("no session bus");
    return *a;
  }
  if (auto runtime = env_nonempty("XDG_RUNTIME_DIR")) {
    std::error_code ec;
    std::filesystem::path socket = std::filesystem::path(*runtime) / "bus";
    // The runtime folder's "bus" entry counts only when it is a socket. Any filesystem error lands
    // in `ec`, and the lookup then falls through to the error.
    if (std::filesystem::is_socket(socket, ec)) return "unix:path=" + socket.string();
  }
  return Err("no session bus");
}

Result<std::string> file_uri(const std::string& absolute_path) {
  GError* raw = nullptr;
  gchar* uri = g_filename_to_uri(absolute_path.c_str(), nullptr, &raw);
  ErrorPtr error(raw);
  // GLib returns null for relative paths and sets the error. The fallback text covers the case of
  // a null URI with no error.
  if (uri == nullptr) return Err(error ? error->message : "not an absolute path");
  std::string out(uri);
  g_free(uri);
  return out;
}

Result<void> show_item_in_file_manager(const std::string& uri, std::chrono::milliseconds limit) {
  auto address = session_bus_address();
  // A missing bus is passed on unchanged as the caller's error.
  if (!address) return std::move(address).take_error();
  GError* raw = nullptr;
  // A private connection: the address may differ between calls (tests), and
  // it is closed when done.
  ConnectionPtr bus(g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  ErrorPtr connect_error(raw);
  if (!bus)
    return Err(connect_error ? connect_error->message : "cannot connect to the session bus");
  // A closed or lost private connection must not end the process.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

  // The "^as" format reads a null-terminated array of strings, so the trailing nullptr is
  // required.
  const gchar* uris[] = {uri.c_str(), nullptr};
  raw = nullptr;
  // The floating GVariant from g_variant_new is consumed by the call. The limit in milliseconds
  // becomes the D-Bus call timeout.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limit.count()), nullptr, &raw);
  ErrorPtr call_error(raw);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return Ok();
  }
  // A timeout counts as success, because the file manager may still be starting and show the item
  // later.
  if (call_error && g_error_matches(call_error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    return Ok();
  return Err(call_error ? call_error->message : "ShowItems failed");
}

}  // namespace qv::platform
