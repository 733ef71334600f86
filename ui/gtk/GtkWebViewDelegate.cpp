#include "GtkWebViewDelegate.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <set>
#include <vector>

#include "Browser.h"
#include "CoreLog.h"
#include "FolderKinds.h"
#include "GtkLoadEvents.h"
#include "HTMLViewProxyManager.h"
#include "MainThread.h"
#include "PageBridge.h"
#include "PathUtils.h"
#include "WebKitAddress.h"
#include "foundation/ServiceUrl.h"
#include "platform/HostNames.h"
#include "platform/Settings.h"

namespace {

constexpr char kLogTag[] = "WebView";
constexpr char kHandlerName[] = "velmoraBridge";
// A script the automation hook runs must answer within this time.
constexpr guint kScriptTimeoutSeconds = 20;

std::string Text(const char* text) { return text != nullptr ? text : ""; }

// GVariant and JavaScript take UTF-8 only: broken bytes become U+FFFD rather than ending the call.
std::string ValidUtf8(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result = valid;
  g_free(valid);
  return result;
}

std::string WithoutFragment(const std::string& url) { return url.substr(0, url.find('#')); }

// The folder of a file address, with its final "/".
std::string FolderOf(const std::string& url) {
  const std::string page = WithoutFragment(url).substr(0, url.find('?'));
  return page.substr(0, page.rfind('/') + 1);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string RegexEscaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (std::string("\\.*+?^$()[]{}|").find(c) != std::string::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The proxy WebKit is given: the platform setting's, when it names one in full.
platform::ProxySettings AppliedProxy() {
  const platform::ProxySettings& proxy = platform::GetSettings().proxy;
  return !proxy.kind.empty() && !proxy.host.empty() && proxy.port > 0 ? proxy
                                                                       : platform::ProxySettings();
}

// An address the view would have to look up under the reserved domain "invalid" (the built-in
// address of a service that is not configured), or any web address while the proxy lies there.
bool NeedsReservedName(const std::string& url) {
  return webkitaddress::NeedsReservedName(url, AppliedProxy());
}

// Sub-resources and frames on a host under "invalid" are blocked before WebKit looks the name up
// (a page's own load is refused before it reaches WebKit).
constexpr char kReservedHostRule[] =
    "{\"trigger\":{\"url-filter\":\"^[^:]+://([^/?#]*@)?([^/?#@]*\\\\.)?invalid\\\\.?(:[0-9]+)?[/?#]\"},"
    "\"action\":{\"type\":\"block\"}}";

// Everything is blocked but the files below the page's folder.
std::string FilterRules(const std::string& folder) {
  std::string pattern = RegexEscaped(folder);
  std::string json;
  for (char c : pattern) {
    if (c == '\\' || c == '"') json += '\\';
    json += c;
  }
  return "[{\"trigger\":{\"url-filter\":\".*\"},\"action\":{\"type\":\"block\"}},"
         "{\"trigger\":{\"url-filter\":\"^" + json +
         "\",\"url-filter-is-case-sensitive\":true},\"action\":{\"type\":\"ignore-previous-rules\"}}]";
}

// The parts of "scheme://host[:port]" as WebKit writes them in an address: lower case, the
// scheme's own port left out. False when the text is not such an origin.
bool NormalizedOrigin(const std::string& origin, std::string* scheme, std::string* hostPort) {
  GUri* parsed = g_uri_parse(origin.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const std::string host = Text(g_uri_get_host(parsed));
  const std::string lowerScheme = Text(g_uri_get_scheme(parsed));
  const int port = g_uri_get_port(parsed);
  g_uri_unref(parsed);
  if (host.empty() || lowerScheme.empty()) return false;
  gchar* lower = g_ascii_strdown(host.c_str(), -1);
  *hostPort = host.find(':') != std::string::npos ? "[" + std::string(lower) + "]" : lower;
  g_free(lower);
  *scheme = lowerScheme;
  const bool defaultPort = (*scheme == "https" && port == 443) || (*scheme == "http" && port == 80);
  if (port > 0 && !defaultPort) *hostPort += ":" + std::to_string(port);
  return true;
}

// Every request on the intercept origin is blocked, with or without a user part (such an
// address is not the origin's own for the sign-in, but it would still reach its server).
// Windows a script opens are left to the view's "create" handler, which hands them over.
std::string InterceptRules(const std::string& origin) {
  std::string scheme, hostPort;
  if (!NormalizedOrigin(origin, &scheme, &hostPort)) return "";
  const std::string host = RegexEscaped(hostPort);
  std::string json;
  for (const std::string& pattern :
       {"^" + scheme + "://" + host + "[/?#]", "^" + scheme + "://.*@" + host + "[/?#]"}) {
    std::string escaped;
    for (char c : pattern) {
      if (c == '\\' || c == '"') escaped += '\\';
      escaped += c;
    }
    json += std::string(json.empty() ? "" : ",") + "{\"trigger\":{\"url-filter\":\"" + escaped +
            "\",\"resource-type\":[\"document\",\"image\",\"style-sheet\",\"script\",\"font\","
            "\"raw\",\"svg-document\",\"media\",\"ping\",\"fetch\",\"websocket\",\"other\"]},"
            "\"action\":{\"type\":\"block\"}}";
  }
  return "[" + json + "," + kReservedHostRule + "]";
}

// An address that reaches the origin's server: on the origin, or the same with a user part.
bool ReachesOrigin(const std::string& url, const std::string& origin) {
  if (quenta::IsSameOrigin(url, origin)) return true;
  const size_t start = url.find("://");
  if (start == std::string::npos) return false;
  const size_t end = url.find_first_of("/?#", start + 3);
  const size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return false;
  return quenta::IsSameOrigin(url.substr(0, start + 3) + url.substr(at + 1), origin);
}

bool DebugMarkerPresent() {
  std::string path;
  return FileUtils::GetFolderPath(FolderKind::ZorvoAppSupport, path) &&
         FileUtils::AppendPathComponent(path, "webview.debug") && FileUtils::PathExists(path);
}

// A certificate that failed only for its unknown issuer is trusted when it chains to the
// configured CA file and names the host.
bool TrustedByCaFile(GTlsCertificate* certificate, const std::string& host, guint16 port) {
  const std::string& caFile = platform::GetSettings().caFile;
  if (caFile.empty() || host.empty()) return false;
  GError* error = nullptr;
  GTlsDatabase* database = g_tls_file_database_new(caFile.c_str(), &error);
  if (database == nullptr) {
    CoreLog(kLogTag, 40, "", "Cannot read the CA file %s: %s", caFile.c_str(),
            error != nullptr ? error->message : "");
    g_clear_error(&error);
    return false;
  }
  GSocketConnectable* identity = g_network_address_new(host.c_str(), port);
  const GTlsCertificateFlags flags = g_tls_database_verify_chain(
      database, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity, nullptr,
      G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
  const bool trusted = error == nullptr && flags == 0;
  g_clear_error(&error);
  g_object_unref(identity);
  g_object_unref(database);
  return trusted;
}

void FinishJavascriptCall(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);
}

GVariant* Arguments(const std::vector<std::pair<const char*, std::string>>& values) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [key, value] : values)
    g_variant_builder_add(&builder, "{sv}", key, g_variant_new_string(ValidUtf8(value).c_str()));
  return g_variant_builder_end(&builder);
}

}  // namespace

struct GtkWebViewDelegate::State {
  HtmlViewInitData init;
  WebKitWebView* view = nullptr;  // our reference
  WebKitUserContentManager* content = nullptr;
  GtkWidget* parent = nullptr;
  bool bridge = false;
  bool debug = false;
  std::string pageUrl;        // the one page a bridge view shows
  // The folder the filter in force (or being made) admits in a bridge view; the origin it
  // blocks in a sign-in view.
  std::string filterFolder;
  bool filterReady = false;
  std::string pendingUrl;     // loaded once the filter is in force
  bool loadFailed = false;
  // A navigation to the intercept origin was refused in the load under way: the policy
  // interruption WebKit reports for it has been handed over already.
  bool interceptRefused = false;
  // A navigation to a host under "invalid" was refused in the load under way: reported already
  // as a name that cannot be resolved, so the interruption WebKit reports for it (a redirect's)
  // is not.
  bool reservedRefused = false;
  bool placed = false;
  int32_t x = 0, y = 0, width = 0, height = 0;
  gulong parentHandler = 0;
  std::set<std::string> allowedHosts;  // certificates trusted through the CA file
  std::weak_ptr<State> self;

