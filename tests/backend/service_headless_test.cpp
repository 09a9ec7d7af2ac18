// The service commands through the real headless program, against the fake
// service: headers, error texts and log lines, mock mode, configuration.
#include <gtest/gtest.h>

#include "fakes/fake_service.h"
#include "support/bus_session.h"
#include "support/headless_driver.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Fixed identity values let the header checks compare exact strings; the platform "linux" is sent
// as "desktop-linux".
std::map<std::string, std::string> service_env(const std::string& url) {
  return {{"QUILLOVOX_BACKEND_URL", url},
          {"QUILLOVOX_DEVICE_ID", "dev-int"},
          {"QUILLOVOX_DEVICE_LABEL", "Int Label"},
          {"QUILLOVOX_DEVICE_PLATFORM", "linux"},
          {"QUILLOVOX_LOG_LEVEL", "debug"}};
}

// Lower-case hyphenated UUID of version 4 and the RFC variant.
bool is_uuid_v4(const std::string& s) {
  // 36 is 32 hex digits plus 4 hyphens.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Hyphens sit at 8, 13, 18 and 23 in the 8-4-4-4-12 grouping; every other character must be a
    // lower-case hex digit.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f');
    if (dash ? s[i] != '-' : !hex) return false;
  }
  // Index 14 holds the version digit, which must be 4, and index 19 the variant digit, which must
  // be one of 8, 9, a or b.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// An empty profile_root is passed on as is; tests that need a known store give a temp folder
// instead.
HeadlessOptions with_env(std::map<std::string, std::string> env, std::string profile_root = "") {
  HeadlessOptions o;
  o.env = std::move(env);
  o.profile_root = std::move(profile_root);
  return o;
}

// EXPECT rather than ASSERT, since ASSERT cannot be used in a function returning a value; the log
// is read whether or not finish returned 0.
std::string log_after_finish(HeadlessDriver& d) {
  EXPECT_EQ(d.finish(), 0);
  return read_file(d.log_path());
}

TEST(ServiceHeadless, HealthCheckSendsTheIdentityHeaders) {
  FakeService svc;
  svc.on("GET", "/health", FakeReply::json_reply(200, {{"status", "ok"}}));
  std::vector<std::string> sessions;
  // Two program runs with two health checks each give four requests in order, which lets the
  // session-id checks below compare within and across runs.
  for (int run = 0; run < 2; ++run) {
    HeadlessDriver d(with_env(service_env(svc.url())));
    for (int call = 0; call < 2; ++call) {
      json a = d.call("backend_health_check");
      ASSERT_EQ(a["ok"], (json{{"status", "ok"}})) << a.dump();
    }
    std::string log = log_after_finish(d);
    // The debug line is written once per command call.
    EXPECT_NE(log.find("[DEBUG][app_lib::commands] backend_health_check requested"),
              std::string::npos);
  }
  // requests_to filters by method and path, so only the health checks are counted.
  auto reqs = svc.requests_to("GET", "/health");
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) {
    // The expected list fixes both which x- headers are sent and their order.
    EXPECT_EQ(r.header_names_with_prefix("x-"),
              (std::vector<std::string>{"x-api-key", "x-device-id", "x-device-platform",
                                        "x-device-label", "x-session-id", "x-app-version"}));
    // No Secret Service runs here: the key is empty and still sent.
    EXPECT_EQ(r.header("x-api-key"), "");
    EXPECT_EQ(r.header("x-device-id"), "dev-int");
    EXPECT_EQ(r.header("x-device-platform"), "desktop-linux");
    EXPECT_EQ(r.header("x-device-label"), "Int Label");
    EXPECT_EQ(r.header("x-app-version"), "0.2.52");
    // Each session id must be a lower-case UUID of version 4.
    EXPECT_TRUE(is_uuid_v4(r.header("x-session-id").value_or(""))) << *r.header("x-session-id");
  }
  // Stable within a run, new at the next start.
  EXPECT_EQ(reqs[0].header("x-session-id"), reqs[1].header("x-session-id"));
  EXPECT_EQ(reqs[2].header("x-session-id"), reqs[3].header("x-session-id"));
  EXPECT_NE(reqs[0].header("x-session-id"), reqs[2].header("x-session-id"));
}

