// The install engine stand-in, loaded the way the installer loads it, against a temporary ESD
// folder whose settings point at a temporary install root.

#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BrenkApi.h"
#include "LibraryVersion.h"
#include "NativeLibrary.h"
#include "TestHelpers.h"
#include "zip.h"

namespace {

using velmora_test::Exists;
using velmora_test::MakeFolders;
using velmora_test::ReadFile;
using velmora_test::TempDir;
using velmora_test::WriteFile;

// Goes into the description the engine reads. The installation test looks for the same version as
// literal text in the installed package list, so both must change together.
const char kAppVersion[] = "5.10.0.1";

struct ZipEntry {
  std::string name;
  std::string content;
  unsigned mode;  // type and permission bits, as stat gives them
};

// Once an entry fails, the remaining minizip calls are skipped through the short-circuit on ok,
// and the result is false. Names are written as given, so a test can make entries such as
// "../escape.txt".
bool WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return false;
  bool ok = true;
  for (const ZipEntry& entry : entries) {
    zip_fileinfo info = {};
    // The upper 16 bits of the external attributes hold the Unix mode, and the (3 << 8) in the
    // version field below marks the entry as made on Unix, so a reader knows to look there.
    // S_IFLNK | 0777 thus becomes a link whose content is its target.
    info.external_fa = static_cast<uLong>(entry.mode) << 16;
    ok = ok && zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0,
                                       nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
                                       DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                       (3 << 8) | 20, 0, 0) == ZIP_OK;
    ok = ok && zipWriteInFileInZip(zip, entry.content.data(),
                                   static_cast<unsigned>(entry.content.size())) == ZIP_OK;
    ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
  }
  // zipClose stands first in the condition so that the archive is closed even when an entry
  // failed.
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

// Uses lstat, so a link gives its own mode and not its target's. The mask 07777 keeps the set-id
// bits visible to the checks. A path that does not exist gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What the callback saw, and how it answers. One workflow at a time.
struct Script {
  struct Event {
    int32_t kind;
    float percent;
    int32_t error;
    uint8_t recoverable;
    float downloadPercent;
    float downloadRate;
    int32_t buttonClickTime;
  };
  // Guards events while a workflow runs. The tests read events directly only after the start call
  // has returned.
  std::mutex lock;
  std::vector<Event> events;
  // Answer for the event; the default goes on.
  std::function<int32_t(const BrenkProgressRecord&, size_t index)> answer;
  // Proxy credentials handed out on a retry of error 212.
  std::string proxyUser;
  std::string proxyPassword;

  std::vector<int32_t> kinds() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<int32_t> out;
    for (const Event& event : events) out.push_back(event.kind);
    return out;
  }
};

// The callback receives nothing but the record, so it finds the test's script through this
// pointer. SetUp sets it and TearDown clears it; a workflow running outside that span would
// dereference null.
Script* g_script = nullptr;

// Notes the event, asks the script for the answer and, on a retry of error 212, puts the
// credentials into the engine's own record. Those pointers lead into the script's strings, which
// must not change while the engine may still read them.
int32_t Callback(BrenkProgressRecord* record) {
  if (record == nullptr) return BRENK_ANSWER_NO_RECORD;
  size_t index;
  {
    std::lock_guard<std::mutex> hold(g_script->lock);
    // Taken before the push, so the first event since the last clear has index 0. Answers that
    // count events rely on this.
    index = g_script->events.size();
    g_script->events.push_back(
        {record->eventKind, record->progressPercent, record->errorCode, record->recoverable,
         record->downloadPercent, record->downloadRate, record->buttonClickTime});
  }
  // Runs after the lock is released, so an answer may itself call kinds() without a deadlock.
  int32_t answer = g_script->answer ? g_script->answer(*record, index) : BRENK_ANSWER_GO_ON;
  if (answer == BRENK_ANSWER_RETRY && record->errorCode == 212) {
    record->proxyUserName = g_script->proxyUser.c_str();
    record->proxyPassword = g_script->proxyPassword.c_str();
  }
  return answer;
}

class EngineTest : public ::testing::Test {
 protected:
  // The test's name is part of both folder names, which keeps the folders of different tests
  // apart.
  EngineTest()
      : esdDir_("engine-esd-" + velmora_test::CurrentTestName()),
        rootDir_("engine-root-" + velmora_test::CurrentTestName()) {}

