/*
 * Turns the workflow and progress records into byte strings for the other process, and back.
 * Numbers are written low byte first at fixed offsets, and the error detail, the one part of
 * variable length, comes last. Each decoder fills a local record, checks it and hands it to the
 * caller only when everything passed; otherwise it gives a reason in why. The encoders append
 * fields in sequence while the decoders read them by literal offset, so a change of layout must be
 * made in both. The state and screen tables serve the name lookups and also decide which numbers a
 * decoder accepts.
 */
#include "WorkflowStateRecord.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "WorkflowTypes.h"

namespace {

// Built once, on the first call, and only read afterwards. A state missing here has no name and is
// also refused by DecodeWorkflowState, so a new state must be added to this table before it can be
// sent.
const std::map<int32_t, const char*>& StateNames() {
  using namespace WorkflowState;
  static const std::map<int32_t, const char*> names = {
      {STATE_NONE, "STATE_NONE"},
      {ACQUIRE_LOCKS, "ACQUIRE_LOCKS"},
      {CHECK_GENERAL_SYSTEM_REQUIREMENTS, "CHECK_GENERAL_SYSTEM_REQUIREMENTS"},
      {CHECK_FOR_PROXY, "CHECK_FOR_PROXY"},
      {CHECK_FOR_NETWORK, "CHECK_FOR_NETWORK"},
      {CHECK_FOR_PLATFORM_COMPATIBILITY, "CHECK_FOR_PLATFORM_COMPATIBILITY"},
      {CHECK_PRODUCT_SYSTEM_REQUIREMENTS, "CHECK_PRODUCT_SYSTEM_REQUIREMENTS"},
      {SHOW_WELCOME_SCREEN, "SHOW_WELCOME_SCREEN"},
      {SHOWING_WELCOME_SCREEN, "SHOWING_WELCOME_SCREEN"},
      {START_SIGNIN_WORKFLOW, "START_SIGNIN_WORKFLOW"},
      {SHOWING_SIGNIN_SCREEN, "SHOWING_SIGNIN_SCREEN"},
      {SHOWING_TYPE3_SIGNIN_SCREEN, "SHOWING_TYPE3_SIGNIN_SCREEN"},
      {SIGNIN_COMPLETE, "SIGNIN_COMPLETE"},
      {SHOW_GDPR_SCREEN, "SHOW_GDPR_SCREEN"},
      {SHOWING_GDPR_SCREEN, "SHOWING_GDPR_SCREEN"},
      {GDPR_SCREEN_SHOWN, "GDPR_SCREEN_SHOWN"},
      {SHOW_MAIN_SCREEN, "SHOW_MAIN_SCREEN"},
      {DOWNLOAD_ZVL_APPLICATION_XML, "DOWNLOAD_ZVL_APPLICATION_XML"},
      {DOWNLOAD_AND_LOAD_BRENK, "DOWNLOAD_AND_LOAD_BRENK"},
      {DOWNLOADING_BRENK, "DOWNLOADING_BRENK"},
      {INSTALL_ZVL, "INSTALL_ZVL"},
      {INSTALLING_ZVL, "INSTALLING_ZVL"},
      {POST_ZVL_INSTALL_ADMIN, "POST_ZVL_INSTALL_ADMIN"},
      {POST_ZVL_INSTALL_PARENT, "POST_ZVL_INSTALL_PARENT"},
      {LAUNCH_ZDS, "LAUNCH_ZDS"},
      {INSTALL_ASYNC_PRODUCT, "INSTALL_ASYNC_PRODUCT"},
      {INSTALLING_ASYNC_PRODUCT, "INSTALLING_ASYNC_PRODUCT"},
      {INSTALL_PRODUCT, "INSTALL_PRODUCT"},
      {INSTALLING_PRODUCT, "INSTALLING_PRODUCT"},
      {POST_PRODUCT_INSTALL, "POST_PRODUCT_INSTALL"},
      {WAITING_TO_LAUNCH_VLD, "WAITING_TO_LAUNCH_VLD"},
      {LAUNCH_VLD, "LAUNCH_VLD"},
      {PRODUCT_INSTALL_ERROR, "PRODUCT_INSTALL_ERROR"},
      {LAUNCH_ALREADY_INSTALLED_PRODUCT, "LAUNCH_ALREADY_INSTALLED_PRODUCT"},
      {FATAL_ERROR_STATE, "FATAL_ERROR_STATE"},
      {TERMINATE_BTX, "TERMINATE_BTX"},
  };
  return names;
}

// The position in the array is the screen number: 0 is NO_SCREEN and 12 is LAUNCH_SCREEN.
// Inserting a name in the middle would shift the numbers of those after it.
const char* const kScreenNames[] = {"NO_SCREEN",
                                    "SPINNER_BEFORE_WELCOME_SCREEN",
                                    "WELCOME_SCREEN",
                                    "SPINNER_BETWEEN_WELCOME_TAVI",
                                    "TAVI_SCREEN",
                                    "SPINNER_BEFORE_TAVI_TYPE3",
                                    "SPINNER_AFTER_TAVI_TYPE3",
                                    "SPINNER_AFTER_TAVI_SCREEN",
                                    "SPINNER_BEFORE_WEBSSO_POLLING_SCREEN",
                                    "SPINNER_AFTER_WEBSSO_POLLING_SCREEN",
                                    "GDPR_SCREEN",
                                    "MAIN_SCREEN",
                                    "LAUNCH_SCREEN"};
constexpr int32_t kScreenCount = static_cast<int32_t>(sizeof kScreenNames / sizeof kScreenNames[0]);

// Shifting, rather than copying memory, keeps the byte order independent of the machine: 240 goes
// out as F0 00 00 00.
void PutU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Does not check bounds: the caller must have made sure that offset + 4 bytes exist. The step
// through unsigned char matters where char is signed, since a byte F0 would otherwise widen to
// FFFFFFF0 and overwrite the higher bytes.
uint32_t GetU32(const std::string& in, size_t offset) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= static_cast<uint32_t>(static_cast<unsigned char>(in[offset + i])) << (8 * i);
  return value;
}

