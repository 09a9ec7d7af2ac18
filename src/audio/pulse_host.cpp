/*
 * PulseAudio capture backend: each Connection runs a client context on its own threaded main loop,
 * and callers on other threads block on a Signal until a loop-thread callback reports the outcome
 * or the timeout passes. Helper functions use a Connection to read the source list and the
 * server's default source. PulseInputStream records from a named source and hands each fragment to
 * the data callback on the loop thread. A process-wide SourceWatch keeps a cached source list up
 * to date through a subscription, which PulseHost uses to enumerate devices, while
 * default_input_device queries over a short-lived connection of its own.
 */
#include "audio/pulse_host.h"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

#include "core/log.h"
#include "core/panic.h"
#include "qv/build_config.h"

namespace qv::audio {

namespace {

using Clock = std::chrono::steady_clock;

// Used both when play or pause is asked of a stream that is not ready and when a ready stream ends
// with PA_ERR_KILLED.
constexpr const char* kDeviceGone =
    "The requested device is no longer available. For example, it has been unplugged.";
// 20 ms, turned into bytes as the record fragment size; at 48000 Hz stereo F32 that is 960 frames
// * 8 bytes = 7680 bytes.
constexpr pa_usec_t kFragmentUsec = 20000;
// Upper end of the rate range advertised for every configuration.
constexpr std::uint32_t kMaxRate = 384000;

// Wakes a thread that waits for something the main loop thread does.
struct Signal {
  std::mutex mutex;
  std::condition_variable cv;

  // Taking the mutex before notifying means a waiter that has just found its predicate false
  // cannot miss a change made before it started waiting.
  void notify() {
    std::lock_guard<std::mutex> lock(mutex);
    cv.notify_all();
  }
  template <class Pred>
  bool wait_until(Clock::time_point deadline, Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_until(lock, deadline, pred);
  }
};

// Holds the main loop's lock for a scope.
class LoopLock {
 public:
  // Any call into the context or a stream from outside the loop thread must hold this lock, which
  // also keeps loop callbacks from running meanwhile.
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One client connection with its own main loop thread.
class Connection {
 public:
  // On any early return the unique_ptr's destructor tears down whatever was created so far;
  // started_ tells it whether there is a thread to stop. The state callback is installed before
  // connecting so no transition is missed, and the connection does not spawn a server.
  static Result<std::unique_ptr<Connection>> open(std::chrono::milliseconds timeout) {
    std::unique_ptr<Connection> c(new Connection());
    c->timeout_ = timeout;
    c->loop_ = pa_threaded_mainloop_new();
    if (c->loop_ == nullptr) return Err("cannot create the main loop");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, build::kProductName);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, build::kAppIdentifier);
    c->ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_),
                                           build::kProductName, props);
    pa_proplist_free(props);
    if (c->ctx_ == nullptr) return Err("cannot create the client context");
    pa_context_set_state_callback(c->ctx_, &Connection::on_state, c.get());
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Err(pa_strerror(pa_context_errno(c->ctx_)));
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0) return Err("cannot start the main loop");
    c->started_ = true;
    // The wait ends once the context is ready or in a failed state; a timed-out wait is reported
    // separately from a failed connection.
    bool settled = c->signal_.wait_until(c->deadline(), [&] {
      auto s = c->state_.load();
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!settled) return Err("connection to the sound server timed out");
    if (c->state_.load() != PA_CONTEXT_READY) return Err(c->error_text());
    return c;
  }

  ~Connection() {
    // Stopping the loop thread first means no callback can run during the teardown below, which
    // therefore needs no loop lock.
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (ctx_ != nullptr) {
      // Disconnecting reports a state change at once; nobody listens now.
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return ctx_; }
  Signal& signal() { return signal_; }
  // Each call counts from now, so every separate wait gets the full timeout.
  Clock::time_point deadline() const { return Clock::now() + timeout_; }
  bool alive() const { return state_.load() == PA_CONTEXT_READY; }

  // The context's last error (takes the loop lock).
  std::string error_text() {
    LoopLock lock(loop_);
    return pa_strerror(pa_context_errno(ctx_));
  }

  // Called on the loop thread when a ready connection fails.
  void set_on_lost(std::function<void(const std::string&)> fn) { on_lost_ = std::move(fn); }

  // Starts an operation under the loop lock and waits until `done` is set by
  // its callback, the connection fails, or the deadline passes; an
  // unfinished operation is cancelled, so its callback never runs later.
  template <class Start>
  Result<void> run(Start start, const std::atomic<bool>& done) {
    // start runs under the loop lock, so the operation's callback cannot fire before `op` is
    // stored. A null result means the request could not be issued.
    pa_operation* op = nullptr;
    {
      LoopLock lock(loop_);
      op = start();
    }
    if (op == nullptr) return Err(error_text());
    // The wait also ends when the context leaves the ready state, because then the callback may
    // never come.
    bool finished = signal_.wait_until(deadline(), [&] { return done.load() || !alive(); });
    {
      LoopLock lock(loop_);
      if (!done.load()) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    // Checking `done` first means a callback that lands just as the deadline passes still counts
    // as success.
    if (done.load()) return Ok();
    if (!finished) return Err("request to the sound server timed out");
    return Err(error_text());
  }

 private:
  Connection() = default;

  // Runs on the loop thread. The exchange keeps the previous state, so on_lost_ fires only on the
  // step from ready to any other state, not while still connecting.
  static void on_state(pa_context* ctx, void* self_ptr) {
    auto* self = static_cast<Connection*>(self_ptr);
    auto previous = self->state_.exchange(pa_context_get_state(ctx));
    if (previous == PA_CONTEXT_READY && !self->alive() && self->on_lost_) {
      self->on_lost_(fmt::format("connection to the sound server lost: {}",
                                 pa_strerror(pa_context_errno(ctx))));
    }
    self->signal_.notify();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
  std::chrono::milliseconds timeout_{0};
  // Atomic because other threads read it without holding the loop lock.
  std::atomic<pa_context_state_t> state_{PA_CONTEXT_UNCONNECTED};
  Signal signal_;
  std::function<void(const std::string&)> on_lost_;
};

// A null name becomes empty, a null description stays unset, and a source counts as a monitor when
// it belongs to a sink.
PulseSource source_of(const pa_source_info& info) {
  PulseSource e;
  e.name = info.name != nullptr ? info.name : "";
  if (info.description != nullptr) e.description = info.description;
  e.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  e.rate = info.sample_spec.rate;
  e.channels = info.sample_spec.channels;
  return e;
}

// entries and failed are written on the loop thread before done is stored, and read only after run
// has seen done.
struct SourceList {
  std::vector<PulseSource> entries;
  bool failed = false;
  std::atomic<bool> done{false};
  Connection* conn = nullptr;
};

Result<std::vector<PulseSource>> list_sources(Connection& c) {
  SourceList list;
  list.conn = &c;
  // Called once per source, then once more with eol nonzero; a negative eol means the listing
  // failed. A captureless lambda converts to the plain function pointer the library expects.
  auto cb = [](pa_context*, const pa_source_info* info, int eol, void* ud) {
    auto* l = static_cast<SourceList*>(ud);
    if (eol != 0) {
      l->failed = eol < 0;
      l->done.store(true);
      l->conn->signal().notify();
      return;
    }
    l->entries.push_back(source_of(*info));
  };
  auto r =
      c.run([&] { return pa_context_get_source_info_list(c.context(), cb, &list); }, list.done);
  if (!r) return std::move(r).take_error();
  // The operation finished, but the server ended the list with an error.
  if (list.failed) return Err(c.error_text());
  return std::move(list.entries);
}

struct ServerInfo {
  std::optional<std::string> default_source;
  std::atomic<bool> done{false};
  Connection* conn = nullptr;
};

// Yields nullopt when the server reports no default source.
Result<std::optional<std::string>> default_source_name(Connection& c) {
  ServerInfo info;
  info.conn = &c;
  auto cb = [](pa_context*, const pa_server_info* i, void* ud) {
    auto* s = static_cast<ServerInfo*>(ud);
    if (i != nullptr && i->default_source_name != nullptr)
      s->default_source = i->default_source_name;
    s->done.store(true);
    s->conn->signal().notify();
  };
  auto r = c.run([&] { return pa_context_get_server_info(c.context(), cb, &info); }, info.done);
  if (!r) return std::move(r).take_error();
  return info.default_source;
}

// Native-endian float and 16-bit formats only; any other format makes open fail before connecting.
std::optional<pa_sample_format_t> pulse_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I16:
      return PA_SAMPLE_S16NE;
    default:
      return std::nullopt;
  }
}

