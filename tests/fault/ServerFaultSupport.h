#pragma once

// A ZIP package served over TLS by the file server stand-in with fault rules, downloaded and
// unpacked through the manager's API or pdm-get, and the checks every such test ends with.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FaultChecksSupport.h"
#include "PdmTestSupport.h"
#include "ZipFixture.h"

namespace fault_test {

// Kinds 2 and 3 download into the target: the validation data (and the archive) stay there.
inline const std::vector<std::string> kLeftBeside = {"pkg.zip", "validation.xml"};

class ServerFaultTest : public pdm_test::PdmTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // served/pkg/pkg.zip made of the entries, its validation data (64 KiB segments) and
  // manifest.xml naming both relatively. The entries' digests become the tree expected, unless
  // the archive is a hostile one (its names are never written here).
  void ServePackage(const std::vector<velmora_test::ZipFixtureEntry>& entries,
                    bool hostile = false);
  // A text, a random file of bigSize bytes (stored, so most of the archive) and a deflated one.
  void ServeDefaultPackage(size_t bigSize = 1000000);
  uint64_t PackageSize() const;
  // rules: a JSON array of fault rules.
  void StartServer(const std::string& rules = "[]", uint64_t rate = 0);
  // Replaces the rules in force (and restarts the server's request counts).
  void ReplaceRules(const std::string& rules);

  pdm::PdmInitData KindZero() const;
  // Kinds 2 and 3: the manifest's text with absolute addresses.
  pdm::PdmInitData ByText(int32_t kind) const;

  struct CliOutcome {
    int exit = -1;
    bool timedOut = false;
    int32_t code = -99;
    bool retryable = false;
    std::string message;
    std::string output;
  };
  // pdm-get --kind kind (0: the manifest's address, 2: a manifest file) into the target, with
  // the extra options.
  CliOutcome PdmGet(int kind, const std::vector<std::string>& options = {});

  // GET answers of the server for the path ("/pkg/pkg.zip"), in the order they were recorded.
  std::vector<Json::Value> Gets(const std::string& path) const;
  // Body bytes the server sent for the path since the record was last cut.
  uint64_t BytesSent(const std::string& path) const;
  // Later calls of Gets and BytesSent see only requests made from now on.
  void CutRecord();

  // The target holds exactly the archive's files (besides the names given, e.g. the archive).
  void ExpectExactTree(const std::vector<std::string>& besides = {}) const;
  // Nothing outside the target, nothing world-writable or set-id in it, the working folders of
  // kind 0 gone. (At the end of each test: no child or thread left either.)
  void ExpectNothingLeftBehind() const;
  // How many kind-0 working folders the manager's log named so far.
  size_t WorkingFoldersLogged() const;
  // The partial download and its resume file are in the target.
  void ExpectPartialKept() const;

  std::string box_;
  std::string target_folder_;
  std::unique_ptr<Canary> canary_;
  std::unique_ptr<pdm_test::PackageServer> server_;
  std::vector<std::pair<std::string, std::string>> expected_;
  size_t recordCut_ = 0;
};

}  // namespace fault_test
