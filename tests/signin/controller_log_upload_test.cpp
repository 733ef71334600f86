#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "controller_fixture.h"
#include "platform/Users.h"
#include "signin/base/Digests.h"
#include "signin/base/OSUtils.h"

namespace zorvo {
namespace tolvcontroller {

// Reaches the log poster's settings, delays and token sources.
class TolvControllerLogUploadPeer {
 public:
  using Cached = std::function<std::pair<std::error_code, std::string>()>;
  using Fresh = std::function<APIStatusResult<GetKavixAccessTokenApiResult>()>;
  // The cached source is asked first and the fresh one when that gives no token, so a test whose
  // cached source succeeds can pass nullptr for the fresh one.
  static void SetTokens(TolvController& c, Cached cached, Fresh fresh) {
    c.cachedTokenSource = std::move(cached);
    c.freshTokenSource = std::move(fresh);
  }
  // A soonMs of 0 lets the poster's first run come at once; uploadTimeoutSeconds bounds how long
  // one upload waits for its reply.
  static void SetDelays(TolvController& c, int soonMs, int uploadTimeoutSeconds) {
    c.logPostingDelays.firstRunSoon = std::chrono::milliseconds(soonMs);
    c.logPostingDelays.uploadTimeoutSeconds = uploadTimeoutSeconds;
  }
  // The field order matters, because cases are brace-initialised: {60000, 500, 1000, false} is
  // interval, interval threshold, posting threshold, upload on session start.
  struct Settings {
    uint64_t intervalMs, intervalKB, postingKB;
    bool onSessionStart;
  };
  // Runs the controller's own reading of the control file first, so the values returned are those
  // in force after it, including any it left alone.
  static Settings ReadSettings(TolvController& c) {
    c.ReadLogPostingSettings();
    return {c.uploadIntervalMs, c.intervalThresholdKB, c.postingThresholdKB,
            c.uploadOnSessionStart};
  }
  // Plants known values, so that a following ReadSettings shows which of them the control file
  // replaced.
  static void SetSettings(TolvController& c, const Settings& s) {
    c.uploadIntervalMs = s.intervalMs;
    c.intervalThresholdKB = s.intervalKB;
    c.postingThresholdKB = s.postingKB;
    c.uploadOnSessionStart = s.onSessionStart;
  }
};

}  // namespace tolvcontroller
}  // namespace zorvo

namespace controller_test {
namespace {

using Peer = ctl::TolvControllerLogUploadPeer;
using tolv::internal::OSUtils;

// The appId "VelmoraInstaller1" and the appVersion "2.1" of Config() joined without a separator;
// it has to change with them, or the copies written here no longer belong to the controller.
const char kApp[] = "VelmoraInstaller12.1";
// In bytes: 20000 * 1024, matching the 20000 KB limit that the tests pass to PostLogFile.
constexpr uint64_t kLargest = 20480000;

// The tests use 0 for success and 218 for a cached source that has no token.
std::error_code Code(int value) {
  return tolv::make_error_code(static_cast<tolv::TolvStatusCode>(value));
}

// A successful fresh-token answer carrying the document.
TokenResult ProfileResultFor(const std::string& document) {
  // Status 0 says only that the request succeeded. The token still has to be found in the
  // document, so one without access_token gives success and yet no token.
  auto result = std::make_shared<tolv::GetKavixAccessTokenApiResult>();
  result->response = document;
  return TokenResult(Code(0), result);
}

// Dereferences the console user, so call it only after SetUp has checked that there is one.
uid_t ConsoleUid() { return platform::ConsoleUser()->uid; }

// Returns 0 when the account does not exist; callers then leave out the part that needs a second
// user.
uid_t IntruderUid() {
  struct passwd* intruder = getpwnam("velmora-intruder");
  return intruder ? intruder->pw_uid : 0;
}

// Needs root, since the copies are given to other users with chown, and a console user to own
// them.
class LogUploadTest : public ControllerFixture {
 protected:
  // The base runs first because Host() needs the port of the started service. A fatal failure
  // there only returns from the base's SetUp, hence the check before going on.
  void SetUp() override {
    ControllerFixture::SetUp();
    if (HasFatalFailure()) return;
    if (geteuid() != 0 || !platform::ConsoleUser()) GTEST_SKIP() << "needs root and velmora-user";
    UseUploadHost(Host());
    ASSERT_EQ(OSUtils::GetLibraryLogFolder(library_), 0);
    ASSERT_EQ(OSUtils::GetUserLogsFolder(userLogs_), 0);
    for (const std::string& folder : {library_, userLogs_}) {
      for (const std::string& name : Names(folder)) {
        // A rotated copy has a blank before its stamp, as in "TOLVClient_VelmoraInstaller12.1
        // 2026-12-01-10-00-00-000.log", while the live log has none and stays. The control file
        // has no blank either, so it is matched by its ending; left over, it would change the next
        // test's schedule.
        if (name.find(' ') != std::string::npos || name.find("tolvlogcontrolconfig") !=
                                                       std::string::npos)
          unlink((folder + "/" + name).c_str());
      }
    }
    controller_ = Make();
    // Counting the requests for a token shows whether a run got past the size threshold, even when
    // nothing was uploaded.
    Peer::SetTokens(
        *controller_, [this] { ++tokenAsks_; return std::make_pair(Code(0), std::string("tok")); },
        nullptr);
  }

  // The controller goes first: its threads may still be using the service and the settings, and
  // its destructor leaves the HTTP layer cancelled, which the base then resets. After a skipped or
  // failed SetUp the pointer is null and the reset does nothing.
  void TearDown() override {
    controller_.reset();
    ControllerFixture::TearDown();
  }

  // Starts from the current settings, so the CA file and identity host installed by the base stay
  // in force; the base's TearDown puts the saved settings back.
  void UseUploadHost(const std::string& host) {
    platform::Settings settings = platform::GetSettings();
    settings.services["logUploadHost"] = host;
    platform::InstallSettings(settings);
  }

  // Collects the names before returning, so callers can unlink files without changing a folder
  // that is still being read. A folder that cannot be opened gives an empty list.
  static std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
      while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
      }
      closedir(dir);
    }
    return names;
  }

  // A rotated copy named with the stamp, of the size, owned by the user.
  static std::string WriteCopy(const std::string& folder, const std::string& stamp, size_t size,
                               uid_t owner = ConsoleUid(), const std::string& prefix = "TOLVClient_",
                               const std::string& app = kApp) {
    const std::string path = folder + "/" + prefix + app + " " + stamp + ".log";
    std::string content(size, 'x');
    // Makes the content depend on its position: byte 0 is 'a', byte 97 is 'b', byte 194 is 'c'. A
    // digest can then reveal blocks that were lost or swapped, which a plain run of 'x' could
    // hide.
    for (size_t i = 0; i < size; i += 97) content[i] = static_cast<char>('a' + (i / 97) % 26);
    // The temporary stream is closed at the end of this statement, so the whole size is on disk
    // before the owner changes and any listing begins.
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_EQ(chown(path.c_str(), owner, 0), 0);
    return path;
  }

  // Uses lstat, so a symbolic link counts as existing by itself, whatever has become of its
  // target.
  static bool Exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
  }

  // Reads the whole record again on each call, so counts grow over a test and later steps compare
  // with an earlier count. A request appears here before its reply is sent, which lets a test wait
  // for an upload that is still blocked.
  std::vector<Json::Value> Uploads() const {
    std::vector<Json::Value> uploads;
    for (const Json::Value& record : velmora_test::ReadRecords(work_ + "/service.jsonl")) {
      if (record["path"].asString() == "/durel/v1") uploads.push_back(record);
    }
    return uploads;
  }

  // The file name carries the appId without the version, unlike the copies. The console user must
  // own the file, or the controller treats it as absent. Callers wrap this in
  // ASSERT_NO_FATAL_FAILURE, because a failed assertion here only leaves this function.
  void WriteControl(const std::string& text) {
    const std::string path =
        library_ + "/TOLVClient_VelmoraInstaller1.tolvlogcontrolconfig";
    std::ofstream(path) << text;
    ASSERT_EQ(chown(path.c_str(), ConsoleUid(), 0), 0);
  }

  std::string library_, userLogs_;
  std::unique_ptr<ctl::TolvController> controller_;
  // Atomic because the poster's thread may ask for a token while the test reads the count.
  std::atomic<int> tokenAsks_{0};
};