// An address check sends no identity headers, and the configured service gets no request at all.
TEST(ServiceHeadless, VersionForUrlSendsNoHeaders) {
  FakeService configured, tested;
  tested.on("GET", "/version", FakeReply::json_reply(200, {{"version", "9.9.9"}}));
  HeadlessDriver d(with_env(service_env(configured.url())));
  // Spaces around the address and the trailing slash are trimmed before "/version" is appended.
  json a = d.call("backend_get_version_for_url", {{"baseUrl", "  " + tested.url() + "/  "}});
  EXPECT_EQ(a["ok"], (json{{"version", "9.9.9"}})) << a.dump();
  // An address of only spaces trims to empty and is refused with a plain text, not a JSON error.
  EXPECT_EQ(d.call("backend_get_version_for_url", {{"baseUrl", "   "}})["error"],
            "base_url is required");
  std::string log = log_after_finish(d);
  EXPECT_NE(log.find("backend_get_version_for_url requested"), std::string::npos);

  auto reqs = tested.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/version");  // the slash is not doubled
  EXPECT_TRUE(reqs[0].header_names_with_prefix("x-").empty());
  EXPECT_TRUE(configured.requests().empty());
}

// A refused connection and a timeout both come out as request_error, with null status and request
// id.
TEST(ServiceHeadless, RefusedAndTimedOutRequestsAreClassifiable) {
  FakeService slow;
  // Longer than the 10 s limit of an address check, far below the usual 60 s.
  slow.on("GET", "/version", FakeReply::json_reply(200, {{"version", "late"}}).with_delay(12s));
  // The configured address is a local port that refuses the connection, so the health check fails
  // with "Failed to connect".
  HeadlessDriver d(
      with_env(service_env("http://127.0.0.1:" + std::to_string(closed_local_port()))));

  json refused = json::parse(d.call("backend_health_check")["error"].get<std::string>());
  EXPECT_EQ(refused["type"], "request_error");
  EXPECT_EQ(refused["status"], nullptr);
  EXPECT_EQ(refused["request_id"], nullptr);
  const std::string refused_text = refused["message"].get<std::string>();
  EXPECT_EQ(refused_text.rfind("Failed to connect", 0), 0u) << refused_text;

  // The call is given 40 s so the driver keeps waiting past the service's 12 s delay and sees the
  // program's own timeout.
  json a = d.call("backend_get_version_for_url", {{"baseUrl", slow.url()}}, 40s);
  json timed_out = json::parse(a["error"].get<std::string>());
  EXPECT_EQ(timed_out["type"], "request_error");
  EXPECT_EQ(timed_out["status"], nullptr);
  EXPECT_NE(timed_out["message"].get<std::string>().find("timed out"), std::string::npos)
      << timed_out;

  std::string log = log_after_finish(d);
  // Both failures are logged at ERROR under the backend module with the same message the error
  // carries.
  EXPECT_NE(log.find("[ERROR][app_lib::backend] Backend request error: " + refused_text),
            std::string::npos);
  EXPECT_NE(log.find("[ERROR][app_lib::backend] Backend request error: " +
                     timed_out["message"].get<std::string>()),
            std::string::npos);
}

