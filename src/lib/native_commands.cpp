/*
 * Answers four page commands by exact name and leaves every other name to the caller by returning
 * false. invoke_handler looks the name up with find_command, then either greets or has answer_path
 * join fixed parts onto the folder of the running executable. Once a name is recognised the result
 * is true, even when the reply is a rejection.
 */
#include "lib/native_commands.hpp"

#include <array>
#include <filesystem>
#include <string_view>

#include "framework/platform.hpp"

namespace lumora {

namespace {

enum class Command { Greet, ModelDir, SidecarPath, SidecarBinaryPath };

// Length first, then the whole name, byte for byte.
std::optional<Command> find_command(std::string_view name) {
  // "greet" has 5 bytes and "get_sidecar_binary_path" has 23. Renaming a command means changing
  // its case number too, or it never matches.
  switch (name.size()) {
    case 5: return name == "greet" ? std::optional(Command::Greet) : std::nullopt;
    case 13: return name == "get_model_dir" ? std::optional(Command::ModelDir) : std::nullopt;
    case 16: return name == "get_sidecar_path" ? std::optional(Command::SidecarPath) : std::nullopt;
    case 23: return name == "get_sidecar_binary_path" ? std::optional(Command::SidecarBinaryPath) : std::nullopt;
    default: return std::nullopt;
  }
}

void answer_path(framework::Invocation& call, std::initializer_list<std::string_view> parts) {
  auto dir = resource_dir();
  if (!dir) {
    call.responder.reject("unknown path");
    return;
  }
  std::filesystem::path path(*dir);
  // With the executable in /opt/app, the parts sidecar-dist and omr-sidecar give
  // /opt/app/sidecar-dist/omr-sidecar. Nothing checks that the path exists.
  for (auto part : parts) path /= part;
  call.responder.resolve(path.string());  // invalid UTF-8 becomes U+FFFD when the reply is written
}

}  // namespace

std::optional<std::string> resource_dir() {
  auto exe = framework::platform::executable_path();
  if (!exe) return std::nullopt;
  return std::filesystem::path(*exe).parent_path().string();
}

bool invoke_handler(framework::Invocation& call) {
  auto command = find_command(call.command);
  if (!command) return false;
  switch (*command) {
    case Command::Greet: {
      // Stays null for arguments that are no object as well as for a missing key; that choice
      // picks the message below.
      const auto* name = call.args.is_object() && call.args.contains("name") ? &call.args["name"] : nullptr;
      if (!name || !name->is_string()) {
        call.responder.reject(std::string("invalid args `name` for command `greet`: ") +
                              (name ? "invalid type: expected a string" : "command greet missing required key name"));
        return true;
      }
      call.responder.resolve("你好，" + name->get<std::string>() + "！澄星乐笺桌面端已就绪。");
      return true;
    }
    case Command::ModelDir: answer_path(call, {"model-weights"}); return true;
    case Command::SidecarPath: answer_path(call, {"sidecar-dist", "omr-sidecar"}); return true;
    case Command::SidecarBinaryPath: answer_path(call, {"sidecar-dist", "omr-sidecar-aarch64-apple-darwin"}); return true;
  }
  return false;
}

bool invoke_handler_once(framework::Invocation& call) { return invoke_handler(call); }

}  // namespace lumora
