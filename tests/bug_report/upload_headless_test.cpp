// Sending a bundle through the real headless program to the fake service:
// the form, the answers, the failure line and the refusals of paths that are
// not bundles of this program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/fake_service.h"
#include "support/headless_driver.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// svc and tmp are declared before d, so they already exist when the constructor reads svc.url()
// and tmp.str(), and they outlive the driver. TMPDIR and debug logging are always set, and the
// fake service's URL is used unless mock mode was asked for.
struct UploadRig {
  FakeService svc;
  TempDir tmp;
  std::unique_ptr<HeadlessDriver> d;
  explicit UploadRig(std::map<std::string, std::string> env = {}) {
    HeadlessOptions o;
    o.env = std::move(env);
    o.env["TMPDIR"] = tmp.str();
    o.env["QUILLOVOX_LOG_LEVEL"] = "debug";
    if (!o.env.count("QUILLOVOX_MOCK_BACKEND")) o.env["QUILLOVOX_BACKEND_URL"] = svc.url();
    d = std::make_unique<HeadlessDriver>(o);
  }
  // Writes the bytes into the rig's temporary folder and returns the full path.
  std::string bundle(const std::string& name = "quillovox-bug-report-r1.zip",
                     const std::string& bytes = "PK-zip-bytes") {
    write_file(tmp / name, bytes);
    return (tmp / name).string();
  }
  // reportId is always sent; title is added only when it is not null.
  json upload(const std::string& zip, const json& title = nullptr, const std::string& id = "r1") {
    json args{{"zipPath", zip}, {"reportId", id}};
    if (!title.is_null()) args["title"] = title;
    return d->call("backend_upload_bug_report", args);
  }
};

TEST(UploadHeadless, SendsTheFormAndReadsTheAnswer) {
  UploadRig rig;
  rig.svc.on("POST", "/bug-reports",
             FakeReply::json_reply(200, {{"report_id", "srv-1"},
                                         {"status", "filed"},
                                         {"received_at", "2026-01-01T00:00:00Z"}}));
  std::string zip = rig.bundle();
  // The title is trimmed, U+3000 included, but the report id goes out as given, " r1 ".
  json a = rig.upload(zip, "  My title \u3000", " r1 ");
  EXPECT_EQ(
      a["ok"],
      (json{{"reportId", "srv-1"}, {"status", "filed"}, {"receivedAt", "2026-01-01T00:00:00Z"}}))
      << a.dump();
  auto reqs = rig.svc.requests_to("POST", "/bug-reports");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& parts = reqs[0].parts;
  // The form has three parts in this order; the file part carries only the ZIP's base name.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "bundle_zip");
  EXPECT_EQ(parts[0].filename, "quillovox-bug-report-r1.zip");
  EXPECT_EQ(parts[0].content_type, "application/zip");
  EXPECT_EQ(parts[0].data, "PK-zip-bytes");
  EXPECT_EQ(parts[1].name, "report_id");
  EXPECT_EQ(parts[1].data, " r1 ");
  EXPECT_EQ(parts[2].name, "title");
  EXPECT_EQ(parts[2].data, "My title");
  // The API key header is sent, and no workflow header is.
  EXPECT_TRUE(reqs[0].header("x-api-key").has_value());
  EXPECT_FALSE(reqs[0].header("x-workflow-id").has_value());

  // The answer table.
  struct Case {
    std::string body;
    std::string expected;  // the answer, or the error text
  };
  // A blank or missing report_id is an error. A blank or missing status becomes "received", and a
  // received_at that is not a string becomes null.
  const Case cases[] = {
      {R"({"report_id":"  ","status":"x"})", "error:Backend response missing report_id"},
      {R"({"status":"x"})", "error:Backend response missing report_id"},
      {R"({"report_id":"k","status":" "})",
       R"(ok:{"receivedAt":null,"reportId":"k","status":"received"})"},
      {R"({"report_id":"k","received_at":5})",
       R"(ok:{"receivedAt":null,"reportId":"k","status":"received"})"},
  };
  for (const auto& c : cases) {
    rig.svc.on("POST", "/bug-reports", FakeReply::text(200, c.body));
    // A blank title, so these requests have no title part.
    json r = rig.upload(zip, " ");
    std::string got =
        r.contains("ok") ? "ok:" + json(r["ok"]).dump() : "error:" + r["error"].get<std::string>();
    EXPECT_EQ(got, c.expected) << c.body;
  }
  // A blank title sends no title part.
  EXPECT_EQ(rig.svc.requests_to("POST", "/bug-reports").back().parts.size(), 2u);

  // A reply that is not JSON comes back as a JSON error text of type request_error.
  rig.svc.on("POST", "/bug-reports", FakeReply::text(200, "not json"));
  json bad = rig.upload(zip);
  EXPECT_EQ(json::parse(bad["error"].get<std::string>())["type"], "request_error");

  // A non-2xx reply gives type backend_response, with its status and the x-request-id header.
  rig.svc.on("POST", "/bug-reports",
             FakeReply::json_reply(413, {{"detail", "too big"}}, {{"x-request-id", "rq-9"}}));
  json big = rig.upload(zip);
  json e = json::parse(big["error"].get<std::string>());
  EXPECT_EQ(e["type"], "backend_response");
  EXPECT_EQ(e["status"], 413);
  EXPECT_EQ(e["request_id"], "rq-9");
  ASSERT_EQ(rig.d->finish(), 0);
  // The log is read after finish so that it is complete; body_len=20 is the length of
  // {"detail":"too big"}.
  std::string log = read_file(rig.d->log_path());
  EXPECT_NE(log.find("[ERROR][app_lib::backend] Backend upload_bug_report failed status=413 "
                     "body_len=20"),
            std::string::npos)
      << log;
  // The debug line shows report_id as received, spaces included, and whether the ZIP exists.
  EXPECT_NE(log.find("[DEBUG][app_lib::commands] backend_upload_bug_report requested "
                     "report_id= r1  zip_exists=true"),
            std::string::npos);
}

