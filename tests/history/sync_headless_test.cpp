// The four sync commands through the real headless program, against the
// fake service: what reaches the service, the rows and the mark left behind,
// the events and the error texts.
#include "core/process.h"
#include "fakes/fake_service.h"
#include "history/database.h"
#include "history_fixture.h"
#include "support/headless_driver.h"

namespace qv::test {
namespace {

// A profile root whose history and store are seeded before the program
// starts, and a fake service it talks to.
class SyncCommands : public ::testing::Test {
 protected:
  SyncCommands() : db_path_((root_ / "data" / "history.db").string()) {
    auto db = history::open_history_db_at(db_path_);
    EXPECT_TRUE(db) << db.error();
    cli("INSERT INTO Transcriptions (profile_id, transcribed_text, stt_model_used, timestamp, "
        "windows_username, sync_id, sync_status) VALUES "
        "(5, 'old', 'm', '2024-01-01 00:00:00', 'alice', 'known', 'error'),"
        "(NULL, 'dropped', 'm', '2024-01-01 00:00:00', NULL, 'gone', 'cloud')");
  }

  HeadlessOptions options(std::map<std::string, std::string> env = {}) {
    env.emplace("QUILLOVOX_BACKEND_URL", svc_.url());
    env.emplace("QUILLOVOX_DEVICE_ID", "dev-int");
    HeadlessOptions o;
    o.profile_root = root_.str();
    o.env = std::move(env);
    return o;
  }
  std::string cli(const std::string& sql) { return sqlite3_cli(db_path_, sql); }
  std::string statuses() {
    return cli("SELECT sync_id || '=' || sync_status FROM Transcriptions ORDER BY id");
  }
  json stored_mark() {
    auto store = parse_json(read_file(root_ / "config" / "quillovox-store.json"));
    return store ? store->value("sync_last_pull_at", json()) : json();
  }

  static std::vector<std::string> updates(HeadlessDriver& d) {
    return d.broadcast_payloads("history_updated");
  }

