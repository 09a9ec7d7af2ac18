// The shell operations without GTK: the table against the allow-list, and
// the answers that need no window system.
#include "state/shell_operations.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "support/fake_shell.h"

namespace qv::test {
namespace {

using state::OperationHost;
using state::WindowFacts;

// The desktop shell as the operations see it, over the fake shell.
class FakeOperationHost : public OperationHost {
 public:
  // The fake host hands the operations the fake shell as their window system and the context from
  // build_app_context, so allow-list checks use the same list the context tests cover.
  shell::Shell& shell() override { return windows; }
  const state::AppContext& context() const override { return app; }
  std::string shell_version() const override { return "2.40.5"; }
  void restart() override { calls.push_back("restart"); }
  // Every host hook only appends to calls; window_facts also returns facts whose title is the
  // label, which is enough for window|title to succeed.
  WindowFacts window_facts(const std::string& label) override {
    calls.push_back("facts " + label);
    WindowFacts f;
    f.title = label;
    return f;
  }
  void toggle_maximize(const std::string& label) override { calls.push_back("maximize " + label); }
  void close_window(const std::string& label) override { calls.push_back("close " + label); }
  // The dialog answers true at once through the reply callback, so dialog operations finish before
  // call() returns.
  void run_dialog(const std::string& caller, const std::string& op, const json&,
                  shell::CallReply reply) override {
    calls.push_back(op + " over " + caller);
    reply(ordered_json(true));
  }
  void show_devtools(const std::string& caller) override { calls.push_back("devtools " + caller); }

  // Answers `op` called from the badge; the answer comes back at once.
  Result<ordered_json> call(const std::string& op, const json& args = json::object()) {
    // perform_operation answers through a callback; if no reply has arrived by the time it
    // returns, the optional is still empty and call() reports the error no answer instead of
    // dereferencing it.
    std::optional<Result<ordered_json>> answer;
    state::perform_operation(*this, "badge", op, args,
                             [&](Result<ordered_json> a) { answer.emplace(std::move(a)); });
    if (!answer) return Err("no answer");
    return std::move(*answer);
  }

