#pragma once

// The installer as a person meets it: the built Install on a bundle copy, run as the console user
// under the tests' own X server with the automation hook. What the person does are real X events
// (xdotool, and wm_close for the window manager's close button) at places read from the page;
// what the person sees is read from the page once it reported a screen and drew it, and from
// screenshots of the whole X screen kept in UI_SCREENSHOTS_DIR, in a folder per road.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "AnalyticsStandIn.h"
#include "CdnStandIn.h"
#include "PageDriver.h"
#include "RoadRecords.h"
#include "ServiceProcess.h"
#include "SignInStandIn.h"
#include "TestHelpers.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "XvfbDisplay.h"

// A /tmp of each road's own: the installer's run folders, the log collection's working folder and
// the X server's socket stay the road's, and go with it.
VELMORA_TEST_PRIVATE_TMP();

namespace velmora_test {

// What the page shows: the screen, and the dialog over it ("" when none).
struct PageState {
  std::string screen;
  std::string dialog;
};

inline std::ostream& operator<<(std::ostream& out, const PageState& state) {
  return out << "screen \"" << state.screen << "\" dialog \"" << state.dialog << "\"";
}

// The line the page writes into the installer's log when the quitting screen shows.
constexpr const char* kQuittingRecord = "person: the quitting screen shows";

// Watches the body's screen and dialog names; when the quitting screen shows with no dialog
// over it, writes the record through the page's bridge, at the information level, once.
inline std::string QuittingRecorder() {
  return R"JS((function () {
  if (window.__personQuittingRecorder) return 0;
  window.__personQuittingRecorder = true;
  var body = document.body;
  var observer = new MutationObserver(function () {
    if (body.dataset.screen !== 'quitting' || body.dataset.dialog) return;
    observer.disconnect();
    window.JSObject.logInfo()JS" + Json::valueToQuotedString(kQuittingRecord) + R"JS();
  });
  observer.observe(body, {attributes: true, attributeFilter: ['data-screen', 'data-dialog']});
  return 0;
})())JS";
}

// The page's look as a person meets it, checked on every visible element that holds text of its
// own: size, contrast against what is really behind it, no untranslated key, nothing cut or
// running out of the window. Also: the screen and dialog, the focused element, the primary
// control's centre (for the screenshot check) and the texts of visible controls.
constexpr const char* kInspectScript = R"JS((function () {
  function rgba(text) {
    var m = /rgba?\(([^)]*)\)/.exec(text || '');
    if (!m) return null;
    var p = m[1].split(/[\s,\/]+/).filter(function (s) { return s.length; }).map(parseFloat);
    return {r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1};
  }
  function over(top, bottom) {
    var a = top.a;
    return {r: top.r * a + bottom.r * (1 - a), g: top.g * a + bottom.g * (1 - a),
            b: top.b * a + bottom.b * (1 - a), a: 1};
  }
  function behind(el) {
    var layers = [];
    for (var e = el; e; e = e.parentElement) {
      var c = rgba(getComputedStyle(e).backgroundColor);
      if (c && c.a > 0) { layers.push(c); if (c.a >= 1) break; }
    }
    var base = {r: 255, g: 255, b: 255, a: 1};
    for (var i = layers.length - 1; i >= 0; --i) base = over(layers[i], base);
    return base;
  }
  function luminance(c) {
    function channel(v) { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); }
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
  }
  function contrast(a, b) {
    var x = luminance(a), y = luminance(b);
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  }
  function visible(el) {
    if (!el.getClientRects().length) return false;
    for (var e = el; e; e = e.parentElement) {
      var s = getComputedStyle(e);
      if (s.display === 'none' || s.visibility === 'hidden' || parseFloat(s.opacity) === 0) return false;
    }
    var r = el.getBoundingClientRect();
    return r.width > 2 && r.height > 2;
  }
  function ownText(el) {
    var t = '';
    for (var n = el.firstChild; n; n = n.nextSibling) if (n.nodeType === 3) t += n.nodeValue;
    return t.trim();
  }
  function name(el) {
    if (!el || el === document.body) return 'body';
    var text = (el.textContent || '').trim().slice(0, 40);
    return el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
        (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '') +
        (text ? ' "' + text + '"' : '');
  }
  var W = window.innerWidth, H = window.innerHeight, problems = [], texts = 0;
  var all = document.body.querySelectorAll('*');
  for (var i = 0; i < all.length; ++i) {
    var el = all[i];
    if (el.tagName === 'SCRIPT' || el.tagName === 'STYLE') continue;
    var text = ownText(el);
    if (!text || !visible(el)) continue;
    ++texts;
    var s = getComputedStyle(el), label = name(el);
    if (parseFloat(s.fontSize) < 14) problems.push(label + ': font-size ' + s.fontSize);
    var bg = behind(el), fg = rgba(s.color);
    if (fg && fg.a < 1) fg = over(fg, bg);
    var ratio = fg ? contrast(fg, bg) : 0;
    if (ratio < 4.5) problems.push(label + ': contrast ' + ratio.toFixed(2) + ' (' + s.color +
        ' on rgb(' + Math.round(bg.r) + ', ' + Math.round(bg.g) + ', ' + Math.round(bg.b) + '))');
    if (/\bvli\.[A-Za-z]/.test(text)) problems.push(label + ': untranslated key');
    var r = el.getBoundingClientRect();
    if (r.left < -1 || r.right > W + 1) problems.push(label + ': runs out of the window sideways');
    if (s.display !== 'inline' && el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1)
      problems.push(label + ': text wider than its box (' + el.scrollWidth + ' > ' + el.clientWidth + ')');
    var scrolls = false;
    for (var a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      var as = getComputedStyle(a), ar = a.getBoundingClientRect();
      var clipX = as.overflowX === 'hidden' || as.overflowX === 'clip';
      var clipY = as.overflowY === 'hidden' || as.overflowY === 'clip';
      if (as.overflowY === 'auto' || as.overflowY === 'scroll') scrolls = true;
      if ((clipX && (r.left < ar.left - 1 || r.right > ar.right + 1)) ||
          (clipY && !scrolls && (r.top < ar.top - 1 || r.bottom > ar.bottom + 1))) {
        problems.push(label + ': cut by ' + name(a).slice(0, 40));
        break;
      }
    }
    if (!scrolls && r.bottom > H + 1) problems.push(label + ': below the window');
  }
  if (document.documentElement.scrollWidth > W + 1) problems.push('the page is wider than the window');
  var controls = document.body.querySelectorAll('button, label, h1, h2, h3');
  for (var k = 0; k < controls.length; ++k) {
    var c = controls[k];
    if (!visible(c)) continue;
    var said = (c.innerText || '').trim() || c.getAttribute('aria-label') || '';
    var img = c.querySelector('img[alt]');
    if (!said && !(img && img.getAttribute('alt'))) problems.push(name(c) + ': shows no text');
  }
  var state = {screen: document.body.dataset.screen || '', dialog: document.body.dataset.dialog || ''};
  var scope = state.dialog ? document.querySelector('[role="dialog"]:not([hidden])[id^="dialog-"]')
                           : document.getElementById('screen-' + state.screen);
  var primary = null;
  if (scope) {
    var candidates = scope.querySelectorAll('.primary');
    for (var j = 0; j < candidates.length && !primary; ++j) if (visible(candidates[j])) primary = candidates[j];
  }
  var centre = null;
  if (primary) {
    var pr = primary.getBoundingClientRect();
    centre = {x: Math.round(pr.left + pr.width / 2), y: Math.round(pr.top + pr.height / 2),
              width: Math.round(pr.width), id: primary.id,
              colour: getComputedStyle(primary).backgroundColor};
  }
  return {screen: state.screen, dialog: state.dialog, texts: texts, problems: problems,
          active: document.activeElement ? document.activeElement.id || name(document.activeElement) : '',
          primary: centre, locale: document.body.dataset.locale || '', lang: document.documentElement.lang};
})())JS";

