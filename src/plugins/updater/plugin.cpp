/*
 * Serves the page's update commands and keeps the updates found so far. A check asks the endpoints
 * in turn and files what it finds under a new id; the page hands that id back to download and
 * install, which look the record up again. The slow part of each command runs in the background on
 * copies of the settings made by initialize, which therefore has to come first. The tasks share
 * the records, and one mutex guards the table and the kept file paths.
 */
#include "plugins/updater/plugin.hpp"

#include <unistd.h>

#include <utility>

#include "framework/platform.hpp"
#include "plugins/plugins.hpp"

namespace lumora::plugins::updater {

using framework::Invocation;
using framework::make_error;
using framework::Result;
using nlohmann::json;

namespace {

// Gives nothing unless the id is a non-negative whole JSON number: 3 is taken, while -3, 3.0 and
// "3" are not. If "update" is not an object, the id is looked for in the arguments themselves.
std::optional<std::uint64_t> rid_of(const json& args) {
  const json* holder = &args;
  // The page may pass the id itself or the update record that "check" gave.
  if (args.contains("update") && args["update"].is_object()) holder = &args["update"];
  if (!holder->contains("rid") || !(*holder)["rid"].is_number_unsigned()) return std::nullopt;
  return (*holder)["rid"].get<std::uint64_t>();
}

json page_record(std::uint64_t rid, const UpdateInfo& info, const framework::SemVer& current) {
  return {{"rid", rid},
          {"currentVersion", current.to_string()},
          {"version", info.version_text},
          {"date", info.pub_date ? json(*info.pub_date) : json(nullptr)},
          {"body", info.notes ? json(*info.notes) : json(nullptr)},
          {"rawJson", info.raw}};
}

}  // namespace

UpdaterPlugin::UpdaterPlugin(UpdaterOptions options) : options_(std::move(options)) {}

// A download that was never installed leaves nothing beside the executable.
UpdaterPlugin::Pending::~Pending() {
  // A record cannot be copied, so one destructor answers for the file. It runs when the table and
  // the last background task have let go; install empties the field beforehand, which keeps a file
  // in the midst of installation from being removed here.
  if (verified_file) ::unlink(verified_file->c_str());
}

// Without a configuration this still succeeds, and check later rejects for want of an endpoint; a
// configuration that does not parse fails the start. current_ is set before the user agent, which
// is built from it.
Result<void> UpdaterPlugin::initialize(framework::App& app, const json* config) {
  app_ = &app;
  current_ = app.context().package.version;
  if (config) {
    auto parsed = parse_updater_config(*config);
    if (!parsed) return make_error(parsed.error());
    config_ = std::move(parsed).value();
  }
  // Taken now: after an install the running executable's link names a deleted file.
  install_path_ = options_.install_path ? *options_.install_path
                                        : framework::platform::executable_path().value_or("");
  transport_ = options_.transport ? *options_.transport : transport_options_from_environment();
  if (transport_.user_agent.empty())
    transport_.user_agent = app.context().package.package_name + "/" + current_.to_string();
  return {};
}

bool UpdaterPlugin::invoke(std::string_view command, Invocation& call) {
  if (command == "check") check(call);
  else if (command == "download") download(call, false);
  else if (command == "download_and_install") download(call, true);
  else if (command == "install") install(call);
  else return false;
  return true;
}

void UpdaterPlugin::finish(framework::App* app, const framework::Responder& responder, Result<json> result) {
  auto answer = [responder, result = std::move(result)] {
    if (result) responder.resolve(result.value());
    else responder.reject(result.error());
  };
  // With an app the answer is posted to its runtime; without one it is given at once on the
  // calling thread. The lambda owns copies of what it needs, as it may run after the task has
  // ended.
  if (app) app->runtime().post(std::move(answer));
  else answer();
}

std::shared_ptr<UpdaterPlugin::Pending> UpdaterPlugin::find(const json& args, std::string& error) const {
  auto rid = rid_of(args);
  if (!rid) {
    error = "invalid args `rid`: expected the id of an update that \"check\" gave";
    return nullptr;
  }
  // The lock covers the lookup alone. The returned shared_ptr keeps the record alive even if
  // another task erases it from the table meanwhile.
  std::lock_guard lock(state_->mutex);
  auto it = state_->updates.find(*rid);
  if (it == state_->updates.end()) {
    error = "no update with id " + std::to_string(*rid) + "; check for updates first";
    return nullptr;
  }
  return it->second;
}

void UpdaterPlugin::check(Invocation& call) {
  if (!config_ || config_->endpoints.empty()) {
    call.responder.reject("the updater has no endpoint configured");
    return;
  }
  const EndpointValues values{.target = std::string(build_target()), .arch = std::string(build_arch()),
                              .current_version = current_.to_string()};
  framework::run_in_background([app = app_, responder = call.responder, endpoints = config_->endpoints, values,
                                current = current_, transport = transport_, state = state_] {
    Result<json> result = make_error("no endpoint answered");
    // The first endpoint with a usable answer decides, also when it says there is no update.
    // Failures pass on to the next one, so if all fail the page sees the last error: with two
    // endpoints, the second one's.
    for (const auto& pattern : endpoints) {
      const auto endpoint = fill_endpoint(pattern, values);
      auto answer = https_get(endpoint, transport);
      if (!answer) {
        result = make_error(answer.error());
        continue;
      }
      auto update = parse_update_answer(answer->status, answer->body, current);
      if (!update) {
        result = make_error(update.error());
        continue;
      }
      if (!update.value()) {
        result = json(nullptr);
        break;
      }
      // Kept with the update because the download later accepts redirects to this endpoint's
      // origin.
      update.value()->endpoint = endpoint;
      std::lock_guard lock(state->mutex);
      auto rid = state->next_rid++;
      // The page's record is built before the next line moves the update away. Leaving the loop
      // also frees the lock ahead of finish.
      result = page_record(rid, *update.value(), current);
      state->updates[rid] = std::make_shared<Pending>(std::move(*update.value()));
      break;
    }
    finish(app, responder, std::move(result));
  });
}

void UpdaterPlugin::download(Invocation& call, bool and_install) {
  std::string error;
  auto pending = find(call.args, error);
  if (!pending) {
    call.responder.reject(error);
    return;
  }
  std::optional<framework::ChannelSender> channel;
  if (app_ && call.args.contains("onEvent")) channel = app_->open_channel(call.args["onEvent"], call.webview_label);
  auto rid = *rid_of(call.args);
  framework::run_in_background([app = app_, responder = call.responder, pending, channel, and_install, rid,
                                pubkey = config_ ? config_->pubkey : std::string(),
                                max_size = config_ ? config_->max_download_size : default_max_download_size,
                                current = current_, target = install_path_, transport = transport_, state = state_] {
    // Staged beside the executable, so that the install is a rename on the same file system.
    if (target.empty()) return finish(app, responder, make_error("cannot tell where the executable is installed"));
    DownloadEvents on_event;
    if (channel) on_event = [channel](const json& message) { channel->send(message); };
    auto file = download_to_file(
        {.url = pending->info.url, .endpoint = pending->info.endpoint, .target = target, .max_size = max_size},
        transport, on_event);
    if (!file) return finish(app, responder, make_error(file.error()));
    if (and_install) {
      if (auto done = install_update(file.value(), pending->info, pubkey, current, target); !done)
        return finish(app, responder, make_error(done.error()));
      std::lock_guard lock(state->mutex);
      state->updates.erase(rid);
    } else {
      // The file is not in the record yet, so its destructor would miss it; a failed check has to
      // delete it here.
      if (auto checked = check_update_file(file.value(), pending->info, pubkey, current); !checked) {
        ::unlink(file.value().c_str());
        return finish(app, responder, make_error(checked.error()));
      }
      std::lock_guard lock(state->mutex);
      // A repeated download replaces the earlier file. The record holds one path, so the old file
      // would otherwise stay behind.
      if (pending->verified_file) ::unlink(pending->verified_file->c_str());
      pending->verified_file = std::move(file).value();
    }
    finish(app, responder, json(nullptr));
  });
}

void UpdaterPlugin::install(Invocation& call) {
  std::string error;
  auto pending = find(call.args, error);
  if (!pending) {
    call.responder.reject(error);
    return;
  }
  auto rid = *rid_of(call.args);
  framework::run_in_background([app = app_, responder = call.responder, pending, rid,
                                pubkey = config_ ? config_->pubkey : std::string(), current = current_,
                                target = install_path_, state = state_] {
    if (target.empty()) return finish(app, responder, make_error("cannot tell where the executable is installed"));
    std::string file;
    {
      // Held just while the path is taken, so checking and installing do not block other commands.
      // A failed install does not put the path back: the id stays valid, but the page must
      // download again.
      std::lock_guard lock(state->mutex);
      if (!pending->verified_file)
        return finish(app, responder, make_error("update " + std::to_string(rid) + " has not been downloaded"));
      // Taken: a second install of the same download finds nothing to install.
      file = *std::exchange(pending->verified_file, std::nullopt);
    }
    // Checked again: the kept file goes over the executable only through the same gate as a fresh download.
    if (auto done = install_update(file, pending->info, pubkey, current, target); !done)
      return finish(app, responder, make_error(done.error()));
    std::lock_guard lock(state->mutex);
    state->updates.erase(rid);
    finish(app, responder, json(nullptr));
  });
}

}  // namespace lumora::plugins::updater

namespace lumora::plugins {
std::unique_ptr<framework::Plugin> make_updater_plugin() { return std::make_unique<updater::UpdaterPlugin>(); }
}  // namespace lumora::plugins