  // windows is the fake shell state the tests read and change directly: its window map, the
  // emitted events and the exit code.
  FakeShell windows;
  state::AppContext app = state::build_app_context();
  // calls keeps the host hooks in the order they ran, so a test can assert both which hooks ran
  // and their sequence.
  std::vector<std::string> calls;
};

// Each handler must be unique and allowed here; the other direction, an allowed name that nothing
// handles, is checked in the context test together with the list of operations not performed on
// Linux.
TEST(ShellOperations, EveryHandlerIsReachableThroughTheAllowList) {
  auto context = state::build_app_context();
  std::set<std::string_view> seen;
  for (const auto& op : state::operation_table()) {
    EXPECT_TRUE(seen.insert(op.name).second) << "twice in the table: " << op.name;
    EXPECT_TRUE(context.operation_allowed(op.name)) << "handled but never allowed: " << op.name;
  }
  // What the interface calls is among them.
  for (const char* op : {"app|version", "event|emit", "event|emit_to", "window|get_all_windows",
                         "window|show", "window|set_focus", "window|start_dragging", "window|close",
                         "dialog|open", "process|exit", "process|restart"}) {
    EXPECT_EQ(seen.count(op), 1u) << op;
  }
}

TEST(ShellOperations, PathAnswers) {
  FakeOperationHost host;
  struct Case {
    std::string op;
    json args;
    std::optional<ordered_json> ok;
    std::string error;
  };
  // Each case holds either the expected value or the exact error text, with ok empty for an error
  // case; for example, joining /a, b/../c and d.txt resolves the middle part and gives /a/c/d.txt.
  for (const auto& k : std::vector<Case>{
           {"path|join", {{"paths", {"/a", "b/../c", "d.txt"}}}, ordered_json("/a/c/d.txt"), ""},
           {"path|join", {{"paths", {"a", 1}}}, {}, "path|join: \"paths\" must be a list of texts"},
           {"path|join", {{"paths", "a"}}, {}, "path|join: \"paths\" must be a list of texts"},
           {"path|normalize", {{"path", "/a/./b/../c"}}, ordered_json("/a/c"), ""},
           {"path|is_absolute", {{"path", "a/b"}}, ordered_json(false), ""},
           {"path|dirname", {{"path", "/a/b.wav"}}, ordered_json("/a"), ""},
           {"path|dirname", {{"path", "b.wav"}}, {}, "path has no parent: b.wav"},
           {"path|basename", {{"path", "/a/b.wav"}, {"ext", ".wav"}}, ordered_json("b"), ""},
           {"path|basename", {{"path", "/a/.wav"}, {"ext", ".wav"}}, ordered_json(".wav"), ""},
           {"path|extname", {{"path", "/a/b.tar.gz"}}, ordered_json("gz"), ""},
           {"path|extname", {{"path", "/a/b"}}, {}, "path has no extension: /a/b"},
       }) {
    // Further cases from the list: extname returns only the last extension without its dot, so
    // b.tar.gz gives gz; basename with ext .wav on /a/.wav keeps .wav instead of returning an
    // empty name.
    auto r = host.call(k.op, k.args);
    if (k.ok) {
      ASSERT_TRUE(r) << k.op << " " << k.args.dump() << ": " << r.error();
      EXPECT_EQ(*r, *k.ok) << k.op << " " << k.args.dump();
    } else {
      ASSERT_FALSE(r) << k.op << " " << k.args.dump();
      EXPECT_EQ(r.error(), k.error);
    }
  }
}

TEST(ShellOperations, WindowsEventsAndTheUnsupported) {
  FakeOperationHost host;
  // A window operation acts on the named window, else on the caller's.
  ASSERT_TRUE(host.call("window|title", {{"label", "main"}}));
  // With a label, window|title acts on main, hence facts main; close without a label acts on the
  // caller, which call() always passes as badge, hence close badge.
  ASSERT_TRUE(host.call("window|close"));
  // A label that names no window is an error and reaches no host hook, as the expected calls list
  // shows.
  auto missing = host.call("window|is_visible", {{"label", "other"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "window not found: other");
  ASSERT_TRUE(host.call("dialog|confirm"));
  EXPECT_EQ(host.calls,
            (std::vector<std::string>{"facts main", "close badge", "dialog|confirm over badge"}));

  // Erasing main from the fake shell's map shows that get_all_windows reads the current windows,
  // leaving only badge.
  host.windows.windows.erase("main");
  EXPECT_EQ(*host.call("window|get_all_windows"), ordered_json::array({"badge"}));

  // emit_to requires a target label, and emit requires the event to be a string, so the number 5
  // is refused.
  EXPECT_EQ(host.call("event|emit_to", {{"event", "e"}}).error(),
            "event|emit_to: \"target\" must be a window label");
  EXPECT_EQ(host.call("event|emit", {{"event", 5}}).error(),
            "event|emit: \"event\" must be a name");
  // A valid emit_to lands in the fake shell's emitted list with its target and payload unchanged.
  ASSERT_TRUE(host.call("event|emit_to", {{"event", "e"}, {"target", "main"}, {"payload", 1}}));
  ASSERT_EQ(host.windows.emitted.size(), 1u);
  EXPECT_EQ(host.windows.emitted[0].target, "main");
  EXPECT_EQ(host.windows.emitted[0].payload, 1);

  ASSERT_TRUE(host.call("process|exit", {{"code", 3}}));
  EXPECT_EQ(host.windows.exit_code, 3);
  // An operation named as not performed on Linux answers with this exact error instead of reaching
  // any host hook.
  EXPECT_EQ(host.call("menu|popup").error(), "shell operation not supported on Linux: menu|popup");
}

}  // namespace
}  // namespace qv::test
