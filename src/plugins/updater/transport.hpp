#pragma once
// HTTPS for the updater: the endpoint's answer and the update file, TLS verified. Redirects are
// followed by hand, one hop at a time: a hop to another host must stay within the scope of the
// update endpoint (its scheme, host and port, any path).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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

// Whether a redirect from `from` to `to` may be followed: `to` is https without user info, and
// either on the host (and port) of `from` or within the scope of `endpoint`.
[[nodiscard]] bool redirect_allowed(const std::string& from, const std::string& to, const std::string& endpoint);

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// GETs the https URL of an update endpoint.
[[nodiscard]] framework::Result<HttpAnswer> https_get(const std::string& url, const TransportOptions& options);

// Progress messages: {"event":"Started","data":{"contentLength":n|null}}, {"event":"Progress",
// "data":{"chunkLength":n}} per chunk, {"event":"Finished"} once the whole file is in.
using DownloadEvents = std::function<void(const nlohmann::json& message)>;

struct DownloadRequest {
  std::string url;
  std::string endpoint;      // the endpoint that announced the file: the scope of redirects to other hosts
  std::string target;        // the file is written beside it
  std::uint64_t max_size{};  // more bytes than this fail the download
};

// Streams the file into a new file beside `target` (".<name>.update-XXXXXX", mode 0600) and gives
// that file's path; memory stays bounded whatever the server sends. Anything but a 2xx answer, a
// file over `max_size` or a redirect out of scope is an error and leaves no file behind.
[[nodiscard]] framework::Result<std::string> download_to_file(const DownloadRequest& request,
                                                              const TransportOptions& options,
                                                              const DownloadEvents& on_event);

}  // namespace lumora::plugins::updater
