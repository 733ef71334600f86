#pragma once

#include <cstdint>
#include <functional>

#include "IAdaptiveTarget.h"

namespace dle {

// States of the adaptive connection count; the numbers travel in the adaptive-state record.
enum AdaptiveState : int32_t {
  kAdaptiveDamp = 0,
  kAdaptiveNop = 1,
  kAdaptiveExcite = 2,
  kAdaptiveProbeExcite = 3,
  kAdaptiveProbeDamp = 4,
};

// Results of a decision.
enum AdaptiveAction : int32_t {
  kAdaptiveRemove = 0,
  kAdaptiveKeep = 1,
  kAdaptiveAdd = 2,
};

// The record sent with the adaptive-state notification. The texts are valid during the call.
struct AdaptiveStateRecord {
  uint64_t runningMean;
  uint64_t previousMean;
  uint64_t variance;
  const char* reportedState;
  const char* constantState;
  const char* queueCheck;
  bool acted;
  const char* divergence;
};

// Milliseconds from a clock that never goes back.
using MonotonicMillis = std::function<uint64_t()>;
uint64_t SteadyClockMillis();

// Measures a download's speed a few times a second and, once the speed has settled, says whether
// one connection more or one less would help: it keeps the direction that raised the speed, turns
// back when it fell, and probes both directions in turn while nothing changes. It never changes
// the connection count itself (see AdaptiveStep). Used on the monitor thread only.
class AdaptiveConnectionController {
 public:
  explicit AdaptiveConnectionController(IAdaptiveTarget* download,
                                        MonotonicMillis clock = SteadyClockMillis);

  // Adds one speed sample (thousands of bytes per second since the previous sample).
  void addSample();
  // The action of one decision; acted tells whether it was taken.
  int32_t decide(bool& acted);
  void setState(int32_t state);
  static const char* stateName(int32_t state);
  // Sends the adaptive-state notification with the current measures.
  void reportState();

  int32_t state() const { return state_; }
  uint64_t runningMean() const { return runningMean_; }
  uint64_t variance() const { return variance_; }

 private:
  static constexpr int kRing = 8;

  uint64_t takeSpeed();

  IAdaptiveTarget* download_;
  MonotonicMillis clock_;
  int32_t state_ = kAdaptiveExcite;
  int32_t sampleIndex_ = kRing - 1;
  int32_t sampleCount_ = 0;
  int32_t reportedState_ = kAdaptiveNop;
  int32_t queueCheck_ = 1;
  uint64_t speedRing_[kRing] = {};
  uint64_t meanRing_[kRing] = {};
  bool sampled_ = false;
  uint64_t lastSampleMillis_ = 0;
  uint64_t lastByteTotal_ = 0;
  uint64_t lastSpeed_ = 0;
  const char* divergence_ = "";
  bool acted_ = false;
  uint64_t speedSum_ = 0;
  uint64_t runningMean_ = 0;
  uint64_t meanSum_ = 0;
  uint64_t squareSum_ = 0;
  uint64_t meanOfMeans_ = 0;
  uint64_t meanSquare_ = 0;
  uint64_t variance_ = 0;
  uint64_t previousMean_ = 0;
  int32_t stabilityCount_ = 0;
  int32_t lastProbe_ = kAdaptiveProbeExcite;
};

}  // namespace dle
