// Off Windows there is no system message table for Win32 codes.
#include <string>

#include "base/error.h"

namespace tessary {

std::string systemErrorText(std::uint32_t code) { return "winapi error #" + std::to_string(code); }

}  // namespace tessary
