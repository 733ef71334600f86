// The installer's side of the suite's messaging: loading only a trusted library, refusing
// incomplete ones, sending the record the library expects, routing what arrives, and the real
// library talking to a hub.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FolderKinds.h"
#include "NativeSkelmWrapperHelper.h"
#include "RecordingContextTest.h"
#include "SkelmTestSupport.h"

namespace {

using skelm_test::InstallLibrary;
using skelm_test::kAppsUI;
using skelm_test::kDeployment;
using skelm_test::LoadedHandle;
using skelm_test::TestHub;

// Incoming: routed with 1 as its first argument and the payload as its second.
const char kStatus[] = "skelm.SuiteMessage.zvlc.apps.status";
// Incoming: routed with 0 and an empty second argument, whatever the payload was.
const char kAck[] = "skelm.SuiteMessage.zvlc.apps.registrationAck";
const char kRegister[] = "skelm.SuiteMessage.zvlc.apps.registerForStatusMessages";

// The recording stub's own exports, reached through a handle of the test's.
struct Stub {
  // LoadedHandle finds a library that is already loaded and gives null otherwise, so a Stub is
  // made after the helper has called initialize.
  explicit Stub(const std::string& path) : handle(LoadedHandle(path)) {}
  // Gives back the reference taken in the constructor. Until then the library stays mapped and its
  // counters can be read, even after the helper has let go of it.
  ~Stub() {
    if (handle != nullptr) dlclose(handle);
  }
  template <typename Fn>
  Fn get(const char* name) const {
    // Nothing checks Fn against the export's real signature; the two have to be kept in step by
    // hand.
    return reinterpret_cast<Fn>(dlsym(handle, name));
  }
  int initializeCalls() const { return counts()[0]; }
  int closeCalls() const { return counts()[1]; }
  int sendCalls() const { return counts()[2]; }
  // The stub fills the three slots in one call, in the order initialize, close, send. They start
  // at -1 so that a slot left unwritten is not taken for a count of 0.
  std::vector<int> counts() const {
    std::vector<int> n(3, -1);
    get<void (*)(int*, int*, int*)>("skelmStubCounts")(&n[0], &n[1], &n[2]);
    return n;
  }
  std::string client() const { return get<const char* (*)()>("skelmStubClient")(); }
  // Fields as the tests read them: 0 is the message name, 1 the payload, 2 the target, and 3 is
  // expected to be empty.
  std::string sent(int field) const { return get<const char* (*)(int)>("skelmStubSent")(field); }
  int sentFlag() const { return get<int (*)()>("skelmStubSentFlag")(); }
  // Plays the library handing over a message. The tests look at the managers right after it
  // returns, without waiting, so the routing has to happen within this call.
  bool deliver(const char* name, const char* data) const {
    return get<bool (*)(const char*, const char*)>("skelmStubDeliver")(name, data);
  }
  void* handle;
};

class SkelmWrapperTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    skelm_test::TrustTestPublisher(settings_);
    MakeContext();
    // Made by the context's initialisation in a run; the messages for it arrive before that.
    auto products = std::make_unique<RecordingProductInstallManager>();
    // Taken before the move, which leaves products empty. The context owns the manager from then
    // on, so products_ is valid for as long as the context keeps it.
    products_ = products.get();
    context_->productInstallManager = std::move(products);
  }

  // Matches the level and the whole text, anywhere in what was captured so far. It cannot tell one
  // occurrence from several; CountLogged is for that.
  bool Logged(uint64_t level, const std::string& message) const {
    for (const auto& line : capture_.Lines())
      if (line.level == level && line.message == message) return true;
    return false;
  }
  // Counts by text alone, whatever the level.
  size_t CountLogged(const std::string& message) const {
    size_t count = 0;
    for (const auto& line : capture_.Lines()) count += line.message == message ? 1 : 0;
    return count;
  }

  // Every call the managers that receive messages were given, as "<manager>.<call>(args)".
  std::vector<std::string> Routed() const {
    // The result is grouped by manager, not by time: calls keep their order within one manager,
    // but order between managers is lost.
    std::vector<std::string> out;
    auto add = [&](const char* manager, const seams::CallRecorder& recorder) {
      for (const auto& call : recorder.calls()) {
        std::string text = std::string(manager) + "." + call.name + "(";
        // Empty arguments stay visible through the comma: the arguments 1 and "" come out as
        // "(1,)".
        for (size_t i = 0; i < call.args.size(); ++i) text += (i ? "," : "") + call.args[i];
        out.push_back(text + ")");
      }
    };
    add("async", factory_->asyncProductInstallManager->recorder);
    add("vld", factory_->vldManager->recorder);
    add("products", products_->recorder);
    return out;
  }

  velmora_test::ScopedSettings settings_;
  RecordingProductInstallManager* products_ = nullptr;
};

