// History writes that overlap in one process: many file transcriptions at
// once (mock service, audio kept) and a burst of dual stops alongside them.
// Every call that answers ok leaves its row, every row its recording entry
// and file, and no recording is left without a row.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <set>
#include <thread>

#include "history/history_fixture.h"
#include "workflow/dual.h"
#include "workflow/file_transcription.h"
#include "workflow_fixture.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// A tenth of a second of 16 kHz mono 16-bit PCM in a RIFF WAVE file.
std::string short_wav() {
  constexpr std::uint32_t kRate = 16000, kSamples = 1600, kData = kSamples * 2;
  std::string out;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  };
  out += "RIFF";
  u32(36 + kData);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out += "data";
  u32(kData);
  out.append(kData, '\0');
  return out;
}

class HistoryOverlap : public WorkflowTest {
 protected:
  // Mock hardware: the dual stops skip the upload and need no microphone.
  HistoryOverlap() : WorkflowTest(true) {
    st_->mock_backend = true;
    fs::create_directories(files_);
  }

  // Writes `n` audio files outside the recordings folder.
  std::vector<std::string> make_files(int n) {
    const std::string wav = short_wav();
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      auto path = files_ / ("take-" + std::to_string(i) + ".wav");
      write_file(path, wav);
      out.push_back(path.string());
    }
    return out;
  }

  // Transcribes every file at once, one thread each; how many answered ok.
  static void transcribe_all(state::App& app, const std::vector<std::string>& files, std::latch& go,
                             std::atomic<int>& ok, std::vector<std::thread>& threads) {
    for (const auto& file : files) {
      threads.emplace_back([&app, &go, &ok, file] {
        go.arrive_and_wait();
        auto r = workflow::backend_transcribe_file(app, file, std::nullopt, 3);
        if (r.ok()) {
          ++ok;
        } else {
          ADD_FAILURE() << file << ": " << r.error();
        }
      });
    }
  }

  std::string sql(const std::string& query) { return sqlite3_cli(db(), query); }

  // Every row has its recording entry, every entry one row, and each file
  // of the recordings folder is named by an entry.
  void expect_rows_files_and_no_orphan(int rows, const std::vector<std::string>& outside) {
    EXPECT_EQ(sql("SELECT count(*) FROM Transcriptions"), std::to_string(rows) + "\n");
    EXPECT_EQ(sql("SELECT count(*) FROM Transcriptions WHERE audio_recording_id IS NULL"), "0\n");
    EXPECT_EQ(sql("SELECT count(*) FROM AudioRecordings"), std::to_string(rows) + "\n");
    EXPECT_EQ(sql("SELECT count(DISTINCT audio_recording_id) FROM Transcriptions"),
              std::to_string(rows) + "\n");
    EXPECT_EQ(sql("SELECT count(*) FROM AudioRecordings WHERE id NOT IN "
                  "(SELECT audio_recording_id FROM Transcriptions)"),
              "0\n");
    std::set<std::string> named;
    std::string paths = sql("SELECT file_path FROM AudioRecordings");
    for (std::size_t at = 0, end; (end = paths.find('\n', at)) != std::string::npos; at = end + 1) {
      named.insert(paths.substr(at, end - at));
    }
    for (const auto& path : named) EXPECT_TRUE(fs::exists(path)) << "gone: " << path;
    for (const auto& path : outside) EXPECT_EQ(named.count(path), 1u) << "no row: " << path;
    std::size_t kept = 0;
    if (fs::exists(recordings())) {
      for (const auto& e : fs::directory_iterator(recordings())) {
        ++kept;
        EXPECT_EQ(named.count(e.path().string()), 1u) << "orphan file: " << e.path();
      }
    }
    EXPECT_EQ(kept + outside.size(), named.size());
    const std::string log = log_.text();
    for (const char* line : {"history log failed", "Failed to log transcription history",
                             "Failed to apply history retention", "database is locked"}) {
      EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log.substr(0, 4000);
    }
  }

  fs::path files_ = dir_ / "files";
  ScopedEnv min_seconds_{"QUILLOVOX_MIN_HISTORY_SECONDS", "0"};
};

TEST_F(HistoryOverlap, ThreeHundredFileTranscriptionsAtOnceKeepEveryRow) {
  const auto files = make_files(300);
  std::latch go(static_cast<std::ptrdiff_t>(files.size()));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  transcribe_all(app_, files, go, ok, threads);
  for (auto& t : threads) t.join();
  ASSERT_EQ(ok.load(), 300);
  expect_rows_files_and_no_orphan(300, files);
  EXPECT_EQ(sql("SELECT count(*) FROM Transcriptions WHERE profile_id = 3 AND "
                "transcribed_text = 'Mock transcription result'"),
            "300\n");
}

TEST_F(HistoryOverlap, ABurstOfDualStopsAmongFileTranscriptionsKeepsEveryRowAndFile) {
  const auto files = make_files(60);
  constexpr int kDualThreads = 4, kCycles = 50;
  std::latch go(static_cast<std::ptrdiff_t>(files.size()) + kDualThreads);
  std::atomic<int> transcribed{0}, stopped{0};
  std::vector<std::thread> threads;
  transcribe_all(app_, files, go, transcribed, threads);
  // Several threads start and stop dual recordings: a stop often writes its
  // row while the next recording's stop writes its own.
  for (int t = 0; t < kDualThreads; ++t) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      for (int i = 0; i < kCycles; ++i) {
        if (!workflow::start_recording_workflow(app_).ok()) continue;
        if (workflow::stop_recording_workflow(app_, 1).ok()) ++stopped;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(transcribed.load(), 60);
  ASSERT_GT(stopped.load(), 0);
  RecordProperty("dual_stops", stopped.load());
  expect_rows_files_and_no_orphan(60 + stopped.load(), files);
  EXPECT_EQ(sql("SELECT count(*) FROM Transcriptions WHERE profile_id = 1"),
            std::to_string(stopped.load()) + "\n");
}

}  // namespace
}  // namespace qv::test
