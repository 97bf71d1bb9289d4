/*
 * Builds paths, creates folder chains and moves handles between owners, leaving the system calls
 * to the platform files. makeDirs works from the wanted folder up to the nearest existing one,
 * using pathKind, makeDir and fixRootDirectory, which are implemented once per platform. Both move
 * assignments leave kInvalid in the source, so a handle has one owner and is closed once.
 */
#include "logs/file.h"

#include <utility>

namespace tessary::logs {

std::string folderDescriptor(std::string_view sid) {
  return "D:P(A;OICI;FA;;;" + std::string(sid) + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
}

bool isTrustedFolderSid(std::string_view sid, std::string_view user) {
  static constexpr std::string_view kTrusted[] = {
      "S-1-5-18",      // the system account
      "S-1-5-32-544",  // Administrators
      "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
      "S-1-3-0",       // CREATOR OWNER
      "S-1-3-4",       // OWNER RIGHTS
  };
  // An unreadable SID arrives as empty text, and so does an unknown user; without the empty test
  // the two would match.
  if (!user.empty() && sid == user) return true;
  for (std::string_view t : kTrusted) {
    if (sid == t) return true;
  }
  return false;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir gets no separator, so the name stays relative instead of moving to the root.
  bool needSep = !out.empty() && !isPathSeparator(out.back());
#ifdef _WIN32
  // "C:" + name stays relative to the drive's current folder.
  if (out.size() == 2 && out[1] == ':') needSep = false;
#endif
  if (needSep) out += kPreferredSeparator;
  out += name;
  return out;
}

Error makeDirs(const std::string& path) {
  switch (pathKind(path)) {
    case PathKind::folder:
      return {};
    case PathKind::other:
      return Error::wrap("mkdir " + path, Error::make("not a directory"));
    case PathKind::missing:
      break;
  }
  // For "/var/log/app/" i becomes 12, dropping the last separator, and j becomes 9, the start of
  // "app"; the parent is then the first 8 characters, "/var/log".
  std::size_t i = path.size();
  while (i > 0 && isPathSeparator(path[i - 1])) --i;
  std::size_t j = i;
  while (j > 0 && !isPathSeparator(path[j - 1])) --j;
  // With j at 0 (a bare name) or 1 (an entry of the root) there is no parent to make, which ends
  // the recursion.
  if (j > 1) {
    if (Error err = makeDirs(fixRootDirectory(path.substr(0, j - 1)))) return err;
  }
  Error err = makeDir(path);
  if (err) {
    // Someone else may have made it meanwhile (another supervisor, say).
    if (pathKind(path) == PathKind::folder) return {};
    return err;
  }
  return {};
}

std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && isPathSeparator(path.back())) {
    if (path[path.size() - 2] == ':') break;
    path.pop_back();
  }
  return path;
}

PruneFolder::PruneFolder(PruneFolder&& o) noexcept : h_(std::exchange(o.h_, kInvalid)), dir_(std::move(o.dir_)) {}

PruneFolder& PruneFolder::operator=(PruneFolder&& o) noexcept {
  if (this != &o) {
    // The old handle moves into this local, whose destructor closes it at the end of the block.
    PruneFolder gone(std::move(*this));
    h_ = std::exchange(o.h_, kInvalid);
    dir_ = std::move(o.dir_);
  }
  return *this;
}

LogFile& LogFile::operator=(LogFile&& o) noexcept {
  if (this != &o) {
    (void)close();
    h_ = o.h_;
    path_ = std::move(o.path_);
    o.h_ = kInvalid;
  }
  return *this;
}

}  // namespace tessary::logs
