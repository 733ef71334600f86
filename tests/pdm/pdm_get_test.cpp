// pdm-get as a user runs it: every kind end to end, bad arguments, and a run interrupted by
// SIGINT and started again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "ManifestParser.h"
#include "PdmTestSupport.h"
#include "ZipFixture.h"
#include "platform/Process.h"

namespace {

using velmora_test::Exists;
using velmora_test::MakeFolders;
using velmora_test::ReadFile;
using velmora_test::WriteFile;

// The program under test is a separate process, so nothing set in this one reaches it by memory.
// What it needs is passed through files below dir_: the settings file, and the tree that the
// package server serves.
class PdmGetTest : public pdm_test::PdmTest {
 protected:
  void SetUp() override {
    // dir_ comes from the base class, so its set-up runs before the server and the settings file
    // are placed in that folder.
    PdmTest::SetUp();
    server_.reset(new pdm_test::PackageServer(dir_));
    platform::Settings settings = platform::GetSettings();
    settingsFile_ = dir_ + "/platform.json";
    // The settings this process holds are written out for the child, which is pointed to them by
    // --settings.
    WriteFile(settingsFile_, platform::SerializeSettings(settings));
    const std::string folder = server_->served() + "/pkg";
    MakeFolders(folder);
    velmora_test::ZipFixture zip;
    zip.entries.push_back(velmora_test::StoredEntry("readme.txt", "hello\n"));
    // The interrupted run compares the unpacked file with RandomBytes(2000000, 21) made anew, so
    // size and seed have to stay the same in both places.
    zip.entries.push_back(
        velmora_test::StoredEntry("data.bin", pdm_test::RandomBytes(2000000, 21)));
    ASSERT_TRUE(zip.write(folder + "/pkg.zip"));
    // The validation data is derived from the finished archive, so it has to follow the write.
    // Changing the archive later would make the two disagree.
    ASSERT_TRUE(pdm_test::WriteValidation(folder + "/pkg.zip", folder + "/validation.xml"));
  }

  // With false the manifest names its files relative to its own address, which works when it is
  // fetched by URL. A manifest handed over as a local file has no address to join to, so
  // EveryKindEndToEnd builds that one with absolute URLs.
  void WriteManifest(bool absolute) {
    pdm_test::ManifestAsset asset;
    if (absolute) {
      asset.assetPath = server_->Url("pkg/pkg.zip");
      asset.validationUrl = server_->Url("pkg/validation.xml");
    } else {
      asset.assetRelPath = "pkg.zip";
      asset.validationRel = "validation.xml";
    }
    // Taken from the served file, because a size that differs from the validation data makes the
    // manager refuse the package.
    asset.size = ReadFile(server_->served() + "/pkg/pkg.zip").size();
    WriteFile(server_->served() + "/pkg/manifest.xml", pdm_test::ManifestXml(asset));
  }

  // The settings option goes in front of the case's own arguments. The run is bounded, so a child
  // that hangs fails the test instead of stalling it.
  velmora_test::BoundedRun PdmGet(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"--settings", settingsFile_};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return velmora_test::RunProgramWithin(PDM_GET_PATH, all, 60000);
  }

  // Trailing newlines are dropped first, or the last line would be empty. "progress 100 16\nstatus
  // 0 1 \n" gives "status 0 1 " with its final blank kept; text without a newline is returned
  // whole, and empty text stays empty.
  static std::string LastLine(const std::string& output) {
    std::string text = output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
  }

  std::unique_ptr<pdm_test::PackageServer> server_;
  std::string settingsFile_;
};

