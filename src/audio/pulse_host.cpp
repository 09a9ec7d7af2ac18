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

constexpr const char* kDeviceGone =
    "The requested device is no longer available. For example, it has been unplugged.";
constexpr pa_usec_t kFragmentUsec = 20000;
constexpr std::uint32_t kMaxRate = 384000;

}  // namespace

// Named, since the host's source cache holds them.
namespace pulse_client {

// Wakes a thread that waits for something the main loop thread does.
struct Signal {
  std::mutex mutex;
  std::condition_variable cv;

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
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// A main loop with a thread of its own, which runs the callbacks of every
// context on it and sleeps while none of them has anything to do.
class Loop {
 public:
  static Result<std::shared_ptr<Loop>> start(const char* thread_name) {
    std::shared_ptr<Loop> l(new Loop());
    l->loop_ = pa_threaded_mainloop_new();
    if (l->loop_ == nullptr) return Err("cannot create the main loop");
    pa_threaded_mainloop_set_name(l->loop_, thread_name);
    if (pa_threaded_mainloop_start(l->loop_) < 0) return Err("cannot start the main loop");
    l->started_ = true;
    return l;
  }

  ~Loop() {
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  pa_threaded_mainloop* get() const { return loop_; }

 private:
  Loop() = default;

  pa_threaded_mainloop* loop_ = nullptr;
  bool started_ = false;
};

// One client connection on a main loop, its own unless it is given one.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(std::chrono::milliseconds timeout) {
    auto loop = Loop::start("pulse-stream");
    if (!loop) return std::move(loop).take_error();
    return open_on(std::move(*loop), timeout);
  }

  static Result<std::unique_ptr<Connection>> open_on(std::shared_ptr<Loop> loop,
                                                     std::chrono::milliseconds timeout) {
    std::unique_ptr<Connection> c(new Connection());
    c->loop_ = std::move(loop);
    c->timeout_ = timeout;
    // Errors are answered once the lock is given back: dropping the
    // connection takes it again, and may stop the loop.
    std::optional<std::string> failed;
    {
      LoopLock lock(c->loop());
      pa_proplist* props = pa_proplist_new();
      pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, build::kProductName);
      pa_proplist_sets(props, PA_PROP_APPLICATION_ID, build::kAppIdentifier);
      c->ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop()),
                                             build::kProductName, props);
      pa_proplist_free(props);
      if (c->ctx_ == nullptr) {
        failed = "cannot create the client context";
      } else {
        pa_context_set_state_callback(c->ctx_, &Connection::on_state, c.get());
        if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
          failed = pa_strerror(pa_context_errno(c->ctx_));
        }
      }
    }
    if (failed) return Err(*failed);
    bool settled = c->signal_.wait_until(c->deadline(), [&] {
      auto s = c->state_.load();
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!settled) return Err("connection to the sound server timed out");
    if (c->state_.load() != PA_CONTEXT_READY) return Err(c->error_text());
    return c;
  }

  ~Connection() {
    if (ctx_ == nullptr) return;
    LoopLock lock(loop());
    // Disconnecting reports a state change at once; nobody listens now.
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
  }

  pa_threaded_mainloop* loop() const { return loop_->get(); }
  pa_context* context() const { return ctx_; }
  Signal& signal() { return signal_; }
  Clock::time_point deadline() const { return Clock::now() + timeout_; }
  bool alive() const { return state_.load() == PA_CONTEXT_READY; }

  // The context's last error (takes the loop lock).
  std::string error_text() {
    LoopLock lock(loop());
    return pa_strerror(pa_context_errno(ctx_));
  }

  // Called on the loop thread when a ready connection fails.
  void set_on_lost(std::function<void(const std::string&)> fn) { on_lost_ = std::move(fn); }

  // Starts an operation under the loop lock and waits until `done` is set by
  // its callback, the connection fails, or the deadline passes; an
  // unfinished operation is cancelled, so its callback never runs later.
  template <class Start>
  Result<void> run(Start start, const std::atomic<bool>& done) {
    pa_operation* op = nullptr;
    {
      LoopLock lock(loop());
      op = start();
    }
    if (op == nullptr) return Err(error_text());
    bool finished = signal_.wait_until(deadline(), [&] { return done.load() || !alive(); });
    {
      LoopLock lock(loop());
      if (!done.load()) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    if (done.load()) return Ok();
    if (!finished) return Err("request to the sound server timed out");
    return Err(error_text());
  }

 private:
  Connection() = default;

  static void on_state(pa_context* ctx, void* self_ptr) {
    auto* self = static_cast<Connection*>(self_ptr);
    auto previous = self->state_.exchange(pa_context_get_state(ctx));
    if (previous == PA_CONTEXT_READY && !self->alive() && self->on_lost_) {
      self->on_lost_(fmt::format("connection to the sound server lost: {}",
                                 pa_strerror(pa_context_errno(ctx))));
    }
    self->signal_.notify();
  }

  std::shared_ptr<Loop> loop_;
  pa_context* ctx_ = nullptr;
  std::chrono::milliseconds timeout_{0};
  std::atomic<pa_context_state_t> state_{PA_CONTEXT_UNCONNECTED};
  Signal signal_;
  std::function<void(const std::string&)> on_lost_;
};

}  // namespace pulse_client

