#pragma once

// Feature flags from the feature service.
// Owned by the application context; this build holds no behaviour for it yet.
class FeaturesData {
 public:
  FeaturesData() = default;
  virtual ~FeaturesData() = default;
  FeaturesData(const FeaturesData&) = delete;
  FeaturesData& operator=(const FeaturesData&) = delete;
};
