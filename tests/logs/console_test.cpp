#include "logs/console.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "logs/daily.h"
#include "logs_fixture.h"

namespace tessary::logs {
namespace {

using namespace testing;

TEST(Tee, DailyLogFirstThenConsoleCopyWhateverTheLogDid) {
  enum class Kind { ok, fails, shortWrite };
  struct Case {
    const char* name;
    Kind primary;
    Kind secondary;
    bool wantOk;
    bool wantShort;
    bool secondaryCalled;
  };
  // The result follows the log alone: a console that fails or writes short still gives success,
  // while a failing or short log gives its error although the console got the line.
  const Case cases[] = {
      {"both fine", Kind::ok, Kind::ok, true, false, true},
      {"console fails", Kind::ok, Kind::fails, true, false, true},
      {"console short", Kind::ok, Kind::shortWrite, true, false, true},
      // The console copy never depends on the file.
      {"log fails", Kind::fails, Kind::ok, false, false, true},
      {"log short", Kind::shortWrite, Kind::ok, false, true, true},
  };
  const Error diskFull = Error::make("disk full");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter primary, secondary;
    // The pairs hold pointers, so the settings reach the two real writers even though each pair is
    // copied into the list.
    for (auto [w, kind] : {std::pair{&primary, c.primary}, std::pair{&secondary, c.secondary}}) {
      if (kind == Kind::fails) w->failWith = diskFull;
      if (kind == Kind::shortWrite) w->shortBy = 1;
    }
    Tee tee(primary, secondary);
    auto n = tee.write("2025/03/07 14:05:09 line\n");
    // The whole line is recorded once even where the writer is told to fail or fall short: the Tee
    // neither splits it nor tries again.
    EXPECT_EQ(primary.writes, std::vector<std::string>{"2025/03/07 14:05:09 line\n"});
    EXPECT_EQ(secondary.writes.size(), c.secondaryCalled ? 1u : 0u);
    // Fatal on a mismatch, because the lines below read either the value or the error, and only
    // one of them exists.
    ASSERT_EQ(n.has_value(), c.wantOk);
    if (c.wantOk) {
      EXPECT_EQ(*n, 25u);
    } else if (c.wantShort) {
      EXPECT_TRUE(n.error().is(ErrShortWrite));
    } else {
      EXPECT_TRUE(n.error().is(diskFull));
    }
  }
}

// Chunks of UTF-8 as the console gets them: a character cut by a chunk's
// end comes whole with the next chunk, never as two broken halves.
TEST(ConsoleText, CharactersSplitBetweenChunksComeWhole) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::u16string> want;
  };
  // One output is expected per chunk, even an empty one. For "caf\xC3" then "\xA9!", the first
  // feed gives "caf" and keeps C3, and the second joins it with A9 to give U+00E9 and "!". Only a
  // start that can still become a character is kept: C0 can't, so it turns into U+FFFD at once. In
  // "\xC3(" the bracket proves the sequence broken and must survive it. The NUL case passes its
  // length, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"ASCII", {"line\n"}, {u"line\n"}},
      {"two bytes cut", {"caf\xC3", "\xA9!"}, {u"caf", u"\u00E9!"}},
      {"three bytes cut after two", {"a\xE2\x80", "\xA6" "b"}, {u"a", u"\u2026b"}},
      {"three bytes cut after one", {"\xE2", "\x80\xA6"}, {u"", u"\u2026"}},
      {"four bytes over three chunks", {"\xF0\x9F", "\x98", "\x80."}, {u"", u"", u"\U0001F600."}},
      {"not UTF-8", {"\xFF", "\xC3(", "\x80"}, {u"\uFFFD", u"\uFFFD(", u"\uFFFD"}},
      {"an invalid lead is not held", {"x\xC0"}, {u"x\uFFFD"}},
      {"NUL passes", {std::string("a\0b", 3)}, {std::u16string(u"a\0b", 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConsoleText text;
    std::vector<std::u16string> got;
    // The same ConsoleText takes all chunks of a case in order, as the bytes held back live in it
    // between calls.
    for (const auto& chunk : c.chunks) got.push_back(text.feed(chunk));
    EXPECT_EQ(got, c.want);
  }
}

// A console system as a fake: the standard handles, what attaching does to
// them, and the screen handles opened.
class FakeConsole final : public ConsoleCalls {
 public:
  // How systems treat the standard handles when a process attaches (or
  // cannot): a system may leave them as they were; older Windows, and Wine
  // without handles from the parent, point every one at the console.
  enum class System { leavesHandles, takesEveryHandle, parentHasNoConsole, alreadyHasConsole };

  // Made-up values that are only compared, never used as handles; they differ so that a check can
  // tell which source a stream ended up with.
  static inline Handle const kFile = reinterpret_cast<Handle>(0x10);
  static inline Handle const kPipe = reinterpret_cast<Handle>(0x20);
  static inline Handle const kAttached = reinterpret_cast<Handle>(0x30);
  static inline Handle const kScreen = reinterpret_cast<Handle>(0x40);

  FakeConsole(System system, Handle out, Handle err) : system_(system), std_{out, err} {}

  Handle usable(Stream s) override { return std_[index(s)]; }
  Attach attachToParent() override {
    ++attaches;
    // The first two cases leave the switch and report a fresh attachment. The other two return
    // early with the handles untouched.
    switch (system_) {
      case System::leavesHandles:
        break;
      case System::takesEveryHandle:
        std_[0] = std_[1] = kAttached;
        break;
      case System::parentHasNoConsole:
        return Attach::noConsole;
      case System::alreadyHasConsole:
        return Attach::alreadyAttached;
    }
    return Attach::attached;
  }
  Handle openConsoleOutput() override {
    ++screens;
    return kScreen;
  }
  void setStandard(Stream s, Handle h) override { std_[index(s)] = h; }

  Handle out() const { return std_[0]; }
  Handle err() const { return std_[1]; }
  int attaches = 0, screens = 0;

 private:
  static std::size_t index(Stream s) { return s == Stream::output ? 0 : 1; }
  System system_;
  Handle std_[2];
};

// Joining the parent's console: what the parent redirected stays
// redirected whatever attaching does to it; what it left unset goes to the
// console's screen; without a parent console nothing changes.
TEST(JoinParentConsole, RedirectedHandlesStayUnsetOnesGoToTheScreen) {
  using System = FakeConsole::System;
  using H = ConsoleCalls::Handle;
  const H file = FakeConsole::kFile, pipe = FakeConsole::kPipe, screen = FakeConsole::kScreen;
  struct Case {
    const char* what;
    System system;
    H out, err;
    bool joined;
    H wantOut, wantErr;
    int wantScreens;
  };
  // With out.txt on output and every handle taken, attaching turns {file, null} into {kAttached,
  // kAttached}, yet {file, screen} is wanted. So the handles have to be read before attaching and
  // the file set back afterwards. Two unset streams share one opened screen, hence a count of 1
  // and not 2. A console that is already there counts as joined.
  const Case cases[] = {
      {"nothing set, handles left alone", System::leavesHandles, nullptr, nullptr, true, screen, screen, 1},
      {"nothing set, every handle taken", System::takesEveryHandle, nullptr, nullptr, true, screen, screen, 1},
      {"-h > out.txt, handles left alone", System::leavesHandles, file, nullptr, true, file, screen, 1},
      {"-h > out.txt, every handle taken", System::takesEveryHandle, file, nullptr, true, file, screen, 1},
      {"2> err.txt", System::takesEveryHandle, nullptr, file, true, screen, file, 1},
      {"both into a pipe", System::takesEveryHandle, pipe, pipe, true, pipe, pipe, 0},
      {"both into a pipe, handles left alone", System::leavesHandles, pipe, pipe, true, pipe, pipe, 0},
      {"a double-click: no console to join", System::parentHasNoConsole, nullptr, nullptr, false, nullptr, nullptr, 0},
      {"no console, but a pipe", System::parentHasNoConsole, pipe, nullptr, false, pipe, nullptr, 0},
      {"a console already", System::alreadyHasConsole, nullptr, file, true, screen, file, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeConsole console(c.system, c.out, c.err);
    EXPECT_EQ(joinParentConsole(console), c.joined);
    // Attaching is tried exactly once in each case, also where both streams are already
    // redirected.
    EXPECT_EQ(console.attaches, 1);
    EXPECT_EQ(console.out(), c.wantOut);
    EXPECT_EQ(console.err(), c.wantErr);
    EXPECT_EQ(console.screens, c.wantScreens);
  }
}

// Points the process's standard output or error somewhere else for the
// life of the value: at a file, or nowhere (as in a windowed program).
class StdRedirect {
 public:
#ifdef _WIN32
  // A null file sets a null standard handle, which is how a windowed program without a console
  // starts.
  StdRedirect(bool error, const fs::path* file) : which_(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE) {
    saved_ = GetStdHandle(which_);
    HANDLE h = nullptr;
    if (file) {
      h = CreateFileW(file->wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
      EXPECT_NE(h, INVALID_HANDLE_VALUE);
      file_ = h;
    }
    SetStdHandle(which_, h);
  }
  // The old handle goes back before the file is closed, so the standard handle never names a
  // closed one. The saved handle isn't closed: GetStdHandle only lends it.
  ~StdRedirect() {
    SetStdHandle(which_, saved_);
    if (file_ != nullptr && file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }

 private:
  DWORD which_;
  HANDLE saved_ = nullptr;
  HANDLE file_ = nullptr;
#else
  // The saved duplicate keeps the original stream open while dup2 replaces it. For "nowhere",
  // /dev/null is opened for reading only, so the descriptor is valid but a write to it fails,
  // which is what a missing console has to look like.
  StdRedirect(bool error, const fs::path* file) : fd_(error ? STDERR_FILENO : STDOUT_FILENO) {
    saved_ = ::dup(fd_);
    if (file) {
      int f = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      EXPECT_GE(f, 0);
      ::dup2(f, fd_);
      ::close(f);
    } else {
      // Not closed: the next file opened would take over the number.
      int f = ::open("/dev/null", O_RDONLY);
      EXPECT_GE(f, 0);
      ::dup2(f, fd_);
      ::close(f);
    }
  }
  ~StdRedirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
#endif
  StdRedirect(const StdRedirect&) = delete;
  StdRedirect& operator=(const StdRedirect&) = delete;
};

using StandardStreams = ScratchDir;

TEST_F(StandardStreams, WritersReachTheirOwnStream) {
  for (bool error : {false, true}) {
    SCOPED_TRACE(error ? "stderr" : "stdout");
    const fs::path file = root() / (error ? "err.txt" : "out.txt");
    Expected<std::size_t> n;
    {
      // Lives only for the write: when the block ends, the file is closed and ready to be read,
      // and a failed check prints to the real stream again.
      StdRedirect r(error, &file);
      n = (error ? standardError() : standardOutput()).write("to the console\n");
    }
    ASSERT_TRUE(n.has_value()) << n.error().text();
    EXPECT_EQ(*n, 15u);
    EXPECT_EQ(readFile(file), "to the console\n");
  }
}

TEST_F(StandardStreams, NoConsoleMeansAnErrorAndTheLogFileStillGetsEverything) {
  FakeClock clock(when(2025, 3, 7));
  Daily log(path("logs"), "supervisor", 7, clock.fn());
  // The Tee takes the error writer before the stream is redirected, so its copy goes through a
  // writer obtained while the stream was still in place.
  Tee tee(log, standardError());
  Expected<std::size_t> direct, teed;
  {
    StdRedirect r(true, nullptr);
    direct = standardError().write("nowhere\n");
    teed = tee.write("into the file\n");
  }
  // The direct write shows that the stream really refuses data; without it, the Tee's success
  // would prove nothing about a lost console.
  EXPECT_FALSE(direct.has_value());
  ASSERT_TRUE(teed.has_value()) << teed.error().text();
  EXPECT_EQ(*teed, 14u);
  // The file's name comes from the fake clock's day. "nowhere" is absent because it went to the
  // error stream directly and not through the Tee.
  EXPECT_EQ(readFile(root() / "logs" / "supervisor-2025-03-07.log"), "into the file\n");
}

}  // namespace
}  // namespace tessary::logs
