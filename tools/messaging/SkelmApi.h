#pragma once

// The messaging library's C interface: the record that crosses it and its entry points. Shared
// by the library and the code that loads it, so both agree on every byte of the record.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One suite message. Every text is a zero-terminated UTF-8 string. On a send the record belongs
// to the caller and lives only for the call; on a delivery it lives only for the callback.
typedef struct SkelmMessage {
  const char* name;
  const char* data;
  const char* target;  // the endpoint a send goes to; not set on a delivery
  const char* extra;   // "" on a send; not set on a delivery
  uint8_t flag;        // 0 on a send
} SkelmMessage;

// (level, module, class tag, two context texts, printf format, arguments): the caller's logger.
typedef int64_t (*SkelmLogCallback)(uint64_t level, const char* module, const char* tag,
                                    const char* text1, const char* text2, const char* format, ...);
typedef void (*SkelmReceiveCallback)(SkelmMessage* message);

// 0 when registered; anything else refuses.
typedef int (*SkelmInitializeFn)(SkelmLogCallback log, const char* client,
                                 SkelmReceiveCallback receive);
typedef void (*SkelmCloseFn)(void);
typedef void (*SkelmSendFn)(const SkelmMessage* message);
// Test builds only: queues a message for delivery as if the hub had sent it; 0 when queued.
typedef int (*SkelmTestInjectFn)(const SkelmMessage* message);

#define SKELM_INITIALIZE_NAME "initializeSkelm"
#define SKELM_CLOSE_NAME "closeSkelm"
#define SKELM_SEND_NAME "sendMessage"
#define SKELM_TEST_INJECT_NAME "skelmTestInjectMessage"

#ifdef __cplusplus
}
#endif
