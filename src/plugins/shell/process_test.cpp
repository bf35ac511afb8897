// The process manager with real programs: output order, stdin, exit, kill, big lines, cleanup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "plugins/shell/process.hpp"
#include "plugins/shell/test_support.hpp"

namespace lumora::plugins::shell {
namespace {

using ::testing::ElementsAre;
using namespace ::lumora::plugins::shell::test_support;
using Kind = ProcessEvent::Kind;

// Alive and not a zombie: a reaped or never-reaped corpse does not count.
bool process_alive(int pid) {
  // The second field of this line is the program name in parentheses, which may itself hold spaces
  // or ")". The search therefore runs from the end: in "812 (a) b) S 1" the last ")" is followed
  // by a space and then the state letter, two characters on. A pid without an entry fails at
  // getline and counts as not alive.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(stat, content)) return false;
  auto close = content.rfind(')');
  return close != std::string::npos && content.size() > close + 2 && content[close + 2] != 'Z';
}

// Polls every 20 ms, because a process that is not a child of the caller cannot be waited for. A
// zombie counts as gone, since process_alive() rejects state Z.
bool gone_within(int pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(ProcessManager, DeliversOutputInTheOrderItHappenedWithLineEnds) {
  ProcessManager manager;
  EventLog log;
  // Standard output and standard error are separate pipes, so nothing but time orders them:
  // without the pauses "two" could be read before "one". The printf of three lines has no pause
  // inside and must still be split into three events.
  auto pid = manager.spawn(shell("echo one; sleep 0.05; echo two >&2; sleep 0.05; printf 'three\\r\\nfour\\n\\n'; "
                                 "sleep 0.05; printf tail; exit 0"),
                           log.sink());
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(log.wait_end());
  std::vector<std::pair<Kind, std::string>> seen;
  for (const auto& e : log.events()) seen.emplace_back(e.kind, e.data);
  // Line ends are part of the data: "\r\n" stays as it is and an empty line arrives as "\n".
  // "tail" has no line end and is delivered as such when the output ends, before Terminated.
  EXPECT_THAT(seen, ElementsAre(std::pair{Kind::Stdout, "one\n"}, std::pair{Kind::Stderr, "two\n"},
                                std::pair{Kind::Stdout, "three\r\n"}, std::pair{Kind::Stdout, "four\n"},
                                std::pair{Kind::Stdout, "\n"}, std::pair{Kind::Stdout, "tail"},
                                std::pair{Kind::Terminated, ""}));
  EXPECT_EQ(log.events().back().code, 0);
  EXPECT_EQ(log.events().back().signal, std::nullopt);
}

TEST(ProcessManager, StdinRoundTripKeepsWritesInCallOrder) {
  ProcessManager manager;
  EventLog log;
  auto pid = manager.spawn({.program = "/bin/cat", .args = {}, .cwd = {}, .env = {}, .raw = false}, log.sink());
  ASSERT_TRUE(pid) << pid.error();
  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back("line " + std::to_string(i) + " 乐谱\n");
    // Does not wait for one write before queuing the next, so the order seen below comes from the
    // manager and not from the test's pace.
    manager.write_stdin(pid.value(), sent.back(), [](framework::Result<void> r) { EXPECT_TRUE(r) << r.error(); });
  }
  // Each line sent comes back as one event, hence 50. cat would go on waiting for more input, so
  // the test ends it by a kill.
  ASSERT_TRUE(log.wait_for([](const auto& events) { return events.size() >= 50; }));
  EXPECT_EQ(log.lines(Kind::Stdout), sent);
  ASSERT_TRUE(manager.kill(pid.value()));
  ASSERT_TRUE(log.wait_end());
}

TEST(ProcessManager, PassesEnvironmentAndWorkingDirectory) {
  ProcessManager manager;
  auto dir = std::filesystem::temp_directory_path();
  // "${HOME:+inherited}" prints the word only if HOME is set and not empty, which shows that `env`
  // adds to the inherited environment instead of replacing it.
  auto options = shell("printf '%s|%s|%s' \"$OMR_MODEL_DIR\" \"$PWD\" \"${HOME:+inherited}\"");
  options.env = {{"OMR_MODEL_DIR", "/opt/模型"}};
  options.cwd = dir.string();
  auto out = manager.execute(options);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "/opt/模型|" + dir.string() + "|inherited");
}

struct ExitCase {
  const char* name;
  const char* script;
  std::optional<int> code;
  std::optional<int> signal;
};

TEST(ProcessManager, ReportsExitCodeOrSignal) {
  const ExitCase cases[] = {
      {"clean exit", "exit 0", 0, std::nullopt},
      {"exit code", "echo out; echo err >&2; exit 3", 3, std::nullopt},
      {"ended by a signal", "kill -TERM $$", std::nullopt, SIGTERM},
  };
  ProcessManager manager;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = manager.execute(shell(c.script));
    ASSERT_TRUE(out) << out.error();
    // Comparing the optionals also checks absence: "exit 3" must give code 3 and no signal, while
    // the shell that sends itself SIGTERM must give the signal and no code.
    EXPECT_EQ(out->code, c.code);
    EXPECT_EQ(out->signal, c.signal);
  }
  auto out = manager.execute(shell("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(out->stdout_text, "out\n");
  EXPECT_EQ(out->stderr_text, "err\n");
}

TEST(ProcessManager, KillEndsTheProgramWithSigkill) {
  ProcessManager manager;
  EventLog log;
  // With `exec` the shell becomes sleep, so the returned pid is sleep itself. Otherwise the signal
  // could end just the shell and leave sleep running.
  auto pid = manager.spawn(shell("exec sleep 30"), log.sink());
  ASSERT_TRUE(pid);
  ASSERT_TRUE(manager.kill(pid.value()));
  ASSERT_TRUE(log.wait_end());
  EXPECT_EQ(log.events().back().signal, SIGKILL);
  EXPECT_EQ(log.events().back().code, std::nullopt);
  // The system may give a reaped pid to an unrelated process, so the manager has to refuse it once
  // the end was reported.
  EXPECT_FALSE(manager.kill(pid.value())) << "a reaped program is no longer ours to signal";
  manager.write_stdin(pid.value(), "x", [](framework::Result<void> r) { EXPECT_FALSE(r); });
}

TEST(ProcessManager, FiftyMegabyteLineArrivesWhole) {
  ProcessManager manager;
  EventLog log;
  constexpr std::size_t size = 50u << 20;
  // The size is 50 × 1,048,576 = 52,428,800 bytes. `tr` turns the zero bytes into x, the first
  // echo supplies the one line end, and "after" shows that reading goes on properly behind the
  // huge line.
  auto pid = manager.spawn(shell("head -c " + std::to_string(size) + " /dev/zero | tr '\\0' x; echo; echo after"),
                           log.sink());
  ASSERT_TRUE(pid);
  ASSERT_TRUE(log.wait_end(std::chrono::seconds(60)));
  auto lines = log.lines(Kind::Stdout);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), size + 1);
  // The first character that is not x must be the line end at index `size`; a lost, repeated or
  // damaged piece would change this index or the length.
  EXPECT_EQ(lines[0].find_first_not_of('x'), size);
  EXPECT_EQ(lines[1], "after\n");
}