TEST_F(SkelmWrapperTest, MissingLibraryAtTheDesktopCommonFolderIsNotLoaded) {
  std::string desktopCommon;
  ASSERT_TRUE(FileUtils::GetFolderPath(FolderKind::ZorvoDesktopCommon, desktopCommon));
  EXPECT_EQ(desktopCommon + "/KTQ/SkelmWrapper.dylib",
            NativeSkelmWrapperHelper::DefaultLibraryPath());
  // With position 0, rfind tries the start of the string and nothing else, so this is a
  // starts-with check. It stops the test unless the default path lies under the test root, where
  // no real library of the machine can be picked up.
  ASSERT_EQ(0u, desktopCommon.rfind(velmora_test::TempRoot() + "/", 0));

  NativeSkelmWrapperHelper helper;
  EXPECT_FALSE(helper.initialize());
  EXPECT_FALSE(helper.IsLoaded());
  EXPECT_TRUE(Logged(20, "initialize SkelmWrapper"));
  EXPECT_TRUE(Logged(40, "Could not load library SkelmWrapper.dylib : Error : not found or not "
                         "trusted"));
}

TEST_F(SkelmWrapperTest, UnsignedLibraryIsNeitherLoadedNorCalled) {
  const std::string path = InstallLibrary(SKELM_STUB_PATH, /*sign=*/false);
  NativeSkelmWrapperHelper helper(path);
  EXPECT_FALSE(helper.initialize());
  EXPECT_FALSE(helper.IsLoaded());
  // The library was not even mapped, so none of its load-time code ran either.
  EXPECT_EQ(nullptr, LoadedHandle(path));
  EXPECT_TRUE(Logged(40, "Messaging library at '" + path +
                             "' is not trusted: not signed by the publisher"));
}

TEST_F(SkelmWrapperTest, IncompleteOrRefusingLibraryFailsInitialize) {
  struct Case {
    const char* built;
    int level;
    const char* line;
    // Calls reaching the library per attempt: 0 when a missing export stops initialize beforehand,
    // 1 when the library itself says no.
    int initializeCalls;
  };
  const Case cases[] = {
      {SKELM_STUB_NO_CLOSE_PATH, 50,
       "Could not get handle to SkelmWrapper.dylib lib function closeSkelm() !", 0},
      {SKELM_STUB_REFUSE_PATH, 50, "SkelmWrapper.dylib lib function initializeSkelm() returned error!",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.built);
    const std::string path = InstallLibrary(c.built);
    NativeSkelmWrapperHelper helper(path);
    EXPECT_FALSE(helper.initialize());
    EXPECT_TRUE(Logged(c.level, c.line));
    // A failed attempt keeps the library and may be repeated.
    EXPECT_TRUE(helper.IsLoaded());
    EXPECT_FALSE(helper.initialize());
    Stub stub(path);
    ASSERT_NE(nullptr, stub.handle);
    // There were two attempts above, so the refusing library has seen 2 * 1 = 2 calls and the
    // incomplete one 2 * 0 = 0.
    EXPECT_EQ(2 * c.initializeCalls, stub.initializeCalls());
    if (c.initializeCalls > 0) {
      EXPECT_EQ("VLDI", stub.client());
    }
    // Nothing is sent through a library that never registered.
    helper.sendMessage(kRegister, "");
    EXPECT_EQ(0, stub.sendCalls());
  }
}

