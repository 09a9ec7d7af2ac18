// Updates against a loopback release host (the fake service): the endpoint
// and version rules, the manifest, and installs of packages signed by
// minisign into a temporary installation root.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <filesystem>

#include "core/base64.h"
#include "core/process.h"
#include "core/text.h"
#include "fakes/fake_service.h"
#include "qv/build_config.h"
#include "state/app.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "updates/minisign.h"
#include "updates/updater.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace updates;

// The signing key from the test fixtures; sign() uses it unless a test passes another.
const std::string kDevKey = std::string(QV_SOURCE_DIR) + "/tests/fixtures/updater/dev-minisign.key";

// The update platform key cmake/platform_key.cmake gives a processor name.
std::string platform_key_of(const std::string& processor) {
  // Runs the script through cmake -P with empty input; the key is its trimmed standard output, or
  // empty after a recorded failure when the run fails.
  auto r = run_process({"cmake", "-DPROCESSOR=" + processor, "-P",
                        std::string(QV_SOURCE_DIR) + "/cmake/platform_key.cmake"},
                       std::string());
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
  return r ? std::string(trim_view(r->out)) : std::string();
}

// A key of another architecture than this build's.
std::string other_platform() {
  // Whichever of the two 64-bit keys this build is not; a build of any other architecture gets
  // linux-x86_64.
  return std::string(kPlatformKey) == "linux-x86_64" ? "linux-aarch64" : "linux-x86_64";
}

TEST(UpdaterRules, EndpointBase) {
  // Wraps a list of endpoints in the updater plugin config shape the app reads.
  auto config = [](const json& endpoints) {
    return json{{"plugins", {{"updater", {{"endpoints", endpoints}}}}}}.dump();
  };
  const std::string fb = "https://fallback/quillovox/updates";
  struct Case {
    std::string config;
    std::string base;
  };
  // Surrounding spaces and trailing slashes go, and a last path segment ending in .json is dropped
  // whatever its name; a bare name with no slash stays. Blank, empty, non-string or unparsable
  // config falls back.
  const Case cases[] = {
      {config({" https://h/q/updates/stable.json/ "}), "https://h/q/updates"},
      {config({"https://h/q/beta.json"}), "https://h/q"},
      {config({"https://h/q/latest.json"}), "https://h/q"},
      {config({"latest.json"}), "latest.json"},
      {config({"https://h/feed//"}), "https://h/feed"},
      {config({"  /  "}), fb},
      {config(json::array()), fb},
      {config({5}), fb},
      {"not json", fb},
  };
  for (const auto& c : cases) EXPECT_EQ(updater_endpoint_base(c.config, fb), c.base) << c.config;
  // The endpoint joins base and channel with one slash; a trailing slash on the base is not
  // doubled.
  EXPECT_EQ(*updater_endpoint("https://h/q/", "beta"), "https://h/q/beta.json");
  // A base that is not a URL is refused only here, and the message names the joined endpoint.
  EXPECT_EQ(updater_endpoint("latest.json", "stable")
                .error()
                .rfind("Invalid updater endpoint 'latest.json/stable.json': ", 0),
            0u);
}

