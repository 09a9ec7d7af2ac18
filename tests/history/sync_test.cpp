// Cloud sync in-process against the fake service: the push body and its
// bookkeeping, the pull's merge and mark, purge, delete, devices, and the end
// of a transcription with the real push.
#include "history/sync.h"

#include <cmath>
#include <limits>
#include <thread>

#include "core/json_read.h"
#include "core/text.h"
#include "fakes/fake_service.h"
#include "history/finish.h"
#include "history/writes.h"
#include "history_fixture.h"
#include "settings/store.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"

namespace qv::test {
namespace {

using namespace history;
using namespace std::chrono_literals;

// Parses a history timestamp and dereferences the result without a check, so the text must parse.
// Every call here passes a literal stamp or a mark the code itself stored.
UtcInstant at(const std::string& text) {
  return *parse_history_timestamp(text);
}

// Command errors travel as JSON text. A text that does not parse records a test failure and yields
// a null json, so the field checks that follow fail instead of throwing.
json error_json(const std::string& text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(json());
}

// Argument order is (text, primary, secondary, expected) for content and (filename, duration,
// profile id, model, time) for metadata. Empty or whitespace-only texts are dropped, but a kept
// text is not trimmed: " Hello " keeps its spaces. A blank model is dropped as well,
// "source":"desktop" is always added, and the dump lists keys alphabetically.
TEST(SyncBodies, ContentAndMetadataKeepOnlyWhatIsThere) {
  EXPECT_EQ(dump(build_sync_content(" Hello ", "  ", std::nullopt, "exp")),
            R"({"expected_text":"exp","text":" Hello "})");
  EXPECT_EQ(dump(build_sync_content("", std::nullopt, "s", "\t")), R"({"secondary_text":"s"})");
  EXPECT_EQ(
      dump(build_sync_metadata(std::nullopt, 2.0, std::nullopt, " ", at("2024-06-01T12:00:00Z"))),
      R"({"duration_seconds":2.0,"original_timestamp":"2024-06-01T12:00:00+00:00",)"
      R"("source":"desktop"})");

  // Durations that are not finite go as the integer 0; the time carries as
  // many fraction digits as it needs, in UTC.
  struct Case {
    // The duration passed in, the stamp text given to at(), and the two renderings the dump must
    // show.
    double duration;
    const char* stamp;
    const char* duration_text;
    const char* stamp_text;
  };
  // NaN and minus infinity both render as the integer 0. The +02:00 stamp is moved to UTC, so
  // 14:00 becomes 12:00. In these cases the fraction comes out in groups of three digits: .5
  // becomes .500, .000123 stays six digits, and the nanosecond case keeps all nine.
  for (const Case& c : std::initializer_list<Case>{
           {std::nan(""), "2024-06-01T12:00:00.5Z", "0", "2024-06-01T12:00:00.500+00:00"},
           {-std::numeric_limits<double>::infinity(), "2024-06-01T14:00:00.000123+02:00", "0",
            "2024-06-01T12:00:00.000123+00:00"},
           {1.25, "2024-06-01 12:00:00.000000007", "1.25", "2024-06-01T12:00:00.000000007+00:00"},
       }) {
    // Every optional argument is given here, so all six metadata keys appear.
    json m = build_sync_metadata("recording.ogg", c.duration, 7, "m", at(c.stamp));
    // Doubled braces are fmt's escape for literal braces in the expected JSON.
    EXPECT_EQ(dump(m), fmt::format(R"({{"duration_seconds":{},"filename":"recording.ogg",)"
                                   R"("model_used":"m","original_timestamp":"{}",)"
                                   R"("profile_id":7,"source":"desktop"}})",
                                   c.duration_text, c.stamp_text));
  }
}

// Only ASCII letters, digits and "-._~" pass through. Every other byte becomes %XX with uppercase
// hex, including '/', space, '?', '%', '+', ':' and each byte of a multi-byte sequence.
TEST(SyncBodies, PercentEncodingLeavesOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode("a/b c?%+:\xC3\xA9"), "a%2Fb%20c%3F%25%2B%3A%C3%A9");
}

// An application whose client points at the fake service, with its own
// store, and a history database of its own.
class SyncTest : public HistoryTest {
 protected:
  // Stores are reset first so a store opened by an earlier test is not reused. The session id and
  // version written here match the client's session info, and the client placed under the state's
  // lock points at the fake service.
  SyncTest() {
    settings::reset_stores_for_tests();
    storage::RuntimeStoragePaths paths;
    paths.store_path = (dir_ / "store.json").string();
    app_ = std::make_unique<state::App>(shell_, paths, state::AppContext{}, app_storage(paths));
    state_->session_id = "sess-1";
    state_->app_version = "0.2.52";
    *state_->backend.lock() = client_of(svc_);
    app_->manage(state_);
    db();  // the schema exists before rows are seeded with sqlite3
  }
  // Resets the stores again so the next test starts without this test's store.
  ~SyncTest() override { settings::reset_stores_for_tests(); }

