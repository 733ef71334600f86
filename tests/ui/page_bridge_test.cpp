// What a call of the page's bridge object does: messages with two texts reach the mediator's
// callback, log calls write one bounded, escaped line; anything else is ignored.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PageBridge.h"
#include "RecordingContextTest.h"

namespace {

using pagebridge::Argument;

// Collects what the bridge hands on, in order of arrival. The fixture passes its address as the
// callback's context, so it must live as long as the view data that points to it.
struct Received {
  std::vector<std::pair<std::string, std::string>> messages;
};

// The view data holds a bare function pointer, so state can only come in through the context. The
// cast is unchecked: callbackContext must point to a Received.
void OnMessage(const std::string& name, const std::string& data, void* context) {
  static_cast<Received*>(context)->messages.emplace_back(name, data);
}

class PageBridgeTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    MakeContext(false);
    view_.messageCallbackFnPtr = &OnMessage;
    view_.callbackContext = &received_;
  }
  // The page's lines since the mark.
  std::vector<velmora_test::LogLine> PageLines(size_t mark) {
    std::vector<velmora_test::LogLine> out;
    const auto lines = capture_.Lines();
    // Starting at the mark leaves out lines from set-up and earlier cases; the tag leaves out what
    // the rest of the program logs.
    for (size_t i = mark; i < lines.size(); ++i)
      if (lines[i].tag == "JS") out.push_back(lines[i]);
    return out;
  }
  HtmlViewInitData view_;
  Received received_;
};

Argument Text(const std::string& text) { return Argument{true, text}; }
// It carries a readable "1", but its flag says it is not text, so code that looked only at the
// string would accept it.
const Argument kNumber{false, "1"};

TEST_F(PageBridgeTest, MessagesNeedTwoTexts) {
  struct Case {
    std::vector<Argument> args;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {{Text("a"), Text("b")}, true},  {{Text("a"), Text("b"), kNumber}, true},
      {{Text("a")}, false},            {{}, false},
      {{Text("a"), kNumber}, false},   {{kNumber, Text("b")}, false},
  };
  for (const Case& c : cases) {
    received_.messages.clear();
    pagebridge::HandlePageCall(view_, "messageFromHtml", c.args);
    EXPECT_EQ(received_.messages.size(), c.delivered ? 1u : 0u) << c.args.size();
  }
  received_.messages.clear();
  // Valid arguments under a wrong name: the method name must match exactly, including case.
  pagebridge::HandlePageCall(view_, "messageFromNative", {Text("a"), Text("b")});
  pagebridge::HandlePageCall(view_, "MessageFromHtml", {Text("a"), Text("b")});
  EXPECT_TRUE(received_.messages.empty());
}

TEST_F(PageBridgeTest, LogCallsWriteOneBoundedEscapedLine) {
  struct Case {
    const char* method;
    std::vector<Argument> args;
    int level;  // 0: nothing logged
    std::string logged;
  };
  const std::string longText(10000, 'x');
  // A euro sign takes three bytes, so 1333 of them fill 3999 of the 4000 allowed; one more would
  // end at 4002 and is left out whole.
  std::string euros, eurosKept;
  for (int i = 0; i < 2000; ++i) euros += "\xE2\x82\xAC";
  for (int i = 0; i < 1333; ++i) eurosKept += "\xE2\x82\xAC";
  // The cut counts escaped text: after 3999 plain bytes a newline would become the four characters
  // \x0a, so it is dropped whole rather than split.
  const std::vector<Case> cases = {
      {"logError", {Text("%s%n%x")}, 50, "%s%n%x"},
      {"logWarn", {Text("w")}, 40, "w"},
      {"logInfo", {Text("line\nforged\x1b[0m")}, 30, "line\\x0aforged\\x1b[0m"},
      {"logDebug", {Text("d")}, 20, "d"},
      {"logTrace", {Text("t")}, 10, "t"},
      {"logInfo", {Text(longText)}, 30, std::string(4000, 'x') + "..."},
      {"logInfo", {Text(euros)}, 30, eurosKept + "..."},  // never half a character
      {"logInfo", {Text(std::string(3999, 'x') + "\n")}, 30, std::string(3999, 'x') + "..."},
      {"logInfo", {kNumber}, 0, ""},
      {"logInfo", {}, 0, ""},
      {"logFatal", {Text("f")}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + std::string(" ") + c.logged.substr(0, 20));
    const size_t mark = capture_.Lines().size();
    pagebridge::HandlePageCall(view_, c.method, c.args);
    const auto lines = PageLines(mark);
    // Fatal, because the checks below read lines[0].
    ASSERT_EQ(lines.size(), c.level != 0 ? 1u : 0u);
    if (c.level == 0) continue;
    EXPECT_EQ(lines[0].level, static_cast<uint64_t>(c.level));
    EXPECT_EQ(lines[0].module, "YRTB");
    EXPECT_EQ(lines[0].message, c.logged);
  }
}

TEST_F(PageBridgeTest, NamesInTheScriptAreQuoted) {
  view_.jsObjectName = "J\"];alert(1);//\n";
  const std::string script = pagebridge::BridgeScript(view_, "bridge</script>");
  // The search text ends in a real newline, so it would match only if the name were pasted in
  // unescaped; the next check wants the quoted form, with a backslash and an n.
  EXPECT_EQ(script.find("alert(1);//\n"), std::string::npos);
  EXPECT_NE(script.find(R"("J\"];alert(1);//\n")"), std::string::npos);
  EXPECT_NE(script.find("window.top !== window"), std::string::npos);
  EXPECT_NE(script.find("\"messageFromHtml\""), std::string::npos);
}

}  // namespace
