// Which sanitizer a test program is built with, the same for GCC and clang (clang 14 defines no
// __SANITIZE_ADDRESS__): VELMORA_ASAN, VELMORA_TSAN and VELMORA_SANITIZED are 1 or 0.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_ASAN 1
#endif
#endif
#ifndef VELMORA_ASAN
#define VELMORA_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define VELMORA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORA_TSAN 1
#endif
#endif
#ifndef VELMORA_TSAN
#define VELMORA_TSAN 0
#endif

#define VELMORA_SANITIZED (VELMORA_ASAN || VELMORA_TSAN)
