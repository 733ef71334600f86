#pragma once

#include <cstdint>

// Workflow state values: (ordinal << 8) | flags. The values travel between the two processes
// and into analytics, so they never change.
namespace WorkflowState {

constexpr int32_t kParentOnly = 1;  // the elevated child does nothing in the state
constexpr int32_t kAdminOnly = 2;   // only a root process runs it
constexpr int32_t kWaiting = 4;     // no handler: an event ends the state

constexpr int32_t STATE_NONE = 0x0000;
constexpr int32_t ACQUIRE_LOCKS = 0x0101;
constexpr int32_t CHECK_GENERAL_SYSTEM_REQUIREMENTS = 0x0201;
constexpr int32_t CHECK_FOR_PROXY = 0x0301;
constexpr int32_t CHECK_FOR_NETWORK = 0x0401;
constexpr int32_t CHECK_FOR_PLATFORM_COMPATIBILITY = 0x0501;
constexpr int32_t CHECK_PRODUCT_SYSTEM_REQUIREMENTS = 0x0601;
constexpr int32_t SHOW_WELCOME_SCREEN = 0x0701;
constexpr int32_t SHOWING_WELCOME_SCREEN = 0x0805;
constexpr int32_t START_SIGNIN_WORKFLOW = 0x0901;
constexpr int32_t SHOWING_SIGNIN_SCREEN = 0x0A05;
constexpr int32_t SHOWING_TYPE3_SIGNIN_SCREEN = 0x0B05;
constexpr int32_t SIGNIN_COMPLETE = 0x0C01;
constexpr int32_t SHOW_GDPR_SCREEN = 0x0D01;
constexpr int32_t SHOWING_GDPR_SCREEN = 0x0E05;
constexpr int32_t GDPR_SCREEN_SHOWN = 0x0F01;
constexpr int32_t SHOW_MAIN_SCREEN = 0x1201;
constexpr int32_t DOWNLOAD_ZVL_APPLICATION_XML = 0x1302;
constexpr int32_t DOWNLOAD_AND_LOAD_BRENK = 0x1402;
constexpr int32_t DOWNLOADING_BRENK = 0x1506;
constexpr int32_t INSTALL_ZVL = 0x1602;
constexpr int32_t INSTALLING_ZVL = 0x1706;
constexpr int32_t POST_ZVL_INSTALL_ADMIN = 0x1802;
constexpr int32_t POST_ZVL_INSTALL_PARENT = 0x1901;
constexpr int32_t LAUNCH_ZDS = 0x1A01;
constexpr int32_t INSTALL_ASYNC_PRODUCT = 0x1B01;
constexpr int32_t INSTALLING_ASYNC_PRODUCT = 0x1C05;
constexpr int32_t INSTALL_PRODUCT = 0x1D01;
constexpr int32_t INSTALLING_PRODUCT = 0x1E05;
constexpr int32_t POST_PRODUCT_INSTALL = 0x1F01;
constexpr int32_t WAITING_TO_LAUNCH_VLD = 0x2004;
constexpr int32_t LAUNCH_VLD = 0x2101;
constexpr int32_t PRODUCT_INSTALL_ERROR = 0x2205;
constexpr int32_t LAUNCH_ALREADY_INSTALLED_PRODUCT = 0x2301;
constexpr int32_t FATAL_ERROR_STATE = 0x2400;
constexpr int32_t TERMINATE_BTX = 0x2500;

}  // namespace WorkflowState

// The screen the page shows.
namespace WorkflowScreen {
constexpr int32_t NO_SCREEN = 0;
constexpr int32_t SPINNER_BEFORE_WELCOME_SCREEN = 1;
constexpr int32_t WELCOME_SCREEN = 2;
constexpr int32_t SPINNER_BETWEEN_WELCOME_TAVI = 3;
constexpr int32_t TAVI_SCREEN = 4;
constexpr int32_t SPINNER_BEFORE_TAVI_TYPE3 = 5;
constexpr int32_t SPINNER_AFTER_TAVI_TYPE3 = 6;
constexpr int32_t SPINNER_AFTER_TAVI_SCREEN = 7;
constexpr int32_t SPINNER_BEFORE_WEBSSO_POLLING_SCREEN = 8;
constexpr int32_t SPINNER_AFTER_WEBSSO_POLLING_SCREEN = 9;
constexpr int32_t GDPR_SCREEN = 10;
constexpr int32_t MAIN_SCREEN = 11;
constexpr int32_t LAUNCH_SCREEN = 12;
}  // namespace WorkflowScreen

// The user's pending action.
namespace UIAction {
constexpr int32_t kNone = 0;
constexpr int32_t kProxyCredentialsEntered = 1;
constexpr int32_t kRetry = 3;
constexpr int32_t kCancel = 4;
constexpr int32_t kQuitWithLogCollection = 5;
constexpr int32_t kQuit = 6;
constexpr int32_t kContinue = 7;
constexpr int32_t kWaitingForUser = 8;
}  // namespace UIAction

// The answer held for the install engine's progress callback.
namespace StatusKind {
constexpr int32_t kNone = 0;
constexpr int32_t kDownloading = 1;
constexpr int32_t kWait = 2;
constexpr int32_t kContinue = 3;
constexpr int32_t kCancel = 4;
constexpr int32_t kRetry = 5;
constexpr int32_t kDownloadOver = 6;
}  // namespace StatusKind

// The letter in front of an alert's code text.
enum ErrorOriginLetter : int32_t {
  kOriginNone = 0,
  kOriginWorkflow = 1,       // "P"
  kOriginProduct = 2,        // "C"
  kOriginRequirements = 3,   // "K"
};
