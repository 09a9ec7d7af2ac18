// Our own X connections. Xlib's default handlers end the process on a
// protocol error or a lost server; ours record the error per connection and
// leave other connections (the window shell's) to the handler they had.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <string>

#include "core/result.h"

namespace qv::platform::x11 {

struct DisplayCloser {
  void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens the display named by DISPLAY. The error names why it cannot.
Result<DisplayPtr> open_display();

// Whether the server of DISPLAY has the extension, through the core
// protocol's query on a short-lived connection. A server's extensions never
// go away, so a "yes" is remembered per display and later calls (the pages
// ask every few seconds) open no connection.
bool server_has_extension(const char* name);

// True once the connection to the server was lost.
bool connection_lost(Display* display);

// Catches the protocol errors of one connection from its construction on.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to handle every request so far and answers the
  // first error code caught (0 for none).
  int sync_error();

 private:
  Display* display_;
};

}  // namespace qv::platform::x11
