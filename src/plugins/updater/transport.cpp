/*
 * Fetches over HTTPS with libcurl: short answers into memory, update files into a temporary file
 * beside the target. Each request is made one hop at a time with a new handle; libcurl follows no
 * redirect by itself, and next_hop decides whether the next address is allowed. Write callbacks
 * abort a transfer by returning 0 and leave the reason in their sink, so the callers look at the
 * sink before libcurl's own code. A staged file is deleted unless keep() succeeds.
 */
#include "plugins/updater/transport.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "framework/tls.hpp"
#include "plugins/http/scope.hpp"

namespace lumora::plugins::updater {

using framework::make_error;
using framework::Result;
using nlohmann::json;

namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

constexpr std::size_t max_answer_size = 1 << 20;
constexpr int max_redirects = 10;

Result<Easy> make_easy(const std::string& url, const TransportOptions& options, char* error_text) {
  // A function-local static is initialised once even if several background tasks arrive together,
  // so the global start-up runs a single time; a failure is remembered and refuses every later
  // request.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return make_error("HTTP client failed to start");
  Easy easy(curl_easy_init());
  if (!easy) return make_error("HTTP client failed to start");
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are checked and followed hop by hop (next_hop).
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer fails instead of hanging: below 1 byte/s for a minute.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 60L);
  // libcurl keeps this pointer, so the buffer has to outlive the handle. Callers declare it before
  // the handle, which is thus destroyed first.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.extra_ca_file) framework::trust_extra_ca(e, *options.extra_ca_file);
  return easy;
}

