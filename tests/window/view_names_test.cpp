// Web views in a network of their own whose resolver writes down every name asked for, with the
// X server, the stand-ins and WebKit's processes inside it. A web view's own look-up of a control
// name is heard first: only then does the silence about names under "invalid" mean anything.
// Every address, click and navigation that would need such a name fails as one that cannot be
// resolved, with its failure callback, and WebKit never asks for the name.
#include <gtk/gtk.h>
#include <json/json.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>

#include "ResolverWatch.h"
#include "ServiceProcess.h"
#include "SignInStandIn.h"
#include "WindowFixture.h"

namespace velmora_test {
namespace {

using Errors = std::vector<std::tuple<int, std::string, int>>;

// A page of things a person clicks, one under the other, each leading to the address given
// for it: a link, a button whose script goes there, and a form's submit button.
std::string ClickPage(const std::string& link, const std::string& button,
                      const std::string& form) {
  const std::string block = "style='display:block;width:400px;height:120px;margin:0'";
  return "<!doctype html><meta charset='utf-8'><body style='margin:0'>"
         "<a id='link' " + block + " href='" + link + "'>a link</a>"
         "<button id='button' " + block + " onclick=\"location.href = '" + button +
         "'\">a button</button>"
         "<form method='post' action='" + form + "'><input type='hidden' name='a' value='b'>"
         "<input id='submit' type='submit' " + block + " value='send'></form></body>";
}

Json::Value Page(const std::string& path, const std::string& html) {
  Json::Value route;
  route["path"] = path;
  route["contentType"] = "text/html";
  route["body"] = html;
  return route;
}

class ViewNamesTest : public WindowTest {
 protected:
  static void SetUpTestSuite() {
    recorder_ = new ResolverRecorder;
    notRecorded_ = new std::string;
    // First of all: the X server, the stand-ins and WebKit's processes start in its network.
    if (!recorder_->Start(notRecorded_)) return;
    if (notRecorded_->empty() && !recorder_->HearsLookUps()) *notRecorded_ = "nothing heard";
    WindowTest::SetUpTestSuite();
    StartSuiteStandIn("view-names", folder_, standIn_);
    std::string error;
    ASSERT_TRUE(standIn_->AddRoutes(Routes("https"), &error)) << error;
    Json::Value script;
    script["routes"] = Routes("http");
    const std::string path = folder_->path() + "/http-pages.json";
    ASSERT_TRUE(WriteFile(path, Json::writeString(Json::StreamWriterBuilder(), script)));
    httpPages_ = new ServiceProcess;
    ASSERT_TRUE(httpPages_->Start(VELMORA_SERVICES_PATH,
                                  {"--script", path, "--exit-on-stdin-eof"}, &error))
        << error;
  }
  static void TearDownTestSuite() {
    delete httpPages_;
    httpPages_ = nullptr;
    StopSuiteStandIn(folder_, standIn_);
    delete notRecorded_;
    notRecorded_ = nullptr;
    // The recorder goes last: its thread took the suite into its network.
    delete recorder_;
    recorder_ = nullptr;
  }