  // Static so a client can also target another fake service, as the last test does. The key,
  // device identity and session info become the six x- headers the push test checks.
  static backend::BackendClient client_of(const FakeService& svc) {
    return backend::new_backend_client(svc.url(), "key-1")
        .with_device_identity("dev-1", "desktop-linux", "Desk")
        .with_session_info("sess-1", "0.2.52");
  }
  // Returns a fresh client each call, so a test can change a copy's base_url without touching
  // later calls.
  backend::BackendClient client() { return client_of(svc_); }
  settings::Store& store() { return **app_->store(); }
  // Holds the stored pull mark as JSON, or nullopt when the key is absent.
  std::optional<json> mark() { return store().get("sync_last_pull_at"); }
  // `history_updated` payloads since the last call.
  std::vector<std::string> updates() {
    // take_events drains every event, so each call sees only new ones and events of other kinds
    // are discarded.
    std::vector<std::string> out;
    for (const auto& e : shell_.take_events()) {
      if (e.event == "history_updated") out.push_back(dump(e.payload));
    }
    return out;
  }
  // A row of `Transcriptions` with a sync id and status.
  void seed(const std::string& sync_id, const std::string& status) {
    // The id and status are spliced into the SQL text, so they must not contain a single quote.
    // The two NOT NULL-looking columns get fixed values.
    cli("INSERT INTO Transcriptions (stt_model_used, timestamp, sync_id, sync_status) VALUES "
        "('m', '2024-01-01 00:00:00', '" +
        sync_id + "', '" + status + "')");
  }
  // Gives one line per row in id order. A row whose sync_id is NULL concatenates to NULL and
  // prints as an empty line, which is the "\n\n" seen in the full-pull test.
  std::string statuses() {
    return cli("SELECT sync_id || '=' || sync_status FROM Transcriptions ORDER BY id");
  }

