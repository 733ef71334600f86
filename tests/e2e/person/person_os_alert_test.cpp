// An older system than the product needs, as a person meets it in each locale: the alert says
// so; "Quit installation" ends the run; where the product description offers the older
// release, "Download" hands its address to the browser and the alert stays.
#include "PersonFixture.h"

#include <json/reader.h>

namespace velmora_test {
namespace {

struct OsAlertCase {
  const char* locale;
  bool legacyDownload;
};

std::string PrintCase(const ::testing::TestParamInfo<OsAlertCase>& info) {
  return std::string(info.param.locale) + (info.param.legacyDownload ? "_download" : "_quit");
}

// The road's test name holds what it prints, so it reads the same in every run.
void PrintTo(const OsAlertCase& c, std::ostream* out) {
  *out << c.locale << (c.legacyDownload ? " download" : " quit");
}

class PersonOsAlertTest : public PersonFixture, public ::testing::TestWithParam<OsAlertCase> {
 protected:
  void SetUp() override {
    if (!Prepare()) GTEST_SKIP() << "needs root, the velmora-user account and an X server";
  }

  void AwaitAlert() {
    Await([](const PageState& state) {
      return state.dialog == "incompatibility" || state.dialog == "error";
    }, "the alert \"incompatibility\" or \"error\"");
  }

  // An address from the bundle's translation table for the run's locale.
  std::string Address(const std::string& key) {
    Json::Value table;
    std::string errors;
    std::istringstream text(
        ReadFile(bundle_ + "/Contents/Resources/translations/" + locale_ + ".json"));
    if (!Json::parseFromStream(Json::CharReaderBuilder(), text, &table, &errors)) return "";
    return table[key].asString();
  }
};

TEST_P(PersonOsAlertTest, OlderSystemAlertQuitsOrOffersTheDownload) {
  const OsAlertCase& run = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeBundle({"10.11", run.legacyDownload}));
  ASSERT_NO_FATAL_FAILURE(Start(run.locale));
  ASSERT_NO_FATAL_FAILURE(AwaitAlert());
  const std::string step = run.legacyDownload ? "os-alert-download" : "os-alert";
  Json::Value look = Look(step);
  EXPECT_EQ("alert-primary", look["active"].asString());
  const PageState alert = *State();
  std::printf("[ person ] %s %s: dialog \"%s\" over screen \"%s\"\n", locale_.c_str(), step.c_str(),
              alert.dialog.c_str(), alert.screen.c_str());

  if (run.legacyDownload) {
    const std::string address = Address("vli.url.download.installer");
    ASSERT_EQ(0u, address.rfind("https://", 0)) << "no download address in the table";
    ASSERT_NO_FATAL_FAILURE(Click("#alert-primary"));
    std::string opened;
    for (int waited = 0; waited <= 10000 && opened.empty(); waited += 100) {
      opened = ReadFile(opened_);
      if (opened.empty()) usleep(100 * 1000);
    }
    // The browser gets the address with the installer's origin marks added.
    EXPECT_EQ(0u, opened.rfind(address, 0)) << "opened: \"" << opened << "\", the address: " << address;
    const auto after = State();
    ASSERT_TRUE(after) << driver_.lastError();
    EXPECT_EQ(alert.dialog, after->dialog) << "the alert closed after the download";
    ASSERT_NO_FATAL_FAILURE(AwaitFrames());
    Look(step + "-opened");
  }
  ASSERT_NO_FATAL_FAILURE(
      ClickToQuit(run.legacyDownload ? "#alert-secondary" : "#alert-primary", step + "-quitting"));
  ExpectNoPageErrors();
  ASSERT_NO_FATAL_FAILURE(AwaitEnd(step, 0));
}

INSTANTIATE_TEST_SUITE_P(Cases, PersonOsAlertTest,
                         ::testing::Values(OsAlertCase{"en_US", false}, OsAlertCase{"en_US", true},
                                           OsAlertCase{"de_DE", false}, OsAlertCase{"de_DE", true}),
                         PrintCase);

}  // namespace
}  // namespace velmora_test
