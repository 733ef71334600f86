// The helper-tool commands against the tool's stand-in: the keychain commands' round trip, the
// routing of item storage to the tool, the commands that do not wait, a tool that fails in each
// way, and the command files themselves.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/FileCredentialStore.h"
#include "platform/Folders.h"
#include "platform/Settings.h"
#include "signin/base/TolvLibFactory.h"
#include "signin/identity/DataStorage.h"
#include "signin/identity/IdentityComponentBuilders.h"
#include "signin/identity/TolvuCommands.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/TestRoot.h"
#include "tests/support/WaitUntil.h"
#include "TestJson.h"

namespace tolv = zorvo::tolv::internal;

namespace {

using tolv::TolvuCommands;

// The name "VelmoraInstaller1" and version "2.1" come back joined as "VelmoraInstaller12.1", the
// caller that ExpectPrivateAndGone looks for in each record.
std::unique_ptr<tolv::TolvLibConfig> InstallerConfig() {
  std::unique_ptr<tolv::ZorvoEndpointConfig> none;
  return std::unique_ptr<tolv::TolvLibConfig>(new tolv::TolvLibConfig(
      "", "", "", "VelmoraInstaller1", "2.1", "", "1.29.0.5", "MAC", "10.15.7", 5, none));
}

// Cuts at the last slash, so "/tmp/a/b" gives "/tmp/a". A path without a slash comes back whole,
// because rfind then gives npos.
std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

class TolvuCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = velmora_test::TestUser(velmora_test::ConsoleUserName());
    // A skip leaves SetUp here, with user_ and marker_ still empty. TearDown runs all the same and
    // has to cope with that.
    if (!user_) GTEST_SKIP() << "needs root and the test console user";
    base_ = velmora_test::TempRoot() + "/tolvu-standin";
    velmora_test::RemoveTree(base_);
    const std::string contents = base_ + "/zorvo_tolvu_helper.app/Contents";
    velmora_test::MakeFolders(contents + "/MacOS");
    velmora_test::MakeFolders(contents + "/Resources");
    tool_ = contents + "/MacOS/zorvo_tolvu_helper";
    ASSERT_TRUE(velmora_test::CopyFile(TOLVU_HELPER, tool_, 0755));
    record_ = base_ + "/commands.jsonl";
    script_ = base_ + "/script";
    // This change has to come before the settings are serialized below, so that the bundle's
    // platform.json names the same record and script paths as this process uses.
    settings_.Change([this](platform::Settings& s) {
      s.tools["tolvu"] = tool_;
      s.tools["tolvuRecord"] = record_;
      s.tools["tolvuScript"] = script_;
    });
    // The tool reads the same settings from its bundle, as every tool does.
    ASSERT_TRUE(velmora_test::WriteFile(contents + "/Resources/platform.json",
                                        platform::SerializeSettings(platform::GetSettings())));
    marker_ = platform::RootPath("/Library/Application Support") +
              "/Zorvo/OperatingConfigs/KeychainRouteToTOLVU.CONFIG";
    // A marker left by an earlier run would send storage calls to the tool, so each test starts
    // without one and PlaceMarker adds it where routing is wanted.
    unlink(marker_.c_str());
    platform::SetCredentialStore(nullptr);
    velmora_test::RemoveTree(platform::HomeFolderOf(*user_) + "/Library/TOLV/Keychain");
    velmora_test::RemoveTree(platform::HomeFolderOf(*user_) + "/Library/TOLVU/Keychain");

