// The recording session slot: at most one recording of either kind. The
// slot has one owner at a time: a start reserves it in one hold of its lock,
// a stop claims the session in one hold, and a claimed session leaves the
// slot as soon as its capture has stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "workflow/recording_state.h"

namespace qv::state {
struct AppState;
}

namespace qv::workflow {

struct RecordingSession {
  std::optional<std::uint64_t> profile_id;
  std::optional<std::uint64_t> target_window_handle;
  std::string mode;  // "voice" or "dual"
  std::optional<std::string> recording_id;
  std::string workflow_id;
  std::optional<std::string> frontmost_app_id;
};

enum class SessionPhase {
  Starting,  // the start has not finished: a stop leaves it alone
  Running,
  Stopping,  // claimed by a stop
};

struct SessionSlot {
  std::optional<RecordingSession> session;
  SessionPhase phase = SessionPhase::Starting;
  // The generation the session's start drew, and the one that was current
  // before it (current again should that start fail).
  std::uint64_t generation = 0;
  std::uint64_t previous_generation = 0;
  // The last generation drawn: each start draws a new one.
  std::uint64_t drawn = 0;
};

// The final LED and state of a stop that a newer start overtook: they are
// applied should that start fail.
struct DeferredEnding {
  std::uint64_t generation = 0;
  bool led_off = false;
  std::optional<RecordingState> state;
};

inline constexpr const char* kAlreadyActive = "recording already active";
inline constexpr const char* kStillStarting = "recording still starting";
inline constexpr const char* kAlreadyStopping = "recording already stopping";

// Whether the slot holds a session; a poisoned lock counts as no.
bool recording_active(state::AppState& state);
// Whether the slot holds a session ("lock" when poisoned).
Result<bool> session_present(state::AppState& state);

// Stores the session in an empty slot, as starting, and draws a new
// generation, current from then on; "recording already active" when the
// slot is taken.
Result<std::uint64_t> reserve_session(state::AppState& state, RecordingSession session);
// The start finished: stops may claim the session now.
void mark_session_running(state::AppState& state, const std::string& workflow_id);
// Empties the slot when it still holds this recording.
void remove_session(state::AppState& state, const std::string& workflow_id);

// What a stop works on: the claimed session, or none when the slot was
// empty (a bare capture may still be running), with the generation current
// at the claim.
struct Claim {
  std::optional<RecordingSession> session;
  std::uint64_t generation = 0;
};
// Claims the session for a stop: "recording still starting", "recording
// already stopping" or "lock" leave everything as it was.
Result<Claim> claim_session(state::AppState& state);
// The timer's claim: only a running session of this workflow id.
std::optional<Claim> claim_session_of(state::AppState& state, const std::string& workflow_id);
// Gives a claimed session back (its stop could not begin).
void release_claim(state::AppState& state, const std::string& workflow_id);

// True while no session newer than `generation` has started, a start that
// failed not counting.
bool generation_current(state::AppState& state, std::uint64_t generation);
// A start that failed gives its generation back while its session is still
// in the slot: the one before it is current again, returned (none when the
// slot holds another recording).
std::optional<std::uint64_t> give_back_generation(state::AppState& state,
                                                  const std::string& workflow_id);

}  // namespace qv::workflow