TEST(UpdaterRules, ChannelsVersionsAndDates) {
  // Trimmed and lower-cased, " Beta " becomes beta, while an unrecognised name such as BETA-2, an
  // empty one or none gives stable.
  for (auto [in, out] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {" Beta ", "beta"}, {"BETA-2", "stable"}, {"", "stable"}, {std::nullopt, "stable"}}) {
    EXPECT_EQ(normalize_update_channel(in), out);
  }
  // Each breaks one SemVer rule: a missing patch, a leading zero, an empty pre-release or build, a
  // numeric identifier with a leading zero, an empty identifier, or a v prefix.
  for (const char* bad :
       {"1.2", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b", "v1.2.3"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  // Ascending precedence, as SemVer 2.0.0 orders them.
  const char* order[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                         "1.0.1",        "1.10.0"};
  // Each neighbouring pair is compared, so the whole list must be strictly ascending.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    EXPECT_LT(compare_precedence(*parse_semver(order[i]), *parse_semver(order[i + 1])), 0)
        << order[i];
  }
  // Build metadata does not change precedence, yet allow_any_version_change counts differing
  // metadata as a change and identical versions as none.
  EXPECT_EQ(compare_precedence(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), 0);
  EXPECT_TRUE(allow_any_version_change(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")));
  EXPECT_FALSE(allow_any_version_change(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+a")));

  // The hour is unpadded, the fraction keeps at least one digit with trailing zeros trimmed (.120
  // gives .12, none gives .0), and the offset gains seconds.
  const std::pair<std::string, std::string> dates[] = {
      {"2025-01-15T08:00:00Z", "2025-01-15 8:00:00.0 +00:00:00"},
      {"2025-01-15T18:05:09.120+02:30", "2025-01-15 18:05:09.12 +02:30:00"},
      {"2024-02-29T00:00:00.000000001-05:00", "2024-02-29 0:00:00.000000001 -05:00:00"},
  };
  for (const auto& [in, out] : dates) EXPECT_EQ(*format_release_date(in), out);
  // Refused: 29 February in a non-leap year, a space instead of T with no offset, and an empty
  // fraction.
  for (const char* bad : {"2025-02-29T00:00:00Z", "2025-01-15 08:00:00", "2025-01-15T08:00:00.Z"}) {
    EXPECT_FALSE(format_release_date(bad)) << bad;
  }
}

// The key follows the build's architecture, in the updater as in
// scripts/package, each spelling of an architecture made one.
TEST(UpdaterRules, PlatformKeyIsTheBuildsArchitecture) {
  // The updater's key and the build's constant agree, and both match what the cmake script gives
  // for the machine's uname.
  EXPECT_STREQ(kPlatformKey, build::kPlatformKey);
  struct utsname machine {};
  ASSERT_EQ(::uname(&machine), 0);
  EXPECT_EQ(kPlatformKey, platform_key_of(machine.machine));
  // Different spellings of one architecture map to one key, and surrounding spaces are trimmed.
  for (auto [processor, key] :
       std::vector<std::pair<std::string, std::string>>{{"x86_64", "linux-x86_64"},
                                                        {"AMD64", "linux-x86_64"},
                                                        {"aarch64", "linux-aarch64"},
                                                        {"arm64", "linux-aarch64"},
                                                        {"i686", "linux-i686"},
                                                        {"i386", "linux-i686"},
                                                        {"armv7l", "linux-armv7"},
                                                        {"riscv64", "linux-riscv64"},
                                                        {" ppc64le ", "linux-ppc64le"}}) {
    EXPECT_EQ(platform_key_of(processor), key) << processor;
  }
  // An entry for another architecture is never taken for ours.
  json manifest{{"version", "9.0.0"},
                {"platforms", {{other_platform(), {{"url", "https://x/p"}, {"signature", "s"}}}}}};
  // With only another architecture's entry, the manifest is refused with a message naming this
  // build's key.
  EXPECT_EQ(read_release_manifest(manifest.dump(), "0.2.52", false).error(),
            std::string("the release offers nothing for platform ") + kPlatformKey);
}

// The manifest is read with the depth-limited reader: nesting past the limit
// is refused with its text before any tree is built, at the limit it reads.
TEST(UpdaterRules, ManifestDepthIsLimited) {
  // The object is depth 1 and levels-1 arrays nest inside it, so nested(256) reaches exactly depth
  // 256 and nested(257) one more.
  auto nested = [](std::size_t levels) {
    return R"({"version":"9.0.0","platforms":{},"extra":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  // Depth 256 parses, which shows as the later empty-platforms error instead of the depth error.
  EXPECT_EQ(read_release_manifest(nested(256), "0.2.52", false).error(),
            std::string("the release offers nothing for platform ") + kPlatformKey);
  EXPECT_EQ(read_release_manifest(nested(257), "0.2.52", false).error(), kJsonTooDeep);
  // A bare array of 100000 brackets, with no object around it, is refused the same way.
  std::string deep = std::string(50000, '[') + std::string(50000, ']');
  EXPECT_EQ(read_release_manifest(deep, "0.2.52", false).error(), kJsonTooDeep);
  // Truncated input is reported as not JSON, apart from the depth error.
  EXPECT_EQ(read_release_manifest("{", "0.2.52", false).error(),
            "the release manifest is not JSON");
}

TEST(UpdaterRules, SignatureFilesParseStrictly) {
  // A four-line signature file: untrusted comment, signature, trusted comment, global signature.
  std::string sig =
      "untrusted comment: x\n"
      "RUSbWPjj5yn2DM9UpXbM3B9yoq21/R7MNxiwCwCekP/uDq6DiI/wXM7EvpleN8PjC8Qc9lz/"
      "sehvxPkB5p74KtvNVMJicVgwTAU=\n"
      "trusted comment: version:1.0.0 x\n"
      "Dz7hU/7ADCLr4iQ3RJ5sc2/XnOKdxGmNQWx3LNC3ex3c0sa/AUnGUmXM++zealGRyuXa02ronwCci+xU32woAw==\n";
  auto ok = parse_minisign_signature(sig);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->prehashed);
  // Tokens are whole space-separated words, so version:1.0 is not found inside version:1.0.0.
  EXPECT_TRUE(trusted_comment_has_token(*ok, "version:1.0.0"));
  EXPECT_FALSE(trusted_comment_has_token(*ok, "version:1.0"));
  // Returns the signature with the first occurrence of `from` replaced by `to`.
  auto broken = [&](std::string from, std::string to) {
    std::string s = sig;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each variant changes one place of an otherwise valid file: a comment prefix, a base64
  // character, the start of the second line, the length of the last, an added blank line, an extra
  // trailing line, or no text at all; strict parsing refuses every one.
  for (const std::string& bad :
       {broken("untrusted", "trusted"), broken("trusted comment: v", "comment: v"),
        broken("TAU=", "TAV="), broken("RUS", "RxS"), broken("Aw==\n", "A\n"),
        broken("\nDz7", "\n\nDz7"), sig + "extra\n", std::string("")}) {
    EXPECT_FALSE(parse_minisign_signature(bad)) << bad;
  }
  // A trailing % makes the base64 undecodable.
  EXPECT_FALSE(decode_minisign_signature(base64_encode(sig) + "%"));
  EXPECT_FALSE(decode_minisign_public_key(""));
}

// --- installs -------------------------------------------------------------

struct Entry {
  // Defaults make a plain regular file with mode 0644; link is read only for symlinks and regular
  // entries.
  Entry(std::string n, std::string d, mode_t t = AE_IFREG, int p = 0644, std::string l = "")
      : name(std::move(n)), data(std::move(d)), type(t), perm(p), link(std::move(l)) {}
  std::string name;
  std::string data;
  mode_t type;
  int perm;
  std::string link;  // symlink target or hard link name
};

// A gzip tar built with libarchive, so hostile names can be written too.
std::string make_tar(const std::vector<Entry>& entries) {
  std::string out;
  // Writes a pax tar through gzip straight into `out`: the write callback receives &out as its
  // user pointer and appends each block.
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    // A regular entry with a link becomes a hard link; like a symlink it gets size 0 and no data.
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.type == AE_IFREG && !e.link.empty()) archive_entry_set_hardlink(entry, e.link.c_str());
    archive_entry_set_size(entry, e.type == AE_IFREG && e.link.empty() ? e.data.size() : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && e.link.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the gzip trailer into `out` before it is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A valid package: the program under bin with mode 0700 and a file under a ./ name with mode 0600,
// with no entry for share; installs expect modes 0755 and 0644.
std::vector<Entry> good_tree(const std::string& tag) {
  return {{"bin", "", AE_IFDIR, 0755},
          {"bin/quillovox", "#!/bin/sh\necho " + tag + "\n", AE_IFREG, 0700},
          {"./share/notes.txt", "notes " + tag, AE_IFREG, 0600}};
}

// Signs `bytes` with minisign and returns base64 of the signature file.
std::string sign(const TempDir& dir, const std::string& bytes, const std::string& comment,
                 const std::string& key = kDevKey, bool legacy = false) {
  // minisign signs a file, so the bytes are written first; -t sets the trusted comment that
  // carries the version token.
  write_file(dir / "pkg", bytes);
  std::vector<std::string> argv{
      "minisign", "-S",   "-s", key, "-m", (dir / "pkg").string(), "-x", (dir / "pkg.sig").string(),
      "-t",       comment};
  // -l makes minisign write a legacy, not prehashed, signature.
  if (legacy) argv.push_back("-l");
  auto r = run_process(argv, std::string());
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
  // The manifest carries the whole signature file in base64.
  return base64_encode(read_file(dir / "pkg.sig"));
}

class UpdaterInstall : public ::testing::Test {
 protected:
  // Each test starts from an installation root with the running 0.2.52 as current, an older 0.1.0
  // beside it, and an app reporting 0.2.52.
  UpdaterInstall() {
    fs::create_directories(root_ / "versions" / "0.2.52" / "bin");
    fs::create_directories(root_ / "versions" / "0.1.0");
    // current is a relative link, which current() and expect_untouched compare as text.
    fs::create_symlink("versions/0.2.52", root_ / "current");
    make_app("0.2.52");
  }

  // Replaces the app, so its version and endpoint can change mid-test; an empty feed points at
  // stable.json on the fake service.
  void make_app(const std::string& version, const std::string& feed = "") {
    auto ctx = state::build_app_context();
    ctx.version = version;
    std::string endpoint = feed.empty() ? svc_.url() + "/quillovox/updates/stable.json" : feed;
    ctx.config_json = json{{"plugins", {{"updater", {{"endpoints", {endpoint}}}}}}}.dump();
    app_ = std::make_unique<state::App>(shell_, storage::RuntimeStoragePaths{}, ctx);
    app_->manage(std::make_shared<state::AppState>());
  }

  void publish(const std::string& version, const std::string& package, const std::string& sig,
               FakeReply reply = {}, const std::string& channel = "stable") {
    // Entries for another Linux architecture and another OS point away from the fake service, so
    // only this build's key leads to the published package.
    json manifest{{"version", version},
                  {"notes", "Fixes"},
                  {"pub_date", "2025-01-15T08:00:00Z"},
                  {"platforms",
                   {{kPlatformKey, {{"url", svc_.url() + "/pkg/" + version}, {"signature", sig}}},
                    {other_platform(), {{"url", "https://other-arch"}, {"signature", "x"}}},
                    {"darwin-aarch64", {{"url", "https://elsewhere"}, {"signature", "x"}}}}}};
    // A test republishes by calling this again for the same version.
    svc_.on("GET", "/quillovox/updates/" + channel + ".json", FakeReply::json_reply(200, manifest));
    // The package body rides in the caller's reply, so chunking or cut options set there apply to
    // it.
    reply.body = package;
    svc_.on("GET", "/pkg/" + version, std::move(reply));
  }

  Result<std::optional<UpdaterMetadata>> check(std::optional<std::string> channel = std::nullopt,
                                               std::optional<bool> allow = std::nullopt) {
    return updater_check_channel(*app_, channel, allow);
  }

  Result<void> install(std::uint64_t cap = kMaxPackageBytes) {
    // Drops events from earlier installs, so events() sees only this one.
    shell_.take_events();
    return updater_install_channel(*app_, InstallOptions{root_.str(), cap});
  }

  // Every event must be a broadcast download event; only the payloads are returned, as JSON text.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : shell_.events()) {
      EXPECT_EQ(e.target, "*");
      EXPECT_EQ(e.event, "updater_download_event");
      out.push_back(e.payload.dump());
    }
    return out;
  }

  std::string current() { return fs::read_symlink(root_ / "current").string(); }

  // Nothing half-done is left after a failure.
  void expect_untouched() {
    // After any failure the current link, the set of versions and the staging folder (absent or
    // empty) are as the constructor left them.
    EXPECT_EQ(current(), "versions/0.2.52");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "versions"))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0.1.0", "0.2.52"}));
    if (fs::exists(root_ / ".staging")) {
      EXPECT_TRUE(fs::is_empty(root_ / ".staging"));
    }
  }

  // Declared first so it is destroyed last; app_, declared last, goes first, before the shell and
  // service it was built with.
  FakeService svc_;
  FakeShell shell_;
  TempDir root_;
  TempDir work_;
  std::unique_ptr<state::App> app_;
};

TEST_F(UpdaterInstall, ChecksAndInstallsASignedPackage) {
  std::string pkg = make_tar(good_tree("new"));
  publish("0.3.0", pkg, sign(work_, pkg, "timestamp:1 version:0.3.0"));
  // Installing needs a prior successful check, and none has run yet.
  EXPECT_EQ(updater_install_channel(*app_, InstallOptions{root_.str()}).error(),
            "No pending update. Run an update check first.");
  auto found = check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  // Ordered JSON keeps field order, so the prefix check pins the order of the metadata fields as
  // well as their values.
  ordered_json meta = jr::to_ordered_json(**found);
  EXPECT_EQ(dump(meta).rfind(
                R"({"channel":"stable","allowDowngrades":false,"currentVersion":"0.2.52",)"
                R"("version":"0.3.0","date":"2025-01-15 8:00:00.0 +00:00:00","body":"Fixes",)",
                0),
            0u)
      << dump(meta);
  // rawJson is the whole manifest, other platforms included.
  EXPECT_EQ(meta["rawJson"]["platforms"]["darwin-aarch64"]["url"], "https://elsewhere");
  auto done = install();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(current(), "versions/0.3.0");
  EXPECT_EQ(read_file(root_ / "current" / "bin" / "quillovox"), "#!/bin/sh\necho new\n");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "current" / "bin" / "quillovox").c_str(), &st), 0);
  // Installed modes are normalised: 0700 and 0600 in the archive become 0755 and 0644.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((root_ / "current" / "share" / "notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The running version stays, older ones and the download go.
  EXPECT_TRUE(fs::exists(root_ / "versions" / "0.2.52"));
  // Only the running version and the new one remain.
  EXPECT_FALSE(fs::exists(root_ / "versions" / "0.1.0"));
  EXPECT_FALSE(fs::exists(root_ / ".staging"));
  auto ev = events();
  ASSERT_GE(ev.size(), 3u);
  // Started carries the announced length; every event between it and Finished carries a
  // chunkLength, and these add up to the package size.
  EXPECT_EQ(ev.front(), R"({"data":{"contentLength":)" + std::to_string(pkg.size()) +
                            R"(},"event":"Started"})");
  EXPECT_EQ(ev.back(), R"({"event":"Finished"})");
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i + 1 < ev.size(); ++i)
    sum += json::parse(ev[i])["data"]["chunkLength"].get<std::uint64_t>();
  EXPECT_EQ(sum, pkg.size());
  // The release host never sees the service's headers.
  for (const auto& r : svc_.requests()) EXPECT_TRUE(r.header_names_with_prefix("x-").empty());
  // Installed: the slot is empty again.
  EXPECT_EQ(install().error(), "No pending update. Run an update check first.");
}

