// Instruction templates and settings through the headless program against a
// service that keeps them: the cleaning of active ids, the one-time upload
// of local settings and its flag, the template calls, mock answers.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/process.h"
#include "core/text.h"
#include "fakes/fake_service.h"
#include "support/headless_driver.h"

namespace qv::test {
namespace {

// Writes the given store JSON into the profile's config folder before the program starts, so each
// case begins from a known local store; the service address points the program at the fake
// service, and debug logging makes the later log-line checks possible.
HeadlessOptions service_options(const FakeService& svc, const TempDir& profile, const json& store) {
  write_file(profile / "config/quillovox-store.json", store.dump());
  HeadlessOptions o;
  o.profile_root = profile.str();
  o.env = {{"QUILLOVOX_BACKEND_URL", svc.url()}, {"QUILLOVOX_LOG_LEVEL", "debug"}};
  return o;
}

// Only the ids matter to the cleaning of active ids, so the other fields are fixed placeholders;
// templates({1, 2}) gives two records with ids 1 and 2.
json templates(std::initializer_list<int> ids) {
  json out = json::array();
  for (int id : ids) out.push_back({{"id", id}, {"name", "t"}, {"scope", "s"}, {"content", "c"}});
  return out;
}

// Builds a settings record in the same shape the tests compare both answers and PUT bodies
// against.
json settings(bool apply, const json& ids) {
  return {{"active_template_ids", ids}, {"apply_instructions", apply}};
}

// "METHOD path body" of each request, in order.
std::vector<std::string> journal(const FakeService& svc) {
  std::vector<std::string> out;
  for (const auto& r : svc.requests()) {
    // An empty body adds nothing, so a GET appears as "GET /path" with no trailing space, while a
    // PUT is the method, path, a space and the body; kPut below keeps its trailing space for that
    // reason.
    out.push_back(r.method + " " + r.path + (r.body.empty() ? "" : " " + r.body));
  }
  return out;
}

// Reads one key of the store file with jq in compact form, so a missing key reads as "null" and a
// boolean as "true"; a failed run gives a marker text that matches none of the expected values.
std::string stored(const std::string& store_path, const std::string& key) {
  auto r = run_process({"jq", "-c", "." + key, store_path});
  return r && r->success() ? trim(r->out) : "jq failed";
}

// Each case sets the listed templates, the service's settings and the local store, then checks one
// read's answer, the exact requests it caused, and that the migration flag is true afterwards.
TEST(Instructions, ReadCleansAndUploadsOnce) {
  const std::string kList = "GET /me/instruction-templates";
  const std::string kRead = "GET /me/instruction-settings";
  const std::string kPut = "PUT /me/instruction-settings ";
  struct Case {
    const char* what;
    json listed;
    json service;
    json store;
    std::vector<std::string> requests;
    json answer;
  };
  // A store with the flag already set, so the first four cases exercise only the cleaning of the
  // service's ids.
  const json migrated = {{"instruction_settings_backend_migrated", true}};
  // Traced: with ids 1 and 2 listed, service ids [1, 9] lose 9; five listed ids [5,4,3,2,1] keep
  // the first three, [5,4,3], in order; [2,2,1] drops the repeat to [2,1]; ids already clean cause
  // no PUT. Without the flag, local ids [4,4,99] clean to [4] and go up with the local apply
  // value, while a service already holding [4] or local ids that clean to nothing with apply false
  // cause no upload. A flag stored as the text "true" counts as unset.
  const Case cases[] = {
      {"an id no longer listed",
       templates({1, 2}),
       settings(true, {1, 9}),
       migrated,
       {kList, kRead, kPut + R"({"active_template_ids":[1],"apply_instructions":true})"},
       settings(true, {1})},
      {"five valid ids",
       templates({1, 2, 3, 4, 5}),
       settings(false, {5, 4, 3, 2, 1}),
       migrated,
       {kList, kRead, kPut + R"({"active_template_ids":[5,4,3],"apply_instructions":false})"},
       settings(false, {5, 4, 3})},
      {"duplicates",
       templates({1, 2}),
       settings(true, {2, 2, 1}),
       migrated,
       {kList, kRead, kPut + R"({"active_template_ids":[2,1],"apply_instructions":true})"},
       settings(true, {2, 1})},
      {"clean already",
       templates({1}),
       settings(true, {1}),
       migrated,
       {kList, kRead},
       settings(true, {1})},
      {"local settings uploaded",
       templates({4}),
       settings(false, json::array()),
       {{"instruction_apply", true}, {"instruction_active_template_ids", {4, 4, 99}}},
       {kList, kRead, kPut + R"({"active_template_ids":[4],"apply_instructions":true})"},
       settings(true, {4})},
      {"service already active",
       templates({4}),
       settings(false, {4}),
       {{"instruction_apply", true}, {"instruction_active_template_ids", {4}}},
       {kList, kRead},
       settings(false, {4})},
      {"local only deleted ids",
       templates({4}),
       settings(false, json::array()),
       {{"instruction_apply", false}, {"instruction_active_template_ids", {99}}},
       {kList, kRead},
       settings(false, json::array())},
      {"flag not a boolean",
       templates({4}),
       settings(false, json::array()),
       {{"instruction_settings_backend_migrated", "true"}, {"instruction_apply", true}},
       {kList, kRead, kPut + R"({"active_template_ids":[],"apply_instructions":true})"},
       settings(true, json::array())},
  };
  // A fresh fake service, profile and program per case, so no request, store content or flag
  // carries over between cases.
  for (const auto& c : cases) {
    FakeService svc;
    svc.serve_instructions();
    svc.set_instruction_templates(c.listed);
    svc.set_instruction_settings(c.service);
    TempDir profile;
    HeadlessDriver d(service_options(svc, profile, c.store));
    // As the journals show, a read first lists the templates and then reads the settings; the
    // listing is what the ids are cleaned against.
    json a = d.call("get_instruction_settings");
    EXPECT_EQ(a["ok"], c.answer) << c.what << ": " << a.dump();
    EXPECT_EQ(journal(svc), c.requests) << c.what;
    // The program is ended before the store file is inspected, so the flag check sees what it
    // wrote.
    ASSERT_EQ(d.finish(), 0);
    // Cases that sent no PUT must leave the flag set too.
    EXPECT_EQ(stored(d.store_path(), "instruction_settings_backend_migrated"), "true") << c.what;
  }
}

// The upload PUT answers 503, so the read fails and the flag stays unset; two later reads fail on
// a malformed settings answer and on a template list that is an object, not an array.
TEST(Instructions, FailuresLeaveTheFlagUnset) {
  FakeService svc;
  svc.serve_instructions();
  svc.set_instruction_templates(templates({4}));
  // Only the PUT is overridden; listing and reading are still served, so the read gets as far as
  // uploading the local apply=true before failing.
  svc.on("PUT", "/me/instruction-settings", FakeReply::json_reply(503, {{"detail", "busy"}}));
  TempDir profile;
  HeadlessDriver d(service_options(svc, profile, {{"instruction_apply", true}}));
  json a = d.call("get_instruction_settings");
  // The error is a JSON text whose message comes from the answer's detail, with the status and a
  // null request id.
  EXPECT_EQ(a["error"],
            R"({"message":"busy","request_id":null,"status":503,"type":"backend_response"})");
  // An answer that is no InstructionSettings fails with the reader's text.
  svc.on("GET", "/me/instruction-settings",
         FakeReply::json_reply(200, {{"apply_instructions", 1}}));
  EXPECT_EQ(d.call("get_instruction_settings")["error"],
            "invalid type: integer `1`, expected a boolean");
  // A template list that is one object is reported as a request_error rather than a
  // backend_response, because the status itself is 200.
  svc.on("GET", "/me/instruction-templates", FakeReply::json_reply(200, {{"id", 1}}));
  EXPECT_EQ(json::parse(d.call("get_instruction_settings")["error"].get<std::string>())["type"],
            "request_error");
  ASSERT_EQ(d.finish(), 0);
  // "null" means the key is absent: none of the three failing reads set the flag.
  EXPECT_EQ(stored(d.store_path(), "instruction_settings_backend_migrated"), "null");
  const std::string log = read_file(d.log_path());
  // body_len=17 is the byte length of the answer body {"detail":"busy"}.
  EXPECT_NE(log.find("Backend set_instruction_settings failed status=503 body_len=17"),
            std::string::npos);
}

// A write goes to the service as given, sets the flag, and does not fill the local instruction
// keys.
TEST(Instructions, WriteGoesToTheServiceAndSetsTheFlag) {
  FakeService svc;
  svc.serve_instructions();
  TempDir profile;
  HeadlessDriver d(service_options(svc, profile, json::object()));
  // Not cleaned: the service decides what it accepts.
  json a = d.call("set_instruction_settings", {{"settings", settings(true, {8, 8})}});
  // The answer echoes the written record, repeats included.
  EXPECT_EQ(a["ok"], settings(true, {8, 8}));
  EXPECT_EQ(
      journal(svc),
      (std::vector<std::string>{
          R"(PUT /me/instruction-settings {"active_template_ids":[8,8],"apply_instructions":true})"}));
  // The array form of the record is read too; a negative id is refused.
  EXPECT_EQ(d.call("set_instruction_settings", {{"settings", {false, {2}}}})["ok"],
            settings(false, {2}));
  // The text is searched with find because the reader's message may carry more than this phrase.
  EXPECT_NE(d.call("set_instruction_settings", {{"settings", settings(true, {-1})}})["error"]
                .get<std::string>()
                .find("invalid value: integer `-1`, expected u64"),
            std::string::npos);
  ASSERT_EQ(d.finish(), 0);
  // One successful write is enough to set the flag.
  EXPECT_EQ(stored(d.store_path(), "instruction_settings_backend_migrated"), "true");
  // The initial store had no instruction_apply key and the write does not add one.
  EXPECT_EQ(stored(d.store_path(), "instruction_apply"), "null");
}

TEST(Instructions, AcceptedWriteFailsWhenTheFlagCannotBeSaved) {
  FakeService svc;
  svc.serve_instructions();
  svc.set_instruction_templates(templates({4}));
  TempDir profile;
  HeadlessDriver d(service_options(svc, profile, {{"instruction_apply", true}}));
  // A successful call first, so the program is up and answering before its store file is swapped
  // for a folder.
  ASSERT_TRUE(d.call("get_runtime_storage_paths").contains("ok"));
  // The store can no longer be replaced: its name is now a folder.
  std::filesystem::remove(d.store_path());
  // With a folder at the store's path, any later save of the store fails.
  std::filesystem::create_directory(d.store_path());

  // The service holds the settings, yet the command fails with the store's
  // text; the flag stays unset, so the next read still considers the upload.
  json a = d.call("set_instruction_settings", {{"settings", settings(true, {4})}});
  // rfind with position 0 checks that the error text starts with the save failure and the store
  // path.
  EXPECT_EQ(a.value("error", "").rfind("failed to save settings store " + d.store_path(), 0), 0u)
      << a.dump();
  // The PUT reached the fake service before the save failed, so service and local flag now
  // disagree.
  EXPECT_EQ(svc.instruction_settings(), settings(true, {4}));
  // The read that uploads answers; one that uploads nothing fails with the
  // store's text, as nothing changed.
  svc.set_instruction_settings(settings(false, json::array()));
  // The service holds apply false and no ids; the local apply=true is uploaded and the read
  // answers with the uploaded record even though the flag save fails.
  EXPECT_EQ(d.call("get_instruction_settings")["ok"], settings(true, json::array()));
  svc.set_instruction_settings(settings(false, {4}));
  // Only the presence of an error is checked; its text was matched above.
  EXPECT_TRUE(d.call("get_instruction_settings").contains("error"));
  d.finish();
  const std::string log = read_file(d.log_path());
  // The warning names the case where the service kept the settings but the flag save failed.
  EXPECT_NE(log.find("[WARN][app_lib::commands] Instruction settings saved, but the migration "
                     "flag was not"),
            std::string::npos);
}

// The fake service numbers templates from 1, so the two creates get ids 1 and 2, which the update
// and deletes below refer to.
TEST(Instructions, TemplateCallsAndFeedback) {
  FakeService svc;
  svc.serve_instructions();
  // Only the feedback answer is fixed here; the template routes come from serve_instructions.
  svc.on("POST", "/actions/feedback/generate-instruction",
         FakeReply::json_reply(200, {{"suggested_instruction_title", "T"}}));
  TempDir profile;
  HeadlessDriver d(service_options(svc, profile, json::object()));
  json made = d.call("backend_create_instruction_template",
                     {{"name", "n"}, {"scope", "s"}, {"content", "c"}});
  EXPECT_EQ(made["ok"]["id"], 1);
  d.call("backend_create_instruction_template", {{"name", "m"}, {"scope", "s"}, {"content", "d"}});
  // Only content is given; the request sends name and scope as null, and the template keeps its
  // name "n".
  json updated =
      d.call("backend_update_instruction_template", {{"templateId", 1}, {"content", "c2"}});
  EXPECT_EQ(updated["ok"]["content"], "c2");
  EXPECT_EQ(updated["ok"]["name"], "n");
  // Deleting answers with status "inactive", and the listing afterwards no longer includes
  // template 2.
  EXPECT_EQ(d.call("backend_delete_instruction_template", {{"templateId", 2}})["ok"]["status"],
            "inactive");
  json listed = d.call("backend_list_instruction_templates");
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["id"], 1);
  // Deleting the same template again gives a 404 with the service's message as a backend_response
  // error.
  EXPECT_EQ(
      d.call("backend_delete_instruction_template", {{"templateId", 2}})["error"],
      R"({"message":"template not found","request_id":null,"status":404,"type":"backend_response"})");
  json fb = d.call("backend_generate_feedback_instruction",
                   {{"originalTextSnippet", "o"}, {"userCorrectionComment", "k"}});
  EXPECT_EQ(fb["ok"], (json{{"suggested_instruction_title", "T"}}));

