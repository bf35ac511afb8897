/*
 * Keeps one sign-in token in the system's secret store through libsecret and offers it to the page
 * as three commands. secret_store_handler checks the name and arguments at once, then queues a
 * background job that calls read_token, store_token or remove_token and settles the call through a
 * copied responder. The three functions share the schema and the service name, which together
 * identify the stored item.
 */
#include "lib/secret_store.hpp"

#include <libsecret/secret.h>

#include "framework/app.hpp"

namespace lumora {

namespace {

using framework::make_error;
using framework::Result;

// Lookup, store and clear match on this schema's name and its service attribute, so there is one
// slot and a second store replaces the first. Changing either leaves an already stored token
// unfindable.
const SecretSchema* token_schema() {
  static const SecretSchema schema = {
      "com.lumora.omr.SignInToken",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr const char* service_name = "com.lumora.omr";

// Owns the GError a libsecret call may set, so each return path frees it. The pointer has to be
// null when passed in, hence a new ErrorOut per call.
struct ErrorOut {
  GError* error = nullptr;
  ~ErrorOut() {
    if (error) g_error_free(error);
  }
  // Never the secret: libsecret's messages speak of the bus and the collection only.
  [[nodiscard]] std::string text() const {
    return std::string("secret store unavailable: ") + (error && error->message ? error->message : "unknown error");
  }
};

}  // namespace

Result<std::optional<std::string>> read_token() {
  ErrorOut out;
  gchar* secret = secret_password_lookup_sync(token_schema(), nullptr, &out.error, "service", service_name, nullptr);
  // A null secret can mean a failure or simply no token; only the error tells them apart, so it is
  // tested first.
  if (out.error) return make_error(out.text());
  if (!secret) return std::optional<std::string>{};
  std::string token(secret);
  secret_password_free(secret);
  return std::optional<std::string>(std::move(token));
}

Result<void> store_token(const std::string& token) {
  ErrorOut out;
  gboolean stored = secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, "澄星乐笺 sign-in",
                                               token.c_str(), nullptr, &out.error, "service", service_name, nullptr);
  if (out.error || !stored) return make_error(out.text());
  return {};
}

Result<void> remove_token() {
  ErrorOut out;
  // The returned boolean is ignored because it is also false when nothing matched: removing an
  // absent token succeeds.
  secret_password_clear_sync(token_schema(), nullptr, &out.error, "service", service_name, nullptr);
  if (out.error) return make_error(out.text());
  return {};
}

bool secret_store_handler(framework::Invocation& call) {
  const auto& command = call.command;
  if (command != "secret_token_get" && command != "secret_token_set" && command != "secret_token_delete") return false;
  std::optional<std::string> token;
  if (command == "secret_token_set") {
    // Checked before anything is queued, so a malformed call never reaches the store.
    if (!call.args.is_object() || !call.args.contains("token") || !call.args["token"].is_string() ||
        call.args["token"].get<std::string>().empty()) {
      call.responder.reject("invalid args `token` for command `secret_token_set`: expected a non-empty string");
      return true;
    }
    token = call.args["token"].get<std::string>();
  }
  // D-Bus round trips, and possibly an unlock prompt: off the main thread.
  framework::run_in_background([command, token = std::move(token), responder = call.responder] {
    // Runs after the handler may have returned, so the lambda owns copies of what it needs and
    // does not touch call.
    if (command == "secret_token_get") {
      auto found = read_token();
      if (!found) responder.reject(found.error());
      else responder.resolve(found.value() ? nlohmann::json(*found.value()) : nlohmann::json(nullptr));
      return;
    }
    // The dereference holds because token was filled above for secret_token_set, the one command
    // that reads it.
    auto done = command == "secret_token_set" ? store_token(*token) : remove_token();
    if (done) responder.resolve(nullptr);
    else responder.reject(done.error());
  });
  return true;
}

}  // namespace lumora
