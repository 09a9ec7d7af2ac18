// Start-up, settings defaults and the driver protocol through the real
// headless program.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/process.h"
#include "support/headless_driver.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// The first run creates the store with exactly these keys. A second run with the same environment
// must leave both the bytes and the modification time alone.
TEST(HeadlessStart, FirstStartWritesTheDefaultsSecondLeavesTheFileAlone) {
  TempDir profile;
  // The device label comes from this variable and must appear in the stored device_label.
  std::map<std::string, std::string> env = {{"QUILLOVOX_DEVICE_LABEL", "Test Desk"}};
  {
    HeadlessDriver d({env, std::nullopt, profile.str()});
    EXPECT_EQ(d.finish(), 0) << d.stderr_text();
  }
  std::string store = profile.str() + "/config/quillovox-store.json";
  // jq's keys sorts them, so this checks which keys are present, not the order in the file.
  EXPECT_EQ(jq("keys", store),
            "[\"backend_url\",\"device_id\",\"device_label\",\"device_platform\","
            "\"double_tap_profile_map\",\"history_enabled\",\"history_retention_days\","
            "\"history_save_audio\",\"speechmike_profile_map\",\"start_minimized_to_tray\","
            "\"sync_enabled\",\"sync_retention_days\"]\n");
  EXPECT_EQ(jq("[.device_label, .device_platform, .history_retention_days, .sync_retention_days, "
               ".start_minimized_to_tray, .speechmike_profile_map, .double_tap_profile_map]",
               store),
            "[\"Test Desk\",\"desktop-linux\",30,7,false,{\"F1\":1,\"F2\":2,\"F3\":3,\"F4\":4},"
            "{\"ctrl\":1}]\n");
  // device_id must be a lowercase version-4 UUID: 4 as the version digit, and 8, 9, a or b as the
  // variant digit.
  EXPECT_EQ(jq(".device_id | "
               "test(\"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$\")",
               store),
            "true\n");
  std::string first = read_file(store);
  // The modification time is compared as well, so a rewrite with the same bytes still fails the
  // test.
  auto first_time = fs::last_write_time(store);
  {
    HeadlessDriver d({env, std::nullopt, profile.str()});
    EXPECT_EQ(d.finish(), 0);
  }
  EXPECT_EQ(read_file(store), first);
  EXPECT_EQ(fs::last_write_time(store), first_time);

  // A profile root was given, so the start-up line must report custom_paths=true.
  std::string log = read_file(profile.str() + "/logs/Quillovox.log");
  EXPECT_NE(
      log.find("[INFO][app_lib] Quillovox v2 starting (mock_hardware=false, mock_backend=false, "
               "log_level=INFO, custom_paths=true)"),
      std::string::npos)
      << log;
  EXPECT_NE(
      log.find(
          "[INFO][app_lib] Runtime storage paths: RuntimeStoragePaths { using_custom_paths: true"),
      std::string::npos);
  EXPECT_NE(
      log.find("[INFO][app_lib::speechmike] SpeechMike config: vid=0x0911 pid=0x0c1c (mock=false)"),
      std::string::npos);
}

TEST(HeadlessStart, StoragePathsAndProtocol) {
  HeadlessDriver d;
  json paths = d.call("get_runtime_storage_paths");
  ASSERT_TRUE(paths.contains("ok")) << paths.dump();
  EXPECT_EQ(paths["ok"]["profile_root"], d.profile_root());
  EXPECT_EQ(paths["ok"]["store_path"], d.profile_root() + "/config/quillovox-store.json");
  // The answer has exactly nine fields.
  EXPECT_EQ(paths["ok"].size(), 9u);

  // Command names are matched case by case, so the mixed-case name is not found.
  EXPECT_EQ(d.call("Get_Runtime_Storage_Paths")["error"],
            "Command Get_Runtime_Storage_Paths not found");
  EXPECT_EQ(d.call("updater_install_channel")["error"],
            "No pending update. Run an update check first.");

  // All three lines are sent before any answer is read. A bad line gets an error answer and the
  // program keeps running, ending with 0.
  d.send_line("not json");
  d.send_line(R"({"id":7,"cmd":"set_record_led","args":[1]})");
  d.send_line(R"({"id":8,"cmd":"set_record_led","bytes":"%%%"})");
  // A line that is not JSON has no id, so its answer carries a null id.
  EXPECT_EQ(d.wait_answer(nullptr)["error"], "invalid request: not a JSON value");
  EXPECT_EQ(d.wait_answer(7)["error"], "invalid request: \"args\" must be an object");
  EXPECT_EQ(d.wait_answer(8)["error"], "invalid request: \"bytes\" must be base64 text");
  EXPECT_EQ(d.finish(), 0);
}

TEST(HeadlessStart, AnswerKeepsRecordFieldOrder) {
  TempDir profile;
  auto run = run_headless({"--quillovox-profile-root", profile.str()},
                          "{\"id\":1,\"cmd\":\"get_runtime_storage_paths\"}\n");
  EXPECT_EQ(run.status, 0);
  // The answer must begin with using_custom_paths and then profile_root, which pins the record's
  // field order; the checks below pin three later fields.
  EXPECT_EQ(run.out.rfind("{\"id\":1,\"ok\":{\"using_custom_paths\":true,\"profile_root\":", 0), 0u)
      << run.out;
  auto pos_store = run.out.find("\"store_path\"");
  auto pos_key = run.out.find("\"api_key_target\"");
  EXPECT_LT(run.out.find("\"log_dir\""), pos_store);
  EXPECT_LT(pos_store, pos_key);
  // Standard output carries the protocol only; the log goes to standard error.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
  EXPECT_NE(run.err.find("Quillovox v2 starting"), std::string::npos);
}

// A store that fails to parse is renamed aside exactly once with its bytes unchanged, and a new
// store with a new device id takes its place.
TEST(HeadlessStart, CorruptStoreIsKeptAside) {
  TempDir profile;
  write_file(profile / "config/quillovox-store.json", "{\"device_id\": \"abc\", oops");
  HeadlessDriver d({{}, std::nullopt, profile.str()});
  EXPECT_EQ(d.finish(), 0);
  int aside = 0;
  for (auto& e : fs::directory_iterator(profile / "config")) {
    if (e.path().filename().string().rfind("quillovox-store.json.corrupt-", 0) == 0) {
      ++aside;
      EXPECT_EQ(read_file(e.path()), "{\"device_id\": \"abc\", oops");
    }
  }
  EXPECT_EQ(aside, 1);
  EXPECT_NE(jq(".device_id", d.store_path()), "\"abc\"\n");
  std::string log = read_file(d.log_path());
  EXPECT_NE(log.find("could not be parsed"), std::string::npos) << log;
  EXPECT_NE(log.find("a new device id will be generated"), std::string::npos);
}

// The store's folder is a regular file, so opening the store fails with "Not a directory". The
// program exits with 101 and prints nothing on standard output.
TEST(HeadlessStart, StoreUnderARegularFileFailsTheStart) {
  TempDir dir;
  write_file(dir / "blocker", "x");
  auto run =
      run_headless({"--quillovox-store-path", (dir / "blocker/quillovox-store.json").string(),
                    "--quillovox-log-dir", (dir / "logs").string()},
                   "");
  EXPECT_EQ(run.status, 101);
  EXPECT_NE(run.err.find("start failed: failed to open settings store"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("Not a directory"), std::string::npos);
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace qv::test