  void loadError(int32_t type, const std::string& url, int32_t code) {
    if (init.loadErrorCallbackFnPtr != nullptr && !url.empty())
      init.loadErrorCallbackFnPtr(type, url, code, init.callbackContext);
  }
  void loadWarning(int32_t type, const std::string& page, const std::string& failing,
                   int32_t code) {
    if (init.loadWarningCallbackFnPtr != nullptr)
      init.loadWarningCallbackFnPtr(type, page, failing, code, init.callbackContext);
  }
  void report(const gtkload::Failure& failure, const std::string& page,
              const std::string& failing) {
    if (gtkload::ReportFor(page, failing, failure.code) == gtkload::Report::kError)
      loadError(failure.type, failing, failure.code);
    else
      loadWarning(failure.type, page, failing, failure.code);
  }
  bool intercepts(const std::string& url) const {
    return !init.interceptOrigin.empty() && ReachesOrigin(url, init.interceptOrigin);
  }
  // A navigation to the intercept origin: refused, and its address handed to the owner. An
  // address that only reaches the origin's server (a user part) is not an outcome.
  void intercept(const std::string& url) {
    interceptRefused = true;
    if (!quenta::IsSameOrigin(url, init.interceptOrigin)) {
      CoreLog(kLogTag, 40, "", "%s", "A sign-in page tried to reach the sign-in's own address: refused");
      return;
    }
    if (init.loadCompleteCallbackFnPtr != nullptr)
      init.loadCompleteCallbackFnPtr(url, init.callbackContext);
  }
  std::string currentUrl() const { return view != nullptr ? Text(webkit_web_view_get_uri(view)) : ""; }
  // A page on a host under "invalid" is never handed to WebKit: its load fails as one whose name
  // cannot be resolved, reported from the main loop as WebKit reports its own failures.
  bool refuseReserved(const std::string& url);
  // A navigation to a host under "invalid" is refused: it fails the same way, whether or not
  // WebKit reports a load it never started.
  void refuseNavigation(const std::string& url);
};

namespace {

using State = GtkWebViewDelegate::State;

struct RefusedLoad {
  std::weak_ptr<State> state;
  std::string url;
};

gboolean ReportRefusedLoad(gpointer data) {
  std::unique_ptr<RefusedLoad> refused(static_cast<RefusedLoad*>(data));
  if (auto state = refused->state.lock()) {
    if (state->view != nullptr)
      state->report(gtkload::Classify(G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND), refused->url,
                    refused->url);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

bool GtkWebViewDelegate::State::refuseReserved(const std::string& url) {
  if (!NeedsReservedName(url)) return false;
  CoreLog(kLogTag, 40, "", "Not loading a page: %s", platform::kServiceNotConfigured);
  g_idle_add(ReportRefusedLoad, new RefusedLoad{self, url});
  return true;
}

void GtkWebViewDelegate::State::refuseNavigation(const std::string& url) {
  reservedRefused = true;
  g_idle_add(ReportRefusedLoad, new RefusedLoad{self, url});
}

namespace {

// ---- the page's bridge

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, State* state) {
  // Only the view's own page speaks through the bridge.
  if (state->view == nullptr || WithoutFragment(state->currentUrl()) != state->pageUrl) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_object(value)) return;
  JSCValue* method = jsc_value_object_get_property(value, "method");
  JSCValue* args = jsc_value_object_get_property(value, "args");
  if (jsc_value_is_string(method) && jsc_value_is_array(args)) {
    gchar* name = jsc_value_to_string(method);
    JSCValue* lengthValue = jsc_value_object_get_property(args, "length");
    const int32_t length = jsc_value_to_int32(lengthValue);
    g_object_unref(lengthValue);
    std::vector<pagebridge::Argument> arguments;
    for (int32_t i = 0; i < length && i < 16; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(args, static_cast<guint>(i));
      pagebridge::Argument argument;
      if (jsc_value_is_string(item)) {
        argument.isText = true;
        gchar* text = jsc_value_to_string(item);
        argument.text = Text(text);
        g_free(text);
      }
      arguments.push_back(argument);
      g_object_unref(item);
    }
    const std::string methodName = Text(name);
    g_free(name);
    pagebridge::HandlePageCall(state->init, methodName, arguments);
  }
  g_object_unref(method);
  g_object_unref(args);
}

// ---- where a view may go

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, State* state) {
  // Any frame's navigation and any new window to the intercept origin is an outcome of the
  // sign-in (WebKitGTK 4.1 cannot tell a child frame's navigation from the page's own).
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string url =
        Text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    if (state->intercepts(url)) {
      webkit_policy_decision_ignore(decision);
      state->intercept(url);
      return TRUE;
    }
  }
  // A redirect or a link to a host under "invalid" (the intercept origin's own is an outcome,
  // above): refused before WebKit looks the name up.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string url =
        Text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    if (NeedsReservedName(url)) {
      CoreLog(kLogTag, 40, "", "Not following a link: %s", platform::kServiceNotConfigured);
      webkit_policy_decision_ignore(decision);
      state->refuseNavigation(url);
      return TRUE;
    }
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string url =
        Text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    // The user's browser shows web links; nothing else leaves the installer. A sign-in page's
    // scripts may open windows (their way to the intercept origin), but only a person's click
    // reaches the browser, as in any other view.
    const bool byPerson =
        state->init.interceptOrigin.empty() || webkit_navigation_action_is_user_gesture(action);
    if (byPerson && (StartsWith(url, "https://") || StartsWith(url, "http://"))) {
      if (!quenta::OpenURLInBrowser(url, false))
        CoreLog(kLogTag, 40, "", "%s", "A link for a new window could not be opened in the browser");
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && state->bridge) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string url =
        Text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    const bool mainFrame = webkit_navigation_action_get_frame_name(action) == nullptr;
    const bool allowed = mainFrame ? WithoutFragment(url) == state->pageUrl
                                   : StartsWith(url, state->filterFolder) && !state->filterFolder.empty();
    if (!allowed) {
      CoreLog(kLogTag, 40, "", "%s", "The installer page tried to leave its own page: refused");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// A script's window.open comes here without a new-window decision: one to the intercept origin
// is an outcome as well. No view opens a window.
GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, State* state) {
  const std::string url =
      Text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  if (state->intercepts(url)) state->intercept(url);
  return nullptr;
}

// ---- load events

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, State* state) {
  if (event == WEBKIT_LOAD_STARTED) {
    state->loadFailed = false;
    state->interceptRefused = false;
    state->reservedRefused = false;
  }
  if (event != WEBKIT_LOAD_FINISHED || state->loadFailed) return;
  if (state->init.loadCompleteCallbackFnPtr != nullptr)
    state->init.loadCompleteCallbackFnPtr(state->currentUrl(), state->init.callbackContext);
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, State* state) {
  state->loadFailed = true;
  const std::string url = Text(uri);
  // The refused redirect to the intercept origin interrupts the load: handed over already.
  if (state->interceptRefused && error->domain == WEBKIT_POLICY_ERROR &&
      error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) {
    state->interceptRefused = false;
    return TRUE;
  }
  if (state->reservedRefused && error->domain == WEBKIT_POLICY_ERROR &&
      error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) {
    state->reservedRefused = false;
    return TRUE;
  }
  state->report(gtkload::Classify(error->domain, error->code), url, url);
  return TRUE;  // no error page of WebKit's own
}

gboolean OnTlsErrors(WebKitWebView* view, gchar* uri, GTlsCertificate* certificate,
                     GTlsCertificateFlags errors, State* state) {
  state->loadFailed = true;
  const std::string url = Text(uri);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  const std::string host = parsed != nullptr ? Text(g_uri_get_host(parsed)) : "";
  const int port = parsed != nullptr ? g_uri_get_port(parsed) : -1;
  if (parsed != nullptr) g_uri_unref(parsed);
  gchar* pem = nullptr;
  g_object_get(certificate, "certificate-pem", &pem, nullptr);
  const std::string key = host + "\n" + Text(pem);
  g_free(pem);
  if (errors == G_TLS_CERTIFICATE_UNKNOWN_CA && state->allowedHosts.count(key) == 0 &&
      TrustedByCaFile(certificate, host, static_cast<guint16>(port > 0 ? port : 443))) {
    state->allowedHosts.insert(key);
    webkit_web_context_allow_tls_certificate_for_host(GtkWebViewDelegate::sharedContext(),
                                                      certificate, host.c_str());
    webkit_web_view_load_uri(view, uri);
    return TRUE;
  }
  CoreLog(kLogTag, 40, "", "The server's certificate is not trusted (flags %u)",
          static_cast<unsigned>(errors));
  state->report(gtkload::TlsFailure(), url, url);
  return TRUE;
}

void FreeWeakState(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<State>*>(data); }

bool IsMainResource(const std::shared_ptr<State>& state, WebKitWebResource* resource) {
  return state->view != nullptr && webkit_web_view_get_main_resource(state->view) == resource;
}

void OnResourceFailed(WebKitWebResource* resource, GError* error, std::weak_ptr<State>* weak) {
  auto state = weak->lock();
  if (!state || IsMainResource(state, resource)) return;  // load-failed has it
  state->report(gtkload::Classify(error->domain, error->code), state->currentUrl(),
                Text(webkit_web_resource_get_uri(resource)));
}

void OnResourceTlsFailed(WebKitWebResource* resource, GTlsCertificate*, GTlsCertificateFlags,
                         std::weak_ptr<State>* weak) {
  auto state = weak->lock();
  if (!state || IsMainResource(state, resource)) return;
  state->report(gtkload::TlsFailure(), state->currentUrl(), Text(webkit_web_resource_get_uri(resource)));
}

// An HTTP error answer: the page's own is an error, a sub-resource's a warning.
void OnResourceResponse(WebKitWebResource* resource, GParamSpec*, std::weak_ptr<State>* weak) {
  auto state = weak->lock();
  if (!state) return;
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  if (response == nullptr) return;
  const int status = static_cast<int>(webkit_uri_response_get_status_code(response));
  if (status < 401) return;
  const std::string page = state->currentUrl();
  const std::string answered = Text(webkit_uri_response_get_uri(response));
  if (!page.empty() && !answered.empty() && page != answered) {
    state->loadWarning(2, page, answered, status);
    return;
  }
  // The page itself was refused (a proxy's 407 among them): what is shown is the refusal's body,
  // so the load never counts as complete.
  if (IsMainResource(state, resource)) state->loadFailed = true;
  state->loadError(2, answered, status);
}

void OnResourceLoadStarted(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                           State* state) {
  // The resource may outlive the view; it reaches the state only while that lives.
  auto connect = [&](const char* signal, GCallback callback) {
    g_signal_connect_data(resource, signal, callback, new std::weak_ptr<State>(state->self),
                          FreeWeakState, GConnectFlags(0));
  };
  connect("failed", G_CALLBACK(OnResourceFailed));
  connect("failed-with-tls-errors", G_CALLBACK(OnResourceTlsFailed));
  connect("notify::response", G_CALLBACK(OnResourceResponse));
}

// ---- the proxy's challenge, and nobody else's

gboolean OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, State*) {
  std::shared_ptr<const ProxyCredentials> credentials =
      HTMLViewProxyManager::hasInstance()
          ? HTMLViewProxyManager::getHTMLViewProxyManagerInstance()->credentials()
          : std::make_shared<ProxyCredentials>();
  const bool forProxy = webkit_authentication_request_is_for_proxy(request);
  // Refused credentials are not sent again and again.
  if (!webkit_authentication_request_is_retry(request) &&
      HTMLViewProxyHandler::answerChallenge(forProxy, *credentials) ==
          HTMLViewProxyHandler::ChallengeAnswer::kUseProxyCredentials) {
    WebKitCredential* credential = webkit_credential_new(
        credentials->user.c_str(), credentials->password.c_str(), WEBKIT_CREDENTIAL_PERSISTENCE_NONE);
    webkit_authentication_request_authenticate(request, credential);
    webkit_credential_free(credential);
    return TRUE;
  }
  // The load goes on without credentials: the page gets the answer as it is (never WebKit's
  // own password dialog).
  webkit_authentication_request_authenticate(request, nullptr);
  return TRUE;
}

gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       State* state) {
  return state->debug ? FALSE : TRUE;
}

// A page whose web process ended would stay blank: it is loaded again.
void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                            State* state) {
  CoreLog(kLogTag, 40, "", "The page's web process ended (reason %d); loading the page again",
          static_cast<int>(reason));
  if (!state->pageUrl.empty())
    webkit_web_view_load_uri(view, state->pageUrl.c_str());
  else
    webkit_web_view_reload(view);
}

void OnParentAllocated(GtkWidget*, GdkRectangle* allocation, State* state) {
  if (state->placed || state->view == nullptr) return;
  int width = 0, height = 0;
  gtk_widget_get_size_request(GTK_WIDGET(state->view), &width, &height);
  if (width != allocation->width || height != allocation->height)
    gtk_widget_set_size_request(GTK_WIDGET(state->view), allocation->width, allocation->height);
}

// ---- the filter of a bridge view

struct FilterJob {
  std::weak_ptr<State> state;
  std::string folder;  // the filter's key
  std::string storePath;
};

void OnFilterSaved(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FilterJob> job(static_cast<FilterJob*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  std::error_code ignored;
  std::filesystem::remove_all(job->storePath, ignored);
  auto state = job->state.lock();
  if (!state || state->view == nullptr || state->filterFolder != job->folder) {
    if (filter != nullptr) webkit_user_content_filter_unref(filter);
    g_clear_error(&error);
    return;
  }
  if (filter == nullptr) {
    // Without its filter the page is not shown at all.
    CoreLog(kLogTag, 50, "", "The page's content filter could not be made: %s",
            error != nullptr ? error->message : "");
    g_clear_error(&error);
    state->loadError(2, state->pendingUrl, gtkload::kUnknown);
    return;
  }
  webkit_user_content_manager_remove_all_filters(state->content);
  webkit_user_content_manager_add_filter(state->content, filter);
  webkit_user_content_filter_unref(filter);
  state->filterReady = true;
  if (!state->pendingUrl.empty()) {
    webkit_web_view_load_uri(state->view, state->pendingUrl.c_str());
    state->pendingUrl.clear();
  }
}

void MakeFilter(const std::shared_ptr<State>& state, const std::string& folder,
                const std::string& rules) {
  state->filterFolder = folder;
  state->filterReady = false;
  GError* error = nullptr;
  gchar* storePath = g_dir_make_tmp("velmora-filter-XXXXXX", &error);
  if (storePath == nullptr) {
    CoreLog(kLogTag, 50, "", "No folder for the page's content filter: %s", error->message);
    g_clear_error(&error);
    state->loadError(2, state->pendingUrl, gtkload::kUnknown);
    return;
  }
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(storePath);
  GBytes* bytes = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(store, "page", bytes, nullptr, OnFilterSaved,
                                        new FilterJob{state, folder, storePath});
  g_bytes_unref(bytes);
  g_object_unref(store);
  g_free(storePath);
}

}  // namespace

