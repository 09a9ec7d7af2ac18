// File transcription through the headless program against the fake
// service: the length limit on files made by sox, what is sent, the files
// that must fail without hanging, and the end in the history and the cloud.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/process.h"
#include "core/text.h"
#include "fakes/fake_service.h"
#include "support/headless_driver.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// The ASSERT inside this void helper only ends the helper, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop the whole test.
void sox_silence(const std::filesystem::path& file, const std::string& rate,
                 const std::string& bits, const std::string& channels, const std::string& secs) {
  auto r = run_process(
      {"sox", "-n", "-r", rate, "-b", bits, "-c", channels, file.string(), "trim", "0", secs});
  ASSERT_TRUE(r && r->success()) << "sox failed";
}

class FileTranscription : public ::testing::Test {
 protected:
  FileTranscription() {
    svc_.on("POST", "/transcriptions", FakeReply::json_reply(200, {{"text", "heard"}}));
    svc_.on("POST", "/sync/push", FakeReply::json_reply(200, {{"status", "ok"}}));
  }
  // Writes the store file before each driver starts, so every run reads the settings given here.
  // Entries in extra replace the default environment values.
  HeadlessOptions options(const json& store = json::object(),
                          std::map<std::string, std::string> extra = {}) {
    write_file(profile_ / "config/quillovox-store.json", store.dump());
    HeadlessOptions o;
    o.profile_root = profile_.str();
    o.env = {{"QUILLOVOX_BACKEND_URL", svc_.url()}, {"QUILLOVOX_LOG_LEVEL", "debug"}};
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }
  json transcribe(HeadlessDriver& d, const std::filesystem::path& file, json extra = {}) {
    json args = {{"filePath", file.string()}};
    // The default extra is null rather than an object, so it adds nothing to the arguments.
    if (extra.is_object()) args.update(extra);
    return d.call("backend_transcribe_file", args, 60s);
  }
  std::string sql(const std::string& query) {
    auto r = run_process({"sqlite3", (profile_ / "data/history.db").string(), query});
    // A failed run returns a fixed text, so a comparison fails with a readable value instead of an
    // empty one.
    return r && r->success() ? trim(r->out) : "sqlite3 failed";
  }
  std::vector<FakeRequest> uploads() { return svc_.requests_to("POST", "/transcriptions"); }

  FakeService svc_;
  TempDir profile_;
  TempDir files_;
};

// 1200 seconds is exactly 20 minutes and is accepted, while 1200.5 is refused before any upload.
// At 8000 Hz, 8 bits and mono, the limit file is about 9.6 MB (8000 × 1200 bytes).
TEST_F(FileTranscription, LengthLimitAndDurationSent) {
  const auto limit = files_ / "limit.wav", over = files_ / "over.wav",
             stereo = files_ / "stereo.wav", streamed = files_ / "streamed.wav";
  ASSERT_NO_FATAL_FAILURE(sox_silence(limit, "8000", "8", "1", "1200"));
  ASSERT_NO_FATAL_FAILURE(sox_silence(over, "8000", "8", "1", "1200.5"));
  ASSERT_NO_FATAL_FAILURE(sox_silence(stereo, "48000", "16", "2", "90"));
  ASSERT_NO_FATAL_FAILURE(sox_silence(streamed, "16000", "16", "1", "3"));
  {
    // What a streaming writer leaves: a data size it never came back to fill.
    std::string bytes = read_file(streamed);
    auto data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    // Overwrites the four-byte data size that follows "data" with all ones. The upload is still
    // expected to report 3 seconds.
    bytes.replace(data + 4, 4, "\xFF\xFF\xFF\xFF");
    write_file(streamed, bytes);
  }
  HeadlessDriver d(options());
  EXPECT_EQ(transcribe(d, over)["error"], "Audio duration exceeds 20 minutes");
  EXPECT_TRUE(uploads().empty());

  const std::pair<std::filesystem::path, const char*> sent[] = {
      {limit, "1200"}, {stereo, "90"}, {streamed, "3"}};
  for (const auto& [file, seconds] : sent) {
    json a = transcribe(d, file, {{"profileId", 4}});
    EXPECT_EQ(a["ok"], (json{{"text", "heard"}})) << file << a.dump();
    const auto all = uploads();
    ASSERT_FALSE(all.empty());
    const auto& req = all.back();
    // Each upload has three parts: the file sent byte for byte under its own name, profile_id,
    // then duration_seconds.
    ASSERT_EQ(req.parts.size(), 3u) << file;
    EXPECT_EQ(req.parts[0].filename, file.filename().string());
    EXPECT_EQ(req.parts[0].content_type, "audio/wav");
    EXPECT_EQ(req.parts[0].data.size(), std::filesystem::file_size(file));
    EXPECT_EQ(req.parts[1].name + "=" + req.parts[1].data, "profile_id=4");
    EXPECT_EQ(req.parts[2].name + "=" + req.parts[2].data,
              std::string("duration_seconds=") + seconds);
  }
  ASSERT_EQ(d.finish(), 0);
  const std::string log = read_file(d.log_path());
  EXPECT_NE(log.find("backend_transcribe_file requested file_name=limit.wav exists=true "
                     "profile_id=Some(4) workflow_id="),
            std::string::npos);
  EXPECT_NE(log.find("Backend transcribe_file response keys=[\"text\"] text_len=Some(5)"),
            std::string::npos);
}

