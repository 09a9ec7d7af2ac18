// Self-test mode through the real headless program: its result line, its
// result file and its exit.
#include "app/self_test.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "history/history_fixture.h"
#include "support/headless_driver.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

TEST(SelfTest, Variables) {
  // A missing value, a negative one or one that is not a number falls back to 800 ms; surrounding
  // spaces and a leading plus are accepted, so " +250 " gives 250.
  EXPECT_EQ(app::self_test_record_ms(std::nullopt), 800u);
  EXPECT_EQ(app::self_test_record_ms(" +250 "), 250u);
  EXPECT_EQ(app::self_test_record_ms("-5"), 800u);
  EXPECT_EQ(app::self_test_record_ms("soon"), 800u);
  // Dual mode is recognised with spaces around it and in any case; any other text or no value
  // means not dual.
  EXPECT_TRUE(app::self_test_dual_mode(" DUAL "));
  EXPECT_FALSE(app::self_test_dual_mode("v"));
  EXPECT_FALSE(app::self_test_dual_mode(std::nullopt));
}

// Runs the program with the self-test on; it must end by itself with 0.
// Returns the events it printed.
std::vector<json> run_self_test(std::map<std::string, std::string> env,
                                const std::string& profile = "") {
  // The self-test switch is always set here, over any value the caller passed.
  env["QUILLOVOX_SELF_TEST"] = "1";
  HeadlessOptions o;
  o.env = std::move(env);
  o.profile_root = profile;
  HeadlessDriver d(o);
  // The program must exit with 0 within 30 s without being asked.
  EXPECT_EQ(d.wait_exit(30s), 0) << d.stderr_text();
  return d.events();
}

TEST(SelfTest, DualModeWithTheMockSwitchesRecordsStopsAndWritesOk) {
  TempDir dir;
  const auto out = dir / "result.txt";
  auto events = run_self_test({{"QUILLOVOX_MOCK_HARDWARE", "1"},
                               {"QUILLOVOX_MOCK_BACKEND", "yes"},
                               {"QUILLOVOX_SELF_TEST_MODE", "dual"},
                               {"QUILLOVOX_SELF_TEST_OUT", out.string()}},
                              (dir / "profile").string());
  // The lines queued before the exit request are still printed.
  std::optional<json> last_state;
  for (const auto& e : events) {
    // Only broadcasts (target "*") count, and the last recording state among them must be idle.
    if (e["event"] == "recording_state" && e["target"] == "*") last_state = e["payload"]["state"];
  }
  EXPECT_EQ(last_state, json("idle"));
  const std::string line = read_file(out);
  // The file holds "ok:" and then one JSON object on one line, so the JSON is parsed from the
  // fourth character.
  ASSERT_EQ(line.rfind("ok:{\"recording_id\":null,\"bytes\":", 0), 0u) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto result = ordered_json::parse(line.substr(3));
  std::vector<std::string> keys;
  // The keys are read through ordered_json, so the test checks the order they were written in.
  for (auto& [k, v] : result.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"recording_id", "bytes", "duration_secs",
                                            "backend_response", "mock"}));
  // At least the default 800 ms record time must have passed.
  EXPECT_GE(result["duration_secs"].get<double>(), 0.8);
  EXPECT_EQ(result["backend_response"], nullptr);
  EXPECT_EQ(result["mock"], true);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The result file is written with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The silent row of a dual recording without an upload.
  EXPECT_EQ(sqlite3_cli((dir / "profile" / "data" / "history.db").string(),
                        "SELECT count(*), transcribed_text IS NULL FROM Transcriptions"),
            "1|1\n");
}

TEST(SelfTest, VoiceModeRecordsTheStartRefusal) {
  TempDir dir;
  const auto out = dir / "result.txt";
  // The earlier file is longer and has mode 0644; afterwards it must hold only the new text, with
  // mode 0600.
  write_file(out, "an earlier, longer result");
  ::chmod(out.c_str(), 0644);
  // Mode "v" is a voice start with no profile, so the start is refused and the refusal is the
  // result.
  run_self_test({{"QUILLOVOX_SELF_TEST_MODE", "v"}, {"QUILLOVOX_SELF_TEST_OUT", out.string()}});
  EXPECT_EQ(read_file(out), "start_error:voice profile id required (configure triggers)");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SelfTest, AResultThatCannotBeWrittenIsLostAndALinkIsNotFollowed) {
  TempDir dir;
  // The missing folder is not created, so the result is lost.
  run_self_test({{"QUILLOVOX_SELF_TEST_OUT", (dir / "missing" / "result.txt").string()}});
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

  write_file(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", dir / "link");
  // Through a link, the file the link points to keeps its content.
  run_self_test({{"QUILLOVOX_SELF_TEST_OUT", (dir / "link").string()}});
  EXPECT_EQ(read_file(dir / "victim"), "keep");
}

}  // namespace
}  // namespace qv::test
