/*
 * Runs one timed recording cycle and records how it ended. start_self_test spawns self_test_task
 * on the global task runner. The task calls run_cycle, which starts the dual or voice workflow,
 * sleeps for the configured time, stops the workflow and turns the outcome into one prefixed line.
 * That line is written to the result file, and exit 0 is requested whether the cycle succeeded or
 * not.
 */
#include "app/self_test.h"

#include <chrono>
#include <thread>

#include "core/env.h"
#include "core/private_file.h"
#include "core/tasks.h"
#include "core/text.h"
#include "workflow/dispatch.h"
#include "workflow/dual.h"
#include "workflow/voice.h"

namespace qv::app {

namespace {

constexpr std::uint64_t kDefaultRecordMs = 800;

std::string run_cycle(state::App& app) {
  const std::uint64_t record_ms = self_test_record_ms(env_raw("QUILLOVOX_SELF_TEST_RECORD_MS"));
  const bool dual = self_test_dual_mode(env_raw("QUILLOVOX_SELF_TEST_MODE"));
  // The same sleep serves both modes, so the recording length is exactly record_ms before the stop
  // is issued.
  auto wait = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(record_ms)); };
  if (dual) {
    if (auto r = workflow::start_recording_workflow(app); !r) return "start_error:" + r.error();
    wait();
    auto profile_id = env_number("QUILLOVOX_SELF_TEST_PROFILE_ID");
    // An explicit QUILLOVOX_SELF_TEST_PROFILE_ID takes precedence over the dual profile id read
    // through the workflow.
    if (!profile_id) profile_id = workflow::read_dual_profile_id(app);
    auto stopped = workflow::stop_recording_workflow(app, profile_id);
    if (!stopped) return "stop_error:" + stopped.error();
    return "ok:" + dump(workflow::to_json(*stopped));
  }
  if (auto r = workflow::voice_transcription_start(app, std::nullopt); !r) {
    return "start_error:" + r.error();
  }
  wait();
  auto stopped = workflow::stop_voice_transcription(app);
  if (!stopped) return "stop_error:" + stopped.error();
  return "ok:" + dump(*stopped);
}

}  // namespace

std::uint64_t self_test_record_ms(const std::optional<std::string>& value) {
  if (!value) return kDefaultRecordMs;
  auto n = parse_u64(trim_view(*value));
  // Any value parse_u64 rejects falls back to the 800 ms default rather than failing.
  return n ? static_cast<std::uint64_t>(*n) : kDefaultRecordMs;
}

bool self_test_dual_mode(const std::optional<std::string>& value) {
  return value && to_lower_ascii(trim_view(*value)) == "dual";
}

void self_test_task(state::App& app, const std::optional<std::string>& out_path) {
  const std::string result = run_cycle(app);
  // A result that cannot be written is lost; the process exits all the same.
  (void)replace_private_file(out_path.value_or(kSelfTestDefaultOut), result);
  app.shell().request_exit(0);
}

void start_self_test(state::App& app, std::optional<std::string> out_path) {
  // The task keeps a reference to app, so the App must outlive it; out_path is moved into the
  // lambda.
  TaskRunner::global().spawn(
      [&app, out_path = std::move(out_path)] { self_test_task(app, out_path); });
}

}  // namespace qv::app
