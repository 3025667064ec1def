// Clang thread-safety attributes. They compile to nothing elsewhere; the clang
// build with -Wthread-safety checks that every guarded field is touched only
// with its monitor's lock held.
#pragma once

#if defined(__clang__)
#define RR_TSA(x) __attribute__((x))
#else
#define RR_TSA(x)
#endif

#define CAPABILITY(x) RR_TSA(capability(x))
#define SCOPED_CAPABILITY RR_TSA(scoped_lockable)
#define GUARDED_BY(x) RR_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) RR_TSA(pt_guarded_by(x))
#define REQUIRES(...) RR_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) RR_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) RR_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) RR_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) RR_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS RR_TSA(no_thread_safety_analysis)
