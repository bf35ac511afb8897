// lumora-asset-packer <dist-dir> <out-dir>
//
// Packs the built front end into the executable: every file of dist-dir becomes one brotli stream
// in <out-dir>/blobs/<n>.br, embedded by <out-dir>/embedded_assets.S (.incbin) and listed, with
// the scripts' policy hashes, by <out-dir>/embedded_assets.cpp. Outputs are rewritten only when
// their content changes, so an unchanged front end rebuilds nothing downstream.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/csp.hpp"

namespace fs = std::filesystem;

namespace lumora::asset_packer {

using Bytes = std::vector<unsigned char>;

struct PackedFile {
  std::string key;  // "/" + path relative to dist-dir
  fs::path source;
  Bytes bytes;
  Bytes compressed;
};

struct BrotliSettings {
  int quality;
  int lgwin;
  BrotliEncoderMode mode;
};

// Maximum quality costs about 2 s per MB; above 1 MiB (in practice only the chunk that carries the
// engraving library and its WebAssembly) quality 10 is about 2.5 times quicker for 2 % more bytes.
BrotliSettings settings_for(const PackedFile& file) {
  constexpr std::size_t large_file = std::size_t{1} << 20;
  const std::size_t size = file.bytes.size();
  // A window just covering the file keeps the decoder's ring buffer small.
  const int lgwin = std::clamp(static_cast<int>(std::bit_width(size + 16)), BROTLI_MIN_WINDOW_BITS,
                               BROTLI_MAX_WINDOW_BITS);
  const std::string extension = fs::path(file.key).extension().string();
  const bool text = extension == ".js" || extension == ".mjs" || extension == ".css" ||
                    extension == ".html" || extension == ".json" || extension == ".svg" ||
                    extension == ".map" || extension == ".txt" || extension == ".xml";
  return {size > large_file ? 10 : BROTLI_MAX_QUALITY, lgwin,
          text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC};
}

Bytes compress(const Bytes& input, const BrotliSettings& settings) {
  Bytes output(BrotliEncoderMaxCompressedSize(input.size()) + 16);
  std::size_t size = output.size();
  if (!BrotliEncoderCompress(settings.quality, settings.lgwin, settings.mode, input.size(), input.data(),
                             &size, output.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  output.resize(size);
  return output;
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes through a temporary file and a rename, and not at all when the content is unchanged
// (the timestamp then stays, and ninja's restat skips everything built from it).
bool write_if_changed(const fs::path& path, std::string_view content) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == content.size()) {
    Bytes existing = read_file(path);
    if (std::equal(existing.begin(), existing.end(), content.begin(), content.end(),
                   [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
      return false;
    }
  }
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, path);
  return true;
}

bool write_if_changed(const fs::path& path, const Bytes& content) {
  return write_if_changed(path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

// Every regular file below dist-dir, sorted by request key (byte order).
std::vector<PackedFile> list_files(const fs::path& dist) {
  if (!fs::is_directory(dist)) throw std::runtime_error(dist.string() + " is not a directory");
  std::vector<PackedFile> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    files.push_back(PackedFile{"/" + fs::relative(entry.path(), dist).generic_string(), entry.path(), {}, {}});
  }
  std::sort(files.begin(), files.end(), [](const PackedFile& a, const PackedFile& b) { return a.key < b.key; });
  return files;
}

// Reads and compresses on all cores, largest files first so the long one starts at once.
void compress_all(std::vector<PackedFile>& files) {
  for (PackedFile& file : files) file.bytes = read_file(file.source);
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return files[a].bytes.size() > files[b].bytes.size(); });

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (std::size_t i; !failed && (i = next++) < order.size();) {
      PackedFile& file = files[order[i]];
      try {
        file.compressed = compress(file.bytes, settings_for(file));
      } catch (...) {
        failed = true;
      }
    }
  };
  const std::size_t workers =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::max<std::size_t>(files.size(), 1));
  std::vector<std::jthread> threads;
  for (std::size_t i = 1; i < workers; ++i) threads.emplace_back(work);
  work();
  threads.clear();
  if (failed) throw std::runtime_error("brotli compression failed");
}

std::vector<std::string> script_hashes(const std::vector<PackedFile>& files) {
  std::vector<std::string> hashes;
  for (const PackedFile& file : files) {
    if (file.key.ends_with(".js")) hashes.push_back(framework::csp_hash_source(std::span(file.bytes)));
  }
  std::sort(hashes.begin(), hashes.end());
  return hashes;
}

std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes(const std::vector<PackedFile>& files) {
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  for (const PackedFile& file : files) {
    if (!file.key.ends_with(".html")) continue;
    std::string_view html(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
    pages.emplace_back(file.key, framework::inline_script_hashes(html));
  }
  return pages;
}

std::string cpp_string_literal(std::string_view text) {
  std::string literal = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      literal += '\\';
      literal += c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      literal += c;
    } else {  // octal escapes stop after three digits, unlike hex ones
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      literal += escape;
    }
  }
  return literal + "\"";
}