TEST(ProcessManager, InvalidUtf8BecomesReplacementCharactersAndNulStaysNul) {
  ProcessManager manager;
  // Octal 377 is the byte 0xFF, which occurs nowhere in valid UTF-8. It must come out as U+FFFD,
  // the bytes EF BF BD.
  auto out = manager.execute(shell("printf 'a\\377b\\n'"));
  ASSERT_TRUE(out);
  // The literal is split because "b" is a hexadecimal digit and would otherwise be read as part of
  // the \xBD escape.
  EXPECT_EQ(out->stdout_text, "a\xEF\xBF\xBD" "b\n");
  // NUL is valid UTF-8; glib's check alone would count it as invalid.
  out = manager.execute(shell("printf 'a\\000b\\n\\000\\377\\n'"));
  ASSERT_TRUE(out);
  // The length is given since the text holds NULs and would be cut at the first one: 4 bytes for
  // the first line, then NUL, the three bytes of U+FFFD and the line end make 9.
  EXPECT_EQ(out->stdout_text, std::string("a\0b\n\0\xEF\xBF\xBD\n", 9));
}

TEST(ProcessManager, EndNoticeIsNotHeldBackByADescendantHoldingThePipes) {
  ProcessManager manager;
  EventLog log;
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits both output pipes and keeps them open for 3 s after the shell
  // has exited. A manager that waited for end-of-file before reporting the end would miss the 2 s
  // limit.
  auto pid = manager.spawn(shell("sleep 3 & echo started"), log.sink());
  ASSERT_TRUE(pid);
  ASSERT_TRUE(log.wait_end(std::chrono::seconds(2)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_THAT(log.lines(Kind::Stdout), ElementsAre("started\n"));
}

TEST(ProcessManager, MissingProgramFailsToStart) {
  ProcessManager manager;
  EventLog log;
  auto pid = manager.spawn({.program = "/nonexistent/omr", .args = {}, .cwd = {}, .env = {}, .raw = false}, log.sink());
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error(), "failed to start /nonexistent/omr: No such file or directory (os error 2)");
  // The program itself would start and succeed, so the directory is the one possible cause of the
  // failure.
  auto bad_dir = shell("true");
  bad_dir.cwd = "/nonexistent/dir";
  EXPECT_THAT(manager.execute(bad_dir).error(), ::testing::HasSubstr("failed to change into /nonexistent/dir"));
  EXPECT_EQ(manager.running(), 0u);
}

TEST(ProcessManager, KillAllEndsEveryProgramStillRunning) {
  ProcessManager manager;
  EventLog a, b;
  auto first = manager.spawn(shell("exec sleep 30"), a.sink());
  auto second = manager.spawn(shell("exec sleep 30"), b.sink());
  ASSERT_TRUE(first && second);
  manager.kill_all();
  EXPECT_EQ(manager.running(), 0u);
  EXPECT_TRUE(gone_within(first.value(), std::chrono::seconds(2)));
  EXPECT_TRUE(gone_within(second.value(), std::chrono::seconds(2)));
}

TEST(ProcessManager, KillAllReturnsOnlyAfterTheLastSinkCallHasReturned) {
  // A sink that is slow with the end notice: the owner may free what the sink uses as soon as
  // kill_all() returns, so no call may still be running then.
  std::atomic<int> finished{0};
  {
    ProcessManager manager;
    // The count goes up after the pause, so a kill_all() that returned while a sink was still
    // running would leave `finished` below 2.
    auto slow_end = [&finished](ProcessEvent event) {
      if (event.kind != Kind::Terminated) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ++finished;
    };
    ASSERT_TRUE(manager.spawn(shell("exec sleep 30"), slow_end));
    ASSERT_TRUE(manager.spawn(shell("echo out; exec sleep 30"), slow_end));
    manager.kill_all();
    EXPECT_EQ(finished.load(), 2);
    EXPECT_EQ(manager.running(), 0u);
  }
  // The destructor ends programs too; the count staying at 2 shows that it reports no end a second
  // time.
  EXPECT_EQ(finished.load(), 2);
  // Should it fail, let the late calls end before `finished` goes out of scope.
  for (int i = 0; i < 100 && finished.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(ProcessManager, ChildrenDieWithAnApplicationThatDiesWithoutCleanup) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  // The forked process plays the application. It passes the pid of its child back through the
  // pipe, because the test has no other way to learn it.
  pid_t app = fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    close(report[0]);
    auto* manager = new ProcessManager;  // never destroyed: the application "crashes"
    auto pid = manager->spawn(shell("exec sleep 30"), [](ProcessEvent) {});
    int value = pid ? pid.value() : -1;
    [[maybe_unused]] auto n = write(report[1], &value, sizeof value);
    // _exit() runs no destructors and no exit handlers, so the manager gets no chance to end its
    // child, and the copied test framework does not run on in this process.
    _exit(0);
  }
  // While this copy of the write end is open, read() could not see end-of-file and would block if
  // the application died before writing.
  close(report[1]);
  int child = -1;
  ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(report[0]);
  ASSERT_GT(child, 0);
  waitpid(app, nullptr, 0);
  EXPECT_TRUE(gone_within(child, std::chrono::seconds(3)));
  // Cleans up after a failed expectation, so that the sleep does not outlive the test.
  if (process_alive(child)) ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace lumora::plugins::shell
