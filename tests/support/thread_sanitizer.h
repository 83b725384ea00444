// kThreadSanitizer: whether this test binary runs under ThreadSanitizer, which cannot follow a
// fork of a process that has threads; the fork tests skip themselves there.
#pragma once

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif
