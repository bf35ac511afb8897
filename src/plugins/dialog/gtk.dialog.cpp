// The GTK 3 file choosers and message boxes of the dialog plug-in.
#include <gtk/gtk.h>

#include <filesystem>

#include "framework/gtk/gobject.hpp"
#include "plugins/dialog/dialog.hpp"

namespace lumora::plugins::dialog {

namespace {

using framework::gtk::GCharPtr;

// What a file chooser's response handler needs once show_open or show_save has returned. It is
// made with new and passed to connect_response, which takes over its deletion.
template <typename Done>
struct Pending {
  Done done;
  bool multiple = false;
};

// Case-insensitive "*.ext" patterns, so "Scan.PNG" shows under a "png" filter.
std::string any_case_pattern(const std::string& extension) {
  // Kept bare, because "*.*" would hide names without a dot.
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (unsigned char c : extension) {
    // "png" becomes "*.[pP][nN][gG]" and "mp3" becomes "*.[mM][pP]3". Bytes that are not ASCII
    // letters, such as those of UTF-8 sequences, pass through unchanged.
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(g_ascii_tolower(c));
      pattern += static_cast<char>(g_ascii_toupper(c));
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();  // floating; the chooser sinks it
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& extension : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Chooses the start folder and, where it applies, the file name. An existing folder is simply
// opened. For /data/scan.pdf the chooser opens /data if that is a folder; when saving, scan.pdf is
// then proposed as the name even if no such file exists, while opening selects the file only if it
// does.
void apply_default_path(GtkFileChooser* chooser, const std::optional<std::string>& default_path, bool saving) {
  if (!default_path || default_path->empty()) return;
  std::filesystem::path path(*default_path);
  // The overloads taking an error code do not throw on, say, a folder that may not be read; such a
  // path counts as not being there.
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  // A bare name such as "scan.pdf" has no parent, so the chooser's folder is left alone.
  if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), error))
    gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
  if (saving) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  else if (std::filesystem::exists(path, error)) gtk_file_chooser_set_filename(chooser, path.c_str());
}

// Builds the part common to open and save without showing it. The caller still has to add its
// options, connect the response and show the dialog.
GtkWidget* file_chooser(void* parent, const char* title, GtkFileChooserAction action, const char* accept) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title, parent ? GTK_WINDOW(parent) : nullptr, action, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // Limits the choice to files with a local path, since chosen_paths asks for file names and not
  // URIs.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  return dialog;
}

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  // The caller owns both the list and its strings. Each string goes to a GCharPtr in the loop, so
  // g_slist_free afterwards releases just the links.
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = files; item; item = item->next) {
    GCharPtr name(static_cast<char*>(item->data));
    if (name) paths.emplace_back(name.get());
  }
  g_slist_free(files);
  return paths;
}

// Ties the state's lifetime to the signal connection: destroying the dialog drops the connection,
// and GLib then runs the deleter. Nothing else may delete the state, and a handler must not touch
// it after gtk_widget_destroy. The handler has to be a plain function pointer, hence the + before
// the lambdas passed in.
template <typename State, typename Handler>
void connect_response(GtkWidget* dialog, State* state, Handler handler) {
  g_signal_connect_data(dialog, "response", G_CALLBACK(handler), state,
                        [](gpointer data, GClosure*) { delete static_cast<State*>(data); }, GConnectFlags{});
}

}  // namespace

void show_open(void* parent, const OpenOptions& options,
               std::function<void(std::optional<std::vector<std::string>>)> done) {
  const bool folders = options.directory;
  std::string title = options.title.value_or(folders ? "Select Folder" : "Open File");
  GtkWidget* dialog = file_chooser(parent, title.c_str(),
                                   folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                                   folders ? "_Select" : "_Open");
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  // Filters are patterns for file names, so a folder chooser gets none.
  if (!folders) add_filters(chooser, options.filters);
  apply_default_path(chooser, options.default_path, false);

  using State = Pending<std::function<void(std::optional<std::vector<std::string>>)>>;
  connect_response(dialog, new State{std::move(done), options.multiple},
                   +[](GtkDialog* self, gint response, gpointer data) {
                     auto* state = static_cast<State*>(data);
                     std::optional<std::vector<std::string>> picked;
                     // GTK calls this from C code, which a C++ exception must not pass through. A
                     // failure while reading the choice counts as a cancel.
                     try {
                       if (response == GTK_RESPONSE_ACCEPT) picked = chosen_paths(GTK_FILE_CHOOSER(self));
                       // An accepted but empty choice is reported like a cancel, so the callback
                       // never receives an empty list.
                       if (picked && picked->empty()) picked.reset();
                     } catch (...) {
                       picked.reset();
                     }
                     // The callback is moved out first because destroying the dialog frees the
                     // state that holds it. The paths are read earlier still, as they come from
                     // the dialog. The callback thus runs with the chooser already gone.
                     auto done = std::move(state->done);
                     gtk_widget_destroy(GTK_WIDGET(self));  // frees `state`
                     try {
                       done(std::move(picked));
                     } catch (...) {
                     }
                   });
  // Returns without waiting for the user; the result arrives later through the response handler.
  gtk_widget_show(dialog);
}

