// The maximum-duration timer: every recording start arms one with the
// recording's workflow id; when it expires and that recording still runs,
// it is stopped as a trigger would stop it. All timers are served by one
// thread that waits on a condition variable, so a timer can be cancelled
// and none is left sleeping at exit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "state/app.h"

namespace qv::workflow {

// The stored maximum length, corrected (600 by default, 30..600).
std::uint64_t read_recording_max_seconds(state::App& app);

// Arms the timer; no workflow id or 0 seconds arms nothing. Never fails: a
// timer thread that cannot start means no timer for this recording.
void spawn_max_duration_timer(state::App& app, const std::optional<std::string>& workflow_id,
                              std::uint64_t seconds);
// Forgets the timer of a recording that ended.
void cancel_max_duration_timer(const std::string& workflow_id);
// The expiry: stops the recording when the slot still holds a running
// session of this workflow id, claimed under the slot's lock.
void max_duration_stop(state::App& app, const std::string& workflow_id);

// Cancels every timer and ends the timer thread (at exit).
void stop_max_duration_timers();
// Timers armed and not yet expired or cancelled.
std::size_t armed_max_duration_timers();
// Tests: moves the timers' clock forward instead of waiting.
void advance_max_duration_clock(std::chrono::milliseconds by);

}  // namespace qv::workflow
