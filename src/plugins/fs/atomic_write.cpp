#include "plugins/fs/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>

#include "framework/path_scope.hpp"

namespace lumora::plugins::fs {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view temporary_suffix = ".tmp";
constexpr std::size_t temporary_digits = 16;

std::string os_error(std::string_view what, const std::string& path, int error) {
  return std::string(what) + " " + path + ": " + std::strerror(error);
}

// "." + the target's name + "." + 16 lower-case hex digits + ".tmp"
std::string temporary_name(const stdfs::path& target) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char digits[temporary_digits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random()));
  return (target.parent_path() / ("." + target.filename().string() + "." + digits + std::string(temporary_suffix)))
      .string();
}

bool is_temporary_name(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(temporary_suffix)) return false;
  name.remove_suffix(temporary_suffix.size());
  if (name.size() < temporary_digits + 3) return false;  // a dot, one character of a name, a dot
  auto digits = name.substr(name.size() - temporary_digits);
  bool hex = std::all_of(digits.begin(), digits.end(),
                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  return hex && name[name.size() - temporary_digits - 1] == '.';
}

// A write holds its temporary file locked until it ends; one nobody holds was left by a write that
// never finished.
void remove_if_abandoned(int folder, const char* name) {
  struct stat named {};
  if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return;
  int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) fd = ::openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat held {};
  // Removed while locked, and only while the name is still the locked file: a write that created
  // it meanwhile finds it gone once it has the lock, and takes another name.
  if (::fstat(fd, &held) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino)
    ::unlinkat(folder, name, 0);
  ::close(fd);
}

void remove_abandoned_temporaries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (is_temporary_name(entry->d_name)) remove_if_abandoned(::dirfd(dir), entry->d_name);
  }
  ::closedir(dir);
}

struct Temporary {
  std::string path;
  int fd = -1;
};

// A fresh file beside `target`, locked for as long as this write runs.
framework::Result<Temporary> create_temporary(const stdfs::path& target, const std::string& given) {
  int error = EEXIST;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string path = temporary_name(target);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = errno;
      if (error == EEXIST) continue;
      break;
    }
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // A cleanup in another write may have taken the file between its creation and the lock.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_nlink > 0) return Temporary{std::move(path), fd};
    ::close(fd);
  }
  return framework::make_error(os_error("failed to create a file beside", given, error));
}

std::optional<int> write_all(int fd, std::span<const std::uint8_t> bytes, off_t offset = -1) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = offset < 0 ? ::write(fd, bytes.data() + done, bytes.size() - done)
                           : ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

void sync_folder(const std::string& folder) {
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// Owner and group first: changing them clears the set-id bits, which the mode then restores. A
// process that may not give the file away still keeps the group where it belongs to it; otherwise
// the new file has the process's own ids.
bool keep_owner_and_mode(int fd, const struct stat& existing) {
  if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
    [[maybe_unused]] int kept_group = ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
  }
  return ::fchmod(fd, existing.st_mode & 07777) == 0;
}

struct RewriteFailure {
  std::string_view what;
  int error;
  bool changed;  // whether old bytes of the file have been overwritten
};

// Rewrites the file that all its hard links share with `bytes`.
std::optional<RewriteFailure> rewrite_in_place(const std::string& file, std::span<const std::uint8_t> bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return RewriteFailure{"failed to open", errno, false};
  auto fail = [&](std::string_view what, int error, bool changed) {
    ::close(fd);
    return RewriteFailure{what, error, changed};
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail("failed to write", errno, false);
  auto size = static_cast<off_t>(bytes.size());
  // Room first, so that a full disk fails the write before any old byte is overwritten. A file
  // system that cannot reserve space is written without.
  if (size > info.st_size) {
    int error = ::posix_fallocate(fd, info.st_size, size - info.st_size);
    if (error != 0 && error != EOPNOTSUPP && error != EINVAL) {
      // The old bytes are untouched; at most the length shows what was reserved.
      [[maybe_unused]] int restored = ::ftruncate(fd, info.st_size);
      return fail("failed to write", error, false);
    }
  }
  if (auto error = write_all(fd, bytes, 0)) return fail("failed to write", *error, true);
  if (::ftruncate(fd, size) != 0) return fail("failed to write", errno, true);
  if (::fsync(fd) != 0) return fail("failed to flush", errno, true);
  if (::close(fd) != 0) return RewriteFailure{"failed to write", errno, true};
  return std::nullopt;
}

}  // namespace

framework::Result<void> write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
  stdfs::path given(path);
  if (given.filename().empty()) return framework::make_error("not a file path: " + path);
  std::error_code ignored;
  std::string absolute = given.is_absolute() ? path : stdfs::absolute(given, ignored).string();
  // The file that the path reaches through its links: the one the path scopes judged.
  std::string target = framework::resolve_existing_links(framework::normalize_lexically(absolute));

  struct stat existing {};
  bool had_file = ::lstat(target.c_str(), &existing) == 0;
  if (had_file && S_ISLNK(existing.st_mode)) return framework::make_error(os_error("cannot write", path, ELOOP));
  if (had_file && S_ISDIR(existing.st_mode)) return framework::make_error(os_error("cannot write", path, EISDIR));
  bool in_place = had_file && S_ISREG(existing.st_mode) && existing.st_nlink > 1;

  stdfs::path target_path(target);
  std::string folder = target_path.parent_path().string();
  remove_abandoned_temporaries(folder);
  auto temporary = create_temporary(target_path, path);
  if (!temporary) return framework::make_error(temporary.error());
  auto [temp, fd] = std::move(temporary).value();

  auto fail = [&](std::string_view what, int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return framework::make_error(os_error(what, path, error));
  };

  if (had_file && !in_place && !keep_owner_and_mode(fd, existing)) return fail("failed to keep the mode of", errno);
  if (auto error = write_all(fd, bytes)) return fail("failed to write", *error);
  if (::fsync(fd) != 0) return fail("failed to flush", errno);

  if (in_place) {
    // The complete copy must outlast a crash during the rewrite.
    sync_folder(folder);
    if (auto failure = rewrite_in_place(target, bytes)) {
      if (!failure->changed) return fail(failure->what, failure->error);
      ::close(fd);
      return framework::make_error(os_error(failure->what, path, failure->error) + "; the new content is in " + temp);
    }
    ::unlink(temp.c_str());
    ::close(fd);
    return {};
  }

  // Still locked while it is renamed; its bytes are already on disk, so closing it cannot fail them.
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("failed to replace", errno);
  ::close(fd);
  // The rename itself lasts only once the folder's entry is on disk.
  sync_folder(folder);
  return {};
}

}  // namespace lumora::plugins::fs
