// The web views on WebKitGTK under the tests' own X server: the page's bridge, what a view may
// load, where new windows go and how load failures reach the view's owner.
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <webkit2/webkit2.h>

#include <list>
#include <map>

#include "LogCallback.h"
#include "LogCapture.h"
#include "Logger.h"
#include "LoggerRegistry.h"
#include "ServiceProcess.h"
#include "TestPki.h"
#include "WindowFixture.h"

namespace velmora_test {
namespace {

std::string ServicesPath() { return VELMORA_SERVICES_PATH; }

// A port nothing listens on.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The record is a member rather than a local of EchoView, because the view keeps reporting into it
// long after that helper has returned to the test.
class BridgeTest : public WindowTest {
 protected:
  // The echo page in a bridge view, ready.
  GtkWebViewDelegate* EchoView() {
    // The first argument asks for the message bridge; a view made with false has no JSObject at
    // all, which ViewWithoutMessageCallbackHasNoBridge checks.
    GtkWebViewDelegate* view = MakeView(true, &record_);
    EXPECT_TRUE(view->setUrl(WritePage("page", "index.html", kEchoPage)));
    // The page announces itself through its own bridge, so the first message shows both that its
    // script ran and that messages reach the owner. Sending to the page before that point could be
    // too early.
    EXPECT_TRUE(SpinUntil([&] { return !record_.messages.empty(); }));
    // EXPECT does not leave the function, so after a timeout the record may still be empty here
    // and index 0 must not be read.
    EXPECT_EQ("ready", record_.messages.empty() ? "" : record_.messages[0].first);
    // Dropping "ready" lets the tests count from index 0: the first message they find there was
    // sent after the page was up.
    record_.messages.clear();
    return view;
  }
  ViewRecord record_;
};

// Each text travels twice, once alone as the message and once with "|data" behind it, so both
// arguments of the bridge are checked in both directions.
TEST_F(BridgeTest, TextReachesThePageAndComesBackUnchanged) {
  GtkWebViewDelegate* view = EchoView();
  // Each text holds something that gets damaged if it is pasted into script source without care:
  // quotes, line breaks, a closing script tag, template literal signs, UTF-8 of two to four bytes,
  // and backslashes that look like an escape. The empty text must still arrive as a message of its
  // own.
  const std::string texts[] = {
      "say \"hi\" and 'bye'",
      "first line\nsecond line\r\nthird",
      "</script><script>JSObject.messageFromHtml('injected','')</script>",
      "${document.title}`+`",
      "Gr\xc3\xbc\xc3\x9f" "e \xe2\x80\x93 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\x89",
      "back\\slash \\u0041 \\",
      "",
  };
  for (const std::string& text : texts) view->sendMessageToView(text, text + "|data");
  ASSERT_TRUE(SpinUntil([&] { return record_.messages.size() >= std::size(texts); }));
  SpinFor(200);  // an injected script would add a message of its own
  // The wait above is satisfied by seven messages or more; only this exact count notices an
  // eighth.
  ASSERT_EQ(std::size(texts), record_.messages.size());
  for (size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(texts[i], record_.messages[i].first) << i;
    EXPECT_EQ(texts[i] + "|data", record_.messages[i].second) << i;
  }
}

// Nothing waits between the sends, so the messages queue up behind each other. Each carries its
// own number as data, so a lost or swapped one shows at its index: record 57 must hold "57".
TEST_F(BridgeTest, TwoHundredMessagesArriveInOrder) {
  GtkWebViewDelegate* view = EchoView();
  for (int i = 0; i < 200; ++i) view->sendMessageToView("n", std::to_string(i));
  ASSERT_TRUE(SpinUntil([&] { return record_.messages.size() >= 200; }));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(std::to_string(i), record_.messages[i].second);
}

// A page whose web process ended is loaded again, and says so through its bridge.
TEST_F(BridgeTest, PageComesBackWhenItsWebProcessEnds) {
  GtkWebViewDelegate* view = EchoView();
  webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view->getWebView()));
  // EchoView left the record empty, so the message awaited here can only be the "ready" of the
  // page after its reload.
  ASSERT_TRUE(SpinUntil([&] { return !record_.messages.empty(); }));
  EXPECT_EQ("ready", record_.messages[0].first);
  // A full round trip shows that the bridge works both ways in the new web process, not just that
  // the page started there.
  view->sendMessageToView("again", "1");
  ASSERT_TRUE(SpinUntil([&] { return record_.messages.size() >= 2; }));
  EXPECT_EQ("again", record_.messages[1].first);
}

