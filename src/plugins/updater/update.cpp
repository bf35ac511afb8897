/*
 * Turns the updater's settings and a server's answer into decisions, and puts a downloaded build
 * in place of the running program. An answer becomes an UpdateInfo if it names a newer version;
 * after the download, install_update passes the staged file and that record to check_update_file
 * before it touches the target. Failures come back as a Result with a message, and an empty
 * optional means there is nothing to install. No state is kept between calls, so the caller hands
 * the installed version and the public key in again for the check.
 */
#include "plugins/updater/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "plugins/updater/minisign.hpp"

namespace lumora::plugins::updater {

using framework::make_error;
using framework::Result;
using nlohmann::json;

namespace {

// A value of another type, such as null or a number, counts as absent. The contains() test must
// come first, because operator[] on a const object requires the key to exist.
std::optional<std::string> optional_text(const json& answer, const char* key) {
  if (!answer.contains(key) || !answer[key].is_string()) return std::nullopt;
  return answer[key].get<std::string>();
}

// Reads errno, so call it before another system call can overwrite it.
Result<void> errno_error(const std::string& what) { return make_error(what + ": " + std::strerror(errno)); }

}  // namespace

// A missing `endpoints` gives an empty list, while a missing `pubkey` is an error. One entry that
// is not a string fails the whole configuration.
Result<UpdaterConfig> parse_updater_config(const json& config) {
  if (!config.is_object()) return make_error("updater settings must be an object");
  UpdaterConfig out;
  if (config.contains("endpoints")) {
    const auto& list = config["endpoints"];
    if (!list.is_array()) return make_error("updater setting `endpoints` must be a list of URLs");
    for (const auto& url : list) {
      if (!url.is_string()) return make_error("updater setting `endpoints` must be a list of URLs");
      out.endpoints.push_back(url.get<std::string>());
    }
  }
  if (!config.contains("pubkey") || !config["pubkey"].is_string())
    return make_error("updater setting `pubkey` is missing");
  // Kept as text; check_update_file decodes it when a build is checked.
  out.pubkey = config["pubkey"].get<std::string>();
  if (config.contains("maxDownloadSize")) {
    const auto& limit = config["maxDownloadSize"];
    // An unsigned value above the int64 range turns negative in this conversion and is refused
    // along with zero.
    if (!limit.is_number_integer() || limit.get<std::int64_t>() <= 0)
      return make_error("updater setting `maxDownloadSize` must be a positive number of bytes");
    out.max_download_size = limit.get<std::uint64_t>();
  }
  return out;
}

std::string_view build_target() {
#if defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

// Only 64-bit RISC-V has a name here; a 32-bit one falls through to "unknown".
std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// Scans once from left to right and never rescans an inserted value, so a value containing
// "{{arch}}" stays as it is. Unknown or unclosed placeholders are copied character by character.
std::string fill_endpoint(std::string_view pattern, const EndpointValues& values) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"{{target}}", &values.target}, {"{{arch}}", &values.arch}, {"{{current_version}}", &values.current_version}};
  std::string out;
  std::size_t at = 0;
  while (at < pattern.size()) {
    bool replaced = false;
    for (const auto& [name, value] : fields) {
      if (pattern.substr(at).starts_with(name)) {
        out += *value;
        at += name.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += pattern[at++];
  }
  return out;
}

Result<std::optional<UpdateInfo>> parse_update_answer(long status, std::string_view body,
                                                      const framework::SemVer& current) {
  if (status == 204) return std::optional<UpdateInfo>{};
  if (status != 200) return make_error("update server answered HTTP " + std::to_string(status));
  // With exceptions turned off, malformed text yields a discarded value, which the next line turns
  // into an error.
  auto answer = json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return make_error("update server answered no JSON object");
  auto version_text = optional_text(answer, "version");
  auto url = optional_text(answer, "url");
  auto signature = optional_text(answer, "signature");
  if (!version_text || !url || !signature)
    return make_error("update answer lacks `version`, `url` or `signature`");
  std::string_view bare = *version_text;
  // "v0.2.2" is parsed and stored as "0.2.2".
  if (bare.starts_with('v')) bare.remove_prefix(1);
  auto version = framework::parse_semver(bare);
  if (!version) return make_error("update answer has an invalid version: " + *version_text);
  if (!(current < *version)) return std::optional<UpdateInfo>{};  // same or older: never a downgrade
  // Braced initializers run in order, so `notes` and `pub_date` are read before `answer` is moved
  // into `raw`. Keep `raw` behind them. `endpoint` stays empty, as the URL is not known here.
  return std::optional<UpdateInfo>{UpdateInfo{.version = *version,
                                              .version_text = std::string(bare),
                                              .notes = optional_text(answer, "notes"),
                                              .pub_date = optional_text(answer, "pub_date"),
                                              .url = *url,
                                              .signature = *signature,
                                              .raw = std::move(answer)}};
}

Result<void> check_update_file(const std::string& file, const UpdateInfo& update, std::string_view pubkey,
                               const framework::SemVer& current) {
  if (!(current < update.version))
    return make_error("refusing to install " + update.version.to_string() + " over " + current.to_string());
  auto key = decode_public_key(pubkey);
  if (!key) return make_error(key.error());
  auto signature = decode_signature(update.signature);
  if (!signature) return make_error(signature.error());
  // The trusted comment is used only after verify_file has accepted the signature.
  auto comment = verify_file(file, signature.value(), key.value());
  if (!comment) return make_error(comment.error());
  // Without a signed version any build ever signed could be replayed under any announced one.
  auto signed_version = trusted_comment_field(comment.value(), "version");
  if (!signed_version) return make_error("the signed trusted comment carries no version");
  std::string_view bare = *signed_version;
  if (bare.starts_with('v')) bare.remove_prefix(1);
  // Compared as parsed versions, so a signed "v0.3.0" matches an announced 0.3.0. A build signed
  // as 9.9.9 but announced as 0.3.0 stops here.
  auto parsed = framework::parse_semver(bare);
  if (!parsed || !(*parsed == update.version))
    return make_error("the signed version " + *signed_version + " is not the announced version " +
                      update.version.to_string());
  return {};
}

Result<void> install_update(const std::string& staged, const UpdateInfo& update, std::string_view pubkey,
                            const framework::SemVer& current, const std::string& target) {
  // Removes the staged file on the way out. The error argument is built before the unlink, so its
  // errno text is that of the failed step.
  auto fail = [&staged](Result<void> error) {
    ::unlink(staged.c_str());
    return error;
  };
  if (auto checked = check_update_file(staged, update, pubkey, current); !checked) return fail(checked);
  mode_t mode = 0755;
  // 0755 applies when the target cannot be examined, for instance because it does not exist yet.
  if (struct stat st{}; ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  int fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_error("cannot open the update"));
  // The contents are flushed before the rename, so that a crash cannot leave the target's name on
  // a file whose data never reached the disk.
  bool ready = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  // Built before close(), which may change errno.
  auto error = ready ? Result<void>{} : errno_error("cannot prepare the update");
  ::close(fd);
  if (!ready) return fail(error);
  // rename() replaces the directory entry only: a running process keeps its open inode.
  if (::rename(staged.c_str(), target.c_str()) != 0) return fail(errno_error("cannot replace " + target));
  // Flushing the directory makes the rename itself durable. The new file is already in place by
  // now, so this step does not affect the result. A bare file name has an empty parent, hence ".".
  const auto dir = std::filesystem::path(target).parent_path();
  if (int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace lumora::plugins::updater
