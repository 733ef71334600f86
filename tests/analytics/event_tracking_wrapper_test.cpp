// The installer's event-tracking wrapper: the order the milestones keep, the download failure's
// sub-code and cancellation, parameters a caller gives, once-only events.
#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "WrapperFixture.h"

namespace analytics_test {
namespace {

using Codes = std::vector<std::string>;

TEST_F(WrapperTest, MilestonesKeepTheirOrder) {
  const EngineProgressRecord progress{25.0f, 0.0f, 0, "", 0};
  const struct {
    const char* name;
    std::function<void(QTRWrapperImpl&)> calls;
    Codes expected;
  } cases[] = {
      {"nothing before a download start",
       [&](QTRWrapperImpl& q) {
         // The end, retry and failure events all depend on an earlier download start, and the
         // install end and failure on an install start. With neither sent, all five calls leave no
         // event.
         q.sendBootstrapDownloadEndEvent(progress);
         q.sendBootstrapDownloadRetryEvent("E");
         q.sendBootstrapDownloadFatalErrorEvent("E", "", false, progress);
         q.sendBootstrapInstallEndEvent();
         q.sendBootstrapInstallFatalErrorEvent("E");
       },
       {}},
      {"retry only before the install start",
       [&](QTRWrapperImpl& q) {
         q.sendBootstrapDownloadStartEvent();
         q.sendBootstrapDownloadRetryEvent("E");
         q.sendBootstrapDownloadEndEvent(progress);
         q.sendBootstrapInstallStartEvent();
         // This retry comes after the install start and is dropped, so the expected list holds one
         // retry although two were asked for.
         q.sendBootstrapDownloadRetryEvent("E");
         q.sendBootstrapInstallEndEvent();
       },
       {"ZVLC_BOOTSTRAP_DL_START", "ZVLC_BOOTSTRAP_DL_RETRY", "ZVLC_BOOTSTRAP_DL_END",
        "ZVLC_BOOTSTRAP_INSTALL_START", "ZVLC_BOOTSTRAP_INSTALL_END"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qtr_.reset();
    const size_t before = TrackedEvents().size();
    c.calls(Qtr());
    Codes codes = TrackedCodes();
    codes.erase(codes.begin(), codes.begin() + before);
    EXPECT_EQ(codes, c.expected);
  }
  const auto events = TrackedEvents();
  // The last case ends with the download end, the install start and the install end, so the
  // download end is the third from the back.
  const TrackedEvent& end = events[events.size() - 3];
  EXPECT_EQ(end.param("ZVLC_DL_Complete_BefCancel"), "25");
  EXPECT_EQ(end.param("QUENTA_DownloadRate"), "0");
}

// The engine's download summary as the two download events carry it: the percent and the rate
// (bytes per second, sent in bits) cut to integers, the click time and the sub-code detail.
TEST_F(WrapperTest, DownloadEventsCarryTheEnginesSummary) {
  const double notANumber = std::numeric_limits<double>::quiet_NaN();
  // The percent is cut, not rounded: 99.9 gives 99. The rate is multiplied by 8 before it is cut,
  // so 1250000.75 bytes give 10000006 bits; cutting first would give 10000000. A value that is not
  // a number becomes 0, and a rate too large for a signed 64-bit integer becomes the largest one,
  // since converting such a float directly is undefined in C++.
  const struct {
    const char* name;
    EngineProgressRecord summary;
    const char* percent;
    const char* rate;
    const char* clickTime;
    const char* detail;
  } cases[] = {
      {"measured", {99.9f, 1250000.75f, 1767225600, "", 0}, "99", "10000006", "1767225600", ""},
      {"failed", {37.5f, 512.0f, 1767225601, "P:-210,PS:0,G:-50", 201}, "37", "4096",
       "1767225601", "P:-210,PS:0,G:-50"},
      {"nothing measured", {0.0f, 0.0f, 0, "", 0}, "0", "0", "0", ""},
      {"not a number", {static_cast<float>(notANumber), static_cast<float>(notANumber), 5, "", 0},
       "0", "0", "5", ""},
      {"beyond any integer", {100.0f, std::numeric_limits<float>::max(), 5, "", 0}, "100",
       "9223372036854775807", "5", ""},
  };
  // One start is enough for all the cases: neither a download end nor a failure closes the
  // download for the events after it.
  Qtr().sendBootstrapDownloadStartEvent();
  for (const auto& c : cases) {
    Qtr().sendBootstrapDownloadEndEvent(c.summary);
    Qtr().sendBootstrapDownloadFatalErrorEvent("BRENK_STATUS_DOWNLOAD_ERROR", "", false, c.summary);
  }
  const auto events = TrackedEvents();
  // One start event and two events for each of the five cases make 11.
  ASSERT_EQ(events.size(), 1 + 2 * (sizeof cases / sizeof cases[0]));
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(cases[i].name);
    // Behind the start event at index 0, case i has its end event at 1 + 2i and its failure event
    // at 2 + 2i; for i = 2 these are 5 and 6. Both must carry the same summary.
    for (const TrackedEvent& event : {events[1 + 2 * i], events[2 + 2 * i]}) {
      SCOPED_TRACE(event.code);
      EXPECT_EQ(event.param("ZVLC_DL_Complete_BefCancel"), cases[i].percent);
      EXPECT_EQ(event.param("QUENTA_DownloadRate"), cases[i].rate);
      EXPECT_EQ(event.param("ZVLC_Install_Upgrade_BtnClickTime"), cases[i].clickTime);
      EXPECT_EQ(event.param("Error_Subcode_Download_Detail"), cases[i].detail);
    }
  }
}

TEST_F(WrapperTest, DownloadFailureSubCodeRules) {
  // A sub-code that is empty or names success says nothing about the failure, so the parameter is
  // left out altogether rather than sent empty. The error code is sent in each case.
  const struct {
    const char* subCode;
    const char* expected;  // null: absent
  } cases[] = {{"BRENK_STATUS_SUCCESS", nullptr},
               {"", nullptr},
               {"BRENK_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE",
                "BRENK_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE"}};
  Qtr().sendBootstrapDownloadStartEvent();
  for (const auto& c : cases)
    Qtr().sendBootstrapDownloadFatalErrorEvent("BRENK_STATUS_DOWNLOAD_ERROR", c.subCode, false, {});
  const auto events = TrackedEvents();
  ASSERT_EQ(events.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    // Index 0 is the download start, without which the failures would not be sent.
    const TrackedEvent& event = events[i + 1];
    EXPECT_EQ(event.code, "ZVLC_BOOTSTRAP_DL_FATAL_ERROR");
    // param() gives "<absent>" for a parameter the event lacks, which keeps a missing one apart
    // from an empty one.
    EXPECT_EQ(event.param("Error_SubCode"), cases[i].expected ? cases[i].expected : "<absent>");
    EXPECT_EQ(event.param("Error_Code"), "BRENK_STATUS_DOWNLOAD_ERROR");
    EXPECT_EQ(event.param("ZVLC_TypeCancel"), "FALSE");
    EXPECT_EQ(event.param("ZVLC_ELEVATION_ACTION"), "PRE_ELEVATION");
  }
}

TEST_F(WrapperTest, CancelledDownloadIsUploadedBeforeTheCallReturns) {
  // Queued events wait behind a slow first upload; the cancellation does not queue.
  ASSERT_TRUE(standIn_.Script(R"({"routes": [{"path": "/hsmessaging/rest", "replies": [
      {"status": 200, "delayMs": 2000}, {"status": 200}]}]})"));
  // This queued event takes the slow first reply and keeps the worker busy for two seconds. A
  // cancellation that went through the same queue would not be there yet when the records are
  // read.
  Qtr().sendBootstrapDownloadStartEvent();
  Qtr().sendBootstrapDownloadFatalErrorEvent("BRENK_STATUS_DOWNLOAD_CANCELED", "", true,
                                             {10.0f, 0.0f, 0, "", 215});
  // The records are read straight after the call. Whether the start event is among them depends on
  // timing, so the cancellation is looked up by its code and not by its position.
  const auto now = TrackedEvents(false);
  const auto cancel = std::find_if(now.begin(), now.end(), [](const TrackedEvent& event) {
    return event.code == "ZVLC_BOOTSTRAP_DL_FATAL_ERROR";
  });
  ASSERT_NE(cancel, now.end());
  EXPECT_EQ(cancel->param("ZVLC_TypeCancel"), "TRUE");
  EXPECT_EQ(cancel->param("ZVLC_DL_Complete_BefCancel"), "10");
}