TEST_F(BridgeTest, PageLogTextIsLoggedLiterally) {
  GtkWebViewDelegate* view = EchoView();
  CapturingTarget capture("window-test-log");
  quenta::Logger logger("window-test-log");
  // The target and the logger have to be in place before the page's script runs, or its log line
  // would go elsewhere.
  ASSERT_TRUE(quenta::AddLogTarget(quenta::GetLoggerRegistry(), &capture));
  quenta::SetProgramLogger(&logger);
  // The percent signs would be read as conversions if the page's text ever became a format string.
  // Of the three messages, the first has a number where a text belongs and the second lacks its
  // data. "done" goes last, so once it arrives the earlier calls have had their turn.
  Run(view, "JSObject.logInfo('%s%n %d'); JSObject.messageFromHtml(42, 'x');"
            "JSObject.messageFromHtml('only one'); JSObject.messageFromHtml('done', '')");
  ASSERT_TRUE(SpinUntil([&] { return !record_.messages.empty(); }));
  // Calls without two texts never reach the owner.
  EXPECT_EQ(1u, record_.messages.size());
  EXPECT_EQ("done", record_.messages[0].first);
  // The logger and the target live on this function's stack, while the program logger and the
  // registry outlive it, so both are taken out again before the test returns.
  quenta::SetProgramLogger(nullptr);
  quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &capture);
  EXPECT_TRUE(capture.Logged(30, "%s%n %d"));
}

TEST_F(BridgeTest, ViewWithoutMessageCallbackHasNoBridge) {
  ViewRecord plain;
  GtkWebViewDelegate* view = MakeView(false, &plain);
  ASSERT_TRUE(view->setUrl(WritePage("plain", "index.html", "<!doctype html><p>plain</p>")));
  // Without a bridge the page cannot report "ready", so the completed load is the signal to go on.
  ASSERT_TRUE(SpinUntil([&] { return !plain.completed.empty(); }));
  // Run returns a string result with its quotes, hence the escaped ones in the expected text. The
  // chain of && yields undefined as soon as one step is missing, where a plain property access
  // would throw.
  EXPECT_EQ("\"undefined undefined\"",
            Run(view, "typeof window.JSObject + ' ' + typeof (window.webkit && "
                      "window.webkit.messageHandlers && window.webkit.messageHandlers."
                      + std::string(GtkWebViewDelegate::bridgeHandlerName()) + ")"));
}