// The upper-case .MP3 extension still gives audio/mpeg. No duration_seconds part is sent, and each
// of the two duration probes logs a warning.
TEST_F(FileTranscription, Mp3IsSentUnmeasured) {
  const auto mp3 = files_ / "talk.MP3";
  auto made = run_process(
      {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=2", "-f", "mp3", mp3.string()});
  ASSERT_TRUE(made && made->success());
  HeadlessDriver d(options());
  // A quote and a line break in the name keep the form at two parts.
  json a = transcribe(d, mp3, {{"filename", "a\"b\r\nc.mp3"}, {"profileId", 1}});
  ASSERT_TRUE(a.contains("ok")) << a.dump();
  const auto all = uploads();
  ASSERT_FALSE(all.empty());
  const auto& req = all.back();
  ASSERT_EQ(req.parts.size(), 2u);
  EXPECT_EQ(req.parts[0].content_type, "audio/mpeg");
  EXPECT_EQ(req.parts[1].name, "profile_id");
  ASSERT_EQ(d.finish(), 0);
  const std::string log = read_file(d.log_path());
  const std::string warning =
      "[WARN][app_lib::commands] Failed to read audio duration for " + mp3.string() + ": ";
  const auto first = log.find(warning);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find(warning, first + 1), std::string::npos) << "the second probe warns too";
}

// A FIFO, a directory, a path ending in "..", and a missing file must each come back at once as a
// request_error with null request_id and status. Nothing is uploaded.
TEST_F(FileTranscription, WhatCannotBeReadFailsAtOnce) {
  const auto fifo = files_ / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(files_ / "sub");
  HeadlessDriver d(options());
  const auto request_error = [](const std::string& message) {
    return json{{"message", message},
                {"request_id", nullptr},
                {"status", nullptr},
                {"type", "request_error"}}
        .dump();
  };
  EXPECT_EQ(transcribe(d, fifo)["error"], request_error("not a regular file"));
  EXPECT_EQ(transcribe(d, files_.path())["error"], request_error("not a regular file"));
  EXPECT_EQ(transcribe(d, files_ / "sub/..")["error"], request_error("not a regular file"));
  EXPECT_EQ(transcribe(d, files_ / "missing.wav")["error"],
            request_error("No such file or directory (os error 2)"));
  EXPECT_TRUE(uploads().empty());
  ASSERT_EQ(d.finish(), 0);
  const std::string log = read_file(d.log_path());
  EXPECT_NE(log.find("file_name=unknown exists="), std::string::npos);
  EXPECT_NE(log.find("[ERROR][app_lib::backend] Backend request error: not a regular file"),
            std::string::npos);
  EXPECT_NE(log.find("file_name=missing.wav exists=false"), std::string::npos);
}

TEST_F(FileTranscription, ServiceErrorsAndAnswers) {
  const auto wav = files_ / "a.wav";
  ASSERT_NO_FATAL_FAILURE(sox_silence(wav, "8000", "16", "1", "2.5"));
  HeadlessDriver d(options());
  // The error message comes from the answer's detail field. body_len 16 in the log is the length
  // of {"detail":"bad"}.
  svc_.on("POST", "/transcriptions", FakeReply::json_reply(422, {{"detail", "bad"}}));
  EXPECT_EQ(transcribe(d, wav)["error"],
            R"({"message":"bad","request_id":null,"status":422,"type":"backend_response"})");
  // An array answer is handed back unchanged; the row has no text and the
  // probe's duration.
  svc_.on("POST", "/transcriptions", FakeReply::text(200, R"([1,{"text":"x"}])"));
  EXPECT_EQ(transcribe(d, wav)["ok"].dump(), R"([1,{"text":"x"}])");
  ASSERT_EQ(d.finish(), 0);
  // The array answer gives the row no text, and the duration 2.5 comes from the local probe of the
  // file.
  EXPECT_EQ(sql("SELECT ifnull(transcribed_text,'NULL'), duration_seconds FROM Transcriptions"),
            "NULL|2.5");
  const std::string log = read_file(d.log_path());
  EXPECT_NE(log.find("Backend transcribe_file failed status=422 body_len=16"), std::string::npos);
  EXPECT_NE(log.find("Backend transcribe_file response array_len=2"), std::string::npos);
}

TEST_F(FileTranscription, MockModeEndsInHistoryAndCloud) {
  const auto wav = files_ / "note.wav";
  ASSERT_NO_FATAL_FAILURE(sox_silence(wav, "8000", "16", "1", "4"));
  // Run from the file's folder with a relative path: the row still names it.
  json input = {{"id", 1},
                {"cmd", "backend_transcribe_file"},
                {"args", {{"filePath", "note.wav"}, {"profileId", 9}}}};
  write_file(profile_ / "config/quillovox-store.json", json::object().dump());
  // Runs from the files folder, so "note.wav" is relative. The row below must still hold the
  // absolute path.
  auto run = run_headless({"--quillovox-profile-root", profile_.str()}, input.dump() + "\n",
                          {{"QUILLOVOX_BACKEND_URL", svc_.url()}, {"QUILLOVOX_MOCK_BACKEND", "1"}},
                          files_.str());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(R"({"event":"history_updated","target":"*","payload":{"source":"file"}})"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(R"("ok":{"file_path":"note.wav","filename":null,"mock":true,)"
                         R"("profile_id":9,"text":"Mock transcription result"})"),
            std::string::npos)
      << run.out;
  // The mock result is stored with profile 9, the probed 4.0 seconds and sync_status "cloud", and
  // is pushed once to /sync/push.
  EXPECT_EQ(sql("SELECT t.transcribed_text, t.profile_id, t.duration_seconds, t.sync_status, "
                "a.file_path FROM Transcriptions t JOIN AudioRecordings a ON "
                "a.id = t.audio_recording_id"),
            "Mock transcription result|9|4.0|cloud|" + wav.string());
  auto pushes = svc_.requests_to("POST", "/sync/push");
  ASSERT_EQ(pushes.size(), 1u);
  ASSERT_TRUE(pushes[0].json_body);
  EXPECT_EQ((*pushes[0].json_body)["content"]["text"], "Mock transcription result");
  EXPECT_EQ((*pushes[0].json_body)["metadata"]["filename"], "note.wav");
  EXPECT_EQ((*pushes[0].json_body)["metadata"]["duration_seconds"], 4.0);
}

TEST_F(FileTranscription, RetentionKeepsFilesOutsideTheRecordings) {
  const auto first = files_ / "first.wav", second = files_ / "second.wav";
  ASSERT_NO_FATAL_FAILURE(sox_silence(first, "8000", "16", "1", "1"));
  ASSERT_NO_FATAL_FAILURE(sox_silence(second, "8000", "16", "1", "1"));
  // With one day of retention and sync off, the second run should prune the first row once it has
  // been backdated, and push nothing.
  const json store = {{"history_retention_days", 1}, {"sync_enabled", false}};
  {
    HeadlessDriver d(options(store));
    ASSERT_TRUE(transcribe(d, first).contains("ok"));
    ASSERT_EQ(d.finish(), 0);
  }
  // Backdates the first row and counts the recording entries in the same sqlite3 call.
  ASSERT_EQ(sql("UPDATE Transcriptions SET timestamp = '2001-01-01 00:00:00'; "
                "SELECT count(*) FROM AudioRecordings"),
            "1");
  HeadlessDriver d(options(store));
  ASSERT_TRUE(transcribe(d, second).contains("ok"));
  ASSERT_EQ(d.finish(), 0);
  // The old row went with its recording entry; the file it named did not.
  EXPECT_EQ(sql("SELECT file_path FROM AudioRecordings"), second.string());
  EXPECT_TRUE(std::filesystem::exists(first));
  EXPECT_TRUE(svc_.requests_to("POST", "/sync/push").empty());
}

}  // namespace
}  // namespace qv::test
