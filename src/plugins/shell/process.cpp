#include "plugins/shell/process.hpp"
#include "plugins/shell/line_splitter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

extern char** environ;

namespace lumora::plugins::shell {

using framework::make_error;
using framework::Result;

namespace {

// glibc 2.36's <sys/pidfd.h> lacks C linkage for C++; call the system directly.
int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

}  // namespace

struct ProcessManager::Child {
  int pid = -1;
  Fd pidfd;
  Fd stdin_fd;
  std::mutex write_mutex;
  std::deque<std::function<void()>> writes;
  bool writer_busy = false;
};

// Every program is forked from this one long-lived thread: the parent-death signal follows the
// thread that forked, so a short-lived worker thread would take its children down with it.
struct ProcessManager::Spawner {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  std::thread thread;

  Spawner() {
    thread = std::thread([this] {
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock lock(mutex);
          wake.wait(lock, [this] { return stopping || !tasks.empty(); });
          if (tasks.empty()) return;
          task = std::move(tasks.front());
          tasks.pop_front();
        }
        task();
      }
    });
  }
  ~Spawner() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    thread.join();
  }
  template <typename F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex);
      tasks.emplace_back([&task] { task(); });
    }
    wake.notify_one();
    return result.get();
  }
};

namespace {

struct Started {
  int pid;
  Fd pidfd, stdin_fd, stdout_fd, stderr_fd;
};

// Runs on the spawner thread. Everything the child needs is prepared before the fork, since only
// async-signal-safe calls are allowed between fork and exec in a threaded process.
Result<Started> fork_exec(const SpawnOptions& options) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    auto name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : options.env) replaced = replaced || k == name;
    if (!replaced) env_strings.emplace_back(entry);
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{options.program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
  const char* path = options.program.c_str();

  Fd in_r, in_w, out_r, out_w, err_r, err_w, status_r, status_w;
  if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) ||
      !make_pipe(status_r, status_w))
    return make_error("failed to create pipes: " + os_error(errno));

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return make_error("failed to fork: " + os_error(errno));
  if (pid == 0) {
    // The child: end with the application, even when it dies without cleaning up.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ::dup2(in_r.get(), 0);
    ::dup2(out_w.get(), 1);
    ::dup2(err_w.get(), 2);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    int report[2] = {0, 0};
    if (cwd && ::chdir(cwd) != 0) {
      report[0] = 1;
      report[1] = errno;
    } else {
      ::execve(path, argv.data(), envp.data());
      report[0] = 2;
      report[1] = errno;
    }
    [[maybe_unused]] auto n = ::write(status_w.get(), report, sizeof report);
    ::_exit(127);
  }

  status_w.reset();
  int report[2] = {0, 0};
  ssize_t got;
  do got = ::read(status_r.get(), report, sizeof report);
  while (got < 0 && errno == EINTR);
  if (got > 0) {
    ::waitpid(pid, nullptr, 0);
    if (report[0] == 1) return make_error("failed to change into " + *options.cwd + ": " + os_error(report[1]));
    return make_error("failed to start " + options.program + ": " + os_error(report[1]));
  }
  Fd pidfd(pidfd_open(pid, 0));
  if (pidfd.get() < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return make_error("failed to watch the started program: " + os_error(err));
  }
  ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_r.get(), F_SETFL, O_NONBLOCK);
  return Started{pid, std::move(pidfd), std::move(in_w), std::move(out_r), std::move(err_r)};
}

// Reads what is in the pipe now; false at end of stream.
bool read_available(int fd, LineSplitter& splitter, const EventSink& sink) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      splitter.feed(chunk, static_cast<std::size_t>(n), sink);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    sink({ProcessEvent::Kind::Error, "failed to read output: " + os_error(errno), {}, {}});
    return false;
  }
}

}  // namespace

ProcessManager::ProcessManager() : spawner_(std::make_unique<Spawner>()) {
  // A write to a program that has gone must fail with EPIPE, not end the application.
  ::signal(SIGPIPE, SIG_IGN);
}

ProcessManager::~ProcessManager() {
  kill_all();
  spawner_.reset();
}

