#include "plugins/updater/transport.hpp"

#include <curl/curl.h>

#include "framework/tls.hpp"

#include <cstdlib>
#include <memory>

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

Result<Easy> make_easy(const std::string& url, const TransportOptions& options, char* error_text) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return make_error("HTTP client failed to start");
  Easy easy(curl_easy_init());
  if (!easy) return make_error("HTTP client failed to start");
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer fails instead of hanging: below 1 byte/s for a minute.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.extra_ca_file) framework::trust_extra_ca(e, *options.extra_ca_file);
  return easy;
}

std::string transfer_error(CURLcode code, const char* error_text) {
  return std::string("request failed: ") + (*error_text ? error_text : curl_easy_strerror(code));
}

struct AnswerSink {
  std::string body;
  bool too_large = false;
};

std::size_t on_answer(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<AnswerSink*>(user);
  if (sink->body.size() + size * count > max_answer_size) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, size * count);
  return size * count;
}

struct DownloadSink {
  CURL* easy = nullptr;
  const DownloadEvents* on_event = nullptr;
  std::vector<std::uint8_t> bytes;
  bool started = false;
  long refused_status = 0;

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
  if (!sink->started) {
    long status = 0;
    curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      sink->refused_status = status;
      return 0;
    }
    sink->start();
  }
  sink->bytes.insert(sink->bytes.end(), data, data + length);
  if (*sink->on_event) (*sink->on_event)({{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
  return length;
}

}  // namespace

TransportOptions transport_options_from_environment() {
  TransportOptions options;
  options.extra_ca_file = framework::extra_ca_file_from_environment();
  return options;
}

Result<HttpAnswer> https_get(const std::string& url, const TransportOptions& options) {
  char error_text[CURL_ERROR_SIZE] = {};
  auto easy = make_easy(url, options, error_text);
  if (!easy) return make_error(easy.error());
  CURL* e = easy.value().get();
  AnswerSink sink;
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_answer);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  struct curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  auto code = curl_easy_perform(e);
  curl_slist_free_all(headers);
  if (sink.too_large) return make_error("update server's answer is too large");
  if (code != CURLE_OK) return make_error(transfer_error(code, error_text));
  HttpAnswer answer;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.body);
  return answer;
}

Result<std::vector<std::uint8_t>> download_file(const std::string& url, const TransportOptions& options,
                                                const DownloadEvents& on_event) {
  char error_text[CURL_ERROR_SIZE] = {};
  auto easy = make_easy(url, options, error_text);
  if (!easy) return make_error(easy.error());
  CURL* e = easy.value().get();
  DownloadSink sink;
  sink.easy = e;
  sink.on_event = &on_event;
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_download);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  auto code = curl_easy_perform(e);
  if (sink.refused_status != 0) return make_error("download failed: HTTP " + std::to_string(sink.refused_status));
  if (code != CURLE_OK) return make_error(transfer_error(code, error_text));
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return make_error("download failed: HTTP " + std::to_string(status));
  if (!sink.started) sink.start();  // an empty body still gets its Started
  if (on_event) on_event({{"event", "Finished"}});
  return std::move(sink.bytes);
}

}  // namespace lumora::plugins::updater