  TempDir root_;
  std::string db_path_;
  FakeService svc_;
};

json error_of(const json& answer) {
  EXPECT_TRUE(answer.contains("error")) << answer.dump();
  return parse_json(answer.value("error", "")).value_or(json());
}

// Sync is never answered by the mock service: the switch is on here.
TEST_F(SyncCommands, FullPullMergesTheListAndMovesTheMark) {
  svc_.on("GET", "/sync/list",
          FakeReply::json_reply(
              200, json::array({{{"id", "known"},
                                 {"created_at", "2024-05-02T08:00:00Z"},
                                 {"content", {{"plain_text", "plain"}, {"text", "ignored"}}},
                                 {"metadata",
                                  {{"original_timestamp", false}, {"original_date", "2023-01-01"}}},
                                 {"source_device_id", "dev-2"}},
                                {{"id", 42}, {"content", {{"text", "numeric id"}}}},
                                {{"id", "rep"},
                                 {"content", {{"markdown", "# r"}, {"primary_text", "p"}}},
                                 {"metadata",
                                  {{"artifact_type", "generated_report"},
                                   {"timestamp", "2024-05-03 09:00:00"}}}}})));
  HeadlessDriver d(options({{"QUILLOVOX_MOCK_BACKEND", "1"}}));
  EXPECT_EQ(ok(d.call("sync_pull")), 2);
  EXPECT_EQ(updates(d), std::vector<std::string>{R"({"source":"sync_pull"})"});
  EXPECT_EQ(d.finish(), 0);

  auto reqs = svc_.requests_to("GET", "/sync/list");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(reqs[0].header("x-device-id"), "dev-int");
  EXPECT_EQ(reqs[0].header("x-workflow-id"), std::nullopt);

  EXPECT_EQ(statuses(), "known=cloud\ngone=local\nrep=cloud\n");
  // The known row keeps its profile and user; the timestamp falls back to
  // created_at because original_timestamp is present but not a text.
  EXPECT_EQ(cli("SELECT profile_id, transcribed_text, windows_username, timestamp, "
                "sync_source_device_id FROM Transcriptions WHERE sync_id = 'known'"),
            "5|plain|alice|2024-05-02 08:00:00|dev-2\n");
  EXPECT_EQ(cli("SELECT quote(primary_stt_text), report_markdown, timestamp FROM Transcriptions "
                "WHERE sync_id = 'rep'"),
            "NULL|# r|2024-05-03 09:00:00\n");
  std::string mark = stored_mark().get<std::string>();
  EXPECT_EQ(mark.substr(mark.size() - 6), "+00:00") << mark;
}

// A list that arrives slowly holds no other command: while the rest of it
// is held back, a deletion, a purge preview, a file transcription and a dual
// recording each answer. Once it is released the pull keeps every item,
// whatever the items carry besides, and what was written meanwhile stays.
TEST_F(SyncCommands, ASlowListHoldsNoOtherCommand) {
  constexpr int kItems = 3000;
  json items = json::array();
  for (int i = 0; i < kItems; ++i) {
    items.push_back({{"id", "p" + std::to_string(i)},
                     {"content", {{"text", "pulled"}, {"junk", {json::object(), json::object()}}}},
                     {"metadata", {{"model_used", "m"}}},
                     {"junk", {{"more", json::array({1, 2})}}}});
  }
  auto hold = std::make_shared<FakeHold>();
  FakeReply held = FakeReply::json_reply(200, items);
  held.hold = hold;
  held.hold_at = held.body.size() / 2;
  svc_.on("GET", "/sync/list", held);
  const std::string wav = (root_ / "speech.wav").string();
  auto made = run_process(
      {"sox", "-n", "-r", "16000", "-b", "16", "-c", "1", wav, "synth", "1", "sine", "440"});
  ASSERT_TRUE(made && made->success()) << "sox failed";

  HeadlessDriver d(options({{"QUILLOVOX_MOCK_BACKEND", "1"},
                            {"QUILLOVOX_MOCK_HARDWARE", "1"},
                            {"QUILLOVOX_MIN_HISTORY_SECONDS", "0"}}));
  d.send_line(R"({"id":"pull","cmd":"sync_pull","args":{}})");
  ASSERT_TRUE(hold->wait_reached(std::chrono::seconds(60)));
  const auto deadline = std::chrono::seconds(60);
  EXPECT_EQ(ok(d.call("history_delete_records", {{"ids", {1}}, {"confirmed", true}}, deadline)),
            nullptr);
  EXPECT_EQ(ok(d.call("history_purge_preview", json::object(), deadline))["transcription_count"],
            1);
  EXPECT_TRUE(ok(d.call("backend_transcribe_file", {{"filePath", wav}}, deadline)).is_object());
  EXPECT_TRUE(ok(d.call("start_recording_workflow", json::object(), deadline)).is_object());
  EXPECT_TRUE(ok(d.call("stop_recording_workflow", {{"profileId", 1}}, deadline)).is_object());
  EXPECT_EQ(ok(d.call("get_recording_state", json::object(), deadline))["state"], "idle");

  hold->release();
  EXPECT_EQ(ok(d.wait_answer("pull", std::chrono::seconds(120))), kItems);
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(cli("SELECT count(*), count(DISTINCT sync_id) FROM Transcriptions WHERE sync_status = "
                "'cloud' AND sync_id LIKE 'p%' AND transcribed_text = 'pulled'"),
            std::to_string(kItems) + "|" + std::to_string(kItems) + "\n");
  // The deleted row stays deleted, and the file's and the recording's rows
  // are there (the seeded rows are old enough for the retention to take
  // them).
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions WHERE sync_id = 'known'"), "0\n");
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions WHERE sync_id IS NULL OR sync_id NOT LIKE "
                "'p%'"),
            "2\n");
}

