#include <gtest/gtest.h>

#include "ChildCommandLine.h"
#include "StringUtils.h"

namespace {

const std::string kGuid = "0F1E2D3C-4B5A-4697-8877-665544332211";
const std::string kChannel = kGuid + "/" + kGuid;

TEST(ChildCommandLineTest, MadeNamesAndArgumentsPassTheChecks) {
  std::string a, b;
  ASSERT_TRUE(StringUtils::CreateGUIDString(a));
  ASSERT_TRUE(StringUtils::CreateGUIDString(b));
  const std::string channel = a + "/" + b;
  EXPECT_TRUE(childline::IsChannelName(channel));
  const std::string test = "qa run 1";
  EXPECT_TRUE(childline::CheckChildArguments(childline::BuildChildArguments(channel, "en_US", nullptr),
                                             nullptr));
  const auto withTest = childline::BuildChildArguments(channel, "de-DE", &test);
  ASSERT_EQ(withTest.size(), 3u);
  EXPECT_EQ(withTest[2], "--test=qa run 1");
  EXPECT_TRUE(childline::CheckChildArguments(withTest, nullptr));
}

TEST(ChildCommandLineTest, RefusesEveryOtherShape) {
  const std::string lower = "0f1e2d3c-4b5a-4697-8877-665544332211";
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--pipename=" + kChannel},
      {"--pipename=" + kGuid, "--locale=en_US"},                     // no folder
      {"--pipename=" + kGuid + "/" + lower, "--locale=en_US"},       // lower case
      {"--pipename=" + kGuid + "/../" + kGuid, "--locale=en_US"},
      {"--pipename=/tmp/" + kGuid, "--locale=en_US"},
      {"--locale=en_US", "--pipename=" + kChannel},                  // order
      {"--pipename=" + kChannel, "--locale="},
      {"--pipename=" + kChannel, "--locale=en_US;rm"},
      {"--pipename=" + kChannel, "--locale=" + std::string(17, 'a')},
      {"--pipename=" + kChannel, "--locale=en_US", "--test=a\nb"},
      {"--pipename=" + kChannel, "--locale=en_US", "--test=" + std::string(257, 'x')},
      {"--pipename=" + kChannel, "--locale=en_US", "--mode=blessHelper"},
      {"--pipename=" + kChannel, "--locale=en_US", "--test=1", "--test=2"},
  };
  for (const auto& arguments : bad) {
    std::string problem;
    EXPECT_FALSE(childline::CheckChildArguments(arguments, &problem))
        << (arguments.empty() ? std::string("(none)") : arguments[0]);
    EXPECT_FALSE(problem.empty());
  }
}

TEST(ChildCommandLineTest, LimitsAreInclusive) {
  EXPECT_TRUE(childline::IsLocaleValue(std::string(16, 'a')));
  EXPECT_TRUE(childline::IsTestValue(std::string(256, '~')));
  EXPECT_TRUE(childline::IsTestValue(""));
}

}  // namespace
