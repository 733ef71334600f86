#pragma once

// The install engine's C interface: the records it exchanges with the installer and the entry
// points it exports. Shared by the engine and by the code that loads it, so both agree on every
// byte of every record.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Event kinds of the progress record.
enum {
  BRENK_EVENT_DOWNLOAD_STARTED = 1,
  BRENK_EVENT_DOWNLOAD_ENDED = 2,
  BRENK_EVENT_DOWNLOAD_FAILED = 3,
  BRENK_EVENT_PROGRESS = 4,
  BRENK_EVENT_INSTALL_STARTED = 5,
  // Sent while the engine waits on something that only a cancel ends; the installer handles it
  // as progress, but a pending cancel is answered to it (never to a BRENK_EVENT_PROGRESS).
  BRENK_EVENT_HEARTBEAT = 6
};

// Answers of the progress callback.
enum {
  BRENK_ANSWER_NO_RECORD = -1,
  BRENK_ANSWER_GO_ON = 0,
  BRENK_ANSWER_WAIT = 2,
  BRENK_ANSWER_CONTINUE = 3,
  BRENK_ANSWER_CANCEL = 4,
  BRENK_ANSWER_RETRY = 5
};

// Results of the start functions; every other value is an installer error code.
enum {
  BRENK_RESULT_INSTALLED = 0,
  BRENK_RESULT_NO_UPDATE = 6,
  BRENK_RESULT_PROXY_AUTHENTICATION = 212,
  BRENK_RESULT_CANCELLED = 215
};

// Filled by the engine, handed to the callback. The callback may point the two proxy fields at
// zero-terminated texts of its own before it answers BRENK_ANSWER_RETRY to error 212; they must
// stay valid until the engine's next callback.
// Every record carries the download's summary (its own percent, its rate, the click time), and a
// failed download's record the sub-code detail too, a text the engine owns until its next
// callback.
typedef struct BrenkProgressRecord {
  float progressPercent;         // 0 to 100 of the engine's whole workflow
  int32_t eventKind;             // BRENK_EVENT_*
  float downloadPercent;         // 0 to 100 of the download alone
  float downloadRate;            // bytes per second over the download so far
  int32_t buttonClickTime;       // seconds since the epoch: when the install was asked for
  uint8_t reserved1[8];
  int32_t errorCode;             // 0: none
  uint8_t recoverable;           // 1: retry and quit offered, 0: quit only
  uint8_t reserved2[7];
  const char* proxyUserName;     // out
  const char* proxyPassword;     // out
  const char* subCodeDetail;     // null or zero-terminated: what the failure's sub-code means
  uint8_t reserved3[8];
  int32_t subErrorCode;
  uint8_t reserved4[4];
} BrenkProgressRecord;

typedef int32_t (*BrenkProgressCallback)(BrenkProgressRecord* record);

typedef struct BrenkStartRecord {
  int32_t installMode;           // 0 normal, 1 ESD, 5 OEM-ESD
  uint8_t reserved1[4];
  BrenkProgressCallback callback;
  const char* applicationXml;
  const char* proxyUserName;
  const char* proxyPassword;
} BrenkStartRecord;

typedef struct BrenkLibraryRefOpaque* BrenkLibraryRef;

// Runs the whole workflow and returns when it has ended; `context` points at an 8-byte value
// that starts at zero. brenk_startWorkflowWithData also takes a "<data>" XML text whose
// optional "sourcePath" element names the folder that holds the packages.
typedef int32_t (*BrenkStartWorkflowFn)(const BrenkStartRecord* start, int64_t* context);
typedef int32_t (*BrenkStartWorkflowWithDataFn)(const BrenkStartRecord* start,
                                                const char* dataXml, int64_t* context);
// The status XML of the last workflow run in this process (null when none ran); released with
// brenk_freeString, which also clears the pointer.
typedef void (*BrenkGetInstallStatusFn)(char** statusXml);
typedef void (*BrenkFreeStringFn)(char** text);
// `folder` is the suite's Utilities folder, where the engine keeps its record of installed
// packages. The text handed out by brenk_getInstalledPackagesInfo belongs to the reference
// until brenk_freeLibraryRef.
typedef int32_t (*BrenkCreateLibraryRefFn)(BrenkLibraryRef* ref, const char* folder);
typedef int32_t (*BrenkGetInstalledPackagesInfoFn)(BrenkLibraryRef ref, const char** xml);
typedef int32_t (*BrenkFreeLibraryRefFn)(BrenkLibraryRef ref);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(float) == 4, "float32 expected");
static_assert(offsetof(BrenkProgressRecord, progressPercent) == 0, "progress record layout");
static_assert(offsetof(BrenkProgressRecord, eventKind) == 4, "progress record layout");
static_assert(offsetof(BrenkProgressRecord, downloadPercent) == 8, "progress record layout");
static_assert(offsetof(BrenkProgressRecord, downloadRate) == 12, "progress record layout");
static_assert(offsetof(BrenkProgressRecord, buttonClickTime) == 16, "progress record layout");
static_assert(offsetof(BrenkProgressRecord, errorCode) == 28, "progress record layout");
static_assert(offsetof(BrenkProgressRecord, recoverable) == 32, "progress record layout");
static_assert(offsetof(BrenkProgressRecord, proxyUserName) == 40, "progress record layout");
static_assert(offsetof(BrenkProgressRecord, proxyPassword) == 48, "progress record layout");
static_assert(offsetof(BrenkProgressRecord, subCodeDetail) == 56, "progress record layout");
static_assert(offsetof(BrenkProgressRecord, subErrorCode) == 72, "progress record layout");
static_assert(sizeof(BrenkProgressRecord) == 80, "progress record layout");
static_assert(offsetof(BrenkStartRecord, installMode) == 0, "start record layout");
static_assert(offsetof(BrenkStartRecord, callback) == 8, "start record layout");
static_assert(offsetof(BrenkStartRecord, applicationXml) == 16, "start record layout");
static_assert(offsetof(BrenkStartRecord, proxyUserName) == 24, "start record layout");
static_assert(offsetof(BrenkStartRecord, proxyPassword) == 32, "start record layout");
static_assert(sizeof(BrenkStartRecord) == 40, "start record layout");
#endif
