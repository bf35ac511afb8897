/*
 * Reads minisign public keys and signatures, either as file text or wrapped in one more layer of
 * Base64, and checks data in memory or a file on disk against them. Parsing only splits and
 * measures the fields; nothing is proven until verify or verify_file has run. Both compare key ids
 * first, hash the data if the signature asks for it, and then check two Ed25519 signatures, one
 * over the data and one over the trusted comment. On success they return that comment, whose
 * fields trusted_comment_field can pick out.
 */
#include "plugins/updater/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace lumora::plugins::updater {

using framework::make_error;
using framework::Result;

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// sodium_init returns 1 when the library was already started, so only a negative result is a
// failure and repeated calls are fine.
bool ready_sodium() { return sodium_init() >= 0; }

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // Room for three bytes per four characters, plus three for a remainder. A 56-character key line
  // gets 45 bytes, of which 42 are used and the rest cut off by resize.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // The decoder can stop at a foreign character and still report success, so the end pointer must
  // also have reached the end of the text. Blanks and line breaks are skipped.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// The lines are views into `text`, which must outlive them. A final line break adds no empty line:
// "a\n" gives one line, "a\n\n" gives two. A trailing carriage return is removed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Copies exactly N bytes; the caller must have checked the length of the source before.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, const std::uint8_t* from) {
  std::memcpy(to.data(), from, N);
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  // minisign stores the id little-endian and prints it as a number.
  std::string text;
  char digits[3];
  // Walks from the last byte to the first: the bytes 01 02 03 04 05 06 07 08 give
  // "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    std::snprintf(digits, sizeof digits, "%02X", *it);
    text += digits;
  }
  return text;
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
  std::string_view key_line;
  for (auto line : split_lines(file_text)) {
    // Takes the first line that is neither empty nor an untrusted comment, so a bare key line
    // without its comment works as well. Without such a line the empty text fails the length test
    // below.
    if (line.empty() || line.starts_with(untrusted_prefix)) continue;
    key_line = line;
    break;
  }
  auto bytes = from_base64(key_line);
  // Two bytes of algorithm, eight of key id and 32 of key, 42 in all; this test makes the fixed
  // offsets 2 and 10 below valid.
  if (!bytes || bytes->size() != 2 + 8 + 32) return make_error("invalid public key: not a minisign key line");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return make_error("invalid public key: unsupported algorithm");
  PublicKey key;
  copy_into(key.key_id, bytes->data() + 2);
  copy_into(key.key, bytes->data() + 10);
  return key;
}

Result<PublicKey> decode_public_key(std::string_view base64_of_file) {
  auto file = from_base64(base64_of_file);
  if (!file) return make_error("invalid public key: not Base64");
  // The decoded bytes live only in this function; that is fine because the parser copies what it
  // keeps.
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // The order is fixed: untrusted comment, signature, trusted comment, global signature. The
  // untrusted comment is checked for its prefix only and then dropped.
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
    return make_error("invalid signature: not a minisign signature file");
  auto sig = from_base64(lines[1]);
  if (!sig || sig->size() != 2 + 8 + 64) return make_error("invalid signature: malformed signature line");
  Signature out;
  // "ED" means that the signature covers a hash of the data, "Ed" that it covers the data itself.
  // The verify functions choose their path by this flag.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') out.prehashed = true;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') out.prehashed = false;
  else return make_error("invalid signature: unsupported algorithm");
  copy_into(out.key_id, sig->data() + 2);
  copy_into(out.signature, sig->data() + 10);
  // Kept exactly as written after the prefix, since these bytes are part of what the global
  // signature covers.
  out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = from_base64(lines[3]);
  if (!global || global->size() != 64) return make_error("invalid signature: malformed global signature");
  copy_into(out.global_signature, global->data());
  return out;
}

