#pragma once

// The channel to a second installer running at the same time.
// Owned by the application context; this build holds no behaviour for it yet.
class OtherInstallerHandler {
 public:
  OtherInstallerHandler() = default;
  virtual ~OtherInstallerHandler() = default;
  OtherInstallerHandler(const OtherInstallerHandler&) = delete;
  OtherInstallerHandler& operator=(const OtherInstallerHandler&) = delete;
};