TEST_F(PdmGetTest, EveryKindEndToEnd) {
  std::string error;
  ASSERT_TRUE(server_->Start(&error)) << error;
  WriteManifest(false);
  const std::string localManifest = dir_ + "/manifest.xml";
  pdm_test::ManifestAsset asset;
  asset.assetPath = server_->Url("pkg/pkg.zip");
  asset.validationUrl = server_->Url("pkg/validation.xml");
  asset.size = ReadFile(server_->served() + "/pkg/pkg.zip").size();
  WriteFile(localManifest, pdm_test::ManifestXml(asset));
  struct Case {
    std::vector<std::string> arguments;
    std::string expectFile;
  } cases[] = {
      {{"--kind", "0", server_->Url("pkg/manifest.xml"), dir_ + "/k0"}, "/k0/readme.txt"},
      {{"--kind", "1", "--no-signature", server_->Url("pkg/pkg.zip"), dir_ + "/k1"},
       "/k1/pkg.zip"},
      {{"--kind", "2", localManifest, dir_ + "/k2"}, "/k2/readme.txt"},
      {{"--kind", "3", localManifest, dir_ + "/k3"}, "/k3/readme.txt"},
      // The tuning a package download may ask for: as the installer's first try, and every
      // connection at once with whole-segment reads.
      {{"--kind", "0", "--single-stream", "--cobalto", "--no-signature",
        server_->Url("pkg/manifest.xml"), dir_ + "/k0s"},
       "/k0s/readme.txt"},
      {{"--kind", "3", "--cobalto", "--no-adaptive", "--threads", "4", localManifest,
        dir_ + "/k3a"},
       "/k3a/readme.txt"},
      {{"--kind", "2", "--new-adaptive", "--threads", "40", localManifest, dir_ + "/k2n"},
       "/k2n/readme.txt"},
  };
  for (const Case& c : cases) {
    // Kinds 2 and 3 are given a destination that exists. /k0, /k1 and /k0s are left unmade, so
    // those cases also show that a missing destination gets created.
    for (const char* folder : {"/k2", "/k3", "/k3a", "/k2n"}) MakeFolders(dir_ + folder);
    const velmora_test::BoundedRun run = PdmGet(c.arguments);
    // Each case starts with "--kind", so arguments[1] is the kind number and serves as the label.
    EXPECT_EQ(run.status, 0) << c.arguments[1] << "\n" << run.output;
    // The whole line is compared: any text after the last blank would fail the case.
    EXPECT_EQ(LastLine(run.output), "status 0 1 ") << c.arguments[1];
    EXPECT_NE(run.output.find("progress 100 16"), std::string::npos) << run.output;
    EXPECT_TRUE(Exists(dir_ + c.expectFile)) << c.expectFile;
  }
}

