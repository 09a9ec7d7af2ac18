// Context prefetch: the window key, the log lines, the document-memory
// registry on a fake clock, and the requests against the fake service.
#include "workflow/context_prefetch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/context_capture.h"
#include "workflow/document_memory.h"
#include "workflow/voice.h"
#include "workflow_fixture.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using workflow::DocumentMemoryCache;

// Wraps the given fields under "foregroundWindow", so each case below lists only the window's own
// fields.
json window(const json& fields) {
  return json{{"foregroundWindow", fields}};
}

// Each case maps a snapshot to the expected key "process|title". The process name is trimmed and
// lowercased. The title loses its leading asterisks and spaces and is trimmed at the end. An empty
// side is kept as long as the other side has text. The key is nullopt when both sides come out
// blank, when the fields are not strings, or when there is no window at all.
TEST(ContextPrefetch, WindowKey) {
  struct Case {
    json snapshot;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {window({{"processName", " Word "}, {"title", "**My Document "}}), "word|My Document"},
      {window({{"processName", "CODE"}}), "code|"},
      {window({{"title", " * notes"}}), "|notes"},
      {window({{"processName", "  "}, {"title", "**"}}), std::nullopt},
      {window({{"available", false}, {"reason", "Windows only"}}), std::nullopt},
      {window({{"processName", 3}, {"title", nullptr}}), std::nullopt},
      {json::object(), std::nullopt},
  };
  // Streaming the snapshot into the failure message shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(workflow::window_key(c.snapshot), c.key) << c.snapshot;
}