TEST_F(LogUploadTest, TheThresholdDecidesWhetherATokenIsAskedAndTheUploadCarriesItsHeaders) {
  // 999 KB in two copies across both folders: nothing asked, nothing sent.
  const std::string a = WriteCopy(library_, "2026-12-01-10-00-00-000", 500 * 1024);
  const std::string b = WriteCopy(userLogs_, "2026-12-01-11-00-00-000", 499 * 1024);
  // The arguments are the total in KB that must be reached, the largest file in KB and the number
  // of copies kept for a later run. Here 500 + 499 = 999 stays below 1000. The result is true
  // although nothing was sent, so it does not tell whether an upload took place.
  EXPECT_TRUE(controller_->PostLogFile(1000, 20000, 50));
  EXPECT_EQ(tokenAsks_.load(), 0);
  EXPECT_TRUE(Uploads().empty());
  EXPECT_TRUE(Exists(a) && Exists(b));

  // 1 KB more makes 1000 KB: both go, oldest first, with the fresh token when none is cached.
  const std::string c = WriteCopy(library_, "2026-12-01-12-00-00-000", 1024, ConsoleUid(),
                                  "TOLVClientWF_");
  // The cached source still counts but now fails, so the expected result is one request for a
  // token, with the fresh one serving all three uploads.
  Peer::SetTokens(
      *controller_, [this] { ++tokenAsks_; return std::make_pair(Code(218), std::string()); },
      [] {
        return ProfileResultFor(R"({"access_token": "fresh-1", "token_type": "bearer"})");
      });
  EXPECT_TRUE(controller_->PostLogFile(1000, 20000, 50));
  EXPECT_EQ(tokenAsks_.load(), 1);
  const std::vector<Json::Value> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 3u);
  // The sizes identify the copies. Plain path order would put the 1 KB "TOLVClientWF_" copy ahead
  // of the "TOLVClient_" one in the same folder; its place at the end shows that the stamp
  // decides.
  EXPECT_EQ(uploads[0]["bodySize"].asUInt64(), 500u * 1024);
  EXPECT_EQ(uploads[2]["bodySize"].asUInt64(), 1024u);
  const Json::Value& headers = uploads[0]["headers"];
  EXPECT_EQ(headers["Content-Type"].asString(), "text/plain; charset=utf-8");
  EXPECT_EQ(headers["X-Api-Key"].asString(), "client-7");
  EXPECT_EQ(headers["Authorization"].asString(), "Bearer fresh-1");
  EXPECT_EQ(uploads[0]["method"].asString(), "POST");
  EXPECT_EQ(uploads[0]["query"].asString(), "");
  EXPECT_FALSE(Exists(a) || Exists(b) || Exists(c));
}

TEST_F(LogUploadTest, TheLargestFileArrivesIntactAndOneByteMoreIsDeletedUnsent) {
  const std::string largest = WriteCopy(library_, "2026-12-01-10-00-00-000", kLargest);
  const std::string tooLarge = WriteCopy(library_, "2026-12-01-11-00-00-000", kLargest + 1);
  // Read before the run, since a successful upload deletes the file.
  std::string content = library_log_test::Read(largest);
  std::string digest;
  ASSERT_TRUE(tolv::internal::DigestToHex(tolv::internal::Sha256, content, digest));
  EXPECT_TRUE(controller_->PostLogFile(1000, 20000, 50));
  const std::vector<Json::Value> uploads = Uploads();
  // One request for two files: the size limit is inclusive, and the copy one byte above it is
  // dropped without being offered to the server.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["bodySize"].asUInt64(), kLargest);
  EXPECT_EQ(uploads[0]["bodySha256"].asString(), digest);
  EXPECT_FALSE(Exists(largest));
  EXPECT_FALSE(Exists(tooLarge));
  EXPECT_NE(LogText().find("PostLogFile: Log file too large to attempt upload, discarding it"),
            std::string::npos);
}

