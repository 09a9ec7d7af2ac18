#include "app/run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "app/commands.h"
#include "app/devices.h"
#include "app/setup.h"
#include "app/termination.h"
#include "app/window_events.h"
#include "audio/capture.h"
#include "commands/table.h"
#include "core/dotenv.h"
#include "core/env.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/tasks.h"
#include "core/text.h"
#include "desktop/commands.h"
#include "desktop/injection.h"
#include "platform/clipboard.h"
#include "platform/key_store.h"
#include "qv/build_config.h"
#include "settings/store.h"
#include "speechmike/callbacks.h"
#include "speechmike/setup_hooks.h"
#include "state/app.h"
#include "storage/storage_paths.h"
#include "telemetry/telemetry.h"
#include "workflow/dispatch.h"
#include "workflow/max_duration.h"
#include "workflow/text_action.h"

namespace qv::app {

namespace {

constexpr int kStartFailure = 101;

std::optional<std::string> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p.string();
}

std::string working_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

void export_paths(const storage::RuntimeStoragePaths& paths) {
  for (const auto& [name, value] : storage::exported_variables(paths)) env_set(name, value);
}

// The one reading of the path variables (after the export above, which they
// then agree with): the modules take the files from the handle.
state::AppStorage resolve_app_storage(const storage::RuntimeStoragePaths& paths) {
  auto env = storage::process_env();
  auto path_env = storage::process_env_raw();
  return state::AppStorage{storage::resolve_history_files(paths, env, path_env),
                           telemetry::telemetry_path(paths.log_dir, env, path_env),
                           platform::secret_service_key_store(),
                           storage::default_log_dir(env, true)};
}

// Builds the application context on a thread with an 8 MiB stack.
state::AppContext build_context_on_own_thread(std::span<const state::EmbeddedFile> assets) {
  struct Job {
    std::span<const state::EmbeddedFile> assets;
    state::AppContext context;
    std::optional<std::string> failure;
  } job;
  job.assets = assets;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    try {
      j->context = state::build_app_context(j->assets);
    } catch (...) {
      j->failure = panic_message(std::current_exception());
    }
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic("failed to start the application context thread");
  pthread_join(thread, nullptr);
  if (job.failure) {
    std::fprintf(stderr, "quillovox: building the application context failed: %s\n",
                 job.failure->c_str());
    std::exit(kStartFailure);
  }
  return job.context;
}

[[noreturn]] void fail_start(const std::string& why) {
  log::error("app_lib", "start failed: {}", why);
  std::fprintf(stderr, "quillovox: start failed: %s\n", why.c_str());
  log::shutdown();
  std::exit(kStartFailure);
}

}  // namespace

int run(int argc, char** argv, const shell::ShellFactory& factory) {
  // Writes to a closed pipe are errors, not a reason to die.
  ::signal(SIGPIPE, SIG_IGN);

  // The advanced-settings switch is read from these.
  desktop::keep_program_arguments(argc, argv);
  // .env files: the working folder's, then the executable's.
  load_startup_dotenv(working_dir(), executable_path());
  auto paths = storage::parse_storage_flags_from_process();
  export_paths(paths);
  state::AppStorage app_storage = resolve_app_storage(paths);
  telemetry::telemetry_open_at_start(app_storage.telemetry_path);
  install_panic_hook();
  // The shell with its single-instance guard (a second launch hands over
  // and ends here), then log output.
  auto made = factory.make(paths);
  if (!made) {
    std::fprintf(stderr, "quillovox: start failed: %s\n", made.error().c_str());
    return kStartFailure;
  }
  std::unique_ptr<shell::Host> shell = std::move(*made);
  if (!shell) return 0;
  log::Config log_config;
  log_config.level = log::log_level_from_env();
  log_config.dir = paths.log_dir;
  log_config.file_name = std::string(build::kProductName) + ".log";
  log_config.console =
      factory.kind == shell::ShellKind::Headless ? log::Console::Stderr : log::Console::Stdout;
  log::init(log_config);
  commands::CommandTable table;
  register_all_commands(table);

  // The application context.
  state::AppContext context = build_context_on_own_thread(factory.assets);

  // Windows, setup hook and event loop.
  state::App app(*shell, paths, context, std::move(app_storage));
  // Device triggers start and stop recordings through the workflows.
  speechmike::set_trigger_dispatcher(workflow::dispatch_trigger_action);
  workflow::set_text_action_runner(
      [](state::App& a) { (void)workflow::run_text_action_workflow(a, std::nullopt); });
  shell->set_window_event_handler([&app](const std::string& label, shell::WindowEvent& event) {
    on_window_event(app, label, event);
  });
  shell->set_second_launch_handler([&app] { show_main_window(app); });
  if (auto r = shell->create_windows(context); !r) fail_start(r.error());
  if (auto r = setup_app(app, paths, default_setup_services()); !r) fail_start(r.error());

  int code = 0;
  {
    // A termination signal quits as the tray's Quit does.
    TerminationSignals signals([&shell](int) { shell->request_exit(0); });
    code =
        shell->run([&](const std::string& name, commands::Payload payload, shell::CallReply reply) {
          return table.dispatch(app, name, std::move(payload), std::move(reply));
        });
  }

  // Exit: stop background work, then save what is pending.
  workflow::stop_max_duration_timers();
  audio::stop_audio_capture_at_exit(app);
  stop_device_listeners(app);
  // The tasks and the injection under way share one bound.
  constexpr auto kExitWait = std::chrono::seconds(5);
  const auto exit_deadline = std::chrono::steady_clock::now() + kExitWait;
  std::size_t left = TaskRunner::global().shutdown(kExitWait);
  if (left > 0) log::warn("app_lib", "{} task(s) still running at exit", left);
  desktop::finish_injections(exit_deadline);
  if (auto state = app.state()) platform::finish_clipboard_at_exit(state->clipboard);
  settings::flush_all_stores();
  bool restart = shell->restart_requested();
  shell.reset();  // releases the single-instance guard
  if (restart) {
    log::info("app_lib", "restarting");
    log::shutdown();
    if (auto exe = executable_path()) ::execv(exe->c_str(), argv);
    std::fprintf(stderr, "quillovox: restart failed\n");
    return kStartFailure;
  }
  log::shutdown();
  return code;
}

}  // namespace qv::app
