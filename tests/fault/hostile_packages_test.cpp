// Hostile archives served as packages with validation data that matches them, so that only the
// unpacking stands between them and the disk: through the manager's API (a package by its
// manifest's address, unpacked from its working folder) and through pdm-get (unpacked while the
// archive arrives).
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "ServerFaultSupport.h"
#include "TestHelpers.h"

namespace fault_test {
namespace {

using velmora_test::Exists;
using velmora_test::StoredEntry;
using velmora_test::ZipFixtureEntry;

struct HostileCase {
  const char* name;
  std::vector<ZipFixtureEntry> entries;
  bool unpacks;  // a disarmed archive: unpacked without its set-id bits
};

class HostilePackagesTest : public ServerFaultTest {
 protected:
  void SetUp() override {
    ServerFaultTest::SetUp();
    token_ = "hostile-" + std::to_string(getpid());
    StartServer();
  }

  // Names that lead out of the target land beside it (the canary sees them), in /tmp (a kind-0
  // working folder's parent) or in the test's folder.
  std::vector<HostileCase> Cases() const {
    const std::string data = pdm_test::RandomBytes(200000, 5);
    auto edited = [](ZipFixtureEntry entry, const std::function<void(ZipFixtureEntry&)>& change) {
      change(entry);
      return entry;
    };
    ZipFixtureEntry second = StoredEntry("y", data);
    second.sameRecordAs = 1;  // the bytes of "x"
    return {
        {"traversal", {StoredEntry("../" + token_, "out\n")}, false},
        {"deep traversal", {StoredEntry("a/../../" + token_, "out\n")}, false},
        {"absolute name", {StoredEntry(box_ + "/" + token_, "out\n")}, false},
        {"link out, then a file through it",
         {velmora_test::LinkEntry("out", box_), StoredEntry("out/" + token_, "out\n")}, false},
        {"link climbing out", {velmora_test::LinkEntry("up", "../../" + token_)}, false},
        {"setuid and setgid",
         {StoredEntry("tool", "#!/bin/sh\n", 0104755), StoredEntry("group", "x\n", 0102755)}, true},
        {"overlapping records", {StoredEntry("x", data), second}, false},
        {"stored size above its data",
         {edited(StoredEntry("x", data),
                 [](ZipFixtureEntry& e) { e.compressedSize = e.uncompressedSize = 200100; })},
         false},
        {"deflated size above its data",
         {edited(velmora_test::DeflateEntry("x", std::string(30000, 'z')),
                 [](ZipFixtureEntry& e) { e.uncompressedSize = 40000; })},
         false},
    };
  }

  // Serves the case's archive after a harmless first entry; an empty target.
  void Prepare(const HostileCase& c) {
    std::vector<ZipFixtureEntry> entries = {StoredEntry("first.txt", "written first\n")};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    ServePackage(entries, !c.unpacks);
    velmora_test::RemoveTree(target_folder_);
    velmora_test::MakeFolders(target_folder_);
  }

  void ExpectNothingOutside() const {
    ExpectNothingLeftBehind();
    EXPECT_FALSE(Exists("/tmp/" + token_));
    EXPECT_FALSE(Exists(dir_ + "/" + token_));
  }

  std::string token_;
};

TEST_F(HostilePackagesTest, ByManifestAddressThroughTheApi) {
  for (const HostileCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    Prepare(c);
    const size_t folders = WorkingFoldersLogged();
    const Outcome outcome = Run(KindZero());
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(WorkingFoldersLogged(), folders + 1);
    if (c.unpacks) {
      EXPECT_EQ(outcome.status.code, 0) << outcome.status.message;
      EXPECT_EQ(outcome.progress.state, pdm::kPdmCompleted);
      ExpectExactTree();
    } else {
      EXPECT_EQ(outcome.status.code, -230) << outcome.status.message;
      EXPECT_FALSE(outcome.status.retryable);
      EXPECT_EQ(outcome.progress.state, pdm::kPdmFatal);
    }
    ExpectNothingOutside();
  }
}

TEST_F(HostilePackagesTest, UnpackedWhileArrivingThroughPdmGet) {
  for (const HostileCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    Prepare(c);
    const CliOutcome run = PdmGet(3);
    if (c.unpacks) {
      EXPECT_EQ(run.exit, 0) << run.output;
      ExpectExactTree(kLeftBeside);
    } else {
      EXPECT_EQ(run.exit, 1) << run.output;
      EXPECT_EQ(run.code, -230) << run.output;
      EXPECT_FALSE(run.retryable);
    }
    ExpectNothingOutside();
  }
}

}  // namespace
}  // namespace fault_test