TEST_F(UpdaterInstall, ChunkedLegacySignedDownload) {
  std::string pkg = make_tar(good_tree("legacy"));
  FakeReply chunked;
  chunked.chunk_size = 1000;
  // A legacy signature and a chunked body with no length, announced as a null contentLength.
  publish("0.3.0", pkg, sign(work_, pkg, "version:0.3.0", kDevKey, true), chunked);
  ASSERT_TRUE(check());
  ASSERT_TRUE(install());
  auto ev = events();
  EXPECT_EQ(ev.front(), R"({"data":{"contentLength":null},"event":"Started"})");
  EXPECT_EQ(read_file(root_ / "current" / "bin" / "quillovox"), "#!/bin/sh\necho legacy\n");
}

TEST_F(UpdaterInstall, VersionRules) {
  std::string pkg = make_tar(good_tree("x"));
  // The same version as the running one: no update, even with downgrades allowed.
  publish("0.2.52", pkg, sign(work_, pkg, "version:0.2.52"));
  auto none = check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(*check(std::nullopt, true));
  // Differing only in build metadata: offered only when any version change is allowed.
  publish("0.2.52+build.2", pkg, "sig");
  EXPECT_FALSE(*check());
  EXPECT_TRUE(*check(std::nullopt, true));
  // A beta build going back to stable.
  make_app("0.3.0-beta.1");
  // From 0.3.0-beta.1, stable's 0.2.60 is lower and needs allowDowngrades; " Stable" normalises to
  // stable.
  publish("0.2.60", pkg, "sig");
  EXPECT_FALSE(*check());
  auto down = check(" Stable", true);
  ASSERT_TRUE(down && *down);
  EXPECT_EQ((*down)->version, "0.2.60");
  // The beta channel reads beta.json beside the configured stable.json.
  publish("0.4.0", pkg, "sig", {}, "beta");
  auto beta = check(" Beta ");
  ASSERT_TRUE(beta && *beta);
  EXPECT_EQ((*beta)->channel, "beta");
}

