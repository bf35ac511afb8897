/*
 * Turns the JSON arguments of the dialog calls into typed options, or into an error naming the
 * faulty field. parse_open and parse_save fetch the nested options object once and pass it to
 * flag, text and filters, which treat an absent or null key as unset and a wrong type as an error.
 * parse_message reads its fields from the arguments directly and brings presets and custom labels
 * into one form before it lays out the buttons.
 */
#include "plugins/dialog/dialog.hpp"

namespace lumora::plugins::dialog {

namespace {

using framework::Error;
using framework::Result;
using nlohmann::json;

// A null pointer is a success here and means that no options were given; the readers below then
// return their defaults. Any other pointer refers into args, so it is valid only while args lives
// unchanged.
Result<const json*> options_object(const json& args) {
  if (!args.is_object()) return Error{"invalid args: expected an argument object"};
  auto it = args.find("options");
  if (it == args.end() || it->is_null()) return static_cast<const json*>(nullptr);
  if (!it->is_object()) return Error{"invalid args: `options` must be an object"};
  return &*it;
}

Result<bool> flag(const json* options, const char* key) {
  if (!options) return false;
  auto it = options->find(key);
  if (it == options->end() || it->is_null()) return false;
  if (!it->is_boolean()) return Error{std::string("invalid args: `") + key + "` must be a boolean"};
  return it->get<bool>();
}

// An empty string is kept as a value, distinct from nullopt.
Result<std::optional<std::string>> text(const json* options, const char* key) {
  if (!options) return std::optional<std::string>{};
  auto it = options->find(key);
  if (it == options->end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return Error{std::string("invalid args: `") + key + "` must be a string"};
  return std::optional<std::string>(it->get<std::string>());
}

// One malformed entry fails the whole list, so no filter is silently lost; an absent list gives an
// empty vector.
Result<std::vector<FileFilter>> filters(const json* options) {
  std::vector<FileFilter> out;
  if (!options) return out;
  auto it = options->find("filters");
  if (it == options->end() || it->is_null()) return out;
  const Error bad{"invalid args: `filters` must be a list of {name, extensions}"};
  if (!it->is_array()) return bad;
  for (const auto& entry : *it) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
        !entry.contains("extensions") || !entry["extensions"].is_array())
      return bad;
    FileFilter filter{entry["name"].get<std::string>(), {}};
    for (const auto& extension : entry["extensions"]) {
      if (!extension.is_string()) return bad;
      // Leading dots are all stripped: ".png" becomes "png" and "..tar.gz" becomes "tar.gz". An
      // entry of dots alone ends up empty and is dropped without an error.
      auto e = extension.get<std::string>();
      while (e.starts_with('.')) e.erase(0, 1);
      if (!e.empty()) filter.extensions.push_back(std::move(e));
    }
    out.push_back(std::move(filter));
  }
  return out;
}

}  // namespace

Result<OpenOptions> parse_open(const json& args) {
  auto options = options_object(args);
  if (!options) return Error{options.error()};
  auto multiple = flag(options.value(), "multiple");
  auto directory = flag(options.value(), "directory");
  auto list = filters(options.value());
  auto title = text(options.value(), "title");
  auto default_path = text(options.value(), "defaultPath");
  // The fields are all parsed by now, so the order of these checks decides which error is reported
  // when several are wrong.
  if (!multiple) return Error{multiple.error()};
  if (!directory) return Error{directory.error()};
  if (!list) return Error{list.error()};
  if (!title) return Error{title.error()};
  if (!default_path) return Error{default_path.error()};
  // Positional, so the order must follow OpenOptions. The two booleans share a type, as do title
  // and default path, and a swap would still compile.
  return OpenOptions{multiple.value(), directory.value(), std::move(list).value(), title.value(),
                     default_path.value()};
}

Result<SaveOptions> parse_save(const json& args) {
  auto options = options_object(args);
  if (!options) return Error{options.error()};
  auto list = filters(options.value());
  auto title = text(options.value(), "title");
  auto default_path = text(options.value(), "defaultPath");
  if (!list) return Error{list.error()};
  if (!title) return Error{title.error()};
  if (!default_path) return Error{default_path.error()};
  // Positional as well: title and default path have the same type and must keep this order.
  return SaveOptions{std::move(list).value(), title.value(), default_path.value()};
}