class PulseInputStream final : public InputStream {
 public:
  static Result<std::unique_ptr<InputStream>> open(const std::string& source,
                                                   const StreamConfig& config, SampleFormat format,
                                                   DataCallback on_data, ErrorCallback on_error,
                                                   std::chrono::milliseconds timeout) {
    auto pa_format = pulse_format(format);
    if (!pa_format) {
      return Err(fmt::format("sample format {} is not supported by the sound server",
                             sample_format_name(format)));
    }
    // The cast to one byte happens before the check, but the check uses config.channels, so a
    // value such as 256 that truncates to 0 is still rejected.
    pa_sample_spec spec{*pa_format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return Err(fmt::format("invalid stream configuration: {} Hz {} ch", config.sample_rate,
                             config.channels));
    }
    auto conn = Connection::open(timeout);
    if (!conn) return std::move(conn).take_error();

    // On an early return inside the block below, the lock is released before `s` is destroyed, and
    // the destructor then takes it again for cleanup.
    std::unique_ptr<PulseInputStream> s(new PulseInputStream());
    s->conn_ = std::move(*conn);
    s->format_ = format;
    s->sample_size_ = sample_format_size(format);
    s->on_data_ = std::move(on_data);
    s->on_error_ = std::move(on_error);
    // Raw pointer for the callbacks; the destructor clears every callback before the object goes
    // away.
    PulseInputStream* self = s.get();
    {
      LoopLock lock(s->conn_->loop());
      // Set under the loop lock because on_state reads on_lost_ on the loop thread.
      s->conn_->set_on_lost([self](const std::string& text) { self->report(text); });
      s->stream_ = pa_stream_new(s->conn_->context(), "capture", &spec, nullptr);
      if (s->stream_ == nullptr) return Err(pa_strerror(pa_context_errno(s->conn_->context())));
      pa_stream_set_state_callback(s->stream_, &PulseInputStream::on_state, self);
      pa_stream_set_read_callback(s->stream_, &PulseInputStream::on_read, self);
      pa_buffer_attr attr{};
      // The all-ones value leaves these fields to the server; only fragsize is chosen, so reads
      // arrive in roughly 20 ms pieces.
      attr.maxlength = static_cast<std::uint32_t>(-1);
      attr.tlength = static_cast<std::uint32_t>(-1);
      attr.prebuf = static_cast<std::uint32_t>(-1);
      attr.minreq = static_cast<std::uint32_t>(-1);
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
      // Never follow the stream to another source: an unplug must reach
      // the error callback instead of silently recording something else.
      auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                  PA_STREAM_START_CORKED);
      if (pa_stream_connect_record(s->stream_, source.c_str(), &attr, flags) < 0) {
        return Err(pa_strerror(pa_context_errno(s->conn_->context())));
      }
    }
    // The wait ends on ready, a failed stream state, or a lost connection.
    bool settled = s->conn_->signal().wait_until(s->conn_->deadline(), [&] {
      auto st = s->state_.load();
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st) || !s->conn_->alive();
    });
    if (!settled) return Err("opening the capture stream timed out");
    if (s->state_.load() != PA_STREAM_READY) return Err(s->conn_->error_text());
    return std::unique_ptr<InputStream>(std::move(s));
  }

  ~PulseInputStream() override {
    // Callbacks are detached under the loop lock before the stream is disconnected, so none can
    // reach this object afterwards; conn_ is destroyed after this body, which stops its thread.
    if (!conn_) return;
    LoopLock lock(conn_->loop());
    conn_->set_on_lost(nullptr);
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  // play uncorks the stream and pause corks it; both wait for the server's answer.
  Result<void> play() override { return cork(false); }
  Result<void> pause() override { return cork(true); }

 private:
  PulseInputStream() = default;

  struct CorkResult {
    std::atomic<bool> done{false};
    bool success = false;
    Signal* signal = nullptr;
  };

  // Refuses with kDeviceGone unless the stream is ready; success comes from the server's callback,
  // not only from the operation finishing.
  Result<void> cork(bool paused) {
    if (state_.load() != PA_STREAM_READY) return Err(kDeviceGone);
    CorkResult result;
    result.signal = &conn_->signal();
    auto cb = [](pa_stream*, int success, void* ud) {
      auto* r = static_cast<CorkResult*>(ud);
      r->success = success != 0;
      r->done.store(true);
      r->signal->notify();
    };
    auto r = conn_->run([&] { return pa_stream_cork(stream_, paused ? 1 : 0, cb, &result); },
                        result.done);
    if (!r) return r;
    if (!result.success) return Err(conn_->error_text());
    return Ok();
  }

  void report(const std::string& text) {
    // The exchange lets the error callback fire at most once per stream, whichever of connection
    // loss, stream failure or a read error comes first.
    if (reported_.exchange(true)) return;
    try {
      if (on_error_) on_error_(text);
    } catch (...) {
      // Exceptions from the callback are logged rather than thrown into the loop thread.
      log_panic(std::current_exception());
    }
  }

  static void on_state(pa_stream* stream, void* self_ptr) {
    auto* self = static_cast<PulseInputStream*>(self_ptr);
    auto state = pa_stream_get_state(stream);
    auto previous = self->state_.exchange(state);
    // Only a failure after the stream was ready is reported here; a failure while opening is
    // returned by open instead.
    if (previous == PA_STREAM_READY && !PA_STREAM_IS_GOOD(state)) {
      int err = pa_context_errno(pa_stream_get_context(stream));
      self->report(err == PA_ERR_KILLED
                       ? std::string(kDeviceGone)
                       : fmt::format("capture stream failed: {}", pa_strerror(err)));
    }
    self->conn_->signal().notify();
  }

  static void on_read(pa_stream* stream, std::size_t, void* self_ptr) {
    auto* self = static_cast<PulseInputStream*>(self_ptr);
    // Drains every readable fragment in one call. The count passed on is bytes / sample_size_,
    // counting values across all channels, e.g. 7680 bytes of F32 give 1920.
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // A failed peek is reported and reading stops for this callback.
      if (pa_stream_peek(stream, &data, &bytes) < 0) {
        self->report(pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
        return;
      }
      // Zero bytes means nothing is buffered, so there is nothing to drop.
      if (bytes == 0) return;
      // A hole (no data) is skipped.
      if (data != nullptr) {
        try {
          self->on_data_(InputData{self->format_, data, bytes / self->sample_size_});
        } catch (...) {
          log_panic(std::current_exception());
        }
      }
      // Every successful peek with data, hole or not, is followed by a drop so the read position
      // advances.
      pa_stream_drop(stream);
    }
  }

  std::unique_ptr<Connection> conn_;
  pa_stream* stream_ = nullptr;
  SampleFormat format_ = SampleFormat::F32;
  std::size_t sample_size_ = 4;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::atomic<pa_stream_state_t> state_{PA_STREAM_UNCONNECTED};
  std::atomic<bool> reported_{false};
};

