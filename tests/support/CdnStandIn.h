#pragma once

// The package service and the CDN of a downloaded install: velmora-services answering
// "/core/v1/applications" from the build's application descriptions, and velmora-fileserver on
// the build's CDN folder (or the one whose engine was changed after signing). Both over https
// with the tests' own certificates (caFile), on 127.0.0.1, stopped when the object goes.

#include <json/value.h>

#include <string>
#include <vector>

#include "ServiceProcess.h"
#include "platform/Settings.h"

namespace velmora_test {

class CdnStandIn {
 public:
  struct Options {
    bool alteredEngine = false;  // the engine package's engine no longer matches its signature
  };

  // The descriptions and the records are written into folder (made when missing).
  explicit CdnStandIn(const std::string& folder);
  CdnStandIn(const std::string& folder, Options options);
  ~CdnStandIn();
  CdnStandIn(const CdnStandIn&) = delete;
  CdnStandIn& operator=(const CdnStandIn&) = delete;

  // The CDN first (the descriptions name its origin), then the package service.
  bool Start(std::string* error);
  void Stop();

  // "https://127.0.0.1:<port>" of each server.
  const std::string& cdnOrigin() const { return cdnOrigin_; }
  const std::string& serviceOrigin() const { return serviceOrigin_; }
  std::string PackageServiceUrl() const { return serviceOrigin_ + "/core/v1/applications"; }

  // services.package, services.cdnBase and caFile for these servers.
  void Apply(platform::Settings& settings) const;
  void Apply(Json::Value& platformSettings) const;

  // What each server received so far, one record a request.
  std::vector<Json::Value> ServiceRequests() const;
  std::vector<Json::Value> CdnRequests() const;
  // How many CDN requests named the path ("/VLBTX/VLBTX.zip").
  size_t CdnRequestsFor(const std::string& path) const;

  // The build's fixtures: "<build>/fixtures".
  static std::string FixturesDir();
  static std::string CaFile();

 private:
  std::string folder_;
  Options options_;
  ServiceProcess cdn_;
  ServiceProcess service_;
  std::string cdnOrigin_;
  std::string serviceOrigin_;
};

}  // namespace velmora_test