// Exit status 1 stands for a run that failed or was refused, 2 for arguments the program does not
// accept.
TEST_F(PdmGetTest, FailuresAndBadArguments) {
  std::string error;
  ASSERT_TRUE(server_->Start(&error)) << error;
  const velmora_test::BoundedRun missing =
      PdmGet({"--kind", "1", "--no-signature", server_->Url("pkg/none.bin"), dir_ + "/out"});
  EXPECT_EQ(missing.status, 1);
  // Just the first 12 characters, "status -4 0 ", are fixed; the text behind them is free to
  // differ.
  EXPECT_EQ(LastLine(missing.output).compare(0, 12, "status -4 0 "), 0) << missing.output;
  EXPECT_EQ(PdmGet({"--kind", "5", "a", "b"}).status, 2);
  EXPECT_EQ(PdmGet({"only-one"}).status, 2);
  EXPECT_EQ(PdmGet({"--bogus", "a", "b"}).status, 2);
  EXPECT_EQ(PdmGet({"--threads", "0", "a", "b"}).status, 2);
  // The upper limit depends on the mode. 16 is too many here, while 40 passes with --new-adaptive
  // in EveryKindEndToEnd and 51 is too many even there.
  EXPECT_EQ(PdmGet({"--threads", "16", "a", "b"}).status, 2);
  EXPECT_EQ(PdmGet({"--new-adaptive", "--threads", "51", "a", "b"}).status, 2);
  // The arguments are well formed, so this is status 1 and not 2: the address is what gets
  // refused, being plain HTTP to a host other than loopback.
  const velmora_test::BoundedRun plain =
      PdmGet({"http://files.example.test/m.xml", dir_ + "/out"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.output.find("refused"), std::string::npos) << plain.output;

  // A manifest file one byte over the manager's cap (sparse: nothing is written) is refused
  // before it is read; the manager never starts.
  const std::string huge = dir_ + "/huge-manifest.xml";
  const int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The length follows kMaxManifestBytes, but the message checked below spells out 64 MiB, so a
  // changed cap needs both edited.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(pdm::kMaxManifestBytes) + 1), 0);
  close(fd);
  // The destination exists, so a missing folder cannot be the cause of the refusal.
  MakeFolders(dir_ + "/k2");
  const velmora_test::BoundedRun tooLong = PdmGet({"--kind", "2", huge, dir_ + "/k2"});
  EXPECT_EQ(tooLong.status, 1);
  EXPECT_NE(tooLong.output.find("cannot read the manifest " + huge + ": larger than 64 MiB"),
            std::string::npos)
      << tooLong.output;
  EXPECT_EQ(tooLong.output.find("status "), std::string::npos) << tooLong.output;
}

TEST_F(PdmGetTest, InterruptedBySigintThenRunAgain) {
  std::string error;
  // The rate slows the transfer, so that the signal can land while the archive is still arriving.
  ASSERT_TRUE(server_->Start(&error, "", 150000)) << error;
  WriteManifest(false);
  const std::vector<std::string> arguments = {"--settings", settingsFile_,
                                              server_->Url("pkg/manifest.xml"), dir_ + "/out"};
  // PdmGet returns after the program has ended. This test needs the process id and the output
  // while it runs, so it spawns the child itself.
  platform::SpawnRequest request;
  request.path = PDM_GET_PATH;
  request.arguments = arguments;
  request.outputToNull = false;
  platform::PipedChild child;
  int spawnError = 0;
  ASSERT_TRUE(platform::SpawnPiped(request, &child, &spawnError)) << spawnError;
  close(child.input);
  std::string output;
  bool downloading = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Three ways out: the download is seen, 30 seconds pass, or the child closes its output. The
  // short poll lets the deadline be looked at even when nothing is printed.
  while (!downloading && std::chrono::steady_clock::now() < deadline) {
    pollfd poll_fd{child.output, POLLIN, 0};
    if (poll(&poll_fd, 1, 200) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(child.output, buffer, sizeof(buffer));
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
    // Past the validation data (10 %): the asset is on its way.
    size_t at = 0;
    // The collected output is scanned from the start after each read, because a read can end
    // inside a line. A cut "progress 4" counts as 4 now and as 45 once the rest is there; a cut
    // "progress 100" shows at most 10, which is not above the mark.
    while ((at = output.find("progress ", at)) != std::string::npos) {
      at += 9;
      const int percent = std::atoi(output.c_str() + at);
      if (percent > 10 && percent < 80) downloading = true;
    }
  }
  ASSERT_TRUE(downloading) << output;
  ASSERT_EQ(kill(child.pid, SIGINT), 0);
  int status = 0;
  // The pipe is closed after the child is gone, since writing to a pipe nobody reads would raise
  // SIGPIPE in it.
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  close(child.output);
  ASSERT_TRUE(WIFEXITED(status));
  // 130 is 128 plus SIGINT's number 2. WIFEXITED above requires that the program returned this
  // itself rather than being killed by the signal.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_FALSE(Exists(dir_ + "/out/readme.txt"));

  // Same address and same folder as the interrupted run, so whatever that run left there must not
  // get in the way.
  const velmora_test::BoundedRun again =
      PdmGet({server_->Url("pkg/manifest.xml"), dir_ + "/out"});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(ReadFile(dir_ + "/out/data.bin"), pdm_test::RandomBytes(2000000, 21));
}

}  // namespace
