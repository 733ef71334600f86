/*
 * Runs a file server and a package service over https on loopback, so that an install can download
 * from the test machine. Start brings up the file server first, since its port goes into cdn.xml
 * inside a private copy of the application descriptions, and the script of the second server names
 * that copy. Apply writes both addresses into a test's settings, so it belongs after a successful
 * Start. Each server writes its requests to a file in the folder, and the query methods read those
 * files back.
 */
#include "CdnStandIn.h"

#include <unistd.h>

#include <filesystem>

#include "TestHelpers.h"
#include "TestPki.h"

namespace velmora_test {

CdnStandIn::CdnStandIn(const std::string& folder) : CdnStandIn(folder, Options()) {}

CdnStandIn::CdnStandIn(const std::string& folder, Options options)
    : folder_(folder), options_(options) {
  MakeFolders(folder_);
}

CdnStandIn::~CdnStandIn() { Stop(); }

std::string CdnStandIn::FixturesDir() { return VELMORA_FIXTURES_DIR; }

std::string CdnStandIn::CaFile() { return TlsPki().Get("ca").certPath; }

bool CdnStandIn::Start(std::string* error) {
  Stop();
  const auto& identity = TlsPki().Get("server");
  const std::string cdnFolder =
      FixturesDir() + (options_.alteredEngine ? "/cdn-altered" : "/cdn");
  const std::string cdnRecord = folder_ + "/cdn-requests.jsonl";
  const std::string serviceRecord = folder_ + "/service-requests.jsonl";
  // Records left in the folder by an earlier run are removed, so that CdnRequestsFor counts this
  // run alone. A missing file is the normal case on a first start, so the results are not looked
  // at.
  unlink(cdnRecord.c_str());
  unlink(serviceRecord.c_str());
  if (!cdn_.Start(VELMORA_FILESERVER_PATH,
                  {"--root", cdnFolder, "--record", cdnRecord, "--cert", identity.certPath,
                   "--key", identity.keyPath, "--exit-on-stdin-eof"},
                  error))
    return false;
  cdnOrigin_ = "https://127.0.0.1:" + std::to_string(cdn_.port());

  // The build's descriptions with this CDN's origin as their base.
  namespace fs = std::filesystem;
  const std::string applications = folder_ + "/applications";
  std::error_code failed;
  // The old copy has to go first: with only the recursive option, copy reports an error for a file
  // that already exists.
  fs::remove_all(applications, failed);
  fs::copy(FixturesDir() + "/applications", applications, fs::copy_options::recursive, failed);
  // cdn.xml is written into the copy, which leaves the build's own fixtures as they are for other
  // tests.
  if (failed || !WriteFile(applications + "/cdn.xml",
                           "<cdn><secure>" + cdnOrigin_ + "</secure></cdn>\n")) {
    *error = "cannot copy the application descriptions into " + applications + ": " +
             failed.message();
    Stop();
    return false;
  }
  Json::Value route(Json::objectValue);
  route["path"] = "/core/v1/applications";
  route["applications"]["folder"] = applications;
  Json::Value script(Json::objectValue);
  // Appending to the still null "routes" member turns it into an array.
  script["routes"].append(route);
  const std::string scriptPath = folder_ + "/package-service.json";
  if (!WriteFile(scriptPath, script.toStyledString())) {
    *error = "cannot write " + scriptPath;
    Stop();
    return false;
  }
  if (!service_.Start(VELMORA_SERVICES_PATH,
                      {"--script", scriptPath, "--record", serviceRecord, "--cert",
                       identity.certPath, "--key", identity.keyPath, "--exit-on-stdin-eof"},
                      error)) {
    // The CDN is already running here, so it is stopped too: a false return leaves neither server
    // behind.
    Stop();
    return false;
  }
  serviceOrigin_ = "https://127.0.0.1:" + std::to_string(service_.port());
  return true;
}

void CdnStandIn::Stop() {
  service_.Stop();
  cdn_.Stop();
}

void CdnStandIn::Apply(platform::Settings& settings) const {
  settings.caFile = CaFile();
  settings.services["package"] = PackageServiceUrl();
  settings.services["cdnBase"] = cdnOrigin_;
}

void CdnStandIn::Apply(Json::Value& platformSettings) const {
  platformSettings["caFile"] = CaFile();
  platformSettings["services"]["package"] = PackageServiceUrl();
  platformSettings["services"]["cdnBase"] = cdnOrigin_;
}

std::vector<Json::Value> CdnStandIn::ServiceRequests() const {
  return ReadRecords(folder_ + "/service-requests.jsonl");
}

std::vector<Json::Value> CdnStandIn::CdnRequests() const {
  return ReadRecords(folder_ + "/cdn-requests.jsonl");
}

size_t CdnStandIn::CdnRequestsFor(const std::string& path) const {
  size_t count = 0;
  for (const Json::Value& record : CdnRequests())
    if (record["path"].asString() == path) ++count;
  return count;
}

}  // namespace velmora_test
