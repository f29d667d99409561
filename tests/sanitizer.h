// VELORADB_TEST_SANITIZED is defined in builds under AddressSanitizer, whose
// allocator quarantine and shadow memory some tests can neither measure nor
// put under an address-space limit.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VELORADB_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELORADB_TEST_SANITIZED 1
#endif
#endif
