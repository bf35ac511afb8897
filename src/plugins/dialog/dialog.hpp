#pragma once
// The dialog plug-in's calls: open and save file choosers and message boxes, modal to the caller's
// window. The options are parsed here; the native boxes are in gtk.dialog.cpp.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"

namespace lumora::plugins::dialog {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct OpenOptions {
  bool multiple = false;
  bool directory = false;
  std::vector<FileFilter> filters;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
};

struct SaveOptions {
  std::vector<FileFilter> filters;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
};

enum class MessageKind { Info, Warning, Error };

struct MessageButton {
  std::string label;  // what the box shows, and what the call answers when it is chosen
  bool affirmative = false;
};

struct MessageOptions {
  std::string message;
  std::optional<std::string> title;
  MessageKind kind = MessageKind::Info;
  std::vector<MessageButton> buttons;  // in the order shown, the affirmative one last
  std::string dismissed;               // the answer when the box is closed without a button
};

// `args` is the call's argument object: {"options": {...}} for open and save, and the message box's
// fields themselves for message.
[[nodiscard]] framework::Result<OpenOptions> parse_open(const nlohmann::json& args);
[[nodiscard]] framework::Result<SaveOptions> parse_save(const nlohmann::json& args);
[[nodiscard]] framework::Result<MessageOptions> parse_message(const nlohmann::json& args);

// Main thread only; `parent` is the native window the box is modal to (may be null). Each callback
// runs once, with nothing when the user cancels.
void show_open(void* parent, const OpenOptions& options,
               std::function<void(std::optional<std::vector<std::string>>)> done);
void show_save(void* parent, const SaveOptions& options, std::function<void(std::optional<std::string>)> done);
void show_message(void* parent, const MessageOptions& options, std::function<void(std::string)> done);

}  // namespace lumora::plugins::dialog
