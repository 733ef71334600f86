// The installer's side of the Install Helper handshake, without an Install Helper: messages,
// tokens, reads and writes through a watched channel, and where the Install Helper is looked for.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include "platform/StdRegex.h"
#include <string>
#include <vector>

#include "FolderKinds.h"
#include "LogCallback.h"
#include "LogCapture.h"
#include "Logger.h"
#include "LoggerRegistry.h"
#include "PipeInstallHelperInterface.h"
#include "TestHelpers.h"
#include "TestPki.h"
#include "XMLParser.h"

namespace {

// 31 Dec 2026, 23:59:30 UTC.
constexpr time_t kNewYearsEve = 1798761570;

// The lines the handshake logs while the object lives.
class ProgramLog {
 public:
  // The target is attached before the logger becomes the program logger, so the first line logged
  // already reaches it.
  ProgramLog() {
    quenta::AddLogTarget(quenta::GetLoggerRegistry(), &target_);
    quenta::SetProgramLogger(&logger_);
  }
  // Undone in reverse order: logger_ and target_ die right after this body, and the program logger
  // and the registry must not keep pointers to them.
  ~ProgramLog() {
    quenta::SetProgramLogger(nullptr);
    quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &target_);
  }
  // Matches the level exactly, not as a minimum, and keeps the order of logging. Lines with
  // another tag are left out.
  std::vector<std::string> messages(uint64_t level) const {
    std::vector<std::string> found;
    for (const velmora_test::LogLine& line : target_.Lines())
      if (line.level == level && line.tag == "InstallHelperInterface") found.push_back(line.message);
    return found;
  }
  bool logged(uint64_t level, const std::string& message) const {
    for (const std::string& line : messages(level))
      if (line == message) return true;
    return false;
  }
  // Unlike messages(), this looks through every level and tag and accepts a part of a line.
  bool contains(const std::string& text) const {
    for (const velmora_test::LogLine& line : target_.Lines())
      if (line.message.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  velmora_test::CapturingTarget target_{"install-helper-test-log"};
  quenta::Logger logger_{"install-helper-test-log"};
};

// Replaces the clock, the two channel calls and, if wanted, the candidate list, while the
// messages, tokens, time-outs and checks under test stay those of the base class. The using lines
// make the listed base methods callable from the tests.
class WatchedHelper : public PipeInstallHelperInterface {
 public:
  // The clock is frozen at now, so repeated calls yield the same time text and the same tokens.
  explicit WatchedHelper(time_t now = kNewYearsEve)
      : PipeInstallHelperInterface(50, 50, 50, [now] { return now; }) {}

  using PipeInstallHelperInterface::buildAuthMessage;
  using PipeInstallHelperInterface::computeAuthTokens;
  using PipeInstallHelperInterface::getTimeString;
  using PipeInstallHelperInterface::readPacket;
  using PipeInstallHelperInterface::sendAuthPacket;
  using PipeInstallHelperInterface::validateAuthRespPacket;
  using PipeInstallHelperInterface::validateSyncPacket;

  // An empty list means the base class's own candidates, so a test cannot use it to say that there
  // are none.
  std::vector<std::string> installHelperCandidates() override {
    return candidates.empty() ? PipeInstallHelperInterface::installHelperCandidates() : candidates;
  }
  // Each call hands out the same prepared packet, even with a failing result; the caller has to
  // judge by the result and the packet id.
  int32_t readFromChannel(quenta::CBPacket& packet) override {
    ++reads;
    packet = incoming;
    return readResult;
  }
  // The packet is recorded before the result is returned, so written counts attempts, failed ones
  // included.
  int32_t writeToChannel(const quenta::CBPacket& packet) override {
    written.push_back(packet);
    return writeResult;
  }

  std::vector<std::string> candidates;
  int reads = 0;
  // With 1 the reader finds nothing and tries again until its time-out; 0 hands over a packet.
  int32_t readResult = 1;
  quenta::CBPacket incoming;
  std::vector<quenta::CBPacket> written;
  int32_t writeResult = 0;
};

// The document without the blanks between its elements.
std::string Compact(const std::string& xml) {
  // Without this return, substr would get npos as its start and throw std::out_of_range.
  if (xml.find("<msg") == std::string::npos) return xml;
  // Starting at the root element drops whatever precedes it, such as an XML declaration. Blanks go
  // only where they fill the whole gap between two tags; text inside an element keeps its own.
  std::string body = std::regex_replace(xml.substr(xml.find("<msg")), std::regex(">\\s+<"), "><");
  // Cuts off what follows the last '>', such as a final line break, which the pattern leaves
  // because no '<' comes after it.
  return body.substr(0, body.find_last_of('>') + 1);
}

// Lowercase hex with two characters per byte: the 16 bytes of MD5 give 32 characters, the 32 bytes
// of SHA-256 give 64.
std::string Digest(const EVP_MD* type, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, type, nullptr);
  char hex[3];
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    // The padding matters: byte 0x0a must become "0a", or the text would get shorter and no longer
    // match.
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    text += hex;
  }
  return text;
}

