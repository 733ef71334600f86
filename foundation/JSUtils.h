#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quenta {
class Logger;
}

// Runs one function of a JavaScript text that comes from outside the program. Every run happens
// in a fresh JavaScriptCore context inside the "jsrunner" helper process, started with a cleared
// environment and watched by the caller: past the wall-clock limit or the resident-memory limit
// the helper is killed and the run fails. Log tag "JSUtils".
namespace JSUtils {

struct Limits {
  int timeLimitMs = 10000;                        // wall clock, from start to the helper's end
  uint64_t memoryLimitBytes = 512ull * 1024 * 1024;  // resident size of the helper
};

// Calls functionName of script with the arguments (as JavaScript strings) through a wrapper that
// turns a thrown exception into false. True when it returned a string: result holds it as UTF-8.
// On false result holds "JSGlobalContextCreateError", "JSSyntaxError[|<exception>]",
// "JSEvaluateError|<exception>" or "JSFunctionCallError|[<exception>]". Failures of the helper
// itself also read "JSFunctionCallError|" followed by one of the reasons below. result is
// emptied first in every case.
bool ExecuteJSFunction(const std::string& script, const std::string& functionName,
                       const std::vector<std::string>& arguments, std::string& result,
                       quenta::Logger* logger);
bool ExecuteJSFunction(const std::string& script, const std::string& functionName,
                       const std::vector<std::string>& arguments, std::string& result,
                       const Limits& limits, quenta::Logger* logger);

// Reasons after "JSFunctionCallError|" when the helper, not the script, decided the outcome.
constexpr const char kReasonTimeout[] = "timeout";              // wall-clock limit reached
constexpr const char kReasonMemory[] = "memory limit";          // resident-memory limit reached
constexpr const char kReasonTooLarge[] = "request too large";   // caps of the request below
constexpr const char kReasonUnavailable[] = "runner unavailable";  // helper missing or not started
constexpr const char kReasonFailed[] = "runner failed";  // crashed, or no valid reply
constexpr const char kReasonResultTooLarge[] = "result too large";  // beyond wire::kMaxResult

// The helper's wire format. Numbers are 32-bit unsigned, big-endian; a text is its byte count
// followed by its bytes (no terminator).
//   request  (standard input, closed after it):  "VJS1" script functionName count argument*count
//   response (standard output):                  "VJS1" success(1 byte: 0 or 1) result
//                                                 count (level text)*count
// Requests beyond the caps are refused by both sides; a response beyond kMaxResponse, with
// trailing bytes or more than kMaxLogLines lines is not a valid reply.
namespace wire {

constexpr size_t kMaxScript = 8u << 20;
constexpr size_t kMaxFunctionName = 4u << 10;
constexpr size_t kMaxArgument = 1u << 20;
constexpr size_t kMaxArguments = 64;
constexpr size_t kMaxRequest = 4 + 4 + kMaxScript + 4 + kMaxFunctionName + 4 +
                               kMaxArguments * (4 + kMaxArgument);
constexpr size_t kMaxResult = 16u << 20;        // a longer string result fails the run
constexpr size_t kMaxExceptionText = 1u << 20;  // exception texts are cut to this size
constexpr size_t kMaxLogLines = 8;
constexpr size_t kMaxResponse = 32u << 20;

struct Request {
  std::string script;
  std::string functionName;
  std::vector<std::string> arguments;
};

struct LogLine {
  int level = 0;
  std::string text;
};

struct Response {
  bool success = false;
  std::string result;
  std::vector<LogLine> log;
};

// False when the request exceeds a cap.
bool WithinCaps(const Request& request);
std::string EncodeRequest(const Request& request);
// False on a malformed or oversized request, or bytes left over.
bool DecodeRequest(const std::string& bytes, Request* out);
std::string EncodeResponse(const Response& response);
bool DecodeResponse(const std::string& bytes, Response* out);

}  // namespace wire

}  // namespace JSUtils
