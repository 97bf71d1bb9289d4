#include <windows.h>

#include <algorithm>

#include "base/text.h"
#include "logs/file.h"

namespace tessary::logs {

namespace {

Error opError(std::string_view op, const std::string& path, const Error& cause) {
  std::string context(op);
  context += ' ';
  context += path;
  return Error::wrap(context, cause);
}

Error lastError(std::string_view op, const std::string& path) {
  return opError(op, path, Error::system(GetLastError()));
}

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

PathKind pathKind(const std::string& path) {
  auto w = toWide(path);
  if (!w) return PathKind::missing;
  DWORD attrs = GetFileAttributesW(w->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return PathKind::missing;
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::folder : PathKind::other;
}

Error makeDir(const std::string& path) {
  auto w = toWide(path);
  if (!w) return opError("mkdir", path, w.error());
  if (!CreateDirectoryW(w->c_str(), nullptr)) return lastError("mkdir", path);
  return {};
}

std::string fixRootDirectory(std::string parent) {
  // "\\?\c:" names the device, not its root folder.
  if (parent.size() == 6 && isPathSeparator(parent[0]) && isPathSeparator(parent[1]) && parent[2] == '?' &&
      isPathSeparator(parent[3]) && parent[5] == ':') {
    parent += '\\';
  }
  return parent;
}

Expected<LogFile> LogFile::openAppend(const std::string& path) {
  auto w = toWide(path);
  if (!w) return fail(opError("open", path, w.error()));
  // FILE_APPEND_DATA without FILE_WRITE_DATA: the system puts every write
  // at the current end, even with another process appending to the same
  // file. Sharing delete lets another supervisor prune this file meanwhile.
  HANDLE h = CreateFileW(w->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
  return LogFile(reinterpret_cast<std::intptr_t>(h), path);
}

Expected<std::size_t> LogFile::write(std::string_view data) {
  if (h_ == kInvalid) return fail(opError("write", path_, Error::system(ERROR_INVALID_HANDLE)));
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), MAXDWORD));
  DWORD done = 0;
  if (!WriteFile(asHandle(h_), data.data(), want, &done, nullptr)) return fail(lastError("write", path_));
  return static_cast<std::size_t>(done);
}

Error LogFile::close() {
  if (h_ == kInvalid) return {};
  HANDLE h = asHandle(h_);
  h_ = kInvalid;
  if (!CloseHandle(h)) return lastError("close", path_);
  return {};
}

std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> names;
  auto pattern = toWide(joinPath(dir, "*"));
  if (!pattern) return names;
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileExW(pattern->c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring_view name(fd.cFileName);
    if (name == L"." || name == L"..") continue;
    names.push_back(fromWide(name));
  } while (FindNextFileW(find, &fd));
  FindClose(find);
  return names;
}

bool removeFile(const std::string& path) {
  auto w = toWide(path);
  return w && DeleteFileW(w->c_str());
}

}  // namespace tessary::logs
