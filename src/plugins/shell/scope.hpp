#pragma once
// The shell plug-in's typed checks: which program a page may start, and what it may open.
#include <string>
#include <string_view>
#include <vector>

#include "framework/acl.hpp"
#include "framework/result.hpp"

namespace lumora::plugins::shell {

// The program behind an allowed entry name. `path` is empty for an entry that names no program:
// it passes the check and then fails to start.
struct ResolvedProgram {
  std::string name;
  std::string path;
  std::vector<std::string> env;  // the variables a page may set for it: the entry's "env" list
  bool system_opener = false;    // the entry "open", whose one argument is a target to show
};

struct ProgramLookup {
  std::string resource_dir;                    // where shipped side-car binaries lie
  std::vector<std::string> external_binaries;  // the bundle's list, e.g. "sidecar-dist/omr-sidecar"
};

// `program` must equal the "name" of an allow entry whose side-car flag equals `sidecar`; a deny
// entry of that name wins. Arguments are accepted only by entries with "args": true.
[[nodiscard]] framework::Result<ResolvedProgram> resolve_program(const std::vector<const framework::CommandScope*>& scopes,
                                                                 std::string_view program, bool sidecar,
                                                                 bool has_args, const ProgramLookup& lookup);

// What the page passes along must suit the entry: only variables of its "env" list, and for the
// system opener exactly one target (see opener_target_allowed).
[[nodiscard]] framework::Result<void> check_program_call(const ResolvedProgram& program,
                                                         const std::vector<std::string>& args,
                                                         const std::vector<std::string>& env_names);

// The built-in rule of "open": web, mail and telephone addresses only. `\w` is Unicode-aware, as
// in the regular-expression engines such rules are written for.
[[nodiscard]] bool open_target_allowed(const std::string& target);

// What the system opener may be given: an absolute path of an existing regular file, or an address
// that the open rule accepts. Nothing that starts with "-" (an option of the opener) passes.
[[nodiscard]] bool opener_target_allowed(const std::string& target);

}  // namespace lumora::plugins::shell
