#include "commands/table.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "app/commands.h"
#include "core/panic.h"
#include "state/app.h"
#include "support/fake_shell.h"

namespace qv::commands {
namespace {

struct Fixture {
  test::FakeShell shell;
  state::App app{shell, storage::RuntimeStoragePaths{}, state::build_app_context()};
  TaskRunner tasks;
  CommandTable table{tasks};

  // Dispatches and waits for the one answer.
  std::optional<Answer> call(const std::string& name, json payload = json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    auto count = std::make_shared<std::atomic<int>>(0);
    bool found =
        table.dispatch(app, name, Payload{std::move(payload), false}, [promise, count](Answer a) {
          if (count->fetch_add(1) == 0) promise->set_value(std::move(a));
        });
    if (!found) return std::nullopt;
    auto answer = future.get();
    EXPECT_EQ(count->load(), 1) << "answered more than once: " << name;
    return answer;
  }
};

TEST(CommandTable, NamesAndModes) {
  const auto& names = command_names();
  EXPECT_EQ(names.size(), 89u);
  std::set<std::string> unique;
  int async = 0;
  for (const auto& c : names) {
    unique.insert(c.name);
    async += c.mode == Mode::Async;
  }
  EXPECT_EQ(unique.size(), 89u);
  EXPECT_EQ(async, 31);
  EXPECT_STREQ(names.front().name, "configure_speechmike_actions");
  EXPECT_STREQ(names.back().name, "badge_start_drag");
}

TEST(CommandTable, UnknownNamesAndCaseAreNotFound) {
  Fixture f;
  EXPECT_FALSE(f.call("Get_runtime_storage_paths"));
  EXPECT_FALSE(f.call("nope"));
  EXPECT_EQ(not_found_text("nope"), "Command nope not found");
}

TEST(CommandTable, BodyLessCommandsAnswerNotImplementedWithoutReadingArgs) {
  Fixture f;
  for (const char* name : {"set_record_led", "sync_pull"}) {
    auto a = f.call(name, {{"enabled", "not a bool"}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->error(), std::string("not implemented: ") + name);
  }
}

TEST(CommandTable, SyncAndAsyncBodiesAnswerOnce) {
  Fixture f;
  std::thread::id main_id = std::this_thread::get_id(), sync_id, async_id;
  f.table.set_body("set_record_led", [&](Context&, const Args& a) -> Answer {
    sync_id = std::this_thread::get_id();
    auto on = a.required<bool>("enabled");
    if (!on) return std::move(on).take_error();
    return ordered_json(nullptr);
  });
  f.table.set_body("sync_pull", [&](Context&, const Args&) -> Answer {
    async_id = std::this_thread::get_id();
    return ordered_json(3);
  });
  EXPECT_EQ(f.call("set_record_led", {{"enabled", true}})->value(), ordered_json(nullptr));
  EXPECT_EQ(sync_id, main_id);
  EXPECT_EQ(f.call("set_record_led")->error(),
            "invalid args `enabled` for command `set_record_led`: command set_record_led missing "
            "required key enabled");
  EXPECT_EQ(f.call("sync_pull")->value(), ordered_json(3));
  EXPECT_NE(async_id, main_id);
}

TEST(CommandTable, PanickingBodyAnswersWithThePanic) {
  Fixture f;
  f.table.set_body("sync_pull", [](Context&, const Args&) -> Answer { panic("pool gone"); });
  f.table.set_body("set_record_led", [](Context&, const Args&) -> Answer { throw 5; });
  EXPECT_EQ(f.call("sync_pull")->error(), "panic: pool gone");
  EXPECT_EQ(f.call("set_record_led")->error(), "panic: unknown panic payload");
}

TEST(CommandTable, CoreBodies) {
  Fixture f;
  app::register_all_commands(f.table);
  EXPECT_EQ(f.call("get_api_key_storage_mode")->value(), ordered_json("keychain"));
  auto paths = f.call("get_runtime_storage_paths");
  ASSERT_TRUE(paths && paths->ok());
  EXPECT_EQ(paths->value().size(), 9u);
}

}  // namespace
}  // namespace qv::commands
