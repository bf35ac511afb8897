/*
 * Exercises the token store against a real keyring on a private message bus, both started in a
 * temporary home in place of the user's own. The order in SetUp matters: the environment is set
 * first, then the bus starts, and the keyring starts last because it finds the bus through the
 * environment. The test then reads, stores, replaces and removes one token and searches the files
 * left behind.
 */
#include "lib/secret_store.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace lumora {
namespace {

// Returns what the command prints to standard output; the exit status is dropped, and a pipe that
// cannot be opened gives an empty string.
std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

// A private D-Bus session with an unlocked gnome-keyring, as a desktop session has one.
class SecretStore : public testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("secret-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(home_);
    // Set before the daemons start, since they inherit these values from this process.
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
    auto out = run_output("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    // The output is two lines, the bus address and then its process number, so the first newline
    // separates them.
    auto newline = out.find('\n');
    ASSERT_NE(newline, std::string::npos) << "dbus-daemon did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", out.substr(0, newline).c_str(), 1);
    bus_pid_ = std::atoi(out.c_str() + newline + 1);
    // The lone newline on standard input serves as the keyring's password, so no prompt is needed.
    run_output("printf '\\n' | gnome-keyring-daemon --daemonize --unlock --components=secrets");
  }
  void TearDown() override {
    // The number is still -1 if the bus never started, and kill with -1 would signal every process
    // the user may signal.
    if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);  // the keyring daemon leaves with its bus
    std::filesystem::remove_all(home_);
  }

  std::filesystem::path home_;
  pid_t bus_pid_ = -1;
};

TEST_F(SecretStore, StoresReplacesAndRemovesTheToken) {
  auto empty = read_token();
  ASSERT_TRUE(empty.has_value()) << empty.error();
  // Having no token is a success that holds nothing, distinct from a failure to reach the keyring.
  EXPECT_FALSE(empty.value().has_value());

  ASSERT_TRUE(store_token("token-one").has_value());
  ASSERT_TRUE(store_token("token-two").has_value());
  auto found = read_token();
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found.value(), "token-two");

  ASSERT_TRUE(remove_token().has_value());
  EXPECT_FALSE(read_token().value().has_value());
  // Nothing of the token lands in the keyring folder in the clear.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_)) {
    // The runtime folder is this same tree, so sockets can turn up among the entries.
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(run_output("grep -l token-two '" + entry.path().string() + "'"), "") << entry.path();
  }
}

}  // namespace
}  // namespace lumora
