// A full cloud pull of 50 000 items (300-character texts, one in ten with a
// 20 KB report) from the fake service program into a history of 100 000
// rows: the pull's time and the peak memory of this process while it runs.
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "backend/client.h"
#include "backend/http.h"
#include "core/json.h"
#include "history/database.h"
#include "history/sync.h"
#include "history/timestamps.h"
#include "rss.h"
#include "settings/store.h"
#include "state/app.h"
#include "support/child.h"
#include "support/fake_shell.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

constexpr int kItems = 50000;
constexpr int kRows = 100000;
constexpr int kKnown = 25000;  // pulled items that update an existing row

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_sync_pull: %s\n", why.c_str());
  std::exit(1);
}

// The history: every row of the first `kKnown` pulled ids, then local rows
// and cloud rows the service no longer lists.
void seed_history(const storage::HistoryFiles& files) {
  auto db = history::open_history_db(files);
  if (!db) fail(db.error());
  std::string text(300, 't');
  (void)db->execute("BEGIN");
  for (int i = 0; i < kRows; ++i) {
    history::SqlValue sync_id = nullptr;
    if (i < kKnown) {
      sync_id = fmt::format("item-{}", i);
    } else if (i % 2 == 0) {
      sync_id = fmt::format("old-{}", i);
    }
    auto r = db->execute(
        "INSERT INTO Transcriptions (profile_id, duration_seconds, transcribed_text, "
        "stt_model_used, timestamp, sync_id, sync_status) VALUES (3, 3.5, ?1, 'whisper', "
        "'2024-05-01 10:00:00', ?2, 'cloud')",
        {text, sync_id});
    if (!r) fail(r.error());
  }
  (void)db->execute("COMMIT");
}

// The routes file of the fake service: the list as one JSON array.
void write_routes(const fs::path& path) {
  std::ofstream out(path);
  std::string text(300, 'w');
  std::string report(20 * 1024, 'r');
  out << R"([{"method":"GET","path":"/sync/list","body":[)";
  for (int i = 0; i < kItems; ++i) {
    bool is_report = i % 10 == 0;
    json item = {
        {"id", fmt::format("item-{}", i)},
        {"created_at", fmt::format("2024-06-{:02}T10:{:02}:{:02}Z", 1 + i % 28, i % 60, i % 59)},
        {"content", is_report ? json{{"text", text}, {"markdown", report}} : json{{"text", text}}},
        {"metadata",
         {{"duration_seconds", 4.5},
          {"profile_id", 3},
          {"model_used", "whisper-large"},
          {"original_timestamp", "2024-06-01T10:00:00Z"},
          {"artifact_type", is_report ? "generated_report" : "transcription"}}},
        {"expires_at", "2024-07-01T10:00:00Z"},
        {"source_device_id", "dev-2"},
        {"has_audio_stored", false}};
    if (i > 0) out << ',';
    out << dump(item);
  }
  out << "]}]";
}

// A list whose items carry many members the pull never reads (empty objects
// in an array): what it costs beside the body. Its size in bytes.
std::size_t write_stuffed_routes(const fs::path& path) {
  constexpr int kStuffed = 2000;
  std::string junk = "[{}";
  for (int i = 1; i < 4000; ++i) junk += ",{}";
  junk += "]";
  std::ofstream out(path);
  std::size_t body = 2;
  out << R"([{"method":"GET","path":"/sync/list","body":[)";
  for (int i = 0; i < kStuffed; ++i) {
    std::string item =
        fmt::format(R"({{"id":"bomb{}","content":{{"text":"x","junk":{}}}}})", i, junk);
    if (i > 0) {
      out << ',';
      ++body;
    }
    out << item;
    body += item.size();
  }
  out << "]}]";
  return body;
}

// A routes file that answers the list with `body`.
void write_list_routes(const fs::path& path, const std::string& body) {
  std::ofstream out(path);
  out << dump(json::array({{{"method", "GET"}, {"path", "/sync/list"}, {"body", body}}}));
}

// The fake service program serving a routes file, and its address.
struct Service {
  test::Child child;
  std::string url;
};
Service start_service(const fs::path& routes) {
  test::Child::Options options;
  options.capture_output = true;
  options.open_input = true;  // it serves until its input ends
  test::Child child({QV_FAKE_SERVICE_BIN, "--routes", routes.string()}, options);
  auto first = child.read_line(std::chrono::seconds(120));
  auto hello = first ? parse_json(*first) : std::nullopt;
  if (!hello || !hello->contains("url")) fail("the fake service did not start");
  return {std::move(child), (*hello)["url"].get<std::string>()};
}

