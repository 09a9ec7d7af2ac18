// The service client on the wire, against the fake service.
#include <gtest/gtest.h>

#include "backend/client.h"
#include "backend/service_info.h"
#include "backend/transcription.h"
#include "core/process.h"
#include "fakes/fake_service.h"
#include "support/temp_dir.h"

namespace qv::backend {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeService;
using test::ScopedEnv;

// The trailing slash on the fake service's address makes every test here also pass through
// base-address normalization. The device and session values fill the x- headers whose order
// HeaderRulesOnTheWire checks.
BackendClient client_for(const FakeService& svc, const std::string& key = "key-1") {
  return new_backend_client(svc.url() + "/", key)
      .with_device_identity("dev-1", "desktop-linux", "Desk")
      .with_session_info("sess-1", "0.2.52");
}

// Sends the same audio twice, once with a profile id and once without, and checks the multipart
// body the fake service received. The file part's content type comes from the file name's
// extension.
TEST(TranscriptionUpload, PartsHeadersAndAnswer) {
  FakeService svc;
  svc.on("POST", "/transcriptions", FakeReply::json_reply(200, {{"text", "hello"}}));
  // Larger than curl's threshold for asking "Expect: 100-continue".
  const std::string audio = std::string("OggS\0\x01\xff", 7) + std::string(1200 * 1024, 'a');
  // `type` is the content type the file part must carry for `file_name`. `profile` decides whether
  // a second part is expected.
  struct Case {
    std::string file_name;
    std::optional<std::uint64_t> profile;
    std::string type;
  } cases[] = {{"recording.ogg", 42, "audio/ogg"}, {"recording.mp3", std::nullopt, "audio/mpeg"}};
  for (const auto& c : cases) {
    // Without clearing, the second case would also see the first case's upload, and the size check
    // below would fail.
    svc.clear_requests();
    auto answer = transcribe_audio(client_for(svc), audio, c.file_name, c.profile, "wf-1");
    ASSERT_TRUE(answer.ok()) << answer.error().json_text();
    EXPECT_EQ(extract_transcript_text(*answer), "hello");
    auto reqs = svc.requests_to("POST", "/transcriptions");
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.header("x-workflow-id"), "wf-1");
    // Zero "expect" headers means no 100-continue round trip was requested, even for a body this
    // large.
    EXPECT_EQ(r.header_count("expect"), 0u);
    // The profile id travels as its own part only when one is given; std::nullopt adds no part at
    // all.
    ASSERT_EQ(r.parts.size(), c.profile ? 2u : 1u) << c.file_name;
    EXPECT_EQ(r.parts[0].name, "file");
    EXPECT_EQ(r.parts[0].filename, c.file_name);
    EXPECT_EQ(r.parts[0].content_type, c.type);
    EXPECT_EQ(r.parts[0].data, audio);
    if (c.profile) {
      EXPECT_EQ(r.parts[1].name, "profile_id");
      EXPECT_EQ(r.parts[1].data, "42");
      // The profile id is a plain form field: unlike the file part, it has no file name and no
      // content type.
      EXPECT_EQ(r.parts[1].filename, std::nullopt);
      EXPECT_EQ(r.parts[1].content_type, std::nullopt);
    }
  }
}

// The fake answers only after 1500 ms. "1" and "0" both time out; the unit tests show "0" becomes
// a 1 ms limit, not "no limit". "+5" parses as 5 seconds, which is long enough.
TEST(TranscriptionUpload, TimeoutVariableIsReadAtEachUpload) {
  FakeService svc;
  svc.on("POST", "/transcriptions",
         FakeReply::json_reply(200, {{"text", "late"}}).with_delay(1500ms));
  struct Case {
    const char* value;
    bool times_out;
  } cases[] = {{"1", true}, {"0", true}, {"+5", false}};
  for (const auto& c : cases) {
    // The variable holds only for this iteration, and a new client is built for each call.
    ScopedEnv env("QUILLOVOX_TRANSCRIBE_TIMEOUT_SECS", c.value);
    auto answer = transcribe_audio(client_for(svc), "x", "recording.ogg", 1, std::nullopt);
    ASSERT_EQ(answer.ok(), !c.times_out) << c.value;
    if (c.times_out) {
      EXPECT_EQ(answer.error().kind(), BackendErrorKind::Request);
      // No HTTP answer arrived, so the error has no status. This separates a timeout from a
      // service failure.
      EXPECT_EQ(answer.error().status(), std::nullopt);
      EXPECT_NE(answer.error().message().value_or("").find("timed out"), std::string::npos)
          << answer.error().json_text();
    }
  }
}