TEST_F(WrapperTest, CallerParameterReplacesACommonOneAndMovesToTheEnd) {
  state_->change([](InstallerFacts& f) { f.profile.countryCode = "IT"; });
  Qtr().installMode = "Update";
  // OS is also one of the common parameters, so the caller's value replaces it; z is new and is
  // simply added.
  Qtr().sendServiceEventWithParams("btx-compatibility-check-pass", {{"OS", "linux"}, {"z", "1"}});
  const auto events = TrackedEvents();
  ASSERT_EQ(events.size(), 1u);
  const TrackedEvent& event = events[0];
  EXPECT_EQ(event.code, "ZVLC_SERVICE");
  std::vector<std::string> names;
  for (const auto& entry : event.params) names.push_back(entry.first);
  const std::vector<std::string> head(names.begin(), names.begin() + 5);
  EXPECT_EQ(head, (std::vector<std::string>{"Product_ID", "ZVLC_Install_Mode", "ZVLC_BTX_Version",
                                            "OSBit", "ZVLC_OSBitness"}));
  const auto os = std::find(names.begin(), names.end(), "OS");
  const auto lang = std::find(names.begin(), names.end(), "OS_Lang");
  ASSERT_NE(os, names.end());
  // Both iterators point into names, so comparing them compares positions: OS now stands behind
  // OS_Lang, no longer among the common parameters at the front.
  EXPECT_LT(lang, os);
  EXPECT_EQ(event.param("OS"), "linux");
  EXPECT_EQ(event.param("eventType"), "btx-compatibility-check-pass");
  EXPECT_EQ(event.param("ZVLC_Install_Mode"), "Update");
  EXPECT_EQ(event.param("countryCode"), "IT");
  EXPECT_EQ(event.param("source"), "YRT");
  // The country is kept once latched.
  EXPECT_EQ(Qtr().countryCode(), "IT");
}