    // The reset goes before SetConfig because a reset library has no configuration; the other way
    // round, the installer's configuration would be lost.
    tolv::TolvLibFactory::GetInstance();
    tolv::TolvLibFactory::ResetLibrary();
    tolv::TolvLibFactory::SetComponentBuilders(
        std::make_shared<tolv::IdentityComponentBuilders>());
    tolv::TolvLibFactory::GetInstance()->SetConfig(InstallerConfig());
    // The cast reaches members that the tests need on the concrete class, such as
    // CreateXMLForModeAndData and SetToolTimeout. It gives null for a different type, which the
    // assertion below catches before a test uses the pointer.
    commands_ = std::dynamic_pointer_cast<TolvuCommands>(
        tolv::TolvLibFactory::GetInstance()->GetTolvuCommands());
    ASSERT_TRUE(commands_);
  }

  void TearDown() override {
    // The fixture lets go of its own shared pointer first, so that it does not keep the old
    // instance alive past ResetInstance.
    commands_.reset();
    TolvuCommands::ResetInstance();
    // The hooks of the UpdateIdentity test capture loop variables by reference, so they must not
    // stay installed once that test has returned.
    TolvuCommands::SetIdentityHooks({});
    tolv::TolvLibFactory::SetComponentBuilders(nullptr);
    // marker_ is empty when SetUp was skipped, and there is then no file to remove.
    if (!marker_.empty()) unlink(marker_.c_str());
  }

  // Reads the file again at each call, which is what lets WaitForRecord poll for commands recorded
  // in the meantime.
  std::vector<Json::Value> Records() { return velmora_test::ReadJsonLines(record_, true); }

  // Waits for the count of records, then for the command file's folder of the last to be gone.
  Json::Value WaitForRecord(size_t count) {
    EXPECT_TRUE(velmora_test::WaitUntil([&] { return Records().size() >= count; }, 20000));
    std::vector<Json::Value> records = Records();
    // The expectation above has already failed when the wait ran out. Returning a null value keeps
    // the index below within the vector.
    if (records.size() < count) return Json::Value();
    // The count is one-based: WaitForRecord(2) returns the second record, even if more have
    // arrived since.
    Json::Value last = records[count - 1];
    const std::string folder = FolderOf(last["filepath"].asString());
    // The tool writes its record while it is still running, and the folder goes after it has
    // ended, so the record alone does not show that the clean-up is done. The path in a failure
    // message names the folder that stayed.
    EXPECT_TRUE(velmora_test::WaitUntil([&] { return !velmora_test::Exists(folder); }, 20000))
        << folder;
    return last;
  }

  // Ownership decides whether the marker counts: user 0 turns routing on, and the intruder's copy
  // with the same text and mode does not. Giving a file to another user needs root, which SetUp
  // has asked for. The group argument -1 leaves the group as it is.
  void PlaceMarker(uid_t owner) {
    velmora_test::MakeFolders(FolderOf(marker_));
    ASSERT_TRUE(velmora_test::WriteFile(marker_, "route\n", 0644));
    ASSERT_EQ(chown(marker_.c_str(), owner, -1), 0);
  }

  std::optional<platform::UserInfo> user_;
  velmora_test::ScopedSettings settings_;
  // script_ names no file until a test writes a rule to it, such as "signout hang" for one mode or
  // "* fail" for all of them. marker_ stays empty until SetUp gets past the skip, and TearDown
  // relies on that.
  std::string base_, tool_, record_, script_, marker_;
  std::shared_ptr<TolvuCommands> commands_;
};

// Every command file the tool saw was private, and none is left.
void ExpectPrivateAndGone(const Json::Value& record) {
  EXPECT_EQ(record["caller"].asString(), "VelmoraInstaller12.1");
  EXPECT_EQ(record["file"]["mode"].asString(), "0600") << record;
  EXPECT_EQ(record["folder"]["mode"].asString(), "0700") << record;
  EXPECT_FALSE(record["file"]["link"].asBool());
  // This looks at the disk now, not at what the tool saw. For a command that does not wait for the
  // tool, call it only after WaitForRecord, or the folder may still be there.
  EXPECT_FALSE(velmora_test::Exists(FolderOf(record["filepath"].asString()))) << record;
}

