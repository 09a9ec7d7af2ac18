// The service side of text actions and file transcription: the upper-casing
// of the echo, the output and history readers of answers, the file form's
// names and numbers, and both requests against the fake service.
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <cmath>

#include "backend/file_transcription.h"
#include "backend/text_actions.h"
#include "backend/transcription.h"
#include "fakes/fake_service.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

using namespace backend;

// The default locale is set to Turkish, yet "i" still becomes a plain "I", so the mapping does not
// follow the default locale; full mapping also turns ß into SS and the ligature into FI.
TEST(TextAction, UpperCasesWithFullMappingInTheRootLocale) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale previous = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  EXPECT_EQ(to_upper_full("straße ﬁ"), "STRASSE FI");
  EXPECT_EQ(to_upper_full("istanbul"), "ISTANBUL");
  EXPECT_EQ(to_upper_full("ǆ ŉ"), "Ǆ ʼN");
  // The default is restored so later tests do not run under the Turkish locale.
  icu::Locale::setDefault(previous, status);
  // The echo answer carries the upper-cased text as output_text next to the original text, profile
  // id and flags.
  EXPECT_EQ(dump(text_action_echo_answer("a", 7, true, false)),
            R"({"echo":true,"mock":false,"output_text":"A","profile_id":7,"text":"a"})");
}

TEST(TextAction, OutputIsTheFirstText) {
  // Keys are tried as output_text, text, result, then data.output_text, taking the first that is a
  // string: {"output_text":null,"text":5,"result":"r"} gives "r", and when no key holds a string,
  // or the answer is no object, there is none.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"output_text":"o","text":"t","result":"r"})", "o"},
      {R"({"output_text":null,"text":5,"result":"r"})", "r"},
      {R"({"text":"t"})", "t"},
      {R"({"data":{"output_text":"d"}})", "d"},
      {R"({"output_text":1,"data":{"output_text":2}})", std::nullopt},
      {R"(["o"])", std::nullopt},
      {R"("o")", std::nullopt},
  };
  for (const auto& [answer, expected] : cases) {
    EXPECT_EQ(text_action_output(ordered_json::parse(answer)), expected) << answer;
  }
}

TEST(TextAction, RequestBodyHeadersAndErrors) {
  FakeService svc;
  svc.on("POST", "/actions/text", FakeReply::json_reply(200, {{"output_text", "OK"}}));
  BackendClient client = new_backend_client(svc.url(), "key");
  // The quote and é in the text must come through JSON-escaped in the body; the workflow id goes
  // into a header.
  auto answer = run_text_action_request(client, "h\"é", 12, "wf-1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(dump(*answer), R"({"output_text":"OK"})");
  auto reqs = svc.requests_to("POST", "/actions/text");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"profile_id":12,"text":"h\"é"})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("x-workflow-id"), "wf-1");

  svc.on("POST", "/actions/text",
         FakeReply::json_reply(500, {{"detail", "boom"}}, {{"x-request-id", "r-9"}}));
  auto failed = run_text_action_request(client, "x", 1, "wf-2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().json_text(),
            R"({"message":"boom","request_id":"r-9","status":500,"type":"backend_response"})");
  // A 200 whose body is not JSON is a Request error, not a backend response.
  svc.on("POST", "/actions/text", FakeReply::text(200, "not json"));
  auto garbled = run_text_action_request(client, "x", 1, "wf-3");
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().kind(), BackendErrorKind::Request);
}

