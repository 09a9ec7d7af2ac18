/*
 * Opens GTK file choosers and message boxes for the interface's dialog calls, and answers each
 * call from the dialog's response signal. run_dialog picks the kind by op. Each builder reads its
 * options from the call's JSON, allocates a Pending holding the reply and op, and connects it to
 * the response handler. That handler answers, frees the Pending and disposes of the dialog. The
 * builders return at once; the answer comes later on the main loop.
 */
#include "shell/gtk/dialogs.h"

#include <algorithm>

namespace qv::shell {

namespace {

// Missing keys, wrong types and non-object input all give an empty string, which later code treats
// as absent.
std::string text_of(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only a real true boolean counts; "true" as a string or the number 1 gives false.
bool flag_of(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Case-insensitive glob of one extension ("wav" -> "*.[wW][aA][vV]").
std::string extension_pattern(const std::string& ext) {
  std::string out = "*.";
  // Characters other than letters pass through unchanged: "mp3" gives "*.[mM][pP]3".
  for (char c : ext) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

struct Pending {
  CallReply reply;
  std::string op;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Stays null when the user cancels or closes the chooser, or when no file name can be had.
  ordered_json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    // With multiple selection the answer is an array of paths, even for one file; otherwise it is
    // a single path string.
    if (gtk_file_chooser_get_select_multiple(chooser)) {
      answer = ordered_json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n != nullptr; n = n->next) {
        answer.push_back(static_cast<const char*>(n->data));
        g_free(n->data);
      }
      g_slist_free(names);
    } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      answer = name;
      g_free(name);
    }
  }
  pending->reply(std::move(answer));
  delete pending;
  // Releases the reference that gtk_file_chooser_native_new gave file_dialog.
  g_object_unref(dialog);
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  ordered_json answer = nullptr;
  // Confirm answers true only for OK, and ask only for Yes; a plain message answers null.
  if (pending->op == "dialog|confirm") answer = response == GTK_RESPONSE_OK;
  if (pending->op == "dialog|ask") answer = response == GTK_RESPONSE_YES;
  pending->reply(std::move(answer));
  delete pending;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void file_dialog(GtkWindow* parent, const std::string& op, const json& args, CallReply reply) {
  json options = args.is_object() && args.contains("options") ? args["options"] : json::object();
  bool save = op == "dialog|save";
  // A save dialog ignores the directory option here, and the multiple option further down.
  bool directory = !save && flag_of(options, "directory");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text_of(options, "title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), parent, action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (!save) gtk_file_chooser_set_select_multiple(chooser, flag_of(options, "multiple"));
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
    for (const auto& f : *filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, text_of(f, "name").c_str());
      if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array()) {
        for (const auto& e : *exts) {
          if (e.is_string())
            gtk_file_filter_add_pattern(filter, extension_pattern(e.get<std::string>()).c_str());
        }
      }
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
  }
  // An existing folder opens the chooser there. For save, a file path such as /tmp/out/a.wav opens
  // /tmp/out if it exists and proposes a.wav as the name. For open, the path is preselected.
  std::string default_path = text_of(options, "defaultPath");
  if (!default_path.empty()) {
    if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
    } else if (save) {
      gchar* dir = g_path_get_dirname(default_path.c_str());
      gchar* base = g_path_get_basename(default_path.c_str());
      if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(dir);
      g_free(base);
    } else {
      gtk_file_chooser_set_filename(chooser, default_path.c_str());
    }
  }
  auto* pending = new Pending{std::move(reply), op};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void message_dialog(GtkWindow* parent, const std::string& op, const json& args, CallReply reply) {
  std::string kind = text_of(args, "kind");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                                          : GTK_MESSAGE_INFO;
  GtkButtonsType buttons = op == "dialog|confirm" ? GTK_BUTTONS_OK_CANCEL
                           : op == "dialog|ask"   ? GTK_BUTTONS_YES_NO
                                                  : GTK_BUTTONS_OK;
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, buttons,
      "%s", text_of(args, "message").c_str());
  std::string title = text_of(args, "title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* pending = new Pending{std::move(reply), op};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
  gtk_widget_show(dialog);
}

}  // namespace

void run_dialog(GtkWindow* parent, const std::string& op, const json& args, CallReply reply) {
  // Any other op, known or not, gets a message box.
  if (op == "dialog|open" || op == "dialog|save")
    return file_dialog(parent, op, args, std::move(reply));
  message_dialog(parent, op, args, std::move(reply));
}

}  // namespace qv::shell
