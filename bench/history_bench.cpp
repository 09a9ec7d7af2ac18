// history_list with default filters (newest 200 rows) on a large database.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "history/database.h"
#include "history/query.h"
#include "history/timestamps.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::history;

// A database of `rows` transcriptions over a year, inserted out of time
// order, a third with a kept recording and half of them synced.
std::string make_database(std::int64_t rows) {
  fs::path dir = fs::temp_directory_path() / ("qv-bench-history-" + std::to_string(rows));
  fs::remove_all(dir);
  std::string path = (dir / "history.db").string();
  auto db = open_history_db_at(path);
  if (!db) {
    std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), db.error().c_str());
    std::exit(1);
  }
  // A fixed seed gives the same timestamps, and so the same newest 200 rows, on every run.
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::int64_t> second(1704067200, 1735689599);  // 2024
  // Every row gets the same 180-character text, so row size does not vary between rows.
  std::string text(180, 'w');
  (void)db->execute("BEGIN");
  for (std::int64_t i = 1; i <= rows; ++i) {
    UtcInstant at{second(rng), 0};
    SqlValue recording = nullptr;
    // Every third row (i = 3, 6, 9, …) gets a recording inserted first. Its new row id becomes the
    // transcription's audio_recording_id; the other rows keep a null.
    if (i % 3 == 0) {
      (void)db->execute(
          "INSERT INTO AudioRecordings (file_path, timestamp_start, duration_seconds) VALUES (?1, "
          "?2, ?3)",
          {"/data/audio_records/recording-" + std::to_string(i) + ".mp3", format_utc_timestamp(at),
           3.5});
      recording = db->last_insert_rowid();
    }
    SqlValue sync_id = nullptr;
    // Even rows get an id such as "sync-2"; odd rows keep a null.
    if (i % 2 == 0) sync_id = "sync-" + std::to_string(i);
    auto r = db->execute(
        "INSERT INTO Transcriptions (audio_recording_id, profile_id, duration_seconds, "
        "transcribed_text, stt_model_used, timestamp, transcription_latency_seconds, "
        "windows_username, sync_id, sync_status, sync_source_device_id, sync_has_audio) "
        "VALUES (?1, 3, 3.5, ?2, 'whisper-large', ?3, 0.8, 'ada', ?4, 'cloud', 'dev-1', 0)",
        {recording, text, format_utc_timestamp(at), sync_id});
    // Only the transcription insert is checked; a failure there ends the process.
    if (!r) {
      std::fprintf(stderr, "seeding failed: %s\n", r.error().c_str());
      std::exit(1);
    }
  }
  (void)db->execute("COMMIT");
  return path;
}

void BM_HistoryListDefault(benchmark::State& state) {
  // Seeding runs outside the timed loop, so only query_history is measured.
  std::string path = make_database(state.range(0));
  const qv::storage::HistoryFiles files{
      path, (fs::path(path).parent_path() / "audio_records").string(), std::nullopt};
  HistoryFilters defaults;
  for (auto _ : state) {
    auto rows = query_history(files, defaults);
    // Both sizes hold far more than 200 rows, so any other count means the listing went wrong and
    // marks the run as failed.
    if (!rows || rows->size() != 200) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(rows);
  }
  // Removes the database folder after each benchmark run, so the next run seeds again from
  // nothing.
  fs::remove_all(fs::path(path).parent_path());
}

// Each size is run five times, and only the aggregates over those repetitions are reported.
BENCHMARK(BM_HistoryListDefault)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