  FakeService svc_;
  FakeShell shell_;
  std::unique_ptr<state::App> app_;
  std::shared_ptr<state::AppState> state_ = std::make_shared<state::AppState>();
  // Sets QUILLOVOX_SYNC_USE_SINCE_DATE with no value for each test, so pulls ask for the full list
  // unless a test sets it again.
  ScopedEnv since_env_{"QUILLOVOX_SYNC_USE_SINCE_DATE", nullptr};
};

// Checks the exact bytes: keys sorted, has_audio_stored false, and retention_days taken from the
// argument.
TEST_F(SyncTest, PushSendsTheExactBodyAndTheClientHeaders) {
  svc_.on("POST", "/sync/push", FakeReply::json_reply(200, json::object()));
  json content = build_sync_content("Hello", "p", std::nullopt, std::nullopt);
  json metadata =
      build_sync_metadata("recording.mp3", 2.5, 7, "whisper", at("2024-06-01T12:00:00.123Z"));
  // The arguments are client, row id, sync id, content, metadata, retention days and app. A
  // nullopt row id means no local row is updated.
  push_history_entry(client(), std::nullopt, "sid-1", content, metadata, 14, *app_);

  auto reqs = svc_.requests_to("POST", "/sync/push");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            R"({"content":{"primary_text":"p","text":"Hello"},"has_audio_stored":false,)"
            R"("id":"sid-1","metadata":{"duration_seconds":2.5,"filename":"recording.mp3",)"
            R"("model_used":"whisper","original_timestamp":"2024-06-01T12:00:00.123+00:00",)"
            R"("profile_id":7,"source":"desktop"},"retention_days":14})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // The exact list also shows that no other x- header, such as x-workflow-id, is sent.
  EXPECT_EQ(reqs[0].header_names_with_prefix("x-"),
            (std::vector<std::string>{"x-api-key", "x-device-id", "x-device-platform",
                                      "x-device-label", "x-session-id", "x-app-version"}));
  EXPECT_EQ(reqs[0].header("x-api-key"), "key-1");
  EXPECT_EQ(reqs[0].header("x-device-id"), "dev-1");
  // Without a row nothing is written, but the interface still hears of it.
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions"), "0\n");
  EXPECT_EQ(updates(), std::vector<std::string>{R"({"source":"sync_push"})"});
}

TEST_F(SyncTest, PushOutcomeIsNotedOnTheRow) {
  struct Case {
    FakeReply reply;
    const char* row;  // sync_status|sync_id|sync_expires_at|sync_source_device_id|sync_has_audio
    bool failed;
  };
  // A 200 answer with every member fills the row. A 201 answer with wrongly typed members still
  // counts as success, but those columns stay empty and sync_has_audio stays 0. A JSON array is a
  // success too. A 500 answer, or a 200 answer whose body is not JSON, marks the row as error.
  const Case cases[] = {
      {FakeReply::json_reply(200, {{"expires_at", "2024-07-01T00:00:00Z"},
                                   {"source_device_id", "dev-9"},
                                   {"has_audio_stored", true}}),
       "cloud|sid|2024-07-01T00:00:00Z|dev-9|1", false},
      // Members of the wrong type count as absent; a JSON body that is not
      // an object is still a success.
      {FakeReply::json_reply(201, {{"expires_at", 5}, {"has_audio_stored", "yes"}}),
       "cloud|sid|||0", false},
      {FakeReply::json_reply(200, json::array()), "cloud|sid|||0", false},
      {FakeReply::json_reply(500, {{"detail", "down"}}), "error|sid|||0", true},
      {FakeReply::text(200, "not json"), "error|sid|||0", true},
  };
  for (const Case& c : cases) {
    // The table is rebuilt with row 1 as local before each case, so no outcome carries over to the
    // next case.
    cli("DELETE FROM Transcriptions");
    cli("INSERT INTO Transcriptions (id, stt_model_used, timestamp, sync_id, sync_status, "
        "sync_has_audio) VALUES (1, 'm', '2024-01-01 00:00:00', 'sid', 'local', 0)");
    svc_.on("POST", "/sync/push", c.reply);
    // Captures are scoped to one iteration, so each case's text holds only its own log lines.
    LogCapture log;
    push_history_entry(client(), 1, "sid", json::object(), json::object(), 7, *app_);
    EXPECT_EQ(cli("SELECT sync_status, sync_id, sync_expires_at, sync_source_device_id, "
                  "sync_has_audio FROM Transcriptions"),
              std::string(c.row) + "\n")
        << c.reply.body;
    EXPECT_EQ(updates(), std::vector<std::string>{R"({"source":"sync_push"})"});
    std::string text = log.text();
    // The warning appears only for the failing cases.
    EXPECT_EQ(text.find("[WARN][app_lib::commands] Sync push failed: {") != std::string::npos,
              c.failed)
        << text;
    // body_len is the length of the dumped {"detail":"down"}, which is 17 characters.
    if (c.reply.status == 500) {
      EXPECT_NE(text.find("[ERROR][app_lib::backend] Backend sync_push failed status=500 "
                          "body_len=17"),
                std::string::npos)
          << text;
    }
  }

  // Nothing listening: the same as a failed answer.
  auto refused = client();
  // Nothing listens on this port, so the connection fails before any answer arrives.
  refused.base_url = "http://127.0.0.1:" + std::to_string(closed_local_port());
  // The row is set back to local first, so the error status is this call's doing.
  cli("UPDATE Transcriptions SET sync_status = 'local'");
  push_history_entry(refused, 1, "sid", json::object(), json::object(), 7, *app_);
  EXPECT_EQ(cli("SELECT sync_status FROM Transcriptions"), "error\n");
}

// The full list: edge-case items, the two write paths, and the reset of
// cloud rows the service no longer lists.
// A full list longer than SQLite's limit on bound values still resets only
// the unlisted rows.
TEST_F(SyncTest, ResetKeepsAListLongerThanTheBoundValueLimit) {
  // "listed" is the last of 40000 ids, well past SQLite's limit on bound values per statement. If
  // only the first batch of ids counted, that row would be reset.
  seed("listed", "cloud");
  seed("unlisted", "cloud");
  std::vector<std::string> keep(40000);
  for (size_t i = 0; i < keep.size(); ++i) keep[i] = "id-" + std::to_string(i);
  keep.back() = "listed";
  ASSERT_TRUE(history::reset_cloud_rows_to_local(files_, keep).ok());
  EXPECT_EQ(statuses(), "listed=cloud\nunlisted=local\n");
}

// The empty text is an id like any other: reset when unlisted, kept when
// listed.
TEST_F(SyncTest, ResetTreatsTheEmptyIdLikeAnyOther) {
  // The empty string is a real id here, not an absent one. With both ids listed, both rows stay
  // cloud. Once "" is left out, its row prints as "=local".
  seed("", "cloud");
  seed("a", "cloud");
  ASSERT_TRUE(history::reset_cloud_rows_to_local(files_, {"", "a"}).ok());
  EXPECT_EQ(statuses(), "=cloud\na=cloud\n");
  ASSERT_TRUE(history::reset_cloud_rows_to_local(files_, {"a"}).ok());
  EXPECT_EQ(statuses(), "=local\na=cloud\n");
}

// Seeds an audio recording and a fully filled "known" row. It also seeds a cloud row the list
// omits, a row whose text id "7" the list gives only as a number, an error row, and a row with no
// sync id.
TEST_F(SyncTest, FullPullMergesItemsAndResetsUnlistedRows) {
  cli("INSERT INTO AudioRecordings (id, file_path, timestamp_start, duration_seconds) "
      "VALUES (1, '/r/one.ogg', '2020-01-01 00:00:00', 9)");
  cli("INSERT INTO Transcriptions (audio_recording_id, profile_id, duration_seconds, "
      "transcribed_text, report_html, primary_stt_text, expected_transcription, stt_model_used, "
      "timestamp, transcription_latency_seconds, windows_username, sync_id, sync_status, "
      "sync_expires_at, sync_source_device_id, sync_has_audio) VALUES (1, 5, 9, 'old', '<p>', "
      "'old-p', 'old-e', 'old-model', '2020-01-01 00:00:00', 1.5, 'alice', 'known', 'error', "
      "'old-exp', 'old-dev', 1)");
  seed("gone", "cloud");
  seed("7", "cloud");
  seed("err", "error");
  cli("INSERT INTO Transcriptions (stt_model_used, timestamp) VALUES ('m', '2024-01-01')");

  // Seven entries, four kept: known, report-1, new-2 and no-time. The item without an id, the item
  // with the numeric id 7 and the bare string are skipped, which gives the count of 4.
  json items = json::array({
      // Known row: the cloud's values replace the fifteen columns, absent
      // ones clear theirs; a non-text original_timestamp falls back to
      // created_at (never to original_date).
      {{"id", "known"},
       {"created_at", "2024-05-02T08:00:00Z"},
       {"content", {{"plain_text", "plain"}, {"text", "ignored"}, {"markdown", "# md"}}},
       {"metadata",
        {{"original_timestamp", 123},
         {"original_date", "2023-01-01 00:00:00"},
         {"model_used", "m2"},
         {"duration_seconds", 3},
         {"profile_id", 99}}},
       {"expires_at", "2024-06-01T00:00:00Z"},
       {"source_device_id", "dev-2"}},
      // A report: its variants are not taken.
      {{"id", "report-1"},
       {"created_at", "2024-05-01T00:00:00+02:00"},
       {"content",
        {{"markdown", "# r"},
         {"html", "<p>r</p>"},
         {"primary_text", "p"},
         {"secondary_text", "s"},
         {"expected_text", "e"}}},
       {"metadata",
        {{"artifact_type", "generated_report"},
         {"report_type", "summary"},
         {"original_date", "2024-04-30T10:00:00.5Z"}}},
       {"has_audio_stored", false}},
      {{"id", "new-2"},
       {"content", {{"text", "hello"}, {"primary_text", "p2"}}},
       {"metadata",
        {{"profile_id", 12}, {"duration_seconds", 1.25}, {"timestamp", "2024-05-03 09:10:11"}}},
       {"has_audio_stored", true},
       {"expires_at", 7}},
      {{"content", {{"text", "no id"}}}},
      {{"id", 7}, {"content", {{"text", "numeric id"}}}},
      "not an object",
      {{"id", "no-time"}, {"metadata", "not an object"}, {"content", json::array({1})}},
  });
  svc_.on("GET", "/sync/list", FakeReply::json_reply(200, items));

  // Runs a full pull, because the fixture leaves since mode off.
  auto count = sync_pull(client(), *app_);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 4u);
  auto reqs = svc_.requests_to("GET", "/sync/list");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(reqs[0].header("x-device-id"), "dev-1");

