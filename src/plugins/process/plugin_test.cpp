// Exit and restart through the runtime's quit; restart starts a real program with the arguments.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "framework/panic.hpp"
#include "plugins/plugin_test_support.hpp"
#include "plugins/process/plugin.hpp"

namespace lumora::plugins::process {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// FakeRuntime runs posted tasks at once, so the quit is already recorded when the call returns.
TEST(ProcessPlugin, ExitQuitsTheRuntimeWithTheCode) {
  auto app = testing::make_test_app();
  ProcessPlugin plugin;
  ASSERT_TRUE(plugin.initialize(*app.app, nullptr));
  auto answer = testing::call(plugin, "exit", {{"code", 3}});
  ASSERT_TRUE(answer && answer->ok) << answer->error();
  EXPECT_EQ(app.runtime->quits(), std::vector<int>{3});
}

TEST(ProcessPlugin, ExitWithoutAnIntegerCodeIsRefusedAndKeepsRunning) {
  auto app = testing::make_test_app();
  ProcessPlugin plugin;
  ASSERT_TRUE(plugin.initialize(*app.app, nullptr));
  // In turn: no code, a number as text, a fraction, and an integer too large for 32 bits.
  for (const json& args : {json::object(), json{{"code", "1"}}, json{{"code", 1.5}}, json{{"code", 1LL << 40}}}) {
    SCOPED_TRACE(args.dump());
    auto answer = testing::call(plugin, "exit", args);
    ASSERT_TRUE(answer && !answer->ok);
  }
  EXPECT_TRUE(app.runtime->quits().empty());
}

// Gives each test its own folder and puts the process-wide argument list back afterwards, since
// the restart test replaces it.
class ProcessRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so it needs a string it may modify.
    std::string pattern = (fs::temp_directory_path() / "process-test-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    saved_args_ = framework::process_arguments();
  }
  void TearDown() override {
    framework::set_process_arguments(saved_args_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::vector<std::string> saved_args_;
};

TEST_F(ProcessRestart, StartsTheExecutableAgainWithTheSameArgumentsAndQuits) {
  // A stand-in executable that records its arguments, one a line.
  const auto record = dir_ / "args";
  const auto program = dir_ / "lumora-omr-desktop";
  // The script writes to a temporary name and renames it, so the record appears only once it is
  // complete. The stream is a temporary that closes at the end of this statement; Linux refuses to
  // execute a file still open for writing.
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"$a\"; done > '" << record.string()
                         << ".tmp'\nmv '" << record.string() << ".tmp' '" << record.string() << "'\n";
  fs::permissions(program, fs::perms(0755));
  // The space inside the second argument shows that arguments are passed on whole, not split
  // again.
  framework::set_process_arguments({"lumora-omr-desktop", "lumora-omr://cb?token=a b", "--flag"});

  auto app = testing::make_test_app();
  ProcessPlugin plugin(ProcessOptions{.executable = program.string()});
  ASSERT_TRUE(plugin.initialize(*app.app, nullptr));
  auto answer = testing::call(plugin, "restart", json::object());
  ASSERT_TRUE(answer && answer->ok) << answer->error();
  EXPECT_EQ(app.runtime->quits(), std::vector<int>{0});

  // The program runs on its own after the answer, so wait for its record, at most about 200 × 20
  // ms = 4 s.
  for (int i = 0; i < 200 && !fs::exists(record); ++i) ::usleep(20'000);
  std::ifstream in(record);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  // A script sees the file it runs from as $0: the configured executable.
  EXPECT_EQ(text, program.string() + "\nlumora-omr://cb?token=a b\n--flag\n");
  // start_detached leaves its child unwaited; collect those that have ended, without blocking.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// The new folder holds no such file, so the start fails and no quit may be posted.
TEST_F(ProcessRestart, ThatCannotStartIsRefusedAndKeepsRunning) {
  auto app = testing::make_test_app();
  ProcessPlugin plugin(ProcessOptions{.executable = (dir_ / "missing").string()});
  ASSERT_TRUE(plugin.initialize(*app.app, nullptr));
  auto answer = testing::call(plugin, "restart", json::object());
  ASSERT_TRUE(answer && !answer->ok);
  EXPECT_NE(answer->error().find("failed to start"), std::string::npos) << answer->error();
  EXPECT_TRUE(app.runtime->quits().empty());
}

}  // namespace
}  // namespace lumora::plugins::process
