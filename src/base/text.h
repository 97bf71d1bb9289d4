// Text helpers shared by every module: UTF-8/UTF-16 conversion for Windows
// calls, duration text for log lines, and hexadecimal encoding.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessary {

// UTF-8 to UTF-16 for a Windows call. A text holding a NUL cannot reach the
// call intact, so it fails with ErrInvalidArgument; invalid UTF-8 becomes
// U+FFFD per bad byte.
Expected<std::u16string> toUtf16(std::string_view s);
// UTF-16 from Windows to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string toUtf8(std::u16string_view s);

// Appends the UTF-8 form of one code point (at most U+10FFFF).
void appendUtf8(std::string& out, char32_t c);

#ifdef _WIN32
Expected<std::wstring> toWide(std::string_view s);
std::string fromWide(std::wstring_view s);
#endif

// 0s, 250ms, 1.5ms, 1s, 1m0s, 2m3.5s, 1h0m0.25s; sub-millisecond values in
// µs or ns; negative values with a leading minus.
std::string formatDuration(std::chrono::nanoseconds d);

// Lower-case hexadecimal, two digits per byte, high half first.
std::string hexLower(std::span<const std::uint8_t> bytes);

}  // namespace tessary