TEST(ContextPrefetch, LogLines) {
  // The limit counts characters, and a newline is escaped to two characters only after it is
  // counted. For "a\nbc" with limit 2, the kept "a\n" prints as "a\\n".
  EXPECT_EQ(workflow::log_excerpt("a\nbc", 2), "a\\n");
  // The two-byte sequence counts as one character, so a limit of 2 keeps three bytes and never
  // splits it.
  EXPECT_EQ(workflow::log_excerpt("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(workflow::log_excerpt("short", 80), "short");

  // Every field of this snapshot is missing, so the expected summary shows each fallback: "-" for
  // strings, 0 for numbers and false for flags.
  json desktop_snapshot = platform::capture_context_snapshot("voice", "0.2.52");
  EXPECT_EQ(workflow::context_snapshot_summary("w", std::nullopt, desktop_snapshot),
            "Context snapshot summary | workflow_id=w | target_hwnd=0 | focus_class=- | "
            "text_source=- | selection_source=- | caret_start=0 | caret_end=0 | window_start=0 | "
            "window_end=0 | before_len=0 | selected_len=0 | after_len=0 | before_tail= | "
            "after_head= | native_available=false | ui_automation_score=0");
  // caretEnd -1 and windowEnd "9" are expected to print as 0, so negatives and numbers held in
  // strings fall back. before_len 93 is 90 x, one two-byte character, a newline and z, counted as
  // characters rather than 94 bytes. before_tail keeps the last 80 of them: 77 x plus those three
  // characters.
  json rich = {{"focusedControl", {{"className", "Edit"}}},
               {"uiAutomation",
                {{"textContext",
                  {{"source", "uia"},
                   {"caretStart", 5},
                   {"caretEnd", -1},
                   {"windowEnd", "9"},
                   {"beforeText", std::string(90, 'x') + "\xc3\xa9\nz"},
                   {"selectedText", "sel"},
                   {"afterText", "next\nline"}}}}},
               {"inspection", {{"nativeTextContextAvailable", true}, {"uiAutomationScore", 7}}}};
  EXPECT_EQ(workflow::context_snapshot_summary("w", 42, rich),
            "Context snapshot summary | workflow_id=w | target_hwnd=42 | focus_class=Edit | "
            "text_source=uia | selection_source=- | caret_start=5 | caret_end=0 | window_start=0 | "
            "window_end=0 | before_len=93 | selected_len=3 | after_len=9 | before_tail=" +
                std::string(77, 'x') +
                "\xc3\xa9\\nz | after_head=next\\nline | "
                "native_available=true | ui_automation_score=7");
  // The scan is converted to plain json and is expected to be unavailable here, so every field
  // shows its fallback.
  EXPECT_EQ(workflow::document_scan_summary("w", json(platform::capture_document_scan())),
            "Document scan summary | workflow_id=w | available=false | source=- | char_count=0 | "
            "truncated=false | title=- | process=- | excerpt=");
}

// The times are milliseconds. A pending reservation blocks others up to and including 120000 ms,
// then counts as stuck and can be taken over. A failed refresh holds its key back up to 300000 ms.
// A successful one removes the entry.
TEST(ContextPrefetch, RegistryTimings) {
  DocumentMemoryCache cache;
  const std::uint64_t t0 = 1'000'000;
  EXPECT_TRUE(workflow::reserve_document_refresh(cache, "k", t0));
  EXPECT_EQ(cache["k"].status, "pending");
  EXPECT_FALSE(workflow::reserve_document_refresh(cache, "k", t0 + 120000));  // one at a time
  EXPECT_TRUE(workflow::reserve_document_refresh(cache, "k", t0 + 120001));   // stuck: forgotten

  workflow::track_document_refresh(cache, "k", false, t0);
  EXPECT_FALSE(workflow::reserve_document_refresh(cache, "k", t0 + 299999));  // held back
  EXPECT_TRUE(workflow::reserve_document_refresh(cache, "k", t0 + 300001));   // after 5 min
  workflow::track_document_refresh(cache, "k", true, t0 + 300002);
  EXPECT_TRUE(cache.empty());

  // Pruning drops every expired entry, not only the key asked for.
  workflow::track_document_refresh(cache, "old", false, t0);
  // Inserts a pending entry directly, as a {status, time} pair, to check pruning without a
  // reservation.
  cache["stale"] = {"pending", t0};
  // At t0 + 300001, "old" (failed, more than 300000 ms) and "stale" (pending, more than 120000 ms)
  // have both expired and are dropped. Only the new pending "other" is left.
  EXPECT_TRUE(workflow::reserve_document_refresh(cache, "other", t0 + 300001));
  EXPECT_EQ(cache.size(), 1u);
}

// Replaces the context sources with fixed fakes so that every prefetch sees window key "word|Doc"
// and the scan text "Dear team". The lookup always answers "missing", which asks for a refresh.
// The refresh answers "ready" after 200 ms.
class Prefetch : public WorkflowTest {
 protected:
  Prefetch() {
    workflow::set_context_sources(
        {[](const std::optional<std::string>& mode, const std::string&) {
           ordered_json s;
           // recordingMode is null when no mode is passed, so the body shows whether the mode
           // reached the snapshot.
           s["recordingMode"] = mode ? ordered_json(*mode) : ordered_json(nullptr);
           s["foregroundWindow"] = {{"processName", "Word"}, {"title", "*Doc"}};
           return s;
         },
         [] {
           return ordered_json{{"available", true}, {"source", "uia"}, {"text", "Dear team"}};
         }});
    svc_.on("POST", "/transcriptions/context/document-memory/lookup",
            FakeReply::json_reply(200, {{"status", "missing"}}));
    svc_.on(
        "POST", "/transcriptions/context/document-memory/refresh",
        FakeReply::json_reply(200, {{"cache_hit", true}, {"status", "ready"}}).with_delay(200ms));
  }
  std::size_t count(const char* path) { return svc_.requests_to("POST", path).size(); }
};

TEST_F(Prefetch, CompletesTheContextAndRefreshesTheDocumentOnceUnderOneWorkflowId) {
  // The first refresh is still running when the second prefetch decides:
  // it answers only once that prefetch's task has ended.
  // (On a busy machine the first refresh can arrive before the second
  // prefetch has even been queued, hence the flag.)
  std::atomic<bool> second_queued{false};
  // Holds the first refresh open until the second prefetch is queued and at most one task is
  // pending. The second prefetch then finds the key reserved as pending and sends no refresh of
  // its own.
  svc_.on("POST", "/transcriptions/context/document-memory/refresh", [&](const FakeRequest&) {
    wait_until([&] { return second_queued && TaskRunner::global().pending() <= 1; }, 30s);
    return FakeReply::json_reply(200, {{"cache_hit", true}, {"status", "ready"}});
  });
  // With no value in the fourth argument, the complete body below carries profile_id null.
  workflow::run_context_prefetch(app_, "wf-1", "dual", std::nullopt, std::nullopt);
  workflow::run_context_prefetch(app_, "wf-2", "voice", 3, std::nullopt);
  second_queued = true;
  wait_for_tasks();
  auto complete = svc_.requests_to("POST", "/transcriptions/context/complete");
  ASSERT_EQ(complete.size(), 2u);
  EXPECT_EQ(complete[0].header("x-workflow-id"), "wf-1");
  // raw_context reaches the body with its keys sorted, although the fake source set recordingMode
  // first.
  EXPECT_EQ(complete[0].body,
            R"({"profile_id":null,"raw_context":{"foregroundWindow":{"processName":"Word",)"
            R"("title":"*Doc"},"recordingMode":"dual"},"recording_mode":"dual"})");
  // Both looked the document up; the second found the first's refresh
  // running and left it alone.
  EXPECT_EQ(count("/transcriptions/context/document-memory/lookup"), 2u);
  auto refresh = svc_.requests_to("POST", "/transcriptions/context/document-memory/refresh");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0].json_body->at("document_scan").at("text"), "Dear team");
  // A refresh answering "ready" removes the key, so no entry stays behind.
  EXPECT_TRUE(st_->document_memory_cache.lock()->empty());
  const std::string log = log_.text();
  EXPECT_NE(log.find("Document memory lookup completed | workflow_id=wf-1 | status=missing | "
                     "window_key=word|Doc"),
            std::string::npos);
  EXPECT_NE(log.find("Document memory refresh completed | workflow_id="), std::string::npos);
}

