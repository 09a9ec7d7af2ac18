/*
 * Waits, while watching the X server, until the windows with the given titles are viewable and
 * show more than one colour, and reports how long that took from a start time the caller chooses.
 * wait_painted opens its own display connection and finds each window by its title. It attaches a
 * Damage object to the window and checks its pixels once when the window is found. After that it
 * checks again only when a damage event marks the window dirty. While it runs, X errors are
 * ignored; the old error handler and the damage objects are put back or destroyed before the
 * connection closes.
 */
#include "measure/painted.h"

#include <poll.h>

#include <set>

#include "support/x_session.h"
// Xlib's macros (None, Bool…) last, after every other header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

namespace qv::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Windows can vanish between being found and being read. Returning 0 makes Xlib pass over such
// errors instead of its default handler ending the process.
int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

// Whether the window is viewable and shows more than one colour.
bool painted(Display* d, Window window) {
  XWindowAttributes attrs;
  // A window that is unmapped or not yet viewable counts as not painted, and its image is not
  // read.
  if (XGetWindowAttributes(d, window, &attrs) == 0 || attrs.map_state != IsViewable) return false;
  XImage* image = XGetImage(d, window, 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  // Samples every fourth pixel in each direction and stops as soon as a second colour turns up, so
  // a painted window rarely needs the whole grid.
  std::set<unsigned long> colours;
  for (int y = 0; y < attrs.height && colours.size() < 2; y += 4) {
    for (int x = 0; x < attrs.width && colours.size() < 2; x += 4) {
      colours.insert(XGetPixel(image, x, y));
    }
  }
  XDestroyImage(image);
  return colours.size() > 1;
}

// The state for one title. window 0 means the window is not found yet; dirty means there may be
// new drawing to look at; done, once set, is never cleared.
struct Watched {
  std::string title;
  Window window = 0;
  Damage damage = 0;
  bool dirty = false;
  bool done = false;
};

}  // namespace

std::optional<double> wait_painted(const std::vector<std::string>& titles, Clock::time_point start,
                                   std::chrono::milliseconds timeout) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  int damage_event = 0;
  int damage_error = 0;
  if (XDamageQueryExtension(d, &damage_event, &damage_error) == 0) {
    XCloseDisplay(d);
    return std::nullopt;
  }
  auto old = XSetErrorHandler(ignore_x_errors);
  std::vector<Watched> windows;
  for (const auto& t : titles) windows.push_back({t});
  std::optional<double> ms;
  const auto deadline = start + timeout;
  while (Clock::now() < deadline) {
    bool all_done = true;
    for (auto& w : windows) {
      if (w.window == 0) {
        if (auto found = test::x::find_window(w.title)) {
          w.window = *found;
          // Drawing from now on is reported; what came before is looked at once.
          w.damage = XDamageCreate(d, w.window, XDamageReportNonEmpty);
          // Flushes the creation of the damage object to the server before the first look, so
          // drawing that comes after that look still produces an event.
          XSync(d, False);
          w.dirty = true;
        }
      }
      if (w.dirty && !w.done) {
        w.dirty = false;
        w.done = painted(d, w.window);
      }
      // Becomes true only when every title has been found and has painted.
      all_done = all_done && w.done;
    }
    if (all_done) {
      // Measured from the caller's start, so the figure includes the program's own launch and not
      // just this wait.
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    // Windows not found yet are looked for every 10 ms; found ones are
    // looked at again only after the server reported drawing in them.
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    // Blocks for up to 10 ms only when no event is already queued.
    if (XPending(d) == 0) ::poll(&p, 1, 10);
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      // Any event other than a damage report is dropped.
      if (event.type != damage_event + XDamageNotify) continue;
      const auto* notify = reinterpret_cast<const XDamageNotifyEvent*>(&event);
      for (auto& w : windows) {
        if (w.damage == notify->damage) {
          // Subtracting all damage re-arms the non-empty report, so the next drawing in the window
          // sends a fresh event.
          XDamageSubtract(d, w.damage, 0, 0);
          w.dirty = true;
        }
      }
    }
  }
  // Runs on success and on timeout alike; windows never found have no damage object.
  for (auto& w : windows) {
    if (w.damage != 0) XDamageDestroy(d, w.damage);
  }
  XSetErrorHandler(old);
  XCloseDisplay(d);
  return ms;
}

}  // namespace qv::bench
