// The properties the fuzz targets check, as plain functions so that the
// inputs the fuzzer found interesting can be replayed by an ordinary test.
// A violated property prints what failed and aborts.
//
// Threading: each check runs on the calling thread (the session check
// starts and joins its own helper threads).
#pragma once

#include <string_view>

namespace tessary::fuzz {

// One line: decoding, re-encoding, and the print-style params path.
void checkLineDecode(std::string_view line);

// The bytes the peer sends to a session whose side has two calls waiting.
void checkSessionRead(std::string_view input);

}  // namespace tessary::fuzz
