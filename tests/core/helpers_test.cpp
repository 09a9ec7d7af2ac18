// Small core helpers: child processes, base64, env switches, UTF-8, the
// element-wise JSON parse.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <streambuf>

#include "core/base64.h"
#include "core/env.h"
#include "core/json.h"
#include "core/json_stream.h"
#include "core/process.h"
#include "core/text.h"
#include "core/uuid.h"
#include "support/temp_dir.h"
#include "support/trickle.h"

// What this program allocates, on any thread, while counting is on: the
// bytes a parse builds. Replaced here: operator new and new[], plain and
// nothrow, which count and take from malloc(); and operator delete and
// delete[], plain, sized and nothrow, which give back to free(), so that the
// sanitizers see one allocator. The aligned forms keep the library's own.
namespace {
std::atomic<bool> g_counting_allocations{false};
std::atomic<std::size_t> g_allocated_bytes{0};
}  // namespace

void* operator new(std::size_t n) {
  if (g_counting_allocations.load(std::memory_order_relaxed)) {
    g_allocated_bytes.fetch_add(n, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace qv {
namespace {

using test::Trickle;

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

TEST(JsonArrayItems, SideBySideAnswersAsTheParseFromStartToEnd) {
  // Elements whose strings hold what ends an element: commas, brackets,
  // quotes and escapes.
  std::string list = "[";
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) list += i % 7 == 0 ? " ,\n " : ",";
    ordered_json item = {
        {"id", i},
        {"text", std::string(static_cast<std::size_t>(i % 50), 'x') + "\",[]{}\\\\\" ,] \u00e9"},
        {"n", {1, {{"a", {nullptr, true}}}}}};
    list += i % 5 == 0 ? dump(item["text"]) : dump(item);
  }
  list += "]";
  auto nested = [](std::size_t levels) {
    return "[" + std::string(levels, '[') + std::string(levels, ']') + "]";
  };
  const std::string deep = nested(300);
  // A fault well after the first batches went to the workers.
  std::string faulty = "[";
  for (int i = 0; i < 200; ++i) faulty += R"({"a":1},)";
  faulty += R"({"a":tru})";
  for (int i = 0; i < 200; ++i) faulty += R"(,{"a":2})";
  faulty += "]";
  const std::vector<std::string> texts = {
      list, R"([{"a":{"b":[1,{"c":2}]}}, 3, "s", [], [[null]], {}])", "[]", " [ ]\n",
      R"({"items":[{"id":1}]})", "7", R"("text")", "\xEF\xBB\xBF[1,2]",
      // Faults, in the text or in an element.
      "", "[", " [1", "[1,", "[1,]", "[,1]", "[1 2]", "[1]x", "[1]]", R"(["a\"])", R"([{"a":1]})",
      "[}", R"([{"id":1},{"id":)", R"([1,{"a":tru},3])", faulty, deep,
      // Nesting at the limit, and one past it.
      nested(kMaxJsonDepth - 1), nested(kMaxJsonDepth)};
  for (const auto& text : texts) {
    std::vector<std::string> whole;
    auto expected = parse_json_array_items<ordered_json>(
        text, [&](ordered_json&& item) { whole.push_back(dump(item)); });
    for (unsigned workers : {0u, 2u}) {
      std::vector<std::string> items;
      auto collect = [&](ordered_json&& item) { items.push_back(dump(item)); };
      Trickle trickle(text);
      std::istream slow(&trickle);
      std::istringstream fast(text);
      auto got = parse_json_array_items_side_by_side(
          text.size() > 1000 ? static_cast<std::istream&>(fast) : slow, collect, workers);
      const std::string what = text.substr(0, 40) + " with " + std::to_string(workers);
      ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(expected)) << what;
      if (expected) {
        EXPECT_EQ(items, whole) << what;
        ASSERT_EQ(static_cast<bool>(*got), static_cast<bool>(*expected)) << what;
        if (*expected) {
          EXPECT_EQ(dump(**got), dump(**expected)) << what;
        }
      } else {
        // What went out before the fault is what a parse from the start hands out.
        ASSERT_LE(items.size(), whole.size()) << what;
        EXPECT_TRUE(std::equal(items.begin(), items.end(), whole.begin())) << what;
      }
    }
  }
  std::istringstream too_deep(deep);
  EXPECT_EQ(parse_json_array_items_side_by_side(
                too_deep, [](ordered_json&&) {}, 2)
                .error(),
            kJsonTooDeep);
}

// A fault in an element is named as the parse of the whole text names it: at
// its line and column in the list, quoting what the parser read up to it,
// bytes before the element included.
TEST(JsonArrayItems, SideBySideNamesAFaultWhereTheWholeTextHasIt) {
  static constexpr JsonMembers::Member kIdKeys[] = {{"id"}};
  static constexpr JsonMembers kId{kIdKeys};
  // In the second batch of elements, on line 43.
  std::string late = "[\n";
  for (int i = 0; i < 40; ++i) late += R"(  {"id":"x","n":)" + std::to_string(i) + "},\n";
  late += "  {\"id\": \"y\"},\n  tru\n]";
  const std::string texts[] = {
      R"([{"id":"a"},])",
      "[1,,2]",
      "[,1]",
      "[1,\n\n   ]",
      "[1 2]",
      "[\n  {\"id\":\"a\"},\n  {\"id\":tru}\n]",
      // The quote reaches back to the last string or number before the fault.
      "[1,tru]",
      "[{\"id\":\"a\"},\n None]",
      "[true,null,\n[false],x]",
      "\xEF\xBB\xBF \n[ x]",
      late,
      // A byte-order mark starts only the whole text, never an element.
      "[1,\xEF\xBB\xBF"
      "2]",
      // Not a list: the white space before it counts too.
      "\n\n  <html>",
      // A NUL byte ends the parser's input wherever it stands in an element.
      std::string("[1\0]", 4),
      std::string("[{\"id\":\"a\"}\0{\"id\":\"b\"}]", 23),
      // A broken byte-order mark at the text's start is named as one.
      "\xEF",
      "\xEFx",
      "\xEF\xBB[]",
      "\xEF[1]",
      // Far out: at column 20 000 003 of line 1, and on line 4 000 001.
      "[" + std::string(20'000'000, ' ') + "1x,1]",
      "[" + std::string(4'000'000, '\n') + "1x,1]",
  };
  for (const auto& text : texts) {
    auto whole = parse_json_text<ordered_json>(text);
    ASSERT_FALSE(whole) << text.substr(0, 40);
    for (unsigned workers : {0u, 2u}) {
      for (const JsonMembers* members : {static_cast<const JsonMembers*>(nullptr), &kId}) {
        Trickle trickle(text);
        std::istream in(&trickle);
        auto got = parse_json_array_items_side_by_side(
            in, [](ordered_json&&) {}, workers, JsonOptions{members, {}});
        ASSERT_FALSE(got) << text.substr(0, 40);
        EXPECT_EQ(got.error(), whole.error()) << text.substr(0, 40) << " with " << workers;
      }
    }
  }
}

// A faulty list costs what a sound one of its size costs, however much text
// stands before its fault: the fault's place is found from the faulty element
// alone, only the fault handed out is worded, and nothing past it is parsed.
// No more of the text before an element is kept than a fault's quote shows,
// and wording a fault costs its message, not the element's bytes before it.
TEST(JsonArrayItems, AFaultCostsWhatASoundListOfItsSizeCosts) {
  struct Shape {
    const char* what;
    std::string lead;  // after the opening bracket
    std::string faulty;
    std::string sound;  // as long
    int times;          // after the lead
  };
  const Shape shapes[] = {
      {"spaces", std::string(2'000'000, ' '), "1x,", "1 ,", 400},
      {"line breaks", std::string(2'000'000, '\n'), "1x,", "1 ,", 400},
      {"a long text", "\"" + std::string(2'000'000, 's') + "\",", "x,", "1,", 400},
      {"line breaks in an element", "{\"id\":\"a\"," + std::string(2'000'000, '\n'), "\"n\":x},",
       "\"n\":1},", 1},
  };
  for (const auto& shape : shapes) {
    auto list = [&](const std::string& element) {
      std::string text = "[" + shape.lead;
      for (int i = 0; i < shape.times; ++i) text += element;
      return text + "1]";
    };
    for (unsigned workers : {0u, 2u}) {
      auto built = [&](const std::string& text, bool sound) {
        std::istringstream in(text);
        g_allocated_bytes = 0;
        g_counting_allocations = true;
        auto got = parse_json_array_items_side_by_side(
            in, [](ordered_json&&) {}, workers);
        g_counting_allocations = false;
        EXPECT_EQ(static_cast<bool>(got), sound) << shape.what;
        return g_allocated_bytes.load();
      };
      const std::size_t sound = built(list(shape.sound), true);
      const std::size_t faulty = built(list(shape.faulty), false);
      const std::string what = std::string(shape.what) + " with " + std::to_string(workers);
      EXPECT_LE(faulty, sound + 256 * 1024) << what << ": " << sound;
      if (shape.lead.find_first_not_of(" \n") == std::string::npos) {
        EXPECT_LT(sound, shape.lead.size() / 4) << what;
      }
    }
  }
}

// Only the members a reader names are built; the rest of the text is still
// read and checked, so faults and the nesting limit answer as in a full parse.
TEST(JsonMembers, BuildsOnlyTheNamedMembers) {
  static constexpr JsonMembers::Member kInnerKeys[] = {{"text"}};
  static constexpr JsonMembers kInner{kInnerKeys};
  static constexpr JsonMembers::Member kTopKeys[] = {{"id"}, {"inner", &kInner}, {"flag"}};
  static constexpr JsonMembers kTop{kTopKeys};
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    std::string text;
    std::string built;  // empty: a fault, the one parse_json_text reports
  };
  const Case cases[] = {
      {R"({"id":"a","junk":[{},{},[[]]],"inner":{"text":"t","junk":{"x":[1,{"y":2}]}},"flag":true})",
       R"({"id":"a","inner":{"text":"t"},"flag":true})"},
      // Named members of the wrong kind stay present, as null.
      {R"({"id":{"deep":[1]},"inner":[1,2],"flag":[]})", R"({"id":null,"inner":null,"flag":null})"},
      {R"({"inner":"text","id":7})", R"({"inner":null,"id":7})"},
      // The last of a repeated member counts, as in a full parse.
      {R"({"id":"a","id":"b","junk":1})", R"({"id":"b"})"},
      {R"([{"id":"a"}])", "null"},
      {R"("text")", "null"},
      {"{}", "{}"},
      {R"({"junk":[1,}})", ""},
      {R"({"id":tru})", ""},
      {R"({"junk":)" + deep + "}", ""},
      {R"({"id":"a"} x)", ""},
  };
  for (const auto& c : cases) {
    auto built = parse_json_members<ordered_json>(c.text, kTop);
    auto full = parse_json_text<ordered_json>(c.text);
    if (c.built.empty()) {
      ASSERT_FALSE(full) << c.text;
      ASSERT_FALSE(built) << c.text;
      EXPECT_EQ(built.error(), full.error()) << c.text;
    } else {
      ASSERT_TRUE(built) << c.text << ": " << built.error();
      EXPECT_EQ(dump(*built), c.built) << c.text;
    }
  }
  // The side-by-side list parse builds its elements, and any other value, so.
  const std::string list = "[" + cases[0].text + "," + cases[1].text + R"(,"s",[1]])";
  for (unsigned workers : {0u, 2u}) {
    std::vector<std::string> items;
    std::istringstream in(list);
    auto got = parse_json_array_items_side_by_side(
        in, [&](ordered_json&& item) { items.push_back(dump(item)); }, workers,
        JsonOptions{&kTop, {}});
    ASSERT_TRUE(got && !*got) << workers;
    EXPECT_EQ(items, (std::vector<std::string>{cases[0].built, cases[1].built, "null", "null"}));
    std::istringstream object(cases[0].text);
    got = parse_json_array_items_side_by_side(
        object, [](ordered_json&&) {}, workers, JsonOptions{&kTop, {}});
    ASSERT_TRUE(got && *got) << workers;
    EXPECT_EQ(dump(**got), cases[0].built);
  }
}

// The step run where each element is parsed: what it leaves is what is
// handed out, in order, and an exception from it comes out of the parse
// after the elements before it.
TEST(JsonArrayItems, ThePrepareStepShapesEachElementAndItsExceptionComesOut) {
  std::string list = "[";
  for (int i = 0; i < 300; ++i)
    list += (i > 0 ? "," : "") + std::string(R"({"n":)") + std::to_string(i) + R"(,"pad":")" +
            std::string(2000, 'p') + "\"}";
  list += "]";
  for (unsigned workers : {0u, 2u}) {
    for (int fail_at : {-1, 150}) {
      std::vector<int> handed;
      JsonOptions options;
      options.prepare = [fail_at](ordered_json& element) {
        const int n = element["n"].get<int>();
        if (n == fail_at) throw std::runtime_error("prepare failed");
        element = n;
      };
      std::istringstream in(list);
      auto parse = [&] {
        return parse_json_array_items_side_by_side(
            in, [&](ordered_json&& n) { handed.push_back(n.get<int>()); }, workers, options);
      };
      const std::string what =
          std::to_string(workers) + " workers, failing at " + std::to_string(fail_at);
      if (fail_at < 0) {
        auto got = parse();
        ASSERT_TRUE(got && !*got) << what;
        EXPECT_EQ(handed.size(), 300u) << what;
      } else {
        EXPECT_THROW((void)parse(), std::runtime_error) << what;
        EXPECT_EQ(handed.size(), static_cast<std::size_t>(fail_at)) << what;
      }
      for (std::size_t i = 0; i < handed.size(); ++i)
        ASSERT_EQ(handed[i], static_cast<int>(i)) << what;
    }
  }
}

}  // namespace
}  // namespace qv
