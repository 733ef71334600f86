/*
 * Translates the options into a GTK file chooser, runs it modally and copies the chosen paths out
 * before the dialog is destroyed.
 */
#include "GtkOpenPanel.h"

#include <gtk/gtk.h>

namespace {

gboolean ShowItem(const GtkFileFilterInfo* info, gpointer data) {
  const auto* options = static_cast<const OpenPanelOptions*>(data);
  // An entry without a local file name cannot be tested and stays visible.
  if (info->filename == nullptr || !options->shouldShow) return TRUE;
  return options->shouldShow(info->filename) ? TRUE : FALSE;
}

}  // namespace

bool GtkOpenPanel::runModal(const OpenPanelOptions& options, std::vector<std::string>* chosen) {
  // One GTK chooser picks either folders or files. Folder mode is used only when files are
  // excluded; if both are allowed, the panel opens in file mode.
  const GtkFileChooserAction action = options.canChooseDirectories && !options.canChooseFiles
                                          ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
  // An empty prompt keeps the toolkit's own word: a button without a label cannot be found.
  const char* accept = options.prompt.empty() ? "_Open" : options.prompt.c_str();
  GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.c_str(), nullptr, action,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, accept,
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_create_folders(chooser, options.canCreateDirectories);
  gtk_file_chooser_set_select_multiple(chooser, options.allowsMultipleSelection);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (!options.startFolder.empty())
    gtk_file_chooser_set_current_folder(chooser, options.startFolder.c_str());
  if (options.shouldShow) {
    GtkFileFilter* filter = gtk_file_filter_new();
    // The filter borrows the caller's options without copying them. That holds because the dialog
    // is destroyed before this method returns.
    gtk_file_filter_add_custom(filter, GTK_FILE_FILTER_FILENAME, ShowItem,
                               const_cast<OpenPanelOptions*>(&options), nullptr);
    gtk_file_chooser_set_filter(chooser, filter);
  }

  // This runs a nested main loop, so other sources, posted tasks among them, can run before it
  // returns.
  const bool confirmed = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
  // Cleared on cancel too, so no earlier choice remains.
  chosen->clear();
  if (confirmed) {
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = names; item != nullptr; item = item->next) {
      chosen->emplace_back(static_cast<char*>(item->data));
      // The caller owns both the names and the list.
      g_free(item->data);
    }
    g_slist_free(names);
  }
  gtk_widget_destroy(dialog);
  return confirmed;
}