TEST_F(SkelmWrapperTest, SecondInitializeLeavesTheLibraryAlone) {
  const std::string path = InstallLibrary(SKELM_STUB_PATH);
  NativeSkelmWrapperHelper helper(path);
  ASSERT_TRUE(helper.initialize());
  // Makes sure the line is not there yet, so that finding it below is due to the second call.
  EXPECT_EQ(0u, CountLogged("Already initialized. return"));
  EXPECT_TRUE(helper.initialize());
  EXPECT_TRUE(Logged(20, "Already initialized. return"));
  Stub stub(path);
  EXPECT_EQ(1, stub.initializeCalls());
  EXPECT_EQ("VLDI", stub.client());
}

TEST_F(SkelmWrapperTest, SendBeforeInitializeIsDroppedThenSendsTheFullRecord) {
  const std::string path = InstallLibrary(SKELM_STUB_PATH);
  NativeSkelmWrapperHelper helper(path);
  helper.sendMessage(kRegister, "");
  EXPECT_TRUE(Logged(40, std::string("Messaging not initialized; dropping ") + kRegister));

  ASSERT_TRUE(helper.initialize());
  Stub stub(path);
  EXPECT_EQ(1, stub.initializeCalls());
  // The early message was dropped, not kept back: a successful initialize does not send it after
  // all.
  EXPECT_EQ(0, stub.sendCalls());

  struct Case {
    std::string name, data;
  };
  for (const Case& c : {Case{kRegister, ""},
                        Case{"skelm.SuiteMessage.zvlc.apps.performAppAction", "<action/>"}}) {
    helper.sendMessage(c.name, c.data);
    EXPECT_EQ(c.name, stub.sent(0));
    EXPECT_EQ(c.data, stub.sent(1));  // "" for an empty payload, never null
    EXPECT_EQ("ZDCS", stub.sent(2));
    EXPECT_EQ("", stub.sent(3));
    EXPECT_EQ(0, stub.sentFlag());
    EXPECT_TRUE(Logged(30, "sending Msg to PlindoBL " + c.name));
  }
  // One send for each case of the loop; the message from before initialize is still not among
  // them.
  EXPECT_EQ(2, stub.sendCalls());
}

TEST_F(SkelmWrapperTest, ReceivedMessagesGoToTheirManagersByExactName) {
  const std::string path = InstallLibrary(SKELM_STUB_PATH);
  NativeSkelmWrapperHelper helper(path);
  ASSERT_TRUE(helper.initialize());
  Stub stub(path);

  struct Case {
    const char* name;
    const char* data;
    std::vector<std::string> routed;
  };
  // The payload reaches the manager for the deployment event and the status. The apps-loaded call
  // takes no argument, and a null payload arrives as an empty string.
  const Case cases[] = {
      {kDeployment, "<event/>", {"async.processDeploymentEvent(<event/>)"}},
      {kAppsUI, "ignored", {"vld.onAppsUILoaded()"}},
      {kAck, "delivered but not passed on", {"products.processPlindoBLMsg(0,)"}},
      {kStatus, "<status/>", {"products.processPlindoBLMsg(1,<status/>)"}},
      {kStatus, nullptr, {"products.processPlindoBLMsg(1,)"}},
      // Names that differ by case or by a suffix or prefix are dropped.
      {"skelm.SuiteMessage.zvlc.apps.Status", "<status/>", {}},
      {"skelm.SuiteMessage.zvlc.apps.status.extra", "<status/>", {}},
      {"skelm.SuiteMessage.zvlc.apps.registrationAck ", "", {}},
      {"xskelm.SuiteMessage.any.zvlc.app.AppsUILoaded", "", {}},
      {"", "", {}},
      {nullptr, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "<null>");
    // All three recorders are emptied before each delivery, since Routed reports everything they
    // hold and would otherwise bring up the earlier cases again.
    factory_->asyncProductInstallManager->recorder.clear();
    factory_->vldManager->recorder.clear();
    products_->recorder.clear();
    // Holds for dropped names as well: the stub's answer says nothing about whether a manager was
    // called.
    ASSERT_TRUE(stub.deliver(c.name, c.data));
    EXPECT_EQ(c.routed, Routed());
  }
}