TEST(ServiceHeadless, ErrorStatusesGiveTheirTextsAndLogLines) {
  FakeService svc;
  svc.on("GET", "/health", FakeReply::json_reply(401, {{"detail", "Invalid API key"}}));
  // The quote inside the detail must reach the error JSON and the log escaped, and the request id
  // header fills request_id.
  svc.on("GET", "/me",
         FakeReply::json_reply(403, {{"detail", "API key \"k\" expired"}},
                               {{"x-request-id", "req-403"}}));
  // A plain-text body becomes the message without its trailing newline; an empty body gives a null
  // message.
  svc.on("GET", "/profiles", FakeReply::text(500, "Internal Server Error\n"));
  svc.on("GET", "/version", FakeReply::text(500, ""));
  HeadlessDriver d(with_env(service_env(svc.url())));
  struct Case {
    const char* command;
    const char* error;
  } cases[] = {
      {"backend_health_check",
       R"({"message":"Invalid API key","request_id":null,"status":401,"type":"backend_response"})"},
      {"backend_get_client_info",
       R"({"message":"API key \"k\" expired","request_id":"req-403","status":403,"type":"backend_response"})"},
      {"backend_list_profiles",
       R"({"message":"Internal Server Error","request_id":null,"status":500,"type":"backend_response"})"},
      {"backend_get_version",
       R"({"message":null,"request_id":null,"status":500,"type":"backend_response"})"},
  };
  // Each error is compared as a whole JSON text, so key order and nulls are checked too.
  for (const auto& c : cases) EXPECT_EQ(d.call(c.command)["error"], c.error) << c.command;

  std::string log = log_after_finish(d);
  const std::string p = "[ERROR][app_lib::backend] ";
  // Looks up a whole log line, newline included so a longer line with the same start cannot match,
  // and returns its position for the order check.
  auto at = [&](const std::string& line) {
    auto pos = log.find(p + line + "\n");
    EXPECT_NE(pos, std::string::npos) << line;
    return pos;
  };
  at(R"(Backend response error status=401 request_id=None message=Some("Invalid API key"))");
  // body_len is the byte length of the JSON body, computed here with the same dump.
  auto failure_403 = at("Backend client_info failed status=403 body_len=" +
                        std::to_string(dump(json{{"detail", "API key \"k\" expired"}}).size()));
  auto response_403 = at(
      R"(Backend response error status=403 request_id=Some("req-403") message=Some("API key \"k\" expired"))");
  // The command's own failure line comes before the general response error line.
  EXPECT_LT(failure_403, response_403);
  // body_len=22 is the length of "Internal Server Error\n", newline counted.
  at("Backend list_profiles failed status=500 body_len=22");
  at(R"(Backend response error status=500 request_id=None message=Some("Internal Server Error"))");
  // The empty version body is logged with message=None.
  at("Backend response error status=500 request_id=None message=None");
  // Health and version have no failure line of their own.
  EXPECT_EQ(log.find("Backend health"), std::string::npos);
  EXPECT_EQ(log.find("Backend version"), std::string::npos);
}

// Mock mode answers the four service commands without any request; only an address check goes out.
TEST(ServiceHeadless, MockModeAnswersLocally) {
  FakeService svc;
  svc.on("GET", "/version", FakeReply::json_reply(200, {{"version", "real"}}));
  auto env = service_env(svc.url());
  env["QUILLOVOX_MOCK_BACKEND"] = "1";
  HeadlessDriver d(with_env(env));
  struct Case {
    const char* command;
    const char* answer;
  } cases[] = {
      {"backend_get_version", R"({"mock":true,"version":"mock-backend-v0.0.0"})"},
      {"backend_health_check", R"({"mock":true,"status":"ok"})"},
      {"backend_list_profiles",
       R"([{"id":1,"name":"Mock Profile A"},{"id":2,"name":"Mock Profile B"}])"},
      {"backend_get_client_info",
       R"({"client_name":"Mock client","key_expiry":null,"max_devices":null})"},
  };
  // Comparing dumps checks key order as well as values.
  for (const auto& c : cases) EXPECT_EQ(d.call(c.command)["ok"].dump(), c.answer) << c.command;
  EXPECT_TRUE(svc.requests().empty());
  // An address check always asks the address.
  EXPECT_EQ(d.call("backend_get_version_for_url", {{"baseUrl", svc.url()}})["ok"],
            (json{{"version", "real"}}));
  EXPECT_EQ(svc.requests().size(), 1u);
  EXPECT_EQ(d.finish(), 0);
}

