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

TEST(Tee, DailyLogFirstThenConsoleCopy) {
  enum class Kind { ok, fails, shortWrite };
  struct Case {
    const char* name;
    Kind primary;
    Kind secondary;
    bool wantOk;
    bool wantShort;
    bool secondaryCalled;
  };
  const Case cases[] = {
      {"both fine", Kind::ok, Kind::ok, true, false, true},
      {"console fails", Kind::ok, Kind::fails, true, false, true},
      {"console short", Kind::ok, Kind::shortWrite, true, false, true},
      {"log fails", Kind::fails, Kind::ok, false, false, false},
      {"log short", Kind::shortWrite, Kind::ok, false, true, false},
  };
  const Error diskFull = Error::make("disk full");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter primary, secondary;
    for (auto [w, kind] : {std::pair{&primary, c.primary}, std::pair{&secondary, c.secondary}}) {
      if (kind == Kind::fails) w->failWith = diskFull;
      if (kind == Kind::shortWrite) w->shortBy = 1;
    }
    Tee tee(primary, secondary);
    auto n = tee.write("2025/03/07 14:05:09 line\n");
    EXPECT_EQ(primary.writes, std::vector<std::string>{"2025/03/07 14:05:09 line\n"});
    EXPECT_EQ(secondary.writes.size(), c.secondaryCalled ? 1u : 0u);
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

// Points the process's standard output or error somewhere else for the
// life of the value: at a file, or nowhere (as in a windowed program).
class StdRedirect {
 public:
#ifdef _WIN32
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
  ~StdRedirect() {
    SetStdHandle(which_, saved_);
    if (file_ != nullptr && file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }

 private:
  DWORD which_;
  HANDLE saved_ = nullptr;
  HANDLE file_ = nullptr;
#else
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
  Tee tee(log, standardError());
  Expected<std::size_t> direct, teed;
  {
    StdRedirect r(true, nullptr);
    direct = standardError().write("nowhere\n");
    teed = tee.write("into the file\n");
  }
  EXPECT_FALSE(direct.has_value());
  ASSERT_TRUE(teed.has_value()) << teed.error().text();
  EXPECT_EQ(*teed, 14u);
  EXPECT_EQ(readFile(root() / "logs" / "supervisor-2025-03-07.log"), "into the file\n");
}

}  // namespace
}  // namespace tessary::logs