// The page sees only the files of its own folder and stays on its page.
TEST_F(BridgeTest, PageLoadsNothingButItsOwnFolder) {
  ServiceProcess server;
  const std::string script = dir_.path() + "/script.json";
  const std::string records = dir_.path() + "/records.jsonl";
  ASSERT_TRUE(WriteFile(script, "{\"routes\": [{\"path\": \"/remote.png\", \"body\": \"x\"}]}"));
  std::string error;
  ASSERT_TRUE(server.Start(ServicesPath(),
                           {"--script", script, "--record", records, "--exit-on-stdin-eof"}, &error))
      << error;
  // A 1x1 GIF beside the page, and one in another folder.
  const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01"
                        "\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;", 43);
  MakeFolders(dir_.path() + "/page");
  ASSERT_TRUE(WriteFile(dir_.path() + "/page/own.gif", gif));
  MakeFolders(dir_.path() + "/other");
  ASSERT_TRUE(WriteFile(dir_.path() + "/other/foreign.gif", gif));
  // A page beside the installer page: the filter would let it load, the view must not go there.
  const std::string other = WritePage("page", "other.html", kEchoPage);
  const std::string remote = "http://127.0.0.1:" + std::to_string(server.port()) + "/remote.png";
  // The page tries each way out by itself: an image beside it, one in another folder, one from a
  // server, and window.open. Each attempt reports under its own name, because image loads finish
  // in no fixed order.
  const std::string page = WritePage(
      "page", "index.html",
      "<!doctype html><body><script>"
      "function probe(name, src) { const i = new Image();"
      "  i.onload = () => JSObject.messageFromHtml(name, 'loaded');"
      "  i.onerror = () => JSObject.messageFromHtml(name, 'refused'); i.src = src; }"
      "probe('own', 'own.gif'); probe('foreign', 'file://" + dir_.path() + "/other/foreign.gif');"
      "probe('remote', '" + remote + "');"
      "JSObject.messageFromHtml('open', String(window.open('" + other + "') === null));"
      "</script></body>");
  GtkWebViewDelegate* view = MakeView(true, &record_);
  ASSERT_TRUE(view->setUrl(page));
  ASSERT_TRUE(SpinUntil([&] { return record_.messages.size() >= 4; }));
  // Keyed by name, so the checks below do not depend on which probe answered first. A probe that
  // never answered would read as an empty text and fail its check.
  std::map<std::string, std::string> seen(record_.messages.begin(), record_.messages.end());
  EXPECT_EQ("loaded", seen["own"]);
  EXPECT_EQ("refused", seen["foreign"]);
  EXPECT_EQ("refused", seen["remote"]);
  // null is what window.open gives a page when no window was made for it.
  EXPECT_EQ("true", seen["open"]);

  // Leaving the page is refused: the view keeps it and its owner hears of a cancelled load.
  record_.messages.clear();
  Run(view, "location.href = '" + other + "'; 1");
  // A load that must not happen gives no signal to wait for, so the test allows a fixed time and
  // then looks at what the view shows.
  SpinFor(1500);
  EXPECT_EQ(page, static_cast<const char*>(webkit_web_view_get_uri(
                      WEBKIT_WEB_VIEW(view->getWebView()))));
  // The other page is an echo page too and would announce itself with "ready" if it had been
  // loaded.
  for (const auto& message : record_.messages) EXPECT_NE("ready", message.first);
  EXPECT_TRUE(record_.errors.empty());
  server.Stop();
  // The route answers with "x", which is no image, so "refused" alone would also appear if the
  // request had gone out. The empty record is what shows that none was sent.
  EXPECT_TRUE(ReadRecords(records).empty());
}

// A web link for a new window goes to the user's browser; other addresses go nowhere.
TEST_F(BridgeTest, NewWindowLinksGoToTheBrowserOnlyForWebAddresses) {
  std::string records = dir_.path();
  if (geteuid() == 0) {
    // A root process opens as the console user, who records into its own home.
    ASSERT_NE(nullptr, getpwnam(ConsoleUserName().c_str())) << "needs the test console user";
    records = TempRoot() + "/Users/" + ConsoleUserName();
  }
  // The process id keeps runs apart where the folder is a lasting home and not the test's own. As
  // the opener appends, a leftover file of the same name has to go first.
  const std::string record = records + "/opened-" + std::to_string(getpid());
  unlink(record.c_str());
  const std::string opener = dir_.path() + "/opener";
  // The brackets show exactly where the address begins and ends, and appending gives each call a
  // line of its own, so a second opening cannot hide behind the first.
  ASSERT_TRUE(WriteFile(opener, "#!/bin/sh\necho \"[$1]\" >> '" + record + "'\n", 0755));
  ScopedSettings settings([&](platform::Settings& s) { s.tools["opener"] = opener; });

  const std::string page = WritePage(
      "page", "index.html",
      "<!doctype html><body>"
      "<a id='web' target='_blank' href='https://example.com/help?a=1'>web</a>"
      "<a id='file' target='_blank' href='file:///etc/passwd'>file</a>"
      "<a id='script' target='_blank' href='javascript:JSObject.messageFromHtml(\"ran\",\"\")'>js</a>"
      "<script>JSObject.messageFromHtml('ready', '')</script></body>");
  GtkWebViewDelegate* view = MakeView(true, &record_);
  ASSERT_TRUE(view->setUrl(page));
  ASSERT_TRUE(SpinUntil([&] { return !record_.messages.empty(); }));
  // "web" is clicked last: its record is what the test waits for, and by then the two links that
  // must go nowhere have been clicked as well.
  for (const char* id : {"file", "script", "web"})
    Run(view, std::string("document.getElementById('") + id + "').click(); 1");
  ASSERT_TRUE(SpinUntil([&] { return Exists(record); }));
  // Leaves time for an unwanted second opening to add its line before the file is compared as a
  // whole.
  SpinFor(500);
  EXPECT_EQ("[https://example.com/help?a=1]\n", ReadFile(record));
  EXPECT_EQ(1u, record_.messages.size());  // the javascript: link never ran
  // The links ask for new windows, so the view itself must still show the page it started with.
  EXPECT_EQ(page, static_cast<const char*>(webkit_web_view_get_uri(
                      WEBKIT_WEB_VIEW(view->getWebView()))));
  unlink(record.c_str());
}

