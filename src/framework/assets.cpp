/*
 * Serves the embedded, Brotli-compressed files of the application's page. serve_asset turns a
 * request path into candidate keys, takes the first that AssetMap finds and can decompress, and
 * works out the content type from the bytes or, failing that, from the path's extension. HTML
 * answers also get a content security policy built from the configured one and the page's hashes.
 * AssetMap keeps the files in their given order and searches them through by_key_, a list of
 * indexes sorted once in the constructor.
 */
#include "framework/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "framework/csp.hpp"

namespace lumora::framework {
namespace {

// Covers ASCII letters only, so the result does not depend on the process locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text is lowered, so the prefix must be given in lower case.
bool starts_with_icase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char p, char t) { return p == lower(t); });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces each maximal ill-formed subsequence with U+FFFD, as browsers' UTF-8 decoders do.
std::string utf8_lossy(std::string_view in) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto byte = static_cast<unsigned char>(in[i]);
    if (byte < 0x80) {
      out += in[i++];
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (byte >= 0xC2 && byte <= 0xDF) {
      need = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      need = 2;
      // These limits on the second byte exclude overlong forms (after E0 and F0), surrogates
      // (after ED) and values above U+10FFFF (after F4). Later bytes use the full 80 to BF range.
      if (byte == 0xE0) lo = 0xA0;
      if (byte == 0xED) hi = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      need = 3;
      if (byte == 0xF0) lo = 0x90;
      if (byte == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte or an impossible lead byte is replaced on its own.
      out += replacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      auto next = j < in.size() ? static_cast<unsigned char>(in[j]) : 0;
      if (j >= in.size() || next < (k == 0 ? lo : 0x80) || next > (k == 0 ? hi : 0xBF)) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(in.substr(i, j - i));
    } else {
      out += replacement;  // the byte that broke the sequence starts afresh
    }
    // j stands on the first byte not consumed. For E2 82 41 the third byte fails, one replacement
    // covers E2 82, and 41 is read next as "A". At least the lead byte is consumed, so the loop
    // advances.
    i = j;
  }
  return out;
}

// Steps 1 to 3 of the lookup: the path relative to the map's root.
std::string relative_request_path(std::string_view request_path) {
  // One trailing slash goes before decoding and one leading slash after it: "/docs/" becomes
  // "docs", and "/" becomes empty and then "index.html".
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode_lossy(request_path);
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

std::string_view content_type_from_bytes(const Bytes& body) {
  std::string_view head(reinterpret_cast<const char*>(body.data()), std::min<std::size_t>(body.size(), 512));
  struct Magic {
    std::string_view bytes;
    std::string_view type;
  };
  // Signatures that contain zero bytes are given an explicit length, because a view built from a
  // plain literal would end at the first zero.
  static constexpr std::array<Magic, 9> magics{{
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {std::string_view("\0asm", 4), "application/wasm"},
      {"wOF2", "font/woff2"},
      {"wOFF", "font/woff"},
      {std::string_view("\0\0\1\0", 4), "image/vnd.microsoft.icon"},
      {"%PDF-", "application/pdf"},
  }};
  for (const Magic& magic : magics) {
    if (head.starts_with(magic.bytes)) return magic.type;
  }
  // A RIFF file holds a four-byte size after its tag, so the format name starts at offset 8.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";

  // The byte order mark and white space are dropped only now, as the binary signatures must match
  // from the very first byte.
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  while (!head.empty() && (head.front() == ' ' || head.front() == '\t' || head.front() == '\n' ||
                           head.front() == '\r' || head.front() == '\f')) {
    head.remove_prefix(1);
  }
  // The character after the tag must end it, otherwise "<header>" would pass as "<head". A tag at
  // the very end of the examined bytes does not count.
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body"}) {
    if (starts_with_icase(head, tag) && head.size() > tag.size() &&
        (head[tag.size()] == '>' || head[tag.size()] == ' ' || head[tag.size()] == '\t' ||
         head[tag.size()] == '\n' || head[tag.size()] == '\r')) {
      return "text/html";
    }
  }
  return {};
}

std::string_view content_type_from_extension(std::string_view path) {
  // The dot is searched for in the last path segment only, so "v1.2/readme" has no extension
  // rather than "2/readme".
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(name.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(), lower);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types{{
      {"html", "text/html"},       {"htm", "text/html"},
      {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"css", "text/css"},         {"json", "application/json"},
      {"map", "application/json"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},        {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
      {"webp", "image/webp"},      {"ico", "image/vnd.microsoft.icon"},
      {"wasm", "application/wasm"}, {"woff", "font/woff"},
      {"woff2", "font/woff2"},     {"ttf", "font/ttf"},
      {"otf", "font/otf"},         {"txt", "text/plain"},
      {"xml", "application/xml"},  {"pdf", "application/pdf"},
  }};
  for (const auto& [ext, type] : types) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace

std::optional<Bytes> brotli_decompress(const unsigned char* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  // Our files compress about 4 to 1; the buffer doubles when that guess is short.
  Bytes out(std::max<std::size_t>(size * 4, 4096));
  std::size_t available_in = size;
  const std::uint8_t* next_in = data;
  std::size_t produced = 0;
  for (;;) {
    // The output pointer is computed anew in each round, since a resize may have moved the buffer.
    // The input pointer and count are advanced by the decoder and carry over.
    std::size_t available_out = out.size() - produced;
    std::uint8_t* next_out = out.data() + produced;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                               &available_out, &next_out, nullptr);
    produced = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;  // bytes after the end of the stream
        out.resize(produced);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      default:  // corrupt, or truncated (needs more input than the file has)
        return std::nullopt;
    }
  }
}