Result<MessageOptions> parse_message(const json& args) {
  if (!args.is_object()) return Error{"invalid args: expected an argument object"};
  MessageOptions out;
  auto message = args.find("message");
  if (message == args.end() || !message->is_string()) return Error{"invalid args: `message` must be a string"};
  out.message = message->get<std::string>();
  auto title = text(&args, "title");
  if (!title) return Error{title.error()};
  out.title = title.value();

  auto kind = text(&args, "kind");
  if (!kind) return Error{kind.error()};
  // An absent kind means info. The comparison is case-sensitive, so "Warning" is an error.
  if (!kind.value() || *kind.value() == "info") out.kind = MessageKind::Info;
  else if (*kind.value() == "warning") out.kind = MessageKind::Warning;
  else if (*kind.value() == "error") out.kind = MessageKind::Error;
  else return Error{"invalid args: `kind` must be \"info\", \"warning\" or \"error\""};

  // Presets answer their own names; custom labels ({ok, cancel} or {yes, no, cancel}) answer the label.
  const Error bad_buttons{
      "invalid args: `buttons` must be \"Ok\", \"OkCancel\", \"YesNo\", \"YesNoCancel\" or an object of labels"};
  auto buttons = args.find("buttons");
  // A copy, so that a preset can be rewritten below while args stays as it was.
  json layout = buttons == args.end() || buttons->is_null() ? json("Ok") : *buttons;
  auto label = [&](const char* key) -> std::optional<std::string> {
    if (!layout.is_object() || !layout.contains(key)) return std::nullopt;
    if (!layout[key].is_string()) return std::nullopt;
    return layout[key].get<std::string>();
  };
  if (layout.is_string()) {
    auto preset = layout.get<std::string>();
    // Presets become the object form, so the code after this handles a single shape. "YesNo" turns
    // into yes: "Yes", no: "No", which ends as the buttons No, Yes with "No" as the dismissal
    // answer.
    if (preset == "Ok") layout = json{{"ok", "Ok"}};
    else if (preset == "OkCancel") layout = json{{"ok", "Ok"}, {"cancel", "Cancel"}};
    else if (preset == "YesNo") layout = json{{"yes", "Yes"}, {"no", "No"}};
    else if (preset == "YesNoCancel") layout = json{{"yes", "Yes"}, {"no", "No"}, {"cancel", "Cancel"}};
    else return bad_buttons;
  }
  if (!layout.is_object()) return bad_buttons;
  // Unknown keys and labels that are not strings fail here, so from now on a nullopt from label
  // means just that the key is absent.
  for (const auto& [key, value] : layout.items()) {
    if ((key != "ok" && key != "cancel" && key != "yes" && key != "no") || !value.is_string()) return bad_buttons;
  }
  auto ok = label("ok");
  auto cancel = label("cancel");
  auto yes = label("yes");
  auto no = label("no");
  // ok cannot be combined with yes or no, while cancel goes with either set. Cancel alone, or yes
  // without no, fails in the last branch.
  if (ok && (yes || no)) return bad_buttons;
  if (ok) {
    // Buttons are pushed in display order, the affirmative one last; show_message uses their
    // positions as response ids.
    if (cancel) out.buttons.push_back({*cancel, false});
    out.buttons.push_back({*ok, true});
    // Without a cancel label, closing the box answers the ok label, so a box with one button has
    // one possible answer.
    out.dismissed = cancel ? *cancel : *ok;
  } else if (yes && no) {
    if (cancel) out.buttons.push_back({*cancel, false});
    out.buttons.push_back({*no, false});
    out.buttons.push_back({*yes, true});
    // Closing the box takes the cancel label if there is one, otherwise the no label.
    out.dismissed = cancel ? *cancel : *no;
  } else {
    return bad_buttons;
  }
  return out;
}

}  // namespace lumora::plugins::dialog
