#pragma once

// The installer's own page (the bundle's copy) in one WebKitGTK view of the real toolkit, at the
// window's default size, with a native side that records: the messages the page sends, and the
// program log its bridge's log methods write. Messages reach the page through the view's real
// path; the tests read the page's state by evaluating scripts in it.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "GtkUIBridge.h"
#include "GtkWebViewDelegate.h"
#include "LogCallback.h"
#include "LogCapture.h"
#include "LoggerRegistry.h"
#include "Logger.h"
#include "TestHelpers.h"
#include "WindowFixture.h"
#include "XvfbDisplay.h"
#include "platform/JsonText.h"
#include "TestJson.h"

namespace velmora_test {

inline std::string Compact(const Json::Value& value) { return platform::CompactJson(value); }

inline std::string BundleResources() { return std::string(INSTALL_BUNDLE_DIR) + "/Contents/Resources"; }

// The translation table the installer hands the page for the locale.
inline Json::Value TranslationTable(const std::string& locale) {
  return ParseJson(ReadFile(BundleResources() + "/translations/" + locale + ".json"));
}

// The data of "initialize" as the installer sends it for a product called Velmora.
inline Json::Value InitializeData(const std::string& locale) {
  Json::Value data(Json::objectValue);
  data["applicationName"] = "Velmora";
  data["sapCode"] = "VLMR";
  data["platform"] = "mac";
  data["isHighDpi"] = "false";
  data["locale"] = locale;
  data["isTestWorkflow"] = "false";
  data["environment"] = "prod";
  data["autoDeleteAfterInstall"] = "true";
  data["localizationStringMap"] = TranslationTable(locale);
  data["isVLDOnly"] = false;
  data["inAppInstaller"] = false;
  data["surveyTestFlag"] = false;
  return data;
}

// The catalogue's lines ({"name", "data", "example"}), as the tool prints them (run once).
inline const std::vector<Json::Value>& CatalogueLines() {
  static std::vector<Json::Value> lines;
  if (!lines.empty()) return lines;
  const ProgramRun run = RunProgram(PAGE_MESSAGES_PATH, {});
  EXPECT_EQ(0, run.status) << run.output;
  const std::string& text = run.output;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(ParseJson(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// The catalogue line with this example.
inline Json::Value CatalogueLine(const std::string& example) {
  for (const Json::Value& line : CatalogueLines())
    if (line["example"].asString() == example) return line;
  ADD_FAILURE() << "the catalogue has no line " << example;
  return Json::Value();
}

// Helpers the checks share, defined in the page's world before each check (they go with the
// page on a reload). shown(e): the element is rendered and visible.
constexpr char kPageHelpers[] = R"JS(
window.__check = window.__check || (function () {
  function shown(e) {
    if (!e || !e.isConnected || e.getClientRects().length === 0) return false;
    return e.checkVisibility({checkOpacity: true, checkVisibilityCSS: true});
  }
  function describe(e) {
    return e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
        (e.className && typeof e.className === 'string' ? '.' + e.className.trim().replace(/\s+/g, '.') : '');
  }
  function ownText(e) {
    var text = '';
    e.childNodes.forEach(function (n) { if (n.nodeType === 3) text += n.textContent; });
    return text.trim();
  }
  // Cut or overflowing text, a document that scrolls sideways, and untranslated keys.
  function problems() {
    var out = [];
    var root = document.documentElement;
    var width = root.clientWidth;
    if (root.scrollWidth > width + 1) out.push('the document scrolls sideways: ' + root.scrollWidth + ' > ' + width);
    document.body.querySelectorAll('*').forEach(function (e) {
      if (!shown(e)) return;
      var style = getComputedStyle(e);
      var box = e.getBoundingClientRect();
      var clips = /hidden|clip/.test(style.overflowX + ' ' + style.overflowY);
      // A visually hidden label (1 px, clipped) is meant to be cut.
      var tiny = box.width <= 1 || box.height <= 1;
      if (clips && !tiny && (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1))
        out.push(describe(e) + ' cuts its content: ' + e.scrollWidth + 'x' + e.scrollHeight + ' in ' +
                 e.clientWidth + 'x' + e.clientHeight);
      var text = ownText(e);
      if (text && !tiny && box.right > width + 1)
        out.push(describe(e) + ' ends right of the window: ' + Math.round(box.right) + ' > ' + width);
      var shownTexts = [text, e.getAttribute('placeholder') || ''];
      if (e.tagName === 'INPUT' && (e.type === 'button' || e.type === 'submit')) shownTexts.push(e.value);
      shownTexts.forEach(function (t) {
        if (/^vli\.[A-Za-z0-9_.]+$/.test(t.trim())) out.push(describe(e) + ' shows the key ' + t.trim());
      });
    });
    return out;
  }
  function state() {
    var screens = [];
    document.querySelectorAll('[id^="screen-"]').forEach(function (e) { if (shown(e)) screens.push(e.id); });
    return {screen: document.body.dataset.screen || '', dialog: document.body.dataset.dialog || '',
            toast: document.body.dataset.toast || '', shownScreens: screens};
  }
  return {shown: shown, problems: problems, state: state};
})();
)JS";

struct PageMessage {
  std::string name;
  std::string data;
};

// One window with one view showing the bundle's page; made once per suite.
class PageHost {
 public:
  PageHost() : logger_("page-test-log"), capture_("page-test-log") {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The installer window's default size.
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
    layout_ = gtk_layout_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(window_), layout_);
    gtk_widget_show_all(window_);
    quenta::AddLogTarget(quenta::GetLoggerRegistry(), &capture_);
    quenta::SetProgramLogger(&logger_);
  }

  ~PageHost() {
    view_.reset();
    gtk_widget_destroy(window_);
    SpinFor(50);
    quenta::SetProgramLogger(nullptr);
    quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &capture_);
  }

  static std::string PageUrl() {
    const std::string path = BundleResources() + "/resources/index.html";
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string url = uri != nullptr ? uri : "";
    g_free(uri);
    return url;
  }

  // A new view loads the page; true once the page said it was ready (its name in started).
  bool Load(std::string* started = nullptr) {
    view_.reset();
    messages_.clear();
    HtmlViewInitData init;
    init.parentViewPtr = layout_;
    init.callbackContext = this;
    init.messageCallbackFnPtr = [](const std::string& name, const std::string& data, void* self) {
      static_cast<PageHost*>(self)->messages_.push_back({name, data});
    };
    view_ = std::make_unique<GtkWebViewDelegate>();
    if (!view_->createWebView(init)) return false;
    view_->ResizeView(0, 0, kWidth, kHeight);
    view_->showView();
    if (!view_->setUrl(PageUrl())) return false;
    return WaitForStart(started);
  }

  // The same view loads its page again, as after a reload the user did not ask for.
  bool Reload(std::string* started = nullptr) {
    messages_.clear();
    webkit_web_view_reload(WEBKIT_WEB_VIEW(view_->getWebView()));
    return WaitForStart(started);
  }

  // A page in its first state for the locale: loaded once, then reloaded and re-initialized.
  bool Fresh(const std::string& locale) {
    // Errors of the page's start count too.
    freshMark_ = errorMark_ = capture_.Lines().size();
    std::string started;
    const bool ready = view_ ? Reload(&started) : Load(&started);
    if (!ready) return false;
    Send(started == "documentReady" ? "initialize" : "reinitialize", Compact(InitializeData(locale)));
    if (!WaitFor("document.body.dataset.locale === " + Compact(Json::Value(locale)))) return false;
    messages_.clear();
    return true;
  }

  void Send(const std::string& name, const std::string& data) { view_->sendMessageToView(name, data); }
  void SendJson(const std::string& name, const Json::Value& data) { Send(name, Compact(data)); }

  // The script's value as JSON; null (and a failure) when it did not run.
  Json::Value Eval(const std::string& script) {
    std::string result;
    if (!view_->executeScript(std::string(kPageHelpers) + script, 0, result)) {
      ADD_FAILURE() << "the script did not run: " << script;
      return Json::Value();
    }
    return ParseJson(result);
  }

  // Waits (bounded) until the expression holds in the page.
  bool WaitFor(const std::string& expression, int seconds = 10) {
    return SpinUntil([&] {
      std::string result;
      return view_->executeScript(std::string(kPageHelpers) + "!!(" + expression + ")", 0, result) &&
             result == "true";
    }, seconds);
  }

  // Lets what the page does after a message settle: the messages before this point have run,
  // and two animation frames have passed.
  void Settle() {
    Eval("window.__frames = 0; requestAnimationFrame(function () { requestAnimationFrame(function () {"
         " window.__frames = 2; }); }); 1");
    WaitFor("window.__frames === 2", 5);
    SpinFor(30);
  }

  Json::Value State() { return Eval("__check.state()"); }
  std::vector<std::string> Problems() {
    std::vector<std::string> out;
    for (const Json::Value& p : Eval("__check.problems()")) out.push_back(p.asString());
    return out;
  }
  bool Shown(const std::string& selector) {
    return Eval("__check.shown(document.querySelector(" + Compact(Json::Value(selector)) + "))").asBool();
  }
  std::string Text(const std::string& selector) {
    const Json::Value text = Eval("(function(){var e = document.querySelector(" +
                                  Compact(Json::Value(selector)) + "); return e ? e.textContent : null;})()");
    return text.isString() ? text.asString() : "<none>";
  }
  // Clicks the element; false when it is not there.
  bool Click(const std::string& selector) {
    return Eval("(function(){var e = document.querySelector(" + Compact(Json::Value(selector)) +
                "); if (!e) return false; e.click(); return true;})()")
        .asBool();
  }
  // A key pressed where the focus is.
  void Key(const std::string& key) {
    Eval("(function(){var t = document.activeElement || document.body; var o = {key: " +
         Compact(Json::Value(key)) + ", bubbles: true, cancelable: true};"
         " t.dispatchEvent(new KeyboardEvent('keydown', o)); t.dispatchEvent(new KeyboardEvent('keyup', o));"
         " return 1;})()");
  }
  // Types into a field as a person would: the value, then an input event.
  void Type(const std::string& selector, const std::string& text) {
    Eval("(function(){var e = document.querySelector(" + Compact(Json::Value(selector)) + "); e.focus();"
         " e.value = " + Compact(Json::Value(text)) + "; e.dispatchEvent(new Event('input', {bubbles: true}));"
         " return 1;})()");
  }

  // The messages the page sent since the last call.
  std::vector<PageMessage> Take() {
    SpinFor(30);
    std::vector<PageMessage> taken;
    taken.swap(messages_);
    return taken;
  }
  const std::vector<PageMessage>& messages() const { return messages_; }

  // Every line the page's bridge logged since the page was made fresh.
  std::vector<LogLine> PageLog() const { return PageLines(freshMark_); }
  // The page's errors and warnings since the last call.
  std::vector<std::string> TakeErrors() {
    SpinFor(30);
    std::vector<std::string> errors;
    for (const LogLine& line : PageLines(errorMark_))
      if (line.level >= 40) errors.push_back(line.message);
    errorMark_ = capture_.Lines().size();
    return errors;
  }

  GtkWebViewDelegate* view() { return view_.get(); }

  static constexpr int kWidth = 1000;
  static constexpr int kHeight = 700;

 private:
  std::vector<LogLine> PageLines(size_t from) const {
    std::vector<LogLine> lines = capture_.Lines();
    std::vector<LogLine> page;
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].tag == "JS") page.push_back(lines[i]);
    return page;
  }

  bool WaitForStart(std::string* started) {
    const bool ok = SpinUntil([&] {
      for (const PageMessage& m : messages_)
        if (m.name == "documentReady" || m.name == "documentExpired") return true;
      return false;
    });
    if (!ok) return false;
    for (const PageMessage& m : messages_)
      if ((m.name == "documentReady" || m.name == "documentExpired") && started != nullptr) *started = m.name;
    return true;
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* layout_ = nullptr;
  std::unique_ptr<GtkWebViewDelegate> view_;
  std::vector<PageMessage> messages_;
  quenta::Logger logger_;
  CapturingTarget capture_;
  size_t freshMark_ = 0;
  size_t errorMark_ = 0;
};

// A suite's page: the display and the toolkit once per process, one page per suite, made fresh
// in English before each test.
class PageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(UseOwnDisplay(&error)) << error;
    // Software GL on the test server draws each composited frame slowly; the checks read the
    // page's layout, which is the same without compositing.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    if (!toolkit_) {
      ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
      gtkui::InstallToolkit();
      toolkit_ = true;
    }
    host_ = new PageHost();
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(host_->Fresh("en_US")) << "the page did not start"; }
  void TearDown() override {
    for (const std::string& error : host_->TakeErrors()) ADD_FAILURE() << "page error: " << error;
  }

  // The names of the messages, in order.
  static std::vector<std::string> Names(const std::vector<PageMessage>& messages) {
    std::vector<std::string> names;
    for (const PageMessage& m : messages) names.push_back(m.name);
    return names;
  }

  static inline PageHost* host_ = nullptr;
  static inline bool toolkit_ = false;
};

}  // namespace velmora_test
