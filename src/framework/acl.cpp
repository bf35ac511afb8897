/*
 * Decides whether a page may run a plug-in command and which scopes then apply.
 * parse_permission_table turns the JSON document into a PermissionTable keyed by strings such as
 * "plugin:fs|read"; authorize looks up one key for one Caller, denied grants first and allowed
 * ones after. Both kinds are tested by grant_matches, which compares labels through
 * label_glob_match and then the origin. The scopes handed back are pointers into the table, so the
 * table must outlive them.
 */
#include "framework/acl.hpp"

#include <algorithm>

namespace lumora::framework {

namespace {

// One matching label is enough, from either the window list or the web-view list. A grant with
// both lists empty matches no caller.
bool grant_matches(const AllowedCommand& grant, const Caller& caller) {
  bool labelled = false;
  for (const auto& pattern : grant.windows) labelled = labelled || label_glob_match(pattern, caller.window_label);
  for (const auto& pattern : grant.webviews) labelled = labelled || label_glob_match(pattern, caller.webview_label);
  if (!labelled) return false;
  // Local and remote grants exclude each other: a URL pattern, even "*", does not admit a page of
  // the embedded assets. A remote grant without remote_url matches nothing.
  if (grant.local_origin) return caller.local_origin;
  return !caller.local_origin && grant.remote_url && label_glob_match(*grant.remote_url, caller.origin);
}

bool any_grant_matches(const std::vector<AllowedCommand>& grants, const Caller& caller) {
  for (const auto& grant : grants)
    if (grant_matches(grant, caller)) return true;
  return false;
}

std::string plugin_of(std::string_view key) {
  // "plugin:fs|read" loses its first seven characters and is cut at the bar, which leaves "fs".
  // The min matters for shorter keys, since removing more characters than a view holds is
  // undefined.
  key.remove_prefix(std::min(key.size(), std::string_view("plugin:").size()));
  return std::string(key.substr(0, key.find('|')));
}

}  // namespace

bool label_glob_match(std::string_view pattern, std::string_view text) {
  // Backtracking matcher: on a mismatch the last "*" takes one more character. The pattern's "*" is
  // looked at first, so that a "*" in the text never consumes it as a literal.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      // With "ma*n" against "main" the star first stands for nothing at mark 2; "n" fails on "i",
      // so t resumes at 3 and "n" matches. Only the latest star needs remembering, because an
      // earlier one taking more text could not help.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so whatever remains of the pattern must have been stars. An empty
  // pattern matches only an empty text.
  return p == pattern.size();
}

Result<std::vector<const CommandScope*>> authorize(const PermissionTable& table, const std::string& key,
                                                  const Caller& caller) {
  auto refused = make_error("Command " + key + " not allowed by ACL");
  // A matching denied grant refuses the call even if an allowed grant matches too, so this test
  // has to stay ahead of the allowed lookup.
  if (auto denied = table.denied.find(key); denied != table.denied.end() && any_grant_matches(denied->second, caller))
    return refused;
  auto allowed = table.allowed.find(key);
  if (allowed == table.allowed.end()) return refused;
  std::vector<const CommandScope*> scopes;
  bool matched = false;
  for (const auto& grant : allowed->second) {
    if (!grant_matches(grant, caller)) continue;
    matched = true;
    // matched is already set, so a grant without scope still authorizes. Success with an empty
    // list is therefore possible and differs from a refusal.
    if (!grant.scope) continue;
    if (auto scope = table.scopes.find(*grant.scope); scope != table.scopes.end()) scopes.push_back(&scope->second);
  }
  if (!matched) return refused;
  if (auto wide = table.plugin_scopes.find(plugin_of(key)); wide != table.plugin_scopes.end())
    scopes.push_back(&wide->second);
  return scopes;
}

Result<PermissionTable> parse_permission_table(const nlohmann::json& doc) {
  // Missing fields, wrong types and scope numbers that do not parse all throw inside this block,
  // and the handler turns them into one error result.
  try {
    PermissionTable table;
    const auto& grant = doc.at("grant");
    AllowedCommand base{.local_origin = grant.at("origin").get<std::string>() == "local",
                        .remote_url = std::nullopt,
                        .windows = grant.at("windows").get<std::vector<std::string>>(),
                        .webviews = grant.at("webviews").get<std::vector<std::string>>(),
                        .scope = std::nullopt};
    if (!base.local_origin) base.remote_url = grant.at("origin").get<std::string>();

    auto read_commands = [&](const nlohmann::json& plugins, std::map<std::string, std::vector<AllowedCommand>>& into) {
      for (const auto& [plugin, commands] : plugins.items()) {
        for (const auto& entry : commands) {
          AllowedCommand command = base;
          std::string name;
          // An entry is either "read" or a pair such as ["read", 3], where 3 is the scope number.
          if (entry.is_array()) {
            name = entry.at(0).get<std::string>();
            command.scope = entry.at(1).get<std::uint64_t>();
          } else {
            name = entry.get<std::string>();
          }
          into["plugin:" + plugin + "|" + name].push_back(std::move(command));
        }
      }
    };
    read_commands(doc.at("allowed"), table.allowed);
    read_commands(doc.at("denied"), table.denied);

    // An entry list written "#name" refers to the top-level list of that name, so that shared
    // entries (the child processes of two scopes) are written once.
    auto entries = [&](const nlohmann::json& list) {
      const auto& resolved = list.is_string() ? doc.at(list.get<std::string>().substr(1)) : list;
      return resolved.get<std::vector<nlohmann::json>>();
    };
    auto read_scope = [&](const nlohmann::json& s) {
      return CommandScope{.allow = entries(s.at("allow")), .deny = entries(s.at("deny"))};
    };
    for (const auto& [number, scope] : doc.at("scopes").items())
      table.scopes.emplace(std::stoull(number), read_scope(scope));
    for (const auto& [plugin, scope] : doc.at("pluginScopes").items()) table.plugin_scopes.emplace(plugin, read_scope(scope));

    // authorize skips a scope number it cannot find, so a dangling number in an allowed grant is
    // rejected at load time instead of quietly losing its scope.
    for (const auto& [key, grants] : table.allowed)
      for (const auto& g : grants)
        if (g.scope && !table.scopes.contains(*g.scope))
          return make_error("grant of " + key + " names the missing scope " + std::to_string(*g.scope));
    return table;
  } catch (const std::exception& e) {
    return make_error(std::string("invalid permission table: ") + e.what());
  }
}

}  // namespace lumora::framework