std::string transfer_error(CURLcode code, const char* error_text) {
  return std::string("request failed: ") + (*error_text ? error_text : curl_easy_strerror(code));
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

long status_of(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// After a hop: the URL to go on with when its answer is a redirect, nullopt when it is the answer.
Result<std::optional<std::string>> next_hop(CURL* easy, const std::string& from, const std::string& endpoint,
                                            int hops) {
  char* location = nullptr;
  if (!is_redirect(status_of(easy)) || curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
      !location)
    return std::optional<std::string>{};
  // hops counts from 0, so ten redirects are followed and the eleventh fails.
  if (hops >= max_redirects) return make_error("request failed: too many redirects");
  std::string to(location);
  if (!redirect_allowed(from, to, endpoint))
    return make_error("request failed: the redirect to " + to + " leaves the scope of the update endpoint");
  return std::optional<std::string>(std::move(to));
}

struct AnswerSink {
  std::string body;
  bool too_large = false;
};

std::size_t on_answer(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<AnswerSink*>(user);
  // Checked before appending, so the body never passes 1 MiB. With 1,040,000 bytes held, a chunk
  // of 16,384 would make 1,056,384, over the limit of 1,048,576, and is dropped whole.
  if (sink->body.size() + size * count > max_answer_size) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, size * count);
  return size * count;
}

// State for one download over all its hops. hop_started and discarding are reset for each hop,
// while written and started carry on, so the size limit and the single Started event hold for the
// download as a whole.
struct DownloadSink {
  CURL* easy = nullptr;
  const DownloadEvents* on_event = nullptr;
  int fd = -1;
  std::uint64_t max_size = 0;
  std::uint64_t written = 0;
  bool hop_started = false;  // the first chunk of the current hop was judged
  bool discarding = false;   // the current hop is a redirect: its body is dropped
  bool started = false;
  long refused_status = 0;
  bool too_large = false;
  int write_errno = 0;

  void start() {
    started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (*on_event)
      (*on_event)({{"event", "Started"}, {"data", {{"contentLength", length >= 0 ? json(length) : json(nullptr)}}}});
  }
};

std::size_t on_download(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  const auto length = size * count;
  // The status is known by the first chunk, and deciding here keeps the page of a 404 out of the
  // file. A response without a body does not get here, so download_to_file tests the status again
  // at the end.
  if (!sink->hop_started) {
    sink->hop_started = true;
    long status = status_of(sink->easy);
    sink->discarding = is_redirect(status);
    if (!sink->discarding && (status < 200 || status > 299)) {
      sink->refused_status = status;
      return 0;
    }
    if (!sink->discarding && !sink->started) sink->start();
  }
  if (sink->discarding) return length;
  if (sink->written + length > sink->max_size) {
    sink->too_large = true;
    return 0;
  }
  // write() may take just part of the data or be interrupted by a signal, so the rest is tried
  // again. A result of 0 counts as EIO, or the loop might not end.
  for (std::size_t done = 0; done < length;) {
    auto n = ::write(sink->fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sink->write_errno = n < 0 ? errno : EIO;
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  sink->written += length;
  if (*sink->on_event) (*sink->on_event)({{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
  return length;
}

// A new file beside `target`, removed again unless `keep()` was called.
class StagedFile {
 public:
  explicit StagedFile(const std::string& target) {
    const std::filesystem::path path(target);
    // For /opt/app/tool the template is /opt/app/.tool.update-XXXXXX. mkstemp writes the chosen
    // letters into path_ itself, so two downloads at once get separate files.
    path_ = (path.parent_path() / ("." + path.filename().string() + ".update-XXXXXX")).string();
    fd_ = ::mkstemp(path_.data());
  }
  ~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_ && fd_ >= 0) ::unlink(path_.c_str());
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] Result<std::string> keep() {
    // Call once, on a file that was opened. The descriptor is given up first, so the destructor
    // neither closes nor deletes anything afterwards; a failing close, which may be how a late
    // write error shows, deletes the file here. On success the caller owns the file.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
      ::unlink(path_.c_str());
      return make_error("cannot write the update: " + std::string(std::strerror(errno)));
    }
    kept_ = true;
    return path_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

TransportOptions transport_options_from_environment() {
  TransportOptions options;
  options.extra_ca_file = framework::extra_ca_file_from_environment();
  return options;
}

bool redirect_allowed(const std::string& from, const std::string& to, const std::string& endpoint) {
  http::ParsedUrl next;
  if (!http::parse_url(to, next) || next.scheme != "https" || next.has_userinfo) return false;
  auto same_origin = [&next](const std::string& url) {
    http::ParsedUrl parsed;
    return http::parse_url(url, parsed) && parsed.scheme == next.scheme && parsed.host == next.host &&
           parsed.port == next.port;
  };
  // Say the endpoint is on host a and the file on host b: a redirect from b may go to b or a, not
  // to c. As each hop is judged this way, the chain cannot drift to a third origin.
  return same_origin(from) || same_origin(endpoint);
}

Result<HttpAnswer> https_get(const std::string& url, const TransportOptions& options) {
  std::string current = url;
  for (int hops = 0;; ++hops) {
    char error_text[CURL_ERROR_SIZE] = {};
    auto easy = make_easy(current, options, error_text);
    if (!easy) return make_error(easy.error());
    CURL* e = easy.value().get();
    AnswerSink sink;
    // Applies to each hop separately. Downloads set no such total, so there only the stall limit
    // ends a slow transfer.
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_answer);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    struct curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    auto code = curl_easy_perform(e);
    // libcurl does not copy the list, so it can be freed only once the transfer is over.
    curl_slist_free_all(headers);
    if (sink.too_large) return make_error("update server's answer is too large");
    if (code != CURLE_OK) return make_error(transfer_error(code, error_text));
    auto next = next_hop(e, current, url, hops);
    if (!next) return make_error(next.error());
    if (next.value()) {
      current = std::move(*next.value());
      continue;
    }
    return HttpAnswer{.status = status_of(e), .body = std::move(sink.body)};
  }
}

Result<std::string> download_to_file(const DownloadRequest& request, const TransportOptions& options,
                                     const DownloadEvents& on_event) {
  StagedFile file(request.target);
  if (file.fd() < 0)
    return make_error("cannot write the update beside " + request.target + ": " + std::strerror(errno));
  DownloadSink sink;
  sink.on_event = &on_event;
  sink.fd = file.fd();
  sink.max_size = request.max_size;
  const auto too_large = [&] {
    return make_error("download failed: the update is larger than the limit of " + std::to_string(request.max_size) +
                      " bytes");
  };
  std::string current = request.url;
  for (int hops = 0;; ++hops) {
    char error_text[CURL_ERROR_SIZE] = {};
    auto easy = make_easy(current, options, error_text);
    if (!easy) return make_error(easy.error());
    CURL* e = easy.value().get();
    sink.easy = e;
    sink.hop_started = false;
    sink.discarding = false;
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_download);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    // An announced length over the limit fails before any byte arrives.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_size));
    auto code = curl_easy_perform(e);
    // These come before the test of code, because a callback that returned 0 shows up there merely
    // as a write error.
    if (sink.refused_status != 0) return make_error("download failed: HTTP " + std::to_string(sink.refused_status));
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) return too_large();
    if (sink.write_errno != 0)
      return make_error("cannot write the update: " + std::string(std::strerror(sink.write_errno)));
    if (code != CURLE_OK) return make_error(transfer_error(code, error_text));
    auto next = next_hop(e, current, request.endpoint, hops);
    if (!next) return make_error(next.error());
    if (next.value()) {
      current = std::move(*next.value());
      continue;
    }
    long status = status_of(e);
    // Catches what the callback did not refuse: an error status with an empty body, or a redirect
    // status without a Location.
    if (status < 200 || status > 299) return make_error("download failed: HTTP " + std::to_string(status));
    if (!sink.started) sink.start();  // an empty body still gets its Started
    break;
  }
  auto kept = file.keep();
  if (!kept) return kept;
  // Comes after the close, so a write error there prevents it. It tells of the transfer alone; the
  // signature is checked later by the caller.
  if (on_event) on_event({{"event", "Finished"}});
  return kept;
}

}  // namespace lumora::plugins::updater
