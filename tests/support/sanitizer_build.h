// DLT_ADDRESS_SANITIZER is defined when this program is built with AddressSanitizer: gcc says
// so with a macro, clang with a feature test.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define DLT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DLT_ADDRESS_SANITIZER 1
#endif
#endif
