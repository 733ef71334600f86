#include "PageBridge.h"

#include <json/value.h>
#include <json/writer.h>

#include <cstdio>

#include "LogCallback.h"

namespace pagebridge {

namespace {

constexpr size_t kMaxLoggedBytes = 4096;

struct LogMethod {
  const char* name;
  int level;
};
const LogMethod kLogMethods[] = {
    {"logError", 50}, {"logWarn", 40}, {"logInfo", 30}, {"logDebug", 20}, {"logTrace", 10}};

// The page's text in one log line: at most 4 KiB of it (never splitting a character), control
// bytes written as escapes so that the page cannot forge lines.
std::string TextForLog(const std::string& text) {
  size_t end = text.size();
  bool cut = false;
  if (end > kMaxLoggedBytes) {
    end = kMaxLoggedBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    cut = true;
  }
  std::string out;
  out.reserve(end + 16);
  for (size_t i = 0; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\x%02x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (cut) out += "...";
  return out;
}

std::string Quoted(const std::string& text) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, Json::Value(text));
}

}  // namespace

void HandlePageCall(const HtmlViewInitData& view, const std::string& method,
                    const std::vector<Argument>& arguments) {
  if (method == view.messageFromHtmlFnName) {
    if (arguments.size() < 2 || !arguments[0].isText || !arguments[1].isText) return;
    if (view.messageCallbackFnPtr != nullptr)
      view.messageCallbackFnPtr(arguments[0].text, arguments[1].text, view.callbackContext);
    return;
  }
  for (const LogMethod& log : kLogMethods) {
    if (method != log.name) continue;
    if (arguments.empty() || !arguments[0].isText) return;
    const std::string text = TextForLog(arguments[0].text);
    quenta::ProgramLogCallback(static_cast<uint64_t>(log.level), "YRTB", "JS", "", "", "%s",
                               text.c_str());
    return;
  }
}

std::string BridgeScript(const HtmlViewInitData& view, const std::string& handlerName) {
  // Names go in as JSON strings: nothing in them can end the literal.
  std::string script;
  script += "(function () {\n";
  script += "  if (window.top !== window) return;\n";
  script += "  var handler = window.webkit.messageHandlers[" + Quoted(handlerName) + "];\n";
  script += "  var post = function (method, args) {\n";
  script += "    handler.postMessage({method: method, args: Array.prototype.slice.call(args)});\n";
  script += "  };\n";
  script += "  var bridge = {};\n";
  script += "  var methods = [" + Quoted(view.messageFromHtmlFnName) +
            ", \"logError\", \"logWarn\", \"logInfo\", \"logDebug\", \"logTrace\"];\n";
  script += "  methods.forEach(function (name) {\n";
  script += "    bridge[name] = function () { post(name, arguments); };\n";
  script += "  });\n";
  script += "  Object.freeze(bridge);\n";
  script += "  Object.defineProperty(window, " + Quoted(view.jsObjectName) +
            ", {value: bridge, writable: false, configurable: false});\n";
  script += "})();\n";
  return script;
}

}  // namespace pagebridge