// The resources' handlers and the filter's job hold the state weakly; the delegate keeps the
// one strong reference.
GtkWebViewDelegate::GtkWebViewDelegate() : state_(std::make_shared<State>()) {
  state_->self = state_;
}

GtkWebViewDelegate::~GtkWebViewDelegate() { deleteWebView(); }

const char* GtkWebViewDelegate::bridgeHandlerName() { return kHandlerName; }

namespace {

// WebKit looks names up ahead of need: the host of a link when a person clicks it (before the
// view decides on the navigation), and hosts a page only hints at. A view looks up only what it
// loads.
void SwitchOffLookAhead(WebKitSettings* settings) {
  static const char* const kLookAhead[] = {"LinkPreconnect", "LinkPreconnectEarlyHints",
                                           "LinkDNSPrefetch", "LinkPrefetch"};
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (const char* name : kLookAhead) {
    bool found = false;
    for (gsize i = 0; i < webkit_feature_list_get_length(features) && !found; ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      found = g_strcmp0(webkit_feature_get_identifier(feature), name) == 0;
      if (found) webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    if (!found) CoreLog(kLogTag, 40, "", "WebKit has no feature %s to switch off", name);
  }
  webkit_feature_list_unref(features);
}

// Proxies come from the platform settings alone, never from the environment.
void ApplyProxySetting(WebKitWebContext* context) {
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
  const platform::ProxySettings proxy = AppliedProxy();
  if (!proxy.host.empty()) {
    const std::string uri = proxy.kind + "://" + proxy.host + ":" + std::to_string(proxy.port);
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(uri.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                           settings);
    webkit_network_proxy_settings_free(settings);
  } else {
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                           nullptr);
  }
}

}  // namespace

