// The message gateway in one process: its start-up cases, the one-elevation-at-a-time rule, the
// field checks of every received packet, and a real channel to a peer end that the test holds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChannelMessageGateway.h"
#include "CommBridge.h"
#include "RecordingContextTest.h"
#include "StringUtils.h"
#include "TestHelpers.h"
#include "WorkflowStateRecord.h"
#include "WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmora_test::Base64Of;

// Joins two GUID strings of 36 characters with a slash. Tests below rely on that length when they
// take the first 36 characters as the folder's name.
std::string NewChannelName() {
  std::string a, b;
  StringUtils::CreateGUIDString(a);
  StringUtils::CreateGUIDString(b);
  return a + "/" + b;
}

// Waits until the condition holds; false after the bound.
bool WaitFor(const std::function<bool()>& condition, int boundMs = 20000) {
  return velmora_test::WaitUntil(condition, boundMs, 5);
}

// The counters are atomic because a launch can run on another thread while the test reads them.
// They are shared with the launcher so that the test can read them whatever becomes of the gateway
// that owns it.
struct LaunchCounts {
  std::atomic<int> launches{0};
  std::atomic<int> blesses{0};
};

// Starts no process: the answer comes from the test.
class FakeLauncher : public ElevatedChildLauncher {
 public:
  FakeLauncher(std::shared_ptr<LaunchCounts> counts, std::function<bool(MessageGateway&)> launch)
      : counts_(std::move(counts)), launch_(std::move(launch)) {}
  // Counts before asking for the answer, so a test can see that a launch has begun while the
  // answer is still held back. Without a launch function the elevation counts as refused.
  bool launchElevatedChild(MessageGateway& gateway) override {
    ++counts_->launches;
    return launch_ ? launch_(gateway) : false;
  }
  bool blessHelperTool() override {
    ++counts_->blesses;
    return true;
  }

 private:
  std::shared_ptr<LaunchCounts> counts_;
  std::function<bool(MessageGateway&)> launch_;
};

// The launch of the real launcher as far as the channel goes: a fresh name, its folder ready.
bool PrepareChannel(MessageGateway& gateway) {
  const std::string name = NewChannelName();
  if (quenta::CommBridge::prepareChannelFolder(name) != 0) return false;
  gateway.setPipeName(name);
  return true;
}

class ChannelMessageGatewayTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    MakeContext(false);
    context_->viewMediator = factory_->createViewMediatorSilent();
  }
  // The gateway was built on a reference to the context, so it goes before the base class tears
  // down. Many tests never make a peer, hence the null check.
  void TearDown() override {
    gateway_.reset();
    if (peer_) peer_->closeBridge();
    RecordingContextTest::TearDown();
  }

  // The previous gateway is destroyed before the new one is built, so two never work on the same
  // context, and references to the old one end here. The counts are new as well and start at zero.
  ChannelMessageGateway& MakeGateway(std::function<bool(MessageGateway&)> launch = nullptr,
                                     ChannelMessageGateway::Timeouts timeouts = Fast()) {
    gateway_.reset();
    counts_ = std::make_shared<LaunchCounts>();
    gateway_ = std::make_unique<ChannelMessageGateway>(
        *context_, std::make_unique<FakeLauncher>(counts_, std::move(launch)), timeouts);
    return *gateway_;
  }

  // Keeps the tests short: a channel that nobody joins is given up after one second, and the
  // listener pauses 10 ms between rounds.
  static ChannelMessageGateway::Timeouts Fast() {
    ChannelMessageGateway::Timeouts timeouts;
    timeouts.connectMs = 1000;
    timeouts.roundMs = 10;
    return timeouts;
  }

  void SetRole(bool admin, bool child) {
    context_->isAdmin = admin;
    context_->isChild = child;
  }

  // Gives the names in the order they were sent, so comparing the whole list also catches extra or
  // reordered events. Before the wrapper exists the list is empty.
  std::vector<std::string> ServiceEvents() const {
    std::vector<std::string> names;
    if (factory_->qtrWrapper == nullptr) return names;
    for (const auto& call : factory_->qtrWrapper->recorder.calls())
      if (call.name == "sendServiceEvent") names.push_back(call.args.at(0));
    return names;
  }

  seams::CallRecorder& Mediator() { return factory_->viewMediator->recorder; }
  // Casting to a reference throws when the context holds another kind of handler, so a wrong setup
  // ends the test instead of reading a wrong object.
  RecordingHrvWorkflowHandler& Hrv() {
    return dynamic_cast<RecordingHrvWorkflowHandler&>(*context_->getHrvWorkflowHandler());
  }

  // The test's end of the gateway's channel: joins the folder the gateway's side made.
  void JoinAsPeer() {
    peer_ = std::make_unique<quenta::CommBridge>();
    ASSERT_TRUE(WaitFor([&] { return !gateway_->pipeName().empty(); }));
    ASSERT_EQ(0, peer_->initCommBridge(3, gateway_->pipeName(), true, 10000, nullptr, nullptr));
  }
  void PeerSend(int32_t type, const std::string& text) {
    quenta::CBPacket packet;
    packet.packetId = type;
    packet.data = text;
    ASSERT_EQ(0, peer_->writePacket(packet));
  }
  // The next packet the peer received.
  quenta::CBPacket PeerReceive() {
    quenta::CBPacket packet;
    WaitFor([&] { return peer_->readPacket(packet) != 1; });
    return packet;
  }

  std::shared_ptr<LaunchCounts> counts_;
  std::unique_ptr<ChannelMessageGateway> gateway_;
  std::unique_ptr<quenta::CommBridge> peer_;
};

