// The channel between the installer that holds the installer lock and a second one: the wait
// time, the active message, packet handling, and real hand-overs between two processes (the
// listener in this process, the newcomer in other_installer_probe) in private folders
// "/tmp/voi-*".

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ApplicationContext.h"
#include "LogCallback.h"
#include "LogCapture.h"
#include "LoggerRegistry.h"
#include "OtherInstallerHandler.h"
#include "RecordingContextTest.h"
#include "TestHelpers.h"
#include "XMLParser.h"
#include "WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmora_test::CapturingTarget;
using velmora_test::Journal;
using velmora_test::RecordingContextFactory;
using Params = std::map<std::string, std::string>;

// The last part of the channel name, the same as in the names expected from ChannelNameForUser.
// The fixture puts it below a folder of its own, so the tests stay off the channel of a real
// installer run by the same user.
constexpr const char* kLeaf = "{FF13E221-4279-40E1-BC6C-325B1A34EB3D}";

// A handler put into a mode without starting its threads.
class ModeHandler : public OtherInstallerHandler {
 public:
  explicit ModeHandler(int32_t mode) { mode_ = mode; }
};

using velmora_test::ElapsedMs;

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
  return velmora_test::WaitUntil(condition, timeoutMs, 20);
}

std::string UniqueFolder() {
  // The process id keeps test programs that run side by side apart, and the counter does so for
  // tests within one process. Process 4711 gets "voi-4711-1", then "voi-4711-2".
  static std::atomic<int> counter{0};
  return "voi-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// "event.count=42;trn.quantity=300" as the recorder writes a map.
std::string MapText(const Params& params) { return seams::ToText(params); }

// The probe's lines by their first field; the rest of each line split at tabs.
std::multimap<std::string, std::vector<std::string>> ParseProbe(const std::string& output) {
  // A multimap, because the probe can print several lines with the same first field; the tests
  // count them to show that a call was made exactly once.
  std::multimap<std::string, std::vector<std::string>> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
      const size_t tab = line.find('\t', start);
      // Without a further tab the length is npos, which takes the rest of the line. Empty fields
      // are kept: "sendEvent", tab, tab, "Boot Strap" gives an empty first argument, so the later
      // arguments stay at their own index.
      fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // Even an empty line has produced one field, so front() is valid. The name is copied before
    // erase shifts the remaining fields down.
    const std::string name = fields.front();
    fields.erase(fields.begin());
    lines.emplace(name, fields);
  }
  return lines;
}

std::string Field(const std::multimap<std::string, std::vector<std::string>>& lines,
                  const std::string& name) {
  auto found = lines.find(name);
  return found == lines.end() || found->second.empty() ? "<none>" : found->second.front();
}

class OtherInstallerTest : public velmora_test::RecordingContextTest {
 protected:
  void SetUp() override {
    MakeContext(false);
    context_->configXml.setValue("sapCode", "vlpr");  // read upper-cased
    ASSERT_TRUE(context_->initialize(0, nullptr));
    IngestWrapper::getInstance();
    workflow_ = context_->workflowManager.get();
    workflow_->setCurrentScreen(WorkflowScreen::MAIN_SCREEN);
    // The last argument is the percentage the tests look for later: 42 comes back as progress in
    // the active message and as event.count in the newcomer's event.
    workflow_->setProgress(3, 5, 42);

    folder_ = UniqueFolder();
    // The channel name is relative to /tmp, as handlers and the probe take it; code here that
    // looks at the file system puts "/tmp/" in front.
    channel_ = folder_ + "/" + kLeaf;
  }

  void TearDown() override {
    ApplicationContext::destroyInstance();
    // The registry was given the address of a member of this fixture, so the target has to be
    // taken out before the fixture is destroyed.
    quenta::RemoveLogTarget(quenta::GetLoggerRegistry(), &capture_);
    velmora_test::RemoveTree("/tmp/" + folder_);
  }