TEST(InstallHelperMessagesTest, AuthMessageCarriesTokensAndProcessIdInOrder) {
  WatchedHelper helper;
  EXPECT_EQ("<msg><msgId>AUTH</msgId><token>abc</token><pid>4242</pid><token2>def</token2></msg>",
            Compact(helper.buildAuthMessage("abc", "def", 4242)));
  // A missing second token is left out; a missing first one stays as an empty element.
  EXPECT_EQ("<msg><msgId>AUTH</msgId><token>abc</token><pid>7</pid></msg>",
            Compact(helper.buildAuthMessage("abc", "", 7)));
  EXPECT_EQ("<msg><msgId>AUTH</msgId><token/><pid>7</pid><token2>def</token2></msg>",
            Compact(helper.buildAuthMessage("", "def", 7)));
}

// Seconds are cut, not rounded: 23:59:30 stays 23:59, where rounding would turn even the year. The
// second time shows that day, month, hour and minute are padded to two digits.
TEST(InstallHelperMessagesTest, TimeTextIsUtcDayMonthYearHourMinute) {
  std::string text;
  WatchedHelper(kNewYearsEve).getTimeString(text);
  EXPECT_EQ("31122026:23:59", text);
  WatchedHelper(1769915040).getTimeString(text);  // 1 Feb 2026, 03:04 UTC
  EXPECT_EQ("01022026:03:04", text);
}

TEST(InstallHelperMessagesTest, TokensDigestTheWordsAroundTheTimeText) {
  WatchedHelper helper;
  std::string token, token2;
  helper.computeAuthTokens(token, token2);
  EXPECT_EQ(Digest(EVP_md5(), "ZORVO31122026:23:59ZIH"), token);
  EXPECT_EQ(Digest(EVP_sha256(), "ZORVO31122026:23:59ZIH"), token2);
  EXPECT_EQ(32u, token.size());
  EXPECT_EQ(64u, token2.size());

  // The same helper object is used again, so this passes only if the words are taken from the
  // settings at each call and not kept from construction.
  velmora_test::ScopedSettings words(
      [](platform::Settings& s) { s.installHelperTokenWords = {"ALPHA", "BET"}; });
  helper.computeAuthTokens(token, token2);
  EXPECT_EQ(Digest(EVP_md5(), "ALPHA31122026:23:59BET"), token);
  EXPECT_EQ(Digest(EVP_sha256(), "ALPHA31122026:23:59BET"), token2);
}

