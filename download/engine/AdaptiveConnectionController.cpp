/*
 * Turns a download's byte total into a smoothed speed and a decision to add, keep or remove one
 * connection. addSample averages the speed over a ring and tracks the variance of those averages;
 * decide works on these figures, so it needs samples first. It compares the current mean with the
 * one saved at the last table decision and looks up the next state by the direction of change. The
 * caller applies the action and may overrule the state with setState.
 */
#include "AdaptiveConnectionController.h"

#include <chrono>
#include <utility>

#include "EngineLog.h"
#include "IDleIntercept.h"

namespace dle {

namespace {

const char* const kTag = "AdaptiveConnectionController";

// More serializer jobs than this mean the disk, not the network, is the bottleneck.
constexpr int32_t kQueueLimit = 500;

const char* const kRise = "Positive Divergence";
const char* const kFall = "negative Divergence";
const char* const kEqual = "Equal Divergence";

// Next state and action by state, for a rise, a fall and an equal speed (NOP's equal row may
// turn into a probe).
struct Transition {
  int32_t state;
  int32_t action;
};
// The row index is the numeric AdaptiveState, so the rows must keep the order of the enum. A rise
// repeats what was done: DAMP removes again, EXCITE adds again.
constexpr Transition kOnRise[] = {{kAdaptiveDamp, kAdaptiveRemove},
                                  {kAdaptiveExcite, kAdaptiveAdd},
                                  {kAdaptiveExcite, kAdaptiveAdd},
                                  {kAdaptiveExcite, kAdaptiveAdd},
                                  {kAdaptiveDamp, kAdaptiveRemove}};
// A fall turns DAMP and EXCITE round and undoes a probe: PROBE_EXCITE removes one, PROBE_DAMP adds
// one, and both go back to NOP.
constexpr Transition kOnFall[] = {{kAdaptiveExcite, kAdaptiveAdd},
                                  {kAdaptiveDamp, kAdaptiveRemove},
                                  {kAdaptiveDamp, kAdaptiveRemove},
                                  {kAdaptiveNop, kAdaptiveRemove},
                                  {kAdaptiveNop, kAdaptiveAdd}};
constexpr Transition kOnEqual[] = {{kAdaptiveDamp, kAdaptiveRemove},
                                   {kAdaptiveNop, kAdaptiveKeep},
                                   {kAdaptiveNop, kAdaptiveKeep},
                                   {kAdaptiveNop, kAdaptiveRemove},
                                   {kAdaptiveDamp, kAdaptiveRemove}};

// Consecutive equal decisions in NOP before a probe.
constexpr int32_t kProbeAfter = 2;

}  // namespace

uint64_t SteadyClockMillis() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

AdaptiveConnectionController::AdaptiveConnectionController(IAdaptiveTarget* download,
                                                           MonotonicMillis clock)
    : download_(download), clock_(std::move(clock)) {}

// The first call only sets the baseline and returns 0. Later, 500000 bytes over 250 ms give 2000.
// A repeat within one millisecond keeps the baseline, so its bytes count in the next sample.
uint64_t AdaptiveConnectionController::takeSpeed() {
  const uint64_t now = clock_();
  const uint64_t total = download_->byteTotal();
  if (!sampled_) {
    sampled_ = true;
    lastSampleMillis_ = now;
    lastByteTotal_ = total;
    return 0;
  }
  // Two samples in the same millisecond carry no new measure: repeat the last one rather than
  // pull the mean down with a zero.
  if (now <= lastSampleMillis_) return lastSpeed_;
  const uint64_t bytes = total >= lastByteTotal_ ? total - lastByteTotal_ : 0;
  // Bytes per millisecond are thousands of bytes per second.
  lastSpeed_ = bytes / (now - lastSampleMillis_);
  lastSampleMillis_ = now;
  lastByteTotal_ = total;
  return lastSpeed_;
}

void AdaptiveConnectionController::addSample() {
  sampleIndex_ = (sampleIndex_ + 1) % kRing;
  if (sampleCount_ < kRing) ++sampleCount_;
  const uint64_t count = static_cast<uint64_t>(sampleCount_);

  const uint64_t speed = takeSpeed();
  // The value about to be overwritten leaves the sum first; unused slots hold 0, so this also
  // works while the ring is filling.
  speedSum_ = speedSum_ - speedRing_[sampleIndex_] + speed;
  speedRing_[sampleIndex_] = speed;
  runningMean_ = speedSum_ / count;

  const uint64_t old = meanRing_[sampleIndex_];
  meanSum_ = meanSum_ - old + runningMean_;
  squareSum_ = squareSum_ - old * old + runningMean_ * runningMean_;
  meanRing_[sampleIndex_] = runningMean_;
  meanOfMeans_ = meanSum_ / count;
  meanSquare_ = squareSum_ / count;
  // The truncated mean of squares cannot fall below the square of the truncated mean, so the
  // unsigned result does not wrap. Means 100 and 110 give 11050 - 11025 = 25.
  variance_ = meanSquare_ - meanOfMeans_ * meanOfMeans_;
}

int32_t AdaptiveConnectionController::decide(bool& acted) {
  acted_ = false;
  acted = false;
  // A long queue overrides the speed figures. previousMean_ stays as it was, so the next table
  // decision still compares with the older mean.
  if (download_->serializerQueueLength() > kQueueLimit) {
    queueCheck_ = 0;
    state_ = kAdaptiveDamp;
    acted = true;
    return kAdaptiveRemove;
  }
  queueCheck_ = 1;

  // Stable: a standard deviation of at most a tenth of the mean.
  const uint64_t threshold = static_cast<uint64_t>(static_cast<double>(meanOfMeans_) * 0.1);
  // Comparing squares avoids a root: a mean of 105 gives threshold 10, and variance 25 is within
  // 100. An unsettled speed leaves acted false and the state unchanged.
  if (variance_ > threshold * threshold) return kAdaptiveKeep;

  const bool probing = state_ == kAdaptiveProbeExcite || state_ == kAdaptiveProbeDamp;
  const double tolerance = probing ? 0.05 : 0.1;
  const uint64_t margin = static_cast<uint64_t>(static_cast<double>(previousMean_) * tolerance);

  const int32_t from = (state_ >= kAdaptiveDamp && state_ <= kAdaptiveProbeDamp) ? state_
                                                                                : kAdaptiveNop;
  Transition next;
  // With previousMean_ at 1000 the margin is 100: 1101 is a rise, 899 a fall, 1100 still equal.
  // While probing the margin is 50.
  if (previousMean_ + margin < runningMean_) {
    divergence_ = kRise;
    stabilityCount_ = 0;
    next = kOnRise[from];
  } else if (runningMean_ + margin < previousMean_) {
    divergence_ = kFall;
    stabilityCount_ = 0;
    next = kOnFall[from];
  } else {
    divergence_ = kEqual;
    if (from == kAdaptiveNop) {
      ++stabilityCount_;
      EngineLog(10, kTag, "the stability count is %d", stabilityCount_);
    } else {
      stabilityCount_ = 0;
    }
    next = kOnEqual[from];
    if (from == kAdaptiveNop && stabilityCount_ >= kProbeAfter) {
      // lastProbe_ starts as PROBE_EXCITE, so the first probe damps and later ones alternate.
      if (lastProbe_ == kAdaptiveProbeExcite) {
        EngineLog(10, kTag, "probe damping the system - %d", stabilityCount_);
        next = {kAdaptiveProbeDamp, kAdaptiveRemove};
      } else {
        EngineLog(10, kTag, "probe exciting the system - %d", stabilityCount_);
        next = {kAdaptiveProbeExcite, kAdaptiveAdd};
      }
      lastProbe_ = next.state;
      stabilityCount_ = 0;
    }
  }

  state_ = next.state;
  previousMean_ = runningMean_;
  reportedState_ = state_;
  acted_ = true;
  acted = true;
  return next.action;
}

void AdaptiveConnectionController::setState(int32_t state) { state_ = state; }

const char* AdaptiveConnectionController::stateName(int32_t state) {
  switch (state) {
    case kAdaptiveDamp:
      return "DAMP";
    case kAdaptiveExcite:
      return "EXCITE";
    case kAdaptiveProbeExcite:
      return "PROBE_EXCITE";
    case kAdaptiveProbeDamp:
      return "PROBE_DAMP";
    default:
      return "NOP";
  }
}

void AdaptiveConnectionController::reportState() {
  AdaptiveStateRecord record{runningMean_,
                             previousMean_,
                             variance_,
                             stateName(reportedState_),
                             stateName(kAdaptiveNop),
                             stateName(queueCheck_ == 1 ? kAdaptiveNop : kAdaptiveDamp),
                             acted_,
                             divergence_};
  download_->notify(kInterceptAdaptive, &record, sizeof(record));
}

}  // namespace dle
