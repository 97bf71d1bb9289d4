#include "platform/desktop.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "base/text.h"

namespace tessary::platform {

Error Open(std::string_view target) {
  auto file = toWide(target);
  if (!file) return file.error();
  // The shell may hand the work to COM extensions, which need COM on the
  // calling thread; a thread that already has it keeps its own.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", file->c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  DWORD code = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (r > 32) return {};
  return Error::system(code != 0 ? code : static_cast<DWORD>(r));
}

bool Confirm(std::string_view title, std::string_view text) {
  auto caption = toWide(title);
  auto message = toWide(text);
  if (!caption || !message) return false;
  return MessageBoxW(nullptr, message->c_str(), caption->c_str(), MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND) == IDYES;
}

}  // namespace tessary::platform