namespace {

using pulse_client::Connection;
using pulse_client::Loop;
using pulse_client::LoopLock;
using pulse_client::Signal;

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
    pa_sample_spec spec{*pa_format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return Err(fmt::format("invalid stream configuration: {} Hz {} ch", config.sample_rate,
                             config.channels));
    }
    auto conn = Connection::open(timeout);
    if (!conn) return std::move(conn).take_error();

    std::unique_ptr<PulseInputStream> s(new PulseInputStream());
    s->conn_ = std::move(*conn);
    s->format_ = format;
    s->sample_size_ = sample_format_size(format);
    s->on_data_ = std::move(on_data);
    s->on_error_ = std::move(on_error);
    PulseInputStream* self = s.get();
    {
      LoopLock lock(s->conn_->loop());
      s->conn_->set_on_lost([self](const std::string& text) { self->report(text); });
      s->stream_ = pa_stream_new(s->conn_->context(), "capture", &spec, nullptr);
      if (s->stream_ == nullptr) return Err(pa_strerror(pa_context_errno(s->conn_->context())));
      pa_stream_set_state_callback(s->stream_, &PulseInputStream::on_state, self);
      pa_stream_set_read_callback(s->stream_, &PulseInputStream::on_read, self);
      pa_buffer_attr attr{};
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
    bool settled = s->conn_->signal().wait_until(s->conn_->deadline(), [&] {
      auto st = s->state_.load();
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st) || !s->conn_->alive();
    });
    if (!settled) return Err("opening the capture stream timed out");
    if (s->state_.load() != PA_STREAM_READY) return Err(s->conn_->error_text());
    return std::unique_ptr<InputStream>(std::move(s));
  }

  ~PulseInputStream() override {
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

  Result<void> play() override { return cork(false); }
  Result<void> pause() override { return cork(true); }

 private:
  PulseInputStream() = default;

  struct CorkResult {
    std::atomic<bool> done{false};
    bool success = false;
    Signal* signal = nullptr;
  };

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
    if (reported_.exchange(true)) return;
    try {
      if (on_error_) on_error_(text);
    } catch (...) {
      log_panic(std::current_exception());
    }
  }

  static void on_state(pa_stream* stream, void* self_ptr) {
    auto* self = static_cast<PulseInputStream*>(self_ptr);
    auto state = pa_stream_get_state(stream);
    auto previous = self->state_.exchange(state);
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
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0) {
        self->report(pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
        return;
      }
      if (bytes == 0) return;
      // A hole (no data) is skipped.
      if (data != nullptr) {
        try {
          self->on_data_(InputData{self->format_, data, bytes / self->sample_size_});
        } catch (...) {
          log_panic(std::current_exception());
        }
      }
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
      for (std::uint16_t ch : {1, 2}) out.push_back({ch, 1, kMaxRate, f});
    }
    return out;
  }

  Result<SupportedStreamConfig> default_input_config() const override {
    if (entry_.rate == 0 || entry_.channels == 0) return Err("source reports no sample format");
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

}  // namespace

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