std::string assembler_string(const fs::path& path) {
  std::string text = path.string();
  if (text.find_first_of("\n\r") != std::string::npos) throw std::runtime_error("unusable path: " + text);
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string symbol(std::size_t index, std::string_view end) {
  return "lumora_asset_" + std::to_string(index) + "_" + std::string(end);
}

std::string hex_digest(const Bytes& bytes) {
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, bytes.data(), bytes.size(), nullptr, 0);
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// .incbin is invisible to the compiler's dependency scan, so each blob's digest is written into the
// file: a changed blob changes this text, and the object is rebuilt.
std::string generate_assembly(const std::vector<PackedFile>& files, const fs::path& blobs) {
  std::string out = "/* Generated by lumora-asset-packer. Do not edit. */\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += "/* " + std::to_string(i) + ": " + std::to_string(files[i].compressed.size()) + " bytes, blake2b " +
           hex_digest(files[i].compressed) + " */\n";
  }
  out += "\t.section .rodata.lumora_assets,\"a\",@progbits\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string start = symbol(i, "start"), end = symbol(i, "end");
    out += "\t.globl " + start + "\n\t.hidden " + start + "\n\t.type " + start + ", @object\n";
    out += start + ":\n";
    out += "\t.incbin " + assembler_string(blobs / (std::to_string(i) + ".br")) + "\n";
    out += "\t.globl " + end + "\n\t.hidden " + end + "\n";
    out += end + ":\n";
    out += "\t.size " + start + ", " + end + " - " + start + "\n";
  }
  out += "\t.section .note.GNU-stack,\"\",@progbits\n";
  return out;
}

std::string generate_cpp(const std::vector<PackedFile>& files, const std::vector<std::string>& hashes,
                         const std::vector<std::pair<std::string, std::vector<std::string>>>& pages) {
  std::string out =
      "// Generated by lumora-asset-packer. Do not edit.\n"
      "#include \"framework/assets.hpp\"\n\n";
  if (!files.empty()) {
    out += "extern \"C\" {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      out += "extern const unsigned char " + symbol(i, "start") + "[];\n";
      out += "extern const unsigned char " + symbol(i, "end") + "[];\n";
    }
    out += "}\n\n";
  }
  out += "namespace lumora::framework {\n\nEmbeddedAssets embedded_assets() {\n  return EmbeddedAssets{\n";
  out += "      .files = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string start = symbol(i, "start"), end = symbol(i, "end");
    out += "          {" + cpp_string_literal(files[i].key) + ", " + start + ", static_cast<std::size_t>(" + end +
           " - " + start + ")},\n";
  }
  out += "      },\n      .script_hashes = {\n";
  for (const std::string& hash : hashes) out += "          " + cpp_string_literal(hash) + ",\n";
  out += "      },\n      .page_hashes = {\n";
  for (const auto& [page, own] : pages) {
    out += "          {" + cpp_string_literal(page) + ", {";
    for (std::size_t i = 0; i < own.size(); ++i) out += (i ? ", " : "") + cpp_string_literal(own[i]);
    out += "}},\n";
  }
  out += "      },\n  };\n}\n\n}  // namespace lumora::framework\n";
  return out;
}

struct PackSummary {
  std::size_t files = 0, bytes = 0, compressed = 0, written = 0;
};

PackSummary pack(const fs::path& dist, const fs::path& out_dir) {
  std::vector<PackedFile> files = list_files(dist);
  if (std::none_of(files.begin(), files.end(), [](const PackedFile& f) { return f.key == "/index.html"; })) {
    throw std::runtime_error(dist.string() + " has no index.html: the window would have no entry page");
  }
  compress_all(files);

  const fs::path blobs = fs::absolute(out_dir) / "blobs";
  fs::create_directories(blobs);
  PackSummary summary;
  for (std::size_t i = 0; i < files.size(); ++i) {
    summary.written += write_if_changed(blobs / (std::to_string(i) + ".br"), files[i].compressed);
    summary.bytes += files[i].bytes.size();
    summary.compressed += files[i].compressed.size();
  }
  summary.files = files.size();
  // Blobs left over from a larger front end.
  for (const fs::directory_entry& entry : fs::directory_iterator(blobs)) {
    const std::string stem = entry.path().stem().string();
    if (entry.path().extension() == ".br" && !stem.empty() &&
        std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        std::stoull(stem) >= files.size()) {
      fs::remove(entry.path());
    }
  }
  summary.written += write_if_changed(out_dir / "embedded_assets.S", generate_assembly(files, blobs));
  summary.written +=
      write_if_changed(out_dir / "embedded_assets.cpp", generate_cpp(files, script_hashes(files), page_hashes(files)));
  return summary;
}

}  // namespace lumora::asset_packer

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <dist-dir> <out-dir>\n", argv[0]);
    return 2;
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "lumora-asset-packer: libsodium failed to initialise\n");
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  try {
    const lumora::asset_packer::PackSummary s = lumora::asset_packer::pack(argv[1], argv[2]);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("lumora-asset-packer: %zu files, %.2f MB -> %.2f MB (%.1f:1) in %.1f s, %zu outputs changed\n",
                s.files, s.bytes / 1e6, s.compressed / 1e6,
                s.compressed ? static_cast<double>(s.bytes) / static_cast<double>(s.compressed) : 0.0, seconds,
                s.written);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumora-asset-packer: %s\n", e.what());
    return 1;
  }
  return 0;
}
