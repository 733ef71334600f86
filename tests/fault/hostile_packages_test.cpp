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

// Kinds 2 and 3 download into the target: the validation data (and the archive) stay there.
const std::vector<std::string> kLeftBeside = {"pkg.zip", "validation.xml"};

using velmora_test::Exists;
using velmora_test::StoredEntry;
using velmora_test::ZipFixtureEntry;

class HostilePackagesTest : public ServerFaultTest {};

TEST_F(HostilePackagesTest, RefusedOrDisarmedWithNothingWrittenOutside) {
  const std::string token = "hostile-" + std::to_string(getpid());
  const std::string data = pdm_test::RandomBytes(200000, 5);
  auto edited = [](ZipFixtureEntry entry, const std::function<void(ZipFixtureEntry&)>& change) {
    change(entry);
    return entry;
  };
  ZipFixtureEntry second = StoredEntry("y", data);
  second.sameRecordAs = 1;
  const struct Case {
    const char* name;
    std::vector<ZipFixtureEntry> entries;
    bool unpacks;  // a disarmed archive: unpacked without its set-id bits
  } cases[] = {
      {"traversal", {StoredEntry("../" + token, "out\n")}, false},
      {"deep traversal", {StoredEntry("a/../../" + token, "out\n")}, false},
      {"absolute name", {StoredEntry(box_ + "/" + token, "out\n")}, false},
      {"link out, then a file through it",
       {velmora_test::LinkEntry("out", box_), StoredEntry("out/" + token, "out\n")}, false},
      {"link climbing out", {velmora_test::LinkEntry("up", "../../" + token)}, false},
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
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ZipFixtureEntry> entries = {StoredEntry("first.txt", "written first\n")};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    ServePackage(entries, !c.unpacks);

    velmora_test::RemoveTree(target_folder_);
    velmora_test::MakeFolders(target_folder_);
    const Outcome api = Run(KindZero());
    ASSERT_TRUE(api.finished);
    if (c.unpacks) {
      EXPECT_EQ(api.status.code, 0) << api.status.message;
      EXPECT_EQ(api.progress.state, pdm::kPdmCompleted);
      ExpectExactTree();
    } else {
      EXPECT_EQ(api.status.code, -230) << api.status.message;
      EXPECT_FALSE(api.status.retryable);
      EXPECT_EQ(api.progress.state, pdm::kPdmFatal);
    }
    ExpectNothingLeftBehind();

    velmora_test::RemoveTree(target_folder_);
    velmora_test::MakeFolders(target_folder_);
    const CliOutcome cli = PdmGet(3);
    if (c.unpacks) {
      EXPECT_EQ(cli.exit, 0) << cli.output;
      ExpectExactTree(kLeftBeside);
    } else {
      EXPECT_EQ(cli.exit, 1) << cli.output;
      EXPECT_EQ(cli.code, -230) << cli.output;
      EXPECT_FALSE(cli.retryable);
    }
    ExpectNothingLeftBehind();
    EXPECT_FALSE(Exists("/tmp/" + token));
    EXPECT_FALSE(Exists(dir_ + "/" + token));
  }
}

}  // namespace
}  // namespace fault_test