// CPU time of this process so far (the fake service runs in its own).
double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/qv-bench-sync-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) fail("no temporary folder");
  fs::path dir(tmpl);
  unsetenv("QUILLOVOX_HISTORY_DISABLE");
  unsetenv("QUILLOVOX_SYNC_USE_SINCE_DATE");
  storage::RuntimeStoragePaths paths;
  paths.store_path = (dir / "store.json").string();
  paths.history_db_path = (dir / "history.db").string();
  paths.recordings_dir = (dir / "audio").string();
  const auto app_storage = state::storage_of(paths);
  seed_history(app_storage.history);
  write_routes(dir / "routes.json");

  Service service = start_service(dir / "routes.json");

  test::FakeShell shell;
  state::App app(shell, paths, state::AppContext{}, app_storage);
  auto state = std::make_shared<state::AppState>();
  auto client = backend::new_backend_client(service.url, "key-1")
                    .with_device_identity("dev-1", "desktop-linux", "Desk");
  *state->backend.lock() = client;
  app.manage(state);
  (**app.store()).set("sync_enabled", true);

  // The list fetched alone first: the part of the pull that is the fake
  // service serving and the transfer, not the client's reading and writing.
  double fetch_ms = 0;
  {
    backend::BackendRequest fetch;
    fetch.method = "GET";
    fetch.path = "/sync/list";
    fetch.headers = backend::backend_headers(client);
    fetch.max_body_bytes = backend::kSyncListMaxBytes;
    auto fetch_start = std::chrono::steady_clock::now();
    auto fetched = backend::send_backend_request(client, std::move(fetch));
    fetch_ms = ms_since(fetch_start);
    if (!fetched || fetched->status != 200) fail("the list could not be fetched");
  }

  bench::reset_peak();
  long before_kib = bench::status_kib("VmRSS:");
  double cpu_before = cpu_ms();
  auto start = std::chrono::steady_clock::now();
  auto pulled = history::sync_pull(client, app);
  double ms = ms_since(start);
  double cpu = cpu_ms() - cpu_before;
  long peak_kib = bench::status_kib("VmHWM:");
  if (!pulled) fail(pulled.error());
  if (*pulled != static_cast<std::uint64_t>(kItems)) fail("not every item was pulled");

  std::printf("full pull of %d items into %d rows: %.0f ms (target < 1800 ms)\n", kItems, kRows,
              ms);
  std::printf("  of which the client's CPU: %.0f ms; fetching the list alone: %.0f ms\n", cpu,
              fetch_ms);
  std::printf("peak memory during the pull: %.0f MB, %.0f MB above the start (target < 200 MB)\n",
              peak_kib / 1024.0, (peak_kib - before_kib) / 1024.0);
  service.child.stop();

  // The stuffed list, from a service of its own.
  const std::size_t stuffed_bytes = write_stuffed_routes(dir / "stuffed.json");
  Service stuffed = start_service(dir / "stuffed.json");
  auto stuffed_client = backend::new_backend_client(stuffed.url, "key-1");
  bench::reset_peak();
  before_kib = bench::status_kib("VmRSS:");
  auto stuffed_pull = history::sync_pull(stuffed_client, app);
  peak_kib = bench::status_kib("VmHWM:");
  if (!stuffed_pull) fail(stuffed_pull.error());
  std::printf(
      "pull of a %.0f MB list of items stuffed with members it does not read: %.0f MB "
      "above the start, %.2f times the body (target < 2)\n",
      stuffed_bytes / 1048576.0, (peak_kib - before_kib) / 1024.0,
      (peak_kib - before_kib) * 1024.0 / static_cast<double>(stuffed_bytes));
  stuffed.child.stop();

  // A faulty list beside a sound one of its size: with 20 MB of white space
  // before its 401 small elements, the first 400 sound or faulty; or with
  // one item that holds 20 MB of line breaks between its members and a
  // fault after them. The fault's place and its wording cost no more than
  // the reading.
  struct Faulty {
    const char* what;
    std::string lead;  // after the opening bracket
    const char* sound;
    const char* faulty;  // as long
    int times;           // after the lead
  };
  const std::string spaces(20 * 1024 * 1024, ' ');
  const std::string breaks(20 * 1024 * 1024, '\n');
  const Faulty shapes[] = {
      {"lists after 20 MB of spaces", spaces, "1 ,", "1x,", 400},
      {"lists after 20 MB of line breaks", breaks, "1 ,", "1x,", 400},
      {"an item with 20 MB of line breaks between its members", R"({"id":"a",)" + breaks,
       R"("n":1},)", R"("n":x},)", 1},
  };
  for (const auto& shape : shapes) {
    struct Pull {
      double ms;
      double above_mb;
      bool ok;
    };
    auto pull = [&](const char* element, const char* file) {
      std::string body = "[" + shape.lead;
      for (int i = 0; i < shape.times; ++i) body += element;
      write_list_routes(dir / file, body + "1]");
      Service listing = start_service(dir / file);
      auto list_client = backend::new_backend_client(listing.url, "key-1");
      bench::reset_peak();
      const long start_kib = bench::status_kib("VmRSS:");
      const auto started = std::chrono::steady_clock::now();
      const bool ok = history::sync_pull(list_client, app).ok();
      Pull p{ms_since(started), 0, ok};
      p.above_mb = (bench::status_kib("VmHWM:") - start_kib) / 1024.0;
      listing.child.stop();
      return p;
    };
    const Pull sound = pull(shape.sound, "sound.json");
    const Pull faulty = pull(shape.faulty, "faulty.json");
    if (!sound.ok || faulty.ok)
      fail("the faulty and sound lists were not answered as they should be");
    std::printf(
        "%s: sound pulled in %.0f ms, %.0f MB above the start; faulty refused in %.0f ms "
        "(%.2f times), %.0f MB above the start (target: at most twice the time, at most 30 MB "
        "more)\n",
        shape.what, sound.ms, sound.above_mb, faulty.ms, faulty.ms / sound.ms, faulty.above_mb);
  }
  std::error_code ec;  // a file the client still writes must not fail the figures
  fs::remove_all(dir, ec);
  return 0;
}