  const char* columns =
      "SELECT quote(audio_recording_id), quote(profile_id), quote(duration_seconds), "
      "quote(transcribed_text), quote(report_markdown), quote(report_plain_text), "
      "quote(report_html), quote(artifact_type), quote(report_type), quote(primary_stt_text), "
      "quote(secondary_stt_text), quote(expected_transcription), stt_model_used, timestamp, "
      "quote(transcription_latency_seconds), quote(windows_username), sync_status, "
      "quote(sync_expires_at), quote(sync_source_device_id), quote(sync_has_audio) "
      "FROM Transcriptions WHERE sync_id = ";
  // For the known row, the audio link, profile 5 (the cloud said 99), user and latency are kept.
  // Duration, model and texts come from the cloud: plain_text wins over text. Columns the item
  // lacks, such as report_html, primary and expected, are cleared, and sync_has_audio becomes
  // NULL.
  EXPECT_EQ(cli(std::string(columns) + "'known'"),
            "1|5|3.0|'plain'|'# md'|'plain'|NULL|NULL|NULL|NULL|NULL|NULL|m2|2024-05-02 08:00:00|"
            "1.5|'alice'|cloud|'2024-06-01T00:00:00Z'|'dev-2'|NULL\n");
  // The report takes its markdown, html, artifact_type and report_type, and the model falls back
  // to "unknown". original_date 10:00:00.5Z wins over created_at (22:00 UTC the day before) and is
  // stored without its fraction.
  EXPECT_EQ(cli(std::string(columns) + "'report-1'"),
            "NULL|NULL|NULL|NULL|'# r'|NULL|'<p>r</p>'|'generated_report'|'summary'|NULL|NULL|"
            "NULL|unknown|2024-04-30 10:00:00|NULL|NULL|cloud|NULL|NULL|0\n");
  // A new row takes profile 12 from the metadata. expires_at 7 is not a text and is stored as
  // NULL, and has_audio_stored true is stored as 1.
  EXPECT_EQ(cli(std::string(columns) + "'new-2'"),
            "NULL|12|1.25|'hello'|NULL|NULL|NULL|NULL|NULL|'p2'|NULL|NULL|unknown|"
            "2024-05-03 09:10:11|NULL|NULL|cloud|NULL|NULL|1\n");
  // Without any time the row is stamped with the moment of the pull.
  auto stamp =
      parse_history_timestamp(trim(cli("SELECT timestamp FROM Transcriptions WHERE sync_id = "
                                       "'no-time'")));
  ASSERT_TRUE(stamp);
  // Allows five seconds of slack against the clock.
  EXPECT_LE(std::abs(stamp->seconds - UtcInstant::now().seconds), 5);

  // The numeric id was not listed, so its row goes back to local like the
  // row the cloud dropped; a failed push stays an error.
  EXPECT_EQ(statuses(),
            "known=cloud\ngone=local\n7=local\nerr=error\n\n"
            "report-1=cloud\nnew-2=cloud\nno-time=cloud\n");
  // One row proves the known item was merged into the existing row, not inserted again.
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions WHERE sync_id = 'known'"), "1\n");

  auto written = mark();
  ASSERT_TRUE(written && written->is_string());
  std::string text = written->get<std::string>();
  EXPECT_EQ(text.substr(text.size() - 6), "+00:00") << text;
  // In full mode the mark is the time of the pull, not the newest created_at (which was in 2024).
  EXPECT_LE(std::abs(parse_history_timestamp(text)->seconds - UtcInstant::now().seconds), 5);
  EXPECT_EQ(updates(), std::vector<std::string>{R"({"source":"sync_pull"})"});
}