TEST_F(SyncCommands, SinceModeSendsTheStoredMarkEncoded) {
  write_file(root_ / "config" / "quillovox-store.json",
             R"({"sync_last_pull_at": "2024-05-01T10:00:00+00:00"})");
  svc_.on("GET", "/sync/list",
          FakeReply::json_reply(
              200, json::array({{{"id", "s1"}, {"created_at", "2024-05-06T12:00:00.25Z"}}})));
  HeadlessDriver d(options({{"QUILLOVOX_SYNC_USE_SINCE_DATE", "1"}}));
  EXPECT_EQ(ok(d.call("sync_pull")), 1);
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(svc_.requests_to("GET", "/sync/list").at(0).query,
            "since_date=2024-05-01T10%3A00%3A00%2B00%3A00");
  // Not a full list: the unlisted cloud row stays.
  EXPECT_EQ(statuses(), "known=error\ngone=cloud\ns1=cloud\n");
  EXPECT_EQ(stored_mark(), "2024-05-06T12:00:00.250+00:00");
}

TEST_F(SyncCommands, DeletePurgeDevicesAndTheirErrors) {
  svc_.on("DELETE", "/sync/folder%2Fitem%201", FakeReply::json_reply(200, {{"ok", true}}));
  svc_.on("DELETE", "/sync", FakeReply::json_reply(200, {{"deleted", 2}}));
  svc_.on("GET", "/sync/devices",
          FakeReply::json_reply(200, json::array({{{"device_id", "d1"}, {"platform", "linux"}},
                                                  {{"device_label", "no id"}}})));
  svc_.on("GET", "/sync/list", FakeReply::json_reply(200, {{"items", json::array()}}));
  HeadlessDriver d(options());

  EXPECT_EQ(ok(d.call("sync_delete_cloud_item", {{"itemId", "folder/item 1"}})), nullptr);
  EXPECT_EQ(d.call("sync_delete_cloud_item", {{"itemId", " .. "}})["error"], "invalid item id");
  EXPECT_EQ(d.call("sync_delete_cloud_item")["error"],
            "invalid args `itemId` for command `sync_delete_cloud_item`: command "
            "sync_delete_cloud_item missing required key itemId");
  EXPECT_EQ(statuses(), "known=error\ngone=cloud\n");  // the local row waits for a pull

  EXPECT_EQ(ok(d.call("sync_list_devices")),
            json::parse(R"([{"device_id":"d1","device_label":null,"platform":"linux",)"
                        R"("first_seen_at":null,"last_seen_at":null,"status":null}])"));
  EXPECT_EQ(ok(d.call("sync_purge_all")), (json{{"deleted", 2}}));
  EXPECT_EQ(statuses(), "known=error\ngone=local\n");

  // A list that is not an array changes nothing and announces nothing.
  cli("UPDATE Transcriptions SET sync_status = 'cloud' WHERE sync_id = 'gone'");
  json e = error_of(d.call("sync_pull"));
  EXPECT_EQ(e["type"], "request_error");
  EXPECT_EQ(e["message"], "invalid type: map, expected a sequence");
  EXPECT_EQ(statuses(), "known=error\ngone=cloud\n");

  svc_.on("GET", "/sync/devices",
          FakeReply::json_reply(401, {{"detail", "bad key"}}, {{"x-request-id", "req-7"}}));
  EXPECT_EQ(d.call("sync_list_devices")["error"],
            R"({"message":"bad key","request_id":"req-7","status":401,"type":"backend_response"})");

  EXPECT_EQ(updates(d), (std::vector<std::string>{R"({"source":"sync_delete_cloud_item"})",
                                                  R"({"deleted":2,"source":"sync_purge_all"})"}));
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(svc_.requests_to("DELETE", "/sync/folder%2Fitem%201").size(), 1u);
  EXPECT_EQ(svc_.requests().size(), 5u);  // the refused ids sent nothing
  std::string log = read_file(d.log_path());
  EXPECT_NE(log.find("[ERROR][app_lib::backend] Backend sync_devices failed status=401 "
                     "body_len=20"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace qv::test
