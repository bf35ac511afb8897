/*
 * Reports fatal failures on standard error and turns them into the process's exit status. panic
 * writes its report before it throws, so start_runtime stays silent on a Panic and reports the
 * other exceptions itself. The arguments are stored before main_fn runs.
 */
#include "framework/panic.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace lumora::framework {

namespace {
// Built on first use, whatever the order of static initialisation. No lock guards it, so set it
// before other threads read it.
std::vector<std::string>& arguments() {
  static std::vector<std::string> args;
  return args;
}

std::string current_thread_name() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
  // On Linux the main thread's id equals the process id.
  return getpid() == gettid() ? std::string("main") : std::string(name);
}
}  // namespace

void write_error_line(std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string text(line);
  // Joined on first, so that text and line end go out in one write.
  text += '\n';
  // A closed or missing stream makes write fail; that is fine.
  auto ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

void write_panic_report(std::string_view message, std::source_location where) {
  write_error_line("thread '" + current_thread_name() + "' panicked at " + where.file_name() + ":" +
                   std::to_string(where.line()) + ":" + std::to_string(where.column()) + ":\n" +
                   std::string(message));
}

void panic(std::string message, std::source_location where) {
  write_panic_report(message, where);
  throw Panic(std::move(message));
}

const std::vector<std::string>& process_arguments() { return arguments(); }
void set_process_arguments(std::vector<std::string> args) { arguments() = std::move(args); }

int start_runtime(int argc, char** argv, void (*main_fn)()) {
  std::vector<std::string> args(argv, argv + argc);
  set_process_arguments(std::move(args));
  try {
    main_fn();
    return 0;
  } catch (const Panic&) {
    return panic_exit_status;  // the report is already written
  } catch (const std::exception& e) {
    // The default source position is this call, not the place of the throw.
    write_panic_report(e.what());
    return panic_exit_status;
  } catch (...) {
    // Any other type would otherwise end the process with abort's status, not 101.
    write_panic_report(unknown_exception_message);
    return panic_exit_status;
  }
}

}  // namespace lumora::framework
