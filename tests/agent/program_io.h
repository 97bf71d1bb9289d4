// What the small programs the Windows tests launch (test-agent.exe,
// test-viewer.exe of tests/winspool and tray-probe.exe of tests/tray)
// share: UTF-8 text from the system's UTF-16, environment variables, whole
// writes, files that appear only when complete, and the record of how the
// program was started (record.h). Header-only; Windows
// only; the helpers keep no state, so any thread may use them.
#pragma once

#include <windows.h>

#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "agent/record.h"

namespace tessary::testagent {

inline std::string utf8(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// An environment variable's value; empty when it is not set.
inline std::wstring envVar(const wchar_t* name) {
  std::vector<wchar_t> buf(32768);
  DWORD n = GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return {};
  return std::wstring(buf.data(), n);
}

inline bool writeAll(HANDLE h, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr)) return false;
    done += n;
  }
  return true;
}

// Writes under a temporary name and renames, so a reader never sees half
// of the file. Empty on success, else what failed.
inline std::string writeFileAtomically(const std::wstring& path, const std::string& data) {
  std::wstring tmp = path + L".tmp" + std::to_wstring(GetCurrentProcessId());
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "create " + utf8(tmp);
  bool ok = writeAll(h, data);
  CloseHandle(h);
  if (!ok) return "write " + utf8(tmp);
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return "rename to " + utf8(path);
  return {};
}

// The arguments given, this process's working folder and its environment.
inline Record describeSelf(const std::vector<std::wstring>& argv) {
  Record r;
  for (const auto& arg : argv) r.args.push_back(utf8(arg));
  std::vector<wchar_t> cwd(32768);
  DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
  if (n > 0 && n < cwd.size()) r.cwd = utf8(std::wstring_view(cwd.data(), n));
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) r.env.push_back(utf8(p));
  FreeEnvironmentStringsW(block);
  return r;
}

}  // namespace tessary::testagent
