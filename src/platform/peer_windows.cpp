#include "platform/peer_windows.h"

#include <tlhelp32.h>

#include <string>

#include "platform/handle_windows.h"
#include "platform/security_windows.h"

namespace tessary::platform {

Expected<ProcessOwner> ownerOfProcess(DWORD pid) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return fail(Error::wrap("open process " + std::to_string(pid), Error::system(::GetLastError())));
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) {
    return fail(Error::wrap("token of process " + std::to_string(pid), Error::system(::GetLastError())));
  }
  UniqueHandle token(raw);
  auto sid = tokenUserSID(token.get());
  if (!sid) return fail(Error::wrap("user of process " + std::to_string(pid), sid.error()));
  // The session from the token too: it needs only TOKEN_QUERY, where
  // ProcessIdToSessionId needs PROCESS_QUERY_INFORMATION, which a process
  // run with less does not get on an elevated one.
  ProcessOwner owner{std::move(*sid), 0};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenSessionId, &owner.session, sizeof owner.session, &size)) {
    return fail(Error::wrap("session of process " + std::to_string(pid), Error::system(::GetLastError())));
  }
  return owner;
}

bool isOwnPeer(DWORD pid) {
  auto mine = ownerOfProcess(::GetCurrentProcessId());
  auto theirs = ownerOfProcess(pid);
  return mine && theirs && *mine == *theirs;
}

Expected<std::vector<DWORD>> findPeerProcesses(const wchar_t* imageName) {
  UniqueFile snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return fail(failedCall(::GetLastError()));
  std::vector<DWORD> found;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == ::GetCurrentProcessId()) continue;
    if (::CompareStringOrdinal(e.szExeFile, -1, imageName, -1, TRUE) != CSTR_EQUAL) continue;
    if (isOwnPeer(e.th32ProcessID)) found.push_back(e.th32ProcessID);
  }
  return found;
}

std::vector<PeerWindow> findPeerWindows(const wchar_t* className) {
  std::vector<PeerWindow> found;
  HWND after = nullptr;
  // Windows of the class come and go meanwhile; a window that has gone
  // gives no process and is passed over.
  while ((after = ::FindWindowExW(nullptr, after, className, nullptr)) != nullptr) {
    DWORD pid = 0;
    if (::GetWindowThreadProcessId(after, &pid) == 0) continue;
    if (isOwnPeer(pid)) found.push_back({after, pid});
  }
  return found;
}

}  // namespace tessary::platform