TEST(FileTranscription, NamesTypesAndNumbers) {
  // The name is the last component once trailing slashes and "." parts are dropped; ending in
  // "..", or having no component, gives no name.
  const std::pair<const char*, std::optional<std::string>> names[] = {
      {"/a/b/talk.wav", "talk.wav"},
      {"talk.wav", "talk.wav"},
      {"/a/b/", "b"},
      {"/a/b/./.", "b"},
      {"/a/b/..", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"..", std::nullopt},
      {"./x/", "x"},
  };
  for (const auto& [path, name] : names) EXPECT_EQ(file_name_of_path(path), name) << path;

  // Extensions match regardless of case, .oga and .opus share audio/ogg, and an unknown extension
  // gets application/octet-stream.
  const std::pair<const char*, const char*> types[] = {
      {"a.wav", "audio/wav"},        {"a.MP3", "audio/mpeg"},
      {"a.m4a", "audio/mp4"},        {"a.aac", "audio/aac"},
      {"a.flac", "audio/flac"},      {"a.oga", "audio/ogg"},
      {"a.Opus", "audio/ogg"},       {"a.wma", "audio/x-ms-wma"},
      {"a.webm", "video/webm"},      {"a.mka", "audio/x-matroska"},
      {"a.mkv", "video/x-matroska"}, {"a.txt", "application/octet-stream"},
  };
  for (const auto& [path, type] : types) EXPECT_EQ(audio_content_type(path), type) << path;

  // Durations are written in plain decimal without exponent or trailing zeros, so 1e-7 becomes
  // "0.0000001".
  EXPECT_EQ(duration_seconds_text(90), "90");
  EXPECT_EQ(duration_seconds_text(1e-7), "0.0000001");
  EXPECT_EQ(duration_seconds_text(1200.5), "1200.5");
  EXPECT_EQ(duration_seconds_text(0.1), "0.1");
}

TEST(FileTranscription, HistoryFieldsFromTheAnswer) {
  auto f = read_file_answer(ordered_json::parse(
      R"({"text":"t","primary_stt_text":"p","secondary_stt_text":7,"expected_transcription":"e",
          "stt_model":"m2","model":"m3","duration":"9","duration_seconds":12.5})"));
  EXPECT_EQ(f.text, "t");
  EXPECT_EQ(f.primary, "p");
  // 7 is not text, so the secondary text is absent rather than converted.
  EXPECT_EQ(f.secondary, std::nullopt);
  EXPECT_EQ(f.expected, "e");
  // stt_model comes before model, so "m2" wins over "m3".
  EXPECT_EQ(f.model, "m2");
  EXPECT_EQ(f.duration_secs, 12.5);
  // The first model key present decides even when it is no text; a
  // duration that is not a number gives way to the next key.
  auto g = read_file_answer(ordered_json::parse(
      R"({"stt_model_used":null,"model":"m","duration_seconds":"x","duration":3})"));
  EXPECT_EQ(g.model, std::nullopt);
  EXPECT_EQ(g.duration_secs, 3.0);
  // A zero duration_seconds gives no duration and does not fall through to duration.
  auto h = read_file_answer(ordered_json::parse(R"({"duration_seconds":0,"duration":3})"));
  EXPECT_EQ(h.duration_secs, std::nullopt);
  // An answer that is not an object yields no text.
  EXPECT_FALSE(read_file_answer(ordered_json::parse(R"(["text"])")).text);
}

TEST(FileTranscription, StreamsTheFileIntoTheForm) {
  FakeService svc;
  svc.on("POST", "/transcriptions", FakeReply::json_reply(200, {{"text", "ok"}}));
  TempDir dir;
  std::string bytes;
  // Since 31 is odd, i * 31 cycles through all 256 byte values, so the file part must carry
  // arbitrary binary data intact.
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 31);
  write_file(dir / "x.flac", bytes);
  auto file = RegularFile::open((dir / "x.flac").string());
  ASSERT_TRUE(file);
  // The display name holds a quote and a CR LF; 5 is the profile id and 1e-7 the duration, sent in
  // the second and third parts.
  FileUpload upload{*file, (dir / "x.flac").string(), "a\"b\r\nc.flac", 5, 1e-7, "wf"};
  auto answer = transcribe_file(new_backend_client(svc.url(), ""), upload);
  ASSERT_TRUE(answer) << answer.error().json_text();
  auto reqs = svc.requests_to("POST", "/transcriptions");
  ASSERT_EQ(reqs.size(), 1u);
  // A quote or a line break in the name cannot open a part of its own.
  ASSERT_EQ(reqs[0].parts.size(), 3u);
  EXPECT_EQ(reqs[0].parts[0].name, "file");
  EXPECT_EQ(reqs[0].parts[0].data, bytes);
  EXPECT_EQ(reqs[0].parts[0].content_type, "audio/flac");
  // The profile id is sent as the text "5".
  EXPECT_EQ(reqs[0].parts[1].data, "5");
  EXPECT_EQ(reqs[0].parts[2].name, "duration_seconds");
  EXPECT_EQ(reqs[0].parts[2].data, "0.0000001");
  EXPECT_EQ(reqs[0].header("x-workflow-id"), "wf");
}

}  // namespace
}  // namespace qv::test
