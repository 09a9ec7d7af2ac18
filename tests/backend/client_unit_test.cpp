// Pure parts of the service client: addresses, configuration loading,
// headers, error mapping, answer readers, limits and mock answers.
#include <gtest/gtest.h>

#include <climits>

#include "backend/client.h"
#include "backend/config.h"
#include "backend/errors.h"
#include "backend/service_info.h"
#include "backend/transcription.h"
#include "core/json_read.h"
#include "core/text.h"
#include "settings/store.h"
#include "storage/key_store.h"
#include "support/temp_dir.h"

namespace qv::backend {
namespace {

using test::ScopedEnv;

TEST(BackendUrl, NormalizeBaseUrl) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"api.example.com", "https://api.example.com"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"  https://api.example.com/v1///  ", "https://api.example.com/v1"},
      {"", "https://"},
      {"   ", "https://"},
      {"HTTP://upper.example", "https://HTTP://upper.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_base_url(c.in), c.out) << c.in;
}

// The order of choice: a non-blank QUILLOVOX_BACKEND_URL, then QUILLOVOX_DEFAULT_BACKEND_URL
// (trimmed), then the address of the instance list's first "prod1", then the fallback.
TEST(BackendUrl, DefaultUrlOrder) {
  const std::string list = R"({"instances":[{"id":"beta1","address":"beta.example"},
                                             {"id":" prod1 ","address":" prod.example "}]})";
  ScopedEnv unset_a("QUILLOVOX_BACKEND_URL", nullptr);
  ScopedEnv unset_b("QUILLOVOX_DEFAULT_BACKEND_URL", nullptr);
  EXPECT_EQ(default_backend_url_from(list, "https://fallback"), "https://prod.example");
  // Only the first "prod1" counts, usable or not.
  EXPECT_EQ(
      default_backend_url_from(
          R"({"instances":[{"id":7},{"id":"prod1","address":"  "},{"id":"prod1","address":"http://b"}]})",
          " https://fallback "),
      "https://fallback");
  EXPECT_EQ(
      default_backend_url_from(R"({"instances":[{"id":"prod1","address":"http://plain"}]})", "x"),
      "http://plain");
  // A list that cannot be parsed goes straight to the fallback.
  EXPECT_EQ(default_backend_url_from("not json", "https://fallback"), "https://fallback");
  {
    ScopedEnv def("QUILLOVOX_DEFAULT_BACKEND_URL", " http://default.example/ ");
    // A blank QUILLOVOX_BACKEND_URL counts as unset, so the default variable wins here.
    ScopedEnv blank("QUILLOVOX_BACKEND_URL", "   ");
    // Trailing slashes stay until the client is built.
    EXPECT_EQ(default_backend_url_from(list, "x"), "http://default.example/");
    ScopedEnv first("QUILLOVOX_BACKEND_URL", "http://first.example");
    EXPECT_EQ(default_backend_url_from(list, "x"), "http://first.example");
  }
}

// Every test starts with QUILLOVOX_BACKEND_URL and QUILLOVOX_DEVICE_LABEL set. The blank-address
// and blank-label cases below rely on these values. The key store lives only in memory.
class LoadConfig : public ::testing::Test {
 protected:
  void SetUp() override { settings::reset_stores_for_tests(); }
  void TearDown() override { settings::reset_stores_for_tests(); }
  // Opens the store file at one fixed path in the temporary directory and writes each entry of
  // `values` into it.
  std::shared_ptr<settings::Store> store(const json& values) {
    auto s = settings::open_store((dir_ / "store.json").string());
    EXPECT_TRUE(s.ok());
    for (auto it = values.begin(); it != values.end(); ++it) (*s)->set(it.key(), it.value());
    return *s;
  }
  test::TempDir dir_;
  storage::MemoryKeyStore keys_;
  ScopedEnv url_{"QUILLOVOX_BACKEND_URL", "http://env.example"};
  ScopedEnv label_{"QUILLOVOX_DEVICE_LABEL", "Env Label"};
};

