#include "JSUtils.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "TestHelpers.h"
#include "Sanitizers.h"

namespace {

using velmora_test::LinkTarget;
using velmora_test::ReadFile;

// Children of this process, zombies included (they are still listed under /proc).
std::vector<pid_t> OwnChildren() {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string stat = ReadFile(std::string("/proc/") + entry->d_name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid == getpid()) children.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
  }
  closedir(proc);
  return children;
}

size_t OpenDescriptors() {
  size_t count = 0;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (readdir(fds) != nullptr) ++count;
    closedir(fds);
  }
  return count;
}

class JSUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseRunner(JSRUNNER_PATH);
    descriptors_ = OpenDescriptors();
  }
  void TearDown() override {
    EXPECT_TRUE(OwnChildren().empty()) << "a helper was left behind";
    EXPECT_EQ(OpenDescriptors(), descriptors_) << "a descriptor was left open";
  }

  void UseRunner(const std::string& path) {
    settings_.Change([&](platform::Settings& s) { s.tools["jsrunner"] = path; });
  }

  velmora_test::ScopedSettings settings_;
  velmora_test::LogCapture log_;
  size_t descriptors_ = 0;

  static bool Run(const std::string& script, const std::string& function,
                  const std::vector<std::string>& arguments, std::string* result) {
    *result = "stale";
    return JSUtils::ExecuteJSFunction(script, function, arguments, *result, nullptr);
  }
};

struct OutcomeCase {
  const char* name;
  const char* script;
  std::vector<std::string> arguments;
  bool success;
  const char* result;  // exact, or a prefix when prefixOnly
  bool prefixOnly;
};

TEST_F(JSUtilsTest, OutcomesFollowTheFunctionsResult) {
  const OutcomeCase cases[] = {
      {"no arguments", "function f() { return 'count=' + arguments.length; }", {}, true,
       "count=0", false},
      {"three arguments", "function f(a, b, c) { return a + b + c; }", {"x", "y", "z"}, true,
       "xyz", false},
      {"syntax error", "function f( { return 'x'; }", {}, false, "JSSyntaxError|", true},
      {"top-level throw", "throw new Error('boom');", {}, false, "JSEvaluateError|Error: boom",
       false},
      {"missing function", "function g() { return 'g'; }", {}, false, "JSFunctionCallError|",
       false},
      {"function throws", "function f() { throw new Error('inner'); }", {}, false,
       "JSFunctionCallError|", false},
      {"number", "function f() { return 42; }", {}, false, "JSFunctionCallError|", false},
      {"object", "function f() { return {a: 'b'}; }", {}, false, "JSFunctionCallError|", false},
      {"undefined", "function f() {}", {}, false, "JSFunctionCallError|", false},
      {"empty string", "function f() { return ''; }", {}, true, "", false},
      {"non-ASCII", "function f() { return 'Gr\\u00fc\\u00dfe \\u6771\\u4eac \\ud83d\\ude00'; }",
       {}, true, "Grüße 東京 😀", false},
      {"UTF-8 in the script", "function f() { return 'Ωmega-' + 'ß'; }", {}, true, "Ωmega-ß",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string result;
    EXPECT_EQ(Run(c.script, "f", c.arguments, &result), c.success);
    if (c.prefixOnly) {
      EXPECT_EQ(result.rfind(c.result, 0), 0u) << result;
      EXPECT_GT(result.size(), std::string(c.result).size()) << "exception text expected";
    } else {
      EXPECT_EQ(result, c.result);
    }
  }
}

TEST_F(JSUtilsTest, ArgumentsArriveIntactAsStrings) {
  const std::vector<std::string> arguments = {
      "double \" single ' back ` slash \\ ${x}",
      "line one\nline two\r\nend\t",
      "Ünïcødé Ελληνικά 中文 😀",
      "",
      "); } catch (e) { return 'injected'; } function x() { return (",
      std::string(100000, 'a'),
  };
  const char* script =
      "function f() {"
      "  var out = [];"
      "  for (var i = 0; i < arguments.length; i++) {"
      "    if (typeof arguments[i] !== 'string') return 'not a string: ' + i;"
      "    out.push(arguments[i]);"
      "  }"
      "  return out.join('\\u0001');"
      "}";
  std::string expected;
  for (size_t i = 0; i < arguments.size(); ++i) expected += (i ? "\x01" : "") + arguments[i];
  std::string result;
  EXPECT_TRUE(Run(script, "f", arguments, &result));
  EXPECT_EQ(result, expected);
}

TEST_F(JSUtilsTest, RunsDoNotSeeEachOther) {
  std::string result;
  EXPECT_TRUE(Run("var leaked = 'x'; function f() { return 'first'; }", "f", {}, &result));
  EXPECT_EQ(result, "first");
  EXPECT_TRUE(Run("function f() { return typeof leaked + '/second'; }", "f", {}, &result));
  EXPECT_EQ(result, "undefined/second");
  // A third script without f must not find either earlier definition.
  EXPECT_FALSE(Run("function g() { return 'g'; }", "f", {}, &result));
  EXPECT_EQ(result, "JSFunctionCallError|");
}

TEST_F(JSUtilsTest, LogLinesAreThoseOfTheRun) {
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::pair<uint64_t, std::string>> lines;
  };
  const Case cases[] = {
      {"success", "function f() { return 'ok'; }", {{20, "Executed JS Function successfully."}}},
      {"syntax",
       "function f( {",
       {{50, "JS Error: Incorrect Syntax."},
        {50, "JS Error: Incorrect Syntax Exception: SyntaxError: *"}}},
      {"evaluate",
       "throw 'top';",
       {{50, "JS Error: Exception: top while evaluating the script: throw 'top';"}}},
      {"not a string",
       "function f() { return 1; }",
       {{50, "Return value of JScript is not a string or an exception occured in JSScript "
             "passed for execution."},
        {50, "JS Error: Failed in function execution. Either the return value is non-string or "
             "function threw an exception."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string result;
    Run(c.script, "f", {}, &result);
    auto lines = log_.take();
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].level, c.lines[i].first);
      EXPECT_EQ(lines[i].module, "QuentaUtils");
      EXPECT_EQ(lines[i].tag, "JSUtils");
      // "*" ends a line whose rest is the engine's own wording.
      const std::string& want = c.lines[i].second;
      if (!want.empty() && want.back() == '*') {
        EXPECT_EQ(lines[i].message.rfind(want.substr(0, want.size() - 1), 0), 0u)
            << lines[i].message;
      } else {
        EXPECT_EQ(lines[i].message, want);
      }
    }
  }
}

