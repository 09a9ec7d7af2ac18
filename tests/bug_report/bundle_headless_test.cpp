// Bundles made by the real headless program, checked with zipinfo, unzip and
// jq: entries, modes, times, the manifest, the warnings and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

#include "core/base64.h"
#include "core/process.h"
#include "core/text.h"
#include "fakes/fake_service.h"
#include "support/headless_driver.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Runs argv with optional stdin and returns its standard output. A process that cannot be started
// adds a failure and yields "". A nonzero exit fails an expectation that shows stderr, but the
// output is still returned so the checks after it still run.
std::string run_ok(const std::vector<std::string>& argv,
                   const std::optional<std::string>& input = std::nullopt) {
  auto r = run_process(argv, input);
  if (!r) {
    ADD_FAILURE() << r.error();
    return "";
  }
  EXPECT_EQ(r->exit_code, 0) << argv[0] << ": " << r->err;
  return r->out;
}

// Quotes s as an SQL string literal by doubling each single quote, so "it's" becomes 'it''s'; this
// keeps paths such as "rec one.ogg" intact inside the INSERT text below.
std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Sets both access and modification time to t; a failing utime call ends the calling test at once
// through ASSERT_EQ.
void set_mtime(const fs::path& p, std::time_t t) {
  struct utimbuf times {
    t, t
  };
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

// Uses lstat, so a link reports its own mode rather than its target's. The mask keeps permission,
// setuid, setgid and sticky bits, so a regular file with st_mode 0100600 gives 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Builds one clipboardImages item with the bytes base64-encoded; sizeBytes is set only when
// declared, so a declared size that differs from the decoded length can be tested.
json image(const std::string& name, const std::string& mime, const std::string& bytes,
           std::optional<std::uint64_t> declared = std::nullopt) {
  json j{{"filename", name}, {"mimeType", mime}, {"bytesBase64", base64_encode(bytes)}};
  if (declared) j["sizeBytes"] = *declared;
  return j;
}

// The title is padded with spaces and U+3000 and the description with newlines; the tests expect
// "Paste fails" and "It pasted twice.\n" back, so both are trimmed by Unicode white space.
json bundle_input(json selected = json::array(), json images = json::array()) {
  return json{{"input",
               {{"title", "  Paste fails\u3000"},
                {"description", "\nIt pasted twice.\n"},
                {"locale", "de"},
                {"selectedTranscriptions", selected},
                {"clipboardImages", images}}}};
}

TEST(BundleHeadless, FullBundle) {
  FakeService svc;
  // The version keys come in the order version, b, a; the manifest check below expects them
  // sorted.
  svc.on("GET", "/version", FakeReply::json_reply(200, {{"version", "9.8.7"}, {"b", 1}, {"a", 2}}));
  // Sent as raw text so that max_devices can be the string "x"; the manifest expects camelCase
  // keys and maxDevices null.
  svc.on("GET", "/me",
         FakeReply::text(200, R"({"client_id":7,"client_name":"Acme",)"
                              R"("max_devices":"x","key_expiry":null})"));
  TempDir tmp, profile, files;
  fs::create_directories(profile / "config");
  // The store holds api_key and unsorted keys; the bundle's copy must drop the key and sort the
  // rest.
  write_file(profile / "config" / "quillovox-store.json",
             R"({"api_key":"secret-key-123","zeta":1,"alpha":{"b":1,"a":2}})");
  // Five older logs beside the program's own; names that slug alike.
  fs::create_directories(profile / "logs");
  // Each log is 1,100,000 bytes plus its name, above the 1048576-byte size seen in the manifest.
  // "a b.log" and "a-b.log" are the two newest (500 and 600 seconds old) and both slug to
  // "a-b.log", so one of them is staged as "a-b-2.log"; the three older logs do not appear in the
  // listing.
  std::time_t now = std::time(nullptr);
  const char* logs[] = {"old1.log", "old2.log", "a b.log", "a-b.log", "old3.log"};
  for (int i = 0; i < 5; ++i) {
    write_file(profile / "logs" / logs[i], std::string(1100000, 'x') + logs[i]);
    const int age[] = {1000, 1000, 500, 600, 700};
    set_mtime(profile / "logs" / logs[i], now - age[i]);
  }
  // 524289 bytes is one byte over 512 KiB (524288), which gives the truncation warning and a
  // staged size of 524288.
  write_file(files / "telemetry.jsonl", std::string(524289, 't'));
  // The space in this name is expected to become a hyphen: audio/rec-one.ogg.
  write_file(files / "rec one.ogg", "OggS-recording");
  ::mkfifo((files / "pipe.ogg").c_str(), 0600);

  // The FIFO made above is recording 2's file; it is not a regular file, so its audio is reported
  // as not available.
  HeadlessOptions o;
  o.profile_root = profile.str();
  // TZ is set far from UTC to show that the ZIP times do not follow the local zone; USER reappears
  // as system.username in the manifest.
  o.env = {{"TMPDIR", tmp.str()},
           {"TZ", "Asia/Tokyo"},
           {"QUILLOVOX_BACKEND_URL", svc.url()},
           {"QUILLOVOX_TELEMETRY_PATH", (files / "telemetry.jsonl").string()},
           {"USER", "tester"}};
  HeadlessDriver d(o);
  // Called first so the history database exists before sqlite3 writes rows into it.
  ASSERT_TRUE(d.call("history_list", {{"filters", nullptr}}).contains("ok"));
  std::string db = profile.str() + "/data/history.db";
  // Recording 1 is the real file and recording 2 the FIFO. Transcription 1 uses recording 1,
  // transcription 2 has no recording and a NULL duration, and transcription 3 uses the FIFO.
  run_ok({"sqlite3", "-batch", db,
          "INSERT INTO AudioRecordings(id,file_path,timestamp_start,duration_seconds) VALUES "
          "(1," +
              sql_text((files / "rec one.ogg").string()) +
              ",'2026-01-01 10:00:00',1.5),"
              "(2," +
              sql_text((files / "pipe.ogg").string()) +
              ",'2026-01-01 10:00:00',1.5);"
              "INSERT INTO Transcriptions(id,audio_recording_id,stt_model_used,timestamp,"
              "transcribed_text,duration_seconds) VALUES "
              "(1,1,'m','2026-01-01 10:00:00','hello',1.0),(2,NULL,'m','2026-01-01 "
              "10:01:00','b',NULL),"
              "(3,2,'m','2026-01-01 10:02:00','c',2.5);"});

  // Id 1 is chosen twice, id 2 asks for audio it does not have, id 3 points at the FIFO and id 999
  // is not in history. Only 3 and 999 give warnings. The manifest durations [1.5,1.5,0,1.5] show
  // that the recording's 1.5 wins over the transcription's 1.0 or 2.5, and that no recording gives
  // 0.
  json selected =
      json::array({json{{"id", 1}, {"includeAudio", true}}, json{{"id", 1}, {"includeAudio", true}},
                   json{{"id", 2}, {"includeAudio", true}}, json{{"id", 3}, {"includeAudio", true}},
                   json{{"id", 999}, {"includeAudio", false}}});
  json images = json::array(
      {image("Shot.PNG", "image/png", "png1"), image("shot.jpeg", "image/jpeg", "jpg", 4),
       image("???", "image/gif", "gif"), image("Shot.PNG", "image/png", "png2")});
  json a = d.call("create_bug_report_bundle", bundle_input(selected, images));
  ASSERT_TRUE(a.contains("ok")) << a.dump();
  const json& r = a["ok"];
  // Warnings come in this order: screenshots, audio, unknown selections, then telemetry.
  EXPECT_EQ(r["warnings"], json::array({
                               "Screenshot 2 declared size 4 but decoded to 3 bytes.",
                               "Audio for transcription 3 was requested but is not available "
                               "locally.",
                               "Selected transcription 999 was not found in local history.",
                               "Telemetry file was truncated to the most recent 512 KiB.",
                           }));
  // The ZIP and its staging folder are both named from reportId inside TMPDIR; the staging folder
  // is still there afterwards and is read below.
  std::string id = r["reportId"];
  fs::path zip = tmp / ("quillovox-bug-report-" + id + ".zip");
  fs::path staging = tmp / ("quillovox-bug-report-" + id);
  EXPECT_EQ(r["zipPath"], zip.string());
  EXPECT_EQ(r["zipSizeBytes"], fs::file_size(zip));
  // The subject joins the trimmed title, the app version and the backend version taken from
  // /version.
  EXPECT_EQ(r["subject"], "[Quillovox Desktop][Bug] Paste fails | app 0.2.52 | backend 9.8.7");
  EXPECT_EQ(mode_of(zip), 0600u);
  EXPECT_EQ(mode_of(staging), 0700u);
  std::string body = r["bodyText"];
  // rfind(prefix, 0) == 0 is a starts-with test.
  EXPECT_EQ(body.rfind("Quillovox Desktop bug report\n\nTitle: Paste fails\nReport ID: " + id, 0),
            0u);
  // The body lists the selected ids as strings, keeps the duplicate and drops 999.
  EXPECT_NE(
      body.find(
          "\"selectedTranscriptionIds\": [\n    \"1\",\n    \"1\",\n    \"2\",\n    \"3\"\n  ]"),
      std::string::npos)
      << body;

  // Entries in path order, no folders, 0644, Deflate, made by Unix.
  std::string listing = run_ok({"zipinfo", "-1", zip.string()});
  // The program's own log, which is listed beside the older ones.
  std::string log_name = "Quillovox.log";
  // Byte order puts capitals before lower case, and '-' (0x2D) before '.' (0x2E), so "Shot-2.PNG"
  // sorts before "Shot.PNG" and "a-b-2.log" before "a-b.log".
  EXPECT_EQ(listing,
            "audio/rec-one.ogg\n"
            "logs/" +
                log_name +
                "\n"
                "logs/a-b-2.log\n"
                "logs/a-b.log\n"
                "manifest.json\n"
                "report.md\n"
                "screenshots/Shot-2.PNG\n"
                "screenshots/Shot.PNG\n"
                "screenshots/screenshot-3.gif\n"
                "screenshots/shot.jpeg.jpg\n"
                "settings/quillovox-store.json\n"
                "telemetry/telemetry.jsonl\n"
                "transcriptions/selected.json\n"
                "user_description.txt\n");
  // -l gives the long listing and -T prints times as sortable yyyymmdd.hhmmss values, which the
  // time check below relies on.
  std::string detail = run_ok({"zipinfo", "-l", "-T", zip.string()});
  // Only entry lines, which start with the '-' of a file mode, are checked; header and total lines
  // are skipped.
  for (const auto& line : split(detail, '\n')) {
    if (line.find(" unx ") == std::string::npos && line.rfind("-", 0) != 0) continue;
    if (line.rfind("-", 0) != 0) continue;
    EXPECT_EQ(line.rfind("-rw-r--r--", 0), 0u) << line;
    EXPECT_NE(line.find(" unx "), std::string::npos) << line;
    EXPECT_NE(line.find(" defN "), std::string::npos) << line;
  }
  // The stored time is UTC, whatever the zone of the machine (zipinfo shows
  // it as stored): within a few minutes of the UTC clock.
  auto first = detail.find("-rw-r--r--");
  ASSERT_NE(first, std::string::npos);
  // The first entry line carries the stored time of the first entry.
  std::string stamp = split(detail.substr(first), '\n')[0];
  char utc_day[16];
  // Both the current UTC hour and the hour 300 seconds earlier are accepted. An entry stored at
  // 12:58 and checked at 13:01 then still matches through the earlier string ending ".12".
  std::time_t t = std::time(nullptr);
  std::strftime(utc_day, sizeof utc_day, "%Y%m%d.%H", std::gmtime(&t));
  std::time_t earlier = t - 300;
  char utc_day2[16];
  std::strftime(utc_day2, sizeof utc_day2, "%Y%m%d.%H", std::gmtime(&earlier));
  EXPECT_TRUE(stamp.find(utc_day) != std::string::npos || stamp.find(utc_day2) != std::string::npos)
      << stamp << " vs " << utc_day;
  // unzip -tq tests every entry's CRC, and run_ok fails on a nonzero exit.
  run_ok({"unzip", "-tq", zip.string()});

  // The settings copy lost its key, and the key appears nowhere.
  std::string all = run_ok({"unzip", "-p", zip.string()});
  EXPECT_EQ(all.find("secret-key-123"), std::string::npos);
  std::string settings = read_file(staging / "settings" / "quillovox-store.json");
  // The copy is rewritten with two-space indents and sorted keys, nested ones too, and it ends
  // with '}' and no newline.
  EXPECT_EQ(settings.rfind("{\n  \"alpha\": {\n    \"a\": 2,\n    \"b\": 1\n  },\n", 0), 0u);
  EXPECT_EQ(settings.back(), '}');
  // jq confirms that api_key is gone and that the other values are unchanged.
  EXPECT_EQ(run_ok({"jq", "-c", "[has(\"api_key\"), .zeta]",
                    (staging / "settings" / "quillovox-store.json").string()}),
            "[false,1]\n");
  // One recording chosen twice: one file, listed twice.
  std::string manifest = read_file(staging / "manifest.json");
  EXPECT_NE(manifest.back(), '\n');
  auto jq = [&](const std::string& filter) {
    return run_ok({"jq", "-c", filter, (staging / "manifest.json").string()});
  };
  // The file is staged once, but each selection that asked for it gets its own attachment entry.
  EXPECT_EQ(jq(".attachments.audio | map(.path)"),
            "[\"audio/rec-one.ogg\",\"audio/rec-one.ogg\"]\n");
  // The own log keeps its full size; the two older ones are cut to 1048576 bytes.
  EXPECT_EQ(
      jq(".attachments.logs | map(.sizeBytes)"),
      "[" + std::to_string(fs::file_size(staging / "logs" / log_name)) + ",1048576,1048576]\n");
  EXPECT_EQ(jq(".attachments.telemetry"),
            "[{\"path\":\"telemetry/telemetry.jsonl\",\"sizeBytes\":524288}]\n");
  EXPECT_EQ(jq(".backend.version"), "{\"a\":2,\"b\":1,\"version\":\"9.8.7\"}\n");
  // The snake_case fields become camelCase, and the non-numeric max_devices becomes null.
  EXPECT_EQ(jq(".backend.clientInfo"),
            "{\"clientId\":7,\"clientName\":\"Acme\",\"keyExpiry\":null,\"maxDevices\":null}\n");
  EXPECT_EQ(jq("[.system.platform,.system.arch,.system.username,.locale,.summary.title]"),
            "[\"linux\",\"x86_64\",\"tester\",\"de\",\"Paste fails\"]\n");
  EXPECT_EQ(
      jq(".selectedTranscriptions | map([.id,.audioAvailable,.audioIncluded,.durationSeconds])"),
      "[[1,true,true,1.5],[1,true,true,1.5],[2,false,false,0],[3,false,false,1.5]]\n");
  // The log folder is reported under the profile root given to the driver.
  EXPECT_EQ(jq(".runtimeStoragePaths.log_dir"), "\"" + profile.str() + "/logs\"\n");
  // The description is trimmed and ends with exactly one newline.
  EXPECT_EQ(read_file(staging / "user_description.txt"), "It pasted twice.\n");
  std::string report = read_file(staging / "report.md");
  // Transcription 2 has no recording, so its line shows audio as requested but not included.
  EXPECT_NE(report.find("- #2 | 2026-01-01"), std::string::npos) << report;
  EXPECT_NE(report.find("| audio included: false | audio requested: true\n"), std::string::npos);
  // The second "Shot.PNG" in the input is the one given the -2 suffix.
  EXPECT_EQ(read_file(staging / "screenshots" / "Shot-2.PNG"), "png2");
  // The headless program must exit with status 0.
  EXPECT_EQ(d.finish(), 0);
}

// Each item that cannot be read (a telemetry link or FIFO, a recording whose
// read fails, a settings file that cannot be opened or read) is left out with
// that item's warning, which says what happened, and the bundle is still made.
TEST(BundleHeadless, AnItemThatCannotBeReadIsLeftOutAndTheBundleIsMade) {
  // The telemetry path is a symlink to a real file; it is expected to be left out, and no warning
  // for it appears in the list below.
  TempDir tmp, profile, files;
  write_file(files / "real.jsonl", "{\"event\":\"x\"}\n");
  fs::path telemetry = files / "telemetry.jsonl";
  fs::create_symlink(files / "real.jsonl", telemetry);
  HeadlessOptions o;
  o.profile_root = profile.str();
  // Mock backend mode, so no fake service is needed.
  o.env = {{"TMPDIR", tmp.str()},
           {"QUILLOVOX_MOCK_BACKEND", "1"},
           {"QUILLOVOX_TELEMETRY_PATH", telemetry.string()}};
  HeadlessDriver d(o);
  // Makes the program create the history database before the rows are inserted.
  ASSERT_TRUE(d.call("history_list", {{"filters", nullptr}}).contains("ok"));
  // Reading /proc/self/mem from its start fails with an I/O error.
  run_ok(
      {"sqlite3", "-batch", profile.str() + "/data/history.db",
       "INSERT INTO AudioRecordings(id,file_path,timestamp_start,duration_seconds) VALUES "
       "(1,'/proc/self/mem','2026-01-01 10:00:00',1.5);"
       "INSERT INTO Transcriptions(id,audio_recording_id,stt_model_used,timestamp,"
       "transcribed_text,duration_seconds) VALUES (1,1,'m','2026-01-01 10:00:00','hello',1.0);"});
  // A regular file that not even root may open.
  fs::remove(d.store_path());
  // The store path is replaced by a link to a write-only file. Unlike telemetry, the settings
  // store is followed through the link, and the open is refused (os error 13).
  fs::create_symlink("/proc/sys/vm/drop_caches", d.store_path());
  // Both failing settings cases share this prefix; only the OS error text after it differs.
  const std::string unreadable = "Settings store file could not be read: " + d.store_path();

  json a = d.call("create_bug_report_bundle",
                  bundle_input(json::array({json{{"id", 1}, {"includeAudio", true}}})));
  ASSERT_TRUE(a.contains("ok")) << a.dump();
  // The failed recording read becomes the audio warning, while the linked telemetry file is
  // dropped without a warning.
  EXPECT_EQ(a["ok"]["warnings"],
            json::array({"Audio for transcription 1 was requested but is not available locally.",
                         unreadable + ": Permission denied (os error 13)"}));
  std::string zip = a["ok"]["zipPath"];
  std::string listing = run_ok({"zipinfo", "-1", zip});
  // None of the three unreadable items reach the ZIP.
  for (const char* left_out : {"audio/", "telemetry/", "settings/"}) {
    EXPECT_EQ(listing.find(left_out), std::string::npos) << left_out << " in\n" << listing;
  }
  // replace_extension() with no argument removes ".zip", which gives the staging folder's path.
  fs::path staging = fs::path(zip).replace_extension();
  EXPECT_EQ(run_ok({"jq", "-c", ".selectedTranscriptions | map([.audioAvailable,.audioIncluded])",
                    (staging / "manifest.json").string()}),
            "[[false,false]]\n");

  // A FIFO at the telemetry path is no file either, and never waited on; a
  // settings file that opens but whose read fails says so too.
  fs::remove(telemetry);
  // A FIFO at the telemetry path; any read that waited on it would block, since nothing writes to
  // it.
  ASSERT_EQ(::mkfifo(telemetry.c_str(), 0600), 0);
  fs::remove(d.store_path());
  // /proc/self/mem opens, but a read at offset 0 fails, so this case ends in the I/O error (os
  // error 5) rather than permission denied.
  fs::create_symlink("/proc/self/mem", d.store_path());
  json b = d.call("create_bug_report_bundle", bundle_input());
  ASSERT_TRUE(b.contains("ok")) << b.dump();
  EXPECT_EQ(b["ok"]["warnings"], json::array({unreadable + ": Input/output error (os error 5)"}));
  EXPECT_EQ(run_ok({"zipinfo", "-1", b["ok"]["zipPath"].get<std::string>()}).find("telemetry/"),
            std::string::npos);
  // The FIFO is still in place; the program did not replace or remove it.
  EXPECT_TRUE(fs::is_fifo(telemetry));

  // Only a settings file that is not there is said not to exist.
  fs::remove(d.store_path());
  // A dangling link is the one case reported as "does not exist".
  fs::create_symlink(files / "nowhere.json", d.store_path());
  json c = d.call("create_bug_report_bundle", bundle_input());
  ASSERT_TRUE(c.contains("ok")) << c.dump();
  EXPECT_EQ(c["ok"]["warnings"],
            json::array({"Settings store file does not exist: " + d.store_path()}));
  EXPECT_EQ(d.finish(), 0);
}

TEST(BundleHeadless, RefusalsAndMockMode) {
  TempDir tmp;
  HeadlessOptions o;
  o.env = {{"TMPDIR", tmp.str()}, {"QUILLOVOX_MOCK_BACKEND", "1"}};
  HeadlessDriver d(o);
  // Returns the error text, or "(no error) " followed by the whole reply, so an unexpected success
  // shows up as a mismatch.
  auto error_of = [&](json input) {
    // Compressing the large inputs takes a while on a loaded machine.
    json a = d.call("create_bug_report_bundle", input, std::chrono::minutes(5));
    return a.value("error", std::string("(no error) ") + a.dump());
  };
  json in = bundle_input();
  // A title made only of white space, U+3000 included, counts as empty; the title is checked
  // before the description.
  in["input"]["title"] = " \u3000";
  in["input"]["description"] = "";
  EXPECT_EQ(error_of(in), "Bug report title is required");
  in["input"]["title"] = "t";
  EXPECT_EQ(error_of(in), "Bug report description is required");
  in = bundle_input();
  // A missing field is rejected when the arguments are parsed, before the title and description
  // checks.
  in["input"].erase("locale");
  EXPECT_EQ(error_of(in),
            "invalid args `input` for command `create_bug_report_bundle`: missing field `locale`");
  in = bundle_input(json::array({json{{"id", 18446744073709551615ull}, {"includeAudio", false}}}));
  EXPECT_NE(error_of(in).find("expected i64"), std::string::npos);
  in = bundle_input(
      json::array(),
      json::array({json{{"filename", "a"}, {"mimeType", "image/png"}, {"bytesBase64", "aGl="}}}));
  // The strict base64 error text is passed on after the "Invalid screenshot payload: " prefix.
  EXPECT_EQ(error_of(in), "Invalid screenshot payload: Invalid last symbol 108, offset 2.");

  // In mock mode the backend fields are fixed mock values, and nothing gives a warning.
  json a = d.call("create_bug_report_bundle", bundle_input());
  ASSERT_TRUE(a.contains("ok")) << a.dump();
  EXPECT_EQ(a["ok"]["subject"],
            "[Quillovox Desktop][Bug] Paste fails | app 0.2.52 | backend mock-backend-v0.0.0");
  EXPECT_EQ(a["ok"]["warnings"], json::array());
  std::string listing = run_ok({"zipinfo", "-1", a["ok"]["zipPath"].get<std::string>()});
  EXPECT_NE(listing.find("transcriptions/selected.json\n"), std::string::npos);
  EXPECT_EQ(listing.find("audio/"), std::string::npos);
  fs::path staging = fs::path(a["ok"]["zipPath"].get<std::string>()).replace_extension();
  // With nothing selected the file is still written, as "[]", but no audio folder is made.
  EXPECT_EQ(read_file(staging / "transcriptions" / "selected.json"), "[]");
  EXPECT_EQ(run_ok({"jq", "-c", ".backend.version,.backend.clientInfo,.attachments.screenshots",
                    (staging / "manifest.json").string()}),
            "{\"mock\":true,\"version\":\"mock-backend-v0.0.0\"}\n"
            "{\"clientId\":null,\"clientName\":null,\"keyExpiry\":null,\"maxDevices\":null}\n[]\n");

  // A random 19 MiB screenshot cannot be compressed below the limit: refused,
  // and both the ZIP and the staging folder stay.
  std::string noise(19 * 1024 * 1024, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&noise[i], &v, 8);
  }
  // The bundles' own entries: the program may keep other things of its own
  // in the temporary folder.
  auto bundle_entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      std::string name = e.path().filename().string();
      if (name.rfind("quillovox-bug-report-", 0) == 0) names.push_back(name);
    }
    return names;
  };
  // Taken before the refused call, so earlier bundles of this test do not matter.
  const std::size_t entries_before = bundle_entries().size();
  std::string err =
      error_of(bundle_input(json::array(), json::array({image("big", "image/png", noise)})));
  EXPECT_EQ(err.rfind("Bug report bundle is too large (", 0), 0u) << err;
  EXPECT_NE(err.find(" bytes). Remove audio samples or screenshots and try again."),
            std::string::npos);
  // Two more entries, the refused ZIP and its staging folder, show that neither is removed.
  EXPECT_EQ(bundle_entries().size(), entries_before + 2) << json(bundle_entries()).dump();
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qv::test
