/*
 * Checks how a download adjusts its number of connections to the speed it measures. A fake
 * download supplies the byte total, the queue length and the clock; a test advances it, takes
 * samples, asks the controller to decide and has it report its state back through notify.
 * AdaptiveStep joins these parts into one tick and applies the decision to the connections. A
 * decision compares the settled mean speed with the mean at the decision before, so the order of
 * samples and decisions matters in each test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "AdaptiveConnectionController.h"
#include "AdaptiveStep.h"
#include "IDleIntercept.h"

namespace {

using dle::AdaptiveConnectionController;
using dle::AdaptiveStep;

// A download whose byte total advances at a chosen speed on a clock the test moves.
class FakeDownload : public dle::IAdaptiveTarget {
 public:
  uint64_t byteTotal() override { return bytes; }
  int32_t serializerQueueLength() override { return queue; }
  int32_t activeConnections() override { return active; }
  int32_t maxConnections() override { return maximum; }
  // Changes the active count as well as the tally, so later ticks see the new number of
  // connections when they work out their waiting time and limits.
  void addConnection() override {
    ++active;
    ++adds;
  }
  void removeConnection() override {
    --active;
    ++removes;
  }
  int32_t notify(int32_t kind, void* data, uint64_t size) override {
    // The data is cast only when both the kind and the size match the state record; any other
    // notice is ignored and still answered with 0.
    if (kind == dle::kInterceptAdaptive && size == sizeof(dle::AdaptiveStateRecord)) {
      const auto* record = static_cast<const dle::AdaptiveStateRecord*>(data);
      ++reports;
      // The texts are kept as strings, so they can be compared after the record has gone.
      reportedState = record->reportedState;
      queueCheck = record->queueCheck;
      divergence = record->divergence;
      acted = record->acted;
    }
    return 0;
  }

  // Moves time by the step and the byte total by speed (thousands of bytes per second).
  void advance(uint64_t speed, uint64_t millis) {
    now += millis;
    // Thousands of bytes per second are the same as bytes per millisecond, so no scaling is
    // needed: 1000 for 333 ms adds 333000 bytes.
    bytes += speed * millis;
  }

  uint64_t now = 5000;
  uint64_t bytes = 0;
  int32_t queue = 0;
  int32_t active = 4;
  int32_t maximum = 12;
  int adds = 0;
  int removes = 0;
  int reports = 0;
  std::string reportedState;
  std::string queueCheck;
  std::string divergence;
  bool acted = false;
};

// The monitor samples three times a second.
constexpr uint64_t kTickMillis = 333;

class AdaptiveControllerTest : public ::testing::Test {
 protected:
  // Enough samples at one speed to fill both rings with it: a stable window at that speed.
  void settle(uint64_t speed) {
    // Sixteen samples are twice the window of eight, so nothing of an earlier speed is left in it.
    for (int i = 0; i < 16; ++i) {
      download_.advance(speed, kTickMillis);
      controller_.addSample();
    }
  }

  // A first stable decision at the speed: from EXCITE, a rise over the previous mean of 0.
  void startAt(uint64_t speed) {
    settle(speed);
    bool acted = false;
    // A failed ASSERT in a helper leaves the helper, not the test that called it.
    ASSERT_EQ(controller_.decide(acted), dle::kAdaptiveAdd);
    ASSERT_TRUE(acted);
    ASSERT_EQ(controller_.state(), dle::kAdaptiveExcite);
  }

  FakeDownload download_;
  // The controller keeps a pointer to download_ and reads its clock, so download_ must stay
  // declared before it: members are built in order and destroyed in reverse.
  AdaptiveConnectionController controller_{&download_, [this] { return download_.now; }};
};

const char* Name(int32_t state) { return AdaptiveConnectionController::stateName(state); }

TEST_F(AdaptiveControllerTest, SpeedIsMeasuredBetweenSamplesWithinOneSecond) {
  // Three samples a second at 1000 kB/s: each one measures 1000, none reads as 0.
  settle(1000);
  EXPECT_EQ(controller_.runningMean(), 1000u);
  // Equal samples have no spread, which is what makes the window count as settled.
  EXPECT_EQ(controller_.variance(), 0u);
  // Irregular gaps keep the true rate.
  for (uint64_t gap : {90u, 410u, 7u, 250u, 1u, 600u, 333u, 40u}) {
    download_.advance(2500, gap);
    controller_.addSample();
  }
  // The eight gaps replace the whole window. Each sample divides its own bytes by its own time, so
  // even the gap of 1 ms gives 2500 bytes / 1 ms = 2500.
  EXPECT_EQ(controller_.runningMean(), 2500u);
}

TEST_F(AdaptiveControllerTest, SamplesInTheSameMillisecondRepeatTheLastSpeed) {
  settle(1000);
  // No time passes between these samples, so there is nothing to divide by. Eight of them fill the
  // window, and the mean would drop if they counted as 0.
  for (int i = 0; i < 8; ++i) controller_.addSample();
  EXPECT_EQ(controller_.runningMean(), 1000u);
}

// One row: the state before the decision, the new speed, and the state, action and reported
// comparison expected from it.
struct TransitionCase {
  int32_t from;
  uint64_t speed;  // after a previous mean of 1000
  int32_t state;
  int32_t action;
  const char* divergence;
};

TEST_F(AdaptiveControllerTest, TransitionTable) {
  using namespace dle;
  const char* rise = "Positive Divergence";
  const char* fall = "negative Divergence";
  const char* equal = "Equal Divergence";
  // Against a previous mean of 1000, speeds of 1200 and 800 are a rise and a fall, while those
  // from 950 to 1050 count as equal. The same result leads to different actions by state: a rise
  // adds from EXCITE but removes from DAMP, because it rewards the direction last taken.
  const TransitionCase cases[] = {
      {kAdaptiveDamp, 1200, kAdaptiveDamp, kAdaptiveRemove, rise},
      {kAdaptiveDamp, 800, kAdaptiveExcite, kAdaptiveAdd, fall},
      {kAdaptiveDamp, 1050, kAdaptiveDamp, kAdaptiveRemove, equal},
      {kAdaptiveNop, 1200, kAdaptiveExcite, kAdaptiveAdd, rise},
      {kAdaptiveNop, 800, kAdaptiveDamp, kAdaptiveRemove, fall},
      {kAdaptiveNop, 950, kAdaptiveNop, kAdaptiveKeep, equal},
      {kAdaptiveExcite, 1200, kAdaptiveExcite, kAdaptiveAdd, rise},
      {kAdaptiveExcite, 800, kAdaptiveDamp, kAdaptiveRemove, fall},
      {kAdaptiveExcite, 1000, kAdaptiveNop, kAdaptiveKeep, equal},
      {kAdaptiveProbeExcite, 1200, kAdaptiveExcite, kAdaptiveAdd, rise},
      {kAdaptiveProbeExcite, 800, kAdaptiveNop, kAdaptiveRemove, fall},
      {kAdaptiveProbeExcite, 1040, kAdaptiveNop, kAdaptiveRemove, equal},
      {kAdaptiveProbeDamp, 1200, kAdaptiveDamp, kAdaptiveRemove, rise},
      {kAdaptiveProbeDamp, 800, kAdaptiveNop, kAdaptiveAdd, fall},
      {kAdaptiveProbeDamp, 960, kAdaptiveDamp, kAdaptiveRemove, equal},
  };
  for (const TransitionCase& c : cases) {
    SCOPED_TRACE(std::string(Name(c.from)) + " at " + std::to_string(c.speed));
    // A fresh pair for each row, since the controller carries its samples, previous mean and state
    // from one decision to the next.
    FakeDownload download;
    AdaptiveConnectionController controller(&download, [&download] { return download.now; });
    auto settleAt = [&](uint64_t speed) {
      for (int i = 0; i < 16; ++i) {
        download.advance(speed, kTickMillis);
        controller.addSample();
      }
    };
    bool acted = false;
    settleAt(1000);
    // This decision stores 1000 as the mean the next one is compared with. Its own resulting state
    // is then overwritten by setState.
    ASSERT_EQ(controller.decide(acted), kAdaptiveAdd);
    controller.setState(c.from);
    settleAt(c.speed);
    EXPECT_EQ(controller.decide(acted), c.action);
    // acted says that a decision was taken, not that a connection changes, so it is true for
    // kAdaptiveKeep as well.
    EXPECT_TRUE(acted);
    EXPECT_STREQ(Name(controller.state()), Name(c.state));
    controller.reportState();
    EXPECT_EQ(download.reportedState, Name(c.state));
    EXPECT_EQ(download.divergence, c.divergence);
    EXPECT_TRUE(download.acted);
  }
}

TEST_F(AdaptiveControllerTest, UnsettledSpeedTakesNoDecision) {
  startAt(1000);
  // Half the window at a new speed: the spread is far above a tenth of the mean.
  for (int i = 0; i < 4; ++i) {
    download_.advance(3000, kTickMillis);
    controller_.addSample();
  }
  // Starts as true so that the check below proves decide clears it. Four samples at 1000 and four
  // at 3000 have a mean of 2000; each lies 1000 away from it, where a tenth of the mean is 200.
  bool acted = true;
  EXPECT_EQ(controller_.decide(acted), dle::kAdaptiveKeep);
  EXPECT_FALSE(acted);
  EXPECT_EQ(controller_.state(), dle::kAdaptiveExcite);
}

TEST_F(AdaptiveControllerTest, ProbesAlternateDampingAndExciting) {
  using namespace dle;
  startAt(1000);
  struct Step {
    uint64_t speed;
    int32_t state;
    int32_t action;
  };
  // The rows form one run on the same controller, so each depends on the state, mean and stability
  // count left by the row before and cannot be moved or tested alone.
  const Step steps[] = {
      {1000, kAdaptiveNop, kAdaptiveKeep},           // EXCITE, equal
      {1000, kAdaptiveNop, kAdaptiveKeep},           // stability count 1
      {1000, kAdaptiveProbeDamp, kAdaptiveRemove},   // count 2: the first probe damps
      {900, kAdaptiveNop, kAdaptiveAdd},             // the damping cost speed: back
      {900, kAdaptiveNop, kAdaptiveKeep},
      {900, kAdaptiveProbeExcite, kAdaptiveAdd},     // the next probe excites
      {900, kAdaptiveNop, kAdaptiveRemove},          // nothing gained: back
      {900, kAdaptiveNop, kAdaptiveKeep},
      {900, kAdaptiveProbeDamp, kAdaptiveRemove},    // and damps again
  };
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    settle(step.speed);
    bool acted = false;
    EXPECT_EQ(controller_.decide(acted), step.action);
    EXPECT_TRUE(acted);
    EXPECT_STREQ(Name(controller_.state()), Name(step.state));
  }
}

// The limit is exclusive: 501 forces a removal, while 500 leaves the decision to the speed, which
// rises from 0 and adds.
TEST_F(AdaptiveControllerTest, SerializerBacklogAboveFiveHundredForcesDamping) {
  struct QueueCase {
    int32_t queue;
    int32_t state;
    int32_t action;
    const char* queueCheck;
  };
  const QueueCase cases[] = {
      {501, dle::kAdaptiveDamp, dle::kAdaptiveRemove, "DAMP"},
      {500, dle::kAdaptiveExcite, dle::kAdaptiveAdd, "NOP"},
  };
  for (const QueueCase& c : cases) {
    SCOPED_TRACE(c.queue);
    FakeDownload download;
    AdaptiveConnectionController controller(&download, [&download] { return download.now; });
    download.queue = c.queue;
    // A rising speed, settled: the speed rules alone would add.
    for (int i = 0; i < 17; ++i) {
      download.advance(2000, kTickMillis);
      controller.addSample();
    }
    bool acted = false;
    EXPECT_EQ(controller.decide(acted), c.action);
    EXPECT_TRUE(acted);
    EXPECT_STREQ(Name(controller.state()), Name(c.state));
    controller.reportState();
    EXPECT_EQ(download.queueCheck, c.queueCheck);
  }
  // A backlog decides even while the speed is unsettled.
  FakeDownload download;
  AdaptiveConnectionController controller(&download, [&download] { return download.now; });
  download.queue = 501;
  download.advance(100, kTickMillis);
  controller.addSample();
  download.advance(9000, kTickMillis);
  controller.addSample();
  bool acted = false;
  // Two samples at very different speeds neither fill the window nor settle, yet the backlog is
  // acted on at once.
  EXPECT_EQ(controller.decide(acted), dle::kAdaptiveRemove);
  EXPECT_TRUE(acted);
}

// From 1000 to 1060 is a rise of 6 percent. A probe changes one connection and looks for a small
// effect, so it accepts this as a gain, whereas EXCITE needs more and treats it as equal.
TEST_F(AdaptiveControllerTest, SixPercentRiseCountsOnlyWhileProbing) {
  struct RiseCase {
    int32_t from;
    int32_t state;
    int32_t action;
    const char* divergence;
  };
  const RiseCase cases[] = {
      {dle::kAdaptiveProbeExcite, dle::kAdaptiveExcite, dle::kAdaptiveAdd,
       "Positive Divergence"},
      {dle::kAdaptiveExcite, dle::kAdaptiveNop, dle::kAdaptiveKeep, "Equal Divergence"},
  };
  for (const RiseCase& c : cases) {
    SCOPED_TRACE(Name(c.from));
    FakeDownload download;
    AdaptiveConnectionController controller(&download, [&download] { return download.now; });
    auto settleAt = [&](uint64_t speed) {
      for (int i = 0; i < 16; ++i) {
        download.advance(speed, kTickMillis);
        controller.addSample();
      }
    };
    bool acted = false;
    settleAt(1000);
    // The result is not used; the call is there to store 1000 as the previous mean.
    controller.decide(acted);
    controller.setState(c.from);
    settleAt(1060);
    EXPECT_EQ(controller.decide(acted), c.action);
    EXPECT_STREQ(Name(controller.state()), Name(c.state));
    controller.reportState();
    EXPECT_EQ(download.divergence, c.divergence);
  }
}

TEST_F(AdaptiveControllerTest, StepWaitsLongerWithManyConnections) {
  download_.active = 40;
  download_.maximum = 50;
  AdaptiveStep step(controller_, download_, true);
  // 40 connections: a decision needs more than 40 / 4 + 4 = 14 ticks.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int addsBefore = download_.adds;
    for (int tick = 1; tick <= 14; ++tick) {
      // The first round runs at 1000 and the second at 1500, so both end in a clear rise and ask
      // for one more connection.
      download_.advance(1000 + 500 * static_cast<uint64_t>(round), kTickMillis);
      step.run();
      ASSERT_EQ(download_.adds, addsBefore) << "tick " << tick;
      ASSERT_EQ(step.ticksSinceDecision(), static_cast<uint64_t>(tick));
    }
    download_.advance(1000 + 500 * static_cast<uint64_t>(round), kTickMillis);
    step.run();
    // The fifteenth tick decides. The second round waits just as long with 41 connections, because
    // 41 / 4 + 4 is also 14 in whole numbers.
    EXPECT_EQ(download_.adds, addsBefore + 1);
    EXPECT_EQ(step.ticksSinceDecision(), 0u);
  }
  EXPECT_EQ(download_.active, 42);
  EXPECT_EQ(download_.removes, 0);
  // Two rounds of 15 ticks, with one report per tick whether or not it decided.
  EXPECT_EQ(download_.reports, 30);
}

// With the last argument false the steady speed that would otherwise lead to an added connection
// changes nothing, yet the state is still reported on each of the 40 ticks.
TEST_F(AdaptiveControllerTest, StepWithoutAdaptiveControlOnlyReports) {
  AdaptiveStep step(controller_, download_, false);
  for (int tick = 0; tick < 40; ++tick) {
    download_.advance(1000, kTickMillis);
    step.run();
  }
  EXPECT_EQ(download_.adds + download_.removes, 0);
  EXPECT_EQ(download_.reports, 40);
}

TEST_F(AdaptiveControllerTest, StepKeepsBetweenOneAndTheMaximum) {
  struct LimitCase {
    int32_t active;
    int32_t maximum;
    int32_t queue;  // above 500 asks for a removal
  };
  // The first row wants to add with 4 of 4 connections in use; the second wants to remove its last
  // one because of the backlog.
  const LimitCase cases[] = {{4, 4, 0}, {1, 4, 501}};
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.active);
    FakeDownload download;
    download.active = c.active;
    download.maximum = c.maximum;
    download.queue = c.queue;
    AdaptiveConnectionController controller(&download, [&download] { return download.now; });
    AdaptiveStep step(controller, download, true);
    // Runs until the first decision, once the speed has settled.
    bool decided = false;
    for (int tick = 0; tick < 40 && !decided; ++tick) {
      download.advance(1000, kTickMillis);
      step.run();
      // The tick counter returns to 0 when a decision is taken, which is how the loop sees it. The
      // bound of 40 ticks keeps a missing decision from looping forever.
      decided = step.ticksSinceDecision() == 0;
    }
    EXPECT_TRUE(decided);
    EXPECT_EQ(download.active, c.active);
    EXPECT_EQ(download.adds + download.removes, 0);
    // A decision that cannot be carried out puts the controller in NOP, so it does not go on as if
    // the connection had been added or removed.
    EXPECT_EQ(controller.state(), dle::kAdaptiveNop);
  }
}

}  // namespace
