// Service answers stay bounded whatever the service sends: nesting past the
// limit is a request error, bodies are refused while they arrive past their
// cap, and a long service text is cut in the error and in the log.
#include <gtest/gtest.h>

#include "backend/client.h"
#include "backend/service_info.h"
#include "backend/transcription.h"
#include "core/text.h"
#include "fakes/fake_service.h"
#include "support/log_capture.h"

namespace qv::backend {
namespace {

using test::FakeReply;
using test::FakeService;

BackendClient plain_client(const FakeService& svc) {
  return new_backend_client(svc.url(), "key-1");
}

// The answers of the three kinds of calls to the same scripted service.
std::vector<BackendResult<ordered_json>> call_all(const FakeService& svc) {
  std::vector<BackendResult<ordered_json>> out;
  out.push_back(backend_health_check(plain_client(svc)));
  out.push_back(get_backend_version_for_url(svc.url()));
  out.push_back(
      transcribe_audio(plain_client(svc), "audio", "recording.mp3", std::nullopt, "wf-1"));
  return out;
}

void serve_everywhere(FakeService& svc, const FakeReply& reply) {
  svc.on("GET", "/health", reply);
  svc.on("GET", "/version", reply);
  svc.on("POST", "/transcriptions", reply);
}

TEST(AnswerLimits, NestingPastTheLimitIsARequestError) {
  FakeService svc;
  struct Case {
    std::size_t levels;
    bool ok;
  } cases[] = {{256, true}, {257, false}, {100000, false}};
  for (const auto& c : cases) {
    // {"x":[[…]]}: the object is the first level.
    std::string body =
        "{\"x\":" + std::string(c.levels - 1, '[') + std::string(c.levels - 1, ']') + "}";
    serve_everywhere(svc, FakeReply::text(200, body));
    for (const auto& r : call_all(svc)) {
      ASSERT_EQ(r.ok(), c.ok) << c.levels;
      if (c.ok) continue;
      EXPECT_EQ(r.error().kind(), BackendErrorKind::Request);
      EXPECT_EQ(r.error().message(), kJsonTooDeep);
    }
  }
}

TEST(AnswerLimits, BodiesAreRefusedWhileTheyArrive) {
  FakeService svc;
  // Never ends: without a cap the call would only end at its deadline, after
  // gigabytes.
  serve_everywhere(svc, FakeReply::endless_chunked(200, std::string(64 * 1024, ' ')));
  auto answers = call_all(svc);
  const std::uint64_t caps[] = {kSmallAnswerMaxBytes, kSmallAnswerMaxBytes, kJsonAnswerMaxBytes};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_FALSE(answers[i].ok()) << i;
    EXPECT_EQ(answers[i].error().kind(), BackendErrorKind::Request);
    EXPECT_EQ(answers[i].error().message(), body_too_large_text(caps[i]));
  }
  EXPECT_EQ(body_too_large_text(kSmallAnswerMaxBytes),
            "response body too large (over 1048576 bytes)");
}

TEST(AnswerLimits, ALongServiceDetailIsCutInTheErrorAndTheLog) {
  test::LogCapture log;
  FakeService svc;
  // The cut falls inside the two bytes of "é", so it backs off one byte.
  const std::string head(kOutsideTextMaxBytes - 1, 'd');
  const std::string detail = head + "\xC3\xA9" + std::string(20 << 20, 'd');
  svc.on("POST", "/transcriptions", FakeReply::json_reply(500, json{{"detail", detail}}));
  auto r = transcribe_audio(plain_client(svc), "audio", "recording.mp3", std::nullopt, "wf-1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status(), 500);
  EXPECT_TRUE(r.error().message() == head + "\u2026");
  EXPECT_LT(r.error().json_text().size(), 2 * kOutsideTextMaxBytes);
  std::string text = log.text();
  EXPECT_NE(text.find("message=Some(\"" + head + "\u2026\")"), std::string::npos);
  EXPECT_LT(text.size(), 4 * kOutsideTextMaxBytes);
}

}  // namespace
}  // namespace qv::backend