Result<int> ProcessManager::spawn(const SpawnOptions& options, EventSink sink) {
  auto started = spawner_->run([&] { return fork_exec(options); });
  if (!started) return make_error(started.error());

  auto child = std::make_shared<Child>();
  child->pid = started->pid;
  child->pidfd = std::move(started->pidfd);
  child->stdin_fd = std::move(started->stdin_fd);
  {
    std::lock_guard lock(mutex_);
    children_[child->pid] = child;
  }

  std::thread([this, child, out = std::move(started->stdout_fd), err = std::move(started->stderr_fd),
               sink = std::move(sink), raw = options.raw]() mutable {
    LineSplitter out_lines(ProcessEvent::Kind::Stdout, raw), err_lines(ProcessEvent::Kind::Stderr, raw);
    bool out_open = true, err_open = true, exited = false;
    while ((out_open || err_open) && !exited) {
      pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {child->pidfd.get(), POLLIN, 0}};
      if (!out_open) fds[0].fd = -1;
      if (!err_open) fds[1].fd = -1;
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        sink({ProcessEvent::Kind::Error, "failed to wait for output: " + os_error(errno), {}, {}});
        break;
      }
      if (fds[0].revents) out_open = read_available(out.get(), out_lines, sink);
      if (fds[1].revents) err_open = read_available(err.get(), err_lines, sink);
      exited = fds[2].revents != 0;
    }
    // The program has ended or closed both streams. What it wrote is in the pipes now; a
    // descendant that inherited them must not hold the end notice back.
    if (out_open) read_available(out.get(), out_lines, sink);
    if (err_open) read_available(err.get(), err_lines, sink);
    out_lines.finish(sink);
    err_lines.finish(sink);

    siginfo_t info{};
    int rc;
    do rc = ::waitid(P_PIDFD, static_cast<id_t>(child->pidfd.get()), &info, WEXITED);
    while (rc < 0 && errno == EINTR);
    ProcessEvent end{ProcessEvent::Kind::Terminated, {}, {}, {}};
    if (rc == 0 && info.si_code == CLD_EXITED) end.code = info.si_status;
    else if (rc == 0) end.signal = info.si_status;
    // The end notice before the reap, and the sink gone with it: kill_all() waits for the reap, so
    // once it returns no sink call runs or is still to come.
    sink(std::move(end));
    sink = nullptr;
    reap(child->pid);
  }).detach();
  return started->pid;
}

void ProcessManager::reap(int pid) {
  std::lock_guard lock(mutex_);
  children_.erase(pid);
  reaped_.notify_all();
}

void ProcessManager::write_stdin(int pid, std::string bytes, std::function<void(Result<void>)> done) {
  std::shared_ptr<Child> child;
  {
    std::lock_guard lock(mutex_);
    if (auto it = children_.find(pid); it != children_.end()) child = it->second;
  }
  if (!child) {
    done(make_error("no running process with pid " + std::to_string(pid)));
    return;
  }
  // A program that has just ended stays listed until its last output is delivered, so a write can
  // still reach its closed pipe: the error names the process either way.
  auto task = [pid, child, bytes = std::move(bytes), done = std::move(done)] {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(child->stdin_fd.get(), bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        done(make_error("cannot write to process " + std::to_string(pid) + ": " + os_error(errno)));
        return;
      }
      off += static_cast<std::size_t>(n);
    }
    done({});
  };
  std::lock_guard lock(child->write_mutex);
  child->writes.push_back(std::move(task));
  if (child->writer_busy) return;
  child->writer_busy = true;
  // One writer per program at a time keeps its writes in call order without blocking the caller.
  std::thread([child] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(child->write_mutex);
        if (child->writes.empty()) {
          child->writer_busy = false;
          return;
        }
        next = std::move(child->writes.front());
        child->writes.pop_front();
      }
      next();
    }
  }).detach();
}

Result<void> ProcessManager::kill(int pid) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(pid);
  if (it == children_.end()) return make_error("no running process with pid " + std::to_string(pid));
  // Through the pidfd: a reaped pid that the system has handed out again is never hit.
  if (pidfd_send_signal(it->second->pidfd.get(), SIGKILL) != 0 && errno != ESRCH)
    return make_error("failed to kill process " + std::to_string(pid) + ": " + os_error(errno));
  return {};
}

Result<ExecuteOutput> ProcessManager::execute(const SpawnOptions& options) {
  struct Collected {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    ExecuteOutput output;
  };
  auto collected = std::make_shared<Collected>();
  auto pid = spawn(options, [collected](ProcessEvent event) {
    std::lock_guard lock(collected->mutex);
    switch (event.kind) {
      case ProcessEvent::Kind::Stdout: collected->output.stdout_text += event.data; break;
      case ProcessEvent::Kind::Stderr: collected->output.stderr_text += event.data; break;
      case ProcessEvent::Kind::Error: break;
      case ProcessEvent::Kind::Terminated:
        collected->output.code = event.code;
        collected->output.signal = event.signal;
        collected->done = true;
        collected->done_cv.notify_all();
        break;
    }
  });
  if (!pid) return make_error(pid.error());
  {
    // Nothing is fed to a program that runs to its end: it sees end of input at once.
    std::lock_guard lock(mutex_);
    if (auto it = children_.find(pid.value()); it != children_.end()) {
      std::lock_guard write_lock(it->second->write_mutex);
      it->second->stdin_fd.reset();
    }
  }
  std::unique_lock lock(collected->mutex);
  collected->done_cv.wait(lock, [&] { return collected->done; });
  return std::move(collected->output);
}

void ProcessManager::kill_all() {
  std::unique_lock lock(mutex_);
  for (const auto& [pid, child] : children_) pidfd_send_signal(child->pidfd.get(), SIGKILL);
  // Every reader thread reaps its program after its last sink call; none may outlive the manager.
  reaped_.wait(lock, [this] { return children_.empty(); });
}

std::size_t ProcessManager::running() const {
  std::lock_guard lock(mutex_);
  return children_.size();
}

}  // namespace lumora::plugins::shell
