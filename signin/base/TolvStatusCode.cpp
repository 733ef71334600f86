/*
 * Turns the library's numeric status codes into std::error_code values with English texts.
 * make_error_code pairs a code's number with the one category object, and the standard library
 * later calls back into that category's message() when somebody asks the error_code for its text.
 * The lookup runs on the bare integer, so a number that is not in the enum still gets an answer.
 * The text table is separate from the enum in the header: a code added there shows the fallback
 * text until it gets an entry here.
 */
#include "signin/base/TolvStatusCode.h"

#include <map>

namespace zorvo {
namespace tolv {

namespace {

// Returns a pointer to a string literal, which stays valid for the whole run, so the caller
// neither copies nor frees it. The map is built on the first call, and the language makes that
// first construction thread-safe; afterwards it is only read, so concurrent lookups need no lock.
const char* MessageOf(int value) {
  // 324 has no text of its own: the load refusal is told apart by its value alone.
  static const std::map<int, const char*> kMessages = {
      {0, "Success"},
      {1, "Profile Result Pending"},
      {2, "Not Configured"},
      {3, "Already Configured"},
      {4, "Not Implemented"},
      {5, "Invalid Param"},
      {6, "Invalid TOLV Config"},
      {7, "Invalid Notification ID"},
      {8, "Invalid Application ID Error"},
      {9, "Invalid Application Version Error"},
      {11, "Sign In is not available"},
      {12, "This feature is not available"},
      {101, "Invalid URL"},
      {102, "Network Error"},
      {103, "Proxy Authentication Required"},
      {104, "Unauthorised Server Call"},
      {105, "HTTP Request Cancelled"},
      {106, "HTTP Request Timed Out"},
      {107, "HTTP Failure"},
      {108, "HTTP SSL Failure"},
      {109, "HTTP BAD Request"},
      {206, "Failed To Fetch Principal"},
      {211, "Device ID And Principal Mismatch"},
      {214, "Error Fetching Access Token"},
      {218, "Data Not Found : Principal"},
      {219, "Principal Storage Failure"},
      {220, "Error Fetching Access Token : Invalid Device Token"},
      {227, "Access Denied : Get/Save Principal"},
      {229, "Workflow Retrieval Failed"},
      {230, "Failed To Create Request Body"},
      {231, "Error Fetching TAVI Workflow"},
      {232, "Error Fetching Workflow"},
      {233, "Error Fetching KAVIX Jump token"},
      {234, "Parsing Error : Workflow JSON"},
      {235, "Invalid Workflow Type In Response"},
      {236, "Parsing Error"},
      {237, "Storage Parse Error"},
      {238, "Storage Access Denied"},
      {239, "Storage Read Error"},
      {240, "Storage Write Error"},
      {241, "Storage Delete Error"},
      {242, "Storage Data Not Found"},
      {243, "Storage Error : Insufficient memory"},
      {244, "Storage Error : Insufficient size"},
      {245, "Storage Error : Data conversion failure"},
      {246, "Storage Error : Data not found"},
      {250, "Failed to load data from storage to memory"},
      {301, "KAVIX Error : Access Denied"},
      {302, "KAVIX Error : Invalid Client"},
      {303, "KAVIX Error : Invalid Grant"},
      {304, "KAVIX Error : Unauthorized Client"},
      {305, "KAVIX Error : Unsupported Response Type"},
      {306, "KAVIX Error : Invalid Scope"},
      {307, "KAVIX Error : Unsupported Grant Type"},
      {308, "KAVIX Error : Bad Request"},
      {309, "KAVIX Error : TOU has Changed"},
      {310, "KAVIX Error : Failure in Revoking Device Token"},
      {311, "KAVIX Error : Terms of use acceptance is not current"},
      {312, "KAVIX Error : Email Verification Status does not meet required policy"},
      {313, "KAVIX Error : Some issue with the user account requires attention/action"},
      {314, "KAVIX Error : Account is currently disabled"},
      {315, "KAVIX Error : Some issue with the subscription requires attention/action"},
      {316, "KAVIX Error : No current subscription exists for the user"},
      {317, "KAVIX Error : Jump url handling required"},
      {318, "KAVIX Error : Password has recently been changed for the user. Need to sign in again."},
      {319, "KAVIX Error : Email address needs to be updated in the account."},
      {320, "KAVIX Error : Age confirmation is pending for the account. Need to Visit manage account "
            "to fix this"},
      {321, "KAVIX Error : This service is not available for non type1 accounts"},
      {322, "KAVIX Error : Unknown error occured at KAVIX end"},
      {323, "KAVIX Error : This service is not available for type1 accounts"},
      {326, "KAVIX Error : Too many KAVIX Client Request"},
      {401, "Workflow Required"},
      {501, "Internal Error"},
      {502, "Runtime Error"},
      {503, "Generic Failure"},
      {504, "User Aborted"},
  };
  // Uses find rather than operator[], which a const map does not offer and which would insert
  // missing keys. For example, 102 gives "Network Error", while 10, which has no entry, gives
  // "Unhandled Error".
  auto found = kMessages.find(value);
  return found != kMessages.end() ? found->second : "Unhandled Error";
}

}  // namespace

// Defined here rather than in the header, so the class's virtual functions all have their bodies
// in this one file.
TolvStatusCodeCategory::~TolvStatusCodeCategory() = default;

// Streaming an error_code prints this name, a colon and the number, so InvalidParam appears as
// "TolvStatusCode:5".
const char* TolvStatusCodeCategory::name() const noexcept { return "TolvStatusCode"; }

std::string TolvStatusCodeCategory::message(int value) const { return MessageOf(value); }

// Categories compare by address, so two error codes are equal only if both refer to this same
// object. A second instance would make equal numbers compare as different.
const TolvStatusCodeCategory& GetTolvStatusCodeCategory() noexcept {
  static const TolvStatusCodeCategory category;
  return category;
}

// The enum's value is carried over unchanged, so error_code::value() gives back the number that
// callers log.
std::error_code make_error_code(TolvStatusCode code) noexcept {
  return std::error_code(static_cast<int>(code), GetTolvStatusCodeCategory());
}

}  // namespace tolv
}  // namespace zorvo