// The element's centre in the view, null when it is not shown.
inline std::string CentreScript(const std::string& selector) {
  return "(function () { var e = document.querySelector(" + Json::valueToQuotedString(selector.c_str()) +
         "); if (!e || !e.getClientRects().length) return null; var r = e.getBoundingClientRect();"
         " return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)}; })()";
}

class PersonFixture {
 public:
  struct BundleOptions {
    std::string osVersion;    // empty: the platform's own
    bool legacyDownload = false;  // the product description offers the older release
    bool asRoot = false;          // the installer runs as root: it needs no administrator rights
    // The signed bundle as the demo ESD holds it, and an authorization that grants the right
    // and runs the bundle's helper tool as root: the installer's elevation goes all the way.
    bool elevation = false;
    // The identity stand-in over https names the sign-in service: its page signs in by itself
    // (a code redirect), the profile makes the privacy notice show.
    bool signIn = false;
    // The test authority's answers ("grant", "cancel", "deny", "error") to the request for the
    // right and to the prompts of privileged runs, given in turn; empty: grant.
    std::vector<std::string> copyRightsAnswers{};
    std::vector<std::string> executeAnswers{};
    // The authority also runs the installer itself as root with the child's command line: the
    // route the installer takes when the helper tool cannot start the child.
    bool authorityRunsInstaller = false;
    std::string sapCode{};  // the bundle's configuration; empty: the demo's
    // The whole demo ESD (its packages and products beside the bundle): the run installs from
    // it. Implies the signed bundle and the elevation.
    bool esd = false;
    // More arguments for the installer's start.
    std::vector<std::string> arguments = {};
    // The package service and CDN the run downloads from; the tests' certificate authority is
    // copied where the user's process can read it.
    const CdnStandIn* cdn = nullptr;
    // Elements of the bundle's config.xml and their (already escaped) text: the demo's own is
    // replaced, a new one added at the end.
    std::vector<std::pair<std::string, std::string>> configValues = {};
    // More `services` of the settings at the identity stand-in (with signIn): the key, and the
    // address there from its path on. The bundle's config.xml must name none of them.
    std::vector<std::pair<std::string, std::string>> standInServices = {};
  };

  ~PersonFixture() {
    Stop();
    StopElevation();
    StopInstalledPrograms();
    if (closedPort_ >= 0) close(closedPort_);
  }

  // False (with the test skipped) when the machine cannot run the person's installer.
  bool Prepare() {
    user_ = TestUser("velmora-user");
    if (!user_) return false;
    std::string error;
    EXPECT_TRUE(UseOwnDisplay(&error)) << error;
    RemoveTree(Screenshots());
    MakeFolders(Screenshots());
    return error.empty();
  }

