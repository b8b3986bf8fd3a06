// VORL_ASAN is defined in a build with the address sanitizer, whose
// allocator and reserved address space some tests cannot run beside.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VORL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORL_ASAN 1
#endif
#endif
