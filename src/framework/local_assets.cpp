/*
 * Answers a request for a local file with its bytes and content type, or with a plain-text error
 * and status. The request path is decoded, made absolute and normalised first, so that the scope
 * judges the same string that is later opened. The file is read whole into memory.
 */
#include "framework/local_assets.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "framework/assets.hpp"

namespace lumora::framework {

namespace {

LocalAssetResponse text_response(int status, std::string_view message) {
  return {status, "text/plain", std::vector<std::uint8_t>(message.begin(), message.end())};
}

}  // namespace

LocalAssets::LocalAssets(const std::vector<std::string>& scope, const PathResolver& resolver)
    : scope_(PathScope::from_patterns(scope, {}, resolver)) {}

LocalAssetResponse LocalAssets::serve(std::string_view request_path) const {
  std::string_view encoded = request_path;
  while (encoded.starts_with('/')) encoded.remove_prefix(1);
  std::string decoded = percent_decode_lossy(encoded);
  // Tested after decoding, since an encoded NUL shows up only then. It would end the C string
  // given to stat early, naming another file than the scope judged.
  if (decoded.empty() || decoded.find('\0') != std::string::npos) return text_response(400, "bad path");
  std::string path = normalize_lexically(decoded.starts_with('/') ? decoded : "/" + decoded);
  if (!scope_.allows(path)) return text_response(403, forbidden_path_error(path));

  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return text_response(404, "not found");
    return text_response(403, forbidden_path_error(path));
  }
  // stat follows links, so a link to a regular file passes. Folders and pipes stop here; opening a
  // pipe could block.
  if (!S_ISREG(info.st_mode)) return text_response(404, "not found");
  std::ifstream file(path, std::ios::binary);
  if (!file) return text_response(403, forbidden_path_error(path));
  Bytes body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return text_response(500, "read failed");
  LocalAssetResponse response;
  response.content_type = content_type_for(path, body);
  response.body.assign(body.begin(), body.end());
  return response;
}

}  // namespace lumora::framework