TEST_F(LogUploadTest, RepliesDecideWhatIsKeptAndTheNextRunRetriesOnlyThat) {
  struct Case {
    const char* reply;
    bool kept;
  };
  // Success replies and 413 end a copy's life, as sending it again would not help; a 500 or a
  // dropped connection leaves it for another try.
  const Case cases[] = {
      {R"({"status": 200})", false}, {R"({"status": 201})", false},
      {R"({"status": 204})", false}, {R"({"status": 413})", false},
      {R"({"status": 500})", true},  {R"({"drop": "beforeReply"})", true},
  };
  std::string replies;
  std::vector<std::string> files;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    replies += std::string(i ? "," : "") + cases[i].reply;
    // The digit i goes into the seconds of the stamp. Copies are sent oldest first, so copy i
    // meets reply i of the script.
    files.push_back(WriteCopy(library_, "2026-12-01-10-00-0" + std::to_string(i) + "-000", 1024));
  }
  ASSERT_NO_FATAL_FAILURE(Script(R"({"path": "/durel/v1", "replies": [)" + replies + "]}"));
  EXPECT_TRUE(controller_->PostLogFile(0, 20000, 50));
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(Exists(files[i]), cases[i].kept) << cases[i].reply;
  }
  EXPECT_NE(LogText().find("PostLogFile: Failed to post logs with status 500"), std::string::npos);
  EXPECT_NE(LogText().find("PostLogFile: Upload got request-too-large error, discarding log file"),
            std::string::npos);

  // A reply that outlasts the time-out keeps its copy (alone, so the replies above stay in step).
  ASSERT_NO_FATAL_FAILURE(Script(R"({"path": "/durel/v1", "delayMs": 30000})"));
  const std::string slow = WriteCopy(library_, "2026-12-01-10-00-08-000", 1024);
  // One second against a route that waits 30 seconds. The two copies kept from the first run go
  // through this run as well and must also survive it.
  Peer::SetDelays(*controller_, 5000, 1);
  EXPECT_TRUE(controller_->PostLogFile(0, 20000, 50));
  EXPECT_TRUE(Exists(slow));
  files.push_back(slow);

  // A refused port keeps the file too.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 here, so the system picks a free one, which getsockname then reports. Once
  // the socket is closed nobody listens there and a connection is refused.
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(probe);
  UseUploadHost("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  const std::string refused = WriteCopy(library_, "2026-12-01-10-00-09-000", 1024);
  const size_t before = Uploads().size();
  EXPECT_TRUE(controller_->PostLogFile(0, 20000, 50));
  EXPECT_TRUE(Exists(refused));

  // The next run, all answered 200, sends exactly the four kept copies.
  Peer::SetDelays(*controller_, 5000, 60);
  UseUploadHost(Host());
  ASSERT_NO_FATAL_FAILURE(Script(""));
  const size_t seen = Uploads().size();
  EXPECT_EQ(seen, before);
  EXPECT_TRUE(controller_->PostLogFile(0, 20000, 50));
  // The four are the copies answered with 500 and with a dropped connection, the slow one and the
  // refused one.
  EXPECT_EQ(Uploads().size() - seen, 4u);
  for (const std::string& file : files) EXPECT_FALSE(Exists(file));
  EXPECT_FALSE(Exists(refused));
}

TEST_F(LogUploadTest, FiftyThreeFailingCopiesLoseTheThreeOldestAcrossBothFolders) {
  ASSERT_NO_FATAL_FAILURE(Script(R"({"path": "/durel/v1", "status": 500})"));
  std::vector<std::string> files;
  char stamp[64];
  for (int i = 0; i < 53; ++i) {
    // The minute comes from i, so a lower index is an older copy whatever its folder or prefix.
    std::snprintf(stamp, sizeof stamp, "2026-12-01-10-%02d-00-000", i);
    // The three oldest are spread on purpose: copy 0 is a "TOLVClientWF_" file in the library
    // folder, copy 1 lies in the user's folder and copy 2 is a "TOLVClient_" file in the library
    // folder.
    files.push_back(WriteCopy(i % 2 ? userLogs_ : library_, stamp, 100, ConsoleUid(),
                              i % 3 ? "TOLVClient_" : "TOLVClientWF_"));
  }
  EXPECT_TRUE(controller_->PostLogFile(1, 20000, 50));
  // All 53 are tried before the cap applies; then 53 - 50 = 3 are discarded. The 5300 bytes are
  // enough for the threshold of 1 KB.
  EXPECT_EQ(Uploads().size(), 53u);
  for (int i = 0; i < 53; ++i) EXPECT_EQ(Exists(files[i]), i >= 3) << files[i];
  EXPECT_NE(LogText().find("PostLogFile: Too many log files for later retry, discarding 3 files"),
            std::string::npos);
}

