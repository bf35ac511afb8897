/*
 * Runs the page's file commands: invoke looks up a handler by name and moves the call to the
 * environment's runner, where the handler answers through the responder. Handlers that take a path
 * check their options first, then get the path from scoped_path, and only then touch the disk.
 * Whole-file writes go through write_file_atomically, while appends write straight to the file.
 * Files from open stay in a mutex-guarded table under a number that write looks up later, until
 * close_all empties it.
 */
#include "plugins/fs/plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <span>

#include "plugins/fs/atomic_write.hpp"
#include "plugins/plugins.hpp"

namespace lumora::plugins {

namespace fs {

namespace {

using framework::Error;
using framework::Invocation;
using framework::Result;
using nlohmann::json;

// The error number is a parameter so that callers can save errno before a cleanup call changes it.
// ENOENT on /a/b gives "failed to open /a/b: No such file or directory".
std::string os_error(std::string_view what, const std::string& path, int error) {
  return std::string(what) + " " + path + ": " + std::strerror(error);
}

// A missing or null `options` is a success holding a null pointer, which flag and mode_of read as
// "use the fallback". Otherwise the pointer refers into `args`, which must outlive it.
Result<const json*> options_of(const json& args) {
  if (!args.is_object()) return Error{"invalid args: expected an argument object"};
  auto it = args.find("options");
  if (it == args.end() || it->is_null()) return static_cast<const json*>(nullptr);
  if (!it->is_object()) return Error{"invalid args: `options` must be an object"};
  return &*it;
}

// Null counts as absent, but any other non-boolean is an error: 1 or "true" is not taken as true.
Result<bool> flag(const json* options, const char* key, bool fallback) {
  if (!options) return fallback;
  auto it = options->find(key);
  if (it == options->end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return Error{std::string("invalid args: `options.") + key + "` must be a boolean"};
  return it->get<bool>();
}

Result<unsigned> mode_of(const json* options, unsigned fallback) {
  if (!options) return fallback;
  auto it = options->find("mode");
  if (it == options->end() || it->is_null()) return fallback;
  // JSON has no octal, so 0644 arrives as 420, and the largest accepted value is 4095 (07777).
  // Negative and fractional numbers are not unsigned and fail here. The range is checked at full
  // width, before the narrowing below could cut off high bits.
  if (!it->is_number_unsigned() || it->get<unsigned long long>() > 07777)
    return Error{"invalid args: `options.mode` must be a file mode"};
  return static_cast<unsigned>(it->get<unsigned long long>());
}

struct OpenFile {
  int fd = -1;
};

class FsPlugin final : public framework::Plugin {
 public:
  explicit FsPlugin(FsEnvironment environment) : env_(std::move(environment)) {}
  ~FsPlugin() override { close_all(); }

  [[nodiscard]] std::string name() const override { return "fs"; }

  bool invoke(std::string_view command, Invocation& call) override {
    using Handler = void (FsPlugin::*)(Invocation&);
    // Built once, on the first call. Both write names lead to the same handler, and a name not
    // listed makes invoke return false with the call unmoved.
    static const std::map<std::string_view, Handler> handlers{
        {"exists", &FsPlugin::exists},           {"mkdir", &FsPlugin::mkdir},
        {"read_text_file", &FsPlugin::read_text_file}, {"write_text_file", &FsPlugin::write_file},
        {"write_file", &FsPlugin::write_file},   {"open", &FsPlugin::open},
        {"write", &FsPlugin::write},             {"stat", &FsPlugin::stat},
    };
    auto it = handlers.find(command);
    if (it == handlers.end()) return false;
    // The call moves to the worker; the page's promise is answered from there.
    env_.run([this, handler = it->second, call = std::move(call)]() mutable {
      // Anything thrown by a handler, such as a failed allocation while reading a large file,
      // becomes a rejection instead of escaping into the runner.
      try {
        (this->*handler)(call);
      } catch (const std::exception& e) {
        call.responder.reject(e.what());
      } catch (...) {
        call.responder.reject("file-system command failed");
      }
    });
    return true;
  }

  // The destructor calls close_all again; by then the table is empty, so no descriptor is closed
  // twice.
  void on_exit() override { close_all(); }

 private:
  // Parse, then scope: the absolute path that the call may touch, or the rejection already sent.
  std::optional<std::string> scoped_path(Invocation& call, const json* options) {
    // Arguments that are not an object give end() as well and so take the same rejection as a
    // missing `path`.
    auto it = call.args.is_object() ? call.args.find("path") : call.args.end();
    if (it == call.args.end()) {
      call.responder.reject("invalid args: missing `path`");
      return std::nullopt;
    }
    auto path = framework::resolve_call_path(*it, options, env_.paths);
    if (!path) {
      call.responder.reject(path.error());
      return std::nullopt;
    }
    auto scope = framework::PathScope::from_scopes(call.scopes, env_.paths);
    // The scope judges the resolved path, and that same string is returned. Handlers must use it
    // and not `args`, and must simply return on an empty result, because the rejection has already
    // been sent.
    if (!scope.allows(path.value())) {
      call.responder.reject(framework::forbidden_path_error(path.value()));
      return std::nullopt;
    }
    return std::move(path).value();
  }

  void exists(Invocation& call) {
    auto options = options_of(call.args);
    if (!options) return call.responder.reject(options.error());
    auto path = scoped_path(call, options.value());
    if (!path) return;
    struct stat info {};
    // The leading :: selects the system call, since plain `stat` inside this class names the
    // handler below. Links are followed, so a dangling link answers false.
    if (::stat(path->c_str(), &info) == 0) return call.responder.resolve(true);
    // ENOTDIR covers a path such as /a.txt/b where a.txt is a file: nothing can exist there. Other
    // errors, such as a folder that may not be searched, leave the question open and reject.
    if (errno == ENOENT || errno == ENOTDIR) return call.responder.resolve(false);
    call.responder.reject(os_error("failed to check", *path, errno));
  }

  // The file's metadata, following symbolic links; times in milliseconds since the epoch.
  void stat(Invocation& call) {
    auto options = options_of(call.args);
    if (!options) return call.responder.reject(options.error());
    auto path = scoped_path(call, options.value());
    if (!path) return;
    struct stat info {};
    if (::stat(path->c_str(), &info) != 0) return call.responder.reject(os_error("failed to stat", *path, errno));
    // The seconds are widened before the multiplication, so a narrow time_t cannot overflow. 1 s
    // and 500000000 ns give 1000 + 500 = 1500.
    auto ms = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
    // `isSymlink` is constant because ::stat has already followed any link. `readonly` looks at
    // the permission bits alone, not at what this process may do: 0444 has no write bit and gives
    // true, 0644 gives false. `mode` keeps the file-type bits, so a regular 0644 file reports
    // 33188 (0100644).
    call.responder.resolve(json{
        {"isFile", S_ISREG(info.st_mode)},
        {"isDirectory", S_ISDIR(info.st_mode)},
        {"isSymlink", false},
        {"size", info.st_size},
        {"mtime", ms(info.st_mtim)},
        {"atime", ms(info.st_atim)},
        {"birthtime", nullptr},
        {"readonly", (info.st_mode & 0222) == 0},
        {"dev", info.st_dev},
        {"ino", info.st_ino},
        {"mode", info.st_mode},
        {"nlink", info.st_nlink},
        {"uid", info.st_uid},
        {"gid", info.st_gid},
        {"rdev", info.st_rdev},
        {"blksize", info.st_blksize},
        {"blocks", info.st_blocks},
    });
  }

  void mkdir(Invocation& call) {
    auto options = options_of(call.args);
    if (!options) return call.responder.reject(options.error());
    auto recursive = flag(options.value(), "recursive", false);
    if (!recursive) return call.responder.reject(recursive.error());
    auto mode = mode_of(options.value(), 0777);
    if (!mode) return call.responder.reject(mode.error());
    auto path = scoped_path(call, options.value());
    if (!path) return;
    std::error_code error;
    if (recursive.value()) {
      // Folders that already exist are no error here, whereas the plain ::mkdir below fails with
      // EEXIST.
      std::filesystem::create_directories(*path, error);
    } else if (::mkdir(path->c_str(), mode.value()) != 0) {
      return call.responder.reject(os_error("failed to create folder", *path, errno));
    }
    // `error` is set by create_directories alone; after a plain ::mkdir it is still clear and this
    // line does nothing.
    if (error) return call.responder.reject("failed to create folder " + *path + ": " + error.message());
    call.responder.resolve(nullptr);
  }

  void read_text_file(Invocation& call) {
    auto options = options_of(call.args);
    if (!options) return call.responder.reject(options.error());
    auto path = scoped_path(call, options.value());
    if (!path) return;
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return call.responder.reject(os_error("failed to open", *path, errno));
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    // Reads until end of file instead of trusting a size taken beforehand, so a file that grows or
    // reports size 0 is still read to its end. The bytes are passed on undecoded.
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because ::close may overwrite errno.
        int error = errno;
        ::close(fd);
        return call.responder.reject(os_error("failed to read", *path, error));
      }
      if (n == 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    call.responder.resolve_bytes(std::move(bytes));
  }

  // write_text_file and write_file: the same raw-body call, told apart only by their scopes.
  void write_file(Invocation& call) {
    auto options = options_of(call.args);
    if (!options) return call.responder.reject(options.error());
    auto append = flag(options.value(), "append", false);
    auto create = flag(options.value(), "create", true);
    auto create_new = flag(options.value(), "createNew", false);
    // `!*f` asks whether parsing failed, not whether the flag is false. The first bad flag in this
    // order is the one reported.
    for (const auto* f : {&append, &create, &create_new})
      if (!*f) return call.responder.reject(f->error());
    auto path = scoped_path(call, options.value());
    if (!path) return;

    struct stat info {};
    bool present = ::stat(path->c_str(), &info) == 0;
    // `createNew` outranks `create`: with it an existing file is refused, and a missing one is
    // created even when `create` is false. With both false, the file has to exist already.
    if (create_new.value() && present) return call.responder.reject(os_error("failed to create", *path, EEXIST));
    if (!create.value() && !create_new.value() && !present)
      return call.responder.reject(os_error("failed to open", *path, ENOENT));

    if (append.value()) {
      // Appending adds to what is there; it cannot replace the file as a whole.
      int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) return call.responder.reject(os_error("failed to open", *path, errno));
      auto result = write_all(fd, call.body);
      // The flush runs even after a failed write, but its error is kept only if the write had
      // none, so the first cause is reported.
      if (::fsync(fd) != 0 && result.empty()) result = std::strerror(errno);
      ::close(fd);
      if (!result.empty()) return call.responder.reject("failed to write " + *path + ": " + result);
      return call.responder.resolve(nullptr);
    }
    // The file being replaced is held open until the answer is out: freeing its blocks, which the
    // rename would otherwise do before the page hears back, happens after.
    int replaced = present && S_ISREG(info.st_mode)
                       ? ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                       : -1;
    if (auto written = write_file_atomically(*path, call.body); !written)
      call.responder.reject(written.error());
    else
      call.responder.resolve(nullptr);
    // Holds -1 for a new file, for one that is not regular, or when the open failed. That last
    // case is no error, since the descriptor only delays the freeing of blocks.
    if (replaced >= 0) ::close(replaced);
  }

  void open(Invocation& call) {
    auto options = options_of(call.args);
    if (!options) return call.responder.reject(options.error());
    auto read = flag(options.value(), "read", false);
    auto write = flag(options.value(), "write", false);
    auto append = flag(options.value(), "append", false);
    auto truncate = flag(options.value(), "truncate", false);
    auto create = flag(options.value(), "create", false);
    auto create_new = flag(options.value(), "createNew", false);
    for (const auto* f : {&read, &write, &append, &truncate, &create, &create_new})
      if (!*f) return call.responder.reject(f->error());
    auto mode = mode_of(options.value(), 0666);
    if (!mode) return call.responder.reject(mode.error());
    auto path = scoped_path(call, options.value());
    if (!path) return;

    // `append` implies writing. `read` with `append` gives O_RDWR | O_APPEND, `append` alone gives
    // O_WRONLY | O_APPEND, and no flags at all gives O_RDONLY.
    bool writing = write.value() || append.value();
    int flags = O_CLOEXEC | (read.value() && writing ? O_RDWR : writing ? O_WRONLY : O_RDONLY);
    if (append.value()) flags |= O_APPEND;
    if (truncate.value()) flags |= O_TRUNC;
    if (create.value() || create_new.value()) flags |= O_CREAT;
    // O_EXCL works together with the O_CREAT set above: an existing name, even a dangling link,
    // fails with EEXIST.
    if (create_new.value()) flags |= O_EXCL;
    // The mode matters only when the call creates the file, and the umask is taken off it: 0666
    // under umask 022 becomes 0644.
    int fd = ::open(path->c_str(), flags, mode.value());
    if (fd < 0) return call.responder.reject(os_error("failed to open", *path, errno));
    std::lock_guard lock(files_mutex_);
    // The page gets this counter, not the descriptor. The system reuses descriptor numbers, while
    // a rid is not handed out twice, so an old rid cannot reach a file opened later.
    auto rid = next_rid_++;
    files_[rid] = OpenFile{fd};
    call.responder.resolve(rid);
  }

  // The file of `rid` from open; the bytes come as the raw body.
  void write(Invocation& call) {
    auto it = call.args.is_object() ? call.args.find("rid") : call.args.end();
    // -1 and "1" are refused here; only a non-negative integer goes on to the lookup.
    if (it == call.args.end() || !it->is_number_unsigned())
      return call.responder.reject("invalid args: `rid` must be the number that open answered");
    int fd = -1;
    {
      std::lock_guard lock(files_mutex_);
      auto file = files_.find(it->get<std::uint64_t>());
      if (file != files_.end()) fd = file->second.fd;
    }
    if (fd < 0) return call.responder.reject("no open file with rid " + it->dump());
    // Writing continues at the descriptor's current offset, so successive calls follow one
    // another. After a failure, bytes already written stay in the file.
    if (auto error = write_all(fd, call.body); !error.empty()) return call.responder.reject("failed to write: " + error);
    // write_all succeeds only when the whole body is written, so the body's size is the count; an
    // empty body answers 0.
    call.responder.resolve(call.body.size());
  }

  // An empty string means success. The system may take fewer bytes than offered: if 4 of 10 are
  // written, the next round starts at byte 4 with 6 left. EINTR means nothing was written, so the
  // same range is tried again.
  static std::string write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::strerror(errno);
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  void close_all() {
    std::lock_guard lock(files_mutex_);
    for (auto& [rid, file] : files_) ::close(file.fd);
    // Clearing the table is what makes a second call harmless, and a later write with an old rid
    // then finds no file.
    files_.clear();
  }

  FsEnvironment env_;
  // Guards `files_` and `next_rid_`, because handlers run wherever the environment's runner puts
  // them.
  std::mutex files_mutex_;
  std::map<std::uint64_t, OpenFile> files_;
  // Starts at 1, so 0 is never a valid rid.
  std::uint64_t next_rid_ = 1;
};

}  // namespace

std::unique_ptr<framework::Plugin> make_plugin(FsEnvironment environment) {
  return std::make_unique<FsPlugin>(std::move(environment));
}

}  // namespace fs

// Uses a default-constructed environment; make_plugin accepts one with another runner or other
// paths.
std::unique_ptr<framework::Plugin> make_fs_plugin() { return fs::make_plugin({}); }

}  // namespace lumora::plugins
