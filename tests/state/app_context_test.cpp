// The application context the shell is built from.
#include "state/app_context.h"

#include <gtest/gtest.h>

#include <set>

#include "core/base64.h"
#include "core/json.h"
#include "qv/build_config.h"
#include "state/shell_operations.h"

namespace qv::test {
namespace {

// The context holds two windows in a fixed order, main first and badge second; the test reads them
// by index, so reordering the table makes these checks fail before any label is compared.
TEST(AppContext, WindowTable) {
  auto c = state::build_app_context();
  ASSERT_EQ(c.windows.size(), 2u);
  const auto& main = c.windows[0];
  const auto& badge = c.windows[1];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Quillovox");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(980, 720));
  EXPECT_TRUE(main.resizable && main.decorations && main.shadow);
  EXPECT_FALSE(main.transparent || main.always_on_top || main.skip_taskbar || main.fullscreen);

  EXPECT_EQ(badge.label, "badge");
  EXPECT_EQ(badge.title, "Quillovox Badge");
  EXPECT_EQ(std::pair(badge.width, badge.height), std::pair(220, 60));
  EXPECT_FALSE(badge.resizable || badge.decorations || badge.shadow || badge.fullscreen);
  EXPECT_TRUE(badge.transparent && badge.always_on_top && badge.skip_taskbar);
  // window() returns a pointer into the windows vector itself, so the badge lookup must equal the
  // address of element 1; an unknown label gives nullptr rather than an error.
  EXPECT_EQ(c.window("badge"), &c.windows[1]);
  EXPECT_EQ(c.window("other"), nullptr);
}

// The whole policy is compared as one string, so an added source, a reordered directive or changed
// spacing fails the test.
TEST(AppContext, ContentSecurityPolicyIsExact) {
  EXPECT_EQ(state::build_app_context().csp,
            "default-src 'self' quillovox: asset:; img-src 'self' asset: data: blob:; "
            "style-src 'self' 'unsafe-inline'; script-src 'self'; "
            "connect-src 'self' http: https: ws: wss:; font-src 'self' data:; "
            "media-src 'self' asset: data: blob:;");
}

// The updater has exactly one endpoint, built from the build configuration's release host followed
// by a fixed path.
TEST(AppContext, UpdaterConfiguration) {
  auto c = state::build_app_context();
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  EXPECT_EQ(c.updater.endpoints[0],
            std::string(build::kReleaseHost) + "/quillovox/updates/stable.json");
  EXPECT_EQ(c.updater.windows_install_mode, "passive");
  // A two-line minisign public key file, base64 in 152 characters.
  ASSERT_EQ(c.updater.pubkey.size(), 152u);
  // The key is checked in two layers: the outer base64 decodes to text whose first line begins
  // with the comment prefix, and the line after the first newline is base64 again.
  auto decoded = base64_decode(c.updater.pubkey);
  ASSERT_TRUE(decoded);
  std::string text(decoded->begin(), decoded->end());
  EXPECT_EQ(text.rfind("untrusted comment: minisign public key ", 0), 0u) << text;
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string key_line = text.substr(nl + 1);
  ASSERT_FALSE(key_line.empty());
  // A trailing newline after the key line, if present, is removed so that only the key's own
  // base64 is decoded.
  if (key_line.back() == '\n') key_line.pop_back();
  auto key = base64_decode(key_line);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 42u);  // "Ed", key id, Ed25519 key
  // Besides the length, only the first two bytes are pinned, to the letters E and d; the rest of
  // the key is not inspected.
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
}

TEST(AppContext, ShellOperationAllowList) {
  auto c = state::build_app_context();
  // Every allowed operation is either performed by the desktop shell or
  // named as not performed on Linux, never both, and each is named once.
  std::set<std::string> performed;
  // emplace's second member is false when the name is already in the set, which flags an operation
  // listed twice in the table.
  for (const auto& op : state::operation_table()) {
    EXPECT_TRUE(performed.emplace(op.name).second) << "twice in the table: " << op.name;
  }
  // named starts as the performed set and grows by the names not performed on Linux, so it ends as
  // the union that the allow-list must equal exactly.
  std::set<std::string> named = performed;
  for (auto op : state::operations_not_on_linux()) {
    EXPECT_EQ(performed.count(std::string(op)), 0u) << "performed, yet not on Linux: " << op;
    EXPECT_TRUE(named.emplace(op).second) << "twice: " << op;
  }
  // Comparing the set's size with the list's size detects a duplicate entry that the set alone
  // would hide.
  std::set<std::string> allowed(c.shell_operations.begin(), c.shell_operations.end());
  EXPECT_EQ(allowed.size(), c.shell_operations.size()) << "an operation allowed twice";
  EXPECT_EQ(allowed, named);
  for (const char* op : {"window|show", "window|set_focus", "window|start_dragging", "window|close",
                         "dialog|confirm", "process|exit", "app|version"}) {
    EXPECT_TRUE(c.operation_allowed(op)) << op;
  }
  // The interface cannot reach the shell's store or log, nor set a position.
  for (const char* op : {"store|set", "store|save", "log|log", "window|set_position", "window", "",
                         "window|show "}) {
    // Matching is exact: the bare prefix window, an empty name and a name with a trailing space
    // are all refused.
    EXPECT_FALSE(c.operation_allowed(op)) << op;
  }
}

TEST(AppContext, ConfigurationTextCopiesTheContext) {
  auto c = state::build_app_context();
  // config_json is parsed back and spot-checked against the context's own fields, so the text and
  // the structure must stay in agreement; permissions holds one entry per allowed operation.
  auto parsed = parse_json(c.config_json);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["productName"], "Quillovox");
  // The version is a literal here, so changing the application version also requires changing this
  // expectation.
  EXPECT_EQ((*parsed)["version"], "0.2.52");
  EXPECT_EQ((*parsed)["identifier"], "com.quillovox.desktop");
  EXPECT_EQ((*parsed)["app"]["security"]["csp"], c.csp);
  EXPECT_EQ((*parsed)["app"]["windows"][1]["alwaysOnTop"], true);
  EXPECT_EQ((*parsed)["plugins"]["updater"]["pubkey"], c.updater.pubkey);
  EXPECT_EQ((*parsed)["permissions"].size(), c.shell_operations.size());
}

}  // namespace
}  // namespace qv::test
