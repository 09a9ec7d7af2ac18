/*
 * Gives access to the X11 CLIPBOARD and PRIMARY selections through a hidden window served by a
 * single thread. Public methods post jobs through `call`, which waits at most 15 s for a result.
 * While the thread is idle, or while it waits for another program's answer, it keeps serving
 * selection requests, so other programs can still paste. Reading uses ConvertSelection into a
 * property of our own, including INCR transfers. Writing answers TARGETS, TIMESTAMP, MULTIPLE and
 * the text targets, and sends large text in chunks. At exit, `hand_over` asks a clipboard manager
 * to copy the text.
 */
#include "platform/x11_clipboard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"
// Xlib's macros (None, Success, Status…) last, after every other header.
#include <X11/Xatom.h>

#include "platform/x11_connection.h"

namespace qv::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "app_lib";
// How long another program may take to answer one step of a transfer.
constexpr auto kStepWait = std::chrono::milliseconds(2000);
// An incremental transfer to a requestor that stopped reading is dropped.
constexpr auto kTransferIdle = std::chrono::seconds(5);
// A caller never waits longer than this for the clipboard thread, and the
// thread gives up what it does for that caller at the same moment.
constexpr auto kCallWait = std::chrono::seconds(15);
// This is an upper bound. `open` lowers the chunk to what the server accepts in one request.
constexpr std::size_t kMaxChunk = 256 * 1024;
constexpr const char* kLate = "the clipboard did not answer in time";
constexpr const char* kTooLarge = "the selection is too large";

// The values index `owned`, so they must stay 0 and 1.
enum Sel { kClipboardSel = 0, kPrimarySel = 1 };

std::string clipboard_error(const std::string& what) {
  return "clipboard error: " + what;
}

// Each byte at or above 0x80 becomes two bytes. For example, 0xE9 becomes 0xC3 0xA9.
std::string latin1_to_utf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Characters outside Latin-1 become '?' (the STRING target cannot hold them).
std::string utf8_to_latin1(const std::string& in) {
  std::string out;
  // The input is made valid first, so the length read from each lead byte matches the bytes that
  // follow.
  std::string valid = utf8_lossy(in);
  for (std::size_t i = 0; i < valid.size();) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    // The lead byte gives the length. For "é" (C3 A9), the length is 2 and the code point is (0x03
    // << 6) | 0x29 = 0xE9, which fits Latin-1. Any three- or four-byte character is above 0xFF and
    // becomes '?'.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    std::uint32_t cp = 0;
    if (len == 1) {
      cp = c;
    } else {
      // The lead byte keeps 5, 4 or 3 payload bits for lengths 2, 3 and 4, because the mask is
      // 0x1F, 0x0F or 0x07.
      cp = c & (0x3F >> (len - 1));
      for (std::size_t k = 1; k < len && i + k < valid.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
      }
    }
    out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    i += len;
  }
  return out;
}

}  // namespace

