#include "framework/tls.hpp"

#include <cstdlib>

namespace lumora::framework {

std::optional<std::string> extra_ca_file_from_environment() {
  for (const char* name : {"LUMORA_EXTRA_CA_FILE", "SSL_CERT_FILE"})
    if (const char* value = std::getenv(name); value && *value) return std::string(value);
  return std::nullopt;
}

void trust_extra_ca(CURL* easy, const std::string& ca_file) {
  // CAINFO replaces the built-in bundle; the hashed system folder (CAPATH) stays in use.
  char* system_path = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CAPATH, &system_path);
  std::string capath = system_path ? system_path : "/etc/ssl/certs";
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_CAPATH, capath.c_str());
}

}  // namespace lumora::framework
