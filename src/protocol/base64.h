// Decoding the base64 text that carries raw print data: the standard
// alphabet, "=" padding required, CR and LF anywhere skipped. A fault is
// "illegal base64 data at input byte N", N counting every input byte
// (skipped line breaks included) and pointing where the common standard
// library implementations point: the offending character, the end of the
// input for a missing padding character, or the start of whatever follows
// the padding.
//
// Threading: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessary::protocol {

// The most bytes `text` can decode to.
constexpr std::size_t base64MaxDecodedSize(std::size_t textSize) { return textSize / 4 * 3; }

// Decodes into out, which has room for base64MaxDecodedSize(text.size())
// bytes; the number of bytes written.
Expected<std::size_t> decodeBase64(std::string_view text, std::uint8_t* out);

// The decoded bytes.
Expected<std::string> decodeBase64(std::string_view text);

}  // namespace tessary::protocol
