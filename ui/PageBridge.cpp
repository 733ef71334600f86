/*
 * Connects the page's script object to native code from both ends. BridgeScript produces the
 * script whose methods post their name and arguments to the toolkit, and HandlePageCall takes what
 * the toolkit reports and picks the message callback or the program log. Page text bound for the
 * log passes through TextForLog first. No state is kept between calls; names and callbacks come
 * from the view's record.
 */
#include "PageBridge.h"

#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <string>

#include "LogCallback.h"

namespace pagebridge {

namespace {

// The page's text in a line, escapes included: within the 4 KiB a log line holds, with room
// for the cut marker.
constexpr size_t kMaxLoggedBytes = 4000;

struct LogMethod {
  const char* name;
  int level;
};
// The same names are written out in BridgeScript's method list; a method added here must be added
// there too, or the page cannot call it.
const LogMethod kLogMethods[] = {
    {"logError", 50}, {"logWarn", 40}, {"logInfo", 30}, {"logDebug", 20}, {"logTrace", 10}};

size_t Utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// The empty indentation keeps the JSON on one line; quotes, backslashes and control characters
// come out escaped.
std::string Quoted(const std::string& text) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, Json::Value(text));
}

}  // namespace

std::string TextForLog(const std::string& text) {
  std::string out;
  bool cut = false;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    char chunk[8] = {ch, '\0'};
    if (c < 0x20 || c == 0x7F) std::snprintf(chunk, sizeof(chunk), "\\x%02x", c);
    const size_t length = std::char_traits<char>::length(chunk);
    // An escape is added whole or not at all, so the cut never splits a "\x1b".
    if (out.size() + length > kMaxLoggedBytes) {
      cut = true;
      break;
    }
    out.append(chunk, length);
  }
  if (cut) {
    // Steps back over continuation bytes to the last lead byte and drops that character if it is
    // incomplete. With a three-byte character starting at 3998, only two bytes fit: 3998 + 3
    // exceeds 4000, so the text shrinks to 3998.
    size_t lead = out.size();
    while (lead > 0 && out.size() - lead < 4 &&
           (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80)
      --lead;
    if (lead > 0 && lead - 1 + Utf8Length(static_cast<unsigned char>(out[lead - 1])) > out.size())
      out.resize(lead - 1);
    out += "...";
  }
  return out;
}

void HandlePageCall(const HtmlViewInitData& view, const std::string& method,
                    const std::vector<Argument>& arguments) {
  // Tested before the log names, so a record that reuses one of them gets the message callback.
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
    // The text is an argument, not the format, so a "%" from the page is printed as it is.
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
  // Frozen, and defined below as a fixed property, so later page script can neither swap a method
  // nor replace the object.
  script += "  Object.freeze(bridge);\n";
  script += "  Object.defineProperty(window, " + Quoted(view.jsObjectName) +
            ", {value: bridge, writable: false, configurable: false});\n";
  script += "})();\n";
  return script;
}

}  // namespace pagebridge