WebKitWebContext* GtkWebViewDelegate::sharedContext() {
  static WebKitWebContext* context = [] {
    WebKitWebContext* made = webkit_web_context_new_ephemeral();
    webkit_website_data_manager_set_tls_errors_policy(
        webkit_web_context_get_website_data_manager(made), WEBKIT_TLS_ERRORS_POLICY_FAIL);
    return made;
  }();
  return context;
}

bool GtkWebViewDelegate::createWebView(const HtmlViewInitData& initData) {
  if (state_->view != nullptr) deleteWebView();
  State& state = *state_;
  state.init = initData;
  state.debug = DebugMarkerPresent();
  state.bridge = initData.messageCallbackFnPtr != nullptr;
  state.parent = static_cast<GtkWidget*>(initData.parentViewPtr);

  state.content = webkit_user_content_manager_new();
  if (state.bridge) {
    g_signal_connect(state.content, (std::string("script-message-received::") + kHandlerName).c_str(),
                     G_CALLBACK(OnScriptMessage), &state);
    webkit_user_content_manager_register_script_message_handler(state.content, kHandlerName);
    const std::string source = pagebridge::BridgeScript(initData, kHandlerName);
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(state.content, script);
    webkit_user_script_unref(script);
  }

  // The setting is read for every view: the settings in force are the ones the view uses.
  ApplyProxySetting(sharedContext());
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_tabs_to_links(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(
      settings, initData.interceptOrigin.empty() ? FALSE : TRUE);
  webkit_settings_set_enable_developer_extras(settings, state.debug);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  SwitchOffLookAhead(settings);
  state.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", sharedContext(),
                                            "user-content-manager", state.content, "settings",
                                            settings, nullptr));
  g_object_unref(settings);
  g_object_ref_sink(state.view);

  g_signal_connect(state.view, "decide-policy", G_CALLBACK(OnDecidePolicy), &state);
  g_signal_connect(state.view, "create", G_CALLBACK(OnCreate), &state);
  g_signal_connect(state.view, "load-changed", G_CALLBACK(OnLoadChanged), &state);
  g_signal_connect(state.view, "load-failed", G_CALLBACK(OnLoadFailed), &state);
  g_signal_connect(state.view, "load-failed-with-tls-errors", G_CALLBACK(OnTlsErrors), &state);
  g_signal_connect(state.view, "resource-load-started", G_CALLBACK(OnResourceLoadStarted), &state);
  g_signal_connect(state.view, "authenticate", G_CALLBACK(OnAuthenticate), &state);
  g_signal_connect(state.view, "context-menu", G_CALLBACK(OnContextMenu), &state);
  g_signal_connect(state.view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), &state);
  // Nothing is dropped onto the page.
  gtk_drag_dest_unset(GTK_WIDGET(state.view));

  if (state.parent != nullptr) {
    // The parent may go first (the window is destroyed when the loop ends).
    g_object_add_weak_pointer(G_OBJECT(state.parent), reinterpret_cast<gpointer*>(&state.parent));
    if (GTK_IS_LAYOUT(state.parent))
      gtk_layout_put(GTK_LAYOUT(state.parent), GTK_WIDGET(state.view), 0, 0);
    else if (GTK_IS_FIXED(state.parent))
      gtk_fixed_put(GTK_FIXED(state.parent), GTK_WIDGET(state.view), 0, 0);
    else
      gtk_container_add(GTK_CONTAINER(state.parent), GTK_WIDGET(state.view));
    state.parentHandler = g_signal_connect(state.parent, "size-allocate",
                                           G_CALLBACK(OnParentAllocated), &state);
    GtkAllocation allocation;
    gtk_widget_get_allocation(state.parent, &allocation);
    if (allocation.width > 1 && allocation.height > 1)
      gtk_widget_set_size_request(GTK_WIDGET(state.view), allocation.width, allocation.height);
  }
  if (initData.showOnInit)
    gtk_widget_show(GTK_WIDGET(state.view));
  else
    gtk_widget_hide(GTK_WIDGET(state.view));
  setAuthProxy(initData.proxyUserName, initData.proxyPassword);
  return true;
}

