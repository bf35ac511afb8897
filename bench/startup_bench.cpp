// Start-up, and whole-tree memory at idle: the real executable against bench/bare_window loading the
// same built files (app/dist), each run with a fresh HOME and XDG folders, under an X server of its own.
// Start-up is watched from outside, as a user sees it, without automation: from the process start to
// its window being mapped, and to the first route painted (the window's pixels at the sidebar's and
// the recognize view's sign-in buttons turn the buttons' blue), the median of paired runs in turn.
// Memory: each is spawned with `--automation` beside an already-listening WebKitWebDriver, and the
// tree's PSS is taken once the `.recognize-view` query is true and the page has settled.
// Prints result lines; exits non-zero only when a program cannot be run at all.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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

#include <nlohmann/json.hpp>

#include "result_line.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int measured_runs = 7;  // memory
constexpr int paired_runs = 15;   // start-up
constexpr auto run_deadline = 20s;
constexpr auto poll_interval = 5ms;
constexpr auto idle_settle = 3s;

struct Outcome {
  std::optional<double> ms;
  std::optional<long> pss_kib;
  std::string failure;
};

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

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return -1;
}

bool wait_for_port(int port, pid_t owner, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    if (int fd = connect_to(port); fd >= 0) {
      close(fd);
      return true;
    }
    if (exited(owner)) return false;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// One WebDriver request over a fresh connection; the reply's JSON, or null when there is none.
nlohmann::json webdriver(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  int fd = connect_to(port);
  if (fd < 0) return nullptr;
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[8192];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  auto start = reply.find("\r\n\r\n");
  if (start == std::string::npos) return nullptr;
  return nlohmann::json::parse(reply.substr(start + 4), nullptr, false);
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

// The parent of `pid` from /proc/<pid>/stat (the field after the parenthesised name), or -1.
pid_t parent_of(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return -1;
  char buffer[1024];
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  buffer[n] = '\0';
  const char* end_of_name = std::strrchr(buffer, ')');
  int parent = -1;
  char state = 0;
  if (!end_of_name || std::sscanf(end_of_name + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

long pss_kib_of(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/smaps_rollup").c_str(), "r");
  if (!f) return 0;
  long kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "Pss: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// Proportional set size of `root` and every process below it (the web and network processes).
long tree_pss_kib(pid_t root) {
  std::vector<pid_t> tree = {root};
  std::vector<std::pair<pid_t, pid_t>> links;  // child, parent
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    links.emplace_back(pid, parent_of(pid));
  }
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [child, parent] : links)
      if (parent == tree[i]) tree.push_back(child);
  long total = 0;
  for (pid_t pid : tree) total += pss_kib_of(pid);
  return total;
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

// Starts `program` under a fresh home and times it to the recognize view; with `measure_memory` it
// then lets the page settle and takes the whole tree's memory.
Outcome run_once(const std::vector<std::string>& program, const std::vector<std::string>& base_env,
                 bool measure_memory = false) {
  Outcome outcome;
  std::vector<std::string> env = base_env;
  const auto home = make_home(env);
  if (!home) {
    outcome.failure = "cannot make a temporary home";
    return outcome;
  }
  const fs::path root = *home;
  const int inspector_port = free_port(), driver_port = free_port();
  env.push_back("WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector_port));
  const std::string log = (root / "output.log").string();

  const auto deadline = Clock::now() + run_deadline;
  pid_t driver = spawn({"WebKitWebDriver", "--port=" + std::to_string(driver_port),
                        "--target=127.0.0.1:" + std::to_string(inspector_port)}, env, "");
  pid_t app = -1;
  std::string session;
  if (driver < 0 || !wait_for_port(driver_port, driver, deadline)) {
    outcome.failure = "WebKitWebDriver did not start";
  } else {
    std::vector<std::string> argv = program;
    argv.insert(argv.begin() + 1, "--automation");
    const auto start = Clock::now();
    app = spawn(argv, env, log);
    if (app < 0 || !wait_for_port(inspector_port, app, deadline)) {
      outcome.failure = "no inspector server came up";
    } else if (auto reply = webdriver(driver_port, "POST", "/session", R"({"capabilities":{}})");
               !reply.is_object() || !reply["value"].contains("sessionId")) {
      outcome.failure = "no WebDriver session: " + reply.dump();
    } else {
      session = reply["value"]["sessionId"];
      const std::string probe = R"({"script":"return document.querySelector('.recognize-view') !== null","args":[]})";
      while (Clock::now() < deadline) {
        auto seen = webdriver(driver_port, "POST", "/session/" + session + "/execute/sync", probe);
        if (seen.is_object() && seen["value"] == true) {
          outcome.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          break;
        }
        std::this_thread::sleep_for(poll_interval);
      }
      if (!outcome.ms) outcome.failure = "the recognize view never appeared";
      if (outcome.ms && measure_memory) {
        std::this_thread::sleep_for(idle_settle);
        outcome.pss_kib = tree_pss_kib(app);
      }
    }
  }
  if (!session.empty()) webdriver(driver_port, "DELETE", "/session/" + session);
  stop(app, 0ms);  // teardown is not timed
  stop(driver, 0ms);
  if (!outcome.ms) outcome.failure += "\n" + tail_of(log);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return outcome;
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
  std::vector<double> app_ms, bare_ms, app_map_ms, bare_map_ms;
  std::string app_failure, bare_failure;
  Display* screen = XOpenDisplay(display.c_str());
  if (!screen) app_failure = "cannot open the display " + display;
  XSetErrorHandler(ignore_x_errors);
  // One unmeasured start of each warms the file cache; then the pairs run in turn, each pair in the
  // other order, so that drift and order hit both alike.
  for (int i = -1; screen && i < paired_runs; ++i) {
    const bool app_first = i % 2 == 0;
    for (auto* which : {app_first ? &app_command : &bare_command, app_first ? &bare_command : &app_command}) {
      const bool is_app = which == &app_command;
      auto seen = watch_start(screen, *which, env);
      auto& failure = is_app ? app_failure : bare_failure;
      if (!seen.painted_ms) failure = seen.failure;
      else if (i >= 0) {
        (is_app ? app_ms : bare_ms).push_back(*seen.painted_ms);
        (is_app ? app_map_ms : bare_map_ms).push_back(*seen.mapped_ms);
      }
    }
    if (i < 0 && (!app_failure.empty() || !bare_failure.empty())) break;  // cannot start: do not retry
  }
  if (screen) XCloseDisplay(screen);
  // Memory once each, after timing, so the settle time does not slow the timed runs.
  std::optional<long> app_pss, bare_pss;
  if (!app_ms.empty() && !bare_ms.empty()) {
    app_pss = run_once(app_command, env, true).pss_kib;
    bare_pss = run_once(bare_command, env, true).pss_kib;
  }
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
  lumora::bench::print_result({.what = "start-up to the window mapped (median of " + runs + " pairs)",
                               .app = median(app_map_ms), .baseline = median(bare_map_ms), .baseline_does = baseline,
                               .goal = 1.15});
  if (app_pss && bare_pss && *bare_pss > 0)
    std::printf("memory at idle (PSS of the whole process tree): %.2fx of a bare WebKitGTK window (app %.1f MiB, bare %.1f MiB)\n",
                static_cast<double>(*app_pss) / static_cast<double>(*bare_pss), *app_pss / 1024.0, *bare_pss / 1024.0);
  else
    std::puts("memory at idle: could not be measured");
  if (!app_failure.empty() || !bare_failure.empty())
    std::fprintf(stderr, "start-up: some runs failed: %s%s\n", app_failure.c_str(), bare_failure.c_str());
  return 0;
}