// Two health checks go to the same fake: one with an empty key, one with a key holding a line
// break. Both calls succeed, so a dropped key never fails the request itself.
TEST(BackendWire, HeaderRulesOnTheWire) {
  FakeService svc;
  svc.on("GET", "/health", FakeReply::json_reply(200, {{"status", "ok"}}));
  ASSERT_TRUE(backend_health_check(client_for(svc, "")).ok());
  ASSERT_TRUE(backend_health_check(client_for(svc, "bad\nkey")).ok());
  auto reqs = svc.requests_to("GET", "/health");
  ASSERT_EQ(reqs.size(), 2u);
  // An empty key still goes out, as an empty header.
  EXPECT_EQ(reqs[0].header_count("x-api-key"), 1u);
  EXPECT_EQ(reqs[0].header("x-api-key"), "");
  // The health check sends the plain header set: no x-workflow-id, and the fields in the fixed
  // order the client builds.
  EXPECT_EQ(reqs[0].header_names_with_prefix("x-"),
            (std::vector<std::string>{"x-api-key", "x-device-id", "x-device-platform",
                                      "x-device-label", "x-session-id", "x-app-version"}));
  // A key with a line break is left out, and nothing is smuggled in.
  EXPECT_EQ(reqs[1].header_count("x-api-key"), 0u);
  // The text after the line break ("key") did not turn into a header of its own.
  EXPECT_EQ(reqs[1].header_count("key"), 0u);
}

// Each route returns a different malformed or failing answer, so each reader's error path shows.
// The last step replaces the /profiles reply and checks success on the same client.
TEST(BackendWire, AnswersAndTheirErrors) {
  FakeService svc;
  auto client = client_for(svc);
  svc.on("GET", "/version", FakeReply::text(200, "<html>down for maintenance</html>"));
  svc.on("GET", "/health", FakeReply::text(200, "{\"status\":\"caf\xff\"}"));
  svc.on("GET", "/profiles", FakeReply::json_reply(200, {{"id", 1}}));
  svc.on("GET", "/me",
         FakeReply::text(403, "\xff\xfe not utf-8",
                         {{"x-request-id", "first"}, {"x-request-id", "second"}}));

  // An HTML body with status 200 cannot be read as JSON. That is a request error, not a response
  // error, because the status was fine.
  auto version = get_backend_version(client);
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().kind(), BackendErrorKind::Request);
  // Version and health read text first: invalid UTF-8 is replaced, not fatal.
  auto health = backend_health_check(client);
  ASSERT_TRUE(health.ok());
  // The \xff byte became U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ((*health)["status"], "caf\xef\xbf\xbd");
  auto profiles = list_profiles(client);
  ASSERT_FALSE(profiles.ok());
  // The answer was valid JSON but an object where an array is required. The decoder's text becomes
  // the message, and there is no status, because this is a request_error.
  EXPECT_EQ(
      profiles.error().json_text(),
      R"({"message":"invalid type: map, expected a sequence","request_id":null,"status":null,"type":"request_error"})");
  auto me = get_client_info(client);
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(me.error().status(), 403);
  // Of two x-request-id headers, the first one is kept.
  EXPECT_EQ(me.error().request_id(), "first");
  // Each of the two invalid bytes becomes its own U+FFFD.
  EXPECT_EQ(me.error().message(), "\xef\xbf\xbd\xef\xbf\xbd not utf-8");

  // Registering the same route again serves the new reply from then on.
  svc.on("GET", "/profiles", FakeReply::text(200, R"([{"name":"B","id":2},3])"));
  profiles = list_profiles(client);
  ASSERT_TRUE(profiles.ok());
  // Items do not have to be objects, and the keys keep the order they had in the answer ("name"
  // before "id").
  EXPECT_EQ(dump(*profiles), R"([{"name":"B","id":2},3])");
}

// A 302 comes back as an error carrying that status. The Location target is never requested.
TEST(BackendWire, RedirectsAreNotFollowed) {
  FakeService svc;
  svc.on("GET", "/me", FakeReply::text(302, "", {{"Location", svc.url() + "/elsewhere"}}));
  auto me = get_client_info(client_for(svc));
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(me.error().status(), 302);
  EXPECT_TRUE(svc.requests_to("GET", "/elsewhere").empty());
}

