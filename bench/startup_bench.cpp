// Start-up: the real executable against bench/bare_window loading the same built files (app/dist),
// each run with a fresh HOME and XDG folders, under an X server of its own. The bare window runs
// once as it is and once with its web process sandboxed like the application's.
// Start-up is watched from outside, as a user sees it, without automation: from the process start to
// its window being mapped, and to the first route painted (the window's pixels at the sidebar's and
// the recognize view's sign-in buttons turn the buttons' blue), the median of paired runs in turn.
// Prints result lines; exits non-zero only when a program cannot be run at all.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "result_line.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int paired_runs = 15;
constexpr auto run_deadline = 20s;

// Spawns `argv` with `env` (NAME=value strings); output goes to `log` or is dropped.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const char* out = log.empty() ? "/dev/null" : log.c_str();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : pid;
}

bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

// Lets a program end by itself for a moment, then terminates it.
void stop(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  for (auto until = Clock::now() + grace; Clock::now() < until; std::this_thread::sleep_for(10ms))
    if (exited(pid)) return;
  kill(pid, SIGTERM);
  for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(10ms))
    if (exited(pid)) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

std::string tail_of(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "r");
  if (!f) return {};
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text.size() > 600 ? text.substr(text.size() - 600) : text;
}

// A fresh home with its XDG folders, added to `env`; nullopt when none can be made.
std::optional<fs::path> make_home(std::vector<std::string>& env) {
  std::string root_template = (fs::temp_directory_path() / "lumora-bench-XXXXXX").string();
  if (!mkdtemp(root_template.data())) return std::nullopt;
  const fs::path root = root_template;
  const std::pair<const char*, const char*> folders[] = {
      {"HOME", ""}, {"XDG_DATA_HOME", ".local/share"}, {"XDG_CONFIG_HOME", ".config"},
      {"XDG_STATE_HOME", ".local/state"}, {"XDG_CACHE_HOME", ".cache"}, {"XDG_RUNTIME_DIR", "run"}};
  for (const auto& [name, sub] : folders) {
    fs::path dir = root / sub;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    env.push_back(std::string(name) + "=" + dir.string());
  }
  return root;
}

struct Seen {
  std::optional<double> mapped_ms;
  std::optional<double> painted_ms;
  std::string failure;
};

// A colour of the sign-in buttons: blue well above red and green (dimmed or not by the guide).
bool is_button_blue(unsigned long pixel) {
  const long r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
  return b - std::max(r, g) > 60;
}

// The mapped top-level window of the main window's size, if one is there.
std::optional<Window> main_window(Display* display, int width, int height) {
  Window root_return, parent, *children = nullptr;
  unsigned int count = 0;
  std::optional<Window> found;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
        attributes.width == width && attributes.height == height)
      found = children[i];
  }
  if (children) XFree(children);
  return found;
}

bool painted(Display* display, Window window) {
  // The sidebar's sign-in button (the shell) and the recognize view's own (the route), in a
  // 1200 x 800 window.
  constexpr std::pair<int, int> points[] = {{30, 768}, {1050, 157}};
  for (const auto& [x, y] : points) {
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return false;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    if (!is_button_blue(pixel)) return false;
  }
  return true;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }  // a window can go away between two requests

