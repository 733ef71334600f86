// pdm-get on a target folder that fills up: a small tmpfs on it, seen only inside a mount
// namespace of the test's own. Root only.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>

#include "ProcessFaultSupport.h"
#include "TmpfsNamespaceSupport.h"

namespace {

using fault_process::LastLine;
using fault_process::ProgressPercent;
using fault_process::TmpfsNamespace;
using velmora_test::BoundedRun;
using velmora_test::Exists;
using velmora_test::ReadFile;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Writes to the file until the file system is full.
void FillUp(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  const std::string chunk(65536, 'f');
  // A write that no longer fits whole ends the inner loop, and the next round tries half the size,
  // from 65536 down to 1 byte, so that the last small gaps are filled too.
  for (size_t part = chunk.size(); part > 0; part /= 2)
    while (write(fd, chunk.data(), part) == static_cast<ssize_t>(part)) {
    }
  close(fd);
}

class DiskFullTest : public fault_process::ProcessFaultTest {
 protected:
  void SetUp() override {
    ProcessFaultTest::SetUp();
    // The base SetUp has run by now because TearDown still follows a skip; only the test body is
    // left out.
    if (geteuid() != 0) GTEST_SKIP() << "a full disk is made in a mount namespace: root only";
  }

  std::vector<std::string> SingleFileArguments() const {
    // Kind 1 is given the archive's own address instead of a manifest, so pkg.zip itself is the
    // result and nothing is unpacked.
    return {"--settings", settingsFile_, "--kind", "1", "--no-signature",
            server_->Url("pkg/pkg.zip"), target_};
  }
  BoundedRun RunInside(const TmpfsNamespace& space, const std::vector<std::string>& arguments) {
    // The arguments name the target by its plain path, which leads to the tmpfs only inside the
    // namespace. Checks made from this process have to go through View.
    return velmora_test::RunProgramWithin(space.launcher(),
                                          space.Inside(PDM_GET_PATH, arguments), 120000);
  }
};

TEST_F(DiskFullTest, LargerThanTheFreeSpaceFailsRetryablyAndCompletesWithRoom) {
  ASSERT_NO_FATAL_FAILURE(Serve(fault_process::OneLargeFile(3000000, 51), 0));
  TmpfsNamespace space;
  std::string error;
  // 1 << 20 is 1048576 bytes, about a third of the 3000000 byte file, so the download cannot fit.
  ASSERT_TRUE(space.Start(target_, 1 << 20, &error)) << error;
  const BoundedRun full = RunInside(space, Arguments());
  EXPECT_EQ(full.status, 1) << full.output;
  EXPECT_TRUE(StartsWith(LastLine(full.output), "status -30 1 ")) << full.output;
  // Nothing half-written: neither the asset nor a part of it, nothing unpacked.
  for (const auto& file : fault_test::TreeDigest(space.View()))
    EXPECT_EQ(file.first, "validation.xml") << "left after the failure";
  ExpectRules("a full disk", space.View(), space.holder());

  // The same tmpfs grows to 16777216 bytes, enough for the archive and the unpacked file together,
  // so the second run starts from whatever the failed one left.
  ASSERT_TRUE(space.Resize(16 << 20, &error)) << error;
  const BoundedRun again = RunInside(space, Arguments());
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(LastLine(again.output), "status 0 1 ");
  ExpectUnpacked("with room", space.View());
  ExpectRules("with room", space.View(), space.holder());
}

TEST_F(DiskFullTest, FilledByAnotherWriterEndsExactOrKeepsItsFiles) {
  ASSERT_NO_FATAL_FAILURE(Serve(fault_process::OneLargeFile(3000000, 53), 400000));
  TmpfsNamespace space;
  std::string error;
  // 6291456 bytes would hold the archive twice over, so only the filler can make the space run
  // out.
  ASSERT_TRUE(space.Start(target_, 6 << 20, &error)) << error;
  const std::string filler = space.View() + "/filler";
  bool filled = false;
  const fault_process::WatchedRun run = fault_process::RunWatched(
      space.launcher(), space.Inside(PDM_GET_PATH, SingleFileArguments()),
      [&](const std::string& line) {
        // Later progress lines also show 10 percent or more; without the flag a second FillUp
        // would fail, since O_EXCL refuses an existing file.
        if (!filled && ProgressPercent(line) >= 10) {
          FillUp(filler);
          filled = true;
        }
        return false;
      },
      120000);
  ASSERT_TRUE(filled) << run.output;
  ASSERT_TRUE(run.exited) << run.output;
  const std::string served = fault_test::Sha256OfFile(server_->served() + "/pkg/pkg.zip");
  // Either ending is accepted, but a success must match the served digest. A failure must leave no
  // file under the final name and keep the partial download with its resume file, from which a run
  // after the filler is removed has to complete.
  if (run.status == 0) {
    EXPECT_EQ(LastLine(run.output), "status 0 1 ");
    EXPECT_EQ(fault_test::Sha256OfFile(space.View() + "/pkg.zip"), served);
  } else {
    EXPECT_TRUE(StartsWith(LastLine(run.output), "status -30 1 ")) << run.output;
    EXPECT_FALSE(Exists(space.View() + "/pkg.zip"));
    EXPECT_TRUE(Exists(space.View() + "/pkg.zip.zamdownload"));
    EXPECT_TRUE(Exists(space.View() + "/pkg.zip.zamdownload.zamd"));
    ASSERT_EQ(unlink(filler.c_str()), 0);
    const BoundedRun again = RunInside(space, SingleFileArguments());
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(fault_test::Sha256OfFile(space.View() + "/pkg.zip"), served);
  }
  ExpectRules("filled while downloading", space.View(), space.holder());
}

TEST_F(DiskFullTest, UnpackThatDoesNotFitLeavesEachFileOldOrNew) {
  velmora_test::ZipFixture archive;
  for (int i = 1; i <= 6; ++i)
    archive.entries.push_back(velmora_test::StoredEntry(
        "doc/f" + std::to_string(i) + ".bin",
        pdm_test::RandomBytes(400000, static_cast<uint32_t>(60 + i))));
  ASSERT_NO_FATAL_FAILURE(Serve(archive, 0));
  // Room for the asset, the files already there and about one and a half files more.
  const uint64_t room = archiveBytes_.size() + 2 * 400000 + 650000;
  TmpfsNamespace space;
  std::string error;
  ASSERT_TRUE(space.Start(target_, room, &error)) << error;
  const std::string view = space.View();
  // f1 and f4 carry names from the archive with different bytes, so a replaced file can be told
  // from a kept one; own.txt is not in the archive and must stay as it is.
  std::map<std::string, std::string> old = {
      {"own.txt", "the user's own\n"},
      {"doc/f1.bin", pdm_test::RandomBytes(400000, 70)},
      {"doc/f4.bin", pdm_test::RandomBytes(400000, 71)},
  };
  // Written after the mount and through the view: files put in the plain folder would be hidden
  // beneath the tmpfs.
  velmora_test::MakeFolders(view + "/doc");
  for (const auto& file : old) ASSERT_TRUE(velmora_test::WriteFile(view + "/" + file.first, file.second));

  const BoundedRun run = RunInside(space, Arguments());
  EXPECT_EQ(run.status, 1) << run.output;
  // An unpack that runs out of space ends with -230, unlike the -30 of a download that does. The
  // prefix stops after the code, so the retryable flag is not checked.
  EXPECT_TRUE(StartsWith(LastLine(run.output), "status -230 ")) << run.output;
  EXPECT_EQ(ReadFile(view + "/own.txt"), old["own.txt"]);
  std::vector<std::string> allowed = {"own.txt", "pkg.zip", "validation.xml"};
  for (const auto& entry : archive.entries) {
    allowed.push_back(entry.name);
    const std::string path = view + "/" + entry.name;
    const auto before = old.find(entry.name);
    // A missing file is fine only if it was not there before: f2 may be absent, f1 may not.
    if (!Exists(path)) {
      EXPECT_TRUE(before == old.end()) << entry.name << " was removed";
      continue;
    }
    const std::string now = ReadFile(path);
    EXPECT_TRUE(now == entry.payload || (before != old.end() && now == before->second))
        << entry.name << " holds neither its old bytes nor its new ones";
  }
  // Catches temporary files of the unpack, whose names would be in neither the archive nor the
  // list above.
  for (const auto& file : fault_test::TreeDigest(view))
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), file.first), allowed.end())
        << file.first << " is left over";
  ExpectRules("an unpack that does not fit", view, space.holder());
}

}  // namespace
