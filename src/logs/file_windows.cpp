#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <vector>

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

// What LocalAlloc gave, freed on every way out.
struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalText = std::unique_ptr<wchar_t, LocalFreer>;

// The current user's SID in its text form; empty when it cannot be had.
std::wstring currentUser() {
  const HANDLE token = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4));  // the process's own
  std::vector<unsigned char> buf(128);
  DWORD need = 0;
  if (!GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &need)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || need <= buf.size()) return {};
    buf.resize(need);
    if (!GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &need)) return {};
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return {};
  LocalText owned(text);
  return std::wstring(text, wcsnlen(text, 256));
}

// A handle closed on every way out.
struct Closer {
  void operator()(void* h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using OwnedHandle = std::unique_ptr<void, Closer>;

// The path the system reaches through a handle, "\\?\" form.
std::wstring finalPath(HANDLE h) {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return {};
    if (n < buf.size()) return std::wstring(buf.data(), n);
    buf.resize(n + 1);
  }
}

// The volume's serial number and the path within the volume that a handle
// reached, as one text; empty when either cannot be read.
std::wstring placeOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return {};
  std::vector<unsigned char> buf(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
  if (!GetFileInformationByHandleEx(h, FileNameInfo, buf.data(), static_cast<DWORD>(buf.size()))) return {};
  const auto* name = reinterpret_cast<const FILE_NAME_INFO*>(buf.data());
  return std::to_wstring(info.dwVolumeSerialNumber) + L":" +
         std::wstring(name->FileName, name->FileNameLength / sizeof(wchar_t));
}

bool sameText(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

std::string folderExposure(const std::string& path) {
  auto w = toWide(withoutTrailingSeparators(path));
  if (!w) return {};
  // The path's own attributes, not its target's.
  DWORD attrs = GetFileAttributesW(w->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return {};
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return "it is a link or junction";
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(w->c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return {};
  }
  std::unique_ptr<void, LocalFreer> ownedSd(sd);
  const std::wstring user = currentUser();
  auto sidText = [](PSID sid) {
    wchar_t* text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text)) return std::wstring();
    LocalText owned(text);
    return std::wstring(text, wcsnlen(text, 256));
  };
  auto trusted = [&](const std::wstring& sid) { return isTrustedFolderSid(fromWide(sid), fromWide(user)); };
  const std::string others = "other users may write to it";
  // Its owner may change its DACL at will.
  if (!trusted(sidText(owner))) return others;
  if (!dacl) return others;  // no DACL: everyone may do anything
  // Entries that let someone else add, change or remove what is inside
  // (on the folder itself, or inherited by what is made in it). Denying
  // entries are not weighed: a warning too many is better than one too few.
  constexpr DWORD kWrites = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                            WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kWrites) == 0) continue;
    if (!trusted(sidText(&allowed->SidStart))) return others;
  }
  return {};
}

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
  // Made the user's, the system's and administrators' alone: a folder
  // outside the profile (D:\Tessary) would otherwise inherit a DACL that
  // lets every local user add, replace or redirect the logs.
  std::wstring user = currentUser();
  if (user.empty()) return opError("mkdir", path, Error::make("the current user's SID cannot be read"));
  auto sddl = toWide(folderDescriptor(fromWide(user)));
  void* sd = nullptr;
  if (!sddl || !ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return lastError("mkdir", path);
  }
  std::unique_ptr<void, LocalFreer> ownedSd(sd);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  if (!CreateDirectoryW(w->c_str(), &sa)) return lastError("mkdir", path);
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

namespace {

// A log is written only into a plain file of the log folder itself: not
// through a symbolic link, junction or other reparse point, nor a file
// with other names (a hard link to a file elsewhere), nor one the system
// reaches at another place than the folder's own (a link the system
// followed on the way that is not the folder's).
Error checkLogFile(HANDLE h, const std::wstring& path, std::string_view folderName = "the logs folder") {
  const Error linked =
      Error::make("the file is a link, or leads outside " + std::string(folderName) + ", so it is not written");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return Error::system(GetLastError());
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return linked;
  if (info.nNumberOfLinks > 1) return linked;
  // The folder as the system reaches it (a logs folder that is itself a
  // link is still written to, and warned about at start), and the file's
  // name in it.
  auto cut = path.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return linked;
  std::wstring dir = path.substr(0, cut);
  if (dir.size() == 2 && dir[1] == L':') dir += L'\\';
  OwnedHandle folder(CreateFileW(dir.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (folder.get() == INVALID_HANDLE_VALUE) return Error::system(GetLastError());
  std::wstring want = finalPath(folder.get());
  std::wstring got = finalPath(h);
  if (want.empty() || got.empty()) {
    // Where the system cannot give a final path (Wine, for paths longer
    // than MAX_PATH), the same question in its parts: the volume and the
    // path within it that the handle reached.
    want = placeOf(folder.get());
    got = placeOf(h);
  }
  if (want.empty() || got.empty()) return Error::make("where the file is cannot be read");
  if (want.back() != L'\\') want += L'\\';
  want += path.substr(cut + 1);
  if (!sameText(want, got)) return linked;
  return {};
}

}  // namespace

Expected<LogFile> LogFile::openAppend(const std::string& path) {
  auto w = toWide(path);
  if (!w) return fail(opError("open", path, w.error()));
  // FILE_APPEND_DATA without FILE_WRITE_DATA: the system puts every write
  // at the current end, even with another process appending to the same
  // file. Sharing delete lets another supervisor prune this file meanwhile.
  // FILE_READ_ATTRIBUTES: its size, and whether it has been deleted.
  // FILE_FLAG_OPEN_REPARSE_POINT: a link put in the log's place is opened
  // as itself, never followed, and then refused below.
  HANDLE h = CreateFileW(w->c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
  LogFile file(reinterpret_cast<std::intptr_t>(h), path);
  if (Error e = checkLogFile(h, *w)) return fail(opError("open", path, e));
  return file;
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
  // As a log: never through a link, and a file that is one is checked
  // before anything of it is cut (a hard link shares its bytes).
  Owned f{CreateFileW(w->c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return lastError("open", path);
  if (Error e = checkLogFile(f.h, *w, "its folder")) return opError("open", path, e);
  if (!SetEndOfFile(f.h)) return lastError("truncate", path);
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