void show_save(void* parent, const SaveOptions& options, std::function<void(std::optional<std::string>)> done) {
  std::string title = options.title.value_or("Save File");
  GtkWidget* dialog = file_chooser(parent, title.c_str(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  // GTK itself asks before an existing file is replaced, and the accept response comes only after
  // the user agrees.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options.filters);
  apply_default_path(chooser, options.default_path, true);

  using State = Pending<std::function<void(std::optional<std::string>)>>;
  connect_response(dialog, new State{std::move(done), false}, +[](GtkDialog* self, gint response, gpointer data) {
    auto* state = static_cast<State*>(data);
    std::optional<std::string> picked;
    try {
      if (response == GTK_RESPONSE_ACCEPT) {
        auto paths = chosen_paths(GTK_FILE_CHOOSER(self));
        // A save chooser has a single selection, so the first path is the whole answer; an empty
        // list leaves picked without a value.
        if (!paths.empty()) picked = paths.front();
      }
    } catch (...) {
      picked.reset();
    }
    // Same order as in show_open: take the callback, destroy the dialog and with it the state,
    // then call.
    auto done = std::move(state->done);
    gtk_widget_destroy(GTK_WIDGET(self));
    try {
      done(std::move(picked));
    } catch (...) {
    }
  });
  gtk_widget_show(dialog);
}

void show_message(void* parent, const MessageOptions& options, std::function<void(std::string)> done) {
  GtkMessageType type = options.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                        : options.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                               : GTK_MESSAGE_INFO;
  // The message is passed as an argument to "%s", so a percent sign in it is shown and not read as
  // a format directive.
  GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr,
                                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_NONE, "%s", options.message.c_str());
  if (options.title) gtk_window_set_title(GTK_WINDOW(dialog), options.title->c_str());
  // Button 0 is the default when none is affirmative; if several are, the last one wins.
  int affirmative = 0;
  for (std::size_t i = 0; i < options.buttons.size(); ++i) {
    // The index doubles as the response id. Buttons Cancel, No, Yes get 0, 1, 2, and a response of
    // 2 leads back to the third label. GTK's predefined responses are negative and so cannot clash
    // with an index.
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.buttons[i].label.c_str(), static_cast<gint>(i));
    if (options.buttons[i].affirmative) affirmative = static_cast<int>(i);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), affirmative);

  // Holds copies of the labels and the dismissal answer, because options is a reference that may
  // be gone when the user responds.
  struct State {
    std::function<void(std::string)> done;
    std::vector<std::string> answers;
    std::string dismissed;
  };
  auto* state = new State{std::move(done), {}, options.dismissed};
  for (const auto& b : options.buttons) state->answers.push_back(b.label);
  connect_response(dialog, state, +[](GtkDialog* self, gint response, gpointer data) {
    auto* state = static_cast<State*>(data);
    // Closing the window gives a negative response, which falls outside the labels and yields the
    // dismissal answer. The sign is tested before the cast to an unsigned type.
    std::string answer = response >= 0 && static_cast<std::size_t>(response) < state->answers.size()
                             ? state->answers[static_cast<std::size_t>(response)]
                             : state->dismissed;
    auto done = std::move(state->done);
    gtk_widget_destroy(GTK_WIDGET(self));
    try {
      done(std::move(answer));
    } catch (...) {
    }
  });
  gtk_widget_show(dialog);
}

}  // namespace lumora::plugins::dialog