TEST_F(LogUploadTest, OtherVersionsTheLiveLogAndUnsafeEntriesAreNeitherSentNorDeleted) {
  // Each entry that must be ignored holds 2000 KB, twice the threshold, so counting even one of
  // them would lead to a request for a token.
  const std::string otherVersion = WriteCopy(library_, "2026-12-01-09-00-00-000", 2000 * 1024,
                                             ConsoleUid(), "TOLVClient_", "VelmoraInstaller12.0");
  const std::string live = library_ + "/TOLVClient_" + kApp + ".log";
  std::ofstream(live) << std::string(2000 * 1024, 'l');
  ASSERT_EQ(chown(live.c_str(), ConsoleUid(), 0), 0);
  const std::string secret = work_ + "/secret.txt";
  std::ofstream(secret) << std::string(2000 * 1024, 's');
  // The name is that of a proper copy, so only the file's type can rule it out.
  const std::string link = library_ + "/TOLVClient_" + kApp + " 2026-12-01-09-30-00-000.log";
  ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
  std::string foreign;
  if (IntruderUid() != 0) {
    foreign = WriteCopy(userLogs_, "2026-12-01-09-40-00-000", 2000 * 1024, IntruderUid());
  }
  // None of these counts: 999 KB of real copies stay below the threshold.
  const std::string own = WriteCopy(library_, "2026-12-01-10-00-00-000", 999 * 1024);
  // With a cap of 0 the one real copy is already one too many. It is deleted although the run
  // stays below the threshold and sends nothing, so the cap also applies to runs without uploads.
  EXPECT_TRUE(controller_->PostLogFile(1000, 20000, 0));
  EXPECT_EQ(tokenAsks_.load(), 0);
  EXPECT_TRUE(Uploads().empty());
  EXPECT_FALSE(Exists(own)) << "the cap of 0 counts only the real copy";
  for (const std::string& path : {otherVersion, live, link, secret, foreign}) {
    if (!path.empty()) {
      EXPECT_TRUE(Exists(path)) << path;
    }
  }
  EXPECT_EQ(controller_->ListLogFilesForUpload().size(), 0u);
}

TEST_F(LogUploadTest, AFileThatChangesBetweenListingAndReadingIsNeitherSentNorDeleted) {
  const std::string vanishing = WriteCopy(library_, "2026-12-01-10-00-00-000", 4096);
  const std::string shrinking = WriteCopy(library_, "2026-12-01-10-00-01-000", 4096);
  const std::string swapped = WriteCopy(library_, "2026-12-01-10-00-02-000", 4096);
  const std::string good = WriteCopy(library_, "2026-12-01-10-00-03-000", 4096);
  const std::string growing = WriteCopy(library_, "2026-12-01-10-00-04-000", 4096);
  const std::string secret = work_ + "/secret.txt";
  std::ofstream(secret) << std::string(4096, 's');
  // The token is asked after the sizes were listed and before any file is read.
  Peer::SetTokens(
      *controller_,
      [&] {
        // All five copies were listed with 4096 bytes. One now disappears, one shrinks to 100
        // bytes, one becomes a link and one grows to 4100. The link's target also has 4096 bytes,
        // so comparing sizes alone would not notice the swap.
        unlink(vanishing.c_str());
        EXPECT_EQ(truncate(shrinking.c_str(), 100), 0);
        unlink(swapped.c_str());
        EXPECT_EQ(symlink(secret.c_str(), swapped.c_str()), 0);
        std::ofstream(growing, std::ios::app) << "more";
        return std::make_pair(Code(0), std::string("tok"));
      },
      nullptr);
  EXPECT_TRUE(controller_->PostLogFile(0, 20000, 50));
  const std::vector<Json::Value> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["bodySize"].asUInt64(), 4096u);
  EXPECT_FALSE(Exists(good));
  EXPECT_TRUE(Exists(shrinking));
  EXPECT_TRUE(Exists(growing)) << "sent only whole, so kept until the next run";
  EXPECT_TRUE(Exists(swapped));
  EXPECT_TRUE(Exists(secret));
}

