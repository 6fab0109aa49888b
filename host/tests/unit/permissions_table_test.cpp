// The permission tables of this build: which commands each plugin has, which are granted to the
// window "main" and which are refused, and the shape of every rule.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/capabilities.hpp"

namespace orlavie::shell {
namespace {

// One plugin's expected split of its manifest commands. Keys in granted must be in the access
// table and keys in refused must not be. Together the two lists must name exactly the plugin's
// manifest commands.
struct PluginExpectation {
  std::string plugin;
  std::vector<std::string> granted;
  std::vector<std::string> refused;
};

// Built once on first call and returned by reference. Each row's list lengths match the counts
// table in counts_per_plugin_match_the_manifests_and_the_grants, e.g. window has 28 granted plus
// 51 refused, giving 79. "exit" is refused under both app and process; the plugin prefix in the
// key keeps the two apart.
const std::vector<PluginExpectation>& expectations() {
  static const std::vector<PluginExpectation> table{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "shell_version", "version"},
       {"app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers",
        "remove_data_store", "set_app_theme", "set_dock_visibility"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {}},
      {"process", {"restart"}, {"exit"}},
      {"resources", {"close"}, {}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"},
       {}},
      {"updater", {"check", "download", "download_and_install", "install"}, {}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
        "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_show"}},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"},
       {"center",
        "close",
        "create",
        "destroy",
        "hide",
        "maximize",
        "minimize",
        "request_user_attention",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_fullscreen_on_monitor",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "toggle_maximize",
        "unmaximize",
        "unminimize"}},
  };
  return table;
}

// Produces the form the granted map is keyed by, e.g. ("window", "title") gives
// "plugin:window|title". Every lookup in these tests must go through it, or a present key would
// look absent.
std::string key_of(const std::string& plugin, const std::string& command) {
  return "plugin:" + plugin + "|" + command;
}

// Merges the commands of every permission manifest into one set per plugin, so two manifests for
// the same plugin pool their commands. emplace reports false when the command is already in the
// set. A repeat, within one manifest or across manifests of the same plugin, is then a non-fatal
// failure naming the manifest, and the set keeps a single copy.
std::map<std::string, std::set<std::string>> manifest_commands() {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& manifest : permission_manifests()) {
    auto& commands = out[std::string(manifest.plugin)];
    for (const auto command : manifest.commands) {
      EXPECT_TRUE(commands.emplace(command).second)
          << manifest.identifier << " lists " << command << " twice";
    }
  }
  return out;
}

// Each row gives, for one plugin, its manifest command count, how many of those the access table
// grants, and how many it refuses. Refused is checked as commands minus granted, so each row must
// satisfy commands = granted + refused, e.g. webview 18 = 4 + 14.
TEST(PermissionTable, counts_per_plugin_match_the_manifests_and_the_grants) {
  struct Counts {
    const char* plugin;
    std::size_t commands, granted, refused;
  };
  const Counts counts[] = {
      {"app", 16, 8, 8},    {"event", 4, 4, 0},     {"image", 5, 5, 0},     {"menu", 22, 22, 0},
      {"path", 8, 8, 0},    {"process", 2, 1, 1},   {"resources", 1, 1, 0}, {"tray", 12, 12, 0},
      {"updater", 4, 4, 0}, {"webview", 18, 4, 14}, {"window", 79, 28, 51},
  };
  const auto table = build_command_access_table();
  const auto manifests = manifest_commands();
  // Requires exactly as many plugins in the manifests as rows here. Without it, a plugin present
  // in the manifests but missing from counts would be skipped by the loop and go unchecked.
  ASSERT_EQ(manifests.size(), std::size(counts));

  std::size_t total_commands = 0;
  std::size_t total_granted = 0;
  for (const auto& c : counts) {
    SCOPED_TRACE(c.plugin);
    ASSERT_TRUE(manifests.contains(c.plugin));
    const auto& commands = manifests.at(c.plugin);
    // Counts only the grants for this plugin's manifest commands. A grant for a command in no
    // manifest is never counted here, which is why the end of the test also checks the size of the
    // whole granted map.
    const auto granted = std::ranges::count_if(commands, [&](const std::string& cmd) {
      return table.granted.contains(key_of(c.plugin, cmd));
    });
    EXPECT_EQ(commands.size(), c.commands);
    EXPECT_EQ(static_cast<std::size_t>(granted), c.granted);
    EXPECT_EQ(commands.size() - static_cast<std::size_t>(granted), c.refused);
    total_commands += commands.size();
    total_granted += static_cast<std::size_t>(granted);
  }
  // The totals are the column sums of counts: 16+4+5+22+8+2+1+12+4+18+79 = 171 commands and
  // 8+4+5+22+8+1+1+12+4+4+28 = 97 granted. That leaves 74 refused. Because 97 manifest commands
  // are granted, a granted map of exactly 97 keys has no room for any other key.
  EXPECT_EQ(total_commands, 171U);
  EXPECT_EQ(total_granted, 97U);
  EXPECT_EQ(total_commands - total_granted, 74U);
  // Nothing outside the manifests is granted.
  EXPECT_EQ(table.granted.size(), 97U);
}

// Each named command is looked up under its plugin's key and collected into one set, which is then
// compared with the plugin's manifest set. A plugin named here but absent from the manifests makes
// manifests.at throw std::out_of_range, which fails the test. A name in both lists would meet one
// EXPECT_TRUE and one EXPECT_FALSE, so one of them fails.
TEST(PermissionTable, every_listed_command_is_granted_or_refused_as_listed) {
  const auto table = build_command_access_table();
  const auto manifests = manifest_commands();
  for (const auto& plugin : expectations()) {
    SCOPED_TRACE(plugin.plugin);
    std::set<std::string> listed;
    for (const auto& command : plugin.granted) {
      EXPECT_TRUE(table.granted.contains(key_of(plugin.plugin, command))) << command;
      listed.insert(command);
    }
    for (const auto& command : plugin.refused) {
      EXPECT_FALSE(table.granted.contains(key_of(plugin.plugin, command))) << command;
      listed.insert(command);
    }
    // The lists name every command of the plugin's manifest, and nothing else.
    EXPECT_EQ(listed, manifests.at(plugin.plugin));
  }
}

// Beyond the single rule per key, the table as a whole carries no denied entries, no app manifest
// flag and no scopes. In this build, a command is refused only by being absent from granted.
TEST(PermissionTable, every_grant_is_one_local_rule_for_the_main_window) {
  const auto table = build_command_access_table();
  EXPECT_TRUE(table.denied.empty());
  EXPECT_FALSE(table.has_app_manifest);
  EXPECT_TRUE(table.scopes.empty());
  for (const auto& [key, rules] : table.granted) {
    SCOPED_TRACE(key);
    // Fatal, so rules.front() is never reached on an empty rule list.
    ASSERT_EQ(rules.size(), 1U);
    const auto& rule = rules.front();
    EXPECT_EQ(rule.context.kind, RuleContext::Kind::Local);
    EXPECT_EQ(rule.window_patterns, std::vector<std::string>{"main"});
    EXPECT_TRUE(rule.webview_patterns.empty());
    EXPECT_FALSE(rule.scope_id.has_value());
  }
}

}  // namespace
}  // namespace orlavie::shell