// Starts `program` (no automation) under a fresh home and watches the screen: when its window is
// mapped, and when the first route is painted in it.
Seen watch_start(Display* display, const std::vector<std::string>& program, const std::vector<std::string>& base_env) {
  Seen seen;
  std::vector<std::string> env = base_env;
  const auto home = make_home(env);
  if (!home) {
    seen.failure = "cannot make a temporary home";
    return seen;
  }
  const std::string log = (*home / "output.log").string();
  const auto start = Clock::now();
  const auto deadline = start + run_deadline;
  const pid_t pid = spawn(program, env, log);
  const auto since_start = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
  std::optional<Window> window;
  while (pid > 0 && Clock::now() < deadline && !exited(pid)) {
    if (!window && (window = main_window(display, 1200, 800))) seen.mapped_ms = since_start();
    if (window && painted(display, *window)) {
      seen.painted_ms = since_start();
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  if (pid < 0) seen.failure = "cannot be started";
  else if (!seen.painted_ms) seen.failure = window ? "the first route was never painted" : "no window was mapped";
  stop(pid, 0ms);
  // The next run must not find this window.
  for (auto until = Clock::now() + 3s; Clock::now() < until && main_window(display, 1200, 800);)
    std::this_thread::sleep_for(5ms);
  if (!seen.failure.empty()) seen.failure += "\n" + tail_of(log);
  std::error_code ignored;
  fs::remove_all(*home, ignored);
  return seen;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::optional<fs::path> find_dist(const fs::path& from) {
  if (const char* dist = std::getenv("LUMORA_DIST")) return fs::path(dist);
  for (fs::path dir = from; !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "app/dist/index.html")) return dir / "app/dist";
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

// Starts `argv` with the write end of a pipe as `{fd}` in its arguments and reads one line from it.
pid_t start_reporting(std::vector<std::string> argv, std::string& line) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  for (auto& a : argv)
    if (auto at = a.find("{fd}"); at != std::string::npos) a.replace(at, 4, std::to_string(fds[1]));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  pid_t pid = spawn(argv, env, "");
  close(fds[1]);
  char c;
  while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  if (pid > 0 && line.empty()) {
    stop(pid, 0ms);
    return -1;
  }
  return pid;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path app = bin / "lumora-omr-desktop", bare = bin / "bare_window";
  const auto dist = find_dist(bin);
  for (const auto& needed : {app, bare}) {
    if (!fs::exists(needed)) {
      lumora::bench::print_not_measured("start-up", needed.string() + " is missing");
      return 1;
    }
  }
  if (!dist || !fs::exists(*dist / "index.html")) {
    lumora::bench::print_not_measured("start-up", "no built app/dist; set LUMORA_DIST");
    return 1;
  }

  // Like the e2e runs: an X server and a D-Bus session of our own when there are none.
  pid_t xvfb = -1, bus = -1;
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  if (display.empty()) {
    std::string number;
    xvfb = start_reporting({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, number);
    if (xvfb < 0) {
      lumora::bench::print_not_measured("start-up", "Xvfb did not start");
      return 1;
    }
    display = ":" + number;
  }
  std::string bus_address = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  if (bus_address.empty() &&
      (bus = start_reporting({"dbus-daemon", "--session", "--nofork", "--print-address={fd}"}, bus_address)) < 0) {
    stop(xvfb, 0ms);
    lumora::bench::print_not_measured("start-up", "dbus-daemon did not start");
    return 1;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("DISPLAY=") && !entry.starts_with("WEBKIT_DISABLE_COMPOSITING_MODE=") &&
        !entry.starts_with("NO_AT_BRIDGE=") && !entry.starts_with("DBUS_SESSION_BUS_ADDRESS="))
      env.emplace_back(entry);
  }
  env.push_back("DISPLAY=" + display);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
  env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  env.push_back("NO_AT_BRIDGE=1");  // as in the e2e runs: no accessibility bus under Xvfb

  const std::vector<std::string> app_command = {app.string()};
  const std::vector<std::string> bare_command = {bare.string(), dist->string()};
  const std::vector<std::string> sandboxed_command = {bare.string(), "--sandbox", dist->string()};
  std::vector<double> app_ms, bare_ms, app_map_ms, bare_map_ms, sandboxed_ms;
  std::string app_failure, bare_failure;
  Display* screen = XOpenDisplay(display.c_str());
  if (!screen) app_failure = "cannot open the display " + display;
  XSetErrorHandler(ignore_x_errors);
  // One unmeasured start of each warms the file cache; then the pairs run in turn, each pair in the
  // other order, so that drift and order hit both alike.
  // The sandboxed bare window runs in each round too, between or after the pair.
  for (int i = -1; screen && i < paired_runs; ++i) {
    const bool app_first = i % 2 == 0;
    for (auto* which : {app_first ? &app_command : &bare_command, &sandboxed_command,
                        app_first ? &bare_command : &app_command}) {
      const bool is_app = which == &app_command, is_sandboxed = which == &sandboxed_command;
      auto seen = watch_start(screen, *which, env);
      auto& failure = is_app ? app_failure : bare_failure;
      if (!seen.painted_ms) failure = seen.failure;
      else if (i >= 0 && is_sandboxed) sandboxed_ms.push_back(*seen.painted_ms);
      else if (i >= 0) {
        (is_app ? app_ms : bare_ms).push_back(*seen.painted_ms);
        (is_app ? app_map_ms : bare_map_ms).push_back(*seen.mapped_ms);
      }
    }
    if (i < 0 && (!app_failure.empty() || !bare_failure.empty())) break;  // cannot start: do not retry
  }
  if (screen) XCloseDisplay(screen);
  stop(bus, 0ms);
  stop(xvfb, 0ms);

  const std::string what = "start-up to the first route painted";
  if (app_ms.empty() || bare_ms.empty()) {
    const bool app_broken = !app_failure.empty();
    std::fprintf(stderr, "%s: %s: %s\n", what.c_str(), app_broken ? "application" : "bare window",
                 (app_broken ? app_failure : bare_failure).c_str());
    lumora::bench::print_not_measured(what, std::string(app_broken ? "the application" : "the bare window") +
                                                " did not start; see the log");
    return 1;
  }
  const std::string runs = std::to_string(std::min(app_ms.size(), bare_ms.size()));
  const std::string baseline = "a bare WebKitGTK window loading the same files, watched the same way";
  lumora::bench::print_result({.what = what + " (no automation, median of " + runs + " pairs)", .app = median(app_ms),
                               .baseline = median(bare_ms), .baseline_does = baseline, .goal = 1.15});
  if (!sandboxed_ms.empty())
    lumora::bench::print_result({.what = what + ", the web content sandboxed on both sides (no automation, median of " +
                                         std::to_string(std::min(app_ms.size(), sandboxed_ms.size())) + " runs each)",
                                 .app = median(app_ms), .baseline = median(sandboxed_ms),
                                 .baseline_does = "the same bare window with its web process in WebKit's sandbox, "
                                                  "as the application's is, watched the same way",
                                 .goal = 1.15});
  lumora::bench::print_result({.what = "start-up to the window mapped (median of " + runs + " pairs)",
                               .app = median(app_map_ms), .baseline = median(bare_map_ms), .baseline_does = baseline,
                               .goal = 1.15});
  if (!app_failure.empty() || !bare_failure.empty())
    std::fprintf(stderr, "start-up: some runs failed: %s%s\n", app_failure.c_str(), bare_failure.c_str());
  return 0;
}