  const auto reqs = svc.requests();
  // Seven requests in order: two creates, update, delete, list, failed delete and feedback, which
  // is why the feedback request is at index 6.
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[0].body, R"({"content":"c","name":"n","scope":"s"})");
  EXPECT_EQ(reqs[2].method + " " + reqs[2].path + " " + reqs[2].body,
            R"(PUT /me/instruction-templates/1 {"content":"c2","name":null,"scope":null})");
  EXPECT_EQ(reqs[3].method + " " + reqs[3].path, "DELETE /me/instruction-templates/2");
  // An absent corrected text is sent as null rather than left out.
  EXPECT_EQ(reqs[6].body,
            R"({"corrected_text":null,"original_text_snippet":"o","user_correction_comment":"k"})");
  // 36 characters is the length of a hyphenated UUID; the feedback call carries a workflow id
  // while a create carries none.
  EXPECT_EQ(reqs[6].header("x-workflow-id").value_or("").size(), 36u);
  EXPECT_FALSE(reqs[0].header("x-workflow-id"));
  ASSERT_EQ(d.finish(), 0);
  const std::string log = read_file(d.log_path());
  // One debug line per command, plus the failure line from the second delete's 404.
  for (const char* line : {"backend_create_instruction_template requested name=n",
                           "backend_update_instruction_template requested id=1",
                           "backend_delete_instruction_template requested id=2",
                           "backend_list_instruction_templates requested",
                           "Backend delete_instruction_template failed status=404"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// Mock mode needs no fake service: every answer below is produced locally.
TEST(Instructions, MockServiceAnswers) {
  TempDir profile;
  // Read back later as [3, 3]: the negative id and the string are dropped, the repeat stays, and
  // the missing apply key reads as false.
  write_file(profile / "config/quillovox-store.json",
             json{{"instruction_active_template_ids", {3, -1, "x", 3}}}.dump());
  HeadlessOptions o;
  o.profile_root = profile.str();
  o.env = {{"QUILLOVOX_MOCK_BACKEND", "1"}};
  HeadlessDriver d(o);
  EXPECT_EQ(d.call("backend_list_instruction_templates")["ok"], json::array());
  // The mock create reports id 1 whatever is sent; update and delete echo the given templateId,
  // delete adding status "inactive".
  EXPECT_EQ(d.call("backend_create_instruction_template",
                   {{"name", "n"}, {"scope", "s"}, {"content", "c"}})["ok"]
                .dump(),
            R"({"id":1,"mock":true})");
  EXPECT_EQ(d.call("backend_update_instruction_template", {{"templateId", 5}})["ok"].dump(),
            R"({"id":5,"mock":true})");
  EXPECT_EQ(d.call("backend_delete_instruction_template", {{"templateId", 7}})["ok"].dump(),
            R"({"id":7,"mock":true,"status":"inactive"})");
  EXPECT_EQ(d.call("backend_generate_feedback_instruction", {{"userCorrectionComment", "k"}})["ok"]
                .dump(),
            "{\"mock\":true,\"suggested_instruction_content\":\"Toujours orthographier les noms "
            "propres comme l'utilisateur l'indique.\",\"suggested_instruction_title\":"
            "\"Orthographe noms propres\"}");
  // Local settings, read as stored (not cleaned), written to the store.
  EXPECT_EQ(d.call("get_instruction_settings")["ok"], settings(false, {3, 3}));
  // The write replaces the stored list, so the jq check below sees [6].
  EXPECT_EQ(d.call("set_instruction_settings", {{"settings", settings(true, {6})}})["ok"],
            settings(true, {6}));
  ASSERT_EQ(d.finish(), 0);
  EXPECT_EQ(stored(d.store_path(), "instruction_active_template_ids"), "[6]");
  // In mock mode neither the read nor the write sets the migration flag.
  EXPECT_EQ(stored(d.store_path(), "instruction_settings_backend_migrated"), "null");
}

}  // namespace
}  // namespace qv::test