class PulseDevice final : public Device {
 public:
  PulseDevice(PulseSource entry, std::chrono::milliseconds timeout)
      : entry_(std::move(entry)), timeout_(timeout) {}

  Result<std::string> name() const override {
    if (!entry_.description) return Err("source has no description");
    return *entry_.description;
  }

  Result<std::vector<SupportedStreamConfigRange>> supported_input_configs() const override {
    // The server converts to whatever we ask for.
    std::vector<SupportedStreamConfigRange> out;
    for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16}) {
      // Four ranges in all: F32 and I16, each mono and stereo, with rates from 1 to kMaxRate.
      for (std::uint16_t ch : {1, 2}) out.push_back({ch, 1, kMaxRate, f});
    }
    return out;
  }

  Result<SupportedStreamConfig> default_input_config() const override {
    if (entry_.rate == 0 || entry_.channels == 0) return Err("source reports no sample format");
    // Always F32, at the source's own rate and channel count.
    return SupportedStreamConfig{entry_.channels, entry_.rate, SampleFormat::F32};
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                          SampleFormat format, DataCallback on_data,
                                                          ErrorCallback on_error) override {
    return PulseInputStream::open(entry_.name, config, format, std::move(on_data),
                                  std::move(on_error), timeout_);
  }

 private:
  PulseSource entry_;
  std::chrono::milliseconds timeout_;
};