  void SetUp() override {
    esd_ = esdDir_.path();
    root_ = rootDir_.path();
    packages_ = esd_ + "/packages";
    utilities_ = root_ + "/Applications/Utilities/Zorvo Velmora";
    common_ = root_ + "/Library/Application Support/Zorvo/Zorvo Desktop Common";
    app_ = utilities_ + "/ZVL/Velmora.app/Contents/MacOS/Velmora";
    MakeFolders(packages_);
    MakeFolders(esd_ + "/Install.app/Contents/Resources");
    MakeFolders(esd_ + "/resources");
    // The root comes from this file inside the ESD folder, so each test installs below its own
    // temporary folder.
    ASSERT_TRUE(WriteFile(esd_ + "/Install.app/Contents/Resources/platform.json",
                          "{\"root\": \"" + root_ + "\", \"osVersion\": \"10.15.7\"}"));
    // The mode 04777 is deliberately too wide: the installation test expects the program to arrive
    // as 0755.
    ASSERT_TRUE(WriteZip(packages_ + "/VelmoraCore.zip",
                         {{"Velmora.app/", "", S_IFDIR | 0755},
                          {"Velmora.app/Contents/MacOS/Velmora", "#!app\n", S_IFREG | 04777}}));
    ASSERT_TRUE(WriteZip(packages_ + "/VelmoraResources.zip",
                         {{"Velmora.app/Contents/Info.plist", "<plist/>", S_IFREG | 0644}}));
    ASSERT_TRUE(WriteZip(packages_ + "/Shared.zip",
                         {{"Shared/settings.txt", "shared", S_IFREG | 0600}}));
    // The first two packages share a folder, so the app is put together from two archives. Kind 37
    // is expected below utilities_ and kind 35 below common_. SizeOnly names no payload and must
    // not appear in the installed list.
    WriteDescription({{"VelmoraCore", "VelmoraCore.zip", "37", "ZVL"},
                      {"VelmoraResources", "VelmoraResources.zip", "37", "ZVL"},
                      {"Shared", "Shared.zip", "35", ""},
                      {"SizeOnly", "", "", ""}});
    // The engine is loaded from the ESD copy, with its signature beside it, as the installer
    // does; the copy it installs of itself must be this file.
    engine_ = esd_ + "/resources/ZorvoBRENK.dylib";
    ASSERT_TRUE(velmora_test::CopyFile(ENGINE_LIBRARY_PATH, engine_, 0755));
    ASSERT_TRUE(WriteFile(engine_ + ".p7s", "signature bytes"));
    ASSERT_TRUE(library_.Load(engine_));
    g_script = &script_;
  }

  void TearDown() override { g_script = nullptr; }

  struct PackageLine {
    std::string name, fileName, folderKind, installPath;
  };
  // A package without a file name gets just its name and size. The other values are inserted
  // unescaped, which lets the refusal test pass paths such as "../.." straight through.
  void WriteDescription(const std::vector<PackageLine>& packages) {
    std::string xml = "<?xml version=\"1.0\"?>\n<application><name>Velmora</name><version>" +
                      std::string(kAppVersion) +
                      "</version><platform>osx10</platform><packageSets><packageSet><packages>";
    for (const PackageLine& p : packages) {
      xml += "<package><name>" + p.name + "</name><assetSize>10</assetSize>";
      if (!p.fileName.empty())
        xml += "<fileName>" + p.fileName + "</fileName><folderKind>" + p.folderKind +
               "</folderKind><installPath>" + p.installPath + "</installPath>";
      xml += "</package>";
    }
    xml += "</packages></packageSet></packageSets></application>\n";
    ASSERT_TRUE(WriteFile(packages_ + "/ApplicationInfo.xml", xml));
  }

  // The file stays in place for later runs of the same test, so a test that wants another
  // behaviour has to write it again.
  void WriteControl(const std::string& json) {
    ASSERT_TRUE(WriteFile(packages_ + "/engine-control.json", json));
  }

  template <typename T>
  T Symbol(const char* name) {
    return reinterpret_cast<T>(library_.GetSymbol(name));
  }

  // Starts the workflow with the ESD folder given in the data XML, which is how these tests name
  // it, as the test program lies in no bundle. -1000 means the symbol is missing. The record and
  // the XML live until the call returns, so their pointers hold throughout.
  int32_t RunWithSource(const std::string& source) {
    auto start = Symbol<BrenkStartWorkflowWithDataFn>("brenk_startWorkflowWithData");
    if (start == nullptr) return -1000;
    BrenkStartRecord record = {};
    record.installMode = 1;
    record.callback = &Callback;
    record.applicationXml = "";
    record.proxyUserName = "";
    record.proxyPassword = "";
    int64_t context = 0;
    std::string data = "<data><sourcePath>" + source + "</sourcePath></data>";
    return start(&record, data.c_str(), &context);
  }
  int32_t Run() { return RunWithSource(esd_); }