TEST(UploadHeadless, RefusesWhatIsNotABundle) {
  UploadRig rig;
  rig.svc.on("POST", "/bug-reports", FakeReply::json_reply(200, {{"report_id", "x"}}));
  TempDir elsewhere;
  write_file(elsewhere / "quillovox-bug-report-r1.zip", "zip");
  std::string good = rig.bundle();
  fs::create_symlink(good, rig.tmp / "quillovox-bug-report-link.zip");
  fs::create_directories(rig.tmp / "quillovox-bug-report-dir.zip");
  std::string big = rig.bundle("quillovox-bug-report-big.zip", "");
  // Sparse files, one byte over the 18874368-byte limit and exactly at it.
  ASSERT_EQ(::truncate(big.c_str(), 18874369), 0);
  std::string limit = rig.bundle("quillovox-bug-report-limit.zip", "");
  ASSERT_EQ(::truncate(limit.c_str(), 18874368), 0);

  const std::string refused = "zip_path is not a bug-report bundle";
  const std::pair<std::string, std::string> cases[] = {
      {(elsewhere / "quillovox-bug-report-r1.zip").string(), refused},
      {rig.bundle("other.zip"), refused},
      {rig.bundle("quillovox-bug-report-r1.tar"), refused},
      {(rig.tmp / "quillovox-bug-report-link.zip").string(), refused},
      {(rig.tmp / "quillovox-bug-report-dir.zip").string(), refused},
      {big,
       "Bug report bundle is too large (18874369 bytes). Remove audio samples or screenshots "
       "and try again."},
      {"  ", "zip_path is required"},
  };
  for (const auto& [path, error] : cases) {
    EXPECT_EQ(rig.upload(path).value("error", "(ok)"), error) << path;
  }
  // With both fields blank, the report id error comes back, so report_id is checked before
  // zip_path.
  EXPECT_EQ(rig.upload("", nullptr, " ").value("error", ""), "report_id is required");
  // None of the refused calls reached the service.
  EXPECT_TRUE(rig.svc.requests().empty());
  // A bundle of exactly the limit is sent.
  EXPECT_TRUE(rig.upload(limit).contains("ok"));
  EXPECT_EQ(rig.d->finish(), 0);
}

// The name is opened in the temporary folder itself: a path through a link
// to another folder sends the temporary folder's file, never the one behind
// the link; a bundle that has gone is a failure to read it, with its log line.
TEST(UploadHeadless, SendsOnlyTheFileOfThatNameInTheTemporaryFolder) {
  UploadRig rig;
  rig.svc.on("POST", "/bug-reports", FakeReply::json_reply(200, {{"report_id", "x"}}));
  TempDir elsewhere;
  fs::create_directories(elsewhere / "inner");
  write_file(elsewhere / "quillovox-bug-report-x.zip", "behind the link");
  fs::create_symlink(elsewhere / "inner", rig.tmp / "sub");
  rig.bundle("quillovox-bug-report-x.zip", "in the temporary folder");
  // The OS would resolve sub/.. to the folder behind the link, but the program opens the base name
  // in its temporary folder, so that folder's file is sent.
  json sent = rig.upload((rig.tmp / "sub" / ".." / "quillovox-bug-report-x.zip").string());
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  auto reqs = rig.svc.requests_to("POST", "/bug-reports");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].parts[0].data, "in the temporary folder");

  // A missing bundle, by either path, is a request_error with the OS message, and no request is
  // made.
  for (const auto& gone : {rig.tmp / "quillovox-bug-report-gone.zip",
                           rig.tmp / "sub" / ".." / "quillovox-bug-report-gone.zip"}) {
    json a = rig.upload(gone.string());
    ASSERT_TRUE(a.contains("error")) << a.dump();
    json e = json::parse(a["error"].get<std::string>());
    EXPECT_EQ(e["type"], "request_error") << gone;
    EXPECT_EQ(e["message"], "No such file or directory");
  }
  // Only the first upload in this test reached the service.
  EXPECT_EQ(rig.svc.requests_to("POST", "/bug-reports").size(), 1u);
  ASSERT_EQ(rig.d->finish(), 0);
  std::string log = read_file(rig.d->log_path());
  EXPECT_NE(log.find("[ERROR][app_lib::backend] Backend request error: No such file or directory"),
            std::string::npos)
      << log;
}

// Mock mode answers without the ZIP existing.
TEST(UploadHeadless, MockModeNeedsNoFile) {
  UploadRig rig(std::map<std::string, std::string>{{"QUILLOVOX_MOCK_BACKEND", "1"}});
  json a = rig.upload((rig.tmp / "quillovox-bug-report-none.zip").string(), "t", "rep");
  ASSERT_TRUE(a.contains("ok")) << a.dump();
  // The reply echoes the given report id, and status is "received".
  EXPECT_EQ(a["ok"]["reportId"], "rep");
  EXPECT_EQ(a["ok"]["status"], "received");
  std::string at = a["ok"]["receivedAt"];
  // receivedAt ends with a +00:00 offset, a UTC time.
  EXPECT_EQ(at.substr(at.size() - 6), "+00:00") << at;
  EXPECT_EQ(rig.d->finish(), 0);
}

}  // namespace
}  // namespace qv::test
