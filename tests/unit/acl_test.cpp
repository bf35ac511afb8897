// The main window's permission table as built into the application, and the look-up of one call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/build_context.hpp"
#include "framework/acl.hpp"

namespace lumora {
namespace {

using framework::Caller;
using framework::PermissionTable;
using nlohmann::json;

// Built on first use and then shared read-only by the tests, so they all look at the same table.
const PermissionTable& table() {
  static const PermissionTable built = config::build_permission_table();
  return built;
}

struct Expected {
  const char* plugin;
  std::vector<const char*> commands;
  // Runs parallel to commands, index by index; 0 marks a command without a scope in a group where
  // others have one.
  std::vector<int> scopes;  // per command, or empty when none has one
};

// In the shell group, for example, execute has scope 6 and spawn scope 7, while kill, open and
// stdin_write have none. A non-empty scope list needs as many entries as its command list, since
// it is indexed by command position.
const std::vector<Expected> expected_grants = {
    {"app", {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
             "supports_multiple_windows", "version"}, {}},
    {"deep-link", {"get_current"}, {}},
    {"dialog", {"message", "open", "save"}, {}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
    {"fs", {"write_text_file", "open", "write", "write_file", "read_text_file", "exists", "mkdir", "stat"},
     {1, 2, 2, 2, 3, 4, 5, 13}},
    {"http", {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}, {8, 9, 10, 11, 12}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
              "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
              "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}, {}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}, {}},
    {"process", {"exit", "restart"}, {}},
    {"resources", {"close"}, {}},
    {"shell", {"execute", "spawn", "kill", "open", "stdin_write"}, {6, 7, 0, 0, 0}},
    {"sql", {"execute", "select"}, {}},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
              "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
              "set_visible"}, {}},
    {"updater", {"check", "download", "download_and_install", "install"}, {}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, {}},
    {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                "title"}, {}},
};

// Flattens the list above and the built table into maps of the same shape and compares them whole,
// so a missing key, an extra key and a wrong scope number each fail.
TEST(PermissionTable, GrantsExactlyTheListedKeysToLocalPagesOfMain) {
  std::map<std::string, std::optional<std::uint64_t>> expected;
  for (const auto& group : expected_grants)
    for (std::size_t i = 0; i < group.commands.size(); ++i) {
      // Stays empty for an unscoped command, which is different from holding 0: the comparison
      // below tells the two apart.
      std::optional<std::uint64_t> scope;
      if (!group.scopes.empty() && group.scopes[i] != 0) scope = group.scopes[i];
      // The key is the form in which a call names its command: "stat" in the fs group becomes
      // "plugin:fs|stat" with scope 13.
      expected[std::string("plugin:") + group.plugin + "|" + group.commands[i]] = scope;
    }
  // Guards the list itself. A command entered twice in one group would collapse into one map entry
  // and lower the count.
  ASSERT_EQ(expected.size(), 122u);

  std::map<std::string, std::optional<std::uint64_t>> actual;
  for (const auto& [key, grants] : table().allowed) {
    SCOPED_TRACE(key);
    // Has to stop the test rather than just record a failure, because front() on an empty list is
    // undefined. One grant per key also means that the checks below cover everything that grants
    // it.
    ASSERT_EQ(grants.size(), 1u);
    const auto& g = grants.front();
    EXPECT_TRUE(g.local_origin);
    EXPECT_FALSE(g.remote_url);
    EXPECT_THAT(g.windows, testing::ElementsAre("main"));
    EXPECT_TRUE(g.webviews.empty());
    actual[key] = g.scope;
  }
  EXPECT_EQ(actual, expected);
  // The comparison above reads only the allowed keys, so denials and plug-in-wide scopes need
  // their own checks.
  EXPECT_TRUE(table().denied.empty());
  EXPECT_TRUE(table().plugin_scopes.empty());
}

// The numbers are those the grants refer to: 1 to 5 and 13 belong to fs commands, 6 and 7 to
// shell, 8 to 12 to http.
TEST(PermissionTable, HasTheThirteenScopesWithTheirAllowEntries) {
  const json child_processes = json::parse(R"([
    {"name": "omr-sidecar", "sidecar": true, "args": true, "env": ["OMR_MODEL_DIR", "OMR_DEVICE"]},
    {"name": "omr-sidecar-bin", "cmd": "$RESOURCE/sidecar-dist/omr-sidecar-aarch64-apple-darwin", "args": true,
     "env": ["OMR_MODEL_DIR", "OMR_DEVICE"]},
    {"name": "python3", "args": true},
    {"name": "open", "cmd": "xdg-open", "args": true}])");
  const auto& scopes = table().scopes;
  ASSERT_EQ(scopes.size(), 13u);
  // Compares as JSON: the order of entries in the list matters, the order of keys within an entry
  // does not. A missing number makes at() throw, which fails the test.
  auto allow = [&](std::uint64_t n) { return json(scopes.at(n).allow); };
  EXPECT_EQ(allow(1), json::parse(R"([{"path":"$DOWNLOAD/**"},{"path":"$DOCUMENT/**"},{"path":"$TEMP/**"},{"path":"$APPDATA/**"}])"));
  for (std::uint64_t n : {2, 3, 4, 5, 13}) EXPECT_EQ(allow(n), json::parse(R"([{"path":"$APPDATA/**"}])")) << n;
  // Scopes 6 and 7 belong to execute and spawn, which must accept the same programs; a change to
  // one list has to be made in the other too.
  EXPECT_EQ(allow(6), child_processes);
  EXPECT_EQ(allow(7), child_processes);
  for (std::uint64_t n = 8; n <= 12; ++n) {
    SCOPED_TRACE(n);
    // Must hold before entry 0 is read on the next line.
    ASSERT_EQ(scopes.at(n).allow.size(), 1u);
    auto url = scopes.at(n).allow[0].at("url").get<std::string>();
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_TRUE(url.ends_with("/**")) << url;
    EXPECT_EQ(url.find('/', 8), url.size() - 3) << "origin then /** only: " << url;
  }
  // An added deny entry would narrow a scope without changing its allow list, so the checks above
  // would not notice it.
  for (const auto& [n, scope] : scopes) EXPECT_TRUE(scope.deny.empty()) << n;
}

TEST(PermissionTable, AuthorizesByKeyWindowAndOrigin) {
  const Caller main_page{.window_label = "main", .webview_label = "main", .local_origin = true, .origin = "app://localhost"};
  Caller other_window = main_page;
  other_window.window_label = other_window.webview_label = "other";
  // Keeps both labels as "main", so that a refusal can only come from the origin.
  Caller remote = main_page;
  remote.local_origin = false;
  remote.origin = "https://evil.example";
  struct Case {
    const char* name;
    std::string key;
    Caller caller;
    bool allowed;
    // Number of scopes handed back with a granted call; not looked at when the call is refused.
    std::size_t scopes;
  } cases[] = {
      {"granted, no scope", "plugin:app|version", main_page, true, 0},
      {"granted with its scope", "plugin:fs|write_text_file", main_page, true, 1},
      {"not in the table", "plugin:fs|read_file", main_page, false, 0},
      {"capitalised plug-in name", "plugin:FS|exists", main_page, false, 0},
      {"confirm is no dialog command", "plugin:dialog|confirm", main_page, false, 0},
      {"another window", "plugin:app|version", other_window, false, 0},
      {"a remote origin", "plugin:app|version", remote, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = framework::authorize(table(), c.key, c.caller);
    // Stops here on a mismatch, because the lines below read value() or error() according to the
    // expected outcome.
    ASSERT_EQ(result.has_value(), c.allowed);
    if (c.allowed) EXPECT_EQ(result.value().size(), c.scopes);
    else EXPECT_EQ(result.error(), "Command " + c.key + " not allowed by ACL");
  }
}

// The pattern has to cover the whole text and case counts: "main" matches neither "Main" nor
// "main2", and "*n" fails on "main2" because of the trailing 2.
TEST(PermissionTable, GlobMatchesWholeLabels) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {{"main", "main", true},   {"main", "Main", false}, {"main", "main2", false},
               {"m*", "main", true},     {"*", "", true},         {"ma?n", "main", true},
               {"*n", "main2", false},   {"a*b*c", "axxbyyc", true},
               // A "*" in the text is an ordinary character; the pattern's "*" still matches runs.
               {"a*b", "a*xb", true},    {"?*?", "**zxc", true},  {"main*", "main*-2", true},
               {"a*", "b*", false},      {"*?", "", false}};
  // "?*?" on "**zxc" matches with "?" taking the first "*", "*" taking "*zx" and "?" taking "c".
  // "*?" fails on empty text because "?" needs one character, whereas "*" alone accepts none.
  for (const auto& c : cases) EXPECT_EQ(framework::label_glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

}  // namespace
}  // namespace lumora
