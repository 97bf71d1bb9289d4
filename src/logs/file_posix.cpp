/*
 * Implements the file layer with POSIX descriptors and turns errno into Error values that name the
 * operation and the path. A LogFile goes from openAppend, which checks what was opened before
 * handing it over, through writes to a close that may be repeated. The helpers that read or
 * replace a whole file open a descriptor of their own and hold it in Fd. PruneFolder keeps the
 * folder itself open, and both listing and deleting start from that descriptor rather than from
 * the path.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "logs/file.h"

namespace tessary::logs {

namespace {

// The error number comes in as an argument, so the string building here cannot change it. With
// "open" and "/logs/a" the context reads "open /logs/a".
Error errnoError(std::string_view op, const std::string& path, int e) {
  std::string context(op);
  context += ' ';
  context += path;
  return Error::wrap(context, Error::make(std::generic_category().message(e)));
}

}  // namespace

// stat follows links, so a link to a folder counts as a folder and makeDirs accepts it. Any
// failure of stat reads as missing; the mkdir that makeDirs then tries reports the reason.
PathKind pathKind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathKind::missing;
  return S_ISDIR(st.st_mode) ? PathKind::folder : PathKind::other;
}

Error makeDir(const std::string& path) {
  // The umask can only take bits away from 0700, so group and others get no access whatever it is.
  if (::mkdir(path.c_str(), 0700) != 0) return errnoError("mkdir", path, errno);
  return {};
}

std::string fixRootDirectory(std::string parent) { return parent; }

std::string folderExposure(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, but only without a trailing separator: "logs/" would be
  // resolved to the folder behind it.
  if (::lstat(withoutTrailingSeparators(path).c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return "it is a link or junction";
  // Its owner may change its permissions at will.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "other users may write to it";
  // One of the two bits is enough: 0775 has the group's write bit and is reported, 0755 has
  // neither.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "other users may write to it";
  return {};
}

Expected<LogFile> LogFile::openAppend(const std::string& path) {
  int fd;
  do {
    // O_APPEND moves to the current end as part of each write, so two processes appending to one
    // file do not overwrite each other. The mode counts only when the file is created; an existing
    // one keeps its own. O_CLOEXEC keeps the descriptor out of programs started later.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  const Error linked = Error::wrap(
      "open " + path, Error::make("the file is a link, or leads outside the logs folder, so it is not written"));
  // A symbolic link in the log's place fails with ELOOP, never followed.
  if (fd < 0 && errno == ELOOP) return fail(linked);
  if (fd < 0) return fail(errnoError("open", path, errno));
  // Owned before the checks below, so that their early returns close the descriptor.
  LogFile file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errnoError("open", path, errno));
  // A hard link: the same file has a name elsewhere.
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return fail(linked);
  return file;
}

Expected<std::size_t> LogFile::write(std::string_view data) {
  if (h_ == kInvalid) return fail(errnoError("write", path_, EBADF));
  ssize_t n;
  do {
    // EINTR means that nothing was written yet, so repeating the call duplicates nothing. A short
    // count is returned as it is; Daily::write counts the rest as lost.
    n = ::write(static_cast<int>(h_), data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(errnoError("write", path_, errno));
  return static_cast<std::size_t>(n);
}

std::uint64_t LogFile::size() const {
  struct stat st {};
  if (h_ == kInvalid || ::fstat(static_cast<int>(h_), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool LogFile::gone() const {
  struct stat st {};
  if (h_ == kInvalid || ::fstat(static_cast<int>(h_), &st) != 0) return false;
  // The link count drops to 0 when the last name is removed, while the open descriptor keeps the
  // file alive. A renamed file still has a name and is not gone.
  return st.st_nlink == 0;
}

namespace {

// An open descriptor, closed on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Leaves errno as open set it when the result is negative; both callers read it right after.
int openRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

bool endsWithLineFeed(const std::string& path) {
  Fd f{openRead(path)};
  // A missing file has no unfinished line. After any other failure the answer is false, which
  // makes Daily start its next note with a line feed rather than risk joining it to a cut line.
  if (f.fd < 0) return errno == ENOENT;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return false;
  if (st.st_size == 0) return true;
  char c = 0;
  return ::pread(f.fd, &c, 1, st.st_size - 1) == 1 && c == '\n';
}

Expected<std::string> readTail(const std::string& path, std::size_t max) {
  Fd f{openRead(path)};
  if (f.fd < 0) return fail(errnoError("open", path, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(errnoError("stat", path, errno));
  auto size = static_cast<std::size_t>(st.st_size);
  // With 10 bytes and a max of 4, reading starts at 6; with 3 bytes it starts at 0 and takes all
  // of them.
  std::size_t from = size > max ? size - max : 0;
  std::string out(size - from, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(f.fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("read", path, errno));
    // The file became shorter after fstat; the resize below then drops the part that was never
    // filled.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

Error writeWholeFile(const std::string& path, std::string_view data) {
  int fd;
  do {
    // O_TRUNC here would empty the file during the open, before its link count is known.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  const Error linked =
      Error::wrap("open " + path, Error::make("the file is a link, or leads outside its folder, so it is not written"));
  if (fd < 0 && errno == ELOOP) return linked;
  if (fd < 0) return errnoError("open", path, errno);
  Fd f{fd};
  // A hard link shares its bytes with a name elsewhere: checked before
  // anything of it is cut.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errnoError("open", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return linked;
  // The descriptor's position is still 0, so the new data starts at the beginning. The old
  // contents are gone from here on, also when a later write fails.
  if (::ftruncate(fd, 0) != 0) return errnoError("truncate", path, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("write", path, errno);
    // After a short write only the remainder is tried again: if 6 of 10 bytes were taken, the next
    // call gets the last 4.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError("remove", path, errno);
  return {};
}

bool pathExists(const std::string& path) {
  struct stat st {};
  // lstat makes a link count as existing even when its target is missing.
  return ::lstat(path.c_str(), &st) == 0;
}

Error LogFile::close() {
  if (h_ == kInvalid) return {};
  int fd = static_cast<int>(h_);
  // Cleared before the call, so a second close, such as the destructor's, does nothing instead of
  // closing a number the system may have given to another file.
  h_ = kInvalid;
  // Not retried on EINTR: the descriptor is gone either way on Linux.
  if (::close(fd) != 0) return errnoError("close", path_, errno);
  return {};
}

PruneFolder::~PruneFolder() {
  if (h_ != kInvalid) ::close(static_cast<int>(h_));
}

Expected<PruneFolder> PruneFolder::open(const std::string& dir) {
  std::string path = withoutTrailingSeparators(dir);
  // O_NOFOLLOW: a link at the end of the path fails (ELOOP) instead of
  // being followed.
  int fd;
  do {
    // O_DIRECTORY makes anything but a folder fail at the open, so no type check has to follow.
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errnoError("open", path, errno));
  return PruneFolder(fd, path);
}

std::vector<std::string> PruneFolder::plainFiles() const {
  std::vector<std::string> names;
  if (h_ == kInvalid) return names;
  const int dirFd = static_cast<int>(h_);
  // A descriptor of its own for the listing, which fdopendir takes over:
  // a duplicate would share the folder's read position.
  int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return names;
  DIR* d = ::fdopendir(listFd);
  // On failure the descriptor is still ours to close; on success closedir closes it along with the
  // listing.
  if (d == nullptr) {
    ::close(listFd);
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that vanished since it was listed fails here and is skipped.
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // The name is copied because the next readdir may overwrite the entry.
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

bool PruneFolder::remove(const std::string& name) const {
  // Flag 0 asks for an unlink, not the rmdir that AT_REMOVEDIR would give, so this does not remove
  // an empty folder of that name.
  return h_ != kInvalid && ::unlinkat(static_cast<int>(h_), name.c_str(), 0) == 0;
}

}  // namespace tessary::logs
