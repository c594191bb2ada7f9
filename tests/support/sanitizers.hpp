// Whether the tests run in the AddressSanitizer build (make sanitize), where
// everything takes a few times longer and memory figures count the
// sanitizer's own, or in the ThreadSanitizer build (make tsan).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_TEST_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define VANTREL_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTREL_TEST_TSAN 1
#endif
#endif

namespace vantrel::testing {

inline constexpr bool kAddressSanitizer =
#ifdef VANTREL_TEST_ASAN
    true;
#else
    false;
#endif

// How many times longer a test that times the program's own work allows.
inline constexpr int kSanitizerSlowdown = kAddressSanitizer ? 4 : 1;

}  // namespace vantrel::testing
