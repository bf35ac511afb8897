/*
 * Delivers a command's answer to its sink at most once, as JSON, raw bytes or an error message.
 * Copies of a Responder share one state, so whichever answers first wins.
 */
#include "framework/ipc.hpp"

#include <atomic>

#include "framework/json_text.hpp"

namespace lumora::framework {

struct Responder::State {
  Sink sink;
  std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

bool Responder::answered() const { return state_->answered.load(); }

void Responder::resolve(const nlohmann::json& value) const {
  // The exchange tests and claims in a single step, so of two threads answering together only one
  // reaches the sink; the later answer is dropped silently.
  if (state_->answered.exchange(true)) return;
  state_->sink(Reply{.ok = true, .binary = false, .json = dump_json(value), .bytes = {}});
}

void Responder::resolve_bytes(std::vector<std::uint8_t> bytes) const {
  if (state_->answered.exchange(true)) return;
  state_->sink(Reply{.ok = true, .binary = true, .json = {}, .bytes = std::move(bytes)});
}

void Responder::reject(std::string_view message) const {
  if (state_->answered.exchange(true)) return;
  state_->sink(Reply{.ok = false, .binary = false, .json = dump_json(std::string(message)), .bytes = {}});
}

}  // namespace lumora::framework
