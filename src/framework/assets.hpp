#pragma once
// The asset map: the front end's files, carried inside the executable as brotli streams keyed by
// request path, and how a request of the app asset protocol finds and serves one of them.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora::framework {

using Bytes = std::vector<unsigned char>;

struct EmbeddedFile {
  std::string_view key;        // request path: "/index.html", "/assets/index-AbCd1234.js"
  const unsigned char* data;   // one brotli stream
  std::size_t size;
};

struct EmbeddedAssets {
  std::vector<EmbeddedFile> files;
  // "'sha256-…'" of every ".js" file's decompressed bytes, in ascending byte order.
  std::vector<std::string> script_hashes;
  // One entry per HTML page: the hash sources of its inline scripts.
  std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;
};

// Defined by the build's generated embedded_assets.cpp (see tools/asset-packer).
EmbeddedAssets embedded_assets();

// Decompresses one brotli stream; nothing when it is corrupt, truncated or followed by extra bytes.
[[nodiscard]] std::optional<Bytes> brotli_decompress(const unsigned char* data, std::size_t size);

// Read-only after construction and decompresses into a fresh buffer on every call, so it needs no
// lock whichever thread serves a request. Nothing is cached.
class AssetMap {
 public:
  explicit AssetMap(EmbeddedAssets assets);

  // The file's decompressed bytes; nothing when the key is not held or its stream is broken.
  [[nodiscard]] std::optional<Bytes> get(std::string_view key) const;

  // Every (request path, decompressed bytes) pair, in key order; broken streams are skipped.
  void for_each(const std::function<void(std::string_view key, const Bytes& bytes)>& fn) const;

  // The script hashes followed by the page's own entries of the per-page table.
  [[nodiscard]] std::vector<std::string> policy_hashes(std::string_view page_key) const;

  [[nodiscard]] const EmbeddedAssets& assets() const { return assets_; }

 private:
  [[nodiscard]] const EmbeddedFile* find(std::string_view key) const;

  EmbeddedAssets assets_;
  std::vector<std::size_t> by_key_;  // indices into assets_.files, sorted by key
};

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // only for a served ".html" file
  Bytes body;
};

// Answers one request of the app asset protocol. `request_path` is the URL's path part (still
// percent-encoded); `configured_policy` is the configured content-security policy.
[[nodiscard]] AssetResponse serve_asset(const AssetMap& map, std::string_view request_path,
                                        std::string_view configured_policy);

// The steps of serve_asset, exposed for the platform side and for tests.
[[nodiscard]] std::string percent_decode_lossy(std::string_view text);
[[nodiscard]] std::vector<std::string> lookup_candidates(std::string_view request_path);
[[nodiscard]] std::string content_type_for(std::string_view request_path, const Bytes& body);

}  // namespace lumora::framework
