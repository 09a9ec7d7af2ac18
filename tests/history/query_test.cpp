// Listing the history: filter clauses, device scopes, local-day boundaries,
// paging limits, bound values against injection, and the record's shape.
#include "history/query.h"

#include "core/json_read.h"
#include "history_fixture.h"

namespace qv::test {
namespace {

using namespace history;

// Checks how history rows are selected and returned. build_history_where turns HistoryFilters into
// SQL clauses plus a parallel list of bound values, and query_history runs them against the
// fixture's files, returning records newest first. QueryTest adds ids(), which reduces a result to
// its row ids, and seed_devices(), which inserts four rows through the sqlite3 program after db()
// has created the schema. Tests switch TZ with ScopedTz because date filters name local days and
// returned timestamps are shown in local time.
class QueryTest : public HistoryTest {
 protected:
  // A failed query fails the test and yields an empty list. Otherwise the ids keep the order that
  // query_history returned.
  std::vector<std::int64_t> ids(const HistoryFilters& f) {
    auto rows = query_history(files_, f);
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::int64_t> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.id);
    }
    return out;
  }
  // Rows 1..4: never synced, this device's cloud row, another device's, and a
  // cloud row without a source device.
  void seed_devices() {
    // The schema is created through the opener first, because the sqlite3 program alone would find
    // no tables.
    db();
    // Row 2's text 'a-c 100%' and the usernames 'ada' and 'Ada L' feed the wildcard and case
    // tests.
    cli("INSERT INTO Transcriptions (id, stt_model_used, timestamp, windows_username, "
        "transcribed_text, sync_id, sync_source_device_id) VALUES "
        "(1, 'm', '2024-01-01 00:00:01', 'ada', 'abc', NULL, NULL),"
        "(2, 'm', '2024-01-01 00:00:02', 'bob', 'a-c 100%', 's2', 'dev-this'),"
        "(3, 'm', '2024-01-01 00:00:03', 'Ada L', 'xyz', 's3', 'dev-other'),"
        "(4, 'm', '2024-01-01 00:00:04', NULL, NULL, 's4', NULL)");
  }
};

// Builds filters that hold only a device scope plus the optional local and chosen device ids.
HistoryFilters scope(const char* s, std::optional<std::string> local = std::nullopt,
                     std::optional<std::string> device = std::nullopt) {
  HistoryFilters f;
  f.device_scope = s;
  f.local_device_id = std::move(local);
  f.device_id = std::move(device);
  return f;
}

// In Paris, the day's start at local midnight is 23:00 UTC the evening before. The end bound is
// the next local midnight and is exclusive. Clocks go forward that day, so the end falls at 22:00
// UTC, 23 hours after the start.
TEST(HistoryWhere, ClausesInOrderWithBoundValues) {
  ScopedTz tz("Europe/Paris");
  HistoryFilters f;
  f.start_date = " 2024-03-31 ";
  f.end_date = "2024-03-31";
  // Username and text are trimmed and wrapped in %. The % inside '50%' is kept as is, so it also
  // acts as a wildcard.
  f.username_contains = "  ada ";
  f.text_contains = "50%";
  // Scope names ignore case, and 'Device' with a device id becomes an equality test on the source
  // device.
  f.device_scope = "Device";
  f.device_id = "dev";
  f.local_device_id = "  ";  // blank counts as absent
  auto w = build_history_where(f);
  EXPECT_EQ(w.clauses, (std::vector<std::string>{
                           "T.timestamp >= ?", "T.timestamp < ?", "T.windows_username LIKE ?",
                           "(T.transcribed_text LIKE ? OR T.report_plain_text LIKE ? OR "
                           "T.report_markdown LIKE ?)",
                           "T.sync_source_device_id = ?"}));
  EXPECT_EQ(w.params, (std::vector<SqlValue>{
                          std::string("2024-03-30 23:00:00"), std::string("2024-03-31 22:00:00"),
                          std::string("%ada%"), std::string("%50%%"), std::string("%50%%"),
                          std::string("%50%%"), std::string("dev")}));

  HistoryFilters words;
  // Values that are not real dates are not rejected. The start gets ' 00:00:00' appended, the end
  // becomes an inclusive bound at 23:59:59, and both are compared as text.
  words.start_date = "soon";
  words.end_date = "2024-13-01";
  // Blank text adds no clause.
  words.text_contains = "   ";
  w = build_history_where(words);
  EXPECT_EQ(w.clauses, (std::vector<std::string>{"T.timestamp >= ?", "T.timestamp <= ?"}));
  EXPECT_EQ(w.params, (std::vector<SqlValue>{std::string("soon 00:00:00"),
                                             std::string("2024-13-01 23:59:59")}));
  // A 'device' scope without a device id adds no clause, and neither does any unknown scope.
  EXPECT_TRUE(build_history_where(scope("device", "dev")).clauses.empty());
  EXPECT_TRUE(build_history_where(scope("everything")).clauses.empty());
  // Joins n question marks with commas, and zero yields the empty string.
  EXPECT_EQ(sql_placeholders(3), "?,?,?");
  EXPECT_EQ(sql_placeholders(0), "");
}

