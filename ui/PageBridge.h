#pragma once

// The page's side of the bridge, shared by every toolkit: what a call of the page's JSObject
// does. The toolkit only reports the method name and the arguments; calls with missing or
// non-text arguments and unknown methods are ignored.

#include <string>
#include <vector>

#include "HtmlView.h"

namespace pagebridge {

// One argument of a page call: text, or something else (a number, an object, undefined...).
struct Argument {
  bool isText = false;
  std::string text;
};

// Text from the page as it may stand in one log line: control bytes written as "\xNN" escapes,
// so that it cannot forge lines, and cut (never inside a character) with "..." to fit 4 KiB.
std::string TextForLog(const std::string& text);

// "messageFromHtml" (or the record's name) with two texts: the view's message callback;
// "logError", "logWarn", "logInfo", "logDebug", "logTrace" with a text: the program log at level
// 50 to 10, module "YRTB", tag "JS", TextForLog of the text as the argument of "%s". Anything
// else: nothing.
void HandlePageCall(const HtmlViewInitData& view, const std::string& method,
                    const std::vector<Argument>& arguments);

// The document-start script that defines window[jsObjectName] in the top frame: each method
// posts {method, args} to the toolkit's message handler named handlerName.
std::string BridgeScript(const HtmlViewInitData& view, const std::string& handlerName);

}  // namespace pagebridge
