/*
 * Checks how storage locations are derived from command-line flags, an environment lookup and a
 * working folder, and what is built on that derivation. parse_storage_flags turns an argument
 * list, a lookup function and a base folder for relative values into a RuntimeStoragePaths record.
 * resolve_history_files, exported_variables, to_json and debug_string all read that record. env_of
 * builds every lookup from a fixed map, so no test depends on the real environment. The recordings
 * tests build a temporary tree containing a symlink to check containment and removal.
 */
#include "storage/storage_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qv::storage {
namespace {

namespace fs = std::filesystem;

// The map is copied into the lambda, so the lookup stays valid after the caller's map is gone; a
// name that is not in the map gives nullopt.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The identifier that each default folder under an XDG base ends with.
constexpr const char* kId = "com.quillovox.desktop";

TEST(StoragePaths, DefaultsFollowXdg) {
  // With only HOME set, each folder falls back to the XDG default under HOME (.config,
  // .local/share, .local/state), each followed by kId.
  auto p = parse_storage_flags({}, env_of({{"HOME", "/home/a"}}), "/w");
  EXPECT_FALSE(p.using_custom_paths);
  EXPECT_EQ(p.profile_root, std::nullopt);
  EXPECT_EQ(p.config_dir, std::string("/home/a/.config/") + kId);
  EXPECT_EQ(p.data_dir, std::string("/home/a/.local/share/") + kId);
  EXPECT_EQ(p.log_dir, std::string("/home/a/.local/state/") + kId);
  EXPECT_EQ(p.store_path, std::string("/home/a/.config/") + kId + "/quillovox-store.json");
  EXPECT_EQ(p.history_db_path, std::string("/home/a/.local/share/") + kId + "/history.db");
  EXPECT_EQ(p.recordings_dir, std::string("/home/a/.local/share/") + kId + "/audio_records");
  // Without custom paths the key target is the plain name, with no hash suffix.
  EXPECT_EQ(p.api_key_target, "QuillovoxDesktopApiKey");

  // Only absolute XDG values count: the relative XDG_DATA_HOME is skipped and the HOME default is
  // used for data, while the absolute config and state values replace their defaults.
  auto x = parse_storage_flags({},
                               env_of({{"HOME", "/home/a"},
                                       {"XDG_CONFIG_HOME", "/x/c"},
                                       {"XDG_DATA_HOME", "relative/ignored"},
                                       {"XDG_STATE_HOME", "/x/s"}}),
                               "/w");
  EXPECT_EQ(x.config_dir, std::string("/x/c/") + kId);
  EXPECT_EQ(x.data_dir, std::string("/home/a/.local/share/") + kId);
  EXPECT_EQ(x.log_dir, std::string("/x/s/") + kId);
}

TEST(StoragePaths, ProfileRootAndKeyTargetHash) {
  // A profile root puts config, data and logs under it and marks the paths custom; the key target
  // then gets a suffix of 16 hex digits, the 64-bit FNV-1a hash of the store path, so the target
  // depends on the store path.
  auto p = parse_storage_flags({"--quillovox-profile-root", "/p"}, env_of({{"HOME", "/h"}}), "/w");
  EXPECT_TRUE(p.using_custom_paths);
  EXPECT_EQ(p.config_dir, "/p/config");
  EXPECT_EQ(p.data_dir, "/p/data");
  EXPECT_EQ(p.log_dir, "/p/logs");
  EXPECT_EQ(p.store_path, "/p/config/quillovox-store.json");
  EXPECT_EQ(p.api_key_target, "QuillovoxDesktopApiKey::ac9c093d6831f2af");
  // This pins the hash to the exact store path text, so the suffix above is the hash of
  // /p/config/quillovox-store.json.
  EXPECT_EQ(fnv1a64("/p/config/quillovox-store.json"), 0xac9c093d6831f2afULL);
}

TEST(StoragePaths, FlagForms) {
  auto home = env_of({{"HOME", "/h"}});
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> log_dir;
    std::string store_path;
  } cases[] = {
      // joined form, value trimmed
      {{"--quillovox-log-dir= /l "},
       "/l",
       std::string("/h/.config/") + kId + "/quillovox-store.json"},
      // empty joined value and a flag as the last argument set nothing
      {{"--quillovox-log-dir="},
       std::string("/h/.local/state/") + kId,
       std::string("/h/.config/") + kId + "/quillovox-store.json"},
      {{"--quillovox-log-dir"},
       std::string("/h/.local/state/") + kId,
       std::string("/h/.config/") + kId + "/quillovox-store.json"},
      // last occurrence wins
      {{"--quillovox-store-path", "/a", "--quillovox-store-path=/b"},
       std::string("/h/.local/state/") + kId,
       "/b"},
      // the separate value is consumed, not read as a flag
      {{"--quillovox-store-path", "--quillovox-log-dir=/x"},
       std::string("/h/.local/state/") + kId,
       "/w/--quillovox-log-dir=/x"},
  };
  // The last case shows that a flag given its value separately consumes the next argument even
  // when that argument looks like a flag, and the relative value is then joined onto the working
  // folder /w.
  for (const auto& c : cases) {
    auto p = parse_storage_flags(c.args, home, "/w");
    EXPECT_EQ(p.log_dir, c.log_dir) << c.args[0];
    EXPECT_EQ(p.store_path, c.store_path) << c.args[0];
  }
}