  // Failures come back as text instead of an assertion, so a caller's search for a package fails
  // and prints the reason. The list is copied into a string before the reference that supplied it
  // is freed.
  std::string InstalledPackages(const std::string& folder) {
    auto create = Symbol<BrenkCreateLibraryRefFn>("brenk_createLibraryRef");
    auto info = Symbol<BrenkGetInstalledPackagesInfoFn>("brenk_getInstalledPackagesInfo");
    auto release = Symbol<BrenkFreeLibraryRefFn>("brenk_freeLibraryRef");
    if (create == nullptr || info == nullptr || release == nullptr) return "missing symbols";
    BrenkLibraryRef ref = nullptr;
    if (create(&ref, folder.c_str()) != 0) return "create failed";
    const char* xml = nullptr;
    std::string text = info(ref, &xml) == 0 && xml != nullptr ? xml : "info failed";
    release(ref);
    return text;
  }

  std::string Status() {
    auto get = Symbol<BrenkGetInstallStatusFn>("brenk_getInstallStatus");
    auto release = Symbol<BrenkFreeStringFn>("brenk_freeString");
    char* text = nullptr;
    get(&text);
    std::string status = text != nullptr ? text : "";
    release(&text);
    // The engine frees the text through the pointer's address and must set it to null, so that a
    // caller is not left with a dangling pointer.
    EXPECT_EQ(text, nullptr);
    return status;
  }

  // The engine's record of how it was loaded (under private/) is no installed file.
  bool NothingInstalled() {
    for (const std::string& entry : velmora_test::FolderEntries(root_))
      if (entry != "private") return false;
    return true;
  }

  // Members are destroyed in reverse order, so the script and the library go before the temporary
  // folders the library was loaded from.
  TempDir esdDir_;
  TempDir rootDir_;
  std::string esd_, root_, packages_, utilities_, common_, app_, engine_;
  quenta::NativeLibrary library_;
  Script script_;
};

TEST_F(EngineTest, InstallsThePayloadsItselfAndItsRecord) {
  // The two times bracket the run. Every event's buttonClickTime must lie between them, ends
  // included, because the clock counts whole seconds.
  const time_t before = time(nullptr);
  ASSERT_EQ(Run(), 0) << Status();
  const time_t after = time(nullptr);

  EXPECT_EQ(ReadFile(app_), "#!app\n");
  EXPECT_EQ(ModeOf(app_), 0755u) << "set-id and group/other write bits are dropped";
  EXPECT_EQ(ReadFile(utilities_ + "/ZVL/Velmora.app/Contents/Info.plist"), "<plist/>");
  EXPECT_EQ(ModeOf(utilities_ + "/ZVL/Velmora.app/Contents/Info.plist"), 0644u);
  EXPECT_EQ(ReadFile(common_ + "/Shared/settings.txt"), "shared");
  EXPECT_EQ(ModeOf(common_ + "/Shared/settings.txt"), 0600u);

  std::string installed = common_ + "/Core/ZorvoBRENK.dylib";
  EXPECT_EQ(ReadFile(installed), ReadFile(engine_));
  EXPECT_EQ(ModeOf(installed), 0755u);
  EXPECT_EQ(ReadFile(installed + ".p7s"), "signature bytes");
  // The version is read from the installed file and compared as numbers, so a different spelling
  // of the same version does not fail the test.
  quenta::VersionNumber version;
  ASSERT_TRUE(FileUtils::GetDynamicLibraryVersion(installed, version, nullptr));
  quenta::VersionNumber expected;
  quenta::ParseVersionString(ENGINE_VERSION, expected);
  EXPECT_EQ(quenta::CompareVersionNumbers(version, expected), 0);

  std::string xml = InstalledPackages(utilities_);
  EXPECT_NE(xml.find("<package_installation_info><installed_package_element><name>ZVLC</name>"
                     "<version>5.10.0.1</version>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<name>VelmoraCore</name>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("SizeOnly"), std::string::npos) << xml;
  EXPECT_NE(Status().find("<code>0</code>"), std::string::npos);

  // Download started and ended, install started, then progress up to 100.
  std::vector<Script::Event> events = script_.events;
  // Three fixed events open the run and at least one progress event must follow, or the loop below
  // would have nothing to check.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0].kind, BRENK_EVENT_DOWNLOAD_STARTED);
  EXPECT_EQ(events[0].percent, 0.0f);
  EXPECT_EQ(events[1].kind, BRENK_EVENT_DOWNLOAD_ENDED);
  // The payloads were all found in the folder: a complete download, no byte over the network;
  // every record says when the workflow was asked for.
  EXPECT_EQ(events[1].downloadPercent, 100.0f);
  EXPECT_EQ(events[1].downloadRate, 0.0f);
  for (const Script::Event& event : events) {
    EXPECT_GE(event.buttonClickTime, before);
    EXPECT_LE(event.buttonClickTime, after);
  }
  EXPECT_EQ(events[2].kind, BRENK_EVENT_INSTALL_STARTED);
  // Starts from the percentage of the install-started event. Each later value must be strictly
  // greater, so a repeated percentage fails, and the last must be exactly 100.
  float last = events[2].percent;
  for (size_t i = 3; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, BRENK_EVENT_PROGRESS);
    EXPECT_EQ(events[i].error, 0);
    EXPECT_GT(events[i].percent, last);
    last = events[i].percent;
  }
  EXPECT_EQ(last, 100.0f);
}

TEST_F(EngineTest, InstalledVersionIsReadAndASecondRunHasNoUpdate) {
  EXPECT_NE(InstalledPackages(utilities_).find("<package_installation_info/>"),
            std::string::npos)
      << "nothing recorded yet: an empty list";
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Run(), BRENK_RESULT_NO_UPDATE);
  // Removes just the program and leaves the package record in place. The engine must therefore
  // look at the app as well as the recorded version before it reports no update.
  std::remove(app_.c_str());
  EXPECT_EQ(Run(), 0) << "a missing desktop app is installed again";
  EXPECT_TRUE(Exists(app_));
}

