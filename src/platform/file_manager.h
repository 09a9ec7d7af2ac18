// Showing a file selected in the user's file manager, over the session bus
// (org.freedesktop.FileManager1, which the common Linux file managers own).
#pragma once

#include <chrono>
#include <string>

#include "core/result.h"

namespace qv::platform {

// The session bus's address: the environment's, else the socket the session
// keeps in its runtime folder; an error when there is none. Never GLib's
// autolaunch, which would start a bus daemon behind the user's back.
Result<std::string> session_bus_address();
// The address that stands for no session bus: D-Bus clients fail on it at
// once, where without any address they would try to start a bus.
inline constexpr const char* kNoSessionBus = "disabled:";

// The file:// URI of an absolute path, percent-encoded as GLib writes it.
Result<std::string> file_uri(const std::string& absolute_path);

// Calls ShowItems with `uri` and an empty startup id, waiting at most
// `limit`. A reply, or no reply within the limit (a file manager may start
// slowly), counts as shown; the error says why the call could not be made
// (no session bus, nobody owns or can activate the name, …).
Result<void> show_item_in_file_manager(const std::string& uri, std::chrono::milliseconds limit);

}  // namespace qv::platform