TEST_F(UpdaterInstall, CheckFailures) {
  // Serves the manifest and returns the check's error text, or (ok).
  auto text_of = [&](const FakeReply& manifest) {
    svc_.on("GET", "/quillovox/updates/stable.json", manifest);
    auto r = check();
    return r ? std::string("(ok)") : r.error();
  };
  EXPECT_EQ(text_of(FakeReply::text(200, "{")).rfind("Failed to check updates: ", 0), 0u);
  EXPECT_EQ(text_of(FakeReply::text(500, "{}")),
            "Failed to check updates: the release host answered with status 500");
  EXPECT_EQ(
      text_of(FakeReply::json_reply(200, {{"version", "9.0.0"}, {"platforms", json::object()}})),
      std::string("Failed to check updates: the release offers nothing for platform ") +
          kPlatformKey);
  // An offer nested 50 000 levels deep (about 100 KB) in a field of its own:
  // refused at every check before any tree is built, the client lives on.
  const std::string deep = R"({"version":"9.0.0","platforms":{")" + std::string(kPlatformKey) +
                           R"(":{"url":"https://h/p","signature":"s"}},"x":)" +
                           std::string(50000, '[') + std::string(50000, ']') + "}";
  // Checked twice to show the refusal repeats and the client keeps working.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(text_of(FakeReply::text(200, deep)),
              "Failed to check updates: JSON nested deeper than 256 levels");
  }
  // 9.0 is no valid SemVer version, so the check fails.
  EXPECT_EQ(text_of(FakeReply::json_reply(200, {{"version", "9.0"}, {"platforms", json::object()}}))
                .rfind("Failed to check updates: ", 0),
            0u);
  // 2 MiB of spaces is refused for its size, and the message mentions the limit.
  EXPECT_NE(text_of(FakeReply::text(200, std::string(2 * 1024 * 1024, ' '))).find("limit"),
            std::string::npos);
  // A non-HTTP endpoint fails at configuration.
  make_app("0.2.52", "ftp://h/quillovox/updates/stable.json");
  EXPECT_EQ(check().error().rfind("Failed to configure updater endpoint: ", 0), 0u);
  auto ctx = state::build_app_context();
  // An empty public key makes creating the updater fail.
  ctx.updater.pubkey = "";
  app_ = std::make_unique<state::App>(shell_, storage::RuntimeStoragePaths{}, ctx);
  app_->manage(std::make_shared<state::AppState>());
  EXPECT_EQ(check().error().rfind("Failed to create updater: ", 0), 0u);
}

