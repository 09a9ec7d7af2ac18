// The recording state shown by the interface (header chip and badge). A
// display value only: no workflow decides on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace qv::state {
class App;
}

namespace qv::workflow {

enum class RecordingState : std::uint8_t { Idle = 0, Recording = 1, Processing = 2, Error = 3 };

// "idle", "recording", "processing", "error".
const char* recording_state_name(RecordingState state);
// The command's mapping: "recording", "processing", "error" (exact case);
// every other text is idle.
RecordingState recording_state_from_command(const std::string& value);

// Milliseconds since the Unix epoch of a time since the epoch (truncated);
// an error "clock" before the epoch.
Result<std::uint64_t> epoch_ms(std::chrono::system_clock::duration since_epoch);
Result<std::uint64_t> epoch_ms_now();

// The `RecordingEvent` payload: {"state", "timestamp_ms"}, in that order.
json recording_event(RecordingState state, std::uint64_t timestamp_ms);

// Stores the state, then announces it to every window, the badge and the
// main window. The only writer of the state.
Result<void> set_recording_state(state::App& app, RecordingState value);
// The same, only when `still_current` holds, asked under the state's lock
// (a stop whose recording was followed by a newer one leaves the newer
// one's state alone). Skipping is a success without an event.
Result<void> set_recording_state_if(state::App& app, RecordingState value,
                                    const std::function<bool()>& still_current);
// The current state with the time of the query.
Result<json> get_recording_state(state::App& app);

}  // namespace qv::workflow
