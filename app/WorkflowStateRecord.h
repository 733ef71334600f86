#pragma once

#include <array>
#include <cstdint>
#include <string>

// The workflow's state as the two processes exchange it (gateway packet 6) and the page's
// progress estimate (packet 8). Both travel Base64-encoded in a fixed little-endian layout
// that is written and read field by field.
struct WorkflowStateRecord {
  static constexpr size_t kTextSize = 100;
  static constexpr size_t kFixedSize = 240;
  // Longest error detail a received record may carry.
  static constexpr uint32_t kMaxErrorDetail = 64 * 1024;

  int32_t currentState = 0;
  int32_t currentUIAction = 0;
  int32_t statusKind = 0;
  int32_t errorCode = 0;
  bool isRecoverable = true;
  std::array<char, kTextSize> alertText{};  // zero-padded, always ends in a zero byte
  std::array<char, kTextSize> errorText{};
  std::string errorDetail;
  bool quitConfirmed = false;
  bool quitConfirmationShowing = false;
  bool zvlUpdateAvailable = true;
  bool installHelperLaunched = true;
  float progressValue = 0;
  int32_t currentScreen = 0;
};

struct ProgressRecord {
  static constexpr size_t kSize = 12;
  int32_t minutesLeftMin = 0;
  int32_t minutesLeftMax = 0;
  int32_t progressPercent = 0;

  bool operator==(const ProgressRecord& other) const {
    return minutesLeftMin == other.minutesLeftMin && minutesLeftMax == other.minutesLeftMax &&
           progressPercent == other.progressPercent;
  }
  bool operator!=(const ProgressRecord& other) const { return !(*this == other); }
};

// Every field but progressValue.
bool IsSameWorkflowState(const WorkflowStateRecord& a, const WorkflowStateRecord& b);

// Zero-fills the field and copies at most its size less one bytes of the text.
void SetRecordText(std::array<char, WorkflowStateRecord::kTextSize>& field,
                   const std::string& text);
std::string RecordText(const std::array<char, WorkflowStateRecord::kTextSize>& field);

// The wire bytes, 240 + length of errorDetail.
std::string EncodeWorkflowState(const WorkflowStateRecord& record);
std::string EncodeProgress(const ProgressRecord& record);

// A received record is taken only when every field holds a value this installer can have
// written: a known state, a defined UI action and status kind, flags of 0 or 1, texts that end
// in a zero byte, a screen id, a finite progress of 0 to 100 and an error detail whose length
// matches the bytes received. On refusal `why` says which field failed.
bool DecodeWorkflowState(const std::string& bytes, WorkflowStateRecord& record, std::string& why);
bool DecodeProgress(const std::string& bytes, ProgressRecord& record, std::string& why);

// Whether the value is one of the workflow's states.
bool IsKnownWorkflowState(int32_t state);
// The state's name; empty for a value without one.
const char* WorkflowStateName(int32_t state);
const char* WorkflowScreenName(int32_t screen);