  std::vector<seams::RecordedCall> Events() const {
    std::vector<seams::RecordedCall> events;
    for (const auto& call : factory_->ingestWrapper->recorder.calls())
      if (call.name == "sendEvent") events.push_back(call);
    return events;
  }
  size_t ViewMessages(const std::string& message) const {
    size_t count = 0;
    for (const auto& call : factory_->viewMediator->recorder.calls())
      count += call.name == "sendMessageToView" && call.args.at(0) == message ? 1 : 0;
    return count;
  }
  // This handler's messages logged at the level since line `from`.
  std::vector<std::string> Logged(uint64_t level, size_t from = 0) const {
    std::vector<std::string> messages;
    // One copy is taken for the whole loop, because handler threads may add lines meanwhile.
    // `from` is a line count noted earlier by the caller; it works as an index because new lines
    // are appended after it.
    const auto lines = capture_.Lines();
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].tag == "OtherInstallerHandler" && lines[i].level == level)
        messages.push_back(lines[i].message);
    return messages;
  }
  // The file with the suffix _IN appears once the listener is opening its channel. Tests wait for
  // it before they run a newcomer, which would otherwise spend part of its own waiting time on the
  // listener's start.
  bool Listening() const { return velmora_test::Exists("/tmp/" + channel_ + "_IN"); }

  velmora_test::ProgramRun RunClient(const std::string& sapCode) const {
    // The call returns when the probe has ended, with its output and exit status. The listener
    // must therefore already be running on its own threads in this process, to answer meanwhile.
    return velmora_test::RunProgram(OTHER_INSTALLER_PROBE_PATH,
                                    {velmora_test::TempRoot(), velmora_test::ConsoleUserName(),
                                     channel_, sapCode});
  }

  std::string folder_;
  std::string channel_;
};

TEST(OtherInstallerWaitTime, SecondsFromTheConfigurationBecomeABoundedWait) {
  // Seconds become milliseconds with a ceiling of ten minutes: "300" gives 300000, while "601" is
  // cut to 600000. Text without a number gives 0, which means no listening at all, but a negative
  // number or one too large to hold gives the ceiling.
  const struct {
    const char* text;
    uint64_t ms;
  } cases[] = {
      {"900", 600000}, {"300", 300000}, {"0", 0},    {"abc", 0}, {"-5", 600000},
      {"600", 600000}, {"601", 600000}, {"1", 1000}, {"", 0},    {"99999999999999999999", 600000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.ms, OtherInstallerHandler::ListenerWaitTimeMs(c.text)) << c.text;
  // Absent from the configuration: five minutes.
  ConfigXml config;
  EXPECT_EQ(300000u, OtherInstallerHandler::ListenerWaitTimeMs(config.getInstallerWaitTime()));
}

TEST(OtherInstallerChannel, LivesInAPrivateFolderOfTheUser) {
  EXPECT_EQ("velmora-installer-0/{FF13E221-4279-40E1-BC6C-325B1A34EB3D}",
            OtherInstallerHandler::ChannelNameForUser(0));
  EXPECT_EQ("velmora-installer-1000/{FF13E221-4279-40E1-BC6C-325B1A34EB3D}",
            OtherInstallerHandler::ChannelNameForUser(1000));
  OtherInstallerHandler handler;
  // Without setChannelName a handler uses the channel of the effective user, so two installers of
  // one user meet without any further setting.
  EXPECT_EQ(OtherInstallerHandler::ChannelNameForUser(geteuid()), handler.channelName());
  EXPECT_EQ(OtherInstallerHandler::kNotStarted, handler.mode());
}

TEST_F(OtherInstallerTest, ActiveMessageTellsProductScreenProgressAndTime) {
  OtherInstallerHandler handler;
  const std::string text = handler.createActiveMessage();
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(text)) << text;
  int count = 0;
  // The query takes every child of activeMsg, so the count also fails when an element is added
  // that the newcomer's side does not expect.
  XMLNodeList children = parser.getNodeListForXQuery("/activeMsg/*", &count);
  ASSERT_EQ(4, count) << text;
  std::vector<std::string> names, values;
  for (int i = 0; i < count; ++i) {
    // The nodes are read one after the other, which keeps the order of the document in both lists;
    // a single map of all nodes would sort them by name.
    for (const auto& entry : parser.getMapOfNode(parser.getNodeAtIndexFromNodeList(children, i))) {
      names.push_back(entry.first);
      values.push_back(entry.second);
    }
  }
  EXPECT_EQ((std::vector<std::string>{"sapCode", "pageName", "progress", "timeElapsed"}), names);
  EXPECT_EQ((std::vector<std::string>{"VLPR", "MAIN_SCREEN", "42", "0"}), values);
}