TEST_F(SkelmWrapperTest, ShutDownClosesOnceAndLaterSendsAreDropped) {
  const std::string path = InstallLibrary(SKELM_STUB_PATH);
  NativeSkelmWrapperHelper helper(path);
  ASSERT_TRUE(helper.initialize());
  Stub stub(path);  // keeps the stub mapped after the helper unloads it
  helper.shutDown();
  // The second call must not reach the library again; the close count below stays at 1.
  helper.shutDown();
  EXPECT_EQ(1, stub.closeCalls());
  EXPECT_FALSE(helper.IsLoaded());
  helper.sendMessage(kRegister, "");
  EXPECT_EQ(0, stub.sendCalls());
  EXPECT_TRUE(Logged(40, std::string("Messaging not initialized; dropping ") + kRegister));
  // Shutting down is final for a helper: it does not register again, and the stub's initialize
  // count stays at 1.
  EXPECT_FALSE(helper.initialize());
  EXPECT_EQ(1, stub.initializeCalls());
}

// ---- the real library and a hub ----

TEST_F(SkelmWrapperTest, MessagesTravelBothWaysThroughTheHub) {
  TestHub hub(skelm_test::RootHome());
  NativeSkelmWrapperHelper helper(InstallLibrary(SKELM_WRAPPER_PATH));
  ASSERT_TRUE(helper.initialize());
  ASSERT_TRUE(hub.Accept());
  // The hello comes before any other frame and names the client, so it is read off before messages
  // are looked at.
  Json::Value hello = hub.Read();
  EXPECT_EQ("hello", hello["type"].asString());
  EXPECT_EQ("VLDI", hello["client"].asString());

  ASSERT_TRUE(hub.Send(kStatus, "<status code=\"1\"/>"));
  ASSERT_TRUE(hub.Send(kAck, "ignored"));
  // Messages from a real hub arrive some time after Send returns, unlike those from the stub, so
  // the test waits for both.
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return products_->recorder.calls().size() == 2; },
                                      skelm_test::kBoundMs));
  // Both calls go to the same manager, so their order here is the order in which the hub sent
  // them.
  EXPECT_EQ((std::vector<std::string>{"products.processPlindoBLMsg(1,<status code=\"1\"/>)",
                                      "products.processPlindoBLMsg(0,)"}),
            Routed());

  helper.sendMessage("skelm.SuiteMessage.zvlc.apps.confirmAppAction", "<confirm/>");
  // The library adds the sender itself: sendMessage was given just a name and a payload, and the
  // frame also carries from and target.
  Json::Value sent = hub.Read();
  EXPECT_EQ("message", sent["type"].asString());
  EXPECT_EQ("VLDI", sent["from"].asString());
  EXPECT_EQ("ZDCS", sent["target"].asString());
  EXPECT_EQ("skelm.SuiteMessage.zvlc.apps.confirmAppAction", sent["name"].asString());
  EXPECT_EQ("<confirm/>", sent["data"].asString());

  // After shut-down nothing more is delivered and the connection is closed.
  helper.shutDown();
  // The result is left unchecked because the connection may already be gone. What counts is that
  // the number of calls below stays at 2.
  hub.Send(kStatus, "late");
  EXPECT_TRUE(hub.ClosedByClient());
  EXPECT_EQ(2u, products_->recorder.calls().size());
}

// The hub is another process: a frame too deep for the reader or with members of the wrong
// type is dropped, and the library goes on with the next one.
TEST_F(SkelmWrapperTest, UnreadableFramesFromTheHubAreDroppedAndTheNextIsDelivered) {
  TestHub hub(skelm_test::RootHome());
  NativeSkelmWrapperHelper helper(InstallLibrary(SKELM_WRAPPER_PATH));
  ASSERT_TRUE(helper.initialize());
  ASSERT_TRUE(hub.Accept());
  EXPECT_EQ("hello", hub.Read()["type"].asString());

  // Ten thousand characters of well-formed JSON, 5000 arrays inside each other. It is used once as
  // the whole frame and once as the data member of an otherwise proper message.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  for (const std::string& frame :
       {deep, R"({"type":"message","name":"n","data":)" + deep + "}",
        std::string(R"({"type":{},"name":"n"})"), std::string(R"({"type":"message","name":[1]})"),
        std::string(R"([1,2])")})
    ASSERT_TRUE(hub.SendRaw(frame));
  // A proper message on the same connection shows that the bad frames did not end it.
  ASSERT_TRUE(hub.Send(kStatus, "<status code=\"1\"/>"));
  ASSERT_TRUE(velmora_test::WaitUntil([&] { return products_->recorder.calls().size() == 1; },
                                      skelm_test::kBoundMs));
  EXPECT_EQ((std::vector<std::string>{"products.processPlindoBLMsg(1,<status code=\"1\"/>)"}),
            Routed());
  // One line for each of the five frames. They were sent ahead of the status message, so they have
  // been dealt with by the time it arrives and the count needs no wait.
  EXPECT_EQ(5u, CountLogged("Ignoring a frame from the hub that is not a message"));
}