TEST_F(TolvuCommandsTest, KeychainCommandsRoundTripThroughTheTool) {
  // The value holds < and &, which would break the command file's XML if they were written as they
  // are. Getting the same text back below shows that escaping and parsing cancel out.
  EXPECT_EQ(commands_->TOLVUSaveToStorage("User DT", "alice", "to<k&en"), 0);
  std::string read = "untouched";
  tolv::KeyValuePairs pairs;
  EXPECT_EQ(commands_->TOLVUGetItemFromStorage("User DT", "alice", read, &pairs), 0);
  EXPECT_EQ(read, "to<k&en");
  EXPECT_EQ(commands_->TOLVUDeleteItemFromStorage("User DT", "alice"), 0);
  read = "untouched";
  // After the delete the tool finds no such item and the call returns 8. The output string has to
  // keep its old text, so callers can rely on it only when the result is 0.
  EXPECT_EQ(commands_->TOLVUGetItemFromStorage("User DT", "alice", read, nullptr), 8);
  EXPECT_EQ(read, "untouched");

  std::vector<Json::Value> records = Records();
  // The storage commands wait for the tool, so all four records are on disk by now and no polling
  // is needed.
  ASSERT_EQ(records.size(), 4u);
  const char* modes[] = {"savetostorage", "getitemfromstorage", "deleteitemfromstorage",
                         "getitemfromstorage"};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["mode"].asString(), modes[i]);
    EXPECT_EQ(records[i]["values"]["key"].asString(), "alice");
    ExpectPrivateAndGone(records[i]);
  }
  Json::Value elements;
  // The saved record lists "data" among the elements of the command file, but its values hold no
  // "data" member. The test can thus see that the secret was passed without the record file
  // keeping it.
  for (const char* name : {"mode", "source", "resourcename", "key", "data"}) elements.append(name);
  EXPECT_EQ(records[0]["elements"], elements);
  EXPECT_FALSE(records[0]["values"].isMember("data"));
}

TEST_F(TolvuCommandsTest, TrustedMarkerRoutesEveryStorageCallToTheTool) {
  // User 0 owns this marker, so from here on the storage calls are handed to the tool.
  PlaceMarker(0);
  tolv::DataStorage storage(1, 0, nullptr);
  tolv::KeyValuePairs attributes = {{"a", "b"}};
  // Attributes are passed so that the lookup with the suffix further down has something to miss: a
  // save in the library's own store could have kept them under "u" plus the suffix, a routed one
  // drops them.
  EXPECT_EQ(storage.SaveToUserStorage("User DT", "u", "user", &attributes), 0);
  EXPECT_EQ(storage.SaveToVDIStorage("User DT", "v", "vdi", nullptr), 0);
  EXPECT_EQ(storage.SaveToDeviceStorage("User DT", "d", "device", nullptr), 0);
  std::string read;
  EXPECT_EQ(storage.GetFromUserStorage("User DT", "u", read, nullptr), 0);
  EXPECT_EQ(read, "user");
  EXPECT_EQ(storage.GetFromVDIStorage("User DT", "v", read, nullptr), 0);
  EXPECT_EQ(read, "vdi");
  EXPECT_EQ(storage.GetFromDeviceStorage("User DT", "d", read, nullptr), 0);
  EXPECT_EQ(read, "device");
  // Routed saves carry no attributes.
  EXPECT_EQ(storage.GetFromUserStorage("User DT", std::string("u") +
                                                      tolv::DataStorage::kAttributesSuffix,
                                       read, nullptr),
            8);
  EXPECT_EQ(storage.DeleteFromUserStorage("User DT", "u"), 0);
  EXPECT_EQ(storage.DeleteFromVDIStorage("User DT", "v"), 0);
  EXPECT_EQ(storage.DeleteFromDeviceStorage("User DT", "d"), 0);
  const size_t routed = Records().size();
  // Three saves, three reads, the attribute lookup that found nothing and three deletes make ten.
  // A failed lookup is a command like the others and leaves a record too.
  EXPECT_EQ(routed, 10u);
  for (const Json::Value& record : Records()) ExpectPrivateAndGone(record);
  // Nothing reached the library's own store.
  platform::FileCredentialStore files;
  platform::CredentialItem item;
  EXPECT_EQ(files.Find(platform::CredentialDomain::User, "User DT", "u", &item),
            platform::store_status::kNotFound);

  // A marker someone else could have planted is ignored.
  auto intruder = velmora_test::TestUser("velmora-intruder");
  ASSERT_TRUE(intruder);
  // Same path and same text as before, only the owner differs, so the change in behaviour below
  // can come from nothing else.
  PlaceMarker(intruder->uid);
  EXPECT_EQ(storage.SaveToUserStorage("User DT", "local", "kept here", nullptr), 0);
  // The number of records has not moved, so the save did not start the tool, and the item turns up
  // in the file store instead. The same DataStorage object served both halves, which shows that
  // the marker is judged at the call and not once at construction.
  EXPECT_EQ(Records().size(), routed);
  ASSERT_EQ(files.Find(platform::CredentialDomain::User, "User DT", "local", &item),
            platform::store_status::kOk);
  EXPECT_EQ(item.data, "kept here");
}