// Keeps one connection open and the server's source list cached. The server
// reports each source added, changed or removed; the list is then read again
// on the connection's own thread, so a caller only reads the cache (waiting
// for a reading already under way) and never opens a connection while this
// one lives. A lost connection is opened again by the next caller.
class SourceWatch {
 public:
  Result<std::vector<PulseSource>> sources(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> connecting(connect_mutex_);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // lost_ is checked before and after the wait, so a connection lost during the wait, or a
      // wait that timed out, falls through to reconnecting.
      if (!lost_ && cv_.wait_for(lock, timeout, [&] { return !listing_ || lost_; }) && !lost_) {
        return cache_;
      }
    }
    conn_.reset();  // stops its thread: no callback of it runs after this
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Marking the state lost before reopening means that if the open below fails, the next
      // caller tries again.
      lost_ = true;
      listing_ = again_ = false;
      pending_.clear();
      failure_.clear();
    }
    auto conn = Connection::open(timeout);
    if (!conn) return std::move(conn).take_error();
    conn_ = std::move(*conn);
    {
      LoopLock loop(conn_->loop());
      conn_->set_on_lost([this](const std::string& text) { fail(text); });
      pa_context* ctx = conn_->context();
      // The subscribe callback is installed before subscribing; the subscribe operation's own
      // result is not awaited.
      pa_context_set_subscribe_callback(ctx, &SourceWatch::on_event, this);
      pa_operation* op = pa_context_subscribe(ctx, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr);
      if (op == nullptr) return Err(pa_strerror(pa_context_errno(ctx)));
      pa_operation_unref(op);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared before the first listing so the wait below sees this connection's outcome.
        lost_ = false;
      }
      // The first reading goes the same way as the later ones, so that the
      // lists are stored in the order the server sent them.
      relist(ctx);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // A timeout marks the watch lost so the next caller reconnects.
    if (!cv_.wait_for(lock, timeout, [&] { return !listing_ || lost_; })) {
      lost_ = true;
      return Err("request to the sound server timed out");
    }
    if (lost_) return Err(failure_);
    return cache_;
  }

 private:
  // On the connection's thread (or under its lock): reads the list again, or
  // once more after the reading under way when one is.
  void relist(pa_context* ctx) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (listing_) {
        again_ = true;
        return;
      }
      listing_ = true;
      pending_.clear();
    }
    // Issued with mutex_ released, since on_source takes it on the loop thread.
    pa_operation* op = pa_context_get_source_info_list(ctx, &SourceWatch::on_source, this);
    if (op == nullptr) {
      fail(pa_strerror(pa_context_errno(ctx)));
      return;
    }
    pa_operation_unref(op);
  }

  // Wakes every waiter; with listing_ cleared they see lost_ and return failure_.
  void fail(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lost_ = true;
    listing_ = again_ = false;
    failure_ = text;
    cv_.notify_all();
  }

  // Event type and index are ignored; every source event triggers a full relisting.
  static void on_event(pa_context* ctx, pa_subscription_event_type_t, std::uint32_t, void* self) {
    static_cast<SourceWatch*>(self)->relist(ctx);
  }

  static void on_source(pa_context* ctx, const pa_source_info* info, int eol, void* self_ptr) {
    auto* self = static_cast<SourceWatch*>(self_ptr);
    if (eol < 0) {
      self->fail(pa_strerror(pa_context_errno(ctx)));
      return;
    }
    std::unique_lock<std::mutex> lock(self->mutex_);
    // Entries accumulate in pending_, and the cache is replaced only when the list ends, so
    // readers never see a partial list.
    if (eol == 0) {
      self->pending_.push_back(source_of(*info));
      return;
    }
    self->cache_ = std::move(self->pending_);
    // Leaves pending_ empty whatever state the move left it in.
    self->pending_.clear();
    self->listing_ = false;
    if (self->again_) {
      self->again_ = false;
      // mutex_ is released because relist takes it; waiters are not woken until the follow-up
      // reading ends, so they get the newest list.
      lock.unlock();
      self->relist(ctx);
      return;
    }
    self->cv_.notify_all();
  }

  std::mutex connect_mutex_;  // one caller at a time (re)connects or reads
  std::mutex mutex_;          // guards what follows
  std::condition_variable cv_;
  std::vector<PulseSource> cache_;
  std::vector<PulseSource> pending_;
  bool listing_ = false;  // a reading is under way
  bool again_ = false;    // a change came during it
  // Starts lost so the first call opens the connection.
  bool lost_ = true;
  std::string failure_;
  std::unique_ptr<Connection> conn_;
};