// The server's sources, kept current by its change events over one
// long-lived connection, so that asking again and again costs neither the
// server nor this process anything while nothing changes. A connection that
// is gone is opened again by the next caller, who gets its error when the
// server is not there.
class SourceWatch {
 public:
  explicit SourceWatch(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // As the server last reported them.
  Result<PulseSources> cached() { return get(false); }
  // As the server has them now: one round trip on the same connection.
  Result<PulseSources> fresh() { return get(true); }

 private:
  Result<PulseSources> get(bool fresh) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!conn_ || !conn_->alive()) {
      auto connected = connect();
      if (!connected) return std::move(connected).take_error();
    } else if (fresh) {
      std::uint64_t ticket = 0;
      {
        LoopLock loop_lock(loop_->get());
        ticket = request_fetch(conn_->context());
      }
      if (auto r = wait_for(ticket); !r) return std::move(r).take_error();
    } else if (auto r = wait_for(first_ticket_); !r) {
      return std::move(r).take_error();  // the first answer never came
    }
    LoopLock loop_lock(loop_->get());
    return current_;
  }

  // A new connection that reports every change of the sources or of the
  // server (its default source), and its first answer.
  Result<void> connect() {
    conn_.reset();
    if (!loop_) {
      auto loop = Loop::start("pulse-sources");
      if (!loop) return std::move(loop).take_error();
      loop_ = std::move(*loop);
    }
    auto conn = Connection::open_on(loop_, timeout_);
    if (!conn) return std::move(conn).take_error();
    conn_ = std::move(*conn);
    std::optional<std::string> failed;
    {
      LoopLock loop_lock(loop_->get());
      // A fetch the last connection left unfinished never ends.
      fetching_ = false;
      again_ = false;
      conn_->set_on_lost([this](const std::string&) { signal_.notify(); });
      pa_context* ctx = conn_->context();
      pa_context_set_subscribe_callback(ctx, &SourceWatch::on_event, this);
      auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                      PA_SUBSCRIPTION_MASK_SERVER);
      // Subscribed before the first fetch: no change falls between the two.
      if (pa_operation* op = pa_context_subscribe(ctx, mask, nullptr, nullptr)) {
        pa_operation_unref(op);
        first_ticket_ = request_fetch(ctx);
      } else {
        failed = pa_strerror(pa_context_errno(ctx));
      }
    }
    if (failed) {
      conn_.reset();
      return Err(*failed);
    }
    return wait_for(first_ticket_);
  }

  // Waits until the fetch that answers `ticket` is done.
  Result<void> wait_for(std::uint64_t ticket) {
    auto answered = [&] { return published_.load() >= ticket; };
    bool settled =
        signal_.wait_until(Clock::now() + timeout_, [&] { return answered() || !conn_->alive(); });
    if (answered()) return Ok();
    if (!settled) return Err("request to the sound server timed out");
    return Err(conn_->error_text());
  }

  // Loop lock held. Changes that come while a fetch runs are gathered into
  // one more fetch after it.
  std::uint64_t request_fetch(pa_context* ctx) {
    std::uint64_t ticket = ++requested_;
    if (fetching_) {
      again_ = true;
    } else {
      start_fetch(ctx);
    }
    return ticket;
  }

  // Loop lock held.
  void start_fetch(pa_context* ctx) {
    fetching_ = true;
    again_ = false;
    fetch_ticket_ = requested_;
    incoming_ = PulseSources{};
    incoming_error_.reset();
    parts_left_ = 2;
    if (pa_operation* op = pa_context_get_server_info(ctx, &SourceWatch::on_server, this)) {
      pa_operation_unref(op);
    } else {
      part_done(ctx, pa_strerror(pa_context_errno(ctx)));
    }
    if (pa_operation* op = pa_context_get_source_info_list(ctx, &SourceWatch::on_source, this)) {
      pa_operation_unref(op);
    } else {
      part_done(ctx, pa_strerror(pa_context_errno(ctx)));
    }
  }

  // Loop lock held: one of the two parts of a fetch is in.
  void part_done(pa_context* ctx, std::optional<std::string> error) {
    if (error && !incoming_error_) incoming_error_ = std::move(error);
    if (--parts_left_ > 0) return;
    fetching_ = false;
    if (incoming_error_) {
      current_ = Err(*incoming_error_);
    } else {
      current_ = incoming_;
    }
    published_.store(fetch_ticket_);
    signal_.notify();
    if (again_) start_fetch(ctx);
  }

  static void on_event(pa_context* ctx, pa_subscription_event_type_t, std::uint32_t, void* self) {
    static_cast<SourceWatch*>(self)->request_fetch(ctx);
  }

  static void on_server(pa_context* ctx, const pa_server_info* info, void* self_ptr) {
    auto* self = static_cast<SourceWatch*>(self_ptr);
    // Without it the first source that is not a monitor is the default.
    if (info != nullptr && info->default_source_name != nullptr) {
      self->incoming_.default_source = info->default_source_name;
    }
    self->part_done(ctx, std::nullopt);
  }

  static void on_source(pa_context* ctx, const pa_source_info* info, int eol, void* self_ptr) {
    auto* self = static_cast<SourceWatch*>(self_ptr);
    if (eol != 0) {
      self->part_done(ctx, eol < 0 ? std::optional<std::string>(pa_strerror(pa_context_errno(ctx)))
                                   : std::nullopt);
      return;
    }
    PulseSource e;
    e.name = info->name != nullptr ? info->name : "";
    if (info->description != nullptr) e.description = info->description;
    e.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    e.rate = info->sample_spec.rate;
    e.channels = info->sample_spec.channels;
    self->incoming_.sources.push_back(std::move(e));
  }

  std::chrono::milliseconds timeout_;
  // One caller at a time; guards the loop, the connection and the first ticket.
  std::mutex mutex_;
  std::shared_ptr<Loop> loop_;
  std::uint64_t first_ticket_ = 0;
  Signal signal_;
  // Under the loop lock.
  bool fetching_ = false;
  bool again_ = false;
  int parts_left_ = 0;
  std::uint64_t requested_ = 0;
  std::uint64_t fetch_ticket_ = 0;
  PulseSources incoming_;
  std::optional<std::string> incoming_error_;
  Result<PulseSources> current_ = Err("no answer from the sound server yet");
  // The last request answered in `current_`.
  std::atomic<std::uint64_t> published_{0};
  // Last, so closed first: no callback runs on the members after it.
  std::unique_ptr<Connection> conn_;
};

PulseHost::PulseHost(std::chrono::milliseconds timeout)
    : timeout_(timeout), sources_(std::make_unique<SourceWatch>(timeout)) {}

PulseHost::~PulseHost() = default;

Result<std::vector<std::shared_ptr<Device>>> PulseHost::input_devices() {
  auto found = sources_->cached();
  if (!found) return std::move(found).take_error();
  std::vector<std::shared_ptr<Device>> out;
  for (auto& s : found->sources) {
    if (!s.monitor) out.push_back(std::make_shared<PulseDevice>(std::move(s), timeout_));
  }
  return out;
}

std::shared_ptr<Device> PulseHost::default_input_device() {
  // A capture is about to open it: what the server has now, not what it
  // last reported.
  auto found = sources_->fresh();
  if (!found) {
    log::debug("app_lib::audio", "PulseAudio unavailable: {}", found.error());
    return nullptr;
  }
  auto chosen = pick_default_source(found->sources, found->default_source);
  if (!chosen) return nullptr;
  return std::make_shared<PulseDevice>(found->sources[*chosen], timeout_);
}

}  // namespace qv::audio
