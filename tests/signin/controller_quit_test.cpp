// Quitting while a request of the sign-in library waits on a service that never answers: the
// process that holds the controller ends within seconds of the quit, not at the request's
// one-minute limit. Timed on the real process (quit_probe.cpp), from SIGTERM to its end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ServiceProcess.h"
#include "TestHelpers.h"
#include "TestRoot.h"

namespace controller_quit_test {
namespace {

TEST(ControllerQuitTest, EndsWithinSecondsWhileAServiceNeverAnswers) {
  if (!velmora_test::TestUser(velmora_test::ConsoleUserName()))
    GTEST_SKIP() << "needs root and the test console user";
  // The requests' limit is 60 s; a quit that waits for them takes that long at least.
  constexpr auto kBound = std::chrono::seconds(20);
  for (const char* scenario : {"IngestUploadNeverAnswered", "SyncAuthSaveNeverAnswered"}) {
    SCOPED_TRACE(scenario);
    velmora_test::ServiceProcess probe;
    std::string error;
    ASSERT_TRUE(probe.StartReady(SIGNIN_QUIT_PROBE,
                                 {std::string("--gtest_filter=QuitProbe.") + scenario}, &error,
                                 120000))
        << error;
    const auto quit = std::chrono::steady_clock::now();
    probe.Stop(90000);
    const auto took = std::chrono::steady_clock::now() - quit;
    std::printf("[ quit ] %s: ended %lld ms after SIGTERM with status %d\n", scenario,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                probe.exitStatus());
    EXPECT_LT(took, kBound);
    EXPECT_EQ(probe.exitStatus(), 0);
  }
}

}  // namespace
}  // namespace controller_quit_test