bool GtkWebViewDelegate::deleteWebView() {
  State& state = *state_;
  if (state.view == nullptr) return true;
  if (state.bridge) {
    webkit_user_content_manager_unregister_script_message_handler(state.content, kHandlerName);
  }
  g_signal_handlers_disconnect_by_data(state.content, &state);
  g_signal_handlers_disconnect_by_data(state.view, &state);
  if (state.parent != nullptr) {
    if (state.parentHandler != 0) g_signal_handler_disconnect(state.parent, state.parentHandler);
    g_object_remove_weak_pointer(G_OBJECT(state.parent), reinterpret_cast<gpointer*>(&state.parent));
    state.parent = nullptr;
  }
  state.parentHandler = 0;
  gtk_widget_destroy(GTK_WIDGET(state.view));
  g_object_unref(state.view);
  g_object_unref(state.content);
  state.view = nullptr;
  state.content = nullptr;
  state.filterFolder.clear();
  state.filterReady = false;
  state.pendingUrl.clear();
  return true;
}

bool GtkWebViewDelegate::setUrl(const std::string& url) {
  State& state = *state_;
  if (state.view == nullptr) return false;
  if (state.refuseReserved(url)) return true;
  if (!state.bridge && state.init.interceptOrigin.empty()) {
    webkit_web_view_load_uri(state.view, url.c_str());
    return true;
  }
  if (!state.bridge) {
    // A sign-in view loads nothing before its filter keeps every request from the intercept
    // origin.
    if (state.filterReady) {
      webkit_web_view_load_uri(state.view, url.c_str());
      return true;
    }
    state.pendingUrl = url;
    if (state.filterFolder != state.init.interceptOrigin) {
      const std::string rules = InterceptRules(state.init.interceptOrigin);
      if (rules.empty()) {
        CoreLog(kLogTag, 50, "", "%s", "The sign-in's own address is not an origin; not loading the page");
        state.pendingUrl.clear();
        return false;
      }
      MakeFilter(state_, state.init.interceptOrigin, rules);
    }
    return true;
  }
  // The bridge's view shows one local page and the files beside it.
  if (!StartsWith(url, "file:///")) {
    CoreLog(kLogTag, 50, "", "%s", "The installer page must be a local file; not loading it");
    return false;
  }
  state.pageUrl = WithoutFragment(url);
  const std::string folder = FolderOf(url);
  if (state.filterReady && state.filterFolder == folder) {
    webkit_web_view_load_uri(state.view, url.c_str());
    return true;
  }
  state.pendingUrl = url;
  if (state.filterFolder != folder) MakeFilter(state_, folder, FilterRules(folder));
  return true;
}