TEST_F(EngineTest, WithoutAnEsdOrItsSettingsNothingIsInstalled) {
  // The test binary lives in no bundle: without a source path there is no ESD folder.
  auto start = Symbol<BrenkStartWorkflowFn>("brenk_startWorkflow");
  ASSERT_NE(start, nullptr);
  // The zeroed record leaves applicationXml null, so neither a description nor an ESD folder is
  // available and the result is 2. A null record gives 1 instead.
  BrenkStartRecord record = {};
  record.callback = &Callback;
  int64_t context = 0;
  EXPECT_EQ(start(&record, &context), 2);
  EXPECT_EQ(start(nullptr, &context), 1);

  EXPECT_EQ(RunWithSource(esd_ + "/missing"), 2);
  std::string settings = esd_ + "/Install.app/Contents/Resources/platform.json";
  // A root of "/", no root at all, a relative root and text that is not JSON must each give 3, as
  // must the missing file further down. Falling back to a default could install into the real
  // system.
  for (const std::string& content : {std::string("{\"root\": \"/\"}"), std::string("{}"),
                                     std::string("{\"root\": \"relative\"}"),
                                     std::string("not json")}) {
    ASSERT_TRUE(WriteFile(settings, content));
    EXPECT_EQ(Run(), 3) << content;
  }
  std::remove(settings.c_str());
  EXPECT_EQ(Run(), 3);
  EXPECT_TRUE(NothingInstalled());
  // These refusals come before the download-started event, so the callback must not have been
  // called at all.
  EXPECT_TRUE(script_.events.empty());
}

TEST_F(EngineTest, ControlFileReturnsAChosenResult) {
  // The chosen code must come back unchanged both as the result of the run and in the status text.
  for (int32_t code : {48, 6, 215}) {
    WriteControl("{\"mode\": \"result\", \"code\": " + std::to_string(code) + "}");
    EXPECT_EQ(Run(), code);
    EXPECT_NE(Status().find("<code>" + std::to_string(code) + "</code>"), std::string::npos);
  }
  EXPECT_FALSE(Exists(app_));
}