// Each wrong kind falls back: a numeric device_id gives none, and a numeric platform gives
// "desktop-linux". A blank label gives the label from the environment. A negative or fractional
// profile id gives none. The stored address is trimmed but not normalized, and the key is trimmed.
TEST_F(LoadConfig, StoredValuesAndTheirWrongKinds) {
  ASSERT_TRUE(keys_.store("target", "  secret-key \n").ok());
  auto s = store({{"backend_url", "  api.example.com  "},
                  {"device_id", 12},
                  {"device_platform", 5},
                  {"device_label", "   "},
                  {"voice_profile_id", -1},
                  {"dual_profile_id", 2.5},
                  {"text_action_profile_id", 7}});
  BackendConfig c = load_backend_config(s.get(), keys_, "target");
  EXPECT_EQ(c.base_url, "api.example.com");
  EXPECT_EQ(c.api_key, "secret-key");
  EXPECT_EQ(c.device_id, std::nullopt);
  EXPECT_EQ(c.device_platform, "desktop-linux");
  EXPECT_EQ(c.device_label, "Env Label");
  EXPECT_EQ(c.voice_profile_id, std::nullopt);
  EXPECT_EQ(c.dual_profile_id, std::nullopt);
  EXPECT_EQ(c.text_action_profile_id, 7u);
  EXPECT_EQ(
      jr::to_json_text(c),
      R"({"base_url":"api.example.com","api_key":"secret-key","device_id":null,)"
      R"("device_platform":"desktop-linux","device_label":"Env Label","voice_profile_id":null,)"
      R"("dual_profile_id":null,"text_action_profile_id":7})");

  auto t = store({{"backend_url", "   "},
                  {"device_id", "dev-1"},
                  {"device_platform", "macos"},
                  {"device_label", " Desk "},
                  {"voice_profile_id", "7"}});
  // No key is stored under "other-target", so the key is empty. The blank address falls back to
  // the environment, "macos" gains the "desktop-" prefix, and a non-blank label keeps its spaces.
  c = load_backend_config(t.get(), keys_, "other-target");
  EXPECT_EQ(c.base_url, "http://env.example");
  EXPECT_EQ(c.api_key, "");
  EXPECT_EQ(c.device_id, "dev-1");
  EXPECT_EQ(c.device_platform, "desktop-macos");
  EXPECT_EQ(c.device_label, " Desk ");
  // A profile id written as the string "7" is not taken as a number.
  EXPECT_EQ(c.voice_profile_id, std::nullopt);
}

TEST_F(LoadConfig, KeyThatIsNotTextAndNoStore) {
  // Key bytes that are not valid UTF-8 give an empty key instead of an error.
  ASSERT_TRUE(keys_.store("target", std::string("\xff\xfe", 2)).ok());
  auto s = store(json::object());
  EXPECT_EQ(load_backend_config(s.get(), keys_, "target").api_key, "");
  // Without a store the key store is not read either.
  ASSERT_TRUE(keys_.store("target", "k").ok());
  // With a null store, each field takes its environment value or default.
  BackendConfig c = load_backend_config(nullptr, keys_, "target");
  EXPECT_EQ(c.api_key, "");
  EXPECT_EQ(c.base_url, "http://env.example");
  EXPECT_EQ(c.device_platform, "desktop-linux");
  EXPECT_EQ(c.device_label, "Env Label");
}

// The address has surrounding spaces, a trailing slash and no scheme. The label is non-ASCII,
// which the header checks below still accept.
BackendClient full_client() {
  return new_backend_client(" api.example.com/ ", "key-1")
      .with_device_identity("dev-1", "desktop-linux", "Bureau é")
      .with_session_info("sess-1", "0.2.52");
}

TEST(BackendHeaders, OrderPresenceAndControlBytes) {
  BackendClient c = full_client();
  EXPECT_EQ(c.base_url, "https://api.example.com");
  // 60 seconds is the default when no timeout is configured.
  EXPECT_EQ(c.timeout_secs, 60u);
  HeaderList expected = {{"x-api-key", "key-1"},
                         {"x-device-id", "dev-1"},
                         {"x-device-platform", "desktop-linux"},
                         {"x-device-label", "Bureau é"},
                         {"x-session-id", "sess-1"},
                         {"x-app-version", "0.2.52"},
                         {"x-workflow-id", "wf-1"}};
  // x-workflow-id comes last, after the fixed header set.
  EXPECT_EQ(backend_headers_with_workflow(c, "wf-1"), expected);
  expected.pop_back();
  EXPECT_EQ(backend_headers(c), expected);

  // An empty key is still sent; absent fields are left out.
  EXPECT_EQ(backend_headers(new_backend_client("x", "")), (HeaderList{{"x-api-key", ""}}));

  // Values with control bytes are dropped silently; tab is allowed.
  BackendClient bad = new_backend_client("x", "line\nbreak")
                          .with_device_identity("id\r", "desktop-linux", "tab\tlabel")
                          .with_session_info(std::string("a\x7f", 2), std::nullopt);
  // The key (\n), the id (\r) and the session id (DEL) are each dropped without an error. The tab
  // in the label is kept, and the absent app version adds nothing.
  EXPECT_EQ(backend_headers(bad),
            (HeaderList{{"x-device-platform", "desktop-linux"}, {"x-device-label", "tab\tlabel"}}));
}

