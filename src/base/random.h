// The system's cryptographically secure random source. If the system cannot
// deliver, the process stops with the system's message: a token or pipe
// name must never be built from bytes that are not random.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tessary {

void randomBytes(std::span<std::uint8_t> out);
// n random bytes as 2n lower-case hexadecimal digits.
std::string randomHex(std::size_t n);

}  // namespace tessary
