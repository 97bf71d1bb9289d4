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
  // FILE_READ_ATTRIBUTES: its size, and whether it has been deleted.
  HANDLE h = CreateFileW(w->c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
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

std::uint64_t LogFile::size() const {
  LARGE_INTEGER n{};
  if (h_ == kInvalid || !GetFileSizeEx(asHandle(h_), &n) || n.QuadPart < 0) return 0;
  return static_cast<std::uint64_t>(n.QuadPart);
}

bool LogFile::gone() const {
  // A file deleted while open is either delete-pending (its name stays
  // until the last handle closes, and nothing can open it meanwhile) or,
  // with the POSIX semantics newer systems use, already without a name.
  FILE_STANDARD_INFO info{};
  if (h_ == kInvalid || !GetFileInformationByHandleEx(asHandle(h_), FileStandardInfo, &info, sizeof info)) {
    return false;
  }
  return info.DeletePending || info.NumberOfLinks == 0;
}

namespace {

HANDLE openRead(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// An open file handle, closed on every way out.
struct Owned {
  HANDLE h;
  ~Owned() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Reads n bytes at `at` into buf; the count read.
Expected<std::size_t> readAt(HANDLE h, std::uint64_t at, char* buf, std::size_t n, const std::string& path) {
  std::size_t got = 0;
  while (got < n) {
    OVERLAPPED ov{};
    std::uint64_t pos = at + got;
    ov.Offset = static_cast<DWORD>(pos);
    ov.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - got, 1 << 20));
    DWORD done = 0;
    if (!ReadFile(h, buf + got, want, &done, &ov)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return fail(lastError("read", path));
    }
    if (done == 0) break;
    got += done;
  }
  return got;
}

}  // namespace

bool endsWithLineFeed(const std::string& path) {
  auto w = toWide(path);
  if (!w) return false;
  Owned f{openRead(*w)};
  if (f.h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(f.h, &size)) return false;
  if (size.QuadPart == 0) return true;
  char c = 0;
  auto n = readAt(f.h, static_cast<std::uint64_t>(size.QuadPart - 1), &c, 1, path);
  return n && *n == 1 && c == '\n';
}

Expected<std::string> readTail(const std::string& path, std::size_t max) {
  auto w = toWide(path);
  if (!w) return fail(opError("open", path, w.error()));
  Owned f{openRead(*w)};
  if (f.h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(f.h, &size)) return fail(lastError("size", path));
  auto total = static_cast<std::uint64_t>(size.QuadPart);
  std::uint64_t from = total > max ? total - max : 0;
  std::string out(static_cast<std::size_t>(total - from), '\0');
  auto n = readAt(f.h, from, out.data(), out.size(), path);
  if (!n) return fail(n.error());
  out.resize(*n);
  return out;
}

Error writeWholeFile(const std::string& path, std::string_view data) {
  auto w = toWide(path);
  if (!w) return opError("open", path, w.error());
  Owned f{CreateFileW(w->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return lastError("open", path);
  while (!data.empty()) {
    DWORD done = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
    if (!WriteFile(f.h, data.data(), want, &done, nullptr)) return lastError("write", path);
    if (done == 0) return opError("write", path, Error::make("nothing written"));
    data.remove_prefix(done);
  }
  return {};
}

Error removeFile(const std::string& path) {
  auto w = toWide(path);
  if (!w) return opError("remove", path, w.error());
  if (!DeleteFileW(w->c_str())) {
    DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return opError("remove", path, Error::system(e));
  }
  return {};
}

bool pathExists(const std::string& path) {
  auto w = toWide(path);
  return w && GetFileAttributesW(w->c_str()) != INVALID_FILE_ATTRIBUTES;
}

Error LogFile::close() {
  if (h_ == kInvalid) return {};
  HANDLE h = asHandle(h_);
  h_ = kInvalid;
  if (!CloseHandle(h)) return lastError("close", path_);
  return {};
}

bool isPlainFile(std::uint32_t attributes) {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

PruneFolder::~PruneFolder() {
  if (h_ != kInvalid) CloseHandle(asHandle(h_));
}

Expected<PruneFolder> PruneFolder::open(const std::string& dir) {
  std::string path = withoutTrailingSeparators(dir);
  auto w = toWide(path);
  if (!w) return fail(opError("open", path, w.error()));
  auto linked = [&] { return opError("open", path, Error::make("the folder is a link or junction")); };
  // The path's own attributes, not its target's. Wine shows a Unix link to
  // a folder as a reparse point here, though not through a handle opened
  // on it.
  DWORD attrs = GetFileAttributesW(w->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(lastError("open", path));
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return fail(linked());
  // The folder itself (FILE_FLAG_OPEN_REPARSE_POINT: a link put in its
  // place meanwhile is opened as itself, and then refused), held without
  // FILE_SHARE_DELETE so that it cannot be renamed or deleted while held.
  // Listing access, not attributes alone: sharing binds others only
  // against a handle that may read, write or delete.
  HANDLE h = CreateFileW(w->c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
  PruneFolder folder(reinterpret_cast<std::intptr_t>(h), path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return fail(lastError("open", path));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(linked());
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return fail(opError("open", path, Error::make("not a directory")));
  }
  return folder;
}

namespace {

// An open FindFirstFileExW search.
class FindHandle {
 public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  ~FindHandle() {
    if (h_ != INVALID_HANDLE_VALUE) FindClose(h_);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace

std::vector<std::string> PruneFolder::plainFiles() const {
  std::vector<std::string> names;
  if (h_ == kInvalid) return names;
  auto pattern = toWide(joinPath(dir_, "*"));
  if (!pattern) return names;
  // The attributes of each entry are the entry's own: a symbolic link or a
  // junction shows FILE_ATTRIBUTE_REPARSE_POINT, whatever it points to.
  WIN32_FIND_DATAW fd;
  FindHandle find(FindFirstFileExW(pattern->c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0));
  if (find.get() == INVALID_HANDLE_VALUE) return names;
  do {
    if (isPlainFile(fd.dwFileAttributes)) names.push_back(fromWide(fd.cFileName));
  } while (FindNextFileW(find.get(), &fd));
  return names;
}

bool PruneFolder::remove(const std::string& name) const {
  if (h_ == kInvalid) return false;
  auto w = toWide(joinPath(dir_, name));
  // DeleteFileW deletes a symbolic link itself, not its target.
  return w && DeleteFileW(w->c_str());
}

}  // namespace tessary::logs