// Bytes below 0x20 other than tab are rejected, and so is DEL (0x7f). Bytes of 0x80 and above are
// accepted, which lets UTF-8 text through.
TEST(BackendHeaders, ValidValueRule) {
  EXPECT_TRUE(is_valid_header_value(""));
  EXPECT_TRUE(is_valid_header_value("a\tb ~"));
  EXPECT_TRUE(is_valid_header_value("é"));
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_header_value("a\x1f"));
  EXPECT_FALSE(is_valid_header_value("a\x7f"));
}

// Fields are tried in order: a string "detail", then "message", then "error"; non-string and null
// values are skipped. JSON with no usable field, or plain text, gives the trimmed body. Empty or
// blank bodies give no message, and so does any body over 280 bytes (281 bytes fails).
TEST(BackendErrors, ResponseMessageRules) {
  const std::string html280 = "<html>" + std::string(274, 'x');
  ASSERT_EQ(html280.size(), 280u);
  // Invalid UTF-8 is counted in raw bytes and replaced in the message.
  const std::string bytes280 = std::string("\xff") + std::string(279, 'y');
  struct Case {
    std::string body;
    std::optional<std::string> message;
  } cases[] = {
      {R"({"detail":"Invalid API key"})", "Invalid API key"},
      {R"({"detail":[{"loc":1}],"message":"from message"})", "from message"},
      {R"({"detail":5,"message":null,"error":"from error"})", "from error"},
      {R"(  {"detail":["x"]}  )", R"({"detail":["x"]})"},
      {R"("just a string")", R"("just a string")"},
      {"  plain failure text\n", "plain failure text"},
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {html280, html280},
      {html280 + "y", std::nullopt},
      {"{\"detail\":[" + std::string(300, '1') + "]}", std::nullopt},
      {bytes280, "\xef\xbf\xbd" + std::string(279, 'y')},
  };
  for (const auto& c : cases) {
    BackendError e = backend_response_error(500, c.body, {});
    EXPECT_EQ(e.kind(), BackendErrorKind::Response);
    EXPECT_EQ(e.message(), c.message) << c.body;
  }
}

// The first x-request-id is kept, with header names matched without regard to case. The value is
// not trimmed and may hold a tab. Non-ASCII bytes (é) and DEL reject the id, which is stricter
// than the header value rule.
TEST(BackendErrors, RequestIdRules) {
  struct Case {
    HeaderList headers;
    std::optional<std::string> id;
  } cases[] = {
      {{}, std::nullopt},
      {{{"X-Request-Id", "req-1"}, {"x-request-id", "req-2"}}, "req-1"},
      {{{"x-request-id", "  spaced  "}}, "  spaced  "},
      {{{"x-request-id", "a\tb"}}, "a\tb"},
      {{{"x-request-id", "caf\xc3\xa9"}}, std::nullopt},
      {{{"x-request-id", "a\x7f"}}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(backend_response_error(401, "", c.headers).request_id(), c.id);
}

// The JSON text always has these four keys in this order. "type" separates service answers
// (backend_response) from failures before any answer (request_error).
TEST(BackendErrors, JsonTexts) {
  EXPECT_EQ(
      backend_response_error(401, R"({"detail":"Invalid API key"})", {}).json_text(),
      R"({"message":"Invalid API key","request_id":null,"status":401,"type":"backend_response"})");
  EXPECT_EQ(backend_response_error(403, "", {{"x-request-id", "r-9"}}).json_text(),
            R"({"message":null,"request_id":"r-9","status":403,"type":"backend_response"})");
  BackendError req = BackendError::request("Failed to connect");
  EXPECT_EQ(
      backend_error_display(req),
      R"({"message":"Failed to connect","request_id":null,"status":null,"type":"request_error"})");
  EXPECT_EQ(req.status(), std::nullopt);
  // Invalid UTF-8 in a failure text never breaks the JSON text.
  EXPECT_EQ(BackendError::request("bad \xff").json_text(),
            "{\"message\":\"bad "
            "\xef\xbf\xbd\",\"request_id\":null,\"status\":null,\"type\":\"request_error\"}");
}

TEST(BackendErrors, AnswerDecoding) {
  HttpResponse ok;
  ok.status = 200;
  // A 200 answer that is not JSON is a request error.
  ok.body = "<html>not json</html>";
  auto bad = read_json_answer(ok, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), BackendErrorKind::Request);
  ok.body = R"({"b":1,"a":2})";
  auto good = read_json_answer(ok, std::nullopt);
  ASSERT_TRUE(good.ok());
  // The answer keeps its key order, "b" before "a".
  EXPECT_EQ(dump(*good), R"({"b":1,"a":2})");

  // An unreadable body counts as empty for an error status.
  HttpResponse broken;
  broken.status = 502;
  // A body that failed while arriving, with an error status, becomes a response error with no
  // message.
  broken.body_error = "transfer closed";
  auto e = read_json_answer(broken, "client_info");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), BackendErrorKind::Response);
  EXPECT_EQ(e.error().message(), std::nullopt);
  // ... but is a request error for version and health.
  EXPECT_FALSE(map_transport_result(broken).ok());
}

