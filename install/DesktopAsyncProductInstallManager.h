#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "DesktopApp.h"

// Products of the suite that are installed beside the desktop app: in an ESD run the maker's
// Setup tool installs each product the disk image's "products.xml" lists; in any run the desktop
// service's deployment events become page progress and workflow states. Log tag
// "AsyncProductInstallManager".
//
// The Setup tool runs as root, so what it is given is checked first: each driver file must be a
// regular file inside the products folder (no "..", absolute part or link on the way), and the
// tool itself must lie where only root can change it and carry the maker's signature.
class DesktopAsyncProductInstallManager : public AsyncProductInstallManager {
 public:
  static constexpr int64_t kDefaultSetupTimeoutMs = 3600000;  // one hour per Setup run

  // One parsed deployment event.
  struct AsyncProgressMessage {
    static constexpr int32_t kStart = 0;
    static constexpr int32_t kProgress = 1;
    static constexpr int32_t kEnd = 2;
    static constexpr int32_t kError = 3;
    static constexpr int32_t kOther = -1;

    std::string productCode;
    int32_t eventType = kOther;
    // Percent, for Progress only: hasProgress is false when the event carries no usable number
    // (none, or one beyond the int range).
    int32_t progress = 0;
    bool hasProgress = false;
  };

  // A Setup run that passes setupTimeoutMs is ended and counts as failed.
  explicit DesktopAsyncProductInstallManager(int64_t setupTimeoutMs = kDefaultSetupTimeoutMs);

  int32_t readProductsXML() override;
  bool isAsyncInstallSupported() override;
  bool installAsyncProducts() override;
  void processDeploymentEvent(const std::string& payload) override;

  bool parseAsyncMessage(const std::string& payload, AsyncProgressMessage& message);
  void handleAsyncProgress(const AsyncProgressMessage& message);

  // The entries of the last readProductsXML, relative to productsFolder, in document order.
  std::vector<std::string> driverXmlPaths() const;

  // Folder kind 35 + "KQBox/Setup"; empty when the folder is unknown.
  static std::string defaultSetupToolPath();

 protected:
  // Where the Setup tool is taken from.
  virtual std::string setupToolPath();
  // Whether the tool at the path may be run as root.
  virtual bool isTrustedSetupTool(const std::string& path);

 private:
  // The absolute driver file of an entry, or false with the reason it is refused; missing is
  // true when the entry names nothing that exists.
  bool resolveDriverXml(const std::string& entry, std::string& driver, std::string& reason,
                        bool& missing) const;
  bool runSetupTool(const std::string& tool, const std::string& driver, int64_t& exitStatus,
                    int64_t& errorCode);
  void updateAsyncProgress(int32_t percent);

  const int64_t setupTimeoutMs_;
  mutable std::mutex mutex_;  // guards driverXmlPaths_
  std::vector<std::string> driverXmlPaths_;
};