// Both validators see every payload, so a message meant for one must be refused by the other. The
// id is compared with case and blanks intact. A status element that is present but empty is
// refused with a warning, while an absent one is refused without.
TEST(InstallHelperMessagesTest, ValidationAcceptsOnlyTheExactAnswers) {
  struct Case {
    std::string payload;
    bool sync;
    bool authResp;
    const char* line;  // the WARN line of a refused AUTH_RESP, if any
  };
  auto resp = [](const std::string& children) {
    return "<msg><msgId>AUTH_RESP</msgId>" + children + "</msg>";
  };
  const Case cases[] = {
      {"<msg><msgId>SYNC</msgId></msg>", true, false, nullptr},
      {"<msg><msgId>sync</msgId></msg>", false, false, nullptr},
      {"<msg><msgId> SYNC</msgId></msg>", false, false, nullptr},
      {"<other><msgId>SYNC</msgId></other>", false, false, nullptr},
      {"not xml", false, false, nullptr},
      {"", false, false, nullptr},
      {resp("<eStatus>true</eStatus><signStatus>true</signStatus>"), false, true, nullptr},
      {resp("<eStatus>false</eStatus><signStatus>true</signStatus>"), false, false,
       "Install Helper is not elevated"},
      {resp("<eStatus>False</eStatus><signStatus>true</signStatus>"), false, false,
       "Install Helper is not elevated"},
      {resp("<eStatus>0</eStatus><signStatus>true</signStatus>"), false, false,
       "Install Helper is not elevated"},
      {resp("<eStatus></eStatus><signStatus>true</signStatus>"), false, false,
       "Install Helper is not elevated"},
      {resp("<eStatus>true</eStatus><signStatus>false</signStatus>"), false, false,
       "Install Helper is not genuine"},
      {resp("<eStatus>true</eStatus><signStatus>False</signStatus>"), false, false,
       "Install Helper is not genuine"},
      {resp("<eStatus>true</eStatus><signStatus/>"), false, false, "Install Helper is not genuine"},
      {resp("<eStatus>true</eStatus>"), false, false, nullptr},
      {resp("<signStatus>true</signStatus>"), false, false, nullptr},
      {"<msg><msgId>AUTH</msgId><eStatus>true</eStatus><signStatus>true</signStatus></msg>", false,
       false, nullptr},
  };
  WatchedHelper helper;
  for (const Case& c : cases) {
    // A fresh log for each payload keeps the warnings of earlier cases out of the comparison.
    ProgramLog capture;
    EXPECT_EQ(c.sync, helper.validateSyncPacket(c.payload)) << c.payload;
    EXPECT_EQ(c.authResp, helper.validateAuthRespPacket(c.payload)) << c.payload;
    const std::vector<std::string> warnings = capture.messages(40);
    if (c.line != nullptr) {
      // Comparing the whole list demands exactly one warning from the two validators together.
      EXPECT_EQ(std::vector<std::string>{c.line}, warnings) << c.payload;
    } else {
      EXPECT_TRUE(warnings.empty()) << c.payload;
    }
  }
}

// The expected reads are the whole tens in the time-out: 25 ms gives 2, 9 ms gives 0. A packet or
// an error ends the loop at the first read, although 1000 ms would leave room for many more.
TEST(InstallHelperChannelTest, ReadsEveryTenMillisecondsUntilTheTimeOut) {
  struct Case {
    const char* why;
    int32_t result;
    int32_t packetId;
    uint32_t timeoutMs;
    bool read;
    int reads;
    const char* line;
  };
  // An error can come in two ways: as a negative result, logged as it is (-4), or as a result of 0
  // with the error packet id, in which case the id (4) is logged.
  const Case cases[] = {
      {"nothing comes", 1, quenta::CB_PktID_None, 25, false, 2, "time out in reading from pipe"},
      {"under one attempt", 1, quenta::CB_PktID_None, 9, false, 0, "time out in reading from pipe"},
      {"a packet", 0, 10, 25, true, 1, nullptr},
      {"a closed channel", -4, quenta::CB_PktID_None, 1000, false, 1,
       "ReadPacket returned error : -4"},
      {"a broken channel", 0, quenta::CB_PktID_Error, 1000, false, 1,
       "ReadPacket returned error : 4"},
  };
  for (const Case& c : cases) {
    WatchedHelper helper;
    helper.readResult = c.result;
    helper.incoming.packetId = c.packetId;
    helper.incoming.data = "<msg><msgId>SYNC</msgId></msg>";
    ProgramLog capture;
    std::string payload;
    EXPECT_EQ(c.read, helper.readPacket(payload, c.timeoutMs)) << c.why;
    EXPECT_EQ(c.reads, helper.reads) << c.why;
    // The payload is compared only after a successful read; its content after a failed one is left
    // open here.
    if (c.read) {
      EXPECT_EQ(helper.incoming.data, payload) << c.why;
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(capture.logged(40, c.line)) << c.why;
    }
  }
}