AssetMap::AssetMap(EmbeddedAssets assets) : assets_(std::move(assets)) {
  by_key_.resize(assets_.files.size());
  for (std::size_t i = 0; i < by_key_.size(); ++i) by_key_[i] = i;
  // Sorting indexes leaves the files where they are. The sort is stable and find uses lower_bound,
  // so among equal keys the first one given is found.
  std::stable_sort(by_key_.begin(), by_key_.end(), [this](std::size_t a, std::size_t b) {
    return assets_.files[a].key < assets_.files[b].key;
  });
}

const EmbeddedFile* AssetMap::find(std::string_view key) const {
  auto it = std::lower_bound(by_key_.begin(), by_key_.end(), key,
                             [this](std::size_t i, std::string_view k) { return assets_.files[i].key < k; });
  // lower_bound yields the first key not less than the wanted one, so equality still has to be
  // checked. The pointer returned refers into assets_ and lives as long as the map.
  if (it == by_key_.end() || assets_.files[*it].key != key) return nullptr;
  return &assets_.files[*it];
}

std::optional<Bytes> AssetMap::get(std::string_view key) const {
  const EmbeddedFile* file = find(key);
  // An absent file and one that does not decompress both give nullopt, so serve_asset moves on to
  // its next candidate in either case.
  if (file == nullptr) return std::nullopt;
  return brotli_decompress(file->data, file->size);
}

void AssetMap::for_each(const std::function<void(std::string_view key, const Bytes& bytes)>& fn) const {
  for (std::size_t index : by_key_) {
    const EmbeddedFile& file = assets_.files[index];
    // Files are visited in key order and those that fail to decompress are skipped. The bytes last
    // only for the call, so fn must copy what it keeps.
    if (std::optional<Bytes> bytes = brotli_decompress(file.data, file.size)) fn(file.key, *bytes);
  }
}

std::vector<std::string> AssetMap::policy_hashes(std::string_view page_key) const {
  // The hashes shared by all pages come first, then those of the first entry for this page. The
  // key must have the form of the map's keys, such as "/index.html".
  std::vector<std::string> hashes = assets_.script_hashes;
  for (const auto& [page, own] : assets_.page_hashes) {
    if (page == page_key) {
      hashes.insert(hashes.end(), own.begin(), own.end());
      break;
    }
  }
  return hashes;
}

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int high = 0, low = 0;
    // "%41" gives 4 * 16 + 1 = 65, the letter "A". The bound makes sure that both digits exist
    // before they are read.
    if (text[i] == '%' && i + 2 < text.size() && (high = hex_value(text[i + 1])) >= 0 &&
        (low = hex_value(text[i + 2])) >= 0) {
      bytes += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      bytes += text[i];  // a "%" without two hex digits stays as written
    }
  }
  // Repair waits until the whole text is decoded, because one character may span several escapes:
  // "%C3%A9" is a single "é".
  return utf8_lossy(bytes);
}

std::vector<std::string> lookup_candidates(std::string_view request_path) {
  std::string path = relative_request_path(request_path);
  // "/docs/" tries "/docs", "/docs.html", "/docs/index.html" and finally "/index.html". The last
  // entry lets a path that exists only in the page's own routing load the main page.
  return {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
}

std::string content_type_for(std::string_view request_path, const Bytes& body) {
  // Bytes take precedence over the name: when "/app.js" is missing and the main page is served
  // instead, an HTML start still gives text/html rather than a script type.
  std::string_view sniffed = content_type_from_bytes(body);
  if (!sniffed.empty()) return std::string(sniffed);
  return std::string(content_type_from_extension(relative_request_path(request_path)));
}

AssetResponse serve_asset(const AssetMap& map, std::string_view request_path,
                          std::string_view configured_policy) {
  for (const std::string& key : lookup_candidates(request_path)) {
    std::optional<Bytes> body = map.get(key);
    if (!body) continue;
    AssetResponse response;
    response.content_type = content_type_for(request_path, *body);
    if (key.ends_with(".html")) {
      // The hashes follow the key that was found, not the requested path, so a fallback to
      // "/index.html" gets that page's policy.
      response.content_security_policy = page_policy(configured_policy, map.policy_hashes(key));
    }
    // The body is moved last, because the content type is determined from its bytes.
    response.body = std::move(*body);
    return response;
  }
  // Reached only when even "/index.html" is absent or cannot be decompressed.
  std::string message = "asset not found: " + relative_request_path(request_path);
  return AssetResponse{500, "text/plain", std::nullopt, Bytes(message.begin(), message.end())};
}

}  // namespace lumora::framework
