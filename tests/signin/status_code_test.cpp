/*
 * Checks how sign-in status codes behave as std::error_code values: their message, truth value,
 * category and comparison. The tests build codes from plain integers through one helper, so
 * numbers with no message of their own can be tried too.
 */
#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "signin/base/TolvStatusCode.h"

namespace {

using zorvo::tolv::TolvStatusCode;

// The cast lets a test pass a number without needing a named enumerator for it.
std::error_code Code(int value) {
  return zorvo::tolv::make_error_code(static_cast<TolvStatusCode>(value));
}

TEST(StatusCodeTest, MessagesAndTruth) {
  struct Case {
    int value;
    const char* message;
  };
  // -1, 13 and 324 share the text of 247 but keep their own values.
  const Case cases[] = {
      {0, "Success"},
      {247, "Unhandled Error"},
      {-1, "Unhandled Error"},
      {13, "Unhandled Error"},
      {324, "Unhandled Error"},
      {326, "KAVIX Error : Too many KAVIX Client Request"},
      {504, "User Aborted"},
  };
  for (const Case& c : cases) {
    std::error_code code = Code(c.value);
    EXPECT_EQ(code.message(), c.message) << c.value;
    EXPECT_EQ(static_cast<bool>(code), c.value != 0) << c.value;
    EXPECT_STREQ(code.category().name(), "TolvStatusCode") << c.value;
  }
}

TEST(StatusCodeTest, CodesCompareByValueInOneCategory) {
  for (int value : {0, 13, 247, 503}) {
    EXPECT_EQ(Code(value), Code(value));
    EXPECT_EQ(&Code(value).category(), &zorvo::tolv::GetTolvStatusCodeCategory());
    // Equality takes in the category as well as the number, so even 0 differs from the system's 0.
    EXPECT_NE(Code(value), std::error_code(value, std::system_category())) << value;
    EXPECT_NE(Code(value), std::error_condition(value, std::generic_category())) << value;
  }
  EXPECT_NE(Code(1), Code(2));
  // Compiles only while the enum is registered as an error code enum and its make_error_code can
  // be found by argument-dependent lookup.
  std::error_code implicit = TolvStatusCode::WorkflowRequired;
  EXPECT_EQ(implicit.value(), 401);
}

}  // namespace
