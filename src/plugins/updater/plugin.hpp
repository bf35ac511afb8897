#pragma once
// Signed updates: "check" asks the configured endpoint, "download" fetches and verifies, "install"
// replaces the executable, "download_and_install" does both. Answers go back on the main thread.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "plugins/updater/transport.hpp"
#include "plugins/updater/update.hpp"

namespace lumora::plugins::updater {

struct UpdaterOptions {
  std::optional<std::string> install_path;      // default: the running executable
  std::optional<TransportOptions> transport;    // default: from the environment
};

class UpdaterPlugin final : public framework::Plugin {
 public:
  explicit UpdaterPlugin(UpdaterOptions options = {});

  [[nodiscard]] std::string name() const override { return "updater"; }
  framework::Result<void> initialize(framework::App& app, const nlohmann::json* config) override;
  bool invoke(std::string_view command, framework::Invocation& call) override;

 private:
  struct Pending {
    UpdateInfo info;
    std::optional<std::string> verified_file;  // downloaded beside the executable, not yet installed
    explicit Pending(UpdateInfo update) : info(std::move(update)) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending();
  };
  // Shared with background work, which may outlive a call.
  struct State {
    std::mutex mutex;
    std::uint64_t next_rid = 1;
    std::map<std::uint64_t, std::shared_ptr<Pending>> updates;
  };

  void check(framework::Invocation& call);
  void download(framework::Invocation& call, bool and_install);
  void install(framework::Invocation& call);
  [[nodiscard]] std::shared_ptr<Pending> find(const nlohmann::json& args, std::string& error) const;
  static void finish(framework::App* app, const framework::Responder& responder,
                     framework::Result<nlohmann::json> result);

  UpdaterOptions options_;
  framework::App* app_ = nullptr;
  std::optional<UpdaterConfig> config_;
  framework::SemVer current_;
  std::string install_path_;
  TransportOptions transport_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace lumora::plugins::updater