TEST_F(SyncTest, SinceModeSendsTheEncodedMarkAndKeepsUnlistedRows) {
  seed("gone", "cloud");
  // The value is trimmed before the check, so " 1 " switches since mode on.
  ScopedEnv since("QUILLOVOX_SYNC_USE_SINCE_DATE", " 1 ");
  // The mark is sent as its stored text: ".5" is not padded, ':' becomes %3A and '+' becomes %2B.
  store().set("sync_last_pull_at", "2024-05-01T10:00:00.5+00:00");
  svc_.on("GET", "/sync/list",
          FakeReply::json_reply(200,
                                json::array({{{"id", "s1"}, {"created_at", "2024-05-05T00:00:00Z"}},
                                             {{"id", "s2"}, {"created_at", "2024-05-06 12:00:00"}},
                                             {{"id", "s3"}}})));
  ASSERT_EQ(*sync_pull(client(), *app_), 3u);
  EXPECT_EQ(svc_.requests_to("GET", "/sync/list").back().query,
            "since_date=2024-05-01T10%3A00%3A00.5%2B00%3A00");
  // The list is partial, so "gone" is not reset.
  EXPECT_EQ(statuses(), "gone=cloud\ns1=cloud\ns2=cloud\ns3=cloud\n");
  // The new mark is the newest created_at, s2, even though s2 is written with a space separator.
  // It is rewritten as T…+00:00. s3 has no creation time and does not count.
  EXPECT_EQ(mark(), json("2024-05-06T12:00:00+00:00"));
  // Saved at once, not left to the automatic save.
  EXPECT_EQ(parse_json(read_file(dir_ / "store.json")).value_or(json())["sync_last_pull_at"],
            "2024-05-06T12:00:00+00:00");

  // No creation time among the items: the stored mark's instant stays.
  store().set("sync_last_pull_at", "2024-05-01T12:00:00+02:00");
  svc_.on("GET", "/sync/list", FakeReply::json_reply(200, json::array({{{"id", "s4"}}})));
  ASSERT_EQ(*sync_pull(client(), *app_), 1u);
  // The old instant is kept but normalised: 12:00+02:00 becomes 10:00+00:00.
  EXPECT_EQ(mark(), json("2024-05-01T10:00:00+00:00"));

  // No mark yet: a full list (unlisted rows reset), and with no creation
  // time the mark stays unset.
  store().remove("sync_last_pull_at");
  // Without a mark, since mode falls back to the full list, so every unlisted row is reset.
  ASSERT_EQ(*sync_pull(client(), *app_), 1u);
  EXPECT_EQ(svc_.requests_to("GET", "/sync/list").back().query, "");
  EXPECT_EQ(statuses(), "gone=local\ns1=local\ns2=local\ns3=local\ns4=cloud\n");
  EXPECT_EQ(mark(), std::nullopt);
  // The three successful pulls so far each sent one event.
  EXPECT_EQ(updates().size(), 3u);

  // Only "1" switches since mode on.
  ScopedEnv word("QUILLOVOX_SYNC_USE_SINCE_DATE", "true");
  store().set("sync_last_pull_at", "2024-05-01T10:00:00+00:00");
  ASSERT_TRUE(sync_pull(client(), *app_));
  EXPECT_EQ(svc_.requests_to("GET", "/sync/list").back().query, "");
}

TEST_F(SyncTest, PullFailuresWriteNoMarkAndSendNoEvent) {
  seed("gone", "cloud");
  // Answers that are not a list: request errors, nothing reset.
  for (const FakeReply& reply :
       {FakeReply::json_reply(200, {{"items", json::array()}}), FakeReply::json_reply(200, "text"),
        FakeReply::text(200, "<html>"),
        // Broken after a complete item: that item is not kept either.
        FakeReply::text(200, R"([{"id":"early","content":{"text":"t"}},{"id":)"),
        // A NUL byte ends the parser's input: the list is cut there, so
        // neither the item before it nor the one after is kept.
        FakeReply::text(200, std::string(R"([{"id":"a","content":{"text":"t"}})") + '\0' +
                                 R"({"id":"b","content":{"text":"u"}}])")}) {
    // Each reply replaces the previous script for the path.
    svc_.on("GET", "/sync/list", reply);
    auto r = sync_pull(client(), *app_);
    ASSERT_FALSE(r) << reply.body;
    json e = error_json(r.error());
    EXPECT_EQ(e["type"], "request_error") << r.error();
    EXPECT_EQ(e["status"], nullptr);
  }
  // The detail becomes the message. request_id is null because this reply sets no x-request-id
  // header.
  svc_.on("GET", "/sync/list", FakeReply::json_reply(503, {{"detail", "maintenance"}}));
  auto r = sync_pull(client(), *app_);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      R"({"message":"maintenance","request_id":null,"status":503,"type":"backend_response"})");
  // No failure above reset any row.
  EXPECT_EQ(statuses(), "gone=cloud\n");

  // A database failure part-way: the rows before it stay.
  cli("CREATE TRIGGER refuse BEFORE INSERT ON Transcriptions WHEN NEW.sync_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  svc_.on("GET", "/sync/list",
          FakeReply::json_reply(200, json::array({{{"id", "a"}}, {{"id", "bad"}}, {{"id", "c"}}})));
  r = sync_pull(client(), *app_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("refused by trigger"), std::string::npos) << r.error();
  EXPECT_EQ(statuses(), "gone=cloud\na=cloud\n");
  EXPECT_EQ(mark(), std::nullopt);
  EXPECT_TRUE(updates().empty());

  // Sync off: nothing asked, nothing announced.
  svc_.clear_requests();
  // With sync off, the pull answers 0 before any request is made.
  store().set("sync_enabled", false);
  ASSERT_EQ(*sync_pull(client(), *app_), 0u);
  EXPECT_TRUE(svc_.requests().empty());
  EXPECT_TRUE(updates().empty());
}

