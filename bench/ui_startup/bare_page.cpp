// A bare WebKitGTK window on the installer's page, the yardstick of the installer's start-up:
// the page's messages go to a stub bridge, and at "documentReady" the program prints the wall
// clock (milliseconds since the epoch, as the page's clock tells it) and ends.
//   bare_page /path/to/index.html
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

// Stands in for the installer's bridge: every method the page may call exists; the message
// name goes back with the page's time.
constexpr const char* kStubBridge =
    "window.JSObject = (function () {"
    "  function post(name) { window.webkit.messageHandlers.bench.postMessage("
    "      name + ' ' + (performance.timeOrigin + performance.now())); }"
    "  function nothing() {}"
    "  return {messageFromHtml: function (name) { post(String(name)); },"
    "          logError: nothing, logWarn: nothing, logInfo: nothing, logDebug: nothing,"
    "          logTrace: nothing};"
    "})();";

void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  const std::string message = text != nullptr ? text : "";
  g_free(text);
  const size_t space = message.find(' ');
  const std::string name = message.substr(0, space);
  if (name == "documentReady" || name == "documentExpired") {
    std::printf("%s\n", message.substr(space + 1).c_str());
    std::fflush(stdout);
    gtk_main_quit();
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s INDEX.HTML\n", argv[0]);
    return 2;
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(OnMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  WebKitUserScript* script =
      webkit_user_script_new(kStubBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  char* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  if (uri == nullptr) return 2;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_main();
  return 0;
}
