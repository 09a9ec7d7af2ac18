#include "storage/storage_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qv::storage {
namespace {

namespace fs = std::filesystem;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

constexpr const char* kId = "com.quillovox.desktop";

TEST(StoragePaths, DefaultsFollowXdg) {
  auto p = parse_storage_flags({}, env_of({{"HOME", "/home/a"}}), "/w");
  EXPECT_FALSE(p.using_custom_paths);
  EXPECT_EQ(p.profile_root, std::nullopt);
  EXPECT_EQ(p.config_dir, std::string("/home/a/.config/") + kId);
  EXPECT_EQ(p.data_dir, std::string("/home/a/.local/share/") + kId);
  EXPECT_EQ(p.log_dir, std::string("/home/a/.local/state/") + kId);
  EXPECT_EQ(p.store_path, std::string("/home/a/.config/") + kId + "/quillovox-store.json");
  EXPECT_EQ(p.history_db_path, std::string("/home/a/.local/share/") + kId + "/history.db");
  EXPECT_EQ(p.recordings_dir, std::string("/home/a/.local/share/") + kId + "/audio_records");
  EXPECT_EQ(p.api_key_target, "QuillovoxDesktopApiKey");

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
  auto p = parse_storage_flags({"--quillovox-profile-root", "/p"}, env_of({{"HOME", "/h"}}), "/w");
  EXPECT_TRUE(p.using_custom_paths);
  EXPECT_EQ(p.config_dir, "/p/config");
  EXPECT_EQ(p.data_dir, "/p/data");
  EXPECT_EQ(p.log_dir, "/p/logs");
  EXPECT_EQ(p.store_path, "/p/config/quillovox-store.json");
  EXPECT_EQ(p.api_key_target, "QuillovoxDesktopApiKey::ac9c093d6831f2af");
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
  for (const auto& c : cases) {
    auto p = parse_storage_flags(c.args, home, "/w");
    EXPECT_EQ(p.log_dir, c.log_dir) << c.args[0];
    EXPECT_EQ(p.store_path, c.store_path) << c.args[0];
  }
}

TEST(StoragePaths, RelativeValuesAndHashBeforeAbsolutizing) {
  auto p = parse_storage_flags({"--quillovox-data-dir=rel", "--quillovox-profile-root", "prof"},
                               env_of({{"HOME", "/h"}}), "/w");
  EXPECT_EQ(p.data_dir, "/w/rel");
  EXPECT_EQ(p.profile_root, "/w/prof");
  EXPECT_EQ(p.config_dir, "/w/prof/config");
  EXPECT_EQ(p.history_db_path, "/w/rel/history.db");
  char expected[64];
  std::snprintf(expected, sizeof expected, "QuillovoxDesktopApiKey::%016llx",
                static_cast<unsigned long long>(fnv1a64("prof/config/quillovox-store.json")));
  EXPECT_EQ(p.api_key_target, expected);
}

TEST(StoragePaths, OnlyKeyTargetAndNoHome) {
  auto k = parse_storage_flags({"--quillovox-api-key-target", "K"}, env_of({{"HOME", "/h"}}), "/w");
  EXPECT_EQ(k.api_key_target, "K");
  EXPECT_TRUE(k.using_custom_paths);
  EXPECT_EQ(k.config_dir, std::string("/h/.config/") + kId);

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
  EXPECT_EQ(dump(to_json(p)),
            "{\"using_custom_paths\":false,\"profile_root\":null,\"config_dir\":null,"
            "\"data_dir\":null,\"log_dir\":null,\"store_path\":\"/w/quillovox-store.json\","
            "\"history_db_path\":null,\"recordings_dir\":null,"
            "\"api_key_target\":\"QuillovoxDesktopApiKey\"}");
  EXPECT_EQ(debug_string(p).substr(0, 62),
            "RuntimeStoragePaths { using_custom_paths: false, profile_root:");
}

TEST(RecordingsGuard, OnlyFilesInsideTheFolder) {
  test::TempDir root;
  auto rec = root / "data/audio_records";
  fs::create_directories(rec / "sub");
  test::write_file(rec / "inside.mp3", "a");
  test::write_file(root / "data/victim", "v");
  test::write_file(root / "outside.mp3", "o");
  fs::create_directory_symlink(rec, root / "link");
  test::ScopedEnv env("QUILLOVOX_RECORDINGS_DIR", rec.c_str());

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
  for (const auto& c : cases)
    EXPECT_EQ(is_inside_recordings_dir(c.path.string()), c.inside) << c.path;

  EXPECT_FALSE(remove_recording_file((rec / "../victim").string()).ok());
  EXPECT_TRUE(fs::exists(root / "data/victim"));
  EXPECT_FALSE(remove_recording_file((rec / "sub").string()).ok());
  EXPECT_TRUE(fs::exists(rec / "sub"));
  EXPECT_TRUE(remove_recording_file((rec / "inside.mp3").string()).ok());
  EXPECT_FALSE(fs::exists(rec / "inside.mp3"));
}

}  // namespace
}  // namespace qv::storage