TEST_F(UpdaterInstall, RefusesBadPackagesAndKeepsTheUpdateForARetry) {
  std::string good = make_tar(good_tree("good"));
  // A second key pair, made with -W so it has no password, whose signatures the app must reject.
  std::string second_key = (work_ / "second.key").string();
  ASSERT_TRUE(run_process(
      {"minisign", "-G", "-W", "-p", (work_ / "second.pub").string(), "-s", second_key}));
  std::string flipped = good;
  // Flipping one bit in the middle keeps the size but breaks the signature.
  flipped[flipped.size() / 2] ^= 1;
  std::string good_sig = sign(work_, good, "version:0.3.0");
  std::string edited = base64_decode(good_sig).value();
  // Rewrites the trusted comment inside a valid signature file, so the global signature over it no
  // longer matches.
  edited.replace(edited.find("version:0.3.0"), 13, "version:0.3.1");
  struct Case {
    std::string name;
    std::string package;
    std::string signature;
  };
  auto signed_tar = [&](const std::vector<Entry>& entries) {
    std::string t = make_tar(entries);
    return std::pair{t, sign(work_, t, "version:0.3.0")};
  };
  // Signature cases: wrong key, changed package, changed comment, a token for another version, and
  // base64 missing its first four characters.
  std::vector<Case> cases = {
      {"second key", good, sign(work_, good, "version:0.3.0", second_key)},
      {"flipped byte", flipped, good_sig},
      {"edited comment", good, base64_encode(edited)},
      {"old version token", good, sign(work_, good, "version:0.2.9")},
      {"garbled signature", good, good_sig.substr(4)},
  };
  // Archive cases, each validly signed so only the contents are refused: a ../ escape, an absolute
  // path, a symlink and a hard link pointing out of the tree, and no program under bin.
  for (auto entries : std::vector<std::pair<std::string, std::vector<Entry>>>{
           {"dot-dot", {{"bin/quillovox", "x"}, {"../x", "escape"}}},
           {"absolute", {{"bin/quillovox", "x"}, {"/tmp/qv-abs", "escape"}}},
           {"symlink", {{"bin/quillovox", "x"}, {"lib", "", AE_IFLNK, 0777, "/etc"}}},
           {"hard link", {{"bin/quillovox", "x"}, {"h", "", AE_IFREG, 0644, "/etc/passwd"}}},
           {"no program", {{"bin/other", "x"}}},
       }) {
    auto [t, s] = signed_tar(entries.second);
    cases.push_back({entries.first, t, s});
  }
  for (const auto& c : cases) {
    publish("0.3.0", c.package, c.signature);
    // Each case publishes and checks afresh, so it installs its own package.
    ASSERT_TRUE(check()) << c.name;
    auto r = install();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().rfind("Failed to install update: ", 0), 0u) << c.name << ": " << r.error();
    expect_untouched();
    // The absolute entry must not have been written outside the root.
    EXPECT_FALSE(fs::exists("/tmp/qv-abs"));
  }
  // A cap overrun: announced (refused before reading), or chunked (cut off).
  publish("0.3.0", good, good_sig);
  ASSERT_TRUE(check());
  // With an announced length over the cap, the install is refused before any download event.
  EXPECT_NE(install(100).error().find("exceeds the limit"), std::string::npos);
  EXPECT_TRUE(events().empty());
  FakeReply chunked;
  chunked.chunk_size = 64;
  publish("0.3.0", good, good_sig, chunked);
  // Chunked, the length is unknown, so the download is cut off once it passes the cap.
  EXPECT_NE(install(100).error().find("exceeds the limit"), std::string::npos);
  expect_untouched();
  // A body cut short: no Finished. Then the retry, without a new check.
  FakeReply cut;
  // The body stops halfway, and the failed install emits no Finished.
  cut.cut_after = good.size() / 2;
  publish("0.3.0", good, good_sig, cut);
  ASSERT_FALSE(install());
  for (const auto& e : events()) EXPECT_EQ(e.find("Finished"), std::string::npos);
  expect_untouched();
  // The retry uses the update from the earlier check, since failures keep it pending.
  publish("0.3.0", good, good_sig);
  auto retried = install();
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(current(), "versions/0.3.0");
}

