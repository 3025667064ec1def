// RAILROAD_TSAN: defined when this translation unit is built with
// ThreadSanitizer (g++ says so with __SANITIZE_THREAD__, clang with
// __has_feature), for the code that tunes or quiets it.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define RAILROAD_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RAILROAD_TSAN 1
#endif
#endif

// RAILROAD_ASAN: the same for AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
#define RAILROAD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RAILROAD_ASAN 1
#endif
#endif