TEST_F(OtherInstallerTest, PacketsAreHandledByIdAndSide) {
  using H = OtherInstallerHandler;
  // `keep` is what handlePacket returns: false only for ids 4 and 5, which end the conversation,
  // while an unknown id is logged and passed over. The mode decides what a focus request, id 2,
  // does: the listener tells the page and comes to the front, a client only logs it. An active
  // message, id 1, has no further effect outside client mode.
  const struct {
    int32_t mode;
    int32_t id;
    const char* data;
    bool keep;
    std::vector<std::string> logged;  // level 30
    size_t pageMessages;
    int fronts;
  } cases[] = {
      {H::kListener, 1, "VLPR", true, {"Inside handleOtherInstallerActiveMessage"}, 0, 0},
      {H::kNotStarted, 1, "VLPR", true, {"Inside handleOtherInstallerActiveMessage"}, 0, 0},
      {H::kClient, 2, "", true, {"Inside handleFocusMessage"}, 0, 0},
      {H::kListener, 2, "", true, {"Inside handleFocusMessage", "bringApplicationToFront"}, 1, 1},
      {H::kListener, 4, "Pipe is closed on other end or is invalid", false,
       {"Error CB_PktID_Terminate"}, 0, 0},
      {H::kClient, 4, "Error in reading data from the pipe", false, {"Error CB_PktID_Terminate"},
       0, 0},
      {H::kClient, 5, "", false, {"Error CB_PktID_Terminate"}, 0, 0},
      {H::kListener, 7, "x", true, {"Unhandled IPC message: 7"}, 0, 0},
      {H::kClient, 0, "", true, {"Unhandled IPC message: 0"}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " packet " + std::to_string(c.id));
    // The captured lines and the recorded view calls pile up over the rows, so each row notes
    // where it starts and compares only what it added.
    const size_t from = capture_.Lines().size();
    const size_t pagesBefore = ViewMessages("showSameInstallerAlreadyRunningExperience");
    ModeHandler handler(c.mode);
    int fronts = 0;
    handler.bringToFront = [&fronts] { ++fronts; };
    quenta::CBPacket packet;
    packet.packetId = c.id;
    packet.data = c.data;
    EXPECT_EQ(c.keep, handler.handlePacket(packet));
    EXPECT_EQ(c.logged, Logged(30, from));
    EXPECT_EQ(c.pageMessages,
              ViewMessages("showSameInstallerAlreadyRunningExperience") - pagesBefore);
    EXPECT_EQ(c.fronts, fronts);
  }
  // Only a client reports another installer. The rows with an active message are in the other
  // modes, so none of them sends an event.
  EXPECT_TRUE(Events().empty());
}

