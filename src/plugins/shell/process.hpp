#pragma once
// Child processes of the shell plug-in: start, feed standard input, read output, end.
// Independent of the application, so it runs (and is tested) without a window.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/result.hpp"

namespace lumora::plugins::shell {

struct ProcessEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated } kind;
  // Stdout/Stderr: one line with its line end (text mode) or one chunk as read (raw mode); Error: the message.
  std::string data;
  std::optional<int> code;    // Terminated: the exit code, when the program exited
  std::optional<int> signal;  // Terminated: the signal that ended it
};

// Called on the process's reader thread, one event at a time, in the order they happened.
using EventSink = std::function<void(ProcessEvent)>;

struct SpawnOptions {
  std::string program;  // a path; run as given (no search of PATH)
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;  // set over the inherited environment
  bool raw = false;  // deliver output in chunks as read instead of lines
};

struct ExecuteOutput {
  std::optional<int> code;
  std::optional<int> signal;
  std::string stdout_text;
  std::string stderr_text;
};

class ProcessManager {
 public:
  ProcessManager();
  ~ProcessManager();  // ends every program still running
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  // Starts the program and returns its pid; events go to `sink` until "Terminated", the last one.
  [[nodiscard]] framework::Result<int> spawn(const SpawnOptions& options, EventSink sink);
  // Writes to the program's standard input; writes to one program happen in call order.
  // `done` runs once the bytes are written or the write failed (on a writer thread).
  void write_stdin(int pid, std::string bytes, std::function<void(framework::Result<void>)> done);
  // SIGKILL to a program this manager started and has not yet reaped.
  [[nodiscard]] framework::Result<void> kill(int pid);
  // Runs the program to its end (blocks the calling thread).
  [[nodiscard]] framework::Result<ExecuteOutput> execute(const SpawnOptions& options);
  // Ends every program still running and waits until each is reaped; no sink is called after it returns.
  void kill_all();

  [[nodiscard]] std::size_t running() const;

 private:
  struct Child;
  struct Spawner;
  void reap(int pid);

  std::unique_ptr<Spawner> spawner_;
  mutable std::mutex mutex_;
  std::condition_variable reaped_;
  std::map<int, std::shared_ptr<Child>> children_;
};

}  // namespace lumora::plugins::shell
