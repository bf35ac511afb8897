#include "framework/json_text.hpp"

#include <simdjson.h>

#include <array>

namespace lumora::framework {

namespace {

using nlohmann::json;

// simdjson has no place in its tree for what nlohmann makes of it: a non-negative integer is
// unsigned there, as the commands expect.
json from_element(simdjson::dom::element element) {
  using Type = simdjson::dom::element_type;
  switch (element.type()) {
    case Type::ARRAY: {
      json out = json::array();
      const simdjson::dom::array items = element.get_array().value_unsafe();
      for (auto item : items) out.push_back(from_element(item));
      return out;
    }
    case Type::OBJECT: {
      json out = json::object();
      const simdjson::dom::object fields = element.get_object().value_unsafe();
      for (auto field : fields)
        out[std::string(field.key)] = from_element(field.value);  // the last of equal keys wins, as in nlohmann
      return out;
    }
    case Type::INT64: {
      const std::int64_t n = element.get_int64().value_unsafe();
      return n >= 0 ? json(static_cast<std::uint64_t>(n)) : json(n);
    }
    case Type::UINT64: return element.get_uint64().value_unsafe();
    case Type::DOUBLE: return element.get_double().value_unsafe();
    case Type::STRING: return std::string(element.get_string().value_unsafe());
    case Type::BOOL: return element.get_bool().value_unsafe();
    case Type::NULL_VALUE: return nullptr;
  }
  return nullptr;
}

// What nlohmann writes for each byte below 0x80 that is not written as it is.
constexpr std::array<const char*, 128> escapes = [] {
  std::array<const char*, 128> table{};
  constexpr const char* controls[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007", "\\b",     "\\t",     "\\n",
      "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f", "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015",
      "\\u0016", "\\u0017", "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (int c = 0; c < 32; ++c) table[c] = controls[c];
  table['"'] = "\\\"";
  table['\\'] = "\\\\";
  return table;
}();

void write_string(const std::string& text, std::string& out) {
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 128 || !escapes[c]) continue;
    out.append(text, run, i - run);
    out += escapes[c];
    run = i + 1;
  }
  out.append(text, run, std::string::npos);
  out += '"';
}

void write_value(const json& value, std::string& out) {
  switch (value.type()) {
    case json::value_t::string: return write_string(value.get_ref<const std::string&>(), out);
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        write_value(item, out);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        write_string(key, out);
        out += ':';
        write_value(item, out);
      }
      out += '}';
      return;
    }
    default: out += value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

}  // namespace

std::optional<json> parse_json(std::string_view text) {
  // A parser keeps buffers the size of the largest text it has read: the usual small calls share
  // one per thread, a large one gets its own, freed with it.
  constexpr std::size_t shared_up_to = std::size_t{1} << 20;
  thread_local simdjson::dom::parser shared;
  std::optional<simdjson::dom::parser> own;
  auto& parser = text.size() <= shared_up_to ? shared : own.emplace();
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size()).get(root) == simdjson::SUCCESS) return from_element(root);
  // What simdjson leaves out (integers past 64 bits, nesting past its depth) nlohmann settles.
  auto parsed = json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::string dump_json(const json& value) {
  std::string out;
  write_value(value, out);
  return out;
}

}  // namespace lumora::framework