TEST_F(UpdaterInstall, EmptyPackageFinishesWithoutStarting) {
  publish("0.3.0", "", sign(work_, "", "version:0.3.0"));
  ASSERT_TRUE(check());
  EXPECT_FALSE(install());
  // An empty body emits only Finished and still fails.
  EXPECT_EQ(events(), std::vector<std::string>{R"({"event":"Finished"})"});
  expect_untouched();
}

// scripts/package makes what the updater installs: the installed tree of
// this build, signed, with its manifest entry.
TEST_F(UpdaterInstall, InstallsWhatThePackageScriptMakes) {
#ifndef QV_PACKAGES_DESKTOP_PROGRAM
  // Without this definition the build makes no desktop program to pack, so the test is skipped.
  GTEST_SKIP() << "a package holds the desktop program, which this build does not make";
#endif
  TempDir out;
  // Packs the existing build output without building, into a temp folder, with package URLs under
  // the fake service.
  auto made = run_process(
      {"env", "QV_PACKAGE_NO_BUILD=1", "QV_PACKAGE_BUILD_DIR=" + std::string(QV_BINARY_DIR),
       "QV_PACKAGE_OUT=" + out.str(), "QV_PACKAGE_URL_BASE=" + svc_.url() + "/pkg",
       std::string(QV_SOURCE_DIR) + "/scripts/package", "0.3.0"});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
  std::string name = std::string("quillovox-0.3.0-") + kPlatformKey + ".tar.gz";
  json manifest = json::parse(read_file(out / "manifest.json"));
  EXPECT_EQ(manifest["platforms"].size(), 1u);
  EXPECT_EQ(manifest["platforms"][kPlatformKey]["url"], svc_.url() + "/pkg/" + name);
  svc_.on("GET", "/quillovox/updates/stable.json", FakeReply::text(200, manifest.dump()));
  FakeReply package;
  package.body = read_file(out / name);
  svc_.on("GET", "/pkg/" + name, package);
  auto found = check();
  // The script's manifest is accepted as is, key and signature included.
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
  auto done = install();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(current(), "versions/0.3.0");
  // The installed headless program must run from the new tree with a private profile folder.
  auto ran = run_process({(root_ / "current" / "bin" / "quillovox-headless").string(),
                          "--quillovox-profile-root", (work_ / "profile").string()},
                         "");
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->exit_code, 0) << ran->err;
  EXPECT_TRUE(fs::exists(root_ / "current" / "bin" / "quillovox"));
}

