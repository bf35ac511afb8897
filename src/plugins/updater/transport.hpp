#pragma once
// HTTPS for the updater: the endpoint's answer and the update file, TLS verified.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"

namespace lumora::plugins::updater {

struct TransportOptions {
  // A PEM file of further trusted authorities, on top of the system store.
  std::optional<std::string> extra_ca_file;
  std::string user_agent;
};

// LUMORA_EXTRA_CA_FILE, else SSL_CERT_FILE, as the extra authority.
[[nodiscard]] TransportOptions transport_options_from_environment();

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// GETs an https URL (redirects stay on https).
[[nodiscard]] framework::Result<HttpAnswer> https_get(const std::string& url, const TransportOptions& options);

// Progress messages: {"event":"Started","data":{"contentLength":n|null}}, {"event":"Progress",
// "data":{"chunkLength":n}} per chunk, {"event":"Finished"} once the whole file is in.
using DownloadEvents = std::function<void(const nlohmann::json& message)>;

// Downloads an https URL whole; anything but a 2xx answer is an error.
[[nodiscard]] framework::Result<std::vector<std::uint8_t>> download_file(const std::string& url,
                                                                         const TransportOptions& options,
                                                                         const DownloadEvents& on_event);

}  // namespace lumora::plugins::updater