// An answer that is not a list is named as its reader finds it, and a list
// that does not parse at its fault's place in the whole answer.
TEST_F(SyncTest, AnUnusableListIsNamedAsFound) {
  const std::pair<std::string, std::string> cases[] = {
      {"42", "invalid type: integer `42`, expected a sequence"},
      {R"("x")", R"(invalid type: string "x", expected a sequence)"},
      {"true", "invalid type: boolean `true`, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {" 1.5\n", "invalid type: floating point `1.5`, expected a sequence"},
      {R"([{"id":"a"},])",
       "[json.exception.parse_error.101] parse error at line 1, column 13: syntax error while "
       "parsing value - unexpected ']'; expected '[', '{', or a literal"},
      {"[{\"id\":\"a\"},\n None]",
       "[json.exception.parse_error.101] parse error at line 2, column 2: syntax error while "
       "parsing value - invalid literal; last read: '\"a\"},<U+000A> N'"},
  };
  for (const auto& [body, message] : cases) {
    svc_.on("GET", "/sync/list", FakeReply::text(200, body));
    auto r = sync_pull(client(), *app_);
    ASSERT_FALSE(r) << body;
    json e = error_json(r.error());
    EXPECT_EQ(e["type"], "request_error") << body;
    EXPECT_EQ(e["message"], message) << body;
  }
}

// The list is read while it arrives: items split across any number of
// pieces are merged whole, and a list whose transfer breaks after complete
// items keeps none of them.
TEST_F(SyncTest, PullReadsTheListAsItArrivesAndKeepsNothingOfACutList) {
  seed("gone", "cloud");
  json items = json::array();
  // 200 items of 500 bytes each. Item i is filled with the letter 'a'+i%26 and has model "m"+i.
  for (int i = 0; i < 200; ++i) {
    items.push_back({{"id", "s" + std::to_string(i)},
                     {"content", {{"text", std::string(500, 'a' + i % 26)}}},
                     {"metadata", {{"model_used", "m" + std::to_string(i)}}}});
  }
  FakeReply cut = FakeReply::json_reply(200, items);
  cut.chunk_size = 0;
  // The transfer breaks halfway, after many complete items have arrived.
  cut.cut_after = cut.body.size() / 2;
  svc_.on("GET", "/sync/list", cut);
  auto r = sync_pull(client(), *app_);
  ASSERT_FALSE(r);
  json e = error_json(r.error());
  EXPECT_EQ(e["type"], "request_error") << r.error();
  EXPECT_EQ(e["status"], nullptr);
  // None of the complete items before the cut were kept, and nothing was reset.
  EXPECT_EQ(statuses(), "gone=cloud\n");
  EXPECT_EQ(mark(), std::nullopt);
  EXPECT_TRUE(updates().empty());

  FakeReply pieces = FakeReply::json_reply(200, items);
  // 97-byte pieces do not line up with item boundaries, so most items straddle several pieces.
  pieces.chunk_size = 97;
  svc_.on("GET", "/sync/list", pieces);
  r = sync_pull(client(), *app_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 200u);
  // 200×500 gives 100000. Models compare as text, so "m0" is the minimum and "m99" sorts above
  // "m199".
  EXPECT_EQ(cli("SELECT count(*), sum(length(transcribed_text)), min(stt_model_used), "
                "max(stt_model_used) FROM Transcriptions WHERE sync_status = 'cloud'"),
            "200|100000|m0|m99\n");
  // Item 25 uses 'a'+25, which is 'z'. Trimming 'z' from its 500 letters leaves nothing, so the
  // text was reassembled whole.
  EXPECT_EQ(cli("SELECT length(transcribed_text), trim(transcribed_text, 'z') FROM "
                "Transcriptions WHERE sync_id = 's25'"),
            "500|\n");
  EXPECT_EQ(cli("SELECT sync_status FROM Transcriptions WHERE sync_id = 'gone'"), "local\n");
  EXPECT_EQ(updates(), std::vector<std::string>{R"({"source":"sync_pull"})"});
}

// A handler that throws (out of memory, say) ends the read; the transfer,
// held back part-way here, is joined once released, and the exception comes
// out to the command instead of ending the process.
TEST_F(SyncTest, AnItemHandlerThatThrowsLeavesNoTransferRunning) {
  json items = json::array();
  for (int i = 0; i < 100; ++i) items.push_back({{"id", "t" + std::to_string(i)}});
  // The hold sits at the middle of the body, well after the third item.
  auto hold = std::make_shared<FakeHold>();
  FakeReply held = FakeReply::json_reply(200, items);
  held.hold = hold;
  held.hold_at = held.body.size() / 2;
  svc_.on("GET", "/sync/list", held);
  // After the throw, the transfer still runs up to the hold. This thread releases it so
  // stream_sync_list can join the transfer before rethrowing; without it, the call would wait
  // forever.
  std::thread releaser([&] {
    EXPECT_TRUE(hold->wait_reached(60s));
    hold->release();
  });
  int handed = 0;
  EXPECT_THROW(stream_sync_list(client(), "/sync/list",
                                [&](ordered_json&&) {
                                  if (++handed == 3) throw std::bad_alloc();
                                }),
               std::bad_alloc);
  releaser.join();
  // Three items shows no item was handed on after the throw.
  EXPECT_EQ(handed, 3);
}

TEST_F(SyncTest, PullWithTheHistoryDisabledWritesNoRow) {
  seed("gone", "cloud");
  svc_.on("GET", "/sync/list", FakeReply::json_reply(200, json::array({{{"id", "a"}}})));
  // With the history disabled, items are counted and the mark and event still happen, but no row
  // is written or reset.
  ScopedEnv off("QUILLOVOX_HISTORY_DISABLE", "yes");
  ASSERT_EQ(*sync_pull(client(), *app_), 1u);
  EXPECT_EQ(statuses(), "gone=cloud\n");
  EXPECT_TRUE(mark());
  EXPECT_EQ(updates(), std::vector<std::string>{R"({"source":"sync_pull"})"});
}

// Each item is one upsert and each pull one write transaction, so pulls
// that overlap never trip over the unique sync id.
TEST_F(SyncTest, OverlappingPullsBothComplete) {
  json items = json::array();
  for (int i = 0; i < 40; ++i) {
    items.push_back({{"id", "c" + std::to_string(i)}, {"content", {{"text", "t"}}}});
  }
  svc_.on("GET", "/sync/list", FakeReply::json_reply(200, items));
  // Each thread writes only its own optional, and both are read only after the joins.
  std::optional<Result<std::uint64_t>> first, second;
  std::thread a([&] { first = sync_pull(client(), *app_); });
  std::thread b([&] { second = sync_pull(client(), *app_); });
  a.join();
  b.join();
  ASSERT_TRUE(*first) << first->error();
  ASSERT_TRUE(*second) << second->error();
  EXPECT_EQ(**first, 40u);
  // 40 rows with 40 distinct ids shows the second pull merged into the first pull's rows instead
  // of failing or duplicating them.
  EXPECT_EQ(cli("SELECT count(*), count(DISTINCT sync_id) FROM Transcriptions"), "40|40\n");
}

TEST_F(SyncTest, PurgeAllResetsCloudRowsAndMovesTheMark) {
  seed("c1", "cloud");
  seed("e1", "error");
  struct Case {
    json answer;
    std::uint64_t deleted;
  };
  // deleted is taken only when it is a non-negative integer. A missing value, -1 and 2.5 all give
  // 0.
  for (const Case& c : std::initializer_list<Case>{{{{"deleted", 3}}, 3},
                                                   {json::object(), 0},
                                                   {{{"deleted", -1}}, 0},
                                                   {{{"deleted", 2.5}}, 0}}) {
    // Before each case, c1 is set back to cloud and the mark is removed, so each case must reset
    // the row and set the mark itself.
    cli("UPDATE Transcriptions SET sync_status = 'cloud' WHERE sync_id = 'c1'");
    store().remove("sync_last_pull_at");
    svc_.on("DELETE", "/sync", FakeReply::json_reply(200, c.answer));
    auto r = sync_purge_all(client(), *app_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->deleted, c.deleted) << c.answer;
    // Only cloud rows are reset, and the error row is kept.
    EXPECT_EQ(statuses(), "c1=local\ne1=error\n");
    ASSERT_TRUE(mark());
    EXPECT_LE(std::abs(at(mark()->get<std::string>()).seconds - UtcInstant::now().seconds), 5);
    EXPECT_EQ(updates(), std::vector<std::string>{fmt::format(
                             R"({{"deleted":{},"source":"sync_purge_all"}})", c.deleted)});
  }

  cli("UPDATE Transcriptions SET sync_status = 'cloud' WHERE sync_id = 'c1'");
  // A failed purge leaves cloud rows and the mark as they were and sends no event.
  svc_.on("DELETE", "/sync", FakeReply::json_reply(500, {{"detail", "no"}}));
  LogCapture log;
  auto r = sync_purge_all(client(), *app_);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_json(r.error())["status"], 500);
  EXPECT_EQ(statuses(), "c1=cloud\ne1=error\n");
  EXPECT_TRUE(updates().empty());
  // 15 is the length of the dumped {"detail":"no"}.
  EXPECT_NE(log.text().find("Backend sync_purge_all failed status=500 body_len=15"),
            std::string::npos);
}