TEST_F(TolvuCommandsTest, ToolThatFailsGivesNoResult) {
  // Long enough for a loaded machine to start the tool and let it record the command.
  commands_->SetToolTimeout(std::chrono::milliseconds(3000));
  // Each pair is a label and the rule written to the script file. The star applies the rule to
  // whichever mode is sent.
  const std::pair<const char*, const char*> cases[] = {
      {"hangs", "* hang"},
      {"prints nothing", "* silent"},
      {"prints garbage", "* garbage"},
      {"exits non-zero", "* fail"},
  };
  size_t count = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(velmora_test::WriteFile(script_, std::string(c.second) + "\n"));
    std::string read = "untouched";
    // All four failures give 4, apart from the 8 of a missing item, so a caller can tell a broken
    // tool from an empty store. The hanging case takes the whole three seconds before it returns.
    EXPECT_EQ(commands_->TOLVUGetItemFromStorage("User DT", "alice", read, nullptr), 4)
        << c.first;
    EXPECT_EQ(read, "untouched") << c.first;
    std::vector<Json::Value> records = Records();
    // The count goes up inside the assertion, so each case has to add exactly one record: the tool
    // was really started and had read the command before it failed.
    ASSERT_EQ(records.size(), ++count) << c.first;
    ExpectPrivateAndGone(records.back());
  }

  // Without its executable nothing runs.
  TolvuCommands::ResetInstance();
  settings_.Change([this](platform::Settings& s) { s.tools["tolvu"] = base_ + "/missing"; });
  // A new instance is fetched after the settings name a missing executable, because commands_
  // still points to the one taken before the reset.
  auto fresh = TolvuCommands::GetInstance("VelmoraInstaller12.1");
  EXPECT_EQ(fresh->TOLVUSaveToStorage("User DT", "alice", "v"), 4);
  // The two kinds of command report a tool that cannot start differently: 4 from the storage
  // commands, which wait for an answer, and 503 from those that do not wait.
  EXPECT_EQ(fresh->SetProxyCredentials("user", "password"), 503);
  EXPECT_EQ(Records().size(), count);
}

TEST_F(TolvuCommandsTest, CommandsWithoutAnswerCleanUpAfterTheTool) {
  // Zero here means that the tool was started, not that it succeeded, so the test has to wait for
  // the record before looking at it.
  EXPECT_EQ(commands_->SetProxyCredentials("proxy-user", "p<ss&word"), 0);
  Json::Value record = WaitForRecord(1);
  EXPECT_EQ(record["mode"].asString(), "proxycredentials");
  EXPECT_EQ(record["values"]["proxyusername"].asString(), "proxy-user");
  EXPECT_FALSE(record["values"].isMember("proxypassword"));
  ExpectPrivateAndGone(record);

  // An empty user id is refused with 5 before a command file is handed to the tool, which is why
  // there is still one record.
  EXPECT_EQ(commands_->Signout(""), 5);
  EXPECT_EQ(Records().size(), 1u);

  // A tool that never ends is ended at the time-out, and its file still goes.
  commands_->SetToolTimeout(std::chrono::milliseconds(3000));
  ASSERT_TRUE(velmora_test::WriteFile(script_, "signout hang\n"));
  EXPECT_EQ(commands_->Signout("guid-1"), 0);
  // The record appears soon, but the folder goes only when the hanging tool is ended after about
  // three seconds. The waits of 20 seconds leave room for that.
  record = WaitForRecord(2);
  EXPECT_EQ(record["values"]["userguid"].asString(), "guid-1");
  ExpectPrivateAndGone(record);
}

