// Context prefetch: while the user speaks, the service is told about the
// recording (context begin, awaited by the starts), then gets a snapshot of
// the context around the cursor (context complete), and, when the
// foreground window can be named, its memory of that window's document is
// looked up and refreshed. Every request carries the recording's workflow
// id. In mock-service mode all four are answered here without a request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/client.h"
#include "core/json.h"
#include "state/app.h"

namespace qv::workflow {

// The client copy a context call is sent on, and whether the mock-service
// switch answers instead.
struct ContextClient {
  backend::BackendClient client;
  bool mock_backend = false;
};

backend::BackendResult<ordered_json> post_context_begin(const ContextClient& c,
                                                        const std::string& recording_mode,
                                                        std::optional<std::uint64_t> profile_id,
                                                        const std::string& workflow_id);
backend::BackendResult<ordered_json> post_context_complete(const ContextClient& c,
                                                           const std::string& recording_mode,
                                                           std::optional<std::uint64_t> profile_id,
                                                           const json& raw_context,
                                                           const std::string& workflow_id);
backend::BackendResult<ordered_json> post_document_memory_lookup(const ContextClient& c,
                                                                 const json& raw_context,
                                                                 const std::string& workflow_id);
backend::BackendResult<ordered_json> post_document_memory_refresh(const ContextClient& c,
                                                                  const json& document_scan,
                                                                  const json& raw_context,
                                                                  const std::string& workflow_id);

// Where the snapshot and the document scan come from (tests script them;
// empty members restore the desktop's own).
struct ContextSources {
  std::function<ordered_json(const std::optional<std::string>& mode, const std::string& version)>
      snapshot;
  std::function<ordered_json()> document_scan;
};
void set_context_sources(ContextSources sources);

// Starts `run_context_prefetch` as a task and returns at once.
void spawn_context_prefetch(state::App& app, const std::string& workflow_id,
                            const std::string& recording_mode,
                            std::optional<std::uint64_t> profile_id,
                            std::optional<std::uint64_t> target_window_handle);
void run_context_prefetch(state::App& app, const std::string& workflow_id,
                          const std::string& recording_mode,
                          std::optional<std::uint64_t> profile_id,
                          std::optional<std::uint64_t> target_window_handle);
void run_document_memory_task(state::App& app, const ContextClient& c,
                              const std::string& workflow_id, const std::string& window_key,
                              const json& raw_context);
// A success forgets the key; a failure marks it failed now.
void track_document_memory_refresh(state::AppState& state, const std::string& window_key,
                                   bool succeeded);

// "process|title" of the snapshot's foreground window: the process name
// trimmed and lower-cased, the title trimmed and stripped of leading "*"
// (an unsaved-document mark); none when both halves are empty.
std::optional<std::string> window_key(const json& snapshot);
// The first `n` characters with every line feed written as "\n".
std::string log_excerpt(std::string_view text, std::size_t n);
// The "Context snapshot summary | …" log line.
std::string context_snapshot_summary(const std::string& workflow_id,
                                     std::optional<std::uint64_t> target_window_handle,
                                     const json& snapshot);
// The "Document scan summary | …" log line.
std::string document_scan_summary(const std::string& workflow_id, const json& scan);

}  // namespace qv::workflow