  // This road's screenshots: roads run side by side and meet the same screens.
  static std::string Screenshots() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string road;
    for (const char c : std::string(info->test_suite_name()) + "." + info->name()) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')
        road += c;
      else if (c == '/')
        road += '-';
    }
    return std::string(UI_SCREENSHOTS_DIR) + "/" + road;
  }

  // The installer bundle alone with settings of its own, the hook where the installer looks for
  // it, and an opener that only writes down what it was asked to open; all readable by the user.
  void MakeBundle(const BundleOptions& options) {
    asRoot_ = options.asRoot;
    arguments_ = options.arguments;
    const bool elevation = options.elevation || options.esd;
    const std::string bundle = dir_.path() + "/bundle/Install.app";
    if (options.esd) {
      ASSERT_EQ(0, RunProgram("/bin/cp", {"-a", DEMO_ESD_DIR, dir_.path() + "/bundle"}).status);
    } else {
      MakeFolders(dir_.path() + "/bundle");
      const std::string source =
          elevation ? std::string(DEMO_ESD_DIR) + "/Install.app" : INSTALL_BUNDLE_DIR;
      ASSERT_EQ(0, RunProgram("/bin/cp", {"-a", source, bundle}).status);
    }
    bundle_ = bundle;
    std::string config =
        ReadFile(std::string(DEMO_ESD_DIR) + "/Install.app/Contents/Resources/config.xml");
    // The demo names its services at a fixed port, where another run may serve: this road's
    // services are at a port of its own, bound and never listening, so they refuse at once.
    ASSERT_NO_FATAL_FAILURE(ReplaceDemoServices(config));
    const std::string legacyOff = "<legacyVintoAvailable>false</legacyVintoAvailable>";
    const size_t at = config.find(legacyOff);
    ASSERT_NE(std::string::npos, at) << "the demo's config.xml changed";
    if (options.legacyDownload)
      config.replace(at, legacyOff.size(), "<legacyVintoAvailable>true</legacyVintoAvailable>");
    if (!options.sapCode.empty()) {
      const size_t code = config.find("<sapCode>");
      ASSERT_NE(std::string::npos, code) << "the demo's config.xml changed";
      config.replace(code, config.find("</sapCode>", code) - code,
                     "<sapCode>" + options.sapCode);
    }
    if (options.cdn != nullptr) {
      // The bundle's own address wins over the settings': it names the stand-in.
      const std::string tag = "<packageServiceUrl>";
      const size_t url = config.find(tag);
      ASSERT_NE(std::string::npos, url) << "the demo's config.xml changed";
      config.replace(url + tag.size(), config.find("</packageServiceUrl>", url) - url - tag.size(),
                     options.cdn->PackageServiceUrl());
    }
    for (const auto& [element, text] : options.configValues) {
      const std::string open = "<" + element + ">";
      const std::string close = "</" + element + ">";
      const size_t from = config.find(open);
      if (from != std::string::npos) {
        const size_t to = config.find(close, from);
        ASSERT_NE(std::string::npos, to) << element;
        config.replace(from, to + close.size() - from, open + text + close);
      } else {
        const size_t end = config.rfind("</config>");
        ASSERT_NE(std::string::npos, end) << "the demo's config.xml changed";
        config.insert(end, "\t" + open + text + close + "\n");
      }
    }
    ASSERT_TRUE(WriteFile(bundle + "/Contents/Resources/config.xml", config));
    program_ = bundle + "/Contents/MacOS/Install";
    ASSERT_TRUE(Exists(program_));
    root_ = dir_.path() + "/root";
    MakeFolders(root_);
    MakeConsoleUserHome(root_);

    const std::string shared = dir_.path() + "/shared";
    MakeFolders(shared);
    ASSERT_EQ(0, chown(shared.c_str(), user_->uid, user_->gid));
    socket_ = shared + "/tester";
    opened_ = shared + "/opened.txt";
    const std::string opener = dir_.path() + "/opener.sh";
    ASSERT_TRUE(WriteFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened_ + "'\n", 0755));

    Json::Value settings;
    settings["root"] = root_;
    settings["consoleUser"] = user_->name;
    settings["allowTestHook"] = true;
    settings["tools"]["opener"] = opener;
    if (!options.osVersion.empty()) settings["osVersion"] = options.osVersion;
    if (elevation) {
      authorityOptions_ = options;
      ASSERT_NO_FATAL_FAILURE(StartAuthority(bundle));
      settings["authorizer"] = "authority:" + authoritySocket_;
      settings["publisherCertificate"] = bundle + "/Contents/Resources/publisher.pem";
      settings["tools"]["codesign"] = CODESIGN_TOOL_PATH;
    }
    if (options.signIn) {
      ASSERT_NO_FATAL_FAILURE(StartSignIn(settings));
      for (const auto& [key, path] : options.standInServices)
        settings["services"][key] = signIn_->Url(path);
    }
    if (options.cdn != nullptr) {
      options.cdn->Apply(settings);
      const std::string ca = dir_.path() + "/ca.pem";
      ASSERT_TRUE(CopyFile(CdnStandIn::CaFile(), ca, 0644));
      settings["caFile"] = ca;
    }
    Json::StreamWriterBuilder writer;
    ASSERT_TRUE(WriteFile(bundle + "/Contents/Resources/platform.json",
                          Json::writeString(writer, settings)));
    const std::string support = root_ + "/Library/Application Support/Zorvo";
    MakeFolders(support);
    ASSERT_EQ(0, chmod(support.c_str(), 0755));
    const std::string hook = support + "/HTMLViewTester.dylib";
    ASSERT_TRUE(CopyFile(TESTER_HOOK_PATH, hook, 0644));
    // The installer trusts a hook of its own user (or root) only. An ESD or downloaded run
    // installs tools below this folder, which must then stay root's.
    if (!asRoot_ && !options.esd && options.cdn == nullptr) {
      ASSERT_EQ(0, chown(support.c_str(), user_->uid, user_->gid));
      ASSERT_EQ(0, chown(hook.c_str(), user_->uid, user_->gid));
    }
  }

  // The interactive run as the user in the locale given, connected to through the hook.
  void Start(const std::string& locale) {
    locale_ = locale;
    // Root keeps its toolkit files out of the user's home.
    const std::string home = asRoot_ ? dir_.path() + "/root-home" : root_ + "/Users/" + user_->name;
    if (asRoot_) MakeFolders(home);
    const std::string name = asRoot_ ? "root" : user_->name;
    std::vector<std::string> environment = {
        std::string("DISPLAY=") + getenv("DISPLAY"), "HOME=" + home, "USER=" + name,
        "LOGNAME=" + name, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    // The sanitizer build's settings for the test reach the installer too: its leaks are checked
    // the same way, with the same list of the libraries' own.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "NO_AT_BRIDGE"})
      if (const char* value = getenv(name)) environment.push_back(std::string(name) + "=" + value);
    // The desktop app stand-in records its launches where the test reads them.
    environment.push_back("VELMORA_APP_RECORD=" + LaunchRecord());
    const std::string socketOption = "--testerSocket=" + socket_;
    const std::string localeOption = "--locale=" + locale;
    console_ = dir_.path() + "/installer-output.txt";
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<const char*> argv = {program_.c_str(), socketOption.c_str(), localeOption.c_str()};
    for (const std::string& argument : arguments_) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    const uid_t uid = user_->uid;
    const gid_t gid = user_->gid;
    const bool asRoot = asRoot_;
    const std::string console = console_;
    started_ = NowMs();
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ > 0) runSession_ = pid_;
    if (pid_ == 0) {
      // A session of its own: whatever the run starts stays in it, found by it at the end.
      setsid();
      FILE* out = std::freopen(console.c_str(), "w", stdout);
      if (out != nullptr) dup2(fileno(out), 2);
      if (!asRoot && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
        _exit(120);
      execve(argv[0], const_cast<char* const*>(argv.data()), envp.data());
      _exit(121);
    }
    ASSERT_TRUE(driver_.connect(socket_, 30000))
        << driver_.lastError() << "\n" << ReadFile(console_) << Log();
  }

  // The test authority: it grants the right and runs the bundle's helper tool's install as root,
  // for the console user only.
  void StartAuthority(const std::string& bundle) {
    const std::string agent = dir_.path() + "/agent";
    authoritySocket_ = agent + "/socket";
    authorityRecord_ = dir_.path() + "/authority.jsonl";
    Json::Value script;
    script["copyRights"] = "grant";
    script["execute"] = "grant";
    const auto answers = [](const std::vector<std::string>& list) {
      Json::Value value(Json::arrayValue);
      for (const auto& answer : list) value.append(answer);
      return value;
    };
    if (!authorityOptions_.copyRightsAnswers.empty())
      script["copyRights"] = answers(authorityOptions_.copyRightsAnswers);
    if (!authorityOptions_.executeAnswers.empty())
      script["execute"] = answers(authorityOptions_.executeAnswers);
    Json::Value program;
    program["path"] = bundle + "/Contents/Library/LaunchServices/com.zorvo.zvl.installer.v2";
    program["arguments"].append("--install");
    program["arguments"].append("--grant-pid=*");
    script["programs"].append(program);
    if (authorityOptions_.authorityRunsInstaller) {
      Json::Value installer;
      installer["path"] = bundle + "/Contents/MacOS/Install";
      installer["arguments"].append("--pipename=*");
      installer["arguments"].append("--locale=*");
      script["programs"].append(installer);
    }
    script["peers"].append(static_cast<Json::UInt>(user_->uid));
    Json::StreamWriterBuilder writer;
    ASSERT_TRUE(WriteFile(dir_.path() + "/authority.json", Json::writeString(writer, script)));
    std::string error;
    ASSERT_TRUE(authority_.StartReady(VELMORA_AUTHORITY_PATH,
                                      {"--socket", authoritySocket_, "--script",
                                       dir_.path() + "/authority.json", "--record",
                                       authorityRecord_, "--exit-on-stdin-eof"},
                                      &error))
        << error;
  }

  void ReplaceDemoServices(std::string& config) {
    const std::string tag = "<packageServiceUrl>";
    const size_t url = config.find(tag);
    ASSERT_NE(std::string::npos, url) << "the demo's config.xml changed";
    const size_t host = config.find("://", url);
    const size_t path = config.find('/', host + 3);
    ASSERT_NE(std::string::npos, path) << "the demo's config.xml changed";
    const std::string demo = config.substr(url + tag.size(), path - url - tag.size());
    if (closedPort_ < 0) {
      closedPort_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(0, bind(closedPort_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    }
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    ASSERT_EQ(0, getsockname(closedPort_, reinterpret_cast<sockaddr*>(&bound), &length));
    const std::string own = "http://127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
    for (size_t at = config.find(demo); at != std::string::npos; at = config.find(demo, at))
      config.replace(at, demo.size(), own);
  }

  // The identity stand-in, and the settings that sign in with it: its CA copied where the user
  // can read it, every service of the sign-in layer and of the analytics at its origin, and its
  // intercept origin.
  void StartSignIn(Json::Value& settings) {
    signIn_ = std::make_unique<SignInStandIn>(dir_.path() + "/signin");
    std::string error;
    ASSERT_TRUE(signIn_->Start(&error)) << error;
    const std::string ca = dir_.path() + "/shared/ca.pem";
    ASSERT_TRUE(CopyFile(SignInStandIn::CaFile(), ca, 0644));
    settings["caFile"] = ca;
    settings["allowLoopbackHttp"] = true;
    for (const char* key : {"identity", "workflowHost", "logUploadHost", "delegation", "content",
                            "healthCheck", "eventTracking", "analyticsIngest"})
      settings["services"][key] = signIn_->origin();
    settings["services"]["ingestAddress"] = signIn_->Url("/ingest");
    settings["services"]["signinIntercept"] = signIn_->interceptOrigin();
    // Fake secrets of the installer's own, so the logs can be searched for them.
    settings["installerIngestApiKey"] = kIngestKey;
    for (const char* environment : {"stage", "test", "production"}) {
      settings["installerClientSecrets"][environment]["clientSecret"] = kClientSecret;
      settings["installerClientSecrets"][environment]["webClientSecret"] = kClientSecret;
    }
  }

  static constexpr const char* kIngestKey = "fake-person-ingest-key-5521";
  static constexpr const char* kClientSecret = "fake-person-client-secret-7730";

  // The installer's log and the sign-in library's logs in the user's home hold no token (every
  // token the stand-in signs starts "eyJhbGci"), client secret or API key.
  void ExpectNoSecretsInTheLogs() {
    const std::string library = LibraryLogs(root_ + "/Users/" + user_->name);
    EXPECT_FALSE(library.empty()) << "no sign-in library log";
    for (const char* secret : {"eyJhbGci", kIngestKey, kClientSecret}) {
      EXPECT_EQ(std::string::npos, Log().find(secret)) << secret << " in the installer log";
      EXPECT_EQ(std::string::npos, library.find(secret)) << secret << " in the sign-in library log";
    }
  }

  // The requests the stand-in saw from the given one on, as "METHOD path".
  std::vector<std::string> AskedOfTheServices(size_t from = 0) const {
    const std::vector<Json::Value> requests = signIn_->Requests();
    return RequestLines(std::vector<Json::Value>(
        requests.begin() + static_cast<long>(std::min(from, requests.size())), requests.end()));
  }

  // The sign-in through the page, in order: the library's sign-in page, its authorize step (whose
  // redirect brings the device token back through the intercept origin), the device grant, the
  // organizations.
  static void ExpectSignInThroughThePage(const std::vector<std::string>& asked) {
    const auto at = [&asked](const std::string& request) {
      return std::find(asked.begin(), asked.end(), request) - asked.begin();
    };
    const std::string order = ::testing::PrintToString(asked);
    EXPECT_LT(at("GET /workflow/page/signin"), at("GET /kavix/authorize/v1")) << order;
    EXPECT_LT(at("GET /kavix/authorize/v1"), at("POST /kavix/token/v1")) << order;
    EXPECT_LT(at("POST /kavix/token/v1"), at("GET /kavix/organizations/v2")) << order;
    EXPECT_LT(at("GET /kavix/organizations/v2"), static_cast<long>(asked.size())) << order;
  }

  // The event names the stand-in received at the event tracking and at the ingest, once the
  // given event has reached both (or the bound has passed).
  struct RoadEvents {
    std::vector<std::string> tracked;
    std::vector<std::string> ingested;
    static bool Has(const std::vector<std::string>& names, const std::string& name) {
      return std::find(names.begin(), names.end(), name) != names.end();
    }
  };
  RoadEvents AwaitEventsAtTheServices(const std::string& last) const {
    RoadEvents events;
    WaitUntil([&] {
      const std::vector<Json::Value> records = signIn_->Requests();
      events.tracked = EventNames(records, "/hsmessaging/rest");
      events.ingested = EventNames(records, "/ingest/");
      return RoadEvents::Has(events.tracked, last) && RoadEvents::Has(events.ingested, last);
    }, 15000);
    return events;
  }

  // Each milestone reached the event tracking service and the ingest service once.
  void ExpectMilestonesAtTheServices(const std::vector<std::string>& milestones) {
    const std::vector<Json::Value> records = signIn_->Requests();
    const std::vector<std::string> tracked = EventNames(records, "/hsmessaging/rest");
    const std::vector<std::string> ingested = EventNames(records, "/ingest/");
    for (const std::string& milestone : milestones) {
      EXPECT_TRUE(RoadEvents::Has(tracked, milestone)) << milestone;
      EXPECT_EQ(1, std::count(ingested.begin(), ingested.end(), milestone)) << milestone;
    }
  }


  // The launch told the app the workflow ids that every event at the event tracking carried,
  // the user's process's and the elevated child's alike.
  void ExpectTheLaunchToldTheEventsWorkflowIds(const Json::Value& launch) const {
    std::string run, installer;
    for (const Json::Value& argument : launch["arguments"]) {
      const std::string text = argument.asString();
      if (text.rfind("--btxWorkflowID=", 0) == 0) run = text.substr(16);
      if (text.rfind("--btxInstallerWorkflowID=", 0) == 0) installer = text.substr(25);
    }
    EXPECT_EQ(38u, run.size()) << launch;  // "{GUID}"
    EXPECT_EQ(38u, installer.size()) << launch;
    const std::vector<TrackedEvent> tracked = TrackedEventsIn(signIn_->Requests());
    ASSERT_FALSE(tracked.empty());
    const auto param = [](const TrackedEvent& event, const char* name) {
      const auto found = event.params.find(name);
      return found == event.params.end() ? std::string("<absent>") : found->second;
    };
    for (const TrackedEvent& event : tracked) {
      EXPECT_EQ(run, param(event, "btxWorkflowID")) << event.name();
      EXPECT_EQ(installer, param(event, "btxInstallerWorkflowID")) << event.name();
    }
  }

  // The desktop app's launches, one JSON line each, in the user's shared folder.
  std::string LaunchRecord() const { return dir_.path() + "/shared/launches.jsonl"; }

  // A JSON-lines record; lines that do not parse are skipped.
  static std::vector<Json::Value> Records(const std::string& path) {
    std::vector<Json::Value> out;
    std::istringstream lines(ReadFile(path));
    for (std::string line; std::getline(lines, line);) {
      Json::Value value;
      if (Json::Reader().parse(line, value)) out.push_back(value);
    }
    return out;
  }

  // The desktop app's launches, once the first is recorded (none after the bound).
  std::vector<Json::Value> Launches(int boundMs = 10000) const {
    std::vector<Json::Value> launches;
    WaitUntil([&] { return !(launches = Records(LaunchRecord())).empty(); }, boundMs);
    return launches;
  }

  std::string HelperRunFolder() const {
    return root_ + "/private/var/run/com.zorvo.zvl.installer.v2";
  }

  // The helper daemon the run started, and any copy of the installer still running as root.
  void StopElevation() {
    authority_.Stop();
    if (root_.empty()) return;
    const pid_t daemon = std::atoi(ReadFile(HelperRunFolder() + "/pid").c_str());
    if (daemon > 0 && kill(daemon, SIGTERM) == 0)
      for (int waited = 0; waited < 10000 && kill(daemon, 0) == 0; waited += 100) usleep(100 * 1000);
    for (const pid_t child : RootCopiesOfTheInstaller()) kill(child, SIGKILL);
  }

  // Programs the run installed under its root (the desktop service, the app) outlive the
  // installer; they end with the test, found by their executable's path only.
  std::vector<pid_t> InstalledPrograms() const {
    std::vector<pid_t> found;
    if (root_.empty()) return found;
    for (const std::string& entry : FolderEntries("/proc")) {
      if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
      char target[4096];
      const ssize_t length =
          readlink(("/proc/" + entry + "/exe").c_str(), target, sizeof target - 1);
      if (length > 0 && std::string(target, static_cast<size_t>(length)).rfind(root_ + "/", 0) == 0)
        found.push_back(static_cast<pid_t>(std::atoi(entry.c_str())));
    }
    return found;
  }

  void StopInstalledPrograms() {
    for (const pid_t pid : InstalledPrograms()) kill(pid, SIGTERM);
    for (int waited = 0; waited < 5000 && !InstalledPrograms().empty(); waited += 100)
      usleep(100 * 1000);
    for (const pid_t pid : InstalledPrograms()) kill(pid, SIGKILL);
  }

  // Processes of the bundle's installer that run as root (the elevated child).
  std::vector<pid_t> RootCopiesOfTheInstaller() const {
    std::vector<pid_t> found;
    if (program_.empty()) return found;
    for (const std::string& entry : FolderEntries("/proc")) {
      if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
      struct stat info {};
      const std::string folder = "/proc/" + entry;
      if (stat(folder.c_str(), &info) != 0 || info.st_uid != 0) continue;
      char target[4096];
      const ssize_t length = readlink((folder + "/exe").c_str(), target, sizeof target - 1);
      if (length > 0 && std::string(target, static_cast<size_t>(length)) == program_)
        found.push_back(static_cast<pid_t>(std::atoi(entry.c_str())));
    }
    return found;
  }

  // Ends a run still going (a failed test), by its id only.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!Reaped(5000)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  // Whether the run ended within the bound; its status is then in exitStatus_.
  bool Reaped(int boundMs) {
    for (int waited = 0; pid_ > 0; waited += 100) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        ExpectNoSanitizerReport();
        return true;
      }
      if (waited >= boundMs) return false;
      usleep(100 * 1000);
    }
    return true;
  }

  std::string Log() const {
    return ReadFile(root_ + "/Users/" + user_->name + "/Library/Logs/Velmora/ZVL/YRT.log");
  }

  // The installer's output (and its children's that write there) holds no sanitizer's report:
  // a leak found at its end fails the road like one in the test.
  void ExpectNoSanitizerReport() const {
    const std::string output = ReadFile(console_);
    for (const char* report : {"ERROR: LeakSanitizer", "ERROR: AddressSanitizer", "runtime error:"})
      EXPECT_EQ(std::string::npos, output.find(report)) << output;
  }

  // Lines of the log holding every one of the parts.
  std::vector<std::string> LogLines(const std::vector<std::string>& parts) const {
    std::vector<std::string> found;
    std::istringstream log(Log());
    for (std::string line; std::getline(log, line);) {
      bool all = true;
      for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) found.push_back(line);
    }
    return found;
  }

  // Waits until at least count lines hold every one of the parts; false past the bound.
  bool AwaitLog(const std::vector<std::string>& parts, size_t count = 1, int boundMs = 60000) {
    for (int waited = 0; waited <= boundMs; waited += 100) {
      if (LogLines(parts).size() >= count) return true;
      usleep(100 * 1000);
    }
    return false;
  }

  std::optional<PageState> State() {
    const auto value = driver_.run(
        "main", "[document.body.dataset.screen || '', document.body.dataset.dialog || '']");
    if (!value || !value->isArray() || value->size() != 2) return std::nullopt;
    return PageState{(*value)[0].asString(), (*value)[1].asString()};
  }

  // After an action something other than the spinner must come: a hang shows here, bounded.
  // Then the state wanted (an empty dialog: none) must be there, within the same bound.
  void Await(const PageState& wanted) {
    std::ostringstream name;
    name << wanted;
    Await([&wanted](const PageState& state) {
      return state.screen == wanted.screen && state.dialog == wanted.dialog;
    }, name.str());
  }

  void Await(const std::function<bool(const PageState&)>& wanted, const std::string& name) {
    std::optional<PageState> state;
    bool matched = false;
    for (int waited = 0; waited <= 30000 && !matched; waited += 100) {
      state = State();
      matched = state && wanted(*state);
      if (!matched) usleep(100 * 1000);
    }
    if (!matched) {
      if (state && state->screen == "spinner" && state->dialog.empty())
        FAIL() << "still on the spinner after 30 s (a hang); wanted " << name << "\n" << Log();
      FAIL() << "wanted " << name << ", the page shows "
             << (state ? state->screen + "/" + state->dialog : driver_.lastError()) << "\n" << Log();
    }
    ASSERT_NO_FATAL_FAILURE(AwaitFrames());
  }

  // Two animation frames after the page's report: what it changed has been drawn.
  void AwaitFrames() { ASSERT_TRUE(FramesPassed()) << "no two animation frames within 10 s"; }

  bool FramesPassed() {
    if (!driver_.run("main",
                     "window.__personFrames = 0; requestAnimationFrame(function () {"
                     " requestAnimationFrame(function () { window.__personFrames = 2; }); }); 0"))
      return false;
    for (int waited = 0; waited <= 10000; waited += 50) {
      const auto done = driver_.run("main", "window.__personFrames === 2");
      if (done && done->asBool()) return true;
      if (!done && !Running()) return false;
      usleep(50 * 1000);
    }
    return false;
  }

  bool Running() { return pid_ > 0 && !Reaped(0); }

  // Clicks the button that quits ("Yes", or an alert's quit) and checks the quitting screen it
  // shows. The run may end right after the screen shows, before any look can catch it, so the
  // page first gets an observer that writes a line into the installer's log the moment the
  // screen shows: the log outlives the run and is the record the check reads.
  void ClickToQuit(const std::string& selector, const std::string& step) {
    ASSERT_TRUE(driver_.run("main", QuittingRecorder())) << driver_.lastError();
    ASSERT_NO_FATAL_FAILURE(Click(selector));
    bool seen = false;
    for (int waited = 0; waited <= 30000 && !seen; waited += 50) {
      const std::optional<PageState> state = State();
      seen = (state && state->screen == "quitting" && state->dialog.empty()) ||
             !LogLines({kQuittingRecord}).empty();
      if (!seen && !state && !Running()) break;
      if (!seen) usleep(50 * 1000);
    }
    // Once the installer is gone its log is whole.
    if (!seen) seen = !LogLines({kQuittingRecord}).empty();
    ASSERT_TRUE(seen) << "the quitting screen never showed after " << selector << "\n" << Log();
    if (!FramesPassed() || !LookWhileRunning(step))
      std::printf("[ person ] %s %s: the installer ended before a look at the quitting screen\n",
                  locale_.c_str(), step.c_str());
  }

  // What the person sees now, checked and photographed as <locale>-<step>.png.
  Json::Value Look(const std::string& step) {
    const auto look = driver_.run("main", kInspectScript);
    if (!look || !look->isObject()) {
      ADD_FAILURE() << step << ": the page could not be read: " << driver_.lastError();
      return Json::Value();
    }
    return Checked(step, *look);
  }

  // A look at a run that is ending: false when the installer ended before the page could be
  // read (it may end between two looks), else the look is checked like any other. A page that
  // no longer answers belongs to a run that ends within the bound AwaitEnd gives it.
  bool LookWhileRunning(const std::string& step) {
    const auto look = driver_.run("main", kInspectScript);
    if (!look || !look->isObject()) {
      for (int waited = 0; waited < 30000 && Running(); waited += 50) usleep(50 * 1000);
      if (!Running()) return false;
      ADD_FAILURE() << step << ": the page could not be read: " << driver_.lastError();
      return true;
    }
    Checked(step, *look);
    return true;
  }

  Json::Value Checked(const std::string& step, const Json::Value& look) {
    EXPECT_GT(look["texts"].asInt(), 0) << step << ": no text is shown";
    for (const auto& problem : look["problems"])
      ADD_FAILURE() << locale_ << " " << step << ": " << problem.asString();
    EXPECT_EQ(locale_, look["locale"].asString()) << step;
    EXPECT_EQ(locale_.substr(0, 2), look["lang"].asString()) << step;
    Photograph(step, look["primary"]);
    return look;
  }

  // The whole X screen: not blank, and the primary control drawn in its colour across its centre
  // row (the label's letters take part of it: the colour most of the row shows counts). Polled:
  // the compositor draws a little after the page changed.
  void Photograph(const std::string& step, const Json::Value& primary) {
    const std::string shot = Screenshots() + "/" + locale_ + "-" + step + ".png";
    std::optional<std::pair<int, int>> at;
    int span = 0;
    if (primary.isObject()) {
      const auto corner = WindowCorner();
      if (!corner) {
        ADD_FAILURE() << step << ": the installer's window is not on the screen";
        return;
      }
      span = std::max(1, primary["width"].asInt() - 16);
      at = std::make_pair(corner->first + primary["x"].asInt() - span / 2,
                          corner->second + primary["y"].asInt());
    }
    std::string seen;
    bool drawn = false;
    int colours = 0;
    for (int waited = 0; waited <= 10000 && !drawn; waited += 500) {
      unlink(shot.c_str());
      RunProgram("/usr/bin/import", {"-window", "root", shot});
      colours = std::atoi(RunProgram("/usr/bin/convert", {shot, "-format", "%k", "info:"}).output.c_str());
      if (at) {
        seen = MostOf(shot, at->first, at->second, span);
        int r = -1, g = -1, b = -1;
        drawn = colours > 1 && std::sscanf(seen.c_str(), "(%d ,%d ,%d", &r, &g, &b) == 3 &&
                std::abs(r - 0x14) <= 10 && std::abs(g - 0x63) <= 10 && std::abs(b - 0xd8) <= 10;
      } else {
        drawn = colours > 1;
      }
      // A run that ended has taken its window: no later shot will show it.
      if (!drawn && !Running()) break;
      if (!drawn) usleep(500 * 1000);
    }
    // A run that is ending takes its window with it: nothing left to photograph.
    if (!drawn && !Running()) {
      std::printf("[ person ] %s %s: the installer ended before the screen was photographed\n",
                  locale_.c_str(), step.c_str());
      return;
    }
    EXPECT_GT(colours, 1) << step << ": blank screen in " << shot;
    if (at) {
      EXPECT_TRUE(drawn) << step << ": across " << span << " px from " << at->first << ","
                         << at->second << " the screen shows mostly " << seen
                         << ", not the primary colour #1463d8 of " << primary["id"].asString()
                         << " (" << primary["colour"].asString() << "); see " << shot;
    }
  }

  // The colour most pixels of the row piece show, as "(r,g,b)".
  static std::string MostOf(const std::string& png, int x, int y, int width) {
    const std::string histogram =
        RunProgram("/usr/bin/convert",
                   {png, "-crop", std::to_string(width) + "x1+" + std::to_string(x) + "+" + std::to_string(y),
                    "+repage", "-format", "%c", "histogram:info:-"})
            .output;
    std::istringstream lines(histogram);
    std::string most;
    long best = -1;
    for (std::string line; std::getline(lines, line);) {
      const long count = std::atol(line.c_str());
      const size_t open = line.find('(');
      const size_t close = line.find(')', open);
      if (open == std::string::npos || close == std::string::npos || count <= best) continue;
      best = count;
      most = line.substr(open, close - open + 1);
    }
    return most;
  }

  // The installer's window, once it is on the screen.
  std::string Window() {
    for (int waited = 0; waited <= 10000 && window_.empty() && pid_ > 0; waited += 200) {
      const ProgramRun search = RunProgram(
          "/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", std::to_string(pid_)});
      if (search.status == 0) window_ = search.output.substr(0, search.output.find('\n'));
      if (window_.empty()) usleep(200 * 1000);
    }
    return window_;
  }

  std::optional<std::pair<int, int>> WindowCorner() {
    const std::string window = Window();
    if (window.empty()) return std::nullopt;
    const ProgramRun geometry =
        RunProgram("/usr/bin/xdotool", {"getwindowgeometry", "--shell", window});
    const size_t atX = geometry.output.find("X=");
    const size_t atY = geometry.output.find("Y=");
    if (geometry.status != 0 || atX == std::string::npos || atY == std::string::npos)
      return std::nullopt;
    return std::make_pair(std::atoi(geometry.output.c_str() + atX + 2),
                          std::atoi(geometry.output.c_str() + atY + 2));
  }

  // A real mouse click at the centre of the element the selector finds.
  void Click(const std::string& selector) {
    const auto centre = driver_.run("main", CentreScript(selector));
    ASSERT_TRUE(centre && centre->isObject()) << selector << " is not shown: " << driver_.lastError();
    const auto corner = WindowCorner();
    ASSERT_TRUE(corner) << "no installer window";
    const int x = corner->first + (*centre)["x"].asInt();
    const int y = corner->second + (*centre)["y"].asInt();
    ASSERT_EQ(0, RunProgram("/usr/bin/xdotool", {"mousemove", "--sync", std::to_string(x),
                                                 std::to_string(y), "click", "1"})
                     .status);
    // The pointer leaves, as a person's hand does: a hovered button shows another colour.
    RunProgram("/usr/bin/xdotool", {"mousemove", "0", "0"});
  }

  // Real key presses to the installer's window.
  void Keys(const std::vector<std::string>& keys) {
    const std::string window = Window();
    ASSERT_FALSE(window.empty()) << "no installer window";
    ASSERT_EQ(0, RunProgram("/usr/bin/xdotool", {"windowfocus", "--sync", window}).status);
    std::vector<std::string> arguments = {"key", "--delay", "60"};
    arguments.insert(arguments.end(), keys.begin(), keys.end());
    ASSERT_EQ(0, RunProgram("/usr/bin/xdotool", arguments).status);
  }

  // The window manager's close button.
  void CloseWindow() {
    const std::string window = Window();
    ASSERT_FALSE(window.empty()) << "no installer window";
    const ProgramRun sent = RunProgram(WM_CLOSE_PATH, {window});
    ASSERT_EQ(0, sent.status) << sent.output;
  }

  // The run ends within the bound; its exit status is reported.
  void AwaitEnd(const std::string& what) {
    const bool ended = Reaped(30000);
    ASSERT_TRUE(ended) << what << ": the installer still runs after 30 s\n" << Log();
    std::printf("[ person ] %s %s: the installer ended with status %d\n", locale_.c_str(),
                what.c_str(), exitStatus_);
  }

  // The run ends within the bound with the status given, and no process of it stays.
  void AwaitEnd(const std::string& what, int status) {
    ASSERT_NO_FATAL_FAILURE(AwaitEnd(what));
    EXPECT_EQ(status, exitStatus_) << what << "\n" << ReadFile(console_) << Log();
    std::vector<std::string> left;
    WaitUntil([&] { return (left = ProcessesOfTheRun()).empty(); }, 10000);
    EXPECT_TRUE(left.empty()) << what << ": still running " << ::testing::PrintToString(left);
  }

  // What of the run still runs, as "<pid> <name>": whatever stays in the installer's session (its
  // web views' processes and the programs it started), any copy of the bundle's installer (the
  // elevated child), and what the helper daemon started for the run. The daemon itself and the
  // programs the run installed outlive the run by design.
  std::vector<std::string> ProcessesOfTheRun() const {
    const pid_t daemon = std::atoi(ReadFile(HelperRunFolder() + "/pid").c_str());
    std::vector<std::string> found;
    for (const std::string& entry : FolderEntries("/proc")) {
      if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::atoi(entry.c_str()));
      const std::string stat = ReadFile("/proc/" + entry + "/stat");
      const size_t open = stat.find('(');
      const size_t close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      // After the name: state, parent, group, session.
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      long parent = 0, group = 0, session = 0;
      if (!(rest >> state >> parent >> group >> session) || state == "Z") continue;
      char target[4096];
      const ssize_t length =
          readlink(("/proc/" + entry + "/exe").c_str(), target, sizeof target - 1);
      const bool installer =
          length > 0 && std::string(target, static_cast<size_t>(length)) == program_;
      const bool ours = (runSession_ > 0 && session == runSession_) || installer ||
                        (daemon > 0 && session == daemon && pid != daemon);
      if (ours) found.push_back(entry + " " + stat.substr(open + 1, close - open - 1));
    }
    return found;
  }

  // No error of the page's own scripts reached the log (the bridge tags them JS).
  void ExpectNoPageErrors() {
    for (const auto& line : LogLines({"[ERROR]", " | JS | "})) ADD_FAILURE() << line;
  }

  // Quits the run as a person does: through the alert's quitting button when an alert shows,
  // else through the window's close button; then "Yes" when asked to confirm.
  void Quit(const std::string& what) {
    const std::optional<PageState> now = State();
    ASSERT_TRUE(now) << driver_.lastError();
    if (now->dialog == "error") {
      const auto button = driver_.run(
          "main",
          "(function () { var ids = ['alert-primary', 'alert-secondary'];"
          " for (var i = 0; i < ids.length; ++i) { var b = document.getElementById(ids[i]);"
          " if (!b.hidden && b.dataset.action !== 'onConfirm') return '#' + ids[i]; } return ''; })()");
      ASSERT_TRUE(button && button->isString() && !button->asString().empty())
          << "the alert offers no quit";
      ASSERT_NO_FATAL_FAILURE(Click(button->asString()));
    } else {
      ASSERT_NO_FATAL_FAILURE(CloseWindow());
    }
    std::optional<PageState> state;
    for (int waited = 0; waited <= 10000; waited += 100) {
      state = State();
      if (!state || state->dialog == "quitConfirmation" || state->screen == "quitting") break;
      usleep(100 * 1000);
    }
    if (state && state->dialog == "quitConfirmation") {
      ASSERT_NO_FATAL_FAILURE(Click("#quit-yes"));
    }
    ASSERT_NO_FATAL_FAILURE(AwaitEnd(what));
  }

  // The survey the content service offers during the install, answered as a person does: the
  // first answer of each question, then the summary's Continue where it is shown.
  void AnswerTheSurvey() {
    ASSERT_NO_FATAL_FAILURE(Await([](const PageState& state) { return state.screen == "survey"; },
                                  "the survey"));
    for (int question = 0; question < 20; ++question) {
      const auto asking = driver_.run("main", "!document.getElementById('survey-ask').hidden");
      ASSERT_TRUE(asking && asking->isBool()) << driver_.lastError();
      if (!asking->asBool()) break;
      ASSERT_NO_FATAL_FAILURE(Click("#survey-answers button"));
      ASSERT_NO_FATAL_FAILURE(AwaitFrames());
    }
    // An installer of a product shows its onboarding once every question is answered; the
    // others show the survey's summary.
    const std::optional<PageState> state = State();
    ASSERT_TRUE(state) << driver_.lastError();
    if (state->screen != "survey") return;
    Look("survey-summary");
    ASSERT_NO_FATAL_FAILURE(Click("#survey-summary-continue"));
  }

  // An install whose survey was offered ends on the dialog that offers to open the app; a person
  // opens it.
  void OpenTheAppWhenComplete(int boundMs) {
    std::optional<PageState> state;
    for (int waited = 0; waited <= boundMs; waited += 100) {
      state = State();
      if (state && state->dialog == "installComplete") break;
      usleep(100 * 1000);
    }
    ASSERT_TRUE(state && state->dialog == "installComplete")
        << "no install-complete dialog; the page shows "
        << (state ? state->screen + "/" + state->dialog : driver_.lastError()) << "\n" << Log();
    ASSERT_NO_FATAL_FAILURE(AwaitFrames());
    Look("install-complete");
    ASSERT_NO_FATAL_FAILURE(Click("#complete-open"));
  }

  static long long NowMs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }

  const std::string& locale() const { return locale_; }
  PageDriver& driver() { return driver_; }

 protected:
  std::optional<platform::UserInfo> user_;
  TempDir dir_{"person-" + std::to_string(getpid())};
  PageDriver driver_;
  std::string bundle_;
  std::string program_;
  std::string root_;
  std::string socket_;
  std::string opened_;
  std::string console_;
  std::string locale_;
  std::string window_;
  long long started_ = 0;
  pid_t pid_ = -1;
  pid_t runSession_ = -1;  // the installer's own session
  int exitStatus_ = -1;
  bool asRoot_ = false;
  ServiceProcess authority_;
  std::string authoritySocket_;
  std::string authorityRecord_;
  std::unique_ptr<SignInStandIn> signIn_;
  BundleOptions authorityOptions_;
  std::vector<std::string> arguments_;
  int closedPort_ = -1;  // bound, never listening: the demo's services for this road
};

}  // namespace velmora_test
