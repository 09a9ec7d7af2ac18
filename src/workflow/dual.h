// The dual recording workflow: records without a profile at the start and
// pastes nothing at the end; the recording is uploaded, written to the
// history, and the service's answer goes back to the caller only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "state/app.h"
#include "workflow/session.h"

namespace qv::workflow {

// The answer of `stop_recording_workflow`, members in this order.
struct RecordingStopResult {
  std::optional<std::string> recording_id;
  std::uint64_t bytes = 0;
  double duration_secs = 0;
  std::optional<ordered_json> backend_response;  // none: upload skipped
  bool mock = false;
};
ordered_json to_json(const RecordingStopResult& result);

// The recording id (always none).
Result<std::optional<std::string>> start_recording_workflow(state::App& app);
Result<RecordingStopResult> stop_recording_workflow(state::App& app,
                                                    std::optional<std::uint64_t> profile_id);
// The stop of a session already claimed (or of an empty slot).
Result<RecordingStopResult> run_dual_stop(state::App& app, state::AppState& state,
                                          const Claim& claim,
                                          std::optional<std::uint64_t> profile_id);

}  // namespace qv::workflow