TEST_F(EngineTest, RecoverableErrorObeysTheAnswer) {
  struct Case {
    const char* name;
    int32_t decision;  // given after some waits
    int32_t result;
    bool installed;
  };
  const Case cases[] = {{"retry", BRENK_ANSWER_RETRY, 0, true},
                        {"continue", BRENK_ANSWER_CONTINUE, 0, true},
                        {"cancel", BRENK_ANSWER_CANCEL, BRENK_RESULT_CANCELLED, false}};
  WriteControl("{\"mode\": \"recoverable\", \"code\": 205}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case: after the installation in the retry case, the next run would
    // otherwise report no update and never raise the error.
    velmora_test::RemoveTree(root_);
    MakeFolders(root_);
    script_.events.clear();
    std::atomic<int> waits{0};
    // The answer holds waits and c by reference. Both live through the run of this pass, and the
    // next pass replaces the answer before it runs the engine again.
    script_.answer = [&](const BrenkProgressRecord& record, size_t) -> int32_t {
      // Ordinary events go on and do not use up a wait. For error records the counter reads 0, 1
      // and 2 for the three waits, and the fourth gets the decision.
      if (record.errorCode == 0) return BRENK_ANSWER_GO_ON;
      // The user is asked: wait three times, then decide.
      return waits++ < 3 ? BRENK_ANSWER_WAIT : c.decision;
    };
    EXPECT_EQ(Run(), c.result);
    EXPECT_EQ(Exists(app_), c.installed);
    bool raised = false;
    for (const Script::Event& event : script_.events)
      if (event.error == 205 && event.recoverable == 1) raised = true;
    EXPECT_TRUE(raised);
  }
}

TEST_F(EngineTest, ProxyErrorGoesOnOnlyWithTheRightCredentials) {
  WriteControl("{\"mode\": \"proxy\", \"user\": \"alice\", \"password\": \"s3cret\"}");
  // Retries each time error 212 comes up, so the outcome depends on the credentials the callback
  // hands over and not on the answer.
  script_.answer = [](const BrenkProgressRecord& record, size_t) -> int32_t {
    return record.errorCode == 212 ? BRENK_ANSWER_RETRY : BRENK_ANSWER_GO_ON;
  };
  script_.proxyUser = "alice";
  script_.proxyPassword = "wrong";
  EXPECT_EQ(Run(), BRENK_RESULT_PROXY_AUTHENTICATION);
  EXPECT_FALSE(Exists(app_));

  // The failed run installed nothing, so this run still has work to do and can return 0 instead of
  // no update.
  script_.proxyPassword = "s3cret";
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(Exists(app_));
}

TEST_F(EngineTest, HangEndsOnCancelOrAtItsLimit) {
  WriteControl("{\"mode\": \"hang\"}");
  script_.answer = [](const BrenkProgressRecord& record, size_t index) -> int32_t {
    // The index counts events of every kind. The cancel therefore comes at the first heartbeat
    // with index 11 or more, the twelfth event at the earliest, which shows that the engine keeps
    // asking while it hangs.
    return record.eventKind == BRENK_EVENT_HEARTBEAT && index > 10 ? BRENK_ANSWER_CANCEL
                                                                   : BRENK_ANSWER_GO_ON;
  };
  EXPECT_EQ(Run(), BRENK_RESULT_CANCELLED);
  EXPECT_FALSE(Exists(app_));

  // With a limit the engine ends the hang by itself and returns the code from the file. The answer
  // is cleared because the earlier one could cancel first and hide that result.
  WriteControl("{\"mode\": \"hang\", \"timeoutMs\": 200, \"code\": 77}");
  script_.answer = nullptr;
  EXPECT_EQ(Run(), 77);
  EXPECT_FALSE(Exists(app_));
}

TEST_F(EngineTest, WaitInstallsOnceReleasedAndGivesUpAtItsLimit) {
  const std::string release = esd_ + "/release";
  // Nothing creates the release file in this run, so the 200 ms limit must end it. The file is
  // still absent when the second run starts, so that one really has to wait.
  WriteControl("{\"mode\": \"wait\", \"timeoutMs\": 200, \"releaseFile\": \"" + release +
               "\"}");
  EXPECT_EQ(Run(), 8);  // never released: gave up
  EXPECT_FALSE(Exists(app_));

  WriteControl("{\"mode\": \"wait\", \"releaseFile\": \"" + release + "\"}");
  std::atomic<bool> released{false};
  script_.answer = [&](const BrenkProgressRecord& record, size_t) -> int32_t {
    // exchange returns the old value, so the first heartbeat writes the file and later ones skip
    // it. Releasing from inside a heartbeat proves that the engine was already waiting.
    if (record.eventKind == BRENK_EVENT_HEARTBEAT && !released.exchange(true)) {
      EXPECT_TRUE(WriteFile(release, ""));
    }
    return BRENK_ANSWER_GO_ON;
  };
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(released);
  EXPECT_TRUE(Exists(app_));
}