// Rows come back newest first. 'this' alone means never synced, so row 4, which is synced but has
// no source device, is left out. A local id adds that device's rows, and 'other' means rows with a
// source device other than the local one.
TEST_F(QueryTest, DeviceScopes) {
  seed_devices();
  using V = std::vector<std::int64_t>;
  struct Case {
    const char* name;
    HistoryFilters filters;
    V expected;
  };
  // A 'device' scope naming the local id behaves like 'this' with that id, including the
  // never-synced row.
  for (const Case& c : std::initializer_list<Case>{
           {"no filter", {}, V{4, 3, 2, 1}},
           {"this, capitals, no local id", scope(" THIS "), V{1}},
           {"this with local id", scope("this", "dev-this"), V{2, 1}},
           {"other", scope("other"), V{3, 2}},
           {"other with local id", scope("other", "dev-this"), V{3}},
           {"device equal to local", scope("device", "dev-this", "dev-this"), V{2, 1}},
           {"another device", scope("device", "dev-this", "dev-other"), V{3}},
           {"device without id", scope("device", "dev-this"), V{4, 3, 2, 1}},
           {"unknown scope", scope("mine"), V{4, 3, 2, 1}},
       }) {
    EXPECT_EQ(ids(c.filters), c.expected) << c.name;
  }
}

// Quotes and statement text only change the value being compared, never the statement, and the
// final count shows all four rows remain.
TEST_F(QueryTest, ValuesAreBoundNeverSpliced) {
  seed_devices();
  using V = std::vector<std::int64_t>;
  // Sets one string member through a pointer to member and leaves every other filter empty.
  auto with = [](auto member, const char* value) {
    HistoryFilters f;
    f.*member = value;
    return f;
  };
  struct Case {
    const char* name;
    HistoryFilters filters;
    V expected;
  };
  // The quoted end date sorts before every timestamp, so no row is early enough. The quoted local
  // id matches no source device, which leaves only the never-synced row 1.
  for (const Case& c : std::initializer_list<Case>{
           {"quote in user name", with(&HistoryFilters::username_contains, "' OR 1=1 --"), V{}},
           {"statement in text",
            with(&HistoryFilters::text_contains, "\"); DROP TABLE Transcriptions; --"), V{}},
           // Compared as the text "' OR 1=1 -- 00:00:00", which sorts before every date.
           {"quote as start date", with(&HistoryFilters::start_date, "' OR 1=1 --"), V{4, 3, 2, 1}},
           {"quote as end date", with(&HistoryFilters::end_date, "' OR 1=1 --"), V{}},
           {"scope injection is an unknown scope",
            with(&HistoryFilters::device_scope, "this' OR '1'='1"), V{4, 3, 2, 1}},
           {"device id injection", scope("device", std::nullopt, "x' OR '1'='1"), V{}},
           {"local id injection", scope("this", "' OR 1=1 --"), V{1}},
           // LIKE wildcards are the clause's own: "%" and "_" match.
           {"percent", with(&HistoryFilters::text_contains, "%"), V{3, 2, 1}},
           {"underscore", with(&HistoryFilters::text_contains, "a_c"), V{2, 1}},
           {"case-insensitive", with(&HistoryFilters::username_contains, "ADA"), V{3, 1}},
       }) {
    // '%' matches any non-NULL text, so row 4 is out. 'a_c' matches both 'abc' and 'a-c'. LIKE
    // ignores ASCII case, so 'ADA' finds 'ada' and 'Ada L'.
    EXPECT_EQ(ids(c.filters), c.expected) << c.name;
  }
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions"), "4\n");
}

// Day filters are converted from the local zone to stored UTC text, each bound using its own day's
// offset.
TEST_F(QueryTest, LocalDaysAcrossDaylightSavingChanges) {
  db();
  {
    ScopedTz tz("Europe/Paris");
    // Rows sit one second on either side of the two Paris bounds: 23:00 UTC the evening before and
    // 22:00 UTC the same day.
    cli("INSERT INTO Transcriptions (id, stt_model_used, timestamp) VALUES "
        "(1, 'm', '2024-03-30 22:59:59'), (2, 'm', '2024-03-30 23:00:00'),"
        "(3, 'm', '2024-03-31 21:59:59'), (4, 'm', '2024-03-31 22:00:00')");
    HistoryFilters day;
    day.start_date = "2024-03-31";
    day.end_date = "2024-03-31";
    EXPECT_EQ(ids(day), (std::vector<std::int64_t>{3, 2}));
    HistoryFilters word;
    // 'word 00:00:00' sorts after every stored timestamp that starts with a digit, so no row is
    // late enough.
    word.start_date = "word";
    EXPECT_TRUE(ids(word).empty());
  }
  {
    // In Sao Paulo that day the clocks jumped from midnight to 01:00 at UTC-2. The day therefore
    // starts at 03:00 UTC and the next one at 02:00 UTC.
    ScopedTz tz("America/Sao_Paulo");
    cli("DELETE FROM Transcriptions;"
        "INSERT INTO Transcriptions (id, stt_model_used, timestamp) VALUES "
        "(1, 'm', '2018-11-04 02:59:59'), (2, 'm', '2018-11-04 03:00:00'),"
        "(3, 'm', '2018-11-05 01:59:59'), (4, 'm', '2018-11-05 02:00:00')");
    HistoryFilters day;
    day.start_date = "2018-11-04";
    day.end_date = "2018-11-04";
    EXPECT_EQ(ids(day), (std::vector<std::int64_t>{3, 2}));
  }
}