TEST(InstallHelperChannelTest, AuthAndReinitCountAsSentOnlyWhenTheWriteReturnedZero) {
  WatchedHelper helper;
  EXPECT_FALSE(helper.sendReinit(""));
  EXPECT_TRUE(helper.written.empty()) << "an empty name sends nothing";

  const std::string name = "A/B";
  EXPECT_TRUE(helper.sendReinit(name));
  ASSERT_EQ(1u, helper.written.size());
  EXPECT_EQ(10, helper.written[0].packetId);
  EXPECT_EQ(quenta::CB_Reserved, helper.written[0].reserved);
  EXPECT_EQ("<msg><msgId>REINIT</msgId><pipeName>A/B</pipeName></msg>",
            Compact(helper.written[0].data));

  // ASSERT rather than EXPECT, because written[1] is read below and must exist.
  ASSERT_TRUE(helper.sendAuthPacket());
  ASSERT_EQ(2u, helper.written.size());
  EXPECT_EQ(10, helper.written[1].packetId);
  XMLParser auth;
  ASSERT_TRUE(auth.initWithXMLString(helper.written[1].data));
  std::string pid;
  ASSERT_TRUE(auth.stringValueForXQuery("/msg/pid", pid));
  EXPECT_EQ(std::to_string(getpid()), pid);

  // Positive results count as failures just like negative ones, so a test for "less than zero" in
  // the sender would not do.
  for (int32_t result : {3, 2, -1, -4}) {
    helper.writeResult = result;
    ProgramLog capture;
    EXPECT_FALSE(helper.sendReinit(name)) << result;
    EXPECT_FALSE(helper.sendAuthPacket()) << result;
    EXPECT_TRUE(capture.logged(50, "VLM: error sending AUTH CBPacket : " + std::to_string(result)))
        << result;
  }
}

// makePipeName does more than choose a name: the folder before the '/' exists on return, open to
// its owner alone. For a name "A/B" that folder is /tmp/A.
TEST(InstallHelperChannelTest, HandshakeWithoutAPeerFailsAndLeavesNoChannel) {
  std::string name;
  ASSERT_TRUE(PipeInstallHelperInterface::makePipeName(name));
  const std::string folder = "/tmp/" + name.substr(0, name.find('/'));
  struct stat info;
  // lstat does not follow links, so a symbolic link put in the folder's place would be examined
  // itself.
  ASSERT_EQ(0, lstat(folder.c_str(), &info));
  EXPECT_EQ(0700u, info.st_mode & 07777);
  EXPECT_EQ(geteuid(), info.st_uid);

  // The plain class, not WatchedHelper, so that a real channel is set up and torn down.
  PipeInstallHelperInterface helper(600, 50, 50);
  ProgramLog capture;
  EXPECT_FALSE(helper.performHandshake(name));
  EXPECT_TRUE(capture.logged(40, "Problem initializing Communication Channel."));
  EXPECT_NE(0, lstat(folder.c_str(), &info)) << "the owning side removes its channel";
}

// ---- Where the Install Helper is looked for ----

const velmora_test::TestPki& Pki() { return velmora_test::PublisherPki(); }

class InstallHelperLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trust cases change owners and expect folders owned by root, which another user cannot
    // arrange.
    if (geteuid() != 0) GTEST_SKIP() << "root-owned folders need root";
    settings_.Change([](platform::Settings& s) {
      s.publisherCertificate = Pki().Get("root").certPath;
      s.tools["codesign"] = CODESIGN_TOOL_PATH;
    });
    first_ = folder_.path() + "/first/ElevationManager/Zorvo Installer";
    second_ = folder_.path() + "/second/ElevationManager/Zorvo Installer";
  }

  // The cases lay out their own copies.
 public:
  // A signed copy of a small program at the path.
  void Place(const std::string& path, const char* signer = "publisher") {
    // An ASSERT that fails in here leaves only this function; the test that called it carries on.
    velmora_test::MakeFolders(path.substr(0, path.rfind('/')));
    ASSERT_TRUE(velmora_test::CopyFile("/bin/true", path, 0755));
    // The signature ends up beside the program as path + ".p7s", which the unsigned cases delete.
    ASSERT_TRUE(velmora_test::SignWithTool(CODESIGN_TOOL_PATH, Pki().Get(signer), path));
  }

  velmora_test::TempDir folder_{"install-helper-location"};
  velmora_test::ScopedSettings settings_;
  std::string first_, second_;
};