TEST_F(EngineTest, AnswersToOrdinaryEventsAreObeyed) {
  // Cancel at the first event.
  script_.answer = [](const BrenkProgressRecord&, size_t) { return BRENK_ANSWER_CANCEL; };
  EXPECT_EQ(Run(), BRENK_RESULT_CANCELLED);
  EXPECT_TRUE(NothingInstalled());

  // Wait at the first event, then continue.
  script_.events.clear();
  script_.answer = [](const BrenkProgressRecord&, size_t index) -> int32_t {
    // Events 0, 1 and 2 are told to wait and event 3 to continue. While it waits the engine asks
    // again with heartbeats, which is why the second event checked below is one.
    if (index < 3) return BRENK_ANSWER_WAIT;
    return index == 3 ? BRENK_ANSWER_CONTINUE : BRENK_ANSWER_GO_ON;
  };
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(Exists(app_));
  std::vector<int32_t> kinds = script_.kinds();
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds[0], BRENK_EVENT_DOWNLOAD_STARTED);
  EXPECT_EQ(kinds[1], BRENK_EVENT_HEARTBEAT);
}

TEST_F(EngineTest, MissingPayloadEndsTheDownloadWithAFailure) {
  // The description written in SetUp still names this archive. VelmoraCore.zip is present, yet it
  // must not be installed either: the payloads are checked before the first is unpacked.
  std::remove((packages_ + "/VelmoraResources.zip").c_str());
  EXPECT_EQ(Run(), 5);
  std::vector<int32_t> kinds = script_.kinds();
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[0], BRENK_EVENT_DOWNLOAD_STARTED);
  EXPECT_EQ(kinds[1], BRENK_EVENT_DOWNLOAD_FAILED);
  EXPECT_EQ(script_.events[1].error, 5);
  EXPECT_TRUE(NothingInstalled());

  auto create = Symbol<BrenkCreateLibraryRefFn>("brenk_createLibraryRef");
  BrenkLibraryRef ref = nullptr;
  // A null folder must fail and leave the reference null, so there is nothing to free.
  EXPECT_NE(create(&ref, nullptr), 0);
  EXPECT_EQ(ref, nullptr);
}

TEST_F(EngineTest, UnsafePayloadsAndDescriptionsAreRefused) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string fileName;
    std::string installPath;
    int32_t result;
  };
  // Result 5 marks a payload that cannot be unpacked as asked, and 4 a description refused for its
  // payload name. Bad.zip is written to the packages folder in every case, so the last row is not
  // refused because the archive was never made.
  const Case cases[] = {
      {"parent entry", {{"../escape.txt", "x", S_IFREG | 0644}}, "Bad.zip", "ZVL", 5},
      {"absolute entry", {{"/abs.txt", "x", S_IFREG | 0644}}, "Bad.zip", "ZVL", 5},
      {"link entry", {{"link", "/etc", S_IFLNK | 0777}}, "Bad.zip", "ZVL", 5},
      {"parent install path", {{"ok.txt", "x", S_IFREG | 0644}}, "Bad.zip", "../..", 5},
      {"parent payload name", {{"ok.txt", "x", S_IFREG | 0644}}, "../Bad.zip", "ZVL", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteZip(packages_ + "/Bad.zip", c.entries));
    WriteDescription({{"Bad", c.fileName, "37", c.installPath}});
    EXPECT_EQ(Run(), c.result);
    EXPECT_FALSE(Exists(rootDir_.path() + "/../escape.txt"));
    EXPECT_FALSE(Exists(utilities_ + "/ZVL/link"));
    // Shows where the parent install path would lead: "../.." from the Zorvo Velmora folder below
    // Applications/Utilities ends in Applications.
    EXPECT_FALSE(Exists(root_ + "/Applications/ok.txt"));
  }
  // A link planted where a folder is expected is not followed.
  TempDir outside("engine-outside");
  // Clears the way for the link, since symlink fails if the path already exists.
  velmora_test::RemoveTree(utilities_ + "/ZVL");
  MakeFolders(utilities_);
  ASSERT_EQ(::symlink(outside.path().c_str(), (utilities_ + "/ZVL").c_str()), 0);
  ASSERT_TRUE(WriteZip(packages_ + "/Bad.zip", {{"ok.txt", "x", S_IFREG | 0644}}));
  WriteDescription({{"Bad", "Bad.zip", "37", "ZVL"}});
  EXPECT_EQ(Run(), 5);
  // Had the engine followed the link, ok.txt would now lie in this folder, outside the install
  // root.
  EXPECT_TRUE(velmora_test::FolderEntries(outside.path()).empty());
}

}  // namespace