TEST(StoragePaths, RelativeValuesAndHashBeforeAbsolutizing) {
  // Relative values are joined onto /w, but the key hash is taken over the store path before that
  // join: prof/config/quillovox-store.json, not /w/prof/config/quillovox-store.json.
  auto p = parse_storage_flags({"--quillovox-data-dir=rel", "--quillovox-profile-root", "prof"},
                               env_of({{"HOME", "/h"}}), "/w");
  EXPECT_EQ(p.data_dir, "/w/rel");
  EXPECT_EQ(p.profile_root, "/w/prof");
  EXPECT_EQ(p.config_dir, "/w/prof/config");
  EXPECT_EQ(p.history_db_path, "/w/rel/history.db");
  char expected[64];
  // The expectation is formatted as zero-padded, 16-digit lowercase hex after the plain name and
  // two colons.
  std::snprintf(expected, sizeof expected, "QuillovoxDesktopApiKey::%016llx",
                static_cast<unsigned long long>(fnv1a64("prof/config/quillovox-store.json")));
  EXPECT_EQ(p.api_key_target, expected);
}

TEST(StoragePaths, OnlyKeyTargetAndNoHome) {
  // Setting only the key target still marks the paths custom, yet the folders keep their HOME
  // defaults and the given target is used as is, without a hash.
  auto k = parse_storage_flags({"--quillovox-api-key-target", "K"}, env_of({{"HOME", "/h"}}), "/w");
  EXPECT_EQ(k.api_key_target, "K");
  EXPECT_TRUE(k.using_custom_paths);
  EXPECT_EQ(k.config_dir, std::string("/h/.config/") + kId);

  // With neither HOME nor XDG variables every folder stays unset, and the store path falls back to
  // the working folder.
  auto none = parse_storage_flags({}, env_of({}), "/w");
  EXPECT_EQ(none.config_dir, std::nullopt);
  EXPECT_EQ(none.data_dir, std::nullopt);
  EXPECT_EQ(none.log_dir, std::nullopt);
  EXPECT_EQ(none.history_db_path, std::nullopt);
  EXPECT_EQ(none.recordings_dir, std::nullopt);
  EXPECT_EQ(none.store_path, "/w/quillovox-store.json");
}

TEST(StoragePaths, SerialisedInFieldOrder) {
  auto p = parse_storage_flags({}, env_of({}), "/w");
  // to_json keeps the record's field order and writes unset optionals as null, so the dump can be
  // compared as one exact string.
  EXPECT_EQ(dump(to_json(p)),
            "{\"using_custom_paths\":false,\"profile_root\":null,\"config_dir\":null,"
            "\"data_dir\":null,\"log_dir\":null,\"store_path\":\"/w/quillovox-store.json\","
            "\"history_db_path\":null,\"recordings_dir\":null,"
            "\"api_key_target\":\"QuillovoxDesktopApiKey\"}");
  // Only the first 62 characters of debug_string are compared: the type name and the opening
  // fields.
  EXPECT_EQ(debug_string(p).substr(0, 62),
            "RuntimeStoragePaths { using_custom_paths: false, profile_root:");
}

// The tree holds a file inside the folder, a file beside it in data, a file outside data, and a
// link from root/link to the recordings folder.
TEST(RecordingsGuard, OnlyFilesInsideTheFolder) {
  test::TempDir root;
  auto rec = root / "data/audio_records";
  fs::create_directories(rec / "sub");
  test::write_file(rec / "inside.mp3", "a");
  test::write_file(root / "data/victim", "v");
  test::write_file(root / "outside.mp3", "o");
  // root/link/inside.mp3 counts as inside, which shows the check follows the link rather than
  // comparing path text.
  fs::create_directory_symlink(rec, root / "link");
  const std::string folder = rec.string();

  struct Case {
    fs::path path;
    bool inside;
  } cases[] = {
      {rec / "inside.mp3", true},
      {root / "link/inside.mp3", true},  // through a link into the folder
      {rec / "missing.mp3", true},       // the entry's folder decides
      {rec / "../victim", false},        // no ".." ever
      {rec / "sub/../inside.mp3", false},
      {root / "outside.mp3", false},
      {rec, false},  // the folder itself
  };
  // A missing file still counts as inside because its parent folder is the recordings folder,
  // while any path containing a .. component is refused even when it would resolve back inside.
  for (const auto& c : cases)
    EXPECT_EQ(is_inside_recordings_dir(folder, c.path.string()), c.inside) << c.path;
  // The folder given decides: a file beside a narrower folder is outside it.
  EXPECT_FALSE(is_inside_recordings_dir((rec / "sub").string(), (rec / "inside.mp3").string()));

  // Removal goes through the same guard: the path through .. is refused and the file stays, the
  // subfolder is refused and stays, and a file inside is deleted.
  EXPECT_FALSE(remove_recording_file(folder, (rec / "../victim").string()).ok());
  EXPECT_TRUE(fs::exists(root / "data/victim"));
  EXPECT_FALSE(remove_recording_file(folder, (rec / "sub").string()).ok());
  EXPECT_TRUE(fs::exists(rec / "sub"));
  EXPECT_TRUE(remove_recording_file(folder, (rec / "inside.mp3").string()).ok());
  EXPECT_FALSE(fs::exists(rec / "inside.mp3"));
}