TEST_F(SyncTest, DeleteEncodesTheIdAsOnePathSegment) {
  seed("a/b c", "cloud");
  // A 204 with an empty body counts as success.
  svc_.on("DELETE", "/sync/a%2Fb%20c%3F%25%C3%A9", FakeReply::text(204, ""));
  // The id is trimmed first, dropping the leading space and trailing newline. The rest is encoded
  // as one path segment, so '/' becomes %2F.
  ASSERT_TRUE(sync_delete_cloud_item(client(), " a/b c?%\xC3\xA9\n", *app_));
  auto reqs = svc_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].path, "/sync/a%2Fb%20c%3F%25%C3%A9");
  EXPECT_EQ(reqs[0].header("x-api-key"), "key-1");
  EXPECT_EQ(updates(), std::vector<std::string>{R"({"source":"sync_delete_cloud_item"})"});
  // The local row waits for the next full pull.
  EXPECT_EQ(statuses(), "a/b c=cloud\n");

  // Ids that would address the collection or its parent are refused.
  for (const char* id : {"", "   ", ".", " .. "}) {
    auto r = sync_delete_cloud_item(client(), id, *app_);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "invalid item id");
  }
  // Still only the first delete's request.
  EXPECT_EQ(svc_.requests().size(), 1u);
  EXPECT_TRUE(updates().empty());

  LogCapture log;
  // The fake answers an unscripted path with 404 and a message naming it, and request_id is null.
  auto r = sync_delete_cloud_item(client(), "missing", *app_);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      R"({"message":"no answer scripted for DELETE /sync/missing","request_id":null,"status":404,)"
      R"("type":"backend_response"})");
  EXPECT_NE(log.text().find("[ERROR][app_lib::backend] Backend sync_delete failed status=404"),
            std::string::npos);
  EXPECT_TRUE(updates().empty());
}

// Items without a text device_id, such as the one with no id and the numeric 5, are skipped. A
// wrongly typed member such as platform 3 becomes null.
TEST_F(SyncTest, DevicesKeepTheServiceOrderAndSkipItemsWithoutAnId) {
  svc_.on(
      "GET", "/sync/devices",
      FakeReply::json_reply(
          200, json::array({{{"device_id", "d1"},
                             {"device_label", "Mac"},
                             {"platform", "desktop-macos"},
                             {"first_seen_at", "a"},
                             {"last_seen_at", "b"},
                             {"status", "active"}},
                            {{"device_label", "no id"}},
                            {{"device_id", 5}},
                            {{"device_id", "d2"}, {"device_label", nullptr}, {"platform", 3}}})));
  auto devices = sync_list_devices(client());
  ASSERT_TRUE(devices) << devices.error();
  ordered_json out = ordered_json::array();
  // ordered_json keeps the six device keys in their fixed order in the dump.
  for (const auto& d : *devices) out.push_back(jr::to_ordered_json(d));
  EXPECT_EQ(dump(out),
            R"([{"device_id":"d1","device_label":"Mac","platform":"desktop-macos",)"
            R"("first_seen_at":"a","last_seen_at":"b","status":"active"},)"
            R"({"device_id":"d2","device_label":null,"platform":null,"first_seen_at":null,)"
            R"("last_seen_at":null,"status":null}])");

  // An object instead of an array is a request error.
  svc_.on("GET", "/sync/devices", FakeReply::json_reply(200, {{"devices", json::array()}}));
  auto r = sync_list_devices(client());
  ASSERT_FALSE(r);
  EXPECT_EQ(error_json(r.error())["type"], "request_error");
}

