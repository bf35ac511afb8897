#pragma once
// Shared by the shell plug-in's tests: collects a program's events and waits for its end.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/shell/process.hpp"

namespace lumora::plugins::shell::test_support {

class EventLog {
 public:
  EventSink sink() {
    return [this](ProcessEvent event) {
      std::lock_guard lock(mutex_);
      if (event.kind == ProcessEvent::Kind::Terminated) ended_ = true;
      events_.push_back(std::move(event));
      changed_.notify_all();
    };
  }

  // Waits until the events satisfy `ready`; false on time-out.
  template <typename Pred>
  bool wait_for(Pred ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ready(events_); });
  }

  bool wait_end(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_for([this](const auto&) { return ended_; }, limit);
  }

  std::vector<ProcessEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Output lines of one kind, in order.
  std::vector<std::string> lines(ProcessEvent::Kind kind) {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.kind == kind) out.push_back(e.data);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ProcessEvent> events_;
  bool ended_ = false;
};

inline SpawnOptions shell(std::string script) {
  return {.program = "/bin/sh", .args = {"-c", std::move(script)}, .cwd = {}, .env = {}, .raw = false};
}

}  // namespace lumora::plugins::shell::test_support
