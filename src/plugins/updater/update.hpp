#pragma once
// What the updater decides without network or App: its settings, the endpoint URL, whether an answer
// is an update, whether a downloaded file may be installed, and the atomic replacement itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/context.hpp"
#include "framework/result.hpp"

namespace lumora::plugins::updater {

inline constexpr std::uint64_t default_max_download_size = 512ull << 20;

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
  std::uint64_t max_download_size = default_max_download_size;
};

// Reads "endpoints", "pubkey" and "maxDownloadSize" (bytes; optional); other keys are ignored.
[[nodiscard]] framework::Result<UpdaterConfig> parse_updater_config(const nlohmann::json& config);

struct EndpointValues {
  std::string target;
  std::string arch;
  std::string current_version;
};

// This build's {{target}} and {{arch}}.
[[nodiscard]] std::string_view build_target();
[[nodiscard]] std::string_view build_arch();

// Replaces every {{target}}, {{arch}} and {{current_version}} in `pattern`.
[[nodiscard]] std::string fill_endpoint(std::string_view pattern, const EndpointValues& values);

struct UpdateInfo {
  framework::SemVer version;
  std::string version_text;  // as the server wrote it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // Base64 of a .minisig file
  nlohmann::json raw;     // the whole answer
  std::string endpoint = {};  // the endpoint URL that answered
};

// 204 is no update; a JSON answer is an update only when its version is newer than `current`.
[[nodiscard]] framework::Result<std::optional<UpdateInfo>> parse_update_answer(long status, std::string_view body,
                                                                               const framework::SemVer& current);

// The signature over the file at `file` checks against `pubkey`, the version is newer than
// `current`, and the signed trusted comment carries "version:" equal to the announced version.
[[nodiscard]] framework::Result<void> check_update_file(const std::string& file, const UpdateInfo& update,
                                                        std::string_view pubkey, const framework::SemVer& current);

// Takes `staged`, a downloaded file beside `target`: checks it (check_update_file) and renames it over
// `target` with `target`'s permission bits, or removes it. A running program at `target` keeps its old
// file; on failure `target` is untouched.
[[nodiscard]] framework::Result<void> install_update(const std::string& staged, const UpdateInfo& update,
                                                     std::string_view pubkey, const framework::SemVer& current,
                                                     const std::string& target);

}  // namespace lumora::plugins::updater