TEST_F(WrapperTest, OnceOnlyEventsAndTheConsentPair) {
  // This sends the load start, so the sendCarouselLoad(true) after it has nothing left to send and
  // returns false. The load end has not been sent yet, so sendCarouselLoad(false) sends it and
  // returns true.
  Qtr().sendCarouselLoadEvent(1);
  EXPECT_FALSE(Qtr().sendCarouselLoad(true));
  EXPECT_TRUE(Qtr().sendCarouselLoad(false));
  Qtr().sendProxyModeEvent();
  Qtr().sendProxyModeEvent();
  // One call gives two events with the same eventType: the service event first, then the consent
  // event under its own code.
  Qtr().sendPiiNoticeEvent({{"locale", "en_US"}}, false);
  const auto events = TrackedEvents();
  std::vector<std::string> kinds;
  for (const auto& event : events) kinds.push_back(event.code + "/" + event.param("eventType"));
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "ZVLC_SERVICE/btx-carousel-load-start", "ZVLC_SERVICE/btx-carousel-load-end",
                       "ZVLC_SERVICE/btx-proxy-mode", "ZVLC_SERVICE/btx-pii-notice-continue",
                       "DATA_COLLECTION_CONSENT_ACCEPTED /btx-pii-notice-continue"}));
  EXPECT_EQ(events.back().param("locale"), "en_US");
}

TEST_F(WrapperTest, QuitEventCarriesTheWorkflowsMoment) {
  // The quit event reads these facts from the installer's state, since sendQuitEvent takes no
  // arguments. No error code is set here, so that parameter is left out, while the sub-error text
  // is sent all the same.
  state_->change([](InstallerFacts& f) {
    f.screen = 11;
    f.screenName = "MAIN_SCREEN";
    f.stateName = "INSTALL_ZVL";
    f.minutesLeftMin = 2;
    f.minutesLeftMax = 4;
    f.progressPercent = 30;
    f.subErrorText = "sub";
  });
  Qtr().sendQuitEvent();
  const auto events = TrackedEvents();
  ASSERT_EQ(events.size(), 1u);
  const TrackedEvent& event = events[0];
  EXPECT_EQ(event.param("eventType"), "btx-quit-clicked");
  EXPECT_EQ(event.param("minutes-left-min"), "2");
  EXPECT_EQ(event.param("minutes-left-max"), "4");
  EXPECT_EQ(event.param("progress-while-quit"), "30");
  EXPECT_FALSE(event.has("error-code-while-quit"));
  EXPECT_EQ(event.param("sub-error-code-while-quit"), "sub");
  EXPECT_EQ(event.param("screen-while-quit"), "MAIN_SCREEN");
  EXPECT_EQ(event.param("current-workflow-state"), "INSTALL_ZVL");
}

// Without service addresses in the settings the wrappers send nothing: the built-in hosts are
// placeholders, and a run must neither look them up nor wait for them at exit.
TEST_F(WrapperTest, NothingIsSentWithoutServiceAddresses) {
  {
    // The addresses are missing only inside this block. The wrappers are built within it, so they
    // meet the settings without addresses from the start.
    velmora_test::ScopedSettings unconfigured([](platform::Settings& settings) {
      settings.services.erase("eventTracking");
      settings.services.erase("analyticsIngest");
    });
    // The flag belongs to the class and not to one wrapper, so a value left by an earlier test is
    // cleared first.
    QTRWrapperImpl::proxyModeEventSent = false;
    QTRWrapperImpl qtr(Source());
    IngestWrapperImpl ingest(Source());
    ingest.init(false);
    qtr.sendBootstrapDownloadStartEvent();
    qtr.sendQuitEvent();
    ingest.sendEvent("", "install", "start", "download", "", {});
    ingest.sendErrorEvent("", "install", "download", 207, "download", "failed", 0, {});
    // No upload worker was started for either service.
    EXPECT_FALSE(AnalyticsFramework::QTRManager::getInstance()->processor);
    EXPECT_FALSE(AnalyticsFramework::IngestManager::getInstance()->processor);
  }
  EXPECT_TRUE(standIn_.RecordsOf("/hsmessaging/rest").empty());
  EXPECT_TRUE(standIn_.RecordsOf("/ingest/").empty());
  // The same calls with the addresses reach the stand-in.
  Qtr().sendBootstrapDownloadStartEvent();
  EXPECT_EQ(TrackedCodes(), Codes{"ZVLC_BOOTSTRAP_DL_START"});
}

TEST(StatusNames, InstallAndDownloadEngineTables) {
  // The size catches an entry lost or added, and the lookups catch a shifted number: at() throws
  // for a missing key, which fails the test. Code 215 is also the one the cancelled download's
  // summary carries.
  EXPECT_EQ(BrenkStatusNames().size(), 55u);
  EXPECT_EQ(BrenkStatusNames().at(62), "BRENK_STATUS_DATABASE_INIT_ERROR");
  EXPECT_EQ(BrenkStatusNames().at(215), "BRENK_STATUS_DOWNLOAD_CANCELED");
  EXPECT_EQ(BrenkStatusNames().at(89), "BRENK_STATUS_ZVL_FAILED_TO_QUIT");
  EXPECT_EQ(DownloadStatusNames().at(-100), "ERROR_RENAME_FAILED");
  EXPECT_EQ(DownloadStatusNames().at(0), "ERROR_NONE");
}

}  // namespace
}  // namespace analytics_test
