// Small core helpers: child processes, base64, env switches, UTF-8, the
// element-wise JSON parse.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "core/base64.h"
#include "core/env.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "core/uuid.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

TEST(Process, CollectsOutputAndWordsTheStatus) {
  auto ok = run_process({"sh", "-c", "cat; echo err >&2; exit 3"}, std::string("in"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->out, "in");
  EXPECT_EQ(ok->err, "err\n");
  EXPECT_EQ(ok->status_text(), "exit status: 3");
  // Arguments are never interpreted by a shell.
  auto literal = run_process({"echo", "$(id); rm -rf /"});
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(literal->out, "$(id); rm -rf /\n");
  EXPECT_FALSE(run_process({"/nonexistent/program"}).ok());
}

TEST(Process, EngineVariablesStayOutOfTheProgramsItStarts) {
  struct Case {
    const char* name;
    const char* user;  // the value before the client started, or none
    bool keep_user_value;
    const char* own;    // this process's value after the call
    const char* child;  // what a started program sees
  };
  const Case cases[] = {
      {"QV_TEST_ENGINE_A", nullptr, true, "1", "unset"},
      {"QV_TEST_ENGINE_B", "user", true, "user", "user"},
      {"QV_TEST_ENGINE_C", "user", false, "1", "user"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.user) ::setenv(c.name, c.user, 1);
    set_engine_env(c.name, "1", c.keep_user_value);
    EXPECT_STREQ(std::getenv(c.name), c.own);
    std::string script = std::string("printf %s \"${") + c.name + "-unset}\"";
    auto waited = run_process({"sh", "-c", script});
    ASSERT_TRUE(waited.ok());
    EXPECT_EQ(waited->out, c.child);
    // Programs opened for the user go through the detached start.
    auto file = dir.path() / c.name;
    auto opened = run_process_within({"sh", "-c", script + " > \"$0\"", file.string()},
                                     std::chrono::seconds(60));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(test::read_file(file), c.child);
    ::unsetenv(c.name);
  }
}

TEST(Base64, StrictRoundTrip) {
  for (std::string s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff", 2)}) {
    auto d = base64_decode(base64_encode(s));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, s);
  }
  for (const char* bad : {"A", "AA=A", "A===", "AA==AA==", "A*==", "AAA"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(EnvSwitches, Tables) {
  for (auto [value, on] : {std::pair{"1", true},
                           {" TRUE ", true},
                           {"yes", true},
                           {"on", false},
                           {"0", false},
                           {"", false}}) {
    test::ScopedEnv e("QVT_FLAG", value);
    EXPECT_EQ(env_flag("QVT_FLAG"), on) << value;
  }
  test::ScopedEnv n("QVT_NUM", " +12 ");
  EXPECT_EQ(env_number("QVT_NUM"), 12u);
  test::ScopedEnv bad("QVT_NUM2", "-1");
  EXPECT_FALSE(env_number("QVT_NUM2"));
  for (auto [text, value] : {std::pair<const char*, std::optional<std::uint16_t>>{"0x0911", 0x0911},
                             {" 0X0C1C ", 0x0C1C},
                             {"2321", 2321},
                             {"65536", std::nullopt},
                             {"0x", std::nullopt},
                             {"12a", std::nullopt},
                             {"", std::nullopt}}) {
    EXPECT_EQ(parse_u16_text(text), value) << text;
  }
}

TEST(Text, Utf8) {
  EXPECT_TRUE(is_valid_utf8("héllo"));
  EXPECT_FALSE(is_valid_utf8("\xc3("));
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
  std::string id = uuid_v4();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
}

TEST(JsonArrayItems, HandsOutEachElementInOrderAndKeepsOtherValuesWhole) {
  std::vector<std::string> items;
  auto collect = [&](json&& item) { items.push_back(dump(item)); };
  auto r = parse_json_array_items<json>(R"([{"a":{"b":[1,{"c":2}]}}, 3, "s", [], [[null]], {}])",
                                        collect);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(items, (std::vector<std::string>{R"({"a":{"b":[1,{"c":2}]}})", "3", R"("s")", "[]",
                                             "[[null]]", "{}"}));

  items.clear();
  for (const char* whole : {R"({"items":[{"id":1}]})", "7", R"("text")"}) {
    auto v = parse_json_array_items<json>(whole, collect);
    ASSERT_TRUE(v && *v) << whole;
    EXPECT_EQ(dump(**v), dump(*parse_json(whole)));
  }
  EXPECT_TRUE(items.empty());

  // Faults fail the parse even after elements went out; nesting stays limited.
  EXPECT_FALSE(parse_json_array_items<json>(R"([{"id":1},{"id":)", collect));
  EXPECT_EQ(parse_json_array_items<json>("[" + std::string(300, '[') + std::string(300, ']') + "]",
                                         collect)
                .error(),
            kJsonTooDeep);
}

}  // namespace
}  // namespace qv
