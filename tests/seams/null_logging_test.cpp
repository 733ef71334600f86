// A null service leaves a trace in the program log under its own class name.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "LogCallback.h"
#include "LogLevel.h"
#include "LogTargetBase.h"
#include "Logger.h"
#include "LoggerRegistry.h"
#include "MessageGateway.h"
#include "UserProfile.h"
#include "NullViewMediator.h"
#include "RecordingViewMediator.h"

namespace {

// One log call as LineTarget keeps it, copied into strings because the pointers passed to Log are
// not kept.
struct Line {
  std::string module, tag, message;
};

// Collects log lines in memory instead of writing them out. The mutex guards lines_ between Log
// and lines(), which returns a copy so that the caller reads it without the lock.
class LineTarget : public quenta::LogTargetBase {
 public:
  explicit LineTarget(const char* name) { SetName(name); }
  bool OpenFile(std::ofstream&) override { return true; }
  bool Open() override { return true; }
  bool Close() override { return true; }
  // In the format attribute the hidden this pointer counts as argument 1, which makes format
  // number 9; the 0 says that the arguments arrive as a va_list. A null module or tag becomes "",
  // since a std::string must not be built from null. A message longer than 1023 characters is cut
  // to fit the buffer.
  bool Log(int, const char*, const char*, const char* c3, const char* c4, const char*,
           const char*, const char* format, va_list args, int64_t,
           bool) override __attribute__((format(printf, 9, 0))) {
    char buffer[1024];
    vsnprintf(buffer, sizeof buffer, format, args);
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back({c3 ? c3 : "", c4 ? c4 : "", buffer});
    return true;
  }
  bool WriteHeader(int, const char*, const char*, const char*, const char*,
                   const quenta::LogHeader*, bool) override {
    return true;
  }
  std::vector<Line> lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

TEST(NullLogging, EachCallIsLoggedUnderModuleAndClassName) {
  LineTarget target("seams-null-log");
  target.SetLogLevel(quenta::LOG_TRACE);
  ASSERT_TRUE(quenta::AddLogTarget(quenta::GetLoggerRegistry(), &target));
  quenta::Logger program("seams-null-log");
  quenta::SetProgramLogger(&program);

  NullMessageGateway(false, false).sendPacket(6, "x");
  NullUserProfile().getNetworkState(true);
  NullViewMediator().sendMessageToView("showMainScreen", "");

  // The logger and the target are locals, so both are detached before they go out of scope.
  quenta::SetProgramLogger(nullptr);
  quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &target);
  const std::vector<Line> lines = target.lines();
  // This must be fatal: the loop runs over lines but indexes expected, which has three rows.
  ASSERT_EQ(lines.size(), 3u);
  const char* expected[][2] = {{"NullMessageGateway", "sendPacket"},
                               {"NullUserProfile", "getNetworkState"},
                               {"NullViewMediator", "sendMessageToView"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].module, "YRTB");
    EXPECT_EQ(lines[i].tag, expected[i][0]);
    // Only the start of the message is fixed; whatever follows the method name may change.
    EXPECT_EQ(lines[i].message.rfind(expected[i][1], 0), 0u) << lines[i].message;
  }
}

}  // namespace
