#pragma once
// minisign public keys and signatures, verified with libsodium. No network, no App: the updater
// calls these before anything is written over the installed executable.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace lumora::plugins::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": Ed25519 over the BLAKE2b-512 hash of the file; "Ed": over the file
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature || trusted comment
};

// The text of a public-key file: an optional "untrusted comment:" line and the key line.
[[nodiscard]] framework::Result<PublicKey> parse_public_key(std::string_view file_text);
// Base64 of a public-key file, as the configuration carries it.
[[nodiscard]] framework::Result<PublicKey> decode_public_key(std::string_view base64_of_file);

// The text of a .minisig file: untrusted comment, signature line, trusted comment, global signature.
[[nodiscard]] framework::Result<Signature> parse_signature(std::string_view file_text);
// Base64 of a .minisig file, as an update answer carries it.
[[nodiscard]] framework::Result<Signature> decode_signature(std::string_view base64_of_file);

// Checks the key id, the signature over `data` and the global signature over the trusted comment.
// Gives the trusted comment, which is only trustworthy after this succeeded.
[[nodiscard]] framework::Result<std::string> verify(std::span<const std::uint8_t> data, const Signature& signature,
                                                    const PublicKey& key);

// verify() over the file at `path`, read in pieces for the prehashed form (the legacy form signs the
// whole file, which is mapped rather than read into memory).
[[nodiscard]] framework::Result<std::string> verify_file(const std::string& path, const Signature& signature,
                                                         const PublicKey& key);

// The value of a "name:value" field of a trusted comment (fields separated by tabs or blanks).
[[nodiscard]] std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name);

// The key id as minisign prints it (16 hex digits).
[[nodiscard]] std::string key_id_text(const KeyId& id);

}  // namespace lumora::plugins::updater