// How each kind of failure reaches the owner of a view that shows web pages.
class LoadEventsTest : public WindowTest {
 protected:
  // The name keeps the script files of several servers in one test apart, and extra carries what
  // differs between them, such as a certificate. ASSERT only works in a function returning void,
  // so the server is filled in through a reference.
  void Serve(ServiceProcess& server, const std::string& name,
             const std::vector<std::string>& extra) {
    const std::string script = dir_.path() + "/" + name + ".json";
    ASSERT_TRUE(WriteFile(
        script,
        "{\"routes\": ["
        "{\"path\": \"/page\", \"contentType\": \"text/html\", \"body\": \"<p>page</p>\"},"
        "{\"path\": \"/denied\", \"status\": 401, \"contentType\": \"text/html\", \"body\": \"no\"},"
        "{\"path\": \"/image\", \"status\": 401, \"body\": \"no\"},"
        "{\"path\": \"/withimage\", \"contentType\": \"text/html\","
        " \"body\": \"<img src='/image'><p>page</p>\"}]}"));
    std::vector<std::string> arguments = {"--script", script, "--exit-on-stdin-eof"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::string error;
    ASSERT_TRUE(server.Start(ServicesPath(), arguments, &error)) << error;
  }
};

// Each case has its own view and record, so events cannot mix. It first waits for the one kind of
// event it expects, then gives others time to turn up before counting.
TEST_F(LoadEventsTest, FailuresAreClassifiedByOneTable) {
  const TestPki& pki = TlsPki();
  ServiceProcess plain, trusted, foreign;
  Serve(plain, "plain", {});
  Serve(trusted, "trusted", {"--cert", pki.Get("server").certPath, "--key", pki.Get("server").keyPath});
  Serve(foreign, "foreign", {"--cert", pki.Get("foreign").certPath, "--key", pki.Get("foreign").keyPath});
  // With the test CA in the settings, the "server" certificate leads to a loaded page and the
  // "foreign" one to -1202, though both servers offer the same routes.
  ScopedSettings settings([&](platform::Settings& s) { s.caFile = pki.Get("ca").certPath; });
  auto http = [&](const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(plain.port()) + path;
  };

  // A warning means that the page itself loaded while something it uses did not.
  enum Kind { kComplete, kError, kWarning };
  // type and code are the values the owner is told. A completed page reports neither, so its case
  // leaves them at 0.
  struct Case {
    std::string url;
    Kind kind;
    int type;
    int code;
    std::string failing;  // for a warning: the resource that failed
  };
  // A refused connection is type 1 with -1004. An HTTP status keeps its number under type 2, and a
  // rejected certificate is type 2 with -1202. The same 401 is an error for the page itself but a
  // warning for an image inside it, which names both page and image.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", kError, 1, -1004, ""},
      {http("/denied"), kError, 2, 401, ""},
      {http("/withimage"), kWarning, 2, 401, http("/image")},
      {"https://127.0.0.1:" + std::to_string(foreign.port()) + "/page", kError, 2, -1202, ""},
      {"https://127.0.0.1:" + std::to_string(trusted.port()) + "/page", kComplete, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ViewRecord record;
    GtkWebViewDelegate* view = MakeView(false, &record);
    ASSERT_TRUE(view->setUrl(c.url));
    ASSERT_TRUE(SpinUntil([&] {
      return c.kind == kComplete ? !record.completed.empty()
                                 : c.kind == kError ? !record.errors.empty() : !record.warnings.empty();
    }));
    // The expected event is in, but a contradicting or repeated one may follow; the counts below
    // are only worth something after this pause.
    SpinFor(300);
    if (c.kind == kComplete) {
      EXPECT_TRUE(record.errors.empty());
      EXPECT_TRUE(record.warnings.empty());
      EXPECT_EQ("\"page\"", Run(view, "document.body.textContent"));
    } else if (c.kind == kError) {
      ASSERT_EQ(1u, record.errors.size());
      EXPECT_EQ(std::make_tuple(c.type, c.url, c.code), record.errors[0]);
    } else {
      EXPECT_TRUE(record.errors.empty());
      ASSERT_EQ(1u, record.warnings.size());
      EXPECT_EQ(std::make_tuple(c.type, c.url, c.failing, c.code), record.warnings[0]);
    }
  }
}

// The header of a recorded request, whatever its case; null when it was not sent.
const Json::Value* RecordedHeader(const Json::Value& record, const std::string& name) {
  // A direct lookup would be case sensitive, so the names are compared one by one. The result
  // points into record and is good only as long as record is.
  for (const std::string& key : record["headers"].getMemberNames())
    if (g_ascii_strcasecmp(key.c_str(), name.c_str()) == 0) return &record["headers"][key];
  return nullptr;
}

// Behind a proxy the view answers the proxy's challenge, and only the proxy's, with the stored
// credentials: nothing before the challenge, nothing for a server.
TEST_F(LoadEventsTest, OnlyTheProxysChallengeGetsTheCredentials) {
  ServiceProcess proxy;
  const std::string script = dir_.path() + "/proxy.json";
  const std::string records = dir_.path() + "/proxy-records.jsonl";
  // One process plays both parts: it demands its own user and password as the proxy, and its
  // /server route answers 401 with a Basic challenge in the name of a server.
  ASSERT_TRUE(WriteFile(
      script,
      "{\"proxy\": {\"user\": \"proxy-user\", \"password\": \"proxy-pass\"}, \"routes\": ["
      "{\"path\": \"/page\", \"contentType\": \"text/html\", \"body\": \"<p>page</p>\"},"
      "{\"path\": \"/server\", \"status\": 401, \"headers\": {\"WWW-Authenticate\": "
      "\"Basic realm=\\\"server\\\"\"}, \"body\": \"no\"}]}"));
  std::string error;
  ASSERT_TRUE(proxy.Start(ServicesPath(),
                          {"--script", script, "--record", records, "--exit-on-stdin-eof"}, &error))
      << error;
  const int port = proxy.port();
  ScopedSettings settings([port](platform::Settings& s) {
    s.proxy.host = "127.0.0.1";
    s.proxy.port = port;
    s.proxy.kind = "http";
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  ViewRecord record;
  GtkWebViewDelegate* view = MakeView(false, &record, "proxy-user", "proxy-pass");

  ASSERT_TRUE(view->setUrl(base + "/page"));
  // Waiting for either outcome lets a failed load show at the next check at once, instead of as a
  // timeout.
  ASSERT_TRUE(SpinUntil([&] { return !record.completed.empty() || !record.errors.empty(); }));
  EXPECT_TRUE(record.errors.empty());
  EXPECT_EQ("\"page\"", Run(view, "document.body.textContent"));
  ASSERT_TRUE(view->setUrl(base + "/server"));
  ASSERT_TRUE(SpinUntil([&] { return !record.errors.empty(); }));
  // The view holds credentials but must not offer them here, so the server's 401 reaches the owner
  // as it came.
  EXPECT_EQ(std::make_tuple(2, base + "/server", 401), record.errors[0]);
  proxy.Stop();

  const std::vector<Json::Value> requests = ReadRecords(records);
  // Three is the least possible: /page without credentials, /page again after the challenge, and
  // /server.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ("/page", requests[0]["path"].asString());
  EXPECT_EQ(nullptr, RecordedHeader(requests[0], "Proxy-Authorization"));  // challenged first
  EXPECT_EQ("/page", requests[1]["path"].asString());
  ASSERT_NE(nullptr, RecordedHeader(requests[1], "Proxy-Authorization"));
  EXPECT_EQ("Basic cHJveHktdXNlcjpwcm94eS1wYXNz",
            RecordedHeader(requests[1], "Proxy-Authorization")->asString());
  // Proxy-Authorization speaks to the proxy and Authorization to the server. A request for /server
  // may carry the first, but never the second.
  for (const Json::Value& request : requests) {
    if (request["path"].asString() != "/server") continue;
    EXPECT_EQ(nullptr, RecordedHeader(request, "Authorization"));
  }
}

// Whether a web view placed in the fixture's layout is still loading.
bool AnyViewLoading(GtkWidget* layout) {
  // GTK returns a new list that the caller must free, while the widgets in it stay the
  // container's. The layout may hold other widgets, so each child is checked before the cast.
  GList* children = gtk_container_get_children(GTK_CONTAINER(layout));
  bool loading = false;
  for (GList* child = children; child != nullptr; child = child->next) {
    if (WEBKIT_IS_WEB_VIEW(child->data))
      loading = loading || webkit_web_view_is_loading(WEBKIT_WEB_VIEW(child->data));
  }
  g_list_free(children);
  return loading;
}

// A proxy that refuses the credentials answers the page with its 407, for a page it serves as
// for the tunnel to a TLS server: that is the page's error (the installer shows its proxy
// alert), never a loaded page.
TEST_F(LoadEventsTest, AProxyThatRefusesTheCredentialsIsAnErrorNotALoadedPage) {
  const TestPki& pki = TlsPki();
  ServiceProcess proxy, secure;
  const std::string script = dir_.path() + "/proxy.json";
  ASSERT_TRUE(WriteFile(
      script,
      "{\"proxy\": {\"user\": \"proxy-user\", \"password\": \"proxy-pass\"}, \"routes\": ["
      "{\"path\": \"/page\", \"contentType\": \"text/html\", \"body\": \"<p>page</p>\"}]}"));
  std::string error;
  ASSERT_TRUE(proxy.Start(ServicesPath(), {"--script", script, "--exit-on-stdin-eof"}, &error))
      << error;
  // This page is reached through a tunnel that the proxy has to grant first, so the proxy's
  // refusal comes before the TLS server is ever spoken to.
  Serve(secure, "secure", {"--cert", pki.Get("server").certPath, "--key", pki.Get("server").keyPath});
  const int port = proxy.port();
  // Trusting the test CA keeps a certificate failure from taking the place of the expected 407 on
  // the https page.
  ScopedSettings settings([&](platform::Settings& s) {
    s.proxy.host = "127.0.0.1";
    s.proxy.port = port;
    s.proxy.kind = "http";
    s.caFile = pki.Get("ca").certPath;
  });
  std::list<ViewRecord> records;  // each lives as long as its view
  for (const std::string& page :
       {"http://127.0.0.1:" + std::to_string(port) + "/page",
        "https://127.0.0.1:" + std::to_string(secure.port()) + "/page"}) {
    SCOPED_TRACE(page);
    // A std::list does not move its elements when it grows, so the address given to the first view
    // stays good when the second record is added.
    records.emplace_back();
    ViewRecord& record = records.back();
    GtkWebViewDelegate* view = MakeView(false, &record, "proxy-user", "not-the-password");

    ASSERT_TRUE(view->setUrl(page));
    ASSERT_TRUE(SpinUntil([&] { return !record.completed.empty() || !record.errors.empty(); }));
    ASSERT_FALSE(record.errors.empty()) << (record.completed.empty() ? "" : record.completed[0]);
    // The refused page and the refused tunnel must look the same to the owner: type 2, the page's
    // address and 407.
    EXPECT_EQ(std::make_tuple(2, page, 407), record.errors[0]);
    // Once the view has finished loading, nothing has called the page loaded.
    ASSERT_TRUE(SpinUntil([&] { return !AnyViewLoading(layout_); }));
    EXPECT_TRUE(record.completed.empty());
  }
}

}  // namespace
}  // namespace velmora_test

