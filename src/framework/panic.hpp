#pragma once
// Fatal failures. A panic writes its report (thread, source position, message) to standard error and
// unwinds to the boundary of its thread, where it turns into exit status 101.
#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::framework {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

inline constexpr int panic_exit_status = 101;
// The report's message for a thrown value that is not a std::exception.
inline constexpr std::string_view unknown_exception_message = "an exception of an unknown type";

// Writes the panic report and throws Panic.
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Writes the report for a panic without throwing (for exceptions caught at a thread boundary).
void write_panic_report(std::string_view message, std::source_location where = std::source_location::current());

// Writes one line to standard error; never fails, also when there is no stream.
void write_error_line(std::string_view line);

// The process entry: keeps the arguments for the plug-ins, runs `main_fn`, and returns 0 when it
// returns or 101 when it panics or throws anything.
int start_runtime(int argc, char** argv, void (*main_fn)());

// The arguments the process was started with, program name first (after start_runtime).
[[nodiscard]] const std::vector<std::string>& process_arguments();
void set_process_arguments(std::vector<std::string> args);

}  // namespace lumora::framework
