// Whether the test is built under AddressSanitizer (gcc and clang say it apart).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TONEBEACON_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TONEBEACON_TEST_UNDER_ASAN 1
#endif
#endif