TEST(BackendErrors, DebugQuoted) {
  EXPECT_EQ(debug_quoted("say \"hi\"\\\n\x01"), R"("say \"hi\"\\\n\u{1}")");
  EXPECT_EQ(debug_quoted("é"), "\"é\"");
}

// Each row pins every reader on one answer. Text: a null or non-string "text" falls through to
// "output_text" or "transcription", the last ahead of "transcript", and "data.text" is read only
// when "data" is an object. Model: a non-string "model_used" falls through to "stt_model", and
// "engine" is taken before "metadata.model". A top-level array gives nothing.
TEST(TranscriptionReaders, Rules) {
  struct Case {
    const char* answer;
    std::optional<std::string> text, primary, secondary, expected, model;
  } cases[] = {
      {R"({"text":null,"output_text":"out"})", "out", {}, {}, {}, {}},
      {R"({"text":5,"transcription":"tr","transcript":"t2"})", "tr", {}, {}, {}, {}},
      {R"({"data":{"text":"nested"}})", "nested", {}, {}, {}, {}},
      {R"({"data":"flat"})", {}, {}, {}, {}, {}},
      {R"({"primary_transcription":null,"primary_text":"p"})", {}, {}, {}, {}, {}},
      {R"({"primary_text":"p","secondary_transcription":"s","secondary_text":"s2"})",
       {},
       "p",
       "s",
       {},
       {}},
      {R"({"expected_transcription":"e","model_used":7,"stt_model":"m1"})", {}, {}, {}, "e", "m1"},
      {R"({"metadata":{"model":"meta-model"}})", {}, {}, {}, {}, "meta-model"},
      {R"({"engine":"eng","metadata":{"model":"later"}})", {}, {}, {}, {}, "eng"},
      {R"(["text"])", {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto v = ordered_json::parse(c.answer);
    EXPECT_EQ(extract_transcript_text(v), c.text) << c.answer;
    auto [primary, secondary] = extract_stt_variants(v);
    EXPECT_EQ(primary, c.primary) << c.answer;
    EXPECT_EQ(secondary, c.secondary) << c.answer;
    EXPECT_EQ(extract_expected_transcription(v), c.expected) << c.answer;
    EXPECT_EQ(extract_model_used(v), c.model) << c.answer;
  }
}

// Only plain digits, with an optional leading '+', are taken. A leading space, a suffix, a sign of
// '-' or a value past the 64-bit range all give the default of 60. "0" is kept as 0.
TEST(TranscriptionUpload, TimeoutVariableAndContentTypes) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t secs;
  } cases[] = {{std::nullopt, 60},
               {"", 60},
               {" 30", 60},
               {"30s", 60},
               {"-5", 60},
               {"+30", 30},
               {"30", 30},
               {"18446744073709551616", 60},
               {"0", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(parse_transcribe_timeout(c.value), c.secs) << c.value.value_or("<unset>");

  // Zero seconds becomes 1 ms, so a zero setting still times out at once. Large values are capped
  // at LONG_MAX instead of overflowing in the multiplication by 1000.
  EXPECT_EQ(timeout_ms_from_secs(0), 1);
  EXPECT_EQ(timeout_ms_from_secs(60), 60000);
  EXPECT_EQ(timeout_ms_from_secs(static_cast<std::uint64_t>(LONG_MAX) / 1000 + 1), LONG_MAX);
  EXPECT_EQ(timeout_ms_from_secs(UINT64_MAX), LONG_MAX);

  EXPECT_EQ(audio_content_type("recording.mp3"), "audio/mpeg");
  EXPECT_EQ(audio_content_type("recording.ogg"), "audio/ogg");
  // The extension is matched without regard to case. A name with no extension gets the generic
  // binary type.
  EXPECT_EQ(audio_content_type("RECORDING.OGG"), "audio/ogg");
  EXPECT_EQ(audio_content_type("recording"), "application/octet-stream");
  EXPECT_EQ(audio_content_type("recording.wav"), "audio/wav");
}

// The mock answers are fixed values, and their text forms are compared exactly, key order
// included.
TEST(ServiceInfo, MockAnswers) {
  EXPECT_EQ(dump(mock_backend_version()), R"({"mock":true,"version":"mock-backend-v0.0.0"})");
  EXPECT_EQ(dump(mock_health_check()), R"({"mock":true,"status":"ok"})");
  EXPECT_EQ(dump(mock_profiles()),
            R"([{"id":1,"name":"Mock Profile A"},{"id":2,"name":"Mock Profile B"}])");
  EXPECT_EQ(dump(mock_client_info()),
            R"({"client_name":"Mock client","key_expiry":null,"max_devices":null})");
}

}  // namespace
}  // namespace qv::backend