int32_t GetI32(const std::string& in, size_t offset) {
  return static_cast<int32_t>(GetU32(in, offset));
}

// Value is set even when the byte is refused, which does no harm because the decoder passes fields
// of its local record.
bool IsFlag(const std::string& in, size_t offset, bool& value) {
  const auto byte = static_cast<unsigned char>(in[offset]);
  value = byte == 1;
  return byte <= 1;
}

// Copies the whole field, and the caller guarantees the bytes are there. Requiring a zero in the
// last byte means an accepted text ends within its field.
bool ReadText(const std::string& in, size_t offset,
              std::array<char, WorkflowStateRecord::kTextSize>& field) {
  std::memcpy(field.data(), in.data() + offset, field.size());
  return field.back() == '\0';
}

// Accepts 0, 1 and 3 to 8; action 2 is refused.
bool IsUIAction(int32_t action) {
  return action == 0 || (action >= 1 && action <= 8 && action != 2);
}

// 0 none, 1 downloading, 2 wait, 3 continue, 4 cancel, 5 retry, 6 download over.
bool IsStatusKind(int32_t kind) { return kind >= 0 && kind <= 6; }

}  // namespace

// The progress value is left out, so a new percentage alone does not make two records differ. The
// texts are compared as whole arrays, including the bytes after the terminator, which is why
// SetRecordText clears the field first.
bool IsSameWorkflowState(const WorkflowStateRecord& a, const WorkflowStateRecord& b) {
  return a.currentState == b.currentState && a.currentUIAction == b.currentUIAction &&
         a.statusKind == b.statusKind && a.errorCode == b.errorCode &&
         a.isRecoverable == b.isRecoverable && a.alertText == b.alertText &&
         a.errorText == b.errorText && a.quitConfirmed == b.quitConfirmed &&
         a.quitConfirmationShowing == b.quitConfirmationShowing &&
         a.currentScreen == b.currentScreen && a.errorDetail == b.errorDetail &&
         a.zvlUpdateAvailable == b.zvlUpdateAvailable &&
         a.installHelperLaunched == b.installHelperLaunched;
}

// Text that is too long is cut so that the last byte stays zero, as ReadText demands: of 120
// bytes, a 100-byte field keeps the first 99.
void SetRecordText(std::array<char, WorkflowStateRecord::kTextSize>& field,
                   const std::string& text) {
  field.fill('\0');
  std::memcpy(field.data(), text.data(), std::min(text.size(), field.size() - 1));
}

// The length is bounded by the field, so even an array without a zero byte is not read past its
// end.
std::string RecordText(const std::array<char, WorkflowStateRecord::kTextSize>& field) {
  return std::string(field.data(), strnlen(field.data(), field.size()));
}

// Layout: four numbers at 0 to 15, a flag at 16, the texts at 17 and 117, seven reserved bytes at
// 217, four flags at 224 to 227, then progress at 228, screen at 232 and detail length at 236. The
// detail must not exceed kMaxErrorDetail, or the receiver refuses the record.
std::string EncodeWorkflowState(const WorkflowStateRecord& record) {
  std::string out;
  out.reserve(WorkflowStateRecord::kFixedSize + record.errorDetail.size());
  PutU32(out, static_cast<uint32_t>(record.currentState));
  PutU32(out, static_cast<uint32_t>(record.currentUIAction));
  PutU32(out, static_cast<uint32_t>(record.statusKind));
  PutU32(out, static_cast<uint32_t>(record.errorCode));
  out.push_back(record.isRecoverable ? 1 : 0);
  out.append(record.alertText.data(), record.alertText.size());
  out.append(record.errorText.data(), record.errorText.size());
  out.append(7, '\0');
  out.push_back(record.quitConfirmed ? 1 : 0);
  out.push_back(record.quitConfirmationShowing ? 1 : 0);
  out.push_back(record.zvlUpdateAvailable ? 1 : 0);
  out.push_back(record.installHelperLaunched ? 1 : 0);
  // The float travels as its bit pattern, so no precision is lost: 50.0 is 42480000 in hex and
  // goes out as 00 00 48 42.
  uint32_t progressBits = 0;
  static_assert(sizeof progressBits == sizeof record.progressValue, "32-bit float expected");
  std::memcpy(&progressBits, &record.progressValue, sizeof progressBits);
  PutU32(out, progressBits);
  PutU32(out, static_cast<uint32_t>(record.currentScreen));
  PutU32(out, static_cast<uint32_t>(record.errorDetail.size()));
  out += record.errorDetail;
  return out;
}

