/*
 * Lets a page run programs and open links. spawn and execute share checked(), which parses the
 * arguments, tests them against the call's scope entries and locates the program before anything
 * starts; spawn then streams events over a channel, while execute collects the output into one
 * answer. stdin_write and kill reach a child through its pid. The open command and navigations the
 * main window refused pass open_target_allowed before the system's opener is started. The children
 * all belong to one ProcessManager, which is told to kill them on exit.
 */
#include "plugins/shell/plugin.hpp"

#include <glib.h>

#include "framework/dirs.hpp"
#include "plugins/plugins.hpp"

namespace lumora::plugins {

namespace shell {

namespace {

using framework::Invocation;
using framework::make_error;
using framework::Result;
using nlohmann::json;

// Opens links that ask for a new window with the system instead of navigating the main window.
constexpr const char* link_click_script = R"js((function () {
  function openExternal(event) {
    var target = event.target;
    while (target && !(target instanceof HTMLAnchorElement)) target = target.parentElement;
    if (!target) return;
    var href = target.href;
    if (!href || target.target !== '_blank') return;
    if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    var ipc = window.__LUMORA_IPC__;
    if (!ipc) return;
    event.preventDefault();
    ipc.invoke('plugin:shell|open', { path: href });
  }
  function listen() { document.body.addEventListener('click', openExternal); }
  if (document.readyState === 'complete' || document.readyState === 'interactive') listen();
  else window.addEventListener('DOMContentLoaded', listen, true);
})();)js";