// The end of a transcription with the real push: insert, announce, push,
// then retention.
class FinishWithPushTest : public SyncTest {
 protected:
  // A voice transcription that ends with a 30-day retention and a push whose sync id matches the
  // entry's. history_on decides whether a row is inserted.
  TranscriptionEnd end(bool history_on) {
    TranscriptionEnd e;
    e.origin = TranscriptionOrigin::Voice;
    e.history.enabled = history_on;
    e.history.retention_days = 30;
    e.entry.timestamp = UtcInstant::now();
    e.entry.timestamp_start = e.entry.timestamp;
    e.entry.transcribed_text = "hello";
    e.entry.sync_id = "sid-new";
    e.entry.sync_has_audio = false;
    e.push = SyncPush{};
    e.push->sync_id = "sid-new";
    e.push->content = build_sync_content("hello", std::nullopt, std::nullopt, std::nullopt);
    e.push->metadata =
        build_sync_metadata("recording.ogg", 1.0, std::nullopt, std::nullopt, e.entry.timestamp);
    return e;
  }
  // A row from 2000 is far past the 30-day retention, so only the retention step removes it. Its
  // presence at push time shows that the push came first.
  void expire_old_row() {
    cli("INSERT INTO Transcriptions (stt_model_used, timestamp) VALUES ('m', "
        "'2000-01-01 00:00:00')");
  }
};

TEST_F(FinishWithPushTest, PushesBetweenTheAnnouncementAndTheRetention) {
  expire_old_row();
  std::string rows_at_push, events_at_push;
  // The handler records the rows and the count of events at the moment the push arrives, then
  // answers with an expiry.
  svc_.on("POST", "/sync/push", [&](const FakeRequest&) {
    rows_at_push = cli("SELECT id, sync_status FROM Transcriptions ORDER BY id");
    events_at_push = std::to_string(shell_.take_events().size());
    return FakeReply::json_reply(200, {{"expires_at", "2024-07-01T00:00:00Z"}});
  });
  ASSERT_TRUE(finish_transcription(*app_, end(true)));
  // At push time, row 1 (the old row, NULL status) is still there and row 2 is the new row, still
  // local.
  EXPECT_EQ(rows_at_push, "1|\n2|local\n");  // the old row outlived the push
  EXPECT_EQ(events_at_push, "1");            // "voice" came first
  EXPECT_EQ(cli("SELECT id, sync_status, sync_expires_at FROM Transcriptions"),
            "2|cloud|2024-07-01T00:00:00Z\n");
  // The handler drained the voice event, so only the push's event is left.
  EXPECT_EQ(updates(), std::vector<std::string>{R"({"source":"sync_push"})"});
  auto reqs = svc_.requests_to("POST", "/sync/push");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].json_body.value_or(json())["id"], "sid-new");
}

TEST_F(FinishWithPushTest, NoPushAfterAFailedInsertAndNoRowWithTheHistoryOff) {
  svc_.on("POST", "/sync/push", FakeReply::json_reply(200, json::object()));
  // Every insert now fails, yet the call still succeeds. It sends no push and announces nothing.
  cli("CREATE TRIGGER refuse BEFORE INSERT ON Transcriptions BEGIN SELECT RAISE(ABORT, 'full'); "
      "END");
  ASSERT_TRUE(finish_transcription(*app_, end(true)));
  EXPECT_TRUE(svc_.requests().empty());
  EXPECT_TRUE(updates().empty());
  cli("DROP TRIGGER refuse");

  expire_old_row();
  ASSERT_TRUE(finish_transcription(*app_, end(false)));
  ASSERT_EQ(svc_.requests_to("POST", "/sync/push").size(), 1u);
  EXPECT_EQ(updates(), std::vector<std::string>{R"({"source":"sync_push"})"});
  // With the history off, the push still goes out, but nothing is inserted and retention does not
  // run, so the old row is still the only row.
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions"), "1\n");  // no insert, no retention
}

TEST_F(FinishWithPushTest, TheCallersClientCopyIsUsedWhenGiven) {
  // A holder of the application's client failed: its lock is poisoned.
  try {
    // The guard is destroyed while the exception unwinds.
    auto guard = state_->backend.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto e = end(false);
  // With no client copy in the push, finish must take the application's client, and the lock error
  // comes back as "lock".
  auto r = finish_transcription(*app_, e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "lock");

  // The workflow's own copy needs no lock.
  FakeService other;
  other.on("POST", "/sync/push", FakeReply::json_reply(200, json::object()));
  // The copy's service receives the push, and the application's fake service sees nothing.
  e.push->client = client_of(other);
  ASSERT_TRUE(finish_transcription(*app_, e));
  EXPECT_EQ(other.requests().size(), 1u);
  EXPECT_TRUE(svc_.requests().empty());
}

}  // namespace
}  // namespace qv::test
