#pragma once
// TLS trust shared by every libcurl transfer: the system store, plus one extra authority when the
// environment names one (the stand-in service's certificate in tests and `make run`).
#include <optional>
#include <string>

#include <curl/curl.h>

namespace lumora::framework {

// LUMORA_EXTRA_CA_FILE, else SSL_CERT_FILE; nullopt when neither is set.
[[nodiscard]] std::optional<std::string> extra_ca_file_from_environment();

// Adds `ca_file` to what the handle trusts without dropping the system's certificate folder.
void trust_extra_ca(CURL* easy, const std::string& ca_file);

}  // namespace lumora::framework