std::string EncodeProgress(const ProgressRecord& record) {
  std::string out;
  PutU32(out, static_cast<uint32_t>(record.minutesLeftMin));
  PutU32(out, static_cast<uint32_t>(record.minutesLeftMax));
  PutU32(out, static_cast<uint32_t>(record.progressPercent));
  return out;
}

// On false the caller's record is untouched and why holds the first reason found.
bool DecodeWorkflowState(const std::string& bytes, WorkflowStateRecord& record, std::string& why) {
  if (bytes.size() < WorkflowStateRecord::kFixedSize) {
    why = "shorter than a record";
    return false;
  }
  // Safe to read only after the size check above. The total must then match exactly, so both
  // cut-off and surplus bytes are refused: a detail of 5 bytes needs kFixedSize + 5.
  const uint32_t detailLength = GetU32(bytes, 236);
  if (detailLength > WorkflowStateRecord::kMaxErrorDetail ||
      bytes.size() != WorkflowStateRecord::kFixedSize + detailLength) {
    why = "error detail length does not match the record";
    return false;
  }
  WorkflowStateRecord in;
  in.currentState = GetI32(bytes, 0);
  in.currentUIAction = GetI32(bytes, 4);
  in.statusKind = GetI32(bytes, 8);
  in.errorCode = GetI32(bytes, 12);
  in.currentScreen = GetI32(bytes, 232);
  const uint32_t progressBits = GetU32(bytes, 228);
  std::memcpy(&in.progressValue, &progressBits, sizeof progressBits);

  // The conditions also do work: IsFlag and ReadText store their fields in the local record while
  // checking them. The last branch is therefore reached only when every field has been filled. In
  // the progress check, isfinite is needed because NaN would pass both range comparisons.
  if (!IsKnownWorkflowState(in.currentState)) {
    why = "unknown state";
  } else if (!IsUIAction(in.currentUIAction)) {
    why = "unknown UI action";
  } else if (!IsStatusKind(in.statusKind)) {
    why = "unknown status kind";
  } else if (!IsFlag(bytes, 16, in.isRecoverable) || !IsFlag(bytes, 224, in.quitConfirmed) ||
             !IsFlag(bytes, 225, in.quitConfirmationShowing) ||
             !IsFlag(bytes, 226, in.zvlUpdateAvailable) ||
             !IsFlag(bytes, 227, in.installHelperLaunched)) {
    why = "a flag is neither 0 nor 1";
  } else if (!ReadText(bytes, 17, in.alertText) || !ReadText(bytes, 117, in.errorText)) {
    why = "a text does not end in a zero byte";
  } else if (bytes.compare(217, 7, std::string(7, '\0')) != 0) {
    why = "reserved bytes are not zero";
  } else if (!std::isfinite(in.progressValue) || in.progressValue < 0 ||
             in.progressValue > 100) {
    why = "progress out of range";
  } else if (in.currentScreen < 0 || in.currentScreen >= kScreenCount) {
    why = "unknown screen";
  } else {
    in.errorDetail = bytes.substr(WorkflowStateRecord::kFixedSize);
    record = std::move(in);
    return true;
  }
  return false;
}

// The exact size is checked before any offset is read. Percentages 0 and 100 are both accepted, as
// is a time left of zero.
bool DecodeProgress(const std::string& bytes, ProgressRecord& record, std::string& why) {
  if (bytes.size() != ProgressRecord::kSize) {
    why = "not a progress record";
    return false;
  }
  ProgressRecord in;
  in.minutesLeftMin = GetI32(bytes, 0);
  in.minutesLeftMax = GetI32(bytes, 4);
  in.progressPercent = GetI32(bytes, 8);
  if (in.minutesLeftMin < 0 || in.minutesLeftMax < 0) {
    why = "negative time left";
    return false;
  }
  if (in.progressPercent < 0 || in.progressPercent > 100) {
    why = "progress out of range";
    return false;
  }
  record = in;
  return true;
}

bool IsKnownWorkflowState(int32_t state) { return StateNames().count(state) != 0; }

// An unknown state gives an empty string, not null, so the result can go straight into a "%s" log
// format.
const char* WorkflowStateName(int32_t state) {
  const auto found = StateNames().find(state);
  return found == StateNames().end() ? "" : found->second;
}

const char* WorkflowScreenName(int32_t screen) {
  return screen >= 0 && screen < kScreenCount ? kScreenNames[screen] : "";
}
