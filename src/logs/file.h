// The few file-system calls the daily logs need, with one implementation
// per platform (file_posix.cpp, file_windows.cpp). Paths are UTF-8.
//
// A LogFile is owned by one Daily and used under its lock; the free
// functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessary::logs {

#ifdef _WIN32
inline constexpr char kPreferredSeparator = '\\';
inline bool isPathSeparator(char c) { return c == '\\' || c == '/'; }
#else
inline constexpr char kPreferredSeparator = '/';
inline bool isPathSeparator(char c) { return c == '/'; }
#endif

// dir and name with one separator between them.
std::string joinPath(std::string_view dir, std::string_view name);

// Creates `path` and any missing parents, owner-only (0700 where the system
// has permission bits; on Windows with folderDescriptor). A path that
// already is a folder is fine, and is left as it is.
Error makeDirs(const std::string& path);

// The descriptor of a folder the program makes for its data and logs:
// "D:P(A;OICI;FA;;;" + sid + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", a
// protected DACL (nothing inherited from the folder above, which may let
// every local user in) allowing the user, the system account and the
// Administrators group alone, inherited by all that is made inside.
std::string folderDescriptor(std::string_view sid);

// Whether a SID may hold write access to the data or logs folder without a
// warning: the user's own, the system account, Administrators,
// TrustedInstaller, and CREATOR OWNER and OWNER RIGHTS (which stand for
// whoever made an entry, or the owner, who is checked on their own).
bool isTrustedFolderSid(std::string_view sid, std::string_view user);

// Why an existing folder is not the user's own ground, in words: "it is a
// link or junction" (what it leads to can be changed by whoever made it),
// or "other users may write to it" (its owner is another, or it lets
// someone other than the user, the system and administrators add, change
// or delete what is in it). Empty when neither holds, or when the folder
// does not exist (the program then makes it, with folderDescriptor).
std::string folderExposure(const std::string& path);

// An open log file: write-only, every write at the end of the file. Closes
// on destruction; move-only.
class LogFile {
 public:
  LogFile() = default;
  ~LogFile() { (void)close(); }
  LogFile(LogFile&& o) noexcept : h_(o.h_), path_(std::move(o.path_)) { o.h_ = kInvalid; }
  LogFile& operator=(LogFile&& o) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens `path` for appending, creating it owner-only (0600) when missing.
  // On Windows other handles, also from other processes, may read, append
  // to and delete the same file meanwhile. Never through a link: a path
  // that is a symbolic link, a junction or a hard link, or that the system
  // reaches outside its folder, is refused with "open PATH: the file is a
  // link, or leads outside the logs folder, so it is not written".
  static Expected<LogFile> openAppend(const std::string& path);

  explicit operator bool() const { return h_ != kInvalid; }
  // One system write call; the count may fall short of the input.
  Expected<std::size_t> write(std::string_view data);
  // The file's size now; 0 when it cannot be told.
  std::uint64_t size() const;
  // Whether the file has been deleted while open (its folder removed, a
  // cleaner that deletes open files): what is written to it is lost once
  // it is closed. False when it cannot be told.
  bool gone() const;
  // Closes the file if open; the error of closing, if any.
  Error close();

 private:
  static constexpr std::intptr_t kInvalid = -1;  // also INVALID_HANDLE_VALUE
  LogFile(std::intptr_t h, std::string path) : h_(h), path_(std::move(path)) {}
  std::intptr_t h_ = kInvalid;
  std::string path_;
};

// Whether the file's last byte is a line feed; also true for an empty or
// missing file (nothing to end), false when it cannot be read.
bool endsWithLineFeed(const std::string& path);

// The last `max` bytes of the file (all of it when shorter); an error when
// it cannot be read.
Expected<std::string> readTail(const std::string& path, std::size_t max);

// Replaces the file's contents with `data`, creating it owner-only when
// missing.
Error writeWholeFile(const std::string& path, std::string_view data);

// Deletes a file; a missing one is no error.
Error removeFile(const std::string& path);

// Whether something exists at the path.
bool pathExists(const std::string& path);

// A log folder held open while old logs are deleted from it. Opening
// refuses a folder that is itself a symbolic link, junction or other
// reparse point: it leads somewhere else, and nothing is ever deleted
// through it. While open the folder stays the one that was checked: on
// POSIX every call is made relative to the open folder, and on Windows the
// folder is held without delete sharing, so it cannot be renamed or deleted
// (and so not replaced by a link) until it is let go. Folders above it are
// taken as they are. Move-only; used by one thread at a time.
class PruneFolder {
 public:
  PruneFolder(PruneFolder&& o) noexcept;
  PruneFolder& operator=(PruneFolder&& o) noexcept;
  PruneFolder(const PruneFolder&) = delete;
  PruneFolder& operator=(const PruneFolder&) = delete;
  ~PruneFolder();

  static Expected<PruneFolder> open(const std::string& dir);

  // The names of the plain files in the folder, judged without following
  // links: no folders, symbolic links, junctions or other reparse points
  // (nor devices, pipes or sockets). Empty when the folder cannot be read.
  std::vector<std::string> plainFiles() const;
  // Deletes one file of the folder by name; a link in its place would go
  // itself, never what it points to. The result tells whether it went.
  bool remove(const std::string& name) const;

 private:
  static constexpr std::intptr_t kInvalid = -1;  // also INVALID_HANDLE_VALUE
  PruneFolder(std::intptr_t h, std::string dir) : h_(h), dir_(std::move(dir)) {}
  std::intptr_t h_ = kInvalid;
  std::string dir_;
};

#ifdef _WIN32
// Whether a folder entry with these attributes (as FindFirstFileExW gives
// them, of the entry itself) is a plain file: not a folder, not a reparse
// point (symbolic link, junction, mount point, cloud placeholder, …), not a
// device.
bool isPlainFile(std::uint32_t attributes);
#endif

// path without separators at its end, except where the separator is all
// there is of a root ("/", "C:\"): a trailing separator would make the
// system look through a link at the end of the path instead of at it.
std::string withoutTrailingSeparators(std::string path);

// --- primitives behind makeDirs, one per platform ---
enum class PathKind { missing, folder, other };
PathKind pathKind(const std::string& path);
Error makeDir(const std::string& path);
// The parent of a path cut at a separator, fixed up where the system
// needs it ("\\?\c:" → "\\?\c:\").
std::string fixRootDirectory(std::string parent);

}  // namespace tessary::logs