TEST_F(TolvuCommandsTest, UpdateIdentityFetchesAProfileWhenNoneIsGiven) {
  // One call to UpdateIdentity. The fetch fields are what the hook answers if it is asked, and the
  // three flags say whether the hook was asked, whether the identity was invalidated and whether
  // the tool was started. Fetch results 3 and 34 both invalidate, while 7 fails with the same 214
  // but leaves the identity alone.
  struct Case {
    const char* label;
    const char* token;
    const char* profile;
    int fetchStatus;
    const char* fetchedProfile;
    int expected;
    bool fetched, invalidated, started;
  };
  const Case cases[] = {
      {"no device token", "", "p", 0, "", 5, false, false, false},
      {"profile given", "tok", "{\"p\":1}", 0, "", 0, false, false, true},
      {"fetch denied", "tok", "", 3, "", 214, true, true, false},
      {"password changed", "tok", "", 34, "", 214, true, true, false},
      {"fetch failed", "tok", "", 7, "", 214, true, false, false},
      {"fetch answered", "tok", "", 0, "{\"access_token\":\"x\"}", 0, true, false, true},
      {"fetch answered nothing", "tok", "", 0, "", 503, true, false, false},
  };
  // Counts started tools over the whole table, not per row. Two rows start one, "profile given"
  // and "fetch answered", so it ends at 2.
  size_t count = 0;
  for (const Case& c : cases) {
    bool fetched = false, invalidated = false;
    // New hooks are installed in every round because they refer to this round's flags and row by
    // reference.
    tolv::TolvuIdentityHooks hooks;
    hooks.fetch = [&](const std::string&, const std::string&, std::string& profile) {
      fetched = true;
      profile = c.fetchedProfile;
      return c.fetchStatus;
    };
    hooks.invalidate = [&] { invalidated = true; };
    TolvuCommands::SetIdentityHooks(hooks);
    EXPECT_EQ(commands_->UpdateIdentity(c.token, "device-1", c.profile), c.expected) << c.label;
    EXPECT_EQ(fetched, c.fetched) << c.label;
    EXPECT_EQ(invalidated, c.invalidated) << c.label;
    if (c.started) {
      Json::Value record = WaitForRecord(++count);
      EXPECT_EQ(record["mode"].asString(), "updateidentity") << c.label;
      EXPECT_EQ(record["values"]["deviceid"].asString(), "device-1") << c.label;
      EXPECT_FALSE(record["values"].isMember("devicetoken")) << c.label;
      EXPECT_FALSE(record["values"].isMember("userprofile")) << c.label;
    }
    // For a row that starts nothing this is the proof: the total must not have moved. An empty
    // profile after a successful fetch, for example, gives 503 and no record.
    EXPECT_EQ(Records().size(), count) << c.label;
  }
}

TEST_F(TolvuCommandsTest, CommandFileIsPrivateAndEscaped) {
  tolv::TolvuCommandData data("savetostorage");
  data.resourceName = "User DT";
  data.key = "k";
  data.data = "<a&b>";
  // Creates the file without running the tool, so it stays on disk for inspection and the test has
  // to remove it itself.
  const std::string path = commands_->CreateXMLForModeAndData(data);
  ASSERT_FALSE(path.empty());
  // Searching backwards from position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(path.rfind("/tmp/tolvu-", 0), 0u) << path;
  struct stat info;
  // lstat does not follow links, so a symbolic link in place of the file would be seen as itself.
  // The mask 07777 drops the file type but keeps the set-id and sticky bits, which must be clear
  // as well.
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, geteuid());
  ASSERT_EQ(lstat(FolderOf(path).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // The whole text is compared, so the order of elements and the indentation are fixed too. Fields
  // left unset, such as the user id, produce no element, and "<a&b>" is written as
  // "&lt;a&amp;b&gt;".
  EXPECT_EQ(velmora_test::ReadFile(path),
            "<TOLVUInfo>\n"
            "    <mode>savetostorage</mode>\n"
            "    <source>tolv</source>\n"
            "    <resourcename>User DT</resourcename>\n"
            "    <key>k</key>\n"
            "    <data>&lt;a&amp;b&gt;</data>\n"
            "</TOLVUInfo>\n");
  TolvuCommands::RemoveCommandFile(path);
  EXPECT_FALSE(velmora_test::Exists(FolderOf(path)));

  tolv::TolvuCommandData signout("signout");
  signout.userGuid = "g";
  const std::string second = commands_->CreateXMLForModeAndData(signout);
  // A sign-out nests the user id inside profileinfo instead of placing it at the top level like
  // the key above.
  EXPECT_NE(velmora_test::ReadFile(second).find(
                "<profileinfo>\n        <userguid>g</userguid>\n    </profileinfo>"),
            std::string::npos);
  TolvuCommands::RemoveCommandFile(second);

  // An unknown mode yields an empty path, so callers have to check for that before they use the
  // result.
  EXPECT_EQ(commands_->CreateXMLForModeAndData(tolv::TolvuCommandData("nosuchmode")), "");
}

}  // namespace