// The package and its manifest entry carry the key of the build they pack:
// here a build folder configured for aarch64, whose install writes one
// program.
TEST(PackageScript, NamesThePackageAfterTheBuildsArchitecture) {
  TempDir build, out;
  // A minimal build folder: the cache names the release host and an aarch64 key, and the install
  // script writes one program.
  write_file(build / "CMakeCache.txt",
             "QV_RELEASE_HOST:STRING=https://releases.invalid\n"
             "QV_PLATFORM_KEY:INTERNAL=linux-aarch64\n");
  write_file(build / "cmake_install.cmake",
             "file(WRITE \"${CMAKE_INSTALL_PREFIX}/bin/quillovox\" \"#!/bin/sh\\n\")\n");
  auto made = run_process({"env", "QV_PACKAGE_NO_BUILD=1", "QV_PACKAGE_BUILD_DIR=" + build.str(),
                           "QV_PACKAGE_OUT=" + out.str(),
                           std::string(QV_SOURCE_DIR) + "/scripts/package", "1.2.3"});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
  const std::string name = "quillovox-1.2.3-linux-aarch64.tar.gz";
  EXPECT_TRUE(fs::exists(out / name));
  EXPECT_TRUE(fs::exists(out / (name + ".minisig")));
  json manifest = json::parse(read_file(out / "manifest.json"));
  // The URL is the release host plus a releases path and the file name, and the signature is the
  // .minisig file in base64.
  EXPECT_EQ(manifest["platforms"],
            (json{{"linux-aarch64",
                   {{"url", "https://releases.invalid/quillovox/releases/" + name},
                    {"signature", base64_encode(read_file(out / (name + ".minisig")))}}}}));
  // A key that is not one is refused.
  write_file(build / "CMakeCache.txt", "QV_PLATFORM_KEY:INTERNAL=linux-../x\n");
  auto refused = run_process({"env", "QV_PACKAGE_NO_BUILD=1", "QV_PACKAGE_BUILD_DIR=" + build.str(),
                              "QV_PACKAGE_OUT=" + out.str(),
                              std::string(QV_SOURCE_DIR) + "/scripts/package", "1.2.4"});
  ASSERT_TRUE(refused);
  // A key containing ../ makes the script exit with status 2 and say why.
  EXPECT_EQ(refused->exit_code, 2);
  EXPECT_NE(refused->err.find("is not a platform key"), std::string::npos) << refused->err;
}

}  // namespace
}  // namespace qv::test
