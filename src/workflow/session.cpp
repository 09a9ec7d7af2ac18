/*
 * Guards the single recording slot and the generation counter. reserve_session fills an empty slot
 * as Starting and draws the next generation, and mark_session_running opens it to stops.
 * claim_session or claim_session_of move it to Stopping, release_claim returns it to Running, and
 * remove_session empties it. Each function holds the slot's lock once; generation_current reads
 * recording_generation with a plain load, and give_back_generation restores the value saved at
 * reservation.
 */
#include "workflow/session.h"

#include "state/app_state.h"

namespace qv::workflow {

bool recording_active(state::AppState& state) {
  auto slot = state.recording_session.lock();
  // A poisoned lock counts as no session.
  return !slot.poisoned() && slot->session.has_value();
}

Result<bool> session_present(state::AppState& state) {
  auto slot = state.recording_session.lock_or("lock");
  if (!slot) return std::move(slot).take_error();
  return (*slot)->session.has_value();
}

Result<std::uint64_t> reserve_session(state::AppState& state, RecordingSession session) {
  auto slot = state.recording_session.lock_or("lock");
  if (!slot) return std::move(slot).take_error();
  auto& s = **slot;
  if (s.session) return Err(kAlreadyActive);
  s.session = std::move(session);
  s.phase = SessionPhase::Starting;
  // Saved before being overwritten, so a failed start can restore it.
  s.previous_generation = state.recording_generation.load();
  // drawn only increases, so a generation is never reused. Example: drawn 2 and current 2; a
  // reserve draws 3 with previous 2; giving it back makes 2 current, and the next reserve draws 4.
  s.generation = ++s.drawn;
  state.recording_generation = s.generation;
  return s.generation;
}

namespace {

bool holds(const SessionSlot& s, const std::string& workflow_id) {
  return s.session && s.session->workflow_id == workflow_id;
}

}  // namespace

void mark_session_running(state::AppState& state, const std::string& workflow_id) {
  auto slot = state.recording_session.lock();
  // A call with another workflow id is a no-op, so a stale start cannot mark a newer session
  // running.
  if (holds(*slot, workflow_id)) slot->phase = SessionPhase::Running;
}

void remove_session(state::AppState& state, const std::string& workflow_id) {
  auto slot = state.recording_session.lock();
  if (holds(*slot, workflow_id)) slot->session.reset();
}

Result<Claim> claim_session(state::AppState& state) {
  auto slot = state.recording_session.lock_or("lock");
  if (!slot) return std::move(slot).take_error();
  auto& s = **slot;
  Claim claim;
  // An empty slot still yields a claim, with no session and the current generation.
  if (!s.session) {
    claim.generation = state.recording_generation.load();
    return claim;
  }
  // A session still starting or already stopping keeps its phase.
  if (s.phase == SessionPhase::Starting) return Err(kStillStarting);
  if (s.phase == SessionPhase::Stopping) return Err(kAlreadyStopping);
  s.phase = SessionPhase::Stopping;
  claim.session = s.session;
  claim.generation = s.generation;
  return claim;
}

std::optional<Claim> claim_session_of(state::AppState& state, const std::string& workflow_id) {
  auto slot = state.recording_session.lock();
  if (slot.poisoned()) return std::nullopt;
  auto& s = *slot;
  // A starting or stopping session, or another workflow's, yields none and changes nothing.
  if (!holds(s, workflow_id) || s.phase != SessionPhase::Running) return std::nullopt;
  s.phase = SessionPhase::Stopping;
  return Claim{s.session, s.generation};
}

void release_claim(state::AppState& state, const std::string& workflow_id) {
  auto slot = state.recording_session.lock();
  // Only a stopping session of this workflow returns to running.
  if (holds(*slot, workflow_id) && slot->phase == SessionPhase::Stopping) {
    slot->phase = SessionPhase::Running;
  }
}

bool generation_current(state::AppState& state, std::uint64_t generation) {
  // Also true again after a newer start gave its generation back.
  return state.recording_generation.load() == generation;
}

std::optional<std::uint64_t> give_back_generation(state::AppState& state,
                                                  const std::string& workflow_id) {
  auto slot = state.recording_session.lock();
  if (!holds(*slot, workflow_id)) return std::nullopt;
  // No start can draw meanwhile: the slot is still taken.
  state.recording_generation = slot->previous_generation;
  return slot->previous_generation;
}

}  // namespace qv::workflow