// Covers the starts that end without a channel: by a wrong role, by already being root, or by a
// refused prompt. A root process that is not a child succeeds although it never opens one.
TEST_F(ChannelMessageGatewayTest, StartUpByRoleAndOutcome) {
  struct Case {
    const char* name;
    bool admin, child, updater, launchResult;
    bool result;
    int level;
    const char* log;
    int launches, blesses;
    const char* failure;
    std::vector<std::string> events;
  };
  // The two root rows differ in the updater flag alone: the updater skips the bless but still
  // reports the prompt as skipped. A refused elevation is the one row that reaches the launcher
  // and sets a failure reason.
  const Case cases[] = {
      {"child without root",
       false,
       true,
       false,
       false,
       false,
       50,
       "Not admin and child process. Error case.",
       0,
       0,
       "",
       {"btx-init-failure"}},
      {"root without child",
       true,
       false,
       false,
       false,
       true,
       30,
       "Admin and not child process. No need for IPC",
       0,
       1,
       "",
       {"btx-security-prompt-skipped"}},
      {"root updater",
       true,
       false,
       true,
       false,
       true,
       30,
       "Admin and not child process. No need for IPC",
       0,
       0,
       "",
       {"btx-security-prompt-skipped"}},
      {"elevation refused",
       false,
       false,
       false,
       false,
       false,
       50,
       "User cancelled on the elevation prompt.",
       1,
       0,
       "-processLaunchFailed",
       {"btx-security-prompt", "btx-security-prompt-no"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetRole(c.admin, c.child);
    context_->isUpdaterMode = c.updater;
    // The events are compared as a whole list, so those of the previous case must go first. The
    // wrapper may not exist yet.
    if (factory_->qtrWrapper) factory_->qtrWrapper->recorder.clear();
    // A gateway that waits for its channel without end: sending before start-up must not wait.
    ChannelMessageGateway::Timeouts patient = Fast();
    patient.sendWaitRounds = UINT32_MAX;
    ChannelMessageGateway& gateway =
        MakeGateway([&](MessageGateway&) { return c.launchResult; }, patient);
    EXPECT_EQ(c.result, gateway.InitMessageGateway({}));
    EXPECT_TRUE(capture_.Logged(c.level, c.log));
    EXPECT_EQ(c.launches, counts_->launches.load());
    EXPECT_EQ(c.blesses, counts_->blesses.load());
    EXPECT_EQ(c.failure, gateway.failureReason());
    EXPECT_EQ(c.events, ServiceEvents());
    // None of these opened a channel: nothing to send on, and no waiting for one.
    EXPECT_FALSE(gateway.isInitialised());
    auto sent = std::async(std::launch::async, [&] { return gateway.sendPacket(9, "1.0"); });
    ASSERT_EQ(std::future_status::ready, sent.wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(MessageGateway::kNotInitialised, sent.get());
    // A refused elevation can be asked for again.
    if (!c.admin && !c.child) {
      EXPECT_FALSE(gateway.InitMessageGateway({}));
      EXPECT_EQ(2, counts_->launches.load());
    }
  }
  context_->isUpdaterMode = false;
}

TEST_F(ChannelMessageGatewayTest, ChildTakesOnlyAChannelNameOfItsParentsKind) {
  SetRole(true, true);
  const std::string good = NewChannelName();
  // In turn: no slash, the folder part alone, a path that climbs out of the folder, a third
  // component, and no name at all.
  for (const std::string& name :
       {std::string("plain"), good.substr(0, 36), "../" + good, good + "/x", std::string()}) {
    SCOPED_TRACE(name);
    ChannelMessageGateway& gateway = MakeGateway();
    EXPECT_FALSE(gateway.InitMessageGateway({{"pipename", name}}));
    EXPECT_TRUE(capture_.Logged(50, "Refused the channel name of the command line."));
    EXPECT_FALSE(gateway.isInitialised());
  }
}

TEST_F(ChannelMessageGatewayTest, SecondStartAfterSuccessStartsNothing) {
  SetRole(false, false);
  // PrepareChannel makes the launch succeed without any child process, so the gateway listens on a
  // real channel that nobody joins.
  ChannelMessageGateway& gateway = MakeGateway(PrepareChannel);
  ASSERT_TRUE(gateway.InitMessageGateway({}));
  EXPECT_TRUE(capture_.Logged(30, "User provided credentials on the elevation prompt."));
  // A repeated start reports success, since the channel is already there, but leaves a warning and
  // must not prompt the user again.
  EXPECT_TRUE(gateway.InitMessageGateway({}));
  EXPECT_TRUE(capture_.Logged(40, "Already initialized MessageGateway."));
  EXPECT_EQ(1, counts_->launches.load());
  // Nobody joins: the listener gives up after the connect time-out.
  EXPECT_TRUE(gateway.waitForIPCChannelToTerminate());
  // rfind with position 0 matches at the very start or not at all, so this is a prefix test that
  // leaves room for further detail after the code.
  EXPECT_EQ(0, gateway.failureReason().rfind("-commBridgeInitFailed-4", 0))
      << gateway.failureReason();
  EXPECT_EQ(MessageGateway::kNoChannel, gateway.isOtherProcessActive.load());
}

TEST_F(ChannelMessageGatewayTest, SecondElevationWhileOneIsPendingIsRefused) {
  SetRole(false, false);
  std::promise<bool> answer;
  // The launch is stored in a std::function, which needs a copyable callable. A shared_future can
  // be copied into the lambda, a plain future cannot.
  std::shared_future<bool> answered = answer.get_future().share();
  ChannelMessageGateway& gateway =
      MakeGateway([answered](MessageGateway&) { return answered.get(); });
  std::thread first([&] { EXPECT_FALSE(gateway.InitMessageGateway({})); });
  // The second request must come while the first is inside the launcher; the count rises just
  // before the launcher blocks on the answer.
  ASSERT_TRUE(WaitFor([&] { return counts_->launches.load() == 1; }));

  EXPECT_FALSE(gateway.InitMessageGateway({}));
  EXPECT_TRUE(capture_.Logged(40, "Already launching Child Process."));
  EXPECT_EQ(1, counts_->launches.load());
  // The rejected second request must not record a failure, because the first elevation is still
  // undecided.
  EXPECT_EQ("", gateway.failureReason());

  answer.set_value(false);
  // The first thread sets the failure reason, so it is joined before that reason is read.
  first.join();
  EXPECT_EQ("-processLaunchFailed", gateway.failureReason());
  // The refused elevation cleared the flag: the next request prompts again.
  EXPECT_FALSE(gateway.InitMessageGateway({}));
  EXPECT_EQ(2, counts_->launches.load());
}

// One context plays both ends. The packet is built from the parent's values, the context is then
// reset to different ones, and whatever matches the parent afterwards can only have come through
// the packet.
TEST_F(ChannelMessageGatewayTest, InitPacketCarriesTheSettingsToTheChild) {
  SetRole(false, false);
  ChannelMessageGateway& gateway = MakeGateway();
  std::string helperFolder, helperPipe;
  StringUtils::CreateGUIDString(helperFolder);
  StringUtils::CreateGUIDString(helperPipe);
  helperPipe = helperFolder + "/" + helperPipe;
  context_->installHelperPipeName = helperPipe;
  context_->sessionId = "session 1";
  context_->rznWorkflow = "true";
  // The stub mode and the version are the two settings that must not overwrite the child's:
  // "false" does not clear a mode already set, and an empty version is left out of the packet.
  context_->isStubMode = false;
  context_->zvlVersion = "";
  factory_->userProfile->userId = "user-7";
  factory_->userProfile->serviceLevel = "level 2";
  factory_->userProfile->serviceCode = "code 3";
  factory_->userProfile->countryCode = "DE";
  FeaturesData& features = *context_->featuresData;
  features.hrvEnabled = true;
  features.hrvPrecheckConsent = false;
  features.hrvErrorCodeList = "12|345";
  features.vcRedistHandlingDisabled = true;
  std::string contextInit;
  // Fetched before the packet is built, so the GUID exists by then and can be compared with what
  // the child stores.
  const std::string contextGuid = context_->configXml.getOrCreateContextGuid(contextInit);
  const std::string xml = gateway.buildInitXml();
  EXPECT_EQ(std::string::npos, xml.find("zvlVersion"));

  // The child, with its own values.
  SetRole(true, true);
  // Sets each value to something other than the parent's, so that a field which was not carried
  // over shows up. It is run again before every bad packet.
  auto reset = [&] {
    context_->installHelperPipeName = "";
    context_->sessionId = "";
    context_->rznWorkflow = "false";
    context_->isStubMode = true;
    context_->zvlVersion = "9.9";
    features.hrvEnabled = false;
    features.hrvPrecheckConsent = true;
    features.hrvErrorCodeList = "";
    features.vcRedistHandlingDisabled = false;
    context_->configXml.setContextGuid("", "false");
  };
  reset();
  gateway.dispatchPacket(1, xml);
  EXPECT_EQ(helperPipe, context_->installHelperPipeName);
  EXPECT_EQ("session 1", context_->sessionId);
  EXPECT_EQ("true", context_->rznWorkflow);
  EXPECT_TRUE(context_->isStubMode) << "\"false\" keeps a stub mode already set";
  EXPECT_EQ("9.9", context_->zvlVersion) << "no zvlVersion keeps the child's";
  IngestWrapper* ingest = IngestWrapper::getInstance();
  EXPECT_EQ("user-7", ingest->userGuid());
  EXPECT_EQ("level 2", ingest->userServiceLevel());
  EXPECT_EQ("code 3", ingest->userServiceCode());
  EXPECT_EQ("DE", ingest->countryCode());
  EXPECT_EQ("user-7", QTRWrapper::getInstance()->userGuid());
  EXPECT_EQ("DE", QTRWrapper::getInstance()->countryCode());
  EXPECT_EQ(contextGuid, context_->configXml.getContextGuid());
  EXPECT_TRUE(features.hrvEnabled);
  EXPECT_FALSE(features.hrvPrecheckConsent);
  EXPECT_EQ("12|345", features.hrvErrorCodeList);
  EXPECT_TRUE(features.vcRedistHandlingDisabled);

  // One bad field refuses the whole packet: nothing is stored.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"installHelperPipeName", "../../etc/x"},
      {"installHelperPipeName", helperFolder + "/../x"},
      {"installHelperPipeName", helperFolder + "/"},
      {"installHelperPipeName", helperPipe + "/" + helperFolder},
      {"sessionId", "a\nb"},
      {"sessionId", std::string(257, 's')},
      {"isRZNWorkflow", "yes"},
      {"isStubMode", "TRUE"},
      {"zvlVersion", "1..2"},
      {"zvlVersion", "1.2;x"},
      {"contextGUID", "not-a-guid"},
      {"enableHRV", "1"},
      {"hrvErrorCodeList", "12,345"},
      {"countryCode", "D\tE"},
  };
  for (const auto& [field, value] : bad) {
    SCOPED_TRACE(field + "=" + velmora_test::Printable(value.c_str()));
    reset();
    // Used as it stands when the valid packet lacks the field, as with zvlVersion, which was empty
    // when the packet was built.
    std::string changed = "<init><" + field + ">" + value + "</" + field + "></init>";
    std::string full = xml;
    const std::string open = "<" + field + ">";
    const size_t at = full.find(open);
    if (at != std::string::npos) {
      const size_t end = full.find("</" + field + ">", at);
      // Swaps the value between the tags and keeps the other fields valid. For sessionId the
      // opening tag has 11 characters, so the 9 characters of "session 1" after it are replaced.
      changed = full.replace(at + open.size(), end - at - open.size(), value);
    }
    gateway.dispatchPacket(1, changed);
    EXPECT_TRUE(capture_.Logged(40, "Refused packet 1: field " + field + " is not acceptable"));
    // The other fields of the packet were acceptable, so values still as reset show that all
    // fields are checked before the first one is stored.
    EXPECT_EQ("", context_->sessionId);
    EXPECT_EQ("9.9", context_->zvlVersion);
    EXPECT_FALSE(features.hrvEnabled);
  }

  // The user's process takes no init packet.
  SetRole(false, false);
  reset();
  gateway.dispatchPacket(1, xml);
  EXPECT_TRUE(capture_.Logged(30, "Unhandled IPC message: 1"));
  EXPECT_EQ("", context_->sessionId);
}

TEST_F(ChannelMessageGatewayTest, EachPacketIsCheckedAndHandledByItsReceiver) {
  ChannelMessageGateway& gateway = MakeGateway();
  struct Case {
    const char* name;
    bool child;
    int32_t type;
    std::string payload;
    const char* warning;  // the refusal, or null when taken
    std::function<bool()> handled;
  };
  // The parameter is captured by value because it is gone when the check runs after the dispatch;
  // the context is read at that later moment.
  auto zvl = [&](const char* v) { return [&, v] { return context_->zvlVersion == v; }; };
  auto url = [&](const char* v) {
    return [&, v] { return context_->featuresData->hrvManifestUrl == v; };
  };
  // The recorder is captured by reference, so the count is taken when the check runs and not when
  // the table is built.
  auto calls = [](seams::CallRecorder& r, const char* n, size_t k) {
    return [&r, n, k] { return r.count(n) == k; };
  };
  context_->featuresData->hrvManifestUrl = "https://first.example/m.xml";
  auto Msg = [&](const std::string& name, const std::string& data = "{\"a\":1}") {
    return "<msg><message>" + name + "</message><data>" + data + "</data></msg>";
  };
  // The rows build on each other. A refused packet must leave the value of the row before it, so
  // "1.2.x" still expects 1.2.3, and the call counts are running totals. Log codes of six digits
  // and empty ones are taken, seven digits are refused. An empty manifest address is taken without
  // a warning but keeps the old one.
  const Case cases[] = {
      {"version", false, 9, "1.2.3", nullptr, zvl("1.2.3")},
      {"bad version", false, 9, "1.2.x", "zvlVersion", zvl("1.2.3")},
      {"version to child", true, 9, "4.5", nullptr, zvl("4.5")},
      {"empty manifest", false, 16, "", nullptr, url("https://first.example/m.xml")},
      {"plain http manifest", false, 16, "http://evil.example/m.xml", "hrvManifestUrl",
       url("https://first.example/m.xml")},
      {"manifest", false, 16, "https://cdn.example/hrv.xml", nullptr,
       url("https://cdn.example/hrv.xml")},
      {"long log code", false, 17, "1234567", "errorCode",
       calls(Hrv().recorder, "startHrvWorkflow", 0)},
      {"no log code", false, 17, "", nullptr, calls(Hrv().recorder, "startHrvWorkflow", 1)},
      {"log code", false, 17, "123456", nullptr, calls(Hrv().recorder, "startHrvWorkflow", 2)},
      {"page message", false, 3, Msg("showMainScreen"), nullptr,
       calls(Mediator(), "sendMessageToView", 1)},
      {"unknown page message", false, 3, Msg("openurl"), "message",
       calls(Mediator(), "sendMessageToView", 1)},
      {"page data with a control byte", false, 3, Msg("showMainScreen", "a\x7f"), "data",
       calls(Mediator(), "sendMessageToView", 1)},
      {"child action", true, 2, Msg("retryClicked"), nullptr,
       calls(Mediator(), "handleMessageFromView", 1)},
      {"not a child action", true, 2, Msg("openurl"), "message",
       calls(Mediator(), "handleMessageFromView", 1)},
      {"not XML", true, 2, "retryClicked", "message",
       calls(Mediator(), "handleMessageFromView", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetRole(c.child, c.child);
    gateway.dispatchPacket(c.type, c.payload);
    if (c.warning != nullptr) {
      EXPECT_TRUE(capture_.Logged(40, "Refused packet " + std::to_string(c.type) + ": field " +
                                          c.warning + " is not acceptable"));
    }
    EXPECT_TRUE(c.handled());
  }
  // The last accepted log code reached the handler unchanged; the refused seven-digit one came
  // earlier and left no call.
  EXPECT_EQ("123456", Hrv().recorder.calls().back().args.at(0));
}

TEST_F(ChannelMessageGatewayTest, ProxyCredentialsRememberOnlyOnExactTrue) {
  ChannelMessageGateway& gateway = MakeGateway();
  SetRole(true, true);
  for (const char* remember : {"true", "TRUE", "yes"}) {
    SCOPED_TRACE(remember);
    // Starts from the opposite of the expected value, so the packet has to write the flag in every
    // round. "TRUE" and "yes" are not refused, they count as false.
    context_->proxyRemember = std::string(remember) != "true";
    gateway.dispatchPacket(7, std::string("<proxydata><username>proxy user</username>") +
                                  "<password>p&amp;ss</password><remember>" + remember +
                                  "</remember></proxydata>");
    EXPECT_EQ(std::string(remember) == "true", context_->proxyRemember.load());
    EXPECT_EQ("proxy user", context_->proxyUser);
    // The XML entity is decoded on the way in: "p&amp;ss" is stored as "p&ss".
    EXPECT_EQ("p&ss", context_->proxyPassword);
  }
  EXPECT_EQ(3u, Mediator().count("setProxyCredentials"));
  EXPECT_EQ("p&ss", Mediator().calls().back().args.at(1));
  // The password never reaches the log.
  for (const auto& message : capture_.Messages())
    EXPECT_EQ(std::string::npos, message.find("p&ss")) << message;

  // A line break makes the user name unacceptable, and the name stored by the earlier packets
  // stays.
  gateway.dispatchPacket(7, "<proxydata><username>u\n</username></proxydata>");
  EXPECT_TRUE(capture_.Logged(40, "Refused packet 7: field username is not acceptable"));
  EXPECT_EQ("proxy user", context_->proxyUser);
}

// Types 1, 2 and 7 belong to the child and 3, 16 and 17 to the user's process; here they arrive at
// the other side, next to types that the receiver does not know. All of them must be logged and
// dropped.
TEST_F(ChannelMessageGatewayTest, TypesTheReceiverDoesNotTakeAreLoggedAndSkipped) {
  ChannelMessageGateway& gateway = MakeGateway();
  const std::vector<std::pair<bool, int32_t>> cases = {
      {false, 1}, {false, 2}, {false, 7}, {false, 10}, {false, 12}, {false, 15},
      {true, 3},  {true, 16}, {true, 17}, {true, 11},  {true, 0},   {true, -1}};
  for (const auto& [child, type] : cases) {
    SCOPED_TRACE(std::to_string(type) + (child ? " at the child" : " at the user's process"));
    SetRole(child, child);
    // The text is a valid child action, so a skip is due to the type and not to a field check.
    gateway.dispatchPacket(type, "<msg><message>retryClicked</message></msg>");
    EXPECT_TRUE(capture_.Logged(30, "Unhandled IPC message: " + std::to_string(type)));
  }
  EXPECT_EQ(0u, Mediator().calls().size());
}

TEST_F(ChannelMessageGatewayTest, RealChannelEveryPacketFromTheChildAndTheEnd) {
  SetRole(false, false);
  ChannelMessageGateway& gateway = MakeGateway(PrepareChannel);
  // Set before the start, because the init packet takes the settings as they are when the channel
  // comes up.
  context_->sessionId = "s-42";
  ASSERT_TRUE(gateway.InitMessageGateway({}));
  ASSERT_NO_FATAL_FAILURE(JoinAsPeer());

  // The first packet: the settings.
  const quenta::CBPacket init = PeerReceive();
  EXPECT_EQ(1, init.packetId);
  EXPECT_NE(std::string::npos, init.data.find("<sessionId>s-42</sessionId>"));
  // The listener thread sets this state at its own pace, so it is polled before the test sends
  // anything.
  ASSERT_TRUE(WaitFor([&] { return gateway.isOtherProcessActive == MessageGateway::kConnected; }));

  // What the user's process sends, and what its side refuses to send.
  EXPECT_EQ(0, gateway.sendMessageToOtherViewMediator("retryClicked", "", true));
  // Each packet is read back right after it is sent, so the next read cannot return an older one.
  EXPECT_EQ(2, PeerReceive().packetId);
  context_->proxyUser = "u";
  context_->proxyPassword = "secret pw";
  gateway.sendProxyData();
  EXPECT_EQ(7, PeerReceive().packetId);
  EXPECT_EQ(0, gateway.sendZvlVersion("3.1"));
  EXPECT_EQ("3.1", PeerReceive().data);
  // Types 3 and 17 travel from the child to the user's process, so this side refuses to send them
  // with -7. The message call below, with false as its last argument, is refused in the same way.
  EXPECT_EQ(-7, gateway.sendPacket(3, "<msg/>"));
  EXPECT_EQ(-7, gateway.sendPacket(17, "1"));
  EXPECT_EQ(-7, gateway.sendMessageToOtherViewMediator("showMainScreen", "", false));
  // A name the child does not take never leaves, nor reaches the log.
  EXPECT_EQ(ChannelMessageGateway::kRefusedMessage,
            gateway.sendMessageToOtherViewMediator("openurl", "https://x.example", true));
  for (const auto& message : capture_.Messages())
    EXPECT_EQ(std::string::npos, message.find("openurl")) << message;

  WorkflowStateRecord record = workflow_->stateRecord();
  record.errorCode = 4242;
  ProgressRecord progress;
  progress.progressPercent = 37;
  // The state and progress records are encoded and sent as Base64 text. The values 4242 and 37 are
  // looked for in the workflow further down.
  PeerSend(6, Base64Of(EncodeWorkflowState(record)));
  PeerSend(8, Base64Of(EncodeProgress(progress)));
  PeerSend(3, "<msg><message>showProgressScreen</message><data>{}</data></msg>");
  PeerSend(9, "7.0.1");
  PeerSend(16, "https://cdn.example/hrv.xml");
  PeerSend(17, "501");
  // A type that is not handled and a refused field are mixed in to show that neither stops the
  // listener from taking what follows.
  PeerSend(12, "never handled");
  PeerSend(17, "not digits");
  // Serves as the end mark. The packets are handled in the order sent, so once version 8.0 is
  // seen, all those before it are done and can be checked.
  PeerSend(9, "8.0");
  ASSERT_TRUE(WaitFor([&] { return context_->zvlVersion == "8.0"; }));
  EXPECT_EQ(4242, workflow_->stateRecord().errorCode);
  EXPECT_EQ(37, workflow_->progressRecord().progressPercent);
  EXPECT_EQ(1u, Mediator().count("sendMessageToView"));
  EXPECT_EQ("https://cdn.example/hrv.xml", context_->featuresData->hrvManifestUrl);
  ASSERT_EQ(1u, Hrv().recorder.count("startHrvWorkflow"));
  // "not digits" was also sent as type 17, so exactly one call with "501" shows that the refused
  // one never reached the handler.
  EXPECT_EQ("501", Hrv().recorder.calls().at(0).args.at(0));
  EXPECT_TRUE(capture_.Logged(30, "Unhandled IPC message: 12"));
  EXPECT_TRUE(capture_.Logged(40, "Refused packet 17: field errorCode is not acceptable"));
  for (const auto& message : capture_.Messages())
    EXPECT_EQ(std::string::npos, message.find("secret pw")) << message;

  // The child goes: the listener ends with the channel's error.
  peer_->closeBridge();
  EXPECT_TRUE(gateway.waitForIPCChannelToTerminate());
  EXPECT_EQ("-commBridgeIPCFailed", gateway.failureReason());
  EXPECT_EQ(MessageGateway::kNoChannel, gateway.isOtherProcessActive.load());
  // Once the channel has ended, a send returns at once as not initialised instead of waiting for a
  // peer.
  EXPECT_EQ(MessageGateway::kNotInitialised, gateway.sendPacket(9, "1"));
}

TEST_F(ChannelMessageGatewayTest, OneRoundTakesEveryQueuedPacket) {
  SetRole(false, false);
  // Long pauses: a burst of fifty falls into one or two rounds, never fifty.
  ChannelMessageGateway::Timeouts timeouts = Fast();
  timeouts.roundMs = 2000;
  ChannelMessageGateway& gateway = MakeGateway(PrepareChannel, timeouts);
  ASSERT_TRUE(gateway.InitMessageGateway({}));
  ASSERT_NO_FATAL_FAILURE(JoinAsPeer());
  // The init packet is read first, so the burst starts on a channel that is known to work.
  ASSERT_EQ(1, PeerReceive().packetId);
  for (int i = 0; i < 50; ++i) PeerSend(9, "1.0." + std::to_string(i));
  ASSERT_TRUE(WaitFor([&] { return context_->zvlVersion == "1.0.49"; }, 30000));
  // The whole burst is written well within a 2000 ms pause, so it can straddle one round boundary
  // at most. Fifty packets in no more than two rounds put at least 25 into one of them, which is
  // the bound on the next line.
  EXPECT_LE(gateway.busyRounds(), 2u);
  EXPECT_GE(gateway.mostPacketsInOneRound(), 25u);
}

TEST_F(ChannelMessageGatewayTest, ShutDownWhileWaitingForThePeerEndsTheListener) {
  SetRole(false, false);
  ChannelMessageGateway::Timeouts timeouts = Fast();
  // Longer than the 30 seconds allowed below, so a listener that ends in time was ended by the
  // shut-down and not by its own time-out.
  timeouts.connectMs = 60000;
  ChannelMessageGateway& gateway = MakeGateway(PrepareChannel, timeouts);
  ASSERT_TRUE(gateway.InitMessageGateway({}));
  // The listener waits for a child that never comes; shutting down does not wait with it.
  auto done = std::async(std::launch::async, [&] {
    // Called twice in a row because a shut-down may be asked for again when the gateway is already
    // down; the second call must return too.
    gateway.shutDown();
    gateway.shutDown();
  });
  ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(30)));
  // The first 36 characters of the name are the folder; the gateway's side made it and has to
  // remove it even if nobody joined.
  EXPECT_FALSE(velmora_test::Exists("/tmp/" + gateway.pipeName().substr(0, 36)));

  // A request for rights that comes in after the shut-down starts nothing.
  ChannelMessageGateway& late = MakeGateway(PrepareChannel, timeouts);
  late.shutDown();
  EXPECT_FALSE(late.InitMessageGateway({}));
  EXPECT_EQ(0, counts_->launches.load());
}

// Records when the context shuts its gateway down.
class JournalGateway : public ChannelMessageGateway {
 public:
  JournalGateway(ApplicationContext& context, std::unique_ptr<ElevatedChildLauncher> launcher,
                 std::shared_ptr<velmora_test::Journal> journal)
      : ChannelMessageGateway(context, std::move(launcher), Timeouts()),
        journal_(std::move(journal)) {}
  void shutDown() override {
    // Written before the base class does its work, so the entry marks the moment the shut-down
    // begins.
    journal_->add("shutDown gateway");
    ChannelMessageGateway::shutDown();
  }

 private:
  // Shared with the test, because the gateway is destroyed with the context and the entries are
  // read after that.
  std::shared_ptr<velmora_test::Journal> journal_;
};

// Here the context owns the gateway, not the fixture, so destroying the context drives the whole
// shut-down. The reference to the gateway is dead after that.
TEST_F(ChannelMessageGatewayTest, ContextEndsTheListenerBeforeTheManagersItCalls) {
  SetRole(false, false);
  counts_ = std::make_shared<LaunchCounts>();
  auto owned = std::make_unique<JournalGateway>(
      *context_, std::make_unique<FakeLauncher>(counts_, PrepareChannel), journal_);
  JournalGateway& gateway = *owned;
  context_->messageGateway = std::move(owned);
  ASSERT_TRUE(gateway.InitMessageGateway({}));
  peer_ = std::make_unique<quenta::CommBridge>();
  ASSERT_EQ(0, peer_->initCommBridge(3, gateway.pipeName(), true, 10000, nullptr, nullptr));
  // Page messages in flight while the context goes.
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    quenta::CBPacket packet;
    packet.packetId = 3;
    packet.data = "<msg><message>updateProgress</message><data>{}</data></msg>";
    // Sends without a pause until told to stop or until a write fails, which happens when the
    // gateway's end of the channel goes away.
    while (!stop && peer_->writePacket(packet) == 0) {
    }
  });
  // More than ten handled messages prove that the listener is busy calling the view mediator when
  // the context starts to go; without that the order would be tested on an idle channel.
  ASSERT_TRUE(WaitFor([&] { return Mediator().count("sendMessageToView") > 10; }));
  ApplicationContext::destroyInstance();
  stop = true;
  flood.join();

  const std::vector<std::string> entries = journal_->entries();
  // Gives the position of the first matching entry, or the number of entries when there is none.
  // The ASSERT below therefore first makes sure that the shut-down was recorded at all.
  auto index = [&](const std::string& entry) {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i] == entry) return i;
    return entries.size();
  };
  ASSERT_LT(index("shutDown gateway"), entries.size());
  // The listener calls into these objects while it handles packets, so its shut-down has to start
  // before any of them is deleted.
  for (const char* manager : {"delete ViewMediatorSilent", "delete WorkflowManager",
                              "delete FeaturesData", "delete HrvWorkflowHandler"}) {
    EXPECT_LT(index("shutDown gateway"), index(manager)) << manager;
  }
}

}  // namespace
