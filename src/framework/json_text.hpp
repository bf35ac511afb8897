#pragma once
// The JSON text of bridge calls, replies and messages. These can be megabytes, mostly one long
// string, where nlohmann's own lexer and serializer go byte by byte: the reading here goes through
// simdjson and the writing copies runs that need no escape whole. The values and the text are
// exactly what nlohmann's parse and dump(-1, ' ', false, replace) give.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumora::framework {

// One JSON value; nullopt when `text` is not valid JSON.
[[nodiscard]] std::optional<nlohmann::json> parse_json(std::string_view text);
// Compact text of `value`, any invalid UTF-8 in its strings replaced by U+FFFD.
[[nodiscard]] std::string dump_json(const nlohmann::json& value);

}  // namespace lumora::framework
