#pragma once
// One page call as the framework hands it to a plug-in or to the host's command handler.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::framework {

struct CommandScope;

// The answer to one call. Exactly one of resolve/resolve_bytes/reject takes effect; later ones are ignored.
class Responder {
 public:
  struct Reply {
    bool ok = true;
    bool binary = false;
    std::string json;  // JSON text of the value, or of the error string
    std::vector<std::uint8_t> bytes;
  };
  using Sink = std::function<void(Reply)>;

  explicit Responder(Sink sink);
  void resolve(const nlohmann::json& value) const;
  void resolve_bytes(std::vector<std::uint8_t> bytes) const;
  void reject(std::string_view message) const;
  [[nodiscard]] bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Posts messages to a page-side Channel; safe from any thread, delivered in the order sent.
class ChannelSender {
 public:
  using Post = std::function<void(const nlohmann::json& message)>;
  explicit ChannelSender(Post post) : post_(std::move(post)) {}
  void send(const nlohmann::json& message) const { post_(message); }

 private:
  Post post_;
};

struct Invocation {
  std::string command;          // "greet" or "plugin:<name>|<command>"
  nlohmann::json args;          // the argument object (an empty object when none was given)
  std::vector<std::uint8_t> body;  // the raw body of a raw-body call
  std::string window_label;
  std::string webview_label;
  std::vector<const CommandScope*> scopes;  // the scopes of the matching grants
  Responder responder;
};

}  // namespace lumora::framework