TEST_F(LogUploadTest, WithoutATokenNothingIsRequestedAndTheFilesStay) {
  const std::string file = WriteCopy(library_, "2026-12-01-10-00-00-000", 1000 * 1024);
  // Both sources fail in different ways: the cached one with a status, the fresh one with a
  // successful answer that has no access_token. The file's 1000 KB just reach the threshold, so
  // the run does get as far as asking.
  Peer::SetTokens(
      *controller_, [] { return std::make_pair(Code(218), std::string()); },
      [] { return ProfileResultFor(R"({"token_type": "bearer"})"); });
  EXPECT_TRUE(controller_->PostLogFile(1000, 20000, 50));
  EXPECT_TRUE(Uploads().empty());
  EXPECT_TRUE(Exists(file));
  EXPECT_NE(LogText().find("PostLogFile: No Cached Access Token found with Status 218"),
            std::string::npos);
}

TEST_F(LogUploadTest, TheControlFileSetsTheScheduleWithinBounds) {
  using S = Peer::Settings;
  struct Case {
    const char* text;  // nullptr: no file
    S expected;
  };
  // The interval of 86400000 ms is 24 hours.
  const S defaults{86400000, 500, 1000, true};
  // Bounds are applied to each value: an interval of 0 is raised to 60000 ms, while sizes of
  // 999999 and 20001 KB are both lowered to 20000.
  const Case cases[] = {
      {nullptr, defaults},
      {R"({"uploadOnSessionStart": false, "uploadInterval": 60000})", {60000, 500, 1000, false}},
      {R"({"uploadInterval": 0, "minFileUploadSize": 7})", {60000, 7, 1000, true}},
      {R"({"minFileUploadSize": 999999, "maxFileUploadSize": 20001})", {86400000, 20000, 20000, true}},
      {"not json", defaults},
  };
  for (const Case& c : cases) {
    // None of these values is a default, so a default in the result proves that the read put it
    // there and did not just leave the old value.
    Peer::SetSettings(*controller_, {1, 2, 3, false});
    unlink((library_ + "/TOLVClient_VelmoraInstaller1.tolvlogcontrolconfig").c_str());
    if (c.text) {
      ASSERT_NO_FATAL_FAILURE(WriteControl(c.text));
    }
    const S got = Peer::ReadSettings(*controller_);
    EXPECT_EQ(got.intervalMs, c.expected.intervalMs) << (c.text ? c.text : "no file");
    EXPECT_EQ(got.intervalKB, c.expected.intervalKB) << (c.text ? c.text : "no file");
    EXPECT_EQ(got.postingKB, c.expected.postingKB) << (c.text ? c.text : "no file");
    EXPECT_EQ(got.onSessionStart, c.expected.onSessionStart) << (c.text ? c.text : "no file");
  }

  // A wrong type keeps the values in force; so does a file of another owner, read as none.
  const S earlier{120000, 10, 20, false};
  Peer::SetSettings(*controller_, earlier);
  // The size of 1 is valid by itself, yet the 10 in force must stay: one member of the wrong type
  // rejects the whole file. Text that is not JSON at all gives the defaults instead, as in the
  // cases above.
  ASSERT_NO_FATAL_FAILURE(WriteControl(R"({"uploadInterval": "soon", "minFileUploadSize": 1})"));
  S got = Peer::ReadSettings(*controller_);
  EXPECT_EQ(got.intervalMs, 120000u);
  EXPECT_EQ(got.intervalKB, 10u);
  EXPECT_NE(LogText().find("RecurringLogPosting: Invalid Json"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(WriteControl(R"({"minFileUploadSize": 1})"));
  const std::string path = library_ + "/TOLVClient_VelmoraInstaller1.tolvlogcontrolconfig";
  if (IntruderUid() != 0) {
    ASSERT_EQ(chown(path.c_str(), IntruderUid(), 0), 0);
    got = Peer::ReadSettings(*controller_);
    EXPECT_EQ(got.intervalKB, 500u) << "another user's control file is not read";
  }
}

// CPU time of the whole process, in milliseconds.
long ProcessCpuMs() {
  // Adds up the time of all threads of this process, the poster's included. Sleeping costs nothing
  // here, so a busy loop stands out.
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

TEST_F(LogUploadTest, ThePosterStartsWithTheControllerUploadsAndAZeroIntervalStaysIdle) {
  ASSERT_NO_FATAL_FAILURE(WriteControl(R"({"uploadInterval": 0, "minFileUploadSize": 0})"));
  const std::string file = WriteCopy(library_, "2026-12-01-10-00-00-000", 1000 * 1024);
  // Set before the poster gets going, so its first run comes without the usual wait.
  Peer::SetDelays(*controller_, 0, 60);
  controller_->InitializeProfileUpdates(nullptr, nullptr, 5000);
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return !Exists(file); }, 20000));
  EXPECT_EQ(Uploads().size(), 1u);

  // A copy that always fails keeps the loop busy only if the zero interval were taken as is.
  ASSERT_NO_FATAL_FAILURE(Script(R"({"path": "/durel/v1", "status": 500})"));
  WriteCopy(library_, "2026-12-01-11-00-00-000", 10);
  const int asks = tokenAsks_.load();
  const long cpuBefore = ProcessCpuMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // An interval of 0 is raised to a minute, so at most one more run can fall into these 1.5
  // seconds.
  EXPECT_LE(tokenAsks_.load() - asks, 1);
  // 750 ms is half of one core over the sleep; a loop that never waited would use about all of it.
  EXPECT_LT(ProcessCpuMs() - cpuBefore, 750);
}