  // The pages of each server, leading to hosts under "invalid" named after the way and the
  // page's scheme: "<way>-from-<scheme>.invalid".
  static Json::Value Routes(const std::string& scheme) {
    const auto target = [&scheme](const std::string& way) {
      return scheme + "://" + way + "-from-" + scheme + ".invalid/landing";
    };
    Json::Value routes(Json::arrayValue);
    routes.append(Page("/names/clicks", ClickPage(target("clicked-link"), target("clicked-button"),
                                                  target("clicked-submit"))));
    Json::Value redirect;
    redirect["path"] = "/names/redirect";
    redirect["redirect"] = target("redirected");
    routes.append(redirect);
    routes.append(Page("/names/refresh", "<!doctype html><meta http-equiv='refresh' content='0;url=" +
                                             target("refreshed") + "'>"));
    routes.append(Page("/names/script", "<!doctype html><script>location.href = '" +
                                            target("scripted") + "';</script>"));
    routes.append(Page("/names/form", "<!doctype html><form method='post' action='" +
                                          target("submitted") + "'><input name='a' value='b'>"
                                          "</form><script>document.forms[0].submit();</script>"));
    // Hints and links a page may give without anyone clicking.
    std::string hints = "<!doctype html><meta charset='utf-8'>";
    for (const char* rel : {"dns-prefetch", "preconnect", "prefetch", "prerender"})
      hints += std::string("<link rel='") + rel + "' href='" + target(std::string("hinted-") + rel) +
               "'>";
    hints += "<a href='" + target("linked") + "'>a link</a>";
    routes.append(Page("/names/hints", hints));
    routes.append(Page("/names/frame", "<!doctype html><iframe src='" + target("framed") +
                                           "'></iframe>"));
    return routes;
  }

  std::string PageUrl(const std::string& scheme, const std::string& path) {
    return scheme == "https" ? standIn_->Url(path)
                             : "http://127.0.0.1:" + std::to_string(httpPages_->port()) + path;
  }

  void SetUp() override {
    if (!notRecorded_->empty()) GTEST_SKIP() << *notRecorded_;
    WindowTest::SetUp();
    settings_ = std::make_unique<ScopedSettings>([](platform::Settings& s) { standIn_->Apply(s); });
    ASSERT_TRUE(ViewLooksUpControlName()) << "no look-up of a web view is heard";
    namesBefore_ = recorder_->Names().size();
  }
  void TearDown() override {
    if (!notRecorded_->empty()) return;
    WindowTest::TearDown();
    settings_.reset();
  }

  GtkWebViewDelegate* View(ViewRecord* record, bool signIn) {
    return MakeView(false, record, "", "", signIn ? standIn_->interceptOrigin() : "");
  }

  // A plain view loads a name nobody asked for yet: true once the resolver has heard it. What a
  // case before made WebKit ask for has been asked for by then.
  bool ViewLooksUpControlName() {
    const std::string name = recorder_->ControlName();
    ViewRecord record;
    GtkWebViewDelegate* view = View(&record, false);
    const bool heard = view->setUrl("http://" + name + "/") && SpinUntil([&] {
      const std::vector<std::string> names = recorder_->Names();
      return std::find(names.begin(), names.end(), name) != names.end();
    });
    views_.erase(std::find_if(views_.begin(), views_.end(),
                              [view](const auto& made) { return made.get() == view; }));
    return heard;
  }

  void ExpectNoReservedNameLookedUp() {
    ASSERT_TRUE(ViewLooksUpControlName()) << "no look-up of a web view is heard";
    // Each check looks at the names asked for since the one before.
    std::vector<std::string> names = recorder_->Names();
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(namesBefore_));
    namesBefore_ += names.size();
    EXPECT_EQ(std::vector<std::string>{}, ReservedNames(names))
        << "the names looked up: " << ::testing::PrintToString(names);
  }

  // In a sign-in view and in a plain one, the address fails at once as a name that cannot be
  // resolved, and WebKit is never given it.
  void ExpectRefusedBeforeWebKitSeesIt(const std::string& address) {
    for (const bool signIn : {true, false}) {
      SCOPED_TRACE(address + (signIn ? " (sign-in view)" : " (plain view)"));
      ViewRecord record;
      GtkWebViewDelegate* view = View(&record, signIn);
      ASSERT_TRUE(view->setUrl(address));
      ASSERT_TRUE(SpinUntil([&] { return !record.errors.empty(); }));
      SpinFor(200);
      EXPECT_EQ((Errors{{1, address, -1004}}), record.errors);
      EXPECT_TRUE(record.completed.empty());
      EXPECT_EQ(nullptr, webkit_web_view_get_uri(static_cast<WebKitWebView*>(view->getWebView())));
      views_.clear();
    }
  }