// Copying a client, or deriving one with with_session_info, keeps the same connection pool. Four
// calls through three clients open one connection.
TEST(BackendWire, CopiesShareOneConnectionPool) {
  FakeService svc;
  svc.on("GET", "/health", FakeReply::json_reply(200, {{"status", "ok"}}));
  BackendClient original = client_for(svc);
  BackendClient copy = original;
  BackendClient renamed = original.with_session_info("other", std::nullopt);
  for (const auto* c : {&original, &copy, &renamed, &original})
    ASSERT_TRUE(backend_health_check(*c).ok());
  EXPECT_EQ(svc.connections(), 1);
  // A new client brings its own pool.
  ASSERT_TRUE(backend_health_check(client_for(svc)).ok());
  EXPECT_EQ(svc.connections(), 2);
}

// A port with nothing listening gives a connect failure. rfind(..., 0) == 0 checks that the
// message starts with the given text.
TEST(BackendWire, ConnectionRefusedIsARequestError) {
  auto client =
      new_backend_client("http://127.0.0.1:" + std::to_string(test::closed_local_port()), "k");
  auto health = backend_health_check(client);
  ASSERT_FALSE(health.ok());
  EXPECT_EQ(health.error().kind(), BackendErrorKind::Request);
  EXPECT_EQ(health.error().message().value_or("").rfind("Failed to connect", 0), 0u)
      << health.error().json_text();
}

// Passing on_body_piece streams a 2xx body to the callback instead of collecting it. Any other
// status is still collected, and the byte cap applies either way.
TEST(BackendWire, ABodyHandedOutInPiecesIsStillBoundedAndOnlyFor2xx) {
  FakeService svc;
  auto client = client_for(svc);
  std::string body(300 * 1024, 'x');
  FakeReply chunked = FakeReply::text(200, body);
  // 7000-byte chunks split the 300 KiB body into about 44 chunks, so more than one piece is
  // expected.
  chunked.chunk_size = 7000;
  svc.on("GET", "/sync/list", chunked);
  svc.on("GET", "/missing", FakeReply::json_reply(404, {{"detail", "no"}}));
  svc.on("GET", "/endless", FakeReply::endless_chunked(200, std::string(64 * 1024, ' ')));

  auto request = [&](const char* path, std::string& pieces, std::size_t& count) {
    BackendRequest r;
    r.path = path;
    r.headers = backend_headers(client);
    // A 1 MiB cap sits above the 300 KiB body but below the endless reply.
    r.max_body_bytes = 1 << 20;
    r.on_body_piece = [&](std::string_view piece) {
      pieces.append(piece);
      ++count;
    };
    return send_backend_request(client, std::move(r));
  };

  std::string pieces;
  std::size_t count = 0;
  auto sent = request("/sync/list", pieces, count);
  ASSERT_TRUE(sent.ok()) << sent.error().json_text();
  EXPECT_EQ(sent->status, 200);
  // The body went to the callback, so the answer's own body stays empty.
  EXPECT_TRUE(sent->body.empty());
  EXPECT_FALSE(sent->body_error);
  EXPECT_TRUE(pieces == body);
  EXPECT_GT(count, 1u);

  // Another status keeps its body for the error, as a collected answer does.
  pieces.clear();
  count = 0;
  sent = request("/missing", pieces, count);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->status, 404);
  EXPECT_EQ(sent->body, R"({"detail":"no"})");
  // No pieces were handed out for the 404, so its body is free for error mapping.
  EXPECT_EQ(count, 0u);

  // Handed out or not, a body past its cap ends the request.
  sent = request("/endless", pieces, count);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), body_too_large_text(1 << 20));
  // At most the cap reaches the callback before the request is refused. `pieces` is empty at this
  // point because the 404 added nothing.
  EXPECT_LE(pieces.size(), std::size_t{1} << 20);
}

// The standalone program ends with its input, so a driver that goes away
// never leaves it behind.
TEST(FakeServiceProgram, EndsWhenItsInputCloses) {
  // The empty string closes the program's input right away. timeout 60 only bounds the wait if the
  // program never exits.
  auto run =
      run_process({"timeout", "60", QV_BINARY_DIR "/tests/fakes/qv-fake-service"}, std::string());
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->status_text();
  // The first output is a JSON object whose url points at the loopback address.
  EXPECT_EQ(run->out.rfind("{\"url\":\"http://127.0.0.1:", 0), 0u) << run->out;
}

}  // namespace
}  // namespace qv::backend
