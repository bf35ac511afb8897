// The framework's own services as plug-ins of its own, ahead of the host's.
#include "framework/core/core.hpp"
#include "framework/events.hpp"

#include <algorithm>

namespace lumora::framework::core {

namespace {

// Answers fixed facts about the running application from the context that App holds. A command it
// knows is answered once through the responder and returns true. An unknown one returns false with
// the responder untouched, so a new branch must keep that pairing.
class AppService final : public Plugin {
 public:
  explicit AppService(App& app) : app_(app) {}
  [[nodiscard]] std::string name() const override { return "app"; }
  bool invoke(std::string_view command, Invocation& call) override {
    const auto& context = app_.context();
    if (command == "version") call.responder.resolve(context.package.version.to_string());
    else if (command == "name") call.responder.resolve(context.package.name);
    else if (command == "identifier") call.responder.resolve(context.config.identifier);
    else if (command == "framework_version") call.responder.resolve(std::string(framework_version));
    else if (command == "bundle_type") call.responder.resolve(nullptr);  // run from a build, not a package
    else if (command == "supports_multiple_windows") call.responder.resolve(true);
    else if (command == "register_listener" || command == "remove_listener")
      call.responder.reject("app listeners are not available on this platform");
    else return false;
    return true;
  }

 private:
  // Borrowed, not owned: the App must outlive this plug-in.
  App& app_;
};

// Thin adapter over path_command: it holds no state, and turns a Result into a resolve or a
// reject.
class PathService final : public Plugin {
 public:
  [[nodiscard]] std::string name() const override { return "path"; }
  bool invoke(std::string_view command, Invocation& call) override {
    static constexpr std::string_view known[] = {"resolve_directory", "join", "resolve", "normalize",
                                                 "is_absolute", "basename", "dirname", "extname"};
    // Checked first because path_command reports an unknown name as an ordinary error, which would
    // be answered as a failed command instead of returning false. A command added to path_command
    // stays unreachable from a page until it is listed here too.
    if (std::find(std::begin(known), std::end(known), command) == std::end(known)) return false;
    auto result = path_command(command, call.args);
    if (result) call.responder.resolve(result.value());
    else call.responder.reject(result.error());
    return true;
  }
};

// Lets pages use the App's event hub: it checks the arguments, turns them into hub calls and
// answers with a listener id or null.
class EventService final : public Plugin {
 public:
  explicit EventService(App& app) : app_(app) {}
  [[nodiscard]] std::string name() const override { return "event"; }
  bool invoke(std::string_view command, Invocation& call) override {
    const auto& args = call.args;
    // Anything but a string under "event" becomes the empty string, which the name check below
    // refuses.
    auto event = args.is_object() && args.contains("event") && args["event"].is_string()
                     ? args["event"].get<std::string>()
                     : std::string();
    // Comes before the name check, so that an unknown command returns false even when its
    // arguments are bad too.
    if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") return false;
    // Passing this check also proves that args is an object, since the name stays empty otherwise.
    // The args.value calls below depend on that: they throw on any other JSON type.
    if (!is_valid_event_name(event)) {
      call.responder.reject("invalid args `event`: an event name of letters, digits, '-', '/', ':' and '_'");
      return true;
    }
    // A missing payload is delivered as null.
    auto payload = args.value("payload", nlohmann::json());
    if (command == "listen") {
      // Only a non-negative integer passes: 7 is accepted, while -1, 1.5 and "7" are refused.
      if (!args.contains("handler") || !args["handler"].is_number_unsigned()) {
        call.responder.reject("invalid args `handler`: expected a callback id");
        return true;
      }
      // Without a target the value is null, which parses as Any.
      auto target = parse_event_target(args.value("target", nlohmann::json()));
      if (!target) return call.responder.reject(target.error()), true;
      // The listener is tied to the calling window and web view as the call reports them, not to
      // labels taken from the page's arguments.
      auto id = app_.events().listen(event, target.value(), args["handler"].get<std::uint64_t>(), call.window_label,
                                     call.webview_label);
      call.responder.resolve(id);
    } else if (command == "unlisten") {
      if (!args.contains("eventId") || !args["eventId"].is_number_unsigned())
        return call.responder.reject("invalid args `eventId`: expected a listener id"), true;
      // An id that matches no listener of this event removes nothing, and the call still resolves
      // with null.
      app_.events().unlisten(event, args["eventId"].get<std::uint64_t>());
      call.responder.resolve(nullptr);
    } else if (command == "emit") {
      app_.events().emit(event, payload);
      call.responder.resolve(nullptr);
    } else {
      // With no target given this becomes Any, so emit_to then chooses the same listeners as emit.
      auto target = parse_event_target(args.value("target", nlohmann::json()));
      if (!target) return call.responder.reject(target.error()), true;
      app_.events().emit_to(target.value(), event, payload);
      call.responder.resolve(nullptr);
    }
    return true;
  }

 private:
  App& app_;
};

// A service that this platform does not run: every command answers so, none is dropped.
class UnavailableService final : public Plugin {
 public:
  explicit UnavailableService(std::string name) : name_(std::move(name)) {}
  [[nodiscard]] std::string name() const override { return name_; }
  bool invoke(std::string_view command, Invocation& call) override {
    // For the service "menu" and the command "new" the text starts with "plugin:menu|new".
    call.responder.reject("plugin:" + name_ + "|" + std::string(command) + " is not available on this platform");
    return true;
  }

 private:
  std::string name_;
};

}  // namespace

// Builds a new set on each call and hands its ownership to the caller. The app and event services
// keep a reference to `app`, so it must outlive the returned plug-ins.
std::vector<std::unique_ptr<Plugin>> make_core_plugins(App& app) {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(std::make_unique<AppService>(app));
  plugins.push_back(std::make_unique<PathService>());
  plugins.push_back(std::make_unique<EventService>(app));
  // No tray service runs in this application: a tray call that the table grants finds no command.
  for (const char* name : {"window", "webview", "menu", "image", "resources"})
    plugins.push_back(std::make_unique<UnavailableService>(name));
  return plugins;
}

}  // namespace lumora::framework::core