TEST_F(OtherInstallerTest, NewcomerComparesTheListenersProductByteForByte) {
  std::string listenerMessage;
  {
    OtherInstallerHandler listener;
    // The message comes from the code that really writes it, so this test also fails if the
    // writing and the reading side stop agreeing on its form.
    listenerMessage = listener.createActiveMessage();
  }
  const std::string otherMessage =
      "<activeMsg><sapCode>KVLC</sapCode><pageName>WELCOME_SCREEN</pageName>"
      "<progress>7</progress><timeElapsed>65</timeElapsed></activeMsg>";
  // What the newcomer makes of the listener's message: pageName becomes event.pagename, progress
  // event.count and timeElapsed trn.number. In otherMessage below, 7 and 65 take the places of 42
  // and 0.
  const Params page = {{"event.pagename", "MAIN_SCREEN"}, {"event.count", "42"},
                       {"trn.number", "0"}, {"trn.quantity", "300"}};
  const Params error = {{"event.error_code", "81"}, {"event.error_type", "brenk"}};
  auto with = [](Params params, const Params& more) {
    // insert leaves a key that is already there unchanged, so the two sets must not share keys.
    // `params` is a copy, which lets several rows start from the same `error`.
    params.insert(more.begin(), more.end());
    return params;
  };
  // Text that is not XML is taken as the bare product code: "VLPR" matches but gives no page,
  // count or time. "vlpr" is another product, because the case of the letters is not evened out
  // here.
  const struct {
    std::string text;
    std::string value;
    Params params;
  } cases[] = {
      {listenerMessage, "same-product", page},
      {"VLPR", "same-product", {{"trn.quantity", "300"}}},
      {"KVLC", "different-product",
       with(error, {{"trn.quantity", "300"}, {"event.error_desc", "KVLC"}})},
      {"vlpr", "different-product",
       with(error, {{"trn.quantity", "300"}, {"event.error_desc", "vlpr"}})},
      {otherMessage, "different-product",
       with(error, {{"event.pagename", "WELCOME_SCREEN"}, {"event.count", "7"},
                    {"trn.number", "65"}, {"trn.quantity", "300"}, {"event.error_desc", "KVLC"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each row starts from the same state. Without this the first row would leave TERMINATE_BTX,
    // kNone and its recorded event behind, and the checks on the following rows would read those.
    factory_->ingestWrapper->recorder.clear();
    factory_->viewMediator->recorder.clear();
    workflow_->setCurrentState(WorkflowState::SHOW_MAIN_SCREEN);
    workflow_->setCurrentUIAction(UIAction::kWaitingForUser);
    workflow_->setErrorText("");

    ModeHandler client(OtherInstallerHandler::kClient);
    EXPECT_TRUE(client.handleOtherInstallerActiveMessage(c.text));
    EXPECT_FALSE(client.isReaderActive());
    const auto events = Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ((std::vector<std::string>{"", "Boot Strap", "check", "installer-running", c.value,
                                        MapText(c.params)}),
              events[0].args);
    // For the same product the newcomer ends its workflow quietly. For another one it leaves the
    // workflow state alone and shows one alert, whose text is the letter P and the error code.
    if (c.value == "same-product") {
      EXPECT_EQ(WorkflowState::TERMINATE_BTX, workflow_->currentState());
      EXPECT_EQ(UIAction::kNone, workflow_->currentUIAction());
      EXPECT_EQ("", workflow_->errorText());
    } else {
      EXPECT_EQ(WorkflowState::SHOW_MAIN_SCREEN, workflow_->currentState());
      EXPECT_EQ("BootsrapperLockAcquireFailed", workflow_->errorText());
      EXPECT_EQ("P81", workflow_->alertText());
      EXPECT_EQ(1u, factory_->viewMediator->recorder.count("showErrorAlert"));
    }
  }
  const auto logged = Logged(30);
  // Three of the five rows have another product: "KVLC", "vlpr" and the XML message. The lines are
  // read from the start of the test, so they cover every row.
  EXPECT_EQ(3, std::count(logged.begin(), logged.end(),
                          "Other Installer of different product is running"));
}

TEST_F(OtherInstallerTest, SameProductNewcomersHandOverAndTheListenerListensAgain) {
  OtherInstallerHandler listener;
  // The name has to be set before start, which begins opening the channel on the handler's own
  // threads.
  listener.setChannelName(channel_);
  // Atomic, because the listener's thread raises it while this thread polls it.
  std::atomic<int> fronts{0};
  listener.bringToFront = [&fronts] { ++fronts; };
  ASSERT_TRUE(listener.start(OtherInstallerHandler::kListener));
  EXPECT_EQ(300000u, listener.listenerWaitTimeMs());

  // The second round is the point of the test: it can succeed only if the listener opens its
  // channel again after the first newcomer has gone.
  for (int newcomer = 1; newcomer <= 2; ++newcomer) {
    SCOPED_TRACE("newcomer " + std::to_string(newcomer));
    ASSERT_TRUE(WaitFor([&] { return Listening(); }, 5000));
    const auto run = RunClient("VLPR");
    ASSERT_TRUE(run.exited) << run.output;
    ASSERT_EQ(0, run.status) << run.output;
    const auto lines = ParseProbe(run.output);
    EXPECT_EQ("0", Field(lines, "open"));
    EXPECT_EQ(std::to_string(WorkflowState::TERMINATE_BTX), Field(lines, "state"));
    EXPECT_EQ("0", Field(lines, "uiaction"));
    EXPECT_EQ("", Field(lines, "errortext"));
    ASSERT_EQ(1u, lines.count("sendEvent")) << run.output;
    const auto& event = lines.find("sendEvent")->second;
    // Six arguments, counting the empty first one. Index 4 holds the result of the check and index
    // 5 the parameters as one text.
    ASSERT_EQ(6u, event.size());
    EXPECT_EQ("same-product", event[4]);
    // The listener's screen and progress; it has run for a second or two.
    EXPECT_EQ(0u, event[5].find("event.count=42;event.pagename=MAIN_SCREEN;trn.number="))
        << event[5];
    EXPECT_NE(std::string::npos, event[5].find(";trn.quantity=300")) << event[5];

    // The request to come forward is handled on the listener's thread, perhaps after the probe has
    // ended, so it has to be waited for. The count goes on over both rounds: 1 after the first, 2
    // after the second.
    ASSERT_TRUE(WaitFor([&] { return fronts == newcomer; }, 3000));
    EXPECT_EQ(static_cast<size_t>(newcomer),
              ViewMessages("showSameInstallerAlreadyRunningExperience"));
  }
  // The event is sent by the newcomer, in its own process; the listener reports nothing about
  // being visited.
  EXPECT_TRUE(Events().empty());
  ASSERT_TRUE(WaitFor([&] { return Listening(); }, 5000));
}

TEST_F(OtherInstallerTest, NewcomerOfAnotherProductShowsError81WithTheListenersCode) {
  OtherInstallerHandler listener;
  listener.setChannelName(channel_);
  int fronts = 0;
  listener.bringToFront = [&fronts] { ++fronts; };
  ASSERT_TRUE(listener.start(OtherInstallerHandler::kListener));
  ASSERT_TRUE(WaitFor([&] { return Listening(); }, 5000));

  // The listener runs as VLPR, set in SetUp, so this newcomer differs. The description in its
  // event names the listener's product and not its own, KVLC.
  const auto run = RunClient("KVLC");
  ASSERT_TRUE(run.exited) << run.output;
  ASSERT_EQ(0, run.status) << run.output;
  const auto lines = ParseProbe(run.output);
  EXPECT_EQ("0", Field(lines, "open"));
  EXPECT_EQ("BootsrapperLockAcquireFailed", Field(lines, "errortext"));
  EXPECT_EQ("P81", Field(lines, "alert"));
  ASSERT_EQ(1u, lines.count("showErrorAlert")) << run.output;
  EXPECT_EQ("81", lines.find("showErrorAlert")->second.at(2));
  ASSERT_EQ(1u, lines.count("sendEvent")) << run.output;
  const auto& event = lines.find("sendEvent")->second;
  ASSERT_EQ(6u, event.size());
  EXPECT_EQ("different-product", event[4]);
  EXPECT_EQ(0u, event[5].find("event.count=42;event.error_code=81;event.error_desc=VLPR;"
                              "event.error_type=brenk;event.pagename=MAIN_SCREEN;trn.number="))
      << event[5];

  // Nobody asked the listener to come forward. The channel keeps its packets in order and the
  // listener takes the newcomer for gone only once it has read all it wrote (a peer that never
  // wrote is given five seconds): after that, any request would have been handled.
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto logged = Logged(30);
        return std::count(logged.begin(), logged.end(), "Error CB_PktID_Terminate") > 0;
      },
      20000));
  // Has to stay behind the wait above; checked earlier, it could pass simply because a request was
  // still on its way.
  EXPECT_EQ(0, fronts);
  EXPECT_EQ(0u, ViewMessages("showSameInstallerAlreadyRunningExperience"));
}

TEST_F(OtherInstallerTest, NewcomerWithoutListenerWaitsEightSecondsThenShowsError81) {
  // No listener is started, so nothing creates the folder and the probe uses up its whole waiting
  // time before it reports.
  const auto run = RunClient("VLPR");
  ASSERT_TRUE(run.exited) << run.output;
  ASSERT_EQ(0, run.status) << run.output;

  const auto lines = ParseProbe(run.output);
  EXPECT_EQ("-6", Field(lines, "open"));  // the listener's folder never appeared
  // Measured in the newcomer around its handler, so the start of a process is not counted. It
  // waits its eight seconds once: every try is cut to what is left of them, so a second wait
  // (a deadline set again, or tries that ignore it) would show; how late a loaded machine wakes
  // it is not its behaviour.
  const int64_t waited = std::stoll(Field(lines, "waited"));
  EXPECT_GE(waited, OtherInstallerHandler::kClientOpenTimeoutMs);
  EXPECT_LT(waited, 2 * OtherInstallerHandler::kClientOpenTimeoutMs);
  EXPECT_EQ("BootsrapperLockAcquireFailed", Field(lines, "errortext"));
  EXPECT_EQ("P81", Field(lines, "alert"));
  ASSERT_EQ(1u, lines.count("sendEvent")) << run.output;
  const auto& event = lines.find("sendEvent")->second;
  ASSERT_EQ(6u, event.size());
  // Only the first five arguments are fixed. The sixth names the running installer found on this
  // machine, so it is checked piece by piece below.
  EXPECT_EQ((std::vector<std::string>{"", "Boot Strap", "check", "installer-running",
                                      "no-response"}),
            std::vector<std::string>(event.begin(), event.begin() + 5));
  EXPECT_EQ(0u, event[5].find("event.error_code=81;event.error_desc=commBridgeInitFailed;"
                              "event.error_type=brenk;trn.product="))
      << event[5];
  // The newcomer itself is a running installer.
  EXPECT_NE(std::string::npos, event[5].find("other_installer_probe")) << event[5];
  // The sub error code repeats the result of opening the channel, the same -6 that the probe
  // prints as "open".
  EXPECT_NE(std::string::npos, event[5].find(";trn.quantity=300;vli.sub_error_code=-6"))
      << event[5];
}

TEST_F(OtherInstallerTest, AFolderPlantedByAnotherUserIsRefusedOnBothSides) {
  const auto intruder = velmora_test::TestUser("velmora-intruder");
  if (!intruder) GTEST_SKIP() << "needs root and the intruder test account";
  const std::string folder = "/tmp/" + folder_;
  velmora_test::RunAsUser(*intruder, [&] { ASSERT_EQ(0, mkdir(folder.c_str(), 0700)); });
  struct stat st;
  // An ASSERT inside the lambda leaves only the lambda, so the folder and its owner are checked
  // again here. If the folder were missing or our own, the rest would test an ordinary start.
  ASSERT_EQ(0, lstat(folder.c_str(), &st));
  ASSERT_EQ(intruder->uid, st.st_uid);

  {
    // The newcomer gives up at once instead of waiting for a listener.
    const auto start = Clock::now();
    OtherInstallerHandler client;
    client.setChannelName(channel_);
    client.start(OtherInstallerHandler::kClient);
    ASSERT_TRUE(WaitFor([&] { return !client.isReaderActive(); }, 5000));
    EXPECT_LT(ElapsedMs(start), 2000);
    // -4 means that the channel was refused, which ends the attempt at once. The -6 of a folder
    // that is not there yet is tried again until the eight seconds are over.
    EXPECT_EQ(-4, client.lastOpenResult());
    const auto events = Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("no-response", events[0].args.at(4));
    EXPECT_NE(std::string::npos,
              events[0].args.at(5).find("event.error_desc=commBridgeInitFailed;"));
    EXPECT_NE(std::string::npos, events[0].args.at(5).find(";vli.sub_error_code=-4"));
  }
  {
    // The listener does not listen there, nor try again and again.
    const size_t from = capture_.Lines().size();
    OtherInstallerHandler listener;
    listener.setChannelName(channel_);
    listener.start(OtherInstallerHandler::kListener);
    // It gives up by itself: nothing more can follow.
    ASSERT_TRUE(WaitFor([&] { return !listener.isListenerActive(); }, 5000));
    const std::vector<std::string> refused = {
        "Error initializing OtherInstaller IPC",
        "Not listening for other installers: channel refused (-4)"};
    // The lists must be equal, so a second attempt, which would log its failure again, fails the
    // test.
    EXPECT_EQ(refused, Logged(50, from));
  }
  // The folder's mode 0700 does not hold back a process run by root, so it is the handlers' own
  // refusal that keeps it empty. The owner is read again to show that the folder was not removed
  // and made anew.
  EXPECT_TRUE(velmora_test::FolderEntries(folder).empty());
  ASSERT_EQ(0, lstat(folder.c_str(), &st));
  EXPECT_EQ(intruder->uid, st.st_uid);
}

TEST_F(OtherInstallerTest, ListenerWaitsUntilItsTimeIsUpThenRemovesTheChannel) {
  // Set before start, after which the handler reports it as 2000 ms. The two seconds keep the test
  // short; the default would be five minutes.
  context_->configXml.setValue("installerWaitTime", "2");
  OtherInstallerHandler listener;
  listener.setChannelName(channel_);
  listener.start(OtherInstallerHandler::kListener);
  EXPECT_EQ(2000u, listener.listenerWaitTimeMs());
  ASSERT_TRUE(WaitFor([&] { return Listening(); }, 2000));
  // The handler still exists here, so it is the end of the waiting time that removes the channel,
  // and not the destructor. The folder itself has to go, not just the file in it.
  EXPECT_TRUE(WaitFor([&] { return !velmora_test::Exists("/tmp/" + folder_); }, 4000));

  // "0": nobody listens at all.
  context_->configXml.setValue("installerWaitTime", "0");
  OtherInstallerHandler silent;
  silent.setChannelName(channel_);
  silent.start(OtherInstallerHandler::kListener);
  EXPECT_EQ(0u, silent.listenerWaitTimeMs());
  ASSERT_TRUE(WaitFor([&] { return !silent.isListenerActive(); }, 5000));
  // With no time to listen the folder is not left behind either, so a newcomer finds the same as
  // with no listener at all.
  EXPECT_FALSE(velmora_test::Exists("/tmp/" + folder_));
}

TEST_F(OtherInstallerTest, BothSidesStopPromptlyWhileWaitingForThePeer) {
  {
    // Held by pointer so that the destructor runs at reset(), where it can be timed.
    auto listener = std::make_unique<OtherInstallerHandler>();
    listener->setChannelName(channel_);
    listener->start(OtherInstallerHandler::kListener);
    // The channel's file is made inside the open that waits for a peer.
    ASSERT_TRUE(WaitFor([&] { return Listening(); }, 5000));
    const auto start = Clock::now();
    listener.reset();
    // The listener still had nearly all of its five minutes to wait, so ending within three
    // seconds shows that the wait was broken off.
    EXPECT_LT(ElapsedMs(start), 3000);
    EXPECT_FALSE(velmora_test::Exists("/tmp/" + folder_));
  }
  {
    auto client = std::make_unique<OtherInstallerHandler>();
    client->setChannelName(channel_);
    client->start(OtherInstallerHandler::kClient);
    // It found no listener and waits for one.
    ASSERT_TRUE(WaitFor([&] { return client->lastOpenResult() == -6; }, 5000));
    const auto start = Clock::now();
    client.reset();
    EXPECT_LT(ElapsedMs(start), 2000);
  }
  // Being stopped is not a failure to report.
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(Logged(50).empty());
  const auto waiting = Logged(20);
  // The message is logged when a handler is stopped with its channel still in use; two is the
  // total for the listener and the client together.
  EXPECT_GE(std::count(waiting.begin(), waiting.end(), "Waiting for IPC channel to terminate."), 2);
}

}  // namespace
