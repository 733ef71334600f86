// Loads one address in a web view of the installer's kind (an ephemeral context, no proxy) on the
// display in DISPLAY and ends once the load has completed or failed: a name a road's resolver
// hears from it was looked up by WebKit itself.
//   webview_lookup <address>
// Exit status: 0 when the load ended (either way), 1 when it did not within a minute, 2 on misuse.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

struct Run {
  GMainLoop* loop = nullptr;
  bool ended = false;
};

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, Run* run) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  run->ended = true;
  g_main_loop_quit(run->loop);
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, Run*) {
  std::printf("%s\n", error->message);
  return TRUE;  // the load still finishes
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ADDRESS\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_website_data_manager_set_network_proxy_settings(
      webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
      nullptr);
  GtkWidget* window = gtk_offscreen_window_new();
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  Run run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), &run);
  g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), &run);
  g_timeout_add_seconds(60, +[](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, run.loop);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  g_main_loop_run(run.loop);
  gtk_widget_destroy(window);
  g_object_unref(context);
  return run.ended ? 0 : 1;
}