TEST_F(JSUtilsTest, EndlessLoopIsStoppedAtTheTimeLimitInAConfinedProcess) {
  // The production limit: time enough for the helper to start and be seen running however
  // loaded the machine is.
  const JSUtils::Limits limits;
  std::string result;
  bool outcome = true;
  std::atomic<bool> finished{false};
  std::thread runner([&] {
    outcome = JSUtils::ExecuteJSFunction("function f() { while (true) {} }", "f", {}, result,
                                         limits, nullptr);
    finished = true;
  });

  // While the loop runs, look at the helper from outside. It sets its limits and then gives up
  // root before it runs the script: wait for the new uid, keeping the last status it had.
  pid_t helper = -1;
  std::string environment = "unread";
  std::string limitsText;
  std::string status;
  while (!finished.load()) {
    for (pid_t child : helper < 0 ? OwnChildren() : std::vector<pid_t>()) {
      if (LinkTarget("/proc/" + std::to_string(child) + "/exe") != JSRUNNER_PATH) continue;
      helper = child;
      environment = ReadFile("/proc/" + std::to_string(child) + "/environ");
    }
    const std::string proc = "/proc/" + std::to_string(helper);
    const std::string now = helper < 0 ? std::string() : ReadFile(proc + "/status");
    if (!now.empty()) {
      status = now;
      if (geteuid() != 0 || status.find("\nUid:\t0\t") == std::string::npos) {
        limitsText = ReadFile(proc + "/limits");
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  runner.join();

  EXPECT_FALSE(outcome);
  EXPECT_EQ(result, "JSFunctionCallError|timeout");
  ASSERT_GT(helper, 0) << "the helper was not seen running";
  EXPECT_EQ(environment, "");
#if VELMORA_SANITIZED
  // Sanitizer builds of the helper run without the address-space backstop.
#else
  EXPECT_NE(limitsText.find("Max address space         17179869184"), std::string::npos)
      << limitsText;
#endif
  if (geteuid() == 0) {
    ASSERT_NE(status.find("\nUid:"), std::string::npos);
    EXPECT_EQ(status.find("\nUid:\t0\t"), std::string::npos) << "runs as root";
  }
  EXPECT_NE(access(("/proc/" + std::to_string(helper)).c_str(), F_OK), 0) << "not reaped";
  auto lines = log_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 50u);
}

TEST_F(JSUtilsTest, AllocationBombIsKilledAtTheMemoryLimit) {
  JSUtils::Limits limits;
  // The time limit is far off: the reason in the result shows which limit stopped the script.
  limits.timeLimitMs = 120000;
  limits.memoryLimitBytes = 160ull << 20;
  const char* script =
      "function f() { var keep = []; while (true) { keep.push(new Array(1 << 20).fill(1.5)); } }";
  std::string result;
  EXPECT_FALSE(JSUtils::ExecuteJSFunction(script, "f", {}, result, limits, nullptr));
  EXPECT_EQ(result, "JSFunctionCallError|memory limit");
}

TEST_F(JSUtilsTest, RunnerProblemsAreFailures) {
  std::string result;
  std::vector<std::string> tooMany(JSUtils::wire::kMaxArguments + 1, "a");
  EXPECT_FALSE(Run("function f() { return 'x'; }", "f", tooMany, &result));
  EXPECT_EQ(result, "JSFunctionCallError|request too large");
  EXPECT_FALSE(Run("function f() { return 'x'; }", "f",
                   {std::string(JSUtils::wire::kMaxArgument + 1, 'a')}, &result));
  EXPECT_EQ(result, "JSFunctionCallError|request too large");

  UseRunner("/nonexistent/jsrunner");
  EXPECT_FALSE(Run("function f() { return 'x'; }", "f", {}, &result));
  EXPECT_EQ(result, "JSFunctionCallError|runner unavailable");
  // A program that answers nothing the runner's way.
  UseRunner("/bin/true");
  EXPECT_FALSE(Run("function f() { return 'x'; }", "f", {}, &result));
  EXPECT_EQ(result, "JSFunctionCallError|runner failed");
}

TEST(JSUtilsWireTest, MessagesRoundTripAndBadBytesAreRefused) {
  JSUtils::wire::Request request{"function f(a) { return a; }", "f", {"one", "", "tw\0o"}};
  request.arguments[2] = std::string("tw\0o", 4);
  JSUtils::wire::Request decoded;
  const std::string bytes = JSUtils::wire::EncodeRequest(request);
  ASSERT_TRUE(JSUtils::wire::DecodeRequest(bytes, &decoded));
  EXPECT_EQ(decoded.script, request.script);
  EXPECT_EQ(decoded.functionName, request.functionName);
  EXPECT_EQ(decoded.arguments, request.arguments);

  JSUtils::wire::Response response{true, "résultat", {{20, "a"}, {50, "b"}}};
  JSUtils::wire::Response back;
  const std::string reply = JSUtils::wire::EncodeResponse(response);
  ASSERT_TRUE(JSUtils::wire::DecodeResponse(reply, &back));
  EXPECT_TRUE(back.success);
  EXPECT_EQ(back.result, response.result);
  ASSERT_EQ(back.log.size(), 2u);
  EXPECT_EQ(back.log[1].level, 50);
  EXPECT_EQ(back.log[1].text, "b");

  std::string badMagic = bytes;
  badMagic[0] = 'X';
  std::string hugeLength = bytes;
  hugeLength[4] = '\x7f';
  const std::string broken[] = {bytes.substr(0, bytes.size() - 1), bytes + "x", badMagic,
                                hugeLength, ""};
  for (const auto& b : broken) EXPECT_FALSE(JSUtils::wire::DecodeRequest(b, &decoded));
  std::string badFlag = reply;
  badFlag[4] = 2;
  EXPECT_FALSE(JSUtils::wire::DecodeResponse(badFlag, &back));
  EXPECT_FALSE(JSUtils::wire::DecodeResponse(reply.substr(0, reply.size() - 1), &back));
}

}  // namespace