bool GtkWebViewDelegate::sendMessageToView(const std::string& name, const std::string& data) {
  std::weak_ptr<State> weak = state_;
  // Queued in the order of the calls; the page receives them in that order.
  uithread::RunOnMainThread(
      [weak, name, data] {
        auto state = weak.lock();
        if (!state || state->view == nullptr) return;
        webkit_web_view_call_async_javascript_function(
            state->view, "const f = window[fn]; if (typeof f === 'function') f(name, data);", -1,
            Arguments({{"fn", state->init.messageFromNativeFnName}, {"name", name}, {"data", data}}),
            nullptr, nullptr, nullptr, FinishJavascriptCall, nullptr);
      },
      false);
  return true;
}

namespace {

struct ScriptWait {
  bool done = false;
  bool ok = false;
  std::string json;
};

void OnScriptValue(JSCValue* value, gpointer data);

void OnScriptDone(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  g_clear_error(&error);
  OnScriptValue(value, data);
}

void OnEvaluateDone(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  g_clear_error(&error);
  OnScriptValue(value, data);
}

void OnScriptValue(JSCValue* value, gpointer data) {
  std::unique_ptr<std::shared_ptr<ScriptWait>> wait(static_cast<std::shared_ptr<ScriptWait>*>(data));
  if (value != nullptr) {
    gchar* json = jsc_value_to_json(value, 0);
    (*wait)->json = json != nullptr ? json : "null";
    (*wait)->ok = true;
    g_free(json);
    g_object_unref(value);
  }
  (*wait)->done = true;
}

gboolean OnScriptTimeout(gpointer data) {
  static_cast<ScriptWait*>(data)->done = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

bool GtkWebViewDelegate::executeScript(const std::string& script, int32_t frameIndex,
                                       std::string& result) {
  State& state = *state_;
  if (state.view == nullptr) return false;
  auto wait = std::make_shared<ScriptWait>();
  // The top frame's script is evaluated by the view itself: a page whose policy forbids eval
  // (the installer's own does) still runs what the installer asks it to.
  if (frameIndex == 0)
    webkit_web_view_evaluate_javascript(state.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, OnEvaluateDone,
                                        new std::shared_ptr<ScriptWait>(wait));
  else
    webkit_web_view_call_async_javascript_function(
        state.view, "return window.frames[0].eval(script);", -1,
        Arguments({{"script", script}}), nullptr, nullptr, nullptr, OnScriptDone,
        new std::shared_ptr<ScriptWait>(wait));
  // The main loop keeps turning while the answer comes; the wait is bounded.
  const guint timeout = g_timeout_add_seconds(kScriptTimeoutSeconds, OnScriptTimeout, wait.get());
  while (!wait->done) g_main_context_iteration(nullptr, TRUE);
  if (wait->ok || g_main_context_find_source_by_id(nullptr, timeout) != nullptr)
    g_source_remove(timeout);
  if (!wait->ok) return false;
  result = wait->json;
  return true;
}

void GtkWebViewDelegate::showView() {
  if (state_->view != nullptr) gtk_widget_show(GTK_WIDGET(state_->view));
}

void GtkWebViewDelegate::hideView() {
  if (state_->view != nullptr) gtk_widget_hide(GTK_WIDGET(state_->view));
}

void GtkWebViewDelegate::ResizeView(int32_t x, int32_t y, int32_t width, int32_t height) {
  State& state = *state_;
  state.placed = true;
  state.x = x;
  state.y = y;
  state.width = width;
  state.height = height;
  if (state.view == nullptr) return;
  if (state.parent != nullptr && GTK_IS_LAYOUT(state.parent))
    gtk_layout_move(GTK_LAYOUT(state.parent), GTK_WIDGET(state.view), x, y);
  else if (state.parent != nullptr && GTK_IS_FIXED(state.parent))
    gtk_fixed_move(GTK_FIXED(state.parent), GTK_WIDGET(state.view), x, y);
  gtk_widget_set_size_request(GTK_WIDGET(state.view), width < 0 ? 0 : width, height < 0 ? 0 : height);
}

bool GtkWebViewDelegate::setAuthProxy(const std::string& user, const std::string& password) {
  HTMLViewProxyManager::getHTMLViewProxyManagerInstance()->setProxyCrdentials(user, password);
  HTMLViewProxyManager::addWebViewReference(state_->view);
  return true;
}

void* GtkWebViewDelegate::getWebView() { return state_->view; }
