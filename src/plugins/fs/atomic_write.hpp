#pragma once
// Replacing a file's contents so that a reader, or the file after a crash, sees either the old or
// the new bytes, never a mix.
#include <cstdint>
#include <span>
#include <string>

#include "framework/result.hpp"

namespace lumora::plugins::fs {

// Writes into a fresh file beside the file that `path` names, flushes it to disk and renames it over
// that file. On any failure the old file stays as it was and the temporary file is gone.
//
// Symbolic links are followed, as the path scopes follow them (a dangling link creates its target):
// the link stays a link and the file it reaches gets the new bytes. An existing file keeps its mode,
// and its owner and group where the process may set them; a new one gets mode 0666 less the umask.
//
// A file with more than one hard link is rewritten in place once the new bytes are complete and
// flushed in the temporary file, so that every name keeps reading the same file. If that in-place
// write fails midway, the file holds the new bytes up to the failure and the old ones after; the
// complete new content stays in the temporary file, which the error names, until the next write to
// that folder.
//
// Temporary files of earlier writes that ended without cleaning up (a killed process) are removed
// from the folder first: this writer's own names only, and none that another write still holds.
[[nodiscard]] framework::Result<void> write_file_atomically(const std::string& path,
                                                            std::span<const std::uint8_t> bytes);

}  // namespace lumora::plugins::fs