// One for the process, never destroyed: its thread sleeps until the server
// speaks, and nothing needs to stop it on the way out.
SourceWatch& source_watch() {
  static auto* watch = new SourceWatch();
  return *watch;
}

}  // namespace

// Prefers the server's default when it is not a monitor, else the first non-monitor source.
// Example: [monitor A, mic B, mic C] with default C gives 2; with default A gives 1; with only
// monitors, nullopt.
std::optional<std::size_t> pick_default_source(const std::vector<PulseSource>& sources,
                                               const std::optional<std::string>& server_default) {
  for (std::size_t i = 0; server_default && i < sources.size(); ++i) {
    if (sources[i].name == *server_default && !sources[i].monitor) return i;
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!sources[i].monitor) return i;
  }
  return std::nullopt;
}

Result<std::vector<std::shared_ptr<Device>>> PulseHost::input_devices() {
  auto sources = source_watch().sources(timeout_);
  if (!sources) return std::move(sources).take_error();
  std::vector<std::shared_ptr<Device>> out;
  // Entries are moved out of the returned copy, so the cache itself is left intact; monitor
  // sources are skipped.
  for (auto& s : *sources) {
    if (!s.monitor) out.push_back(std::make_shared<PulseDevice>(std::move(s), timeout_));
  }
  return out;
}

std::shared_ptr<Device> PulseHost::default_input_device() {
  // Uses a connection of its own rather than the watch, closed when this function returns; every
  // failure is logged and yields nullptr.
  auto conn = Connection::open(timeout_);
  if (!conn) {
    log::debug("app_lib::audio", "PulseAudio unavailable: {}", conn.error());
    return nullptr;
  }
  auto wanted = default_source_name(**conn);
  auto sources = list_sources(**conn);
  if (!sources) {
    log::debug("app_lib::audio", "PulseAudio sources unavailable: {}", sources.error());
    return nullptr;
  }
  // A failed default query counts as having no default, so the first non-monitor source is chosen.
  auto chosen = pick_default_source(*sources, wanted ? *wanted : std::nullopt);
  if (!chosen) return nullptr;
  return std::make_shared<PulseDevice>((*sources)[*chosen], timeout_);
}

}  // namespace qv::audio
