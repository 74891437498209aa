/*
 * Connects the page's file dialog command to GTK's native chooser and hands out the bridge scripts
 * of both plugins. handle takes the call and returns before the user has chosen; pick_file shows
 * the dialog from work posted to the UI, and on_response later passes the path to the callback,
 * which resolves the call.
 */
#include "plugins.hpp"

#include <gtk/gtk.h>

#include "bridge_scripts.hpp"

namespace corvale::desktop {
namespace {

struct Pending {
  FileDialogPlugin::Done done;
};

// Takes back the Pending that pick_file allocated, so it must run once per dialog.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(file);
      g_free(file);
    }
  }
  g_object_unref(dialog);
  // An exception must not unwind through GTK's C frames, so it ends here as a warning.
  try {
    pending->done(std::move(chosen));
  } catch (...) {
    g_warning("file dialog callback failed: %s", describe_current_exception().c_str());
  }
}

}  // namespace

std::string FileDialogPlugin::init_script() const {
  return std::string(kDialogScript);
}

void FileDialogPlugin::pick_file(std::string title, Done done) {
  // Posted because window() may be used only on the UI thread. The work captures this, so the
  // plugin must outlive it.
  post_to_ui([this, title = std::move(title), done = std::move(done)]() mutable {
    GtkWindow* parent = app_.window("main");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Pending{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

bool FileDialogPlugin::handle(std::string_view command, Call& call) {
  if (command != "open") return false;
  const auto& options = call.optional("options");
  std::string title;
  if (options.is_object()) {
    auto it = options.find("title");
    if (it != options.end() && it->is_string()) title = it->get<std::string>();
  }
  // A cancelled dialog resolves with null and is not a rejection.
  pick_file(std::move(title), [responder = call.responder](auto path) {
    if (path)
      responder.resolve(path->string());
    else
      responder.resolve(nullptr);
  });
  return true;
}

std::string UpdaterPlugin::init_script() const {
  return std::string(kUpdaterScript);
}

std::unique_ptr<Plugin> file_dialog_plugin() {
  return std::make_unique<FileDialogPlugin>();
}
std::unique_ptr<Plugin> updater_plugin() {
  return std::make_unique<UpdaterPlugin>();
}

}  // namespace corvale::desktop
