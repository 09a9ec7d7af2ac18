/*
 * Gathers on-screen context for a recording workflow in the background and reports it to the
 * backend's transcription-context endpoints. run_context_prefetch takes a context snapshot, posts
 * it to the complete endpoint and, when the snapshot names a foreground window, starts
 * run_document_memory_task. That task looks up document memory for the window and, for a missing
 * or unsupported status, scans the document and posts a refresh. Capture goes through the
 * functions stored by set_context_sources under one mutex, or the platform capture when none is
 * set. Per-window refresh bookkeeping lives in the app state's document memory cache, locked for
 * each access.
 */
#include "workflow/context_prefetch.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>

#include "core/log.h"
#include "core/panic.h"
#include "core/tasks.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/context_capture.h"
#include "workflow/document_memory.h"

namespace qv::workflow {

namespace {

// Guards g_sources; readers copy the function out and call it after the lock is released, so a
// slow capture never blocks set_context_sources.
std::mutex g_sources_mutex;
ContextSources g_sources;

ordered_json take_snapshot(const std::optional<std::string>& mode, const std::string& version) {
  std::function<ordered_json(const std::optional<std::string>&, const std::string&)> f;
  {
    std::lock_guard lock(g_sources_mutex);
    f = g_sources.snapshot;
  }
  // An empty stored function falls back to the platform capture.
  return f ? f(mode, version) : platform::capture_context_snapshot(mode, version);
}

ordered_json take_document_scan() {
  std::function<ordered_json()> f;
  {
    std::lock_guard lock(g_sources_mutex);
    f = g_sources.document_scan;
  }
  return f ? f() : platform::capture_document_scan();
}

backend::BackendResult<ordered_json> post_context(const ContextClient& c, const char* path,
                                                  const json& body, const std::string& workflow_id,
                                                  const ordered_json& mock_answer) {
  // In mock mode no request is made and the caller's canned answer is returned: an empty object
  // for begin and complete, {"status":"unsupported"} for the document memory calls.
  if (c.mock_backend) return mock_answer;
  backend::BackendRequest request;
  request.method = "POST";
  request.path = path;
  request.headers = backend::backend_headers_with_workflow(c.client, workflow_id);
  request.body = backend::JsonBody{dump(body)};
  auto sent = backend::send_backend_request(c.client, std::move(request));
  // A send failure is passed on as the backend error; otherwise the answer body is read as JSON.
  if (!sent) return sent.error();
  return backend::read_json_answer(*sent, std::nullopt);
}

ordered_json unsupported_answer() {
  return ordered_json{{"status", "unsupported"}};
}

// The member of an object, or null.
const json& member(const json& obj, const char* key) {
  // Returned by reference for non-objects and missing keys, so lookups can be chained, as in
  // member(member(s, "a"), "b"), without checking each level.
  static const json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

std::string text_or(const json& v, const char* fallback) {
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

std::uint64_t count_or_zero(const json& v) {
  // Anything is_non_negative_integer rejects, including a missing member, counts as 0 in the
  // summaries.
  return is_non_negative_integer(v) ? v.get<std::uint64_t>() : 0;
}

bool flag_or_false(const json& v) {
  return v.is_boolean() && v.get<bool>();
}

bool is_continuation(unsigned char c) {
  // UTF-8 continuation bytes have the form 10xxxxxx; counting only the other bytes counts
  // characters, so "é" (two bytes) counts as one.
  return (c & 0xC0) == 0x80;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += is_continuation(c) ? 0 : 1;
  return n;
}

std::string escape_line_feeds(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The last `n` characters.
std::string_view char_suffix(std::string_view s, std::size_t n) {
  // Walks back from the end until n lead bytes are passed; for "héllo" and n = 3 it stops at the
  // first "l" and returns "llo". A shorter text comes back whole.
  std::size_t i = s.size();
  std::size_t taken = 0;
  while (i > 0 && taken < n) {
    --i;
    if (!is_continuation(static_cast<unsigned char>(s[i]))) ++taken;
  }
  return s.substr(i);
}

std::size_t char_length_of(const json& v) {
  return v.is_string() ? char_count(v.get_ref<const std::string&>()) : 0;
}

json to_raw_context(const ordered_json& snapshot) {
  // Turns the capture's ordered JSON into plain json; if that conversion throws, the context
  // becomes a bare {"available": false} so the workflow carries on.
  try {
    return json(snapshot);
  } catch (const std::exception&) {
    return json{{"available", false}};
  }
}

}  // namespace

// Announces a recording to the begin endpoint with its mode and optional profile; in mock mode the
// answer is an empty object.
backend::BackendResult<ordered_json> post_context_begin(const ContextClient& c,
                                                        const std::string& recording_mode,
                                                        std::optional<std::uint64_t> profile_id,
                                                        const std::string& workflow_id) {
  json body{{"profile_id", optional_json(profile_id)}, {"recording_mode", recording_mode}};
  return post_context(c, "/transcriptions/context/begin", body, workflow_id,
                      ordered_json::object());
}

backend::BackendResult<ordered_json> post_context_complete(const ContextClient& c,
                                                           const std::string& recording_mode,
                                                           std::optional<std::uint64_t> profile_id,
                                                           const json& raw_context,
                                                           const std::string& workflow_id) {
  json body{{"profile_id", optional_json(profile_id)},
            {"raw_context", raw_context},
            {"recording_mode", recording_mode}};
  return post_context(c, "/transcriptions/context/complete", body, workflow_id,
                      ordered_json::object());
}

backend::BackendResult<ordered_json> post_document_memory_lookup(const ContextClient& c,
                                                                 const json& raw_context,
                                                                 const std::string& workflow_id) {
  // Lookup and refresh answer the unsupported status in mock mode, which run_document_memory_task
  // treats as needing a refresh.
  return post_context(c, "/transcriptions/context/document-memory/lookup",
                      json{{"raw_context", raw_context}}, workflow_id, unsupported_answer());
}

backend::BackendResult<ordered_json> post_document_memory_refresh(const ContextClient& c,
                                                                  const json& document_scan,
                                                                  const json& raw_context,
                                                                  const std::string& workflow_id) {
  return post_context(c, "/transcriptions/context/document-memory/refresh",
                      json{{"document_scan", document_scan}, {"raw_context", raw_context}},
                      workflow_id, unsupported_answer());
}

void set_context_sources(ContextSources sources) {
  std::lock_guard lock(g_sources_mutex);
  g_sources = std::move(sources);
}

// Builds the per-window cache key from the lower-cased, trimmed process name and the trimmed title
// with leading asterisks removed. For processName " Code.EXE " and title "*notes.txt" the key is
// "code.exe|notes.txt"; when both parts are empty there is no key.
std::optional<std::string> window_key(const json& snapshot) {
  const json& window = member(snapshot, "foregroundWindow");
  std::string process = to_lower_ascii(trim(text_or(member(window, "processName"), "")));
  std::string title = trim(text_or(member(window, "title"), ""));
  std::string_view t = title;
  while (!t.empty() && t.front() == '*') t.remove_prefix(1);
  // Trimmed again because spaces may follow the stripped asterisks, as in "* draft".
  title = trim(t);
  if (process.empty() && title.empty()) return std::nullopt;
  return process + "|" + title;
}

// Keeps the first n characters: the loop stops at the lead byte of character n + 1, so a
// multi-byte character is never cut. Line feeds are escaped afterwards, so each one adds a
// character to the result.
std::string log_excerpt(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t taken = 0;
  while (i < text.size()) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) {
      if (taken == n) break;
      ++taken;
    }
    ++i;
  }
  return escape_line_feeds(text.substr(0, i));
}

std::string context_snapshot_summary(const std::string& workflow_id,
                                     std::optional<std::uint64_t> target_window_handle,
                                     const json& snapshot) {
  const json& tc = member(member(snapshot, "uiAutomation"), "textContext");
  const json& inspection = member(snapshot, "inspection");
  const json& before = member(tc, "beforeText");
  const json& after = member(tc, "afterText");
  // The summary shows the last 80 characters of beforeText and the first 80 of afterText, each
  // with line feeds escaped so the summary stays on one log line.
  std::string before_tail =
      before.is_string() ? escape_line_feeds(char_suffix(before.get_ref<const std::string&>(), 80))
                         : std::string();
  std::string after_head =
      after.is_string() ? log_excerpt(after.get_ref<const std::string&>(), 80) : std::string();
  // Missing text members print as "-", missing counts and a missing target window handle as 0, and
  // missing flags as false, so the line keeps its shape for any snapshot.
  return fmt::format(
      "Context snapshot summary | workflow_id={} | target_hwnd={} | focus_class={} | "
      "text_source={} | selection_source={} | caret_start={} | caret_end={} | window_start={} | "
      "window_end={} | before_len={} | selected_len={} | after_len={} | before_tail={} | "
      "after_head={} | native_available={} | ui_automation_score={}",
      workflow_id, target_window_handle.value_or(0),
      text_or(member(member(snapshot, "focusedControl"), "className"), "-"),
      text_or(member(tc, "source"), "-"), text_or(member(tc, "selectionSource"), "-"),
      count_or_zero(member(tc, "caretStart")), count_or_zero(member(tc, "caretEnd")),
      count_or_zero(member(tc, "windowStart")), count_or_zero(member(tc, "windowEnd")),
      char_length_of(before), char_length_of(member(tc, "selectedText")), char_length_of(after),
      before_tail, after_head, flag_or_false(member(inspection, "nativeTextContextAvailable")),
      count_or_zero(member(inspection, "uiAutomationScore")));
}

std::string document_scan_summary(const std::string& workflow_id, const json& scan) {
  const json& window = member(scan, "foregroundWindow");
  const json& text = member(scan, "text");
  return fmt::format(
      "Document scan summary | workflow_id={} | available={} | source={} | char_count={} | "
      "truncated={} | title={} | process={} | excerpt={}",
      workflow_id, flag_or_false(member(scan, "available")), text_or(member(scan, "source"), "-"),
      count_or_zero(member(scan, "charCount")), flag_or_false(member(scan, "truncated")),
      text_or(member(window, "title"), "-"), text_or(member(window, "processName"), "-"),
      text.is_string() ? log_excerpt(text.get_ref<const std::string&>(), 160) : std::string());
}

void spawn_context_prefetch(state::App& app, const std::string& workflow_id,
                            const std::string& recording_mode,
                            std::optional<std::uint64_t> profile_id,
                            std::optional<std::uint64_t> target_window_handle) {
  // The strings and ids are copied into the task because it outlives this call; app is captured by
  // reference, so it must outlive the task.
  TaskRunner::global().spawn([&app, workflow_id, recording_mode, profile_id, target_window_handle] {
    run_context_prefetch(app, workflow_id, recording_mode, profile_id, target_window_handle);
  });
}

void run_context_prefetch(state::App& app, const std::string& workflow_id,
                          const std::string& recording_mode,
                          std::optional<std::uint64_t> profile_id,
                          std::optional<std::uint64_t> target_window_handle) {
  auto st = app.state();
  // Without app state there is nothing to report, so the prefetch ends silently.
  if (!st) return;
  ContextClient c;
  c.mock_backend = st->mock_backend;
  {
    auto guard = st->backend.lock();
    // A poisoned backend lock ends the prefetch before any capture; otherwise the client is copied
    // out so the lock is released before any request.
    if (guard.poisoned()) {
      log::warn(log::kCommandsTarget, "Context prefetch skipped: backend lock poisoned");
      return;
    }
    c.client = *guard;
  }

  ordered_json snapshot;
  try {
    snapshot = take_snapshot(recording_mode, st->app_version);
  } catch (...) {
    log::warn(log::kCommandsTarget, "Context snapshot capture failed for workflow_id={}: {}",
              workflow_id, panic_message(std::current_exception()));
    // When capture with the app version throws, it is tried once more with "unknown" as the
    // version.
    snapshot = take_snapshot(recording_mode, "unknown");
  }
  json raw_context = to_raw_context(snapshot);
  log::info(log::kCommandsTarget, "{}",
            context_snapshot_summary(workflow_id, target_window_handle, raw_context));

  // A failed complete post is only logged; the document memory step still runs.
  if (auto r = post_context_complete(c, recording_mode, profile_id, raw_context, workflow_id); !r) {
    log::warn(log::kCommandsTarget, "Context prefetch complete failed for workflow_id={}: {}",
              workflow_id, backend::backend_error_display(r.error()));
  }

  auto key = window_key(raw_context);
  // Without a window key there is no cache entry to track, so the document memory step is skipped.
  if (!key) return;
  // The client, key and context are copied into a second task, so the document memory work runs
  // apart from this prefetch.
  TaskRunner::global().spawn([&app, c, workflow_id, key = *key, raw_context] {
    run_document_memory_task(app, c, workflow_id, key, raw_context);
  });
}

void track_document_memory_refresh(state::AppState& state, const std::string& window_key,
                                   bool succeeded) {
  // A poisoned cache lock drops the outcome silently.
  auto cache = state.document_memory_cache.lock();
  if (cache.poisoned()) return;
  track_document_refresh(*cache, window_key, succeeded, now_ms());
}

void run_document_memory_task(state::App& app, const ContextClient& c,
                              const std::string& workflow_id, const std::string& window_key,
                              const json& raw_context) {
  auto st = app.state();
  if (!st) return;
  auto lookup = post_document_memory_lookup(c, raw_context, workflow_id);
  if (!lookup) {
    log::warn(log::kCommandsTarget, "Document memory lookup failed for workflow_id={}: {}",
              workflow_id, backend::backend_error_display(lookup.error()));
    return;
  }
  // A status that isn't a string reads as "-" and so stops below without recording anything.
  const std::string status = text_or(member(json(*lookup), "status"), "-");
  log::info(log::kCommandsTarget,
            "Document memory lookup completed | workflow_id={} | status={} | window_key={}",
            workflow_id, status, window_key);
  // A ready status records a successful refresh for the window without scanning.
  if (status == "ready") {
    track_document_memory_refresh(*st, window_key, true);
    return;
  }
  // Any status other than ready, missing or unsupported ends the task with nothing recorded.
  if (status != "missing" && status != "unsupported") return;

  {
    auto cache = st->document_memory_cache.lock();
    // reserve_document_refresh can refuse the window at this time, which ends the task; with a
    // poisoned lock the refresh goes ahead without a reservation.
    if (!cache.poisoned() && !reserve_document_refresh(*cache, window_key, now_ms())) return;
  }

  ordered_json scan;
  try {
    scan = take_document_scan();
  } catch (...) {
    log::warn(log::kCommandsTarget, "Document scan capture failed for workflow_id={}: {}",
              workflow_id, panic_message(std::current_exception()));
    // From here on every exit records an outcome for the window, a failure unless the refresh
    // answers ready.
    track_document_memory_refresh(*st, window_key, false);
    return;
  }
  json scan_value = to_raw_context(scan);
  log::info(log::kCommandsTarget, "{}", document_scan_summary(workflow_id, scan_value));
  const json& text = member(scan_value, "text");
  // A scan is sent only when available is true and text is a string that isn't blank after
  // trimming.
  if (!flag_or_false(member(scan_value, "available")) || !text.is_string() ||
      trim_view(text.get_ref<const std::string&>()).empty()) {
    track_document_memory_refresh(*st, window_key, false);
    return;
  }

  auto refresh = post_document_memory_refresh(c, scan_value, raw_context, workflow_id);
  if (!refresh) {
    log::warn(log::kCommandsTarget, "Document memory refresh failed for workflow_id={}: {}",
              workflow_id, backend::backend_error_display(refresh.error()));
    track_document_memory_refresh(*st, window_key, false);
    return;
  }
  json answer(*refresh);
  const std::string refreshed = text_or(member(answer, "status"), "-");
  const bool cache_hit = flag_or_false(member(answer, "cache_hit"));
  // cache_hit is only logged; success depends on the refresh status alone.
  track_document_memory_refresh(*st, window_key, refreshed == "ready");
  log::info(log::kCommandsTarget,
            "Document memory refresh completed | workflow_id={} | status={} | cache_hit={}",
            workflow_id, refreshed, cache_hit);
}

}  // namespace qv::workflow