  // A person's click at the middle of the element.
  void Click(GtkWebViewDelegate* view, const std::string& selector) {
    const std::string centre =
        Run(view, "(() => { const r = document.querySelector('" + selector +
                      "').getBoundingClientRect(); return [Math.round(r.left + r.width / 2), "
                      "Math.round(r.top + r.height / 2)]; })()");
    Json::Value point;
    ASSERT_TRUE(Json::Reader().parse(centre, point) && point.isArray() && point.size() == 2)
        << centre;
    GtkWidget* widget = GTK_WIDGET(view->getWebView());
    int x = 0, y = 0, originX = 0, originY = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(widget, window_, point[0].asInt(),
                                                 point[1].asInt(), &x, &y));
    gdk_window_get_origin(gtk_widget_get_window(window_), &originX, &originY);
    ASSERT_EQ(0, RunProgram("/usr/bin/xdotool",
                            {"mousemove", "--sync", std::to_string(originX + x),
                             std::to_string(originY + y), "click", "1"})
                     .status);
    RunProgram("/usr/bin/xdotool", {"mousemove", "0", "0"});
  }

  static ResolverRecorder* recorder_;
  static std::string* notRecorded_;
  static TempDir* folder_;
  static SignInStandIn* standIn_;
  static ServiceProcess* httpPages_;
  std::unique_ptr<ScopedSettings> settings_;
  size_t namesBefore_ = 0;  // the names asked for before the last check
};

ResolverRecorder* ViewNamesTest::recorder_ = nullptr;
std::string* ViewNamesTest::notRecorded_ = nullptr;
TempDir* ViewNamesTest::folder_ = nullptr;
SignInStandIn* ViewNamesTest::standIn_ = nullptr;
ServiceProcess* ViewNamesTest::httpPages_ = nullptr;

// However the address is written, WebKit reads the host under "invalid" in it: the view fails
// the load as a name that cannot be resolved, and WebKit is never given it.
TEST_F(ViewNamesTest, AddressOnAReservedHostAsWebKitReadsItFailsWithoutALookUp) {
  const std::vector<std::string> addresses = {
      "HTTPS://upper.invalid/", "Http://mixed.invalid/",
      "http:\\\\backslashes.invalid\\p", "https:/\\slash-backslash.invalid/p",
      "https:\\/backslash-slash.invalid/p", "https:no-slashes.invalid/p",
      "https:////many-slashes.invalid/p", " https://space-before.invalid/",
      "ht\ttps://tab-in-scheme.invalid/", "https://new\nline.invalid/",
      "https://escaped%2Einvalid/", "https://%65scaped-letter.inv%61lid/",
      "https://ideographic-stop\xE3\x80\x82invalid/", "https://a@b@user-parts.invalid/",
      "https:\\\\user@backslash-user.invalid\\p"};
  for (const std::string& address : addresses) ExpectRefusedBeforeWebKitSeesIt(address);
  ExpectNoReservedNameLookedUp();
}

// With the proxy under "invalid", every web address needs its name, whatever the case of its
// scheme: a sign-in page whose own address says "HTTPS" fails at once, as the others do.
TEST_F(ViewNamesTest, WebAddressWithTheProxyOnAReservedHostFailsWithoutALookUp) {
  settings_->Change([](platform::Settings& s) {
    s.proxy.kind = "http";
    s.proxy.host = "proxy.velmora-services.invalid";
    s.proxy.port = 3128;
  });
  std::string page = standIn_->Url("/signin/type3?redirect_uri=HTTPS://127.0.0.1/back");
  page.replace(0, 5, "HTTPS");
  const std::string http = PageUrl("http", "/names/clicks");
  for (const std::string& address : {page, "HTTP" + http.substr(4), "hTtP" + http.substr(4)})
    ExpectRefusedBeforeWebKitSeesIt(address);
  // The control goes without the proxy.
  settings_->Change([](platform::Settings& s) { s.proxy = platform::ProxySettings(); });
  ExpectNoReservedNameLookedUp();
}

