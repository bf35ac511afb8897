#include "plugins/shell/scope.hpp"

#include <filesystem>
#include <regex>

#include "framework/dirs.hpp"

namespace lumora::plugins::shell {

using framework::make_error;

namespace {

bool entry_is_sidecar(const nlohmann::json& entry) {
  auto it = entry.find("sidecar");
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

bool entry_names(const nlohmann::json& entry, std::string_view program) {
  auto it = entry.find("name");
  return entry.is_object() && it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == program;
}

// A side-car named "omr-sidecar" is the bundle's external binary ending in that name.
std::string sidecar_path(std::string_view name, const ProgramLookup& lookup) {
  for (const auto& binary : lookup.external_binaries) {
    if (std::filesystem::path(binary).filename() == name)
      return (std::filesystem::path(lookup.resource_dir) / binary).string();
  }
  return (std::filesystem::path(lookup.resource_dir) / name).string();
}

}  // namespace

framework::Result<ResolvedProgram> resolve_program(const std::vector<const framework::CommandScope*>& scopes,
                                                   std::string_view program, bool sidecar, bool has_args,
                                                   const ProgramLookup& lookup) {
  const auto refused = make_error("program not allowed on the configured shell scope: " + std::string(program));
  const nlohmann::json* found = nullptr;
  for (const auto* scope : scopes) {
    if (!scope) continue;
    for (const auto& entry : scope->deny)
      if (entry_names(entry, program)) return refused;
    for (const auto& entry : scope->allow)
      if (!found && entry_names(entry, program) && entry_is_sidecar(entry) == sidecar) found = &entry;
  }
  if (!found) return refused;
  auto args = found->find("args");
  bool any_args = args != found->end() && args->is_boolean() && args->get<bool>();
  if (has_args && !any_args) return refused;

  ResolvedProgram resolved{std::string(program), {}};
  if (sidecar) {
    resolved.path = sidecar_path(program, lookup);
  } else if (auto cmd = found->find("cmd"); cmd != found->end() && cmd->is_string()) {
    auto expanded = cmd->get_ref<const std::string&>().starts_with("$")
                        ? framework::expand_path_variable(cmd->get_ref<const std::string&>())
                        : std::optional<std::string>(cmd->get<std::string>());
    if (!expanded) return make_error("unknown path variable in the shell scope entry " + resolved.name);
    resolved.path = *expanded;
  }
  return resolved;
}

bool open_target_allowed(const std::string& target) {
  static const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(target, rule);
}

}  // namespace lumora::plugins::shell