TEST_F(LogUploadTest, ShutdownDuringAnUploadToASilentRouteEndsSoonAndKeepsTheCopies) {
  ASSERT_NO_FATAL_FAILURE(Script(R"({"path": "/durel/v1", "delayMs": 120000})"));
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    // Three copies of 400 KB make 1200 KB, above both default thresholds of 500 and 1000 KB.
    files.push_back(WriteCopy(library_, "2026-12-01-10-00-0" + std::to_string(i) + "-000",
                              400 * 1024));
  }
  Peer::SetDelays(*controller_, 0, 60);
  controller_->InitializeProfileUpdates(nullptr, nullptr, 5000);
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return !Uploads().empty(); }, 20000));
  // The bound of 20 seconds is shorter than the 60-second upload time-out and the 120-second
  // delay, so the destructor has to cancel the upload to meet it.
  WithinBound("the destructor", 20000, [&] { controller_.reset(); });
  // The cancelled upload must also end the run: the other two copies are not tried.
  EXPECT_EQ(Uploads().size(), 1u);
  for (const std::string& file : files) EXPECT_TRUE(Exists(file)) << file;
}

TEST(LogUploadOrderTest, CopiesSortByTheirStampAndPathsWithoutABlankByTheWholeText) {
  struct Case {
    const char* a;
    const char* b;
    bool before;
  };
  // The fourth case pins the rule for a path without a blank. Comparing "/a/c" with just the "1"
  // after the other's blank would give true, as '/' sorts before '1'; comparing both whole texts
  // gives the expected false.
  const Case cases[] = {
      {"/l/TOLVClientWF_x1 2026-01-01-00-00-00-000.log", "/l/TOLVClient_x1 2026-01-02.log", true},
      {"/z/TOLVClient_x1 2026-01-02.log", "/a/TOLVClientWF_x1 2026-01-01.log", false},
      {"/a/b", "/a/b c", true},
      {"/a/c", "/a/b 1", false},
      {"/a/b", "/a/bc", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ctl::TolvController::CompareLogFilesByTimestamp(c.a, c.b), c.before)
        << c.a << " | " << c.b;
  }
}

TEST(LogUploadTokenTest, OnlyTheAccessTokenMemberOfAJsonObjectIsAToken) {
  // Bad input yields an empty string, not an error, and so does an access_token that is an object
  // instead of a string.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"not json", ""},
      {"[1, 2]", ""},
      {R"({"token_type": "bearer"})", ""},
      {R"({"access_token": "abc", "expires_in": 3600})", "abc"},
      {R"({"access_token": {"nested": 1}})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ctl::TolvController::ReadAccessToken(c.first), c.second) << c.first;
  }
}

}  // namespace
}  // namespace controller_test