Result<Signature> decode_signature(std::string_view base64_of_file) {
  auto file = from_base64(base64_of_file);
  if (!file) return make_error("invalid signature: not Base64");
  return parse_signature(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

namespace {

Result<void> check_key(const Signature& signature, const PublicKey& key) {
  if (!ready_sodium()) return make_error("signature check unavailable: libsodium failed to start");
  // The id only selects the key and gives a clearer error when the wrong one is used; the proof is
  // the signature check that follows.
  if (signature.key_id != key.key_id)
    return make_error("the signature was made with another key (key id " + key_id_text(signature.key_id) +
                      ", expected " + key_id_text(key.key_id) + ")");
  return {};
}

Result<std::string> check_signatures(std::span<const std::uint8_t> signed_message, const Signature& signature,
                                     const PublicKey& key) {
  if (crypto_sign_verify_detached(signature.signature.data(), signed_message.data(), signed_message.size(),
                                  key.key.data()) != 0)
    return make_error("signature verification failed: the file does not match its signature");
  // The global signature covers the 64 signature bytes followed by the comment, so a 20-byte
  // comment means 84 signed bytes. This ties the comment to this one signature: a comment taken
  // from another file fails here.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0)
    return make_error("signature verification failed: the trusted comment does not match its signature");
  return signature.trusted_comment;
}

using Hash = std::array<std::uint8_t, crypto_generichash_BYTES_MAX>;

struct Fd {
  int fd;
  ~Fd() {
    // A failed open leaves a negative number, which must not be closed.
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> verify(std::span<const std::uint8_t> data, const Signature& signature, const PublicKey& key) {
  if (auto ready = check_key(signature, key); !ready) return make_error(ready.error());
  if (!signature.prehashed) return check_signatures(data, signature, key);
  Hash hash{};
  // An unkeyed hash of the full 64 bytes. verify_file has to use the same length and no key, or
  // the two would disagree on the same data.
  crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
  return check_signatures(hash, signature, key);
}

Result<std::string> verify_file(const std::string& path, const Signature& signature, const PublicKey& key) {
  if (auto ready = check_key(signature, key); !ready) return make_error(ready.error());
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st{};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0)
    return make_error("cannot read the update: " + std::string(std::strerror(errno)));
  const auto size = static_cast<std::size_t>(st.st_size);
  if (!signature.prehashed) {
    // mmap refuses a length of zero, so an empty file is checked as an empty message.
    if (size == 0) return check_signatures({}, signature, key);
    // Without prehashing the check needs the whole message as one block; mapping provides that
    // without reading the file into a buffer first.
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (mapped == MAP_FAILED) return make_error("cannot read the update: " + std::string(std::strerror(errno)));
    // The result owns its text and does not point into the mapping, so it can be returned after
    // the unmapping.
    auto checked = check_signatures({static_cast<const std::uint8_t*>(mapped), size}, signature, key);
    ::munmap(mapped, size);
    return checked;
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  // Hashing in pieces of 64 KiB keeps memory use constant whatever the file size, and gives the
  // same hash as one call over all the data.
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    auto n = ::read(file.fd, buffer.data(), buffer.size());
    // A signal interrupted the read before it delivered data; trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error("cannot read the update: " + std::string(std::strerror(errno)));
    if (n == 0) break;
    // Only the n bytes just read count, as a read may fill less than the buffer: 100,000 bytes
    // could arrive as 65,536 and then 34,464.
    crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(n));
  }
  Hash hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return check_signatures(hash, signature, key);
}

// Looks for "name:value" among fields split at blanks and tabs and returns the first match. In
// "timestamp:17 file:app.tar" the name "file" gives "app.tar". A value ends at the next blank, and
// "file:" alone gives an empty text, not nullopt.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name) {
  std::size_t at = 0;
  while (at < comment.size()) {
    auto end = comment.find_first_of(" \t", at);
    if (end == std::string_view::npos) end = comment.size();
    auto field = comment.substr(at, end - at);
    // The colon must follow the name directly, so "time" does not match "timestamp:17". The size
    // test comes first and keeps the index within the field.
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
      return std::string(field.substr(name.size() + 1));
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace lumora::plugins::updater