TEST_F(SkelmWrapperTest, SendsWaitForTheHubAndGoInOrder) {
  NativeSkelmWrapperHelper helper(InstallLibrary(SKELM_WRAPPER_PATH));
  // Succeeds with no hub running; the connection is made once there is one.
  ASSERT_TRUE(helper.initialize());
  helper.sendMessage(kRegister, "");
  helper.sendMessage("skelm.SuiteMessage.zvlc.apps.performAppAction", "<action/>");

  // Started after both sends, so what it reads had to be held back until now.
  TestHub hub(skelm_test::RootHome());
  ASSERT_TRUE(hub.Accept());
  // The hello goes first even though both messages were waiting before there was a connection.
  EXPECT_EQ("hello", hub.Read()["type"].asString());
  Json::Value first = hub.Read();
  Json::Value second = hub.Read();
  EXPECT_EQ(kRegister, first["name"].asString());
  EXPECT_EQ("", first["data"].asString());
  EXPECT_EQ("skelm.SuiteMessage.zvlc.apps.performAppAction", second["name"].asString());
  EXPECT_EQ("<action/>", second["data"].asString());
}

TEST_F(SkelmWrapperTest, HubOfAnotherUserIsRefused) {
  std::optional<platform::UserInfo> intruder = velmora_test::TestUser("velmora-intruder");
  if (!intruder) GTEST_SKIP() << "needs root and the velmora-intruder account";
  TestHub hub(skelm_test::RootHome(), intruder->uid, intruder->gid);
  NativeSkelmWrapperHelper helper(InstallLibrary(SKELM_WRAPPER_PATH));
  // Initializing does not depend on whose hub it is. The refusal comes when the library connects,
  // which is why it is seen through the closed connection and the log.
  ASSERT_TRUE(helper.initialize());
  ASSERT_TRUE(hub.Accept());
  // Closed without a hello: nothing of ours goes to another user's hub.
  EXPECT_TRUE(hub.ClosedByClient());
  const std::string refusal =
      "The hub at " + skelm_test::RootHome() + "/.skelm/hub is run by another user; not connecting";
  EXPECT_TRUE(velmora_test::WaitUntil([&] { return Logged(40, refusal); }, skelm_test::kBoundMs));
}

TEST_F(SkelmWrapperTest, LibrarySettingsOthersCanChangeAreIgnored) {
  std::optional<platform::UserInfo> intruder = velmora_test::TestUser("velmora-intruder");
  if (!intruder) GTEST_SKIP() << "needs root and the velmora-intruder account";
  struct Case {
    uid_t owner;
    mode_t mode;
  };
  // The production root has no /var/root on this system, so the hub there is never reached.
  for (const Case& c : {Case{intruder->uid, 0644}, Case{0, 0664}}) {
    SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode));
    const std::string path = InstallLibrary(SKELM_WRAPPER_PATH);
    // The library's settings lie in its own folder, so the path is the library's up to the last
    // slash plus the file name.
    const std::string settings = path.substr(0, path.rfind('/')) + "/platform.json";
    ASSERT_EQ(0, chown(settings.c_str(), c.owner, 0));
    ASSERT_EQ(0, chmod(settings.c_str(), c.mode));
    NativeSkelmWrapperHelper helper(path);
    ASSERT_TRUE(helper.initialize());
    helper.shutDown();
    EXPECT_TRUE(Logged(40, "Settings at " + settings + " may be changed by others; using the "
                                                       "defaults"));
    // The hub path shows that the file was ignored: it is the default one and not the test root's.
    EXPECT_TRUE(Logged(20, "Registered client VLDI; hub at /var/root/.skelm/hub"));
  }
}

}  // namespace