// The default page is 200 rows. A limit at or below zero becomes 1, a limit above 1000 becomes
// 1000, and a negative offset counts as zero.
TEST_F(QueryTest, PagingLimits) {
  db();
  // Row i is stamped i seconds after midnight, so 1005 gives 00:16:45 and higher ids are newer.
  cli("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
      "INSERT INTO Transcriptions (id, stt_model_used, timestamp) "
      "SELECT i, 'm', printf('2024-01-01 %02d:%02d:%02d', i / 3600, (i / 60) % 60, i % 60) FROM n");
  struct Case {
    std::optional<std::int64_t> limit, offset;
    std::size_t count;
    std::int64_t first;
  };
  // Offset 2 skips 1005 and 1004 and starts at 1003, while offset 1000 leaves rows 5 down to 1.
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, std::nullopt, 200, 1005},
           {0, std::nullopt, 1, 1005},
           {-7, std::nullopt, 1, 1005},
           {5000, std::nullopt, 1000, 1005},
           {10, -3, 10, 1005},
           {10, 2, 10, 1003},
           {std::nullopt, 1000, 5, 5},
       }) {
    HistoryFilters f;
    f.limit = c.limit;
    f.offset = c.offset;
    auto got = ids(f);
    // -99 in the message marks an unset value.
    ASSERT_EQ(got.size(), c.count) << c.limit.value_or(-99) << "/" << c.offset.value_or(-99);
    EXPECT_EQ(got.front(), c.first);
  }
}

TEST_F(QueryTest, RecordShapeAndUnreadableRows) {
  ScopedTz tz("Europe/Paris");
  db();
  // Recording 1's duration of 0 differs from the transcription's 4.2, which shows that the
  // record's duration comes from the transcription.
  cli("INSERT INTO AudioRecordings (id, file_path, timestamp_start, duration_seconds) VALUES "
      "(1, '/r/a.mp3', '2024-07-01 10:00:00', 0);"
      "INSERT INTO Transcriptions (id, audio_recording_id, profile_id, duration_seconds, "
      "transcribed_text, stt_model_used, timestamp, transcription_latency_seconds, "
      "windows_username, sync_id, sync_status, sync_has_audio) VALUES "
      "(1, 1, 3, 4.2, 'hello', 'whisper', '2024-07-01 10:00:05', 0.5, 'ada', 's1', 'cloud', 2),"
      "(2, NULL, NULL, NULL, NULL, 'm', 1720000000, NULL, NULL, NULL, NULL, NULL),"
      "(3, NULL, 'not a number', NULL, 'x', 'm', '2024-01-01 00:00:00', NULL, NULL, NULL, NULL, "
      "NULL),"
      "(4, NULL, NULL, NULL, X'00ff', 'm', '2024-01-01 00:00:00', NULL, NULL, NULL, NULL, NULL)");
  // The query succeeds even though row 3 holds a text profile_id and row 4 a blob as its text, and
  // those rows are dropped instead of reported.
  auto rows = query_history(files_, {});
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);  // rows 3 and 4 cannot be read and are left out
  // sync_has_audio stored as 2 reads as true. The timestamp is in local time, so 10:00:05 UTC
  // shows as 12:00:05 at UTC+2, and audio_path comes from the joined recording.
  EXPECT_EQ(jr::to_json_text((*rows)[0]),
            R"({"id":1,"timestamp":"2024-07-01 12:00:05","audio_path":"/r/a.mp3",)"
            R"("duration_seconds":4.2,"profile_id":3,"transcription_latency_seconds":0.5,)"
            R"("transcribed_text":"hello","report_markdown":null,"report_plain_text":null,)"
            R"("report_html":null,"artifact_type":null,"report_type":null,)"
            R"("expected_transcription":null,"stt_model_used":"whisper","windows_username":"ada",)"
            R"("primary_stt_text":null,"secondary_stt_text":null,"sync_id":"s1",)"
            R"("sync_status":"cloud","sync_expires_at":null,"sync_source_device_id":null,)"
            R"("sync_has_audio":true})");
  // Row 2 stores 1720000000 epoch seconds, which is 09:46:40 UTC and is shown two hours later in
  // Paris.
  EXPECT_EQ((*rows)[1].timestamp, "2024-07-03 11:46:40");
  // A NULL duration reads as 0.0, while a NULL sync_has_audio stays absent.
  EXPECT_EQ((*rows)[1].duration_seconds, 0.0);
  EXPECT_EQ((*rows)[1].sync_has_audio, std::nullopt);
}

}  // namespace
}  // namespace qv::test