std::string invalid(std::string_view key, std::string_view command, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

// A key set to null counts as absent, so a page may send null for an optional argument. The
// pointer refers into `object` and must not outlive it.
const json* field(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// `program` is the name as the page gave it. options.program stays empty until checked() has
// matched that name to a scope entry and located the file.
struct ParsedCommand {
  std::string program;
  bool sidecar = false;
  SpawnOptions options;
};

// Works on the shape of the arguments alone; whether the program may run is decided later in
// checked(). Optional keys that are absent keep the defaults of SpawnOptions.
Result<ParsedCommand> parse_command(const json& args, std::string_view command) {
  ParsedCommand parsed;
  const auto* program = field(args, "program");
  if (!program || !program->is_string()) return make_error(invalid("program", command, "expected a string"));
  parsed.program = program->get<std::string>();
  if (const auto* list = field(args, "args")) {
    if (!list->is_array()) return make_error(invalid("args", command, "expected a list of strings"));
    for (const auto& arg : *list) {
      if (!arg.is_string()) return make_error(invalid("args", command, "expected a list of strings"));
      parsed.options.args.push_back(arg.get<std::string>());
    }
  }
  if (const auto* options = field(args, "options")) {
    if (!options->is_object()) return make_error(invalid("options", command, "expected an object"));
    // A value that is not a boolean counts as false rather than as an error.
    if (const auto* sidecar = field(*options, "sidecar")) parsed.sidecar = sidecar->is_boolean() && sidecar->get<bool>();
    // A working directory of the page's choosing would let it point a program at files it wrote.
    if (field(*options, "cwd"))
      return make_error(invalid("options", command, "cwd: a page cannot choose the working directory of a program"));
    if (const auto* env = field(*options, "env")) {
      if (!env->is_object()) return make_error(invalid("options", command, "env: expected an object"));
      for (const auto& [name, value] : env->items()) {
        // A name with "=" would move the split between name and value: "A=B" with the value "c"
        // becomes the entry "A=B=c", which reads as A set to "B=c".
        if (name.empty() || name.find('=') != std::string::npos || !value.is_string())
          return make_error(invalid("options", command, "env: expected names without '=' and text values"));
        parsed.options.env.emplace_back(name, value.get<std::string>());
      }
    }
    // Without an encoding the output is treated as text. A value that is not a string leaves
    // `name` empty, so it ends in the error below, which shows it as JSON.
    if (const auto* encoding = field(*options, "encoding")) {
      auto name = encoding->is_string() ? encoding->get<std::string>() : std::string();
      if (name == "raw") parsed.options.raw = true;
      else if (name != "utf-8" && name != "utf8" && name != "UTF-8")
        return make_error("unsupported encoding: " + (encoding->is_string() ? name : encoding->dump()));
    }
  }
  return parsed;
}

// A program named without a folder is looked up on PATH.
std::string locate(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  gchar* found = g_find_program_in_path(program.c_str());
  // A name not found on PATH comes back unchanged; no error is raised here.
  if (!found) return program;
  std::string path(found);
  g_free(found);
  return path;
}

// Raw output may not be valid UTF-8, which a JSON string needs, so it travels as a list of
// numbers. The loop variable is unsigned so that the byte 0xFF becomes 255 and not -1.
json payload_of(const ProcessEvent& event, bool raw) {
  if (raw && (event.kind == ProcessEvent::Kind::Stdout || event.kind == ProcessEvent::Kind::Stderr)) {
    json bytes = json::array();
    for (unsigned char c : event.data) bytes.push_back(c);
    return bytes;
  }
  return event.data;
}

json channel_message(const ProcessEvent& event, bool raw) {
  switch (event.kind) {
    case ProcessEvent::Kind::Stdout: return {{"event", "Stdout"}, {"payload", payload_of(event, raw)}};
    case ProcessEvent::Kind::Stderr: return {{"event", "Stderr"}, {"payload", payload_of(event, raw)}};
    case ProcessEvent::Kind::Error: return {{"event", "Error"}, {"payload", event.data}};
    case ProcessEvent::Kind::Terminated:
      // A missing code or signal is sent as null, so both keys are present in the message.
      return {{"event", "Terminated"},
              {"payload",
               {{"code", event.code ? json(*event.code) : json(nullptr)},
                {"signal", event.signal ? json(*event.signal) : json(nullptr)}}}};
  }
  return {};
}

Result<int> pid_of(const json& args, std::string_view command) {
  const auto* pid = field(args, "pid");
  if (!pid || !pid->is_number_integer()) return make_error(invalid("pid", command, "expected an integer"));
  return pid->get<int>();
}

}  // namespace

ShellPlugin::ShellPlugin(ShellSettings settings)
    : settings_(std::move(settings)), processes_(std::make_unique<ProcessManager>()) {}

ShellPlugin::~ShellPlugin() = default;

Result<void> ShellPlugin::initialize(framework::App& app, const nlohmann::json* config) {
  (void)config;
  // Settings given to the constructor win over these defaults. spawn and execute dereference
  // `lookup` without a test, so initialize must have run before them.
  if (!settings_.lookup)
    settings_.lookup = ProgramLookup{framework::path_variable("$RESOURCE").value_or("."),
                                     app.context().config.bundle.external_binaries};
  if (!settings_.open_channel)
    settings_.open_channel = [&app](const json& reference, const std::string& webview) {
      return app.open_channel(reference, webview);
    };
  // A page that the main window may not show goes to the system, under the same rule as "open".
  app.set_navigation_opener([this](const std::string& uri) { show_refused_navigation(uri); });
  return {};
}

std::vector<std::string> ShellPlugin::page_scripts() const { return {link_click_script}; }

// Reading JSON can throw, and the catch turns that into a rejection so the page still gets its
// answer. It covers the handlers themselves, not the background tasks they start, which report
// failures through their own results.
bool ShellPlugin::invoke(std::string_view command, Invocation& call) {
  try {
    if (command == "spawn") spawn(call);
    else if (command == "execute") execute(call);
    else if (command == "stdin_write") stdin_write(call);
    else if (command == "kill") kill(call);
    else if (command == "open") open(call);
    else return false;
  } catch (const std::exception& e) {
    call.responder.reject(e.what());
  }
  return true;
}

void ShellPlugin::on_exit() { processes_->kill_all(); }

// Shared by spawn and execute: the arguments checked against the entries of the call's scopes.
static Result<std::pair<ParsedCommand, std::string>> checked(const Invocation& call, std::string_view command,
                                                              const ProgramLookup& lookup) {
  // The order matters: the name is resolved against the scopes first, the arguments and variable
  // names are checked against the entry found, and only then is a file looked up. Each failure
  // returns before options.program is set, so a refused call has nothing to start.
  auto parsed = parse_command(call.args, command);
  if (!parsed) return make_error(parsed.error());
  auto resolved = resolve_program(call.scopes, parsed->program, parsed->sidecar, !parsed->options.args.empty(), lookup);
  if (!resolved) return make_error(resolved.error());
  std::vector<std::string> env_names;
  for (const auto& variable : parsed->options.env) env_names.push_back(variable.first);
  if (auto allowed = check_program_call(resolved.value(), parsed->options.args, env_names); !allowed)
    return make_error(allowed.error());
  // Checked before locate(), which would hand an empty path on as if it were a name.
  if (resolved->path.empty())
    return make_error("failed to start " + resolved->name + ": its shell scope entry names no program");
  parsed->options.program = locate(resolved->path);
  return std::pair{std::move(parsed).value(), resolved->name};
}

void ShellPlugin::spawn(Invocation& call) {
  auto command = checked(call, "spawn", *settings_.lookup);
  if (!command) return call.responder.reject(command.error());
  const auto* reference = field(call.args, "onEvent");
  // The channel is opened for the webview that made the call. It is needed before the start
  // because output has no other way to the page; a missing or unusable reference is refused while
  // no child exists yet.
  auto channel = reference && settings_.open_channel ? settings_.open_channel(*reference, call.webview_label)
                                                     : std::nullopt;
  if (!channel) return call.responder.reject(invalid("onEvent", "spawn", "expected an IPC channel"));
  framework::run_in_background([this, options = std::move(command->first.options), channel = *channel,
                                responder = call.responder] {
    // Copied for the sink, which captures by value and so does not depend on the locals of this
    // task.
    bool raw = options.raw;
    auto pid = processes_->spawn(options, [channel, raw](ProcessEvent event) {
      channel.send(channel_message(event, raw));
    });
    if (!pid) return responder.reject(pid.error());
    // Events go over the channel and the pid goes through the responder, so the page must not
    // count on the pid arriving before the first event.
    responder.resolve(pid.value());
  });
}

void ShellPlugin::execute(Invocation& call) {
  auto command = checked(call, "execute", *settings_.lookup);
  if (!command) return call.responder.reject(command.error());
  // The options move into the task, as the parsed command ends with this function. The answer
  // waits for the program's result, so the work is kept off the calling thread.
  framework::run_in_background([this, options = std::move(command->first.options), responder = call.responder] {
    auto output = processes_->execute(options);
    if (!output) return responder.reject(output.error());
    // Wraps the text in a Stdout event just to reuse the byte list of payload_of; standard error
    // takes the same path. In raw mode the two bytes "A\n" become [65, 10].
    auto text = [&](const std::string& s) { return options.raw ? payload_of({ProcessEvent::Kind::Stdout, s, {}, {}}, true) : json(s); };
    responder.resolve({{"code", output->code ? json(*output->code) : json(nullptr)},
                       {"signal", output->signal ? json(*output->signal) : json(nullptr)},
                       {"stdout", text(output->stdout_text)},
                       {"stderr", text(output->stderr_text)}});
  });
}

void ShellPlugin::stdin_write(Invocation& call) {
  auto pid = pid_of(call.args, "stdin_write");
  if (!pid) return call.responder.reject(pid.error());
  const auto* buffer = field(call.args, "buffer");
  std::string bytes;
  if (buffer && buffer->is_string()) {
    bytes = buffer->get<std::string>();
  } else if (buffer && buffer->is_array()) {
    for (const auto& b : *buffer) {
      // The range is tested before the cast to char, where 256 would wrap to 0. One bad element
      // refuses the whole buffer, so no part of it is written.
      if (!b.is_number_integer() || b.get<long long>() < 0 || b.get<long long>() > 255)
        return call.responder.reject(invalid("buffer", "stdin_write", "expected text or a list of bytes"));
      bytes.push_back(static_cast<char>(b.get<long long>()));
    }
  } else {
    return call.responder.reject(invalid("buffer", "stdin_write", "expected text or a list of bytes"));
  }
  // The answer comes from the callback, when the outcome of the write is known. The callback
  // therefore keeps its own copy of the responder.
  processes_->write_stdin(pid.value(), std::move(bytes), [responder = call.responder](Result<void> written) {
    if (!written) return responder.reject(written.error());
    responder.resolve(nullptr);
  });
}

void ShellPlugin::kill(Invocation& call) {
  auto pid = pid_of(call.args, "kill");
  if (!pid) return call.responder.reject(pid.error());
  auto killed = processes_->kill(pid.value());
  if (!killed) return call.responder.reject(killed.error());
  call.responder.resolve(nullptr);
}

void ShellPlugin::open(Invocation& call) {
  const auto* path = field(call.args, "path");
  if (!path || !path->is_string()) return call.responder.reject(invalid("path", "open", "expected a string"));
  auto target = path->get<std::string>();
  // Tested before the task is queued, so a refused target does not reach show(), which has no
  // check of its own.
  if (!open_target_allowed(target))
    return call.responder.reject("refused to open " + target +
                                 ": only web (http, https), mail and telephone addresses may be opened");
  framework::run_in_background([this, target, responder = call.responder] {
    auto shown = show(target);
    if (!shown) return responder.reject(shown.error());
    responder.resolve(nullptr);
  });
}

// The target is passed as a single argument, with no shell to interpret it. Success means that the
// opener was started: its events are dropped, so a later failure of the opener goes unreported.
Result<void> ShellPlugin::show(const std::string& target) {
  SpawnOptions options{.program = locate(settings_.opener), .args = {target}, .cwd = {}, .env = {}, .raw = false};
  auto pid = processes_->spawn(options, [](ProcessEvent) {});
  if (!pid) return make_error(pid.error());
  return {};
}

void ShellPlugin::show_refused_navigation(const std::string& uri) {
  // No call is waiting for an answer here, so a target that may not be opened is dropped silently,
  // and so is an error from show().
  if (!open_target_allowed(uri)) return;
  framework::run_in_background([this, uri] { (void)show(uri); });
}

}  // namespace shell

std::unique_ptr<framework::Plugin> make_shell_plugin() { return std::make_unique<shell::ShellPlugin>(); }

}  // namespace lumora::plugins
