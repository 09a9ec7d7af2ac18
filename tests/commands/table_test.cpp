/*
 * Tests CommandTable, which holds, for each command name, a mode (Sync or Async), a body and, when
 * given, a runner. dispatch looks a name up, runs its body for a state::App and hands the
 * resulting Answer to a callback. The Fixture builds an App over a FakeShell, plus a TaskRunner
 * and a table on that runner, and its call() blocks until the answer arrives. The tests check that
 * the registered table matches the interface contract, that duplicate or empty registrations
 * panic, and that unknown names are refused. They also cover the threads bodies run on, the call
 * order kept by a runner, and how panics become error answers.
 */
#include "commands/table.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <numeric>
#include <thread>

#include "app/commands.h"
#include "core/panic.h"
#include "core/serial_lane.h"
#include "state/app.h"
#include "support/fake_shell.h"

namespace qv::commands {
namespace {

// Members are built in declaration order, so shell must come before app and tasks before table,
// since each is passed to the next.
struct Fixture {
  test::FakeShell shell;
  state::App app{shell, storage::RuntimeStoragePaths{}, state::build_app_context()};
  TaskRunner tasks;
  CommandTable table{tasks};

  // Dispatches and waits for the one answer.
  std::optional<Answer> call(const std::string& name, json payload = json::object()) {
    // The promise and counter are shared, so they outlive this frame if the callback runs on
    // another thread. Only the first answer sets the promise, because a second set_value would
    // throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    auto count = std::make_shared<std::atomic<int>>(0);
    bool found =
        table.dispatch(app, name, Payload{std::move(payload), false}, [promise, count](Answer a) {
          if (count->fetch_add(1) == 0) promise->set_value(std::move(a));
        });
    // dispatch returns false without calling the callback for a name it does not know. Returning
    // here avoids waiting forever on the future.
    if (!found) return std::nullopt;
    auto answer = future.get();
    EXPECT_EQ(count->load(), 1) << "answered more than once: " << name;
    return answer;
  }
};

// The interface's commands with their modes, in the order the interface
// contract lists them.
const std::vector<std::pair<std::string, Mode>>& contract() {
  using enum Mode;
  // Built once on first use and returned by reference to every caller.
  static const std::vector<std::pair<std::string, Mode>> rows = {
      {"configure_speechmike_actions", Sync},
      {"set_record_led", Sync},
      {"mock_speechmike_press", Sync},
      {"inject_text", Async},
      {"cache_foreground_window", Sync},
      {"debug_capture_document_scan", Sync},
      {"debug_capture_context_snapshot", Sync},
      {"clipboard_copy", Async},
      {"clipboard_copy_rich", Async},
      {"clipboard_paste", Async},
      {"compose_report_email", Sync},
      {"set_recording_state", Sync},
      {"get_recording_state", Sync},
      {"get_speechmike_status", Sync},
      {"get_default_backend_url", Sync},
      {"get_backend_config", Sync},
      {"set_backend_config", Sync},
      {"get_instruction_settings", Async},
      {"set_instruction_settings", Async},
      {"get_advanced_settings", Sync},
      {"set_advanced_settings", Sync},
      {"get_recording_settings", Sync},
      {"set_recording_settings", Sync},
      {"start_audio_capture", Sync},
      {"stop_audio_capture", Sync},
      {"register_hotkey", Sync},
      {"unregister_hotkey", Sync},
      {"list_hotkeys", Sync},
      {"trigger_hotkey", Sync},
      {"get_speechmike_profile_map", Sync},
      {"set_speechmike_profile_map", Sync},
      {"get_double_tap_profile_map", Sync},
      {"set_double_tap_profile_map", Sync},
      {"get_voice_profile", Sync},
      {"set_voice_profile", Sync},
      {"start_recording_workflow", Async},
      {"stop_recording_workflow", Async},
      {"start_voice_transcription", Async},
      {"stop_voice_transcription", Async},
      {"trigger_text_action", Async},
      {"backend_list_profiles", Async},
      {"backend_health_check", Async},
      {"backend_get_version", Async},
      {"backend_get_version_for_url", Async},
      {"backend_get_client_info", Async},
      {"backend_list_instruction_templates", Async},
      {"backend_create_instruction_template", Async},
      {"backend_update_instruction_template", Async},
      {"backend_delete_instruction_template", Async},
      {"backend_transcribe_file", Async},
      {"backend_run_text_action", Async},
      {"backend_generate_feedback_instruction", Async},
      {"history_list", Sync},
      {"history_open_audio", Sync},
      {"history_delete_records", Sync},
      {"get_history_settings", Sync},
      {"set_history_settings", Sync},
      {"get_sync_settings", Sync},
      {"set_sync_settings", Sync},
      {"get_startup_settings", Sync},
      {"set_startup_settings", Sync},
      {"get_update_settings", Sync},
      {"set_update_settings", Sync},
      {"updater_check_channel", Async},
      {"updater_install_channel", Async},
      {"sync_pull", Async},
      {"sync_list_devices", Async},
      {"sync_delete_cloud_item", Async},
      {"sync_purge_all", Async},
      {"history_purge_preview", Sync},
      {"purge_history", Sync},
      {"get_api_key_storage_mode", Sync},
      {"list_audio_input_devices", Sync},
      {"get_audio_input_device", Sync},
      {"set_audio_input_device", Sync},
      {"open_external_url", Sync},
      {"is_packaged_app", Sync},
      {"is_advanced_settings_enabled", Sync},
      {"get_platform_capabilities", Sync},
      {"open_accessibility_settings", Sync},
      {"open_microphone_settings", Sync},
      {"request_microphone_permission", Sync},
      {"request_input_monitoring_permission", Sync},
      {"get_runtime_identity", Sync},
      {"get_runtime_storage_paths", Sync},
      {"backend_upload_bug_report", Async},
      {"create_bug_report_bundle", Async},
      {"reveal_in_file_manager", Sync},
      {"badge_start_drag", Sync},
  };
  return rows;
}

// The table as the start registers it has each command of the contract
// once, with its mode.
TEST(CommandTable, StartedTableHasOneRegistrationPerCommand) {
  TaskRunner tasks;
  CommandTable table{tasks};
  app::register_all_commands(table);
  // Collects every mode seen for each name, so a name registered twice shows up as a vector of
  // two.
  std::map<std::string, std::vector<Mode>> registered;
  for (const auto& c : table.names()) registered[c.name].push_back(c.mode);
  for (const auto& [name, mode] : contract()) {
    // registered[name] inserts an empty vector for a contract name the table lacks. That fails
    // this comparison and is caught again by the size check below.
    EXPECT_EQ(registered[name], std::vector<Mode>{mode}) << name;
  }
  // This loop also covers names outside the contract, so duplicates among those are caught too.
  for (const auto& [name, modes] : registered) EXPECT_EQ(modes.size(), 1u) << name;

  // The list the rest of the program reads is that table's.
  const auto& names = app::command_names();
  // command_names() must match table.names() entry by entry and in the same order, not just as a
  // set.
  ASSERT_EQ(names.size(), table.names().size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_STREQ(names[i].name, table.names()[i].name);
    EXPECT_EQ(names[i].mode, table.names()[i].mode) << names[i].name;
  }
}

// A second registration of a name, or one without a body, stops the start.
TEST(CommandTable, RegisteringTwiceOrWithoutBodyFails) {
  auto body = [](Context&, const Args&) -> Answer { return ordered_json(nullptr); };
  {
    CommandTable table;
    // A table built without a runner still accepts registrations.
    table.add("set_record_led", Mode::Sync, body);
    // The second add throws even with a different mode, and the first registration stays as it
    // was: one entry, Sync.
    EXPECT_THROW(table.add("set_record_led", Mode::Async, body), Panic);
    ASSERT_EQ(table.names().size(), 1u);
    EXPECT_EQ(table.names()[0].mode, Mode::Sync);
  }
  {
    CommandTable table;
    // A default-constructed, empty Body is refused, and nothing is registered.
    EXPECT_THROW(table.add("sync_pull", Mode::Async, Body{}), Panic);
    EXPECT_TRUE(table.names().empty());
  }
  {
    // Two modules registering the same command.
    CommandTable table;
    app::register_all_commands(table);
    // register_all_commands already added the core commands, so adding them again panics on the
    // first duplicate.
    EXPECT_THROW(app::register_core_commands(table), Panic);
  }
}

TEST(CommandTable, UnknownNamesAndCaseAreNotFound) {
  Fixture f;
  app::register_all_commands(f.table);
  // Name lookup is case sensitive. A nullopt from call() means dispatch returned false.
  EXPECT_FALSE(f.call("Get_runtime_storage_paths"));
  EXPECT_FALSE(f.call("nope"));
  EXPECT_EQ(not_found_text("nope"), "Command nope not found");
}

TEST(CommandTable, SyncAndAsyncBodiesAnswerOnce) {
  Fixture f;
  // async_id is written on another thread. It is read only after future.get() has returned, which
  // orders the write before the read.
  std::thread::id main_id = std::this_thread::get_id(), sync_id, async_id;
  f.table.add("set_record_led", Mode::Sync, [&](Context&, const Args& a) -> Answer {
    sync_id = std::this_thread::get_id();
    auto on = a.required<bool>("enabled");
    // take_error moves the argument error out of the result, so the missing-key text becomes the
    // command's answer.
    if (!on) return std::move(on).take_error();
    return ordered_json(nullptr);
  });
  f.table.add("sync_pull", Mode::Async, [&](Context&, const Args&) -> Answer {
    async_id = std::this_thread::get_id();
    return ordered_json(3);
  });
  EXPECT_EQ(f.call("set_record_led", {{"enabled", true}})->value(), ordered_json(nullptr));
  // Sync bodies run on the dispatching thread, and Async bodies run elsewhere.
  EXPECT_EQ(sync_id, main_id);
  EXPECT_EQ(f.call("set_record_led")->error(),
            "invalid args `enabled` for command `set_record_led`: command set_record_led missing "
            "required key enabled");
  EXPECT_EQ(f.call("sync_pull")->value(), ordered_json(3));
  EXPECT_NE(async_id, main_id);
}

// A command given a runner hands it each call as the call comes, so a lane
// runs the calls in call order, off the calling thread; a call the runner
// drops is answered all the same.
TEST(CommandTable, ARunnerTakesTheCallsInCallOrder) {
  Fixture f;
  SerialLane lane;
  const auto main_id = std::this_thread::get_id();
  std::vector<int> seen;  // touched on the lane only
  bool off_main = true;
  // The last argument is a runner. It receives the App and the prepared job and decides where the
  // job runs; here it posts the job to a SerialLane.
  f.table.add(
      "inject_text", Mode::Async,
      [&](Context&, const Args& a) -> Answer {
        auto n = a.required<int>("n");
        if (!n) return std::move(n).take_error();
        seen.push_back(*n);
        off_main = off_main && std::this_thread::get_id() != main_id;
        return ordered_json(*n);
      },
      [&](state::App&, std::function<void()> job) { lane.post(std::move(job)); });
  std::vector<std::future<Answer>> answers;
  // All 50 calls are dispatched before any answer is awaited. Since seen ends up as 0..49, the
  // lane ran the jobs in dispatch order.
  for (int n = 0; n < 50; ++n) {
    auto answer = std::make_shared<std::promise<Answer>>();
    answers.push_back(answer->get_future());
    ASSERT_TRUE(f.table.dispatch(f.app, "inject_text", Payload{json{{"n", n}}, false},
                                 [answer](Answer a) { answer->set_value(std::move(a)); }));
  }
  for (int n = 0; n < 50; ++n) EXPECT_EQ(answers[n].get().value(), ordered_json(n));
  std::vector<int> expected(50);
  std::iota(expected.begin(), expected.end(), 0);
  // seen is read only after every future has resolved, so the lane's writes to it are complete.
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(off_main);

  lane.stop();
  // A job the stopped lane drops still yields exactly one answer, the panic text shown here.
  EXPECT_EQ(f.call("inject_text", {{"n", 50}})->error(), "panic: task dropped before answering");
  // A runner on a Sync command is refused with Panic.
  EXPECT_THROW(f.table.add(
                   "set_record_led", Mode::Sync,
                   [](Context&, const Args&) -> Answer { return ordered_json(nullptr); },
                   [](state::App&, std::function<void()> job) { job(); }),
               Panic);
}

TEST(CommandTable, PanickingBodyAnswersWithThePanic) {
  Fixture f;
  // The text passed to panic() becomes the answer after "panic: ".
  f.table.add("sync_pull", Mode::Async,
              [](Context&, const Args&) -> Answer { panic("pool gone"); });
  // A thrown value that carries no message, here the int 5, is answered as "unknown panic
  // payload". This happens in Sync mode too.
  f.table.add("set_record_led", Mode::Sync, [](Context&, const Args&) -> Answer { throw 5; });
  EXPECT_EQ(f.call("sync_pull")->error(), "panic: pool gone");
  EXPECT_EQ(f.call("set_record_led")->error(), "panic: unknown panic payload");
}

TEST(CommandTable, CoreBodies) {
  Fixture f;
  app::register_all_commands(f.table);
  EXPECT_EQ(f.call("get_api_key_storage_mode")->value(), ordered_json("keychain"));
  auto paths = f.call("get_runtime_storage_paths");
  ASSERT_TRUE(paths && paths->ok());
  // size() of a JSON object counts its members, so the paths answer must have 9 keys.
  EXPECT_EQ(paths->value().size(), 9u);
}

}  // namespace
}  // namespace qv::commands