TEST_F(InstallHelperLocationTest, DefaultCandidatesLieAboveTheProgramAndInTheCommonFolder) {
  PipeInstallHelperInterface helper;
  const std::vector<std::string> candidates = helper.installHelperCandidates();
  ASSERT_EQ(2u, candidates.size());
  std::string programFolder;
  ASSERT_TRUE(FileUtils::GetFolderPath(FolderKind::ProgramParentDir, programFolder));
  // Cutting at the last '/' goes up one level: "/x/y" leads to "/x/ElevationManager/Zorvo
  // Installer".
  EXPECT_EQ(programFolder.substr(0, programFolder.rfind('/')) + "/ElevationManager/Zorvo Installer",
            candidates[0]);
  EXPECT_EQ(velmora_test::TempRoot() +
                "/Library/Application Support/Zorvo/Zorvo Desktop Common/ElevationManager/"
                "Zorvo Installer",
            candidates[1]);
}

// Most cases place two good copies and then spoil the first, so choosing the second shows that a
// refused copy does not end the search. A copy that is merely missing logs no distrust.
TEST_F(InstallHelperLocationTest, OnlyATrustedCopyCounts) {
  struct Case {
    const char* why;
    std::function<void(InstallHelperLocationTest&)> layOut;
    int chosen;  // 0 the first, 1 the second, -1 none
    bool distrustLogged;
  };
  const Case cases[] = {
      {"both there", [](InstallHelperLocationTest& t) { t.Place(t.first_); t.Place(t.second_); }, 0,
       false},
      {"first missing", [](InstallHelperLocationTest& t) { t.Place(t.second_); }, 1, false},
      {"first writable by its user",
       [](InstallHelperLocationTest& t) {
         t.Place(t.first_);
         t.Place(t.second_);
         const std::string folder = t.first_.substr(0, t.first_.rfind('/'));
         // The folder changes hands, not the program: whoever owns the folder could swap the file
         // in it.
         ASSERT_EQ(0, chown(folder.c_str(), 12345, 12345));
       },
       1, true},
      {"first writable by others",
       [](InstallHelperLocationTest& t) {
         t.Place(t.first_);
         t.Place(t.second_);
         // 0757 adds the write bit for others to the program itself; its folder stays as it was.
         ASSERT_EQ(0, chmod(t.first_.c_str(), 0757));
       },
       1, true},
      {"first unsigned",
       [](InstallHelperLocationTest& t) {
         t.Place(t.first_);
         t.Place(t.second_);
         ASSERT_EQ(0, unlink((t.first_ + ".p7s").c_str()));
       },
       1, true},
      {"first signed by another",
       [](InstallHelperLocationTest& t) {
         // This copy does carry a signature, but from a signer other than the publisher.
         t.Place(t.first_, "stranger");
         t.Place(t.second_);
       },
       1, true},
      {"neither", [](InstallHelperLocationTest&) {}, -1, false},
      {"second untrusted too",
       [](InstallHelperLocationTest& t) {
         t.Place(t.second_);
         ASSERT_EQ(0, unlink((t.second_ + ".p7s").c_str()));
       },
       -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The temporary folder outlives the single case, so the copies of the case before must go
    // first.
    velmora_test::RemoveTree(folder_.path() + "/first");
    velmora_test::RemoveTree(folder_.path() + "/second");
    c.layOut(*this);
    WatchedHelper helper;
    helper.candidates = {first_, second_};
    ProgramLog capture;
    std::string path = "unchanged";
    EXPECT_EQ(c.chosen >= 0, helper.locateInstallHelper(path));
    if (c.chosen >= 0) {
      EXPECT_EQ(helper.candidates[c.chosen], path);
    }
    // The closing warning names the last candidate, and it comes even when a file lies there but
    // was refused.
    EXPECT_EQ(c.chosen < 0,
              capture.logged(40, "Install Helper does not exists at path '" + second_ + "'"));
    EXPECT_EQ(c.distrustLogged, capture.contains("is not trusted"));
    if (c.chosen < 0) {
      // Nothing is started and no channel is made.
      EXPECT_FALSE(helper.launchInstallHelper("A/B"));
      EXPECT_FALSE(capture.contains("Install Helper Path is"));
    }
  }
}

}  // namespace
