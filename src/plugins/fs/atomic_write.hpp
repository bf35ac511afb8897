#pragma once
// Replacing a file's contents so that a reader, or the file after a crash, sees either the old or
// the new bytes, never a mix.
#include <cstdint>
#include <span>
#include <string>

#include "framework/result.hpp"

namespace lumora::plugins::fs {

// Writes into a fresh file beside `path`, flushes it to disk and renames it over `path`. On any
// failure the old file stays as it was and the temporary file is gone. A new file gets mode 0666
// less the umask; an existing one keeps its mode.
[[nodiscard]] framework::Result<void> write_file_atomically(const std::string& path,
                                                            std::span<const std::uint8_t> bytes);

}  // namespace lumora::plugins::fs