// A person's click on a link, on a button whose script leads away and on a form's submit button,
// to a host under "invalid", on an https page and on an http one: the navigation fails as a name
// that cannot be resolved, and WebKit does not look the name up ahead of the view's refusal.
TEST_F(ViewNamesTest, ClickLeadingToAReservedHostFailsWithoutALookUp) {
  for (const std::string scheme : {"https", "http"}) {
    for (const std::string element : {"link", "button", "submit"}) {
      for (const bool signIn : {true, false}) {
        SCOPED_TRACE(scheme + " page's " + element + (signIn ? " in a sign-in view" : " in a plain view"));
        const std::string page = PageUrl(scheme, "/names/clicks");
        const std::string target =
            scheme + "://clicked-" + element + "-from-" + scheme + ".invalid/landing";
        ViewRecord record;
        GtkWebViewDelegate* view = View(&record, signIn);
        ASSERT_TRUE(view->setUrl(page));
        ASSERT_TRUE(SpinUntil([&] { return !record.completed.empty() || !record.errors.empty(); }));
        ASSERT_EQ(std::vector<std::string>{page}, record.completed);
        ASSERT_NO_FATAL_FAILURE(Click(view, "#" + element));
        ASSERT_TRUE(SpinUntil([&] { return !record.errors.empty(); }));
        SpinFor(200);
        EXPECT_EQ((Errors{{1, target, -1004}}), record.errors);
        EXPECT_EQ(std::vector<std::string>{page}, record.completed);
        views_.clear();
        ExpectNoReservedNameLookedUp();
      }
    }
  }
}

// Hints at hosts under "invalid" (a name to resolve, a server to connect to, a resource to fetch
// early) and links nobody clicks lead to no look-up.
TEST_F(ViewNamesTest, PageHintingAtAReservedHostLooksItNotUp) {
  for (const std::string scheme : {"https", "http"}) {
    for (const bool signIn : {true, false}) {
      SCOPED_TRACE(scheme + (signIn ? " page in a sign-in view" : " page in a plain view"));
      const std::string page = PageUrl(scheme, "/names/hints");
      ViewRecord record;
      GtkWebViewDelegate* view = View(&record, signIn);
      ASSERT_TRUE(view->setUrl(page));
      ASSERT_TRUE(SpinUntil([&] { return !record.completed.empty() || !record.errors.empty(); }));
      EXPECT_EQ(std::vector<std::string>{page}, record.completed);
      EXPECT_TRUE(record.errors.empty());
      ExpectNoReservedNameLookedUp();
      views_.clear();
    }
  }
}

// The ways a page leads elsewhere by itself: each fails as a name that cannot be resolved, once.
TEST_F(ViewNamesTest, PageLeadingToAReservedHostFailsWithoutALookUp) {
  for (const std::string scheme : {"https", "http"}) {
    for (const auto& [way, path] : std::vector<std::pair<std::string, std::string>>{
             {"redirected", "/names/redirect"},
             {"refreshed", "/names/refresh"},
             {"scripted", "/names/script"},
             {"submitted", "/names/form"},
             {"framed", "/names/frame"}}) {
      for (const bool signIn : {true, false}) {
        SCOPED_TRACE(scheme + " page " + way + (signIn ? " in a sign-in view" : " in a plain view"));
        const std::string page = PageUrl(scheme, path);
        const std::string target = scheme + "://" + way + "-from-" + scheme + ".invalid/landing";
        ViewRecord record;
        GtkWebViewDelegate* view = View(&record, signIn);
        ASSERT_TRUE(view->setUrl(page));
        ASSERT_TRUE(SpinUntil([&] { return !record.errors.empty(); }));
        SpinFor(300);
        EXPECT_EQ((Errors{{1, target, -1004}}), record.errors);
        EXPECT_TRUE(record.warnings.empty());
        views_.clear();
      }
    }
  }
  ExpectNoReservedNameLookedUp();
}

}  // namespace
}  // namespace velmora_test