// Runs under its own Secret Service, so the key store has a real bus to
// delete from whichever key store implementation the build carries.
TEST(ServiceHeadless, SetBackendConfigKeepsAbsentProfileIdsAndRebuildsTheClient) {
  BusSession keyring(true);
  FakeService first, second;
  for (auto* svc : {&first, &second})
    svc->on("GET", "/health", FakeReply::json_reply(200, {{"status", "ok"}}));
  TempDir profile;
  // The store holds a device id and three profile ids that the config written below does not
  // mention.
  write_file(profile / "config/quillovox-store.json", dump(json{{"device_id", "dev-stored"},
                                                                {"voice_profile_id", 11},
                                                                {"dual_profile_id", 12},
                                                                {"text_action_profile_id", 13}}));
  auto env = service_env(first.url());
  env["DBUS_SESSION_BUS_ADDRESS"] = keyring.address();
  HeadlessDriver d(with_env(env, profile.str()));
  // This first health check goes to the first service and records the session id before the config
  // changes.
  ASSERT_TRUE(d.call("backend_health_check").contains("ok"));

  // The config has a trailing slash on the address, a blank key and a label with spaces, and no
  // device or profile ids.
  json a = d.call("set_backend_config", {{"config",
                                          {{"base_url", second.url() + "/"},
                                           {"api_key", "   "},
                                           {"device_platform", "linux"},
                                           {"device_label", " New Label "}}}});
  // Success answers null and broadcasts an event to target "*"; api_key_present is false because
  // the key is blank.
  ASSERT_EQ(a["ok"], nullptr) << a.dump();
  auto event = d.wait_event("backend_config_updated");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["target"], "*");
  EXPECT_EQ((*event)["payload"], (json{{"api_key_present", false}}));

  // This health check must reach the second service, showing the client was rebuilt with the new
  // address.
  ASSERT_TRUE(d.call("backend_health_check").contains("ok"));
  json config = d.call("get_backend_config")["ok"];
  std::string target = d.call("get_runtime_storage_paths")["ok"]["api_key_target"];
  EXPECT_EQ(d.finish(), 0);

  // The address keeps its slash, the blank key reads as empty, the device id and profile ids come
  // from the store, and the label keeps its spaces.
  EXPECT_EQ(config, (json{{"base_url", second.url() + "/"},
                          {"api_key", ""},
                          {"device_id", "dev-stored"},
                          {"device_platform", "desktop-linux"},
                          {"device_label", " New Label "},
                          {"voice_profile_id", 11},
                          {"dual_profile_id", 12},
                          {"text_action_profile_id", 13}}));
  json stored = json::parse(read_file(d.store_path()));
  EXPECT_EQ(stored["api_key_present"], false);
  EXPECT_EQ(stored["voice_profile_id"], 11);
  // A blank key leaves no entry in the Secret Service under the target.
  EXPECT_EQ(keyring.lookup(target), std::nullopt);

  auto before = first.requests_to("GET", "/health");
  auto after = second.requests_to("GET", "/health");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  // The rebuilt client keeps the stored device id and the session.
  EXPECT_EQ(after[0].header("x-device-id"), "dev-stored");
  // The label is stored with its spaces but sent trimmed in the header.
  EXPECT_EQ(after[0].header("x-device-label"), "New Label");
  EXPECT_EQ(after[0].header("x-session-id"), before[0].header("x-session-id"));
}

// The key travels to the Secret Service and the x-api-key header, never into
// the settings file or the log; a new process reads it back from the store.
TEST(ServiceHeadless, ApiKeyRoundTripsThroughTheSecretService) {
  BusSession keyring(true);
  FakeService svc;
  svc.on("GET", "/health", FakeReply::json_reply(200, {{"status", "ok"}}));
  TempDir profile;
  auto env = service_env(svc.url());
  env["DBUS_SESSION_BUS_ADDRESS"] = keyring.address();
  const std::string key = "key-1-s3cret";
  std::string target;
  {
    // The first program is ended inside the block before the keyring and the store file are
    // inspected.
    HeadlessDriver d(with_env(env, profile.str()));
    json a =
        d.call("set_backend_config", {{"config", {{"base_url", svc.url()}, {"api_key", key}}}});
    ASSERT_EQ(a["ok"], nullptr) << a.dump();
    auto event = d.wait_event("backend_config_updated");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["payload"], (json{{"api_key_present", true}}));
    target = d.call("get_runtime_storage_paths")["ok"]["api_key_target"];
    EXPECT_EQ(d.finish(), 0);
  }
  EXPECT_EQ(keyring.lookup(target), key);
  std::string store_text = read_file(profile / "config/quillovox-store.json");
  // The store records only that a key is present, never the key itself.
  EXPECT_EQ(store_text.find(key), std::string::npos);
  EXPECT_EQ(json::parse(store_text)["api_key_present"], true);

  // A later start finds the key in the Secret Service.
  HeadlessDriver again(with_env(env, profile.str()));
  ASSERT_TRUE(again.call("backend_health_check").contains("ok"));
  // The second program reads the key back from the Secret Service.
  EXPECT_EQ(again.call("get_backend_config")["ok"]["api_key"], key);
  std::string log = log_after_finish(again);
  EXPECT_EQ(log.find(key), std::string::npos);
  // The log file in the profile folder is checked as well as the driver's log path.
  EXPECT_EQ(read_file(profile / "logs/Quillovox.log").find(key), std::string::npos);
  auto health = svc.requests_to("GET", "/health");
  ASSERT_EQ(health.size(), 1u);
  // Only the second program sent a health check, and it carries the key read back.
  EXPECT_EQ(health[0].header("x-api-key"), key);
}

}  // namespace
}  // namespace qv::test
