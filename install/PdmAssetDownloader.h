#pragma once

// The installer's client of the package download manager: the package-service query, the
// application description and the package downloads, the error mapping and the one retry.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Downloads.h"
#include "IPdmIntercept.h"
#include "PdmRecords.h"

class PdmAssetDownloader : public AssetDownloader,
                           public zorvo::PackageDownloadManager::IPdmIntercept {
 public:
  // One download manager per download; tests script it, the product uses pdm::PDM.
  class Session {
   public:
    virtual ~Session() = default;
    virtual int32_t Init(const pdm::PdmInitData& data) = 0;
    virtual int32_t Start() = 0;
    virtual int32_t GetProgress(pdm::PdmProgress& progress) = 0;
    virtual int32_t GetStatus(pdm::PdmStatus& status) = 0;
  };
  using SessionFactory = std::function<std::unique_ptr<Session>()>;

  // Null: the real package download manager.
  explicit PdmAssetDownloader(SessionFactory makeSession = nullptr);
  ~PdmAssetDownloader() override = default;

  // The configured package-service address with the suite's names, platform, OS version and
  // the desktop app's version as query; every value percent-escaped.
  static std::string packageServiceURL();

  bool downloadApplicationsXML(std::string& path) override;
  bool downloadAsset(const std::string& manifestUrl, const std::string& targetFolder) override {
    return downloadAsset(manifestUrl, targetFolder, false);
  }
  bool downloadAsset(const std::string& manifestUrl, const std::string& targetFolder, bool retry);

  static int32_t mapPdmError(int32_t code);
  int32_t notify(int32_t* kind, void* data, uint64_t size) override;

  // Whether an address may be handed to the download manager at all.
  static bool isAcceptableDownloadUrl(const std::string& url);

 private:
  enum class PollEnd { kFinished, kShutDown };
  // Polls every 100 ms until the download ends or the process shuts down.
  PollEnd poll(Session& session, pdm::PdmStatus& status, bool logStates);
  void fillCommon(pdm::PdmInitData& data) const;

  SessionFactory makeSession_;
};
