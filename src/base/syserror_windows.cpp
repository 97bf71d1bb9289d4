#include <windows.h>

#include <string>

#include "base/error.h"
#include "base/text.h"

namespace tessary {

namespace {

bool messageFor(std::uint32_t code, DWORD lang, std::string& out) {
  wchar_t buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, lang, buf,
                           static_cast<DWORD>(std::size(buf)), nullptr);
  if (n == 0) return false;
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n')) --n;
  out = fromWide(std::wstring_view(buf, n));
  return true;
}

}  // namespace

std::string systemErrorText(std::uint32_t code) {
  std::string text;
  if (messageFor(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text)) return text;
  if (messageFor(code, 0, text)) return text;
  return "winapi error #" + std::to_string(code);
}

}  // namespace tessary