TEST_F(Prefetch, FailuresOnlyLogAndAFailedRefreshHoldsTheWindowBack) {
  // A 500 from complete and a refresh answering "rejected" must only be logged; the prefetch
  // itself does not fail.
  svc_.on("POST", "/transcriptions/context/complete", FakeReply::json_reply(500, json::object()));
  svc_.on("POST", "/transcriptions/context/document-memory/refresh",
          FakeReply::json_reply(200, {{"status", "rejected"}}));
  workflow::run_context_prefetch(app_, "wf-3", "voice", 1, 77);
  wait_for_tasks();
  EXPECT_NE(log_.text().find("[WARN][app_lib::commands] Context prefetch complete failed for "
                             "workflow_id=wf-3: {"),
            std::string::npos);
  // The last argument, 77, shows up in the log as target_hwnd.
  EXPECT_NE(log_.text().find("target_hwnd=77"), std::string::npos);
  // A refresh answering with a status other than "ready" marks the window "failed", which starts
  // the five-minute hold.
  EXPECT_EQ(st_->document_memory_cache.lock()->at("word|Doc").status, "failed");
  // Within five minutes a new "missing" does not refresh again…
  workflow::run_context_prefetch(app_, "wf-4", "voice", 1, std::nullopt);
  wait_for_tasks();
  EXPECT_EQ(count("/transcriptions/context/document-memory/refresh"), 1u);
  // …and a lookup answering "ready" forgets the failure.
  svc_.on("POST", "/transcriptions/context/document-memory/lookup",
          FakeReply::json_reply(200, {{"status", "ready"}}));
  workflow::run_context_prefetch(app_, "wf-5", "voice", 1, std::nullopt);
  wait_for_tasks();
  EXPECT_TRUE(st_->document_memory_cache.lock()->empty());
}

// With the mock backend flag set, a full voice recording must finish without one request to the
// fake service. The document lookup is logged as "unsupported" for the same window key.
TEST_F(Prefetch, MockServiceModeAnswersTheContextCallsLocally) {
  st_->mock_backend = true;
  ASSERT_TRUE(workflow::voice_transcription_start(app_, 2).ok());
  record_for(150ms);
  auto answer = workflow::stop_voice_transcription(app_);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["text"], "(mock transcription)");
  wait_for_tasks();
  EXPECT_TRUE(svc_.requests().empty());
  EXPECT_NE(log_.text().find("status=unsupported | window_key=word|Doc"), std::string::npos);
}

}  // namespace
}  // namespace qv::test
