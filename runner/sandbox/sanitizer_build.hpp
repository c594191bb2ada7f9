// Whether this is the tests' AddressSanitizer build, whose runtime the
// confined runner has to make room for.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_RUNNER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_RUNNER_ASAN 1
#endif
#endif
