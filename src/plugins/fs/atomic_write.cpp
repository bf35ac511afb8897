#include "plugins/fs/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace lumora::plugins::fs {

namespace {

std::string os_error(std::string_view what, const std::string& path, int error) {
  return std::string(what) + " " + path + ": " + std::strerror(error);
}

std::string temporary_name(const std::filesystem::path& target) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  return (target.parent_path() / ("." + target.filename().string() + "." + suffix + ".tmp")).string();
}

}  // namespace

framework::Result<void> write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::filesystem::path target(path);
  if (target.filename().empty()) return framework::make_error("not a file path: " + path);

  struct stat existing {};
  bool had_file = ::stat(path.c_str(), &existing) == 0;
  if (had_file && S_ISDIR(existing.st_mode)) return framework::make_error(os_error("cannot write", path, EISDIR));

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = temporary_name(target);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return framework::make_error(os_error("failed to create a file beside", path, errno));

  auto fail = [&](std::string_view what, int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return framework::make_error(os_error(what, path, error));
  };

  if (had_file && ::fchmod(fd, existing.st_mode & 07777) != 0) return fail("failed to keep the mode of", errno);
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("failed to write", errno);
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("failed to flush", errno);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return framework::make_error(os_error("failed to write", path, error));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return framework::make_error(os_error("failed to replace", path, error));
  }
  // The rename itself lasts only once the folder's entry is on disk.
  std::string folder = target.parent_path().empty() ? "." : target.parent_path().string();
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace lumora::plugins::fs
