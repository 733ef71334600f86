#pragma once

// Whether the machine can run the product: the operating-system range, the product's own check script and the hardware summary.
// Owned by the application context; this build holds no behaviour for it yet.
class CompatibilityCheck {
 public:
  CompatibilityCheck() = default;
  virtual ~CompatibilityCheck() = default;
  CompatibilityCheck(const CompatibilityCheck&) = delete;
  CompatibilityCheck& operator=(const CompatibilityCheck&) = delete;
};
