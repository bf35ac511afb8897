/*
 * Decides whether a page may start a program or open a target. resolve_program() looks a name up
 * in the allow and deny entries and returns a ResolvedProgram; check_program_call() takes that
 * result and tests the variables and, for the system opener, its argument. Such an argument goes
 * to opener_target_allowed(), which looks at the file system for absolute paths and passes the
 * rest to the pattern in open_target_allowed(). Refusals come back as an error or as false, and
 * the compiled pattern is built once and shared by later calls.
 */
#include "plugins/shell/scope.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "framework/dirs.hpp"

namespace lumora::plugins::shell {

using framework::make_error;

namespace {

// After the scheme there must be at least two characters, the first a word character: "tel:12"
// matches, "tel:1" does not, because `.+` needs one of its own. Schemes match in lower case only.
constexpr std::string_view open_rule = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
// The table's entry of the system's file and address opener.
constexpr std::string_view system_opener_entry = "open";

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// UTF with Unicode properties: `\w` takes letters and digits of every script, not ASCII only.
const pcre2_code* compiled_open_rule() {
  // A static local is initialised once even when several threads arrive together, and matching
  // only reads the pattern. If compiling fails the pointer stays null, and open_target_allowed()
  // then refuses everything.
  static const std::unique_ptr<pcre2_code, CodeFree> code([] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(open_rule.data()), open_rule.size(), PCRE2_UTF | PCRE2_UCP,
                         &error, &offset, nullptr);
  }());
  return code.get();
}

// A missing or malformed list gives no names, so check_program_call() then refuses every variable.
std::vector<std::string> entry_env(const nlohmann::json& entry) {
  std::vector<std::string> names;
  auto it = entry.find("env");
  if (it == entry.end() || !it->is_array()) return names;
  for (const auto& name : *it)
    if (name.is_string()) names.push_back(name.get<std::string>());
  return names;
}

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
  // Only the last path component is compared: with resource_dir "/res", "omr-sidecar" finds
  // "sidecar-dist/omr-sidecar" and gives "/res/sidecar-dist/omr-sidecar". An unlisted name is
  // looked for directly in resource_dir.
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
  // The loop goes on after a match, because a deny entry in a later scope must still win. Among
  // allow entries the first match is kept. `found` points into the caller's scopes, so whatever is
  // returned is copied out of it.
  for (const auto* scope : scopes) {
    if (!scope) continue;
    for (const auto& entry : scope->deny)
      if (entry_names(entry, program)) return refused;
    for (const auto& entry : scope->allow)
      if (!found && entry_names(entry, program) && entry_is_sidecar(entry) == sidecar) found = &entry;
  }
  if (!found) return refused;
  // Only a literal true counts; a list or a string under "args" permits no arguments.
  auto args = found->find("args");
  bool any_args = args != found->end() && args->is_boolean() && args->get<bool>();
  if (has_args && !any_args) return refused;

  ResolvedProgram resolved{.name = std::string(program), .path = {}, .env = entry_env(*found),
                           .system_opener = !sidecar && program == system_opener_entry};
  // A side-car's path comes from the bundle, and a "cmd" in its entry is not read. For other
  // programs "cmd" is taken as written unless it starts with "$"; an unknown variable is an error,
  // so that an unexpanded path is never run.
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

framework::Result<void> check_program_call(const ResolvedProgram& program, const std::vector<std::string>& args,
                                           const std::vector<std::string>& env_names) {
  for (const auto& name : env_names)
    if (std::find(program.env.begin(), program.env.end(), name) == program.env.end())
      return make_error("environment variable not allowed on the configured shell scope: " + name);
  if (!program.system_opener) return {};
  if (args.size() != 1) return make_error(program.name + " takes exactly one argument: the file or address to open");
  if (!opener_target_allowed(args.front()))
    return make_error("refused to open " + args.front() +
                      ": only an existing file by its absolute path, or a web (http, https), mail or telephone "
                      "address may be opened");
  return {};
}

bool open_target_allowed(const std::string& target) {
  const auto* rule = compiled_open_rule();
  if (!rule) return false;
  // The match writes its results here, so each call has its own block while the pattern is shared.
  std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(rule, nullptr));
  if (!data) return false;
  // Invalid UTF-8 is an error of the match, and so a refusal.
  return pcre2_match(rule, reinterpret_cast<PCRE2_SPTR>(target.data()), target.size(), 0, 0, data.get(), nullptr) >= 0;
}

bool opener_target_allowed(const std::string& target) {
  // System calls end a path at the first NUL, so the file checked could differ from the full
  // string.
  if (target.find('\0') != std::string::npos) return false;
  if (!target.starts_with('/')) return open_target_allowed(target);
  // With an error code a missing or unreachable file gives false instead of an exception.
  // Directories are refused too.
  std::error_code error;
  return std::filesystem::is_regular_file(target, error);
}

}  // namespace lumora::plugins::shell
