#include "platform/peer_windows.h"

#include <tlhelp32.h>

#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/handle_windows.h"
#include "platform/instance.h"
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

Expected<std::string> imageOfProcess(DWORD pid) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return fail(Error::system(::GetLastError()));
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = static_cast<DWORD>(buf.size());
    if (::QueryFullProcessImageNameW(process.get(), 0, buf.data(), &n)) return fromWide(std::wstring_view(buf.data(), n));
    DWORD err = ::GetLastError();
    if (err != ERROR_INSUFFICIENT_BUFFER || buf.size() > 32768) return fail(Error::system(err));
    buf.resize(buf.size() * 2);
  }
}

namespace {

Expected<DWORD> integrityOfProcess(DWORD pid) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return fail(Error::system(::GetLastError()));
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return fail(Error::system(::GetLastError()));
  UniqueHandle token(raw);
  return tokenIntegrity(token.get());
}

// The volume and file index of a file, opened only to read them.
struct FileId {
  DWORD volume = 0, high = 0, low = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};
std::optional<FileId> fileIdOf(const std::wstring& path) {
  UniqueFile f(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!f) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(f.get(), &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

bool sameText(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

std::wstring fileNameOf(const std::wstring& path) {
  auto at = path.find_last_of(L"\\/");
  return at == std::wstring::npos ? path : path.substr(at + 1);
}

}  // namespace

std::string checkProgram(DWORD pid, const ProgramCheck& check) {
  std::string want = check.image;
  if (want.empty()) {
    auto own = exePath();
    if (!own) return "this program's path is unknown: " + own.error().text();
    want = *own;
  }
  auto theirs = imageOfProcess(pid);
  if (!theirs) return "its program cannot be read: " + theirs.error().text();
  auto a = toWide(*theirs);
  auto b = toWide(want);
  if (!a || !b) return "runs " + *theirs;
  bool same = sameText(*a, *b);
  if (!same) {
    auto ida = fileIdOf(*a);
    auto idb = fileIdOf(*b);
    same = ida && idb && *ida == *idb;
  }
  if (!same && !check.alsoNamed.empty()) {
    auto name = toWide(check.alsoNamed);
    same = name && sameText(fileNameOf(*a), *name);
  }
  if (!same) return "runs " + *theirs;
  // The current process's token, as its pseudo-handle.
  auto mine = tokenIntegrity(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)));
  auto level = integrityOfProcess(pid);
  if (!mine || !level) return "its integrity level cannot be read";
  if (*level < *mine) return "runs at a lower integrity level than this program";
  return {};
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
