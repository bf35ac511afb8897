// Serving the largest embedded asset (decompress into a fresh buffer, detect its type, no policy
// for a script) against the brotli command-line tool decompressing the same stream into a pipe
// that this process reads. Prints one result line; a missing tool or asset is reported, never a failure.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "framework/assets.hpp"
#include "result_line.hpp"

// POSIX leaves this declaration to the program; it passes our own environment on to brotli.
extern char** environ;

namespace {

using lumora::framework::AssetMap;
using lumora::framework::EmbeddedFile;

constexpr int runs = 15;
constexpr std::string_view configured_policy =
    "default-src 'self' https:; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: https:; connect-src 'self' https: ws: wss:";

// Takes the minimum, since interruptions by other work can only lengthen a run. The first failing
// run ends the series with -1, which callers detect as a negative time.
template <typename F>
double best_seconds(F&& run) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return -1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Runs `brotli -d -c <file>` and reads its whole output; false when it cannot be run or fails.
bool brotli_cli(const std::string& file, std::size_t expected_size) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these actions in the order added, so the write end is copied to standard
  // output before its original descriptor is closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  // argv needs writable char pointers, so these strings own the text and must outlive the spawn
  // call.
  std::string program = "brotli", decompress = "-d", to_stdout = "-c", input = file;
  char* argv[] = {program.data(), decompress.data(), to_stdout.data(), input.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "brotli", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the read loop would never see end of file.
  close(fds[1]);
  // The spare byte leaves room for the read that reports end of file. With 1000 bytes expected the
  // buffer holds 1001; a longer output fills it, doubles it to 2002 and is read on, then fails the
  // size check.
  std::vector<unsigned char> out(expected_size + 1);
  std::size_t got = 0;
  for (ssize_t n; spawned == 0 && (n = read(fds[0], out.data() + got, out.size() - got)) > 0;) {
    got += static_cast<std::size_t>(n);
    if (got == out.size()) out.resize(out.size() * 2);
  }
  close(fds[0]);
  if (spawned != 0) return false;
  int status = 0;
  // Reaps the child, so repeated runs leave no zombies, and makes its exit status available.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == expected_size;
}

}  // namespace

int main() {
  const std::string what = "serve the largest embedded asset";
  lumora::framework::EmbeddedAssets assets = lumora::framework::embedded_assets();
  // max_element on an empty list would return end(), which must not be dereferenced.
  if (assets.files.empty()) {
    lumora::bench::print_not_measured(what, "the build embeds no assets");
    return 0;
  }
  // Compares stored, still compressed sizes. The entry and its key are copied out before assets is
  // moved into the map.
  const EmbeddedFile largest = *std::max_element(
      assets.files.begin(), assets.files.end(),
      [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.size < b.size; });
  const std::string key(largest.key);
  const AssetMap map(std::move(assets));

  // Decompressed once outside the timing, to give the length both sides must reproduce.
  const std::optional<lumora::framework::Bytes> reference = map.get(key);
  if (!reference) {
    lumora::bench::print_not_measured(what, key + ": its stream does not decompress");
    return 0;
  }
  // Checking status and length in every run keeps a quick error answer from counting as a fast
  // time.
  const double serve = best_seconds([&] {
    const lumora::framework::AssetResponse response = lumora::framework::serve_asset(map, key, configured_policy);
    return response.status == 200 && response.body.size() == reference->size();
  });

  // The process id keeps benchmarks running at the same time from sharing a file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("lumora-asset-bench-" + std::to_string(getpid()) + ".br");
  {
    // The enclosing block ends the stream's life, so the data is flushed before brotli opens the
    // file.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(largest.data), static_cast<std::streamsize>(largest.size));
  }
  // Each timing includes starting the process and draining the pipe, not just decompression.
  const double cli = best_seconds([&] { return brotli_cli(file.string(), reference->size()); });
  // Removed before the results are examined, so the early returns below leave no file behind.
  std::filesystem::remove(file);

  char size[64];
  std::snprintf(size, sizeof size, "%.1f MB", static_cast<double>(reference->size()) / 1e6);
  const std::string named = what + " (" + key + ", " + size + ", best of " + std::to_string(runs) + ")";
  if (serve < 0) {
    lumora::bench::print_not_measured(named, "serve_asset did not return it");
    return 0;
  }
  if (cli < 0) {
    lumora::bench::print_not_measured(named, "brotli -d could not be run");
    return 0;
  }
  // Seconds become milliseconds. Serving in 12 ms against 16 ms gives a ratio of 0.75, which meets
  // the goal of at most 1.
  lumora::bench::print_result({.what = named, .app = serve * 1000, .baseline = cli * 1000,
                               .baseline_does = "brotli -d of the same stream into a pipe that this process reads",
                               .goal = 1, .higher_is_better = false});
  return 0;
}