// The state of the clipboard, owned by one thread. Only `mutex` guards data shared with callers,
// namely `jobs` and `stopping`. Everything from `owned` down is touched by the thread alone.
struct X11Clipboard::Impl {
  // Our text for one selection, and the server time at which we took it. Requests older than that
  // time are refused.
  struct Owned {
    bool owned = false;
    std::string text;
    // This stays CurrentTime when no server time could be obtained. `serve` then accepts requests
    // of any age.
    Time time = CurrentTime;
  };
  // An incremental transfer to another program.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::string data;
    // The position of the next chunk in `data`.
    std::size_t offset = 0;
    bool finished = false;  // the closing empty chunk was written
    // The time at which an idle transfer is dropped. Each chunk written pushes it back by
    // kTransferIdle.
    Clock::time_point deadline;
  };

  x11::DisplayPtr display;
  // A raw alias of `display`, which owns the connection and closes it.
  Display* d = nullptr;
  Window window = None;
  // The eventfd that wakes the thread's poll when a job is posted or the clipboard is stopping.
  int wake_fd = -1;
  // The most bytes written in one property request. Larger text goes out by INCR.
  std::size_t chunk = kMaxChunk;
  // The most of another program's selection that is read.
  std::size_t max_selection = X11Clipboard::kMaxSelectionBytes;

  Atom a_clipboard, a_primary, a_targets, a_timestamp, a_multiple, a_utf8, a_text, a_string,
      a_mime_utf8, a_mime_plain, a_incr, a_manager, a_save_targets, a_transfer, a_clock,
      a_save_list;

  // The thread runs `run` until `stopping` is set and no jobs remain.
  std::thread thread;
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  unsigned abandoned = 0;  // reads given up, which name the next property

  // Owned by the thread from here on.
  Owned owned[2];
  // The INCR transfers to other programs that are still in progress, each identified by requestor
  // and property.
  std::vector<Transfer> transfers;

  // The display connection is closed by `display` itself. Only the eventfd needs closing here.
  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // With only_if_exists False, the server creates the atom when it does not exist yet.
  Atom atom(const char* name) { return XInternAtom(d, name, False); }

  void init_atoms() {
    a_clipboard = atom("CLIPBOARD");
    a_primary = XA_PRIMARY;
    a_targets = atom("TARGETS");
    a_timestamp = atom("TIMESTAMP");
    a_multiple = atom("MULTIPLE");
    a_utf8 = atom("UTF8_STRING");
    a_text = atom("TEXT");
    a_string = XA_STRING;
    a_mime_utf8 = atom("text/plain;charset=utf-8");
    a_mime_plain = atom("text/plain");
    a_incr = atom("INCR");
    a_manager = atom("CLIPBOARD_MANAGER");
    a_save_targets = atom("SAVE_TARGETS");
    // The property on our window that receives other programs' selections. `abandon_transfer`
    // swaps it for a fresh one.
    a_transfer = atom("QUILLOVOX_SELECTION");
    // Appending zero bytes to this property only produces a PropertyNotify event, and that event
    // carries the server time.
    a_clock = atom("QUILLOVOX_CLOCK");
    // Lists the targets that a clipboard manager should save, for SAVE_TARGETS.
    a_save_list = atom("QUILLOVOX_SAVE_TARGETS");
  }

  Atom selection_atom(Sel s) const { return s == kClipboardSel ? a_clipboard : a_primary; }
  // Selections other than CLIPBOARD and PRIMARY give none, and requests for them are refused.
  std::optional<Sel> sel_of(Atom a) const {
    if (a == a_clipboard) return kClipboardSel;
    if (a == a_primary) return kPrimarySel;
    return std::nullopt;
  }

  bool lost() const { return x11::connection_lost(d); }

  // ---- the thread -------------------------------------------------------

  void wake() {
    // Adding to the eventfd counter makes it readable. The write result is ignored, because any
    // non-zero count already wakes the poll.
    std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // The lock is released before waking, so the thread never blocks on this mutex after it wakes.
  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      jobs.push_back(std::move(job));
    }
    wake();
  }

  // Runs `fn` on the thread with the caller's deadline, which a read from
  // another program honours too: nothing goes on for a caller that has gone.
  template <class T>
  Result<T> call(std::function<Result<T>(Clock::time_point)> fn) {
    // The same deadline bounds both the caller's wait and the thread's work, so the thread stops
    // the job when the caller stops waiting.
    auto deadline = Clock::now() + kCallWait;
    // The promise is shared with the job, so a job that runs after the caller has given up still
    // has a valid promise to fill.
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    post([this, promise, deadline, fn = std::move(fn)] {
      // With the display gone, every job answers that the clipboard is unavailable.
      if (lost()) {
        promise->set_value(Err(kClipboardUnavailable));
        return;
      }
      // A job that reaches the thread after its caller's deadline is not started.
      if (Clock::now() >= deadline) {
        promise->set_value(Err(clipboard_error(kLate)));
        return;
      }
      // An exception thrown by the job becomes a clipboard error instead of ending the thread.
      try {
        promise->set_value(fn(deadline));
      } catch (...) {
        promise->set_value(Err(clipboard_error(panic_message(std::current_exception()))));
      }
    });
    // On a timeout, the caller gets the late error even though the job may still run.
    if (future.wait_until(deadline) != std::future_status::ready) {
      return Err(clipboard_error(kLate));
    }
    return future.get();
  }

  // Jobs are taken under the lock and run outside it, so a job can post more jobs without
  // deadlock.
  void run() {
    while (true) {
      std::deque<std::function<void()>> ready;
      bool stop = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        ready.swap(jobs);
        stop = stopping;
      }
      for (auto& job : ready) job();
      // The loop stops only after a round with no jobs, so every job posted before stopping still
      // runs.
      if (stop && ready.empty()) break;
      // Idle, the thread sleeps until the server or a caller has something.
      if (!lost()) {
        // The thread waits with no deadline and returns when a job arrives.
        serve_events(nullptr, Clock::time_point::max(), true);
      } else {
        // With the connection lost, only the eventfd is watched, so jobs still get their
        // unavailable answer.
        pollfd w{wake_fd, POLLIN, 0};
        ::poll(&w, 1, -1);
      }
      // An eventfd read returns the count and resets it to zero. Because the fd is non-blocking,
      // the read never waits when nothing was written.
      drain_wake();
    }
  }

  void drain_wake() {
    std::uint64_t v;
    (void)!::read(wake_fd, &v, sizeof v);
  }

  // Serves events until one matches `want` (which is returned), `deadline`
  // passes or, with `wake_up`, a job arrives. Other programs keep pasting
  // while a caller waits for an answer here.
  std::optional<XEvent> serve_events(const std::function<bool(const XEvent&)>& want,
                                     Clock::time_point deadline, bool wake_up) {
    while (true) {
      // XPending also reads what the server has sent. Events that match `want` are returned
      // without being dispatched.
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (want && want(e)) return e;
        dispatch(e);
      }
      // Idle transfers are dropped on every pass, even while the loop waits for a caller's answer.
      expire_transfers();
      auto now = Clock::now();
      if (now >= deadline || lost()) return std::nullopt;
      auto next = deadline;
      // The nearest deadline decides the poll timeout, whether it is the caller's or a transfer's.
      for (const auto& t : transfers) next = std::min(next, t.deadline);
      int timeout = -1;  // no deadline and no transfer: wait for events or a job
      if (next != Clock::time_point::max()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        // The timeout is clamped to 0–100 ms, so the loop rechecks at least every 100 ms. A
        // transfer due in 3 s gives 100 ms, and an overdue one gives 0.
        timeout = static_cast<int>(std::clamp<long long>(ms, 0, 100));
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      ::poll(fds, wake_up ? 2 : 1, timeout);
      // A posted job returns control to `run`, which then runs the job.
      if (wake_up && (fds[1].revents & POLLIN) != 0) return std::nullopt;
    }
  }

  // Used while the thread waits for another program's answer. Jobs wait until that answer arrives
  // or the deadline passes.
  std::optional<XEvent> wait_event(const std::function<bool(const XEvent&)>& want,
                                   Clock::time_point deadline) {
    return serve_events(want, deadline, false);
  }

  void dispatch(const XEvent& e) {
    switch (e.type) {
      case SelectionRequest:
        serve(e.xselectionrequest);
        break;
      case SelectionClear:
        // Another program took the selection, so our text for it is dropped.
        if (auto s = sel_of(e.xselectionclear.selection)) {
          owned[*s] = Owned{};
        }
        break;
      case PropertyNotify:
        // A deletion by the requestor is the request for the next INCR chunk.
        if (e.xproperty.state == PropertyDelete)
          continue_transfer(e.xproperty.window, e.xproperty.atom);
        break;
      default:
        break;
    }
  }

  // ---- owning a selection ------------------------------------------------

  // The server's time, from a property change on our window (ICCCM wants a
  // real timestamp for ownership).
  Time server_time() {
    // Our window selects PropertyChange events, so this append produces the event awaited below.
    unsigned char dummy = 0;
    XChangeProperty(d, window, a_clock, a_clock, 8, PropModeAppend, &dummy, 0);
    XFlush(d);
    auto e = wait_event(
        [&](const XEvent& ev) {
          return ev.type == PropertyNotify && ev.xproperty.window == window &&
                 ev.xproperty.atom == a_clock;
        },
        Clock::now() + kStepWait);
    // Without an answer within kStepWait, ownership is taken at CurrentTime.
    return e ? e->xproperty.time : CurrentTime;
  }

  Result<void> set(Sel s, const std::string& text) {
    Time t = server_time();
    XSetSelectionOwner(d, selection_atom(s), window, t);
    // The server ignores an ownership request whose time is older than the selection's last
    // change. Reading the owner back detects that.
    if (XGetSelectionOwner(d, selection_atom(s)) != window) {
      return Err(clipboard_error("another program holds on to the selection"));
    }
    // The text is stored only after the server confirms the ownership.
    owned[s] = Owned{true, text, t};
    return Ok();
  }

  // The server is asked as well, because another program may have taken the selection before its
  // SelectionClear was dispatched.
  bool owns(Sel s) { return owned[s].owned && XGetSelectionOwner(d, selection_atom(s)) == window; }

  // ---- reading another program's selection -------------------------------

  // Reads and deletes our transfer property.
  struct PropertyValue {
    Atom type = None;
    int format = 0;
    std::string bytes;
  };
  // Reads at most `budget` bytes: a larger value is the selection being too
  // large (and is left where it is).
  Result<PropertyValue> take_property(std::size_t budget) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The request counts 32-bit units. Budget / 4 + 1 units always covers the budget: a budget of
    // 10 gives 3 units, which is 12 bytes, and anything above 10 bytes is then rejected.
    long units = static_cast<long>(budget / 4 + 1);  // the request counts 32-bit units
    // With delete True, the server deletes the property only when it was read completely. A value
    // that was cut short stays in place.
    int rc = XGetWindowProperty(d, window, a_transfer, 0, units, True, AnyPropertyType, &type,
                                &format, &count, &after, &data);
    if (rc != Success) {
      if (data != nullptr) XFree(data);
      return Err(clipboard_error("the clipboard text could not be read"));
    }
    PropertyValue v;
    v.type = type;
    v.format = format;
    if (data != nullptr) {
      // For format 32, Xlib returns an array of long, and for format 16 an array of short. The
      // byte count therefore uses those sizes.
      std::size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
      v.bytes.assign(reinterpret_cast<const char*>(data), count * unit);
      XFree(data);
    }
    // A value with bytes left over, or with more bytes than the budget, counts as too large.
    if (after > 0 || v.bytes.size() > budget) return Err(clipboard_error(kTooLarge));
    return v;
  }

  // After a read that was given up, its owner may still write to our
  // property; the next read uses a fresh one so the two never mix.
  void abandon_transfer() {
    ++abandoned;
    // Each abandoned read moves to the next property name: QUILLOVOX_SELECTION_1, then _2, and so
    // on.
    a_transfer = atom(("QUILLOVOX_SELECTION_" + std::to_string(abandoned)).c_str());
  }

  Result<std::string> get(Sel s, Clock::time_point deadline, bool absent_is_empty = false) {
    // While we own the selection, our text is returned directly, without a trip to the server.
    if (owns(s)) return owned[s].text;
    Atom sel = selection_atom(s);
    // With no owner there is nothing to read. The `_or_empty` variants give an empty string
    // instead of an error.
    if (XGetSelectionOwner(d, sel) == None) {
      if (absent_is_empty) return std::string();
      return Err(clipboard_error("the clipboard is empty"));
    }
    // UTF8_STRING is tried first. STRING is asked for only when the owner refuses it.
    for (Atom target : {a_utf8, a_string}) {
      // Deleting first keeps an old value out of this read.
      XDeleteProperty(d, window, a_transfer);
      XConvertSelection(d, sel, target, a_transfer, window, CurrentTime);
      XFlush(d);
      auto e = wait_event(
          [&](const XEvent& ev) {
            // An answer to a read given up earlier names its own property.
            return ev.type == SelectionNotify && ev.xselection.requestor == window &&
                   ev.xselection.selection == sel &&
                   (ev.xselection.property == a_transfer || ev.xselection.property == None);
          },
          step_deadline(deadline));
      if (!e) {
        abandon_transfer();
        return Err(clipboard_error(
            Clock::now() >= deadline ? kLate : "the clipboard owner did not answer"));
      }
      // A None property means that the owner cannot give this target, so the next target is tried.
      if (e->xselection.property == None) continue;
      auto value = take_property(max_selection);
      if (!value) {
        abandon_transfer();
        return std::move(value).take_error();
      }
      std::string bytes;
      Atom type = value->type;
      // For INCR, the value just read and deleted was only a size announcement. Its deletion tells
      // the owner to start sending chunks.
      if (type == a_incr) {
        // `type` is updated to the chunks' own type, so the STRING check below sees it.
        auto incremental = read_incremental(type, deadline);
        if (!incremental) {
          abandon_transfer();
          return std::move(incremental).take_error();
        }
        bytes = std::move(*incremental);
      } else {
        bytes = std::move(value->bytes);
      }
      // STRING data is Latin-1 and is converted. Any other type is taken as UTF-8, with invalid
      // bytes replaced.
      if (type == a_string) return latin1_to_utf8(bytes);
      return utf8_lossy(bytes);
    }
    // This is reached when both targets were refused.
    if (absent_is_empty) return std::string();
    return Err(clipboard_error("the clipboard holds no text"));
  }

  // One step of a transfer waits kStepWait at most, and never past the
  // caller's deadline.
  static Clock::time_point step_deadline(Clock::time_point deadline) {
    // A caller deadline 1 s away gives 1 s. One 10 s away gives 2 s.
    return std::min(Clock::now() + kStepWait, deadline);
  }

  // The chunks of an INCR transfer, until the empty one, the size limit or
  // the caller's deadline.
  Result<std::string> read_incremental(Atom& type, Clock::time_point deadline) {
    std::string all;
    while (true) {
      auto e = wait_event(
          [&](const XEvent& ev) {
            // Only new values count. The deletions made by our own reads produce PropertyDelete
            // events, which are ignored.
            return ev.type == PropertyNotify && ev.xproperty.window == window &&
                   ev.xproperty.atom == a_transfer && ev.xproperty.state == PropertyNewValue;
          },
          step_deadline(deadline));
      if (!e) {
        return Err(clipboard_error(
            Clock::now() >= deadline ? kLate : "the clipboard owner stopped sending"));
      }
      // The remaining budget shrinks with each chunk. With a 1000-byte limit and 900 bytes already
      // read, a chunk larger than 100 bytes is rejected.
      auto value = take_property(max_selection - all.size());
      if (!value) return std::move(value).take_error();
      // An empty chunk ends the transfer.
      if (value->bytes.empty()) return all;
      type = value->type;
      all += value->bytes;
    }
  }

  // ---- answering other programs ------------------------------------------

  std::vector<Atom> offered_targets() const {
    // The answer to TARGETS. Each entry here must be handled by `convert`.
    return {a_targets, a_timestamp, a_multiple,  a_utf8,
            a_text,    a_string,    a_mime_utf8, a_mime_plain};
  }

  void serve(const XSelectionRequestEvent& req) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = d;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.time = req.time;
    reply.xselection.property = None;
    auto s = sel_of(req.selection);
    Atom property = req.property != None ? req.property : req.target;  // obsolete clients
    // A request older than our ownership is refused. A CurrentTime on either side is accepted.
    if (s && owned[*s].owned &&
        (req.time == CurrentTime || owned[*s].time == CurrentTime || req.time >= owned[*s].time)) {
      // MULTIPLE uses the request's own property. `convert_multiple` refuses None.
      bool ok = req.target == a_multiple ? convert_multiple(req.requestor, req.property, *s)
                                         : convert(req.requestor, property, req.target, *s);
      // The reply keeps the None property unless a conversion succeeded, which tells the requestor
      // that it was refused.
      if (ok) reply.xselection.property = property;
    }
    // With an empty event mask, the event goes to the client that created the requestor window.
    XSendEvent(d, req.requestor, False, NoEventMask, &reply);
    XFlush(d);
  }

  bool convert(Window requestor, Atom property, Atom target, Sel s) {
    const std::string& text = owned[s].text;
    if (target == a_targets) {
      auto targets = offered_targets();
      // Format-32 data is passed to Xlib as an array of long, so the atoms are widened first.
      std::vector<long> values(targets.begin(), targets.end());
      XChangeProperty(d, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(values.data()),
                      static_cast<int>(values.size()));
      return true;
    }
    if (target == a_timestamp) {
      long t = static_cast<long>(owned[s].time);
      XChangeProperty(d, requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
      return true;
    }
    // TEXT is answered with UTF-8 data and the type UTF8_STRING.
    if (target == a_utf8 || target == a_text) {
      send_data(requestor, property, a_utf8, text);
      return true;
    }
    if (target == a_mime_utf8) {
      send_data(requestor, property, a_mime_utf8, text);
      return true;
    }
    // Both STRING and text/plain get Latin-1 text and keep the type that was asked for.
    if (target == a_string || target == a_mime_plain) {
      send_data(requestor, property, target, utf8_to_latin1(text));
      return true;
    }
    // Any other target is refused.
    return false;
  }

  // MULTIPLE: a list of (target, property) pairs on the requestor; a pair
  // that cannot be converted gets None as its property.
  bool convert_multiple(Window requestor, Atom property, Sel s) {
    if (property == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The pair list is read whole and left in place, because it is written back below.
    int rc = XGetWindowProperty(d, requestor, property, 0, LONG_MAX / 4, False, AnyPropertyType,
                                &type, &format, &count, &after, &data);
    if (rc != Success || data == nullptr || format != 32) {
      if (data != nullptr) XFree(data);
      return false;
    }
    std::vector<long> pairs(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    XFree(data);
    // An odd last element has no partner and is left unchanged.
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
      Atom target = static_cast<Atom>(pairs[i]);
      Atom prop = static_cast<Atom>(pairs[i + 1]);
      // Nested MULTIPLE requests, pairs without a property and pairs that cannot be converted all
      // get None.
      if (target == a_multiple || prop == None || !convert(requestor, prop, target, s))
        pairs[i + 1] = None;
    }
    XChangeProperty(d, requestor, property, type, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    return true;
  }

  void send_data(Window requestor, Atom property, Atom type, const std::string& data) {
    if (data.size() <= chunk) {
      XChangeProperty(d, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
      return;
    }
    // Too large for one request: announce INCR, then write a chunk each
    // time the requestor deletes the property.
    XSelectInput(d, requestor, PropertyChangeMask);
    long size = static_cast<long>(data.size());
    // The INCR value is the total size, as one 32-bit item.
    XChangeProperty(d, requestor, property, a_incr, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    // The first chunk is written when the requestor deletes this INCR property.
    transfers.push_back(
        Transfer{requestor, property, type, data, 0, false, Clock::now() + kTransferIdle});
  }

  void continue_transfer(Window requestor, Atom property) {
    auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) {
      return t.requestor == requestor && t.property == property;
    });
    // A deletion of any other property on the watched window is ignored.
    if (it == transfers.end()) return;
    // The requestor deleted the closing empty chunk, so the transfer is complete.
    if (it->finished) {
      end_transfer(it);
      return;
    }
    // With 600 KiB of data and 256 KiB chunks, the writes are 256 KiB, 256 KiB and 88 KiB, then an
    // empty chunk, and the next deletion ends the transfer.
    std::size_t n = std::min(chunk, it->data.size() - it->offset);
    XChangeProperty(d, requestor, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                    static_cast<int>(n));
    it->offset += n;
    if (n == 0) it->finished = true;  // the empty chunk closes the transfer
    it->deadline = Clock::now() + kTransferIdle;
    XFlush(d);
  }

  // Watching the requestor stops only when no other transfer to the same window remains.
  void end_transfer(std::vector<Transfer>::iterator it) {
    Window requestor = it->requestor;
    transfers.erase(it);
    bool more = std::any_of(transfers.begin(), transfers.end(),
                            [&](const Transfer& t) { return t.requestor == requestor; });
    if (!more) XSelectInput(d, requestor, NoEventMask);
  }

  void expire_transfers() {
    auto now = Clock::now();
    for (auto it = transfers.begin(); it != transfers.end();) {
      if (it->deadline <= now) {
        // Dropping an idle transfer works like `end_transfer`, so watching stops only for windows
        // that have no transfer left.
        log::debug(kTarget, "Clipboard transfer to window 0x{:x} abandoned", it->requestor);
        Window requestor = it->requestor;
        it = transfers.erase(it);
        bool more = std::any_of(transfers.begin(), transfers.end(),
                                [&](const Transfer& t) { return t.requestor == requestor; });
        if (!more) XSelectInput(d, requestor, NoEventMask);
      } else {
        ++it;
      }
    }
  }

  // ---- leaving -----------------------------------------------------------

  bool hand_over(std::chrono::milliseconds wait) {
    // Only CLIPBOARD is handed over. PRIMARY text ends with the process.
    if (!owns(kClipboardSel)) {
      if (owns(kPrimarySel)) {
        log::debug(kTarget, "Only the primary selection is ours at exit; no manager keeps it");
      }
      return false;
    }
    if (XGetSelectionOwner(d, a_manager) == None) {
      log::debug(kTarget,
                 "No clipboard manager is running; the clipboard text ends with the program");
      return false;
    }
    // The manager is asked to save the same two targets that `get` reads.
    std::vector<long> keep = {static_cast<long>(a_utf8), static_cast<long>(a_string)};
    XChangeProperty(d, window, a_save_list, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(keep.data()), static_cast<int>(keep.size()));
    // The manager then requests those targets from us. While the wait below runs, it dispatches
    // those requests and answers them.
    XConvertSelection(d, a_manager, a_save_targets, a_save_list, window, owned[kClipboardSel].time);
    XFlush(d);
    auto e = wait_event(
        [&](const XEvent& ev) {
          return ev.type == SelectionNotify && ev.xselection.requestor == window &&
                 ev.xselection.selection == a_manager;
        },
        Clock::now() + wait);
    // A None property means that the manager refused. No answer within `wait` also counts as not
    // saved.
    bool saved = e && e->xselection.property != None;
    if (saved) {
      log::debug(kTarget, "Clipboard text handed to the clipboard manager");
    } else {
      log::warn(kTarget, "The clipboard manager did not take the clipboard text");
    }
    // Answer the manager's last requests before the window goes.
    auto until = Clock::now() + kTransferIdle;
    // Serving continues for up to 5 s while INCR transfers to the manager remain.
    while (!transfers.empty() && !lost() && Clock::now() < until) {
      serve_events(nullptr, Clock::now() + std::chrono::milliseconds(100), false);
    }
    return saved;
  }
};

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Opens the display, creates the wake-up fd and the hidden window, then starts the thread. Any
// failure returns null, with the reason in `why` when given.
std::shared_ptr<X11Clipboard> X11Clipboard::open(std::string* why,
                                                 std::size_t max_selection_bytes) {
  auto display = x11::open_display();
  if (!display) {
    if (why != nullptr) *why = display.error();
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->max_selection = max_selection_bytes;
  impl->display = std::move(*display);
  impl->d = impl->display.get();
  Display* d = impl->d;
  // The fd is non-blocking, so `drain_wake` never blocks.
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) {
    if (why != nullptr) *why = "cannot create the clipboard thread's wake-up";
    return nullptr;
  }
  impl->init_atoms();
  // Both sizes count 4-byte units. The extended size is 0 when the server has no big requests.
  long max_request = XExtendedMaxRequestSize(d);
  if (max_request == 0) max_request = XMaxRequestSize(d);
  // 1024 bytes are left for the request header. With a maximum of 65535 units, the chunk is 262140
  // − 1024 = 261116 bytes, just under kMaxChunk.
  impl->chunk = std::min<std::size_t>(kMaxChunk, static_cast<std::size_t>(max_request) * 4 - 1024);
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  // A 1×1 InputOnly window outside the screen, created only to own selections and receive
  // properties. It selects PropertyChange events on itself, for `server_time` and for incoming
  // data.
  impl->window = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly,
                               CopyFromParent, CWEventMask, &attrs);
  XStoreName(d, impl->window, "Quillovox clipboard");
  // The sync makes the window exist on the server before the thread uses it.
  XSync(d, False);
  Impl* raw = impl.get();
  // The thread uses the raw Impl pointer. The destructor joins the thread before `impl_` is
  // destroyed.
  impl->thread = std::thread([raw] { run_guarded([raw] { raw->run(); }); });
  return std::shared_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

// Jobs posted before the destructor still run, because `run` drains them before it exits.
X11Clipboard::~X11Clipboard() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The window is destroyed only while the connection is still alive.
  if (!impl_->lost()) XDestroyWindow(impl_->d, impl_->window);
}

Result<void> X11Clipboard::set_text(const std::string& text) {
  // Setting ignores the caller's deadline. Its only wait is the kStepWait for the server time.
  return impl_->call<void>([this, text](auto) { return impl_->set(kClipboardSel, text); });
}

Result<std::string> X11Clipboard::get_text() {
  return impl_->call<std::string>([this](auto until) { return impl_->get(kClipboardSel, until); });
}

Result<void> X11Clipboard::set_primary_text(const std::string& text) {
  return impl_->call<void>([this, text](auto) { return impl_->set(kPrimarySel, text); });
}

Result<std::string> X11Clipboard::get_primary_text() {
  return impl_->call<std::string>([this](auto until) { return impl_->get(kPrimarySel, until); });
}

// A missing owner or refused text targets give an empty string. Timeouts and read failures are
// still errors.
Result<std::string> X11Clipboard::get_text_or_empty() {
  return impl_->call<std::string>(
      [this](auto until) { return impl_->get(kClipboardSel, until, true); });
}

Result<std::string> X11Clipboard::get_primary_text_or_empty() {
  return impl_->call<std::string>(
      [this](auto until) { return impl_->get(kPrimarySel, until, true); });
}

bool X11Clipboard::owns_text() {
  auto r = impl_->call<bool>([this](auto) -> Result<bool> {
    return impl_->owns(kClipboardSel) || impl_->owns(kPrimarySel);
  });
  // A late or unavailable clipboard counts as owning nothing.
  return r && *r;
}

bool X11Clipboard::hand_over(std::chrono::milliseconds wait) {
  // `hand_over` waits at most `wait` plus 5 s of serving, within the 15 s call limit. A timeout
  // counts as not saved.
  auto r = impl_->call<bool>([this, wait](auto) -> Result<bool> { return impl_->hand_over(wait); });
  return r && *r;
}

}  // namespace qv::platform