// What start-up resolves once for the history: a path variable that is not
// blank wins and is taken exactly as set, else the record, else the default
// data folder, else /tmp; the recordings lie next to the database.
TEST(HistoryFiles, ResolvedFromTheVariablesThenTheRecord) {
  // record holds paths as a profile would give them, and none leaves every optional unset.
  RuntimeStoragePaths record;
  record.history_db_path = "/p/data/history.db";
  record.recordings_dir = "/p/data/audio_records";
  const RuntimeStoragePaths none;
  // Worked examples: a database variable of /v/h.db with no recordings variable puts the
  // recordings in /v/audio_records, the database's folder; h.db has no folder, so its recordings
  // fall back to /tmp/audio_records.
  struct Case {
    const char* name;
    const RuntimeStoragePaths& paths;
    std::map<std::string, std::string> vars;
    std::string db, recordings;
    std::optional<std::string> legacy;
  } cases[] = {
      {"the record",
       record,
       {{"HOME", "/home/a"}},
       "/p/data/history.db",
       "/p/data/audio_records",
       std::nullopt},
      {"variables as set",
       record,
       {{"QUILLOVOX_HISTORY_DB_PATH", " /v/h.db"},
        {"QUILLOVOX_RECORDINGS_DIR", "/v/rec "},
        {"QUILLOVOX_HISTORY_LEGACY_DB_PATH", "/old/h.db"}},
       " /v/h.db",
       "/v/rec ",
       "/old/h.db"},
      {"blank variables count as unset",
       record,
       {{"QUILLOVOX_HISTORY_DB_PATH", "  "},
        {"QUILLOVOX_RECORDINGS_DIR", ""},
        {"QUILLOVOX_HISTORY_LEGACY_DB_PATH", " "}},
       "/p/data/history.db",
       "/p/data/audio_records",
       std::nullopt},
      {"the database variable moves the recordings along",
       record,
       {{"QUILLOVOX_HISTORY_DB_PATH", "/v/h.db"}},
       "/v/h.db",
       "/v/audio_records",
       std::nullopt},
      {"no record: the default data folder",
       none,
       {{"HOME", "/home/a"}},
       std::string("/home/a/.local/share/") + kId + "/history.db",
       std::string("/home/a/.local/share/") + kId + "/audio_records",
       std::nullopt},
      {"nothing at all", none, {}, "/tmp/quillovox-history.db", "/tmp/audio_records", std::nullopt},
      {"a database without a folder",
       none,
       {{"QUILLOVOX_HISTORY_DB_PATH", "h.db"}},
       "h.db",
       "/tmp/audio_records",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lookups get the same map inside this loop, so which variable is read from which lookup
    // is only tested by the split call below.
    auto files = resolve_history_files(c.paths, env_of(c.vars), env_of(c.vars));
    EXPECT_EQ(files.db_path, c.db);
    EXPECT_EQ(files.recordings_dir, c.recordings);
    EXPECT_EQ(files.legacy_db_path, c.legacy);
  }
  // The base folders come from one lookup, the path variables from the other.
  auto split =
      resolve_history_files(none, env_of({{"HOME", "/home/a"}}), env_of({{"HOME", "/elsewhere"}}));
  // The first lookup gives HOME as /home/a and the default database lands there, so the second
  // lookup's /elsewhere is never used for base folders.
  EXPECT_EQ(split.db_path, std::string("/home/a/.local/share/") + kId + "/history.db");
}

TEST(StoragePaths, ExportedVariablesNameWhatTheRecordHolds) {
  // exported_variables always lists the store path and the key target, and lists the history,
  // recordings and log entries only when the record holds them, in this fixed order.
  auto p = parse_storage_flags({"--quillovox-profile-root=/p"}, env_of({}), "/w");
  using Vars = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(exported_variables(p), (Vars{{"QUILLOVOX_STORE_PATH", "/p/config/quillovox-store.json"},
                                         {"QUILLOVOX_API_KEY_TARGET", p.api_key_target},
                                         {"QUILLOVOX_HISTORY_DB_PATH", "/p/data/history.db"},
                                         {"QUILLOVOX_RECORDINGS_DIR", "/p/data/audio_records"},
                                         {"QUILLOVOX_LOG_DIR", "/p/logs"}}));
  // A bare record has no data or log folder, so only the two entries that are always present are
  // exported.
  auto bare = parse_storage_flags({}, env_of({}), "/w");
  EXPECT_EQ(exported_variables(bare),
            (Vars{{"QUILLOVOX_STORE_PATH", "/w/quillovox-store.json"},
                  {"QUILLOVOX_API_KEY_TARGET", "QuillovoxDesktopApiKey"}}));
}

}  // namespace
}  // namespace qv::storage
