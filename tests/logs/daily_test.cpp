#include "logs/daily.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

#include "base/text.h"
#include "logs_fixture.h"

namespace tessary::logs {
namespace {

using namespace testing;

using DailyTest = ScratchDir;

bool underWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

TEST_F(DailyTest, NothingHappensOnDiskBeforeTheFirstWrite) {
  FakeClock clock(when(2025, 3, 7));
  {
    Daily d(path("logs"), "supervisor", 7, clock.fn());
    EXPECT_TRUE(d.close().ok());
  }
  EXPECT_FALSE(fs::exists(root() / "logs"));
}

TEST_F(DailyTest, FirstWriteCreatesFoldersAndTheDaysFileOwnerOnly) {
  FakeClock clock(when(2025, 3, 7, 14, 5, 9));
  Daily d(path("a/b/logs"), "supervisor", 7, clock.fn());
  auto n = d.write("hello\n");
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 6u);
  const fs::path file = root() / "a" / "b" / "logs" / "supervisor-2025-03-07.log";
  EXPECT_EQ(readFile(file), "hello\n");
#ifndef _WIN32
  for (const fs::path& dir : {root() / "a", root() / "a" / "b", root() / "a" / "b" / "logs"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST_F(DailyTest, SwitchesFileAtMidnightAndSkipsDaysWithoutWrites) {
  FakeClock clock(when(2025, 12, 30, 23, 59, 59));
  Daily d(path("logs"), "supervisor", 0, clock.fn());
  const std::pair<LocalTime, std::string> writes[] = {
      {when(2025, 12, 30, 23, 59, 59), "before midnight\n"},
      {when(2025, 12, 31, 0, 0, 0), "after midnight\n"},
      {when(2026, 1, 2, 8, 0, 0), "two days later\n"},
      {when(2026, 1, 2, 9, 0, 0), "same day\n"},
  };
  for (const auto& [t, text] : writes) {
    clock.set(t);
    ASSERT_TRUE(d.write(text).has_value());
  }
  EXPECT_EQ(namesIn(root() / "logs"), (std::vector<std::string>{"supervisor-2025-12-30.log",
                                                                 "supervisor-2025-12-31.log",
                                                                 "supervisor-2026-01-02.log"}));
  EXPECT_EQ(readFile(root() / "logs" / "supervisor-2025-12-30.log"), "before midnight\n");
  EXPECT_EQ(readFile(root() / "logs" / "supervisor-2025-12-31.log"), "after midnight\n");
  EXPECT_EQ(readFile(root() / "logs" / "supervisor-2026-01-02.log"), "two days later\nsame day\n");
}

TEST_F(DailyTest, KeepSevenLeavesTheNewDayAndTheSixNewestAndNothingElseOfOthers) {
  const fs::path dir = root() / "logs";
  fs::create_directories(dir);
  for (int day = 1; day <= 7; ++day) writeFile(dir / ("supervisor-2025-03-0" + std::to_string(day) + ".log"), "old");
  const std::vector<std::string> strangers = {
      "supervisor.log",           "supervisor-2025-02-01.log.bak", "supervisor-2025-2-01.log",
      "supervisor-2025-02-001.log", "xsupervisor-2025-02-01.log",  "Supervisor-2025-02-01.log",
      "agent-output-2025-02-01.log", "agent-output-2025-02-02.log",
  };
  for (const auto& name : strangers) writeFile(dir / name, "keep me");

  FakeClock clock(when(2025, 3, 10));
  Daily d(dir.string(), "supervisor", 7, clock.fn());
  ASSERT_TRUE(d.write("new\n").has_value());

  std::vector<std::string> want = strangers;
  for (int day = 2; day <= 7; ++day) want.push_back("supervisor-2025-03-0" + std::to_string(day) + ".log");
  want.push_back("supervisor-2025-03-10.log");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(namesIn(dir), want);
}

TEST_F(DailyTest, PrunesOnlyWhenAFileIsOpened) {
  const fs::path dir = root() / "logs";
  FakeClock clock(when(2025, 3, 10));
  Daily d(dir.string(), "supervisor", 2, clock.fn());
  ASSERT_TRUE(d.write("a\n").has_value());
  writeFile(dir / "supervisor-2025-01-01.log", "old");
  writeFile(dir / "supervisor-2025-01-02.log", "old");
  ASSERT_TRUE(d.write("b\n").has_value());  // same day, same file: no pruning
  EXPECT_EQ(namesIn(dir).size(), 3u);
  clock.set(when(2025, 3, 11));
  ASSERT_TRUE(d.write("c\n").has_value());
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"supervisor-2025-03-10.log", "supervisor-2025-03-11.log"}));
}

TEST_F(DailyTest, NonDigitDatesSortAfterRealDatesAndGoLast) {
  const fs::path dir = root() / "logs";
  fs::create_directories(dir);
  for (const char* name : {"supervisor-2025-03-01.log", "supervisor-2025-03-02.log", "supervisor-abcd-ef-gh.log"}) {
    writeFile(dir / name, "old");
  }
  FakeClock clock(when(2025, 3, 10));
  Daily d(dir.string(), "supervisor", 3, clock.fn());
  ASSERT_TRUE(d.write("x\n").has_value());
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"supervisor-2025-03-02.log", "supervisor-2025-03-10.log",
                                                    "supervisor-abcd-ef-gh.log"}));
  d.Keep = 2;
  clock.set(when(2025, 3, 11));
  ASSERT_TRUE(d.write("y\n").has_value());
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"supervisor-2025-03-11.log", "supervisor-abcd-ef-gh.log"}));
  d.Keep = 1;
  clock.set(when(2025, 3, 12));
  ASSERT_TRUE(d.write("z\n").has_value());
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"supervisor-2025-03-12.log"}));
}

TEST_F(DailyTest, KeepZeroOrNegativeDeletesNothing) {
  for (int keep : {0, -1, -7}) {
    SCOPED_TRACE(keep);
    const fs::path dir = root() / ("keep" + std::to_string(keep));
    fs::create_directories(dir);
    for (int day = 10; day < 20; ++day) writeFile(dir / ("supervisor-2025-01-" + std::to_string(day) + ".log"), "old");
    FakeClock clock(when(2025, 3, 10));
    Daily d(dir.string(), "supervisor", keep, clock.fn());
    ASSERT_TRUE(d.write("new\n").has_value());
    EXPECT_EQ(namesIn(dir).size(), 11u);
  }
}

TEST_F(DailyTest, ClockGoingBackReopensThatDaysFileAndAppends) {
  FakeClock clock(when(2025, 3, 7));
  Daily d(path("logs"), "supervisor", 7, clock.fn());
  ASSERT_TRUE(d.write("a\n").has_value());
  clock.set(when(2025, 3, 8));
  ASSERT_TRUE(d.write("b\n").has_value());
  clock.set(when(2025, 3, 7, 23, 0, 0));
  ASSERT_TRUE(d.write("c\n").has_value());
  EXPECT_EQ(readFile(root() / "logs" / "supervisor-2025-03-07.log"), "a\nc\n");
  EXPECT_EQ(readFile(root() / "logs" / "supervisor-2025-03-08.log"), "b\n");
}

TEST_F(DailyTest, AnOlderDayReopenedIsNotPrunedAwayUnderItsWriter) {
  const fs::path dir = root() / "logs";
  fs::create_directories(dir);
  writeFile(dir / "supervisor-2025-03-01.log", "oldest");
  writeFile(dir / "supervisor-2025-03-02.log", "older");
  writeFile(dir / "supervisor-2025-03-08.log", "newer");
  writeFile(dir / "supervisor-2025-03-09.log", "newest");
  FakeClock clock(when(2025, 3, 5));
  Daily d(dir.string(), "supervisor", 2, clock.fn());
  ASSERT_TRUE(d.write("x\n").has_value());
  ASSERT_TRUE(d.write("y\n").has_value());
  EXPECT_EQ(readFile(dir / "supervisor-2025-03-05.log"), "x\ny\n");
  // Days after the clock's are neither counted nor deleted.
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"supervisor-2025-03-02.log", "supervisor-2025-03-05.log",
                                                    "supervisor-2025-03-08.log", "supervisor-2025-03-09.log"}));
}

// A clock once set years ahead left files dated in the future: the days
// kept are still the newest up to today, and the future ones stay.
TEST_F(DailyTest, FilesDatedInTheFutureDoNotTakeTheKeptDaysPlaces) {
  const fs::path dir = root() / "logs";
  fs::create_directories(dir);
  for (int day = 1; day <= 7; ++day) writeFile(dir / ("supervisor-2025-03-0" + std::to_string(day) + ".log"), "old");
  for (const char* name : {"supervisor-2031-01-01.log", "supervisor-2031-01-02.log", "supervisor-2031-01-03.log"}) {
    writeFile(dir / name, "from a clock set wrong");
  }
  FakeClock clock(when(2025, 3, 10));
  Daily d(dir.string(), "supervisor", 3, clock.fn());
  ASSERT_TRUE(d.write("new\n").has_value());
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"supervisor-2025-03-06.log", "supervisor-2025-03-07.log",
                                                    "supervisor-2025-03-10.log", "supervisor-2031-01-01.log",
                                                    "supervisor-2031-01-02.log", "supervisor-2031-01-03.log"}));
}

TEST_F(DailyTest, FailedOpenWritesNothingAndTheNextWriteRetries) {
  struct Case {
    const char* name;
    std::string dir;      // relative to the scratch folder
    std::string blocker;  // what stands in the way
    bool blockerIsFolder;
  };
  const Case cases[] = {
      {"folder is a file", "logs1", "logs1", false},
      {"parent is a file", "parent/logs2", "parent", false},
      {"log file is a folder", "logs3", "logs3/supervisor-2025-03-07.log", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path blocker = root() / c.blocker;
    if (c.blockerIsFolder) {
      fs::create_directories(blocker);
    } else {
      writeFile(blocker, "in the way");
    }
    FakeClock clock(when(2025, 3, 7));
    Daily d(path(c.dir), "supervisor", 7, clock.fn());
    d.RetryEvery = Duration::zero();
    auto n = d.write("lost\n");
    ASSERT_FALSE(n.has_value());
    EXPECT_FALSE(n.error().text().empty());
    EXPECT_TRUE(d.close().ok()) << "no file may be open after a failed opening";

    fs::remove_all(blocker);
    auto again = d.write("kept\n");
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(readFile(root() / c.dir / "supervisor-2025-03-07.log"),
              "2025/03/07 12:00:00 warning: 1 line of this log could not be written (12:00:00): " +
                  n.error().text() + "\nkept\n");
  }
}

TEST_F(DailyTest, FailedSwitchToANewDayLeavesNoFileOpen) {
  const fs::path dir = root() / "logs";
  FakeClock clock(when(2025, 3, 7));
  Daily d(dir.string(), "supervisor", 7, clock.fn());
  d.RetryEvery = Duration::zero();
  ASSERT_TRUE(d.write("day one\n").has_value());
  fs::create_directories(dir / "supervisor-2025-03-08.log");
  clock.set(when(2025, 3, 8));
  auto lost = d.write("lost\n");
  EXPECT_FALSE(lost.has_value());
  EXPECT_FALSE(d.write("lost again\n").has_value());
  EXPECT_TRUE(d.close().ok());
  fs::remove(dir / "supervisor-2025-03-08.log");
  ASSERT_TRUE(d.write("day two\n").has_value());
  EXPECT_EQ(readFile(dir / "supervisor-2025-03-07.log"), "day one\n");
  EXPECT_EQ(readFile(dir / "supervisor-2025-03-08.log"),
            "2025/03/08 12:00:00 warning: 2 lines of this log could not be written (12:00:00): " +
                lost.error().text() + "\nday two\n");
}

TEST_F(DailyTest, CloseTwiceThenWriteAppendsToTheSameFile) {
  FakeClock clock(when(2025, 3, 7));
  Daily d(path("logs"), "supervisor", 7, clock.fn());
  ASSERT_TRUE(d.write("a\n").has_value());
  EXPECT_TRUE(d.close().ok());
  EXPECT_TRUE(d.close().ok());
  ASSERT_TRUE(d.write("b\n").has_value());
  EXPECT_EQ(readFile(root() / "logs" / "supervisor-2025-03-07.log"), "a\nb\n");
}

TEST_F(DailyTest, TwoWritersOnOneFileBothAppendAtTheEnd) {
  // What a second supervisor does while the first one runs.
  FakeClock clock(when(2025, 3, 7));
  Daily a(path("logs"), "supervisor", 7, clock.fn());
  Daily b(path("logs"), "supervisor", 7, clock.fn());
  for (const char* line : {"a1\n", "b1 longer\n", "a2\n", "b2\n"}) {
    Daily& w = line[0] == 'a' ? a : b;
    ASSERT_TRUE(w.write(line).has_value());
  }
  EXPECT_EQ(readFile(root() / "logs" / "supervisor-2025-03-07.log"), "a1\nb1 longer\na2\nb2\n");
}

TEST_F(DailyTest, PruningAFileAnotherWriterHoldsOpenDoesNotFailTheWrite) {
  FakeClock day7(when(2025, 3, 7));
  FakeClock day8(when(2025, 3, 8));
  Daily holder(path("logs"), "supervisor", 0, day7.fn());
  Daily pruner(path("logs"), "supervisor", 1, day8.fn());
  ASSERT_TRUE(holder.write("held\n").has_value());
  auto n = pruner.write("pruned\n");
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(readFile(root() / "logs" / "supervisor-2025-03-08.log"), "pruned\n");
  // The holder's file may or may not be gone; its writer carries on.
  (void)holder.write("still here\n");
  EXPECT_TRUE(holder.close().ok());
}

// Many threads on two writers sharing one file, as two supervisors would:
// each write must land whole at the end, none overwriting another.
TEST_F(DailyTest, TwoWritersAppendingAtOnceLoseNothing) {
  if (underWine()) {
    // Wine finds the end of the file and then writes there, so two handles
    // appending at the same moment can overwrite each other; Windows itself
    // appends atomically for a handle opened with FILE_APPEND_DATA only.
    GTEST_SKIP() << "Wine does not append atomically across handles";
  }
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  FakeClock clock(when(2025, 3, 7));
  Daily a(path("logs"), "supervisor", 7, clock.fn());
  Daily b(path("logs"), "supervisor", 7, clock.fn());
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2 * kThreads; ++t) {
      threads.emplace_back([w = t % 2 ? &a : &b, t] {
        for (int i = 0; i < kLines; ++i) {
          ASSERT_TRUE(w->write("writer thread " + std::to_string(t) + " line " + std::to_string(i) + "\n"));
        }
      });
    }
  }
  std::istringstream in(readFile(root() / "logs" / "supervisor-2025-03-07.log"));
  std::vector<int> next(2 * kThreads, 0);
  std::string line;
  int total = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "writer thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < 2 * kThreads) << line;
    EXPECT_EQ(line, "writer thread " + std::to_string(t) + " line " + std::to_string(i));
    EXPECT_EQ(i, next[t]++);
    ++total;
  }
  EXPECT_EQ(total, 2 * kThreads * kLines);
}

// Lines of different lengths from many threads, with the day changing
// under them: every line must land whole, in one file, in its thread's order.
TEST_F(DailyTest, ConcurrentWritesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::atomic<int> calls{0};
  Daily d(path("logs"), "agent-output", 0, [&calls] {
    int n = calls.fetch_add(1);
    return when(2025, 3, 7 + n / 1000);
  });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&d, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + " ";
          line.append(static_cast<std::size_t>((t * 7 + i) % 50), static_cast<char>('a' + t));
          line += '\n';
          ASSERT_TRUE(d.write(line).has_value());
        }
      });
    }
  }
  std::vector<int> next(kThreads, 0);
  int total = 0;
  const auto files = namesIn(root() / "logs");
  EXPECT_GE(files.size(), 2u);
  for (const auto& name : files) {
    std::istringstream in(readFile(root() / "logs" / name));
    std::string line;
    while (std::getline(in, line)) {
      int t = -1, i = -1;
      char rest[64] = {};
      ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d %63s", &t, &i, rest) >= 2, true) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(i, next[t]) << line;
      next[t] = i + 1;
      std::string want = "thread " + std::to_string(t) + " line " + std::to_string(i) + " ";
      want.append(static_cast<std::size_t>((t * 7 + i) % 50), static_cast<char>('a' + t));
      EXPECT_EQ(line, want);
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kLines);
}

// A steady clock the test moves by hand, for the time between tries.
struct FakeTick {
  TimePoint t{};
  std::function<TimePoint()> fn() {
    return [this] { return t; };
  }
};

// What stands between a log and its file, and how it goes away.
struct Blocker {
  const char* name;
  std::function<void(const fs::path& dir)> block, unblock;
};

std::vector<Blocker> blockers() {
  std::vector<Blocker> b = {
      {"the folder is a file",
       [](const fs::path& dir) {
         fs::remove_all(dir);
         writeFile(dir, "in the way");
       },
       [](const fs::path& dir) { fs::remove(dir); }},
      {"the log file is a folder",
       [](const fs::path& dir) { fs::create_directories(dir / "agent-output-2025-03-07.log"); },
       [](const fs::path& dir) { fs::remove(dir / "agent-output-2025-03-07.log"); }},
  };
#ifndef _WIN32
  // A full disk: every write fails with ENOSPC.
  b.push_back({"the disk is full",
               [](const fs::path& dir) {
                 fs::create_directories(dir);
                 fs::create_symlink("/dev/full", dir / "agent-output-2025-03-07.log");
               },
               [](const fs::path& dir) { fs::remove(dir / "agent-output-2025-03-07.log"); }});
#endif
  return b;
}

// Output that cannot be written is dropped and counted; the file is tried
// again only RetryEvery after the last try, and the first write it takes
// begins with one note of how much was lost, when, and why.
TEST_F(DailyTest, WhatCannotBeWrittenIsCountedAndToldOnceTheFileIsBack) {
  for (const Blocker& b : blockers()) {
    SCOPED_TRACE(b.name);
    const fs::path dir = root() / "logs";
    fs::remove_all(dir);
    b.block(dir);
    FakeClock clock(when(2025, 3, 7, 23, 36, 4));
    FakeTick tick;
    Daily d(dir.string(), "agent-output", 7, clock.fn());
    d.What = "the agent's output";
    d.Counts = Counting::bytes;
    d.RetryEvery = std::chrono::minutes(1);
    d.Tick = tick.fn();

    auto first = d.write(std::string(3000, 'a'));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(d.problem(), first.error().text());
    // Within the minute the file is not tried again, even once it could be.
    b.unblock(dir);
    clock.set(when(2025, 3, 7, 23, 36, 30));
    tick.t += std::chrono::seconds(59);
    EXPECT_FALSE(d.write(std::string(1000, 'b')).has_value());
    EXPECT_FALSE(fs::exists(dir / "agent-output-2025-03-07.log"));
    clock.set(when(2025, 3, 7, 23, 52, 10));
    tick.t += std::chrono::seconds(1);
    auto back = d.write("back\n");
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(d.problem(), "");
    EXPECT_EQ(readFile(dir / "agent-output-2025-03-07.log"),
              "2025/03/07 23:52:10 warning: 3.9 KiB of the agent's output could not be written (23:36:04 to "
              "23:36:30): " + first.error().text() + "\nback\n");
    ASSERT_TRUE(d.write("more\n").has_value());
    EXPECT_TRUE(readFile(dir / "agent-output-2025-03-07.log").ends_with("\nback\nmore\n"));
  }
}

// The end of the program is the last chance to tell: closing tries the
// file once more, however soon after the last try.
TEST_F(DailyTest, ClosingTellsWhatWasLostIfTheFileCanTakeItNow) {
  const fs::path dir = root() / "logs";
  writeFile(dir, "in the way");
  FakeClock clock(when(2025, 3, 7, 9, 0, 0));
  FakeTick tick;
  Daily d(dir.string(), "supervisor", 7, clock.fn());
  d.RetryEvery = std::chrono::minutes(1);
  d.Tick = tick.fn();
  auto lost = d.write("lost\n");
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(d.close().ok());
  fs::remove(dir);
  EXPECT_FALSE(d.write("lost too\n").has_value());
  EXPECT_TRUE(d.close().ok());
  EXPECT_EQ(readFile(dir / "supervisor-2025-03-07.log"),
            "2025/03/07 09:00:00 warning: 2 lines of this log could not be written (09:00:00): " +
                lost.error().text() + "\n");
  EXPECT_EQ(d.problem(), "");
}

// The supervisor's log counts whole lines, and a loss that began on an
// earlier day shows its dates.
TEST_F(DailyTest, LostLinesAreCountedAsLinesWithTheirDates) {
  const fs::path dir = root() / "logs";
  writeFile(dir, "in the way");
  FakeClock clock(when(2025, 3, 7, 23, 59, 0));
  FakeTick tick;
  Daily d(dir.string(), "supervisor", 7, clock.fn());
  d.Tick = tick.fn();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(d.write("line\n").has_value());
  fs::remove(dir);
  clock.set(when(2025, 3, 8, 0, 1, 0));
  tick.t += d.RetryEvery;
  ASSERT_TRUE(d.write("kept\n").has_value());
  std::string text = readFile(dir / "supervisor-2025-03-08.log");
  EXPECT_TRUE(text.starts_with("2025/03/08 00:01:00 warning: 3 lines of this log could not be written (2025/03/07 "
                               "23:59:00): "))
      << text;
  EXPECT_TRUE(text.ends_with("\nkept\n")) << text;
}

// A log file deleted while in use (its folder removed, a cleaner that
// deletes open files) is made again at the next write.
TEST_F(DailyTest, ADeletedFileOrFolderIsMadeAgain) {
  if (underWine()) {
    // Wine keeps a file deleted while open as it was until its last handle
    // closes, and says nothing of the pending delete; Windows says it is
    // pending (or, with POSIX semantics, that it has no name any more).
    GTEST_SKIP() << "Wine does not show a pending delete";
  }
  const fs::path dir = root() / "logs";
  const fs::path file = dir / "supervisor-2025-03-07.log";
  FakeClock clock(when(2025, 3, 7));
  Daily d(dir.string(), "supervisor", 7, clock.fn());
  ASSERT_TRUE(d.write("a\n").has_value());
  fs::remove(file);
  ASSERT_TRUE(d.write("b\n").has_value());
  EXPECT_EQ(readFile(file), "b\n");
#ifndef _WIN32
  // A folder that holds an open file cannot be removed on Windows (unless
  // with POSIX semantics); here it can.
  fs::remove_all(dir);
  ASSERT_TRUE(d.write("c\n").has_value());
  EXPECT_EQ(readFile(file), "c\n");
#endif
}

// Past the day's limit the file gets one note, on a line of its own, and
// what comes is dropped; the next day's file begins with how much was.
TEST_F(DailyTest, TheDaysLimitDropsTheRestWithOneNote) {
  const fs::path dir = root() / "logs";
  FakeClock clock(when(2025, 3, 7, 9, 0, 0));
  Daily d(dir.string(), "agent-output", 7, clock.fn());
  d.What = "the agent's output";
  d.Counts = Counting::bytes;
  d.Limit = 100;
  ASSERT_TRUE(d.write(std::string(60, 'x') + "\n").has_value());
  ASSERT_TRUE(d.write("a line cut short").has_value());  // 77 bytes so far
  clock.set(when(2025, 3, 7, 9, 30, 0));
  auto over = d.write(std::string(30, 'y'));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().is(ErrDayLimit));
  ASSERT_FALSE(d.write(std::string(35, 'z')).has_value());
  // Dropped too, though it would still fit.
  ASSERT_FALSE(d.write(std::string(5, 'v')).has_value());
  ASSERT_FALSE(d.write(std::string(2000, 'w')).has_value());
  const std::string note =
      "2025/03/07 09:30:00 warning: the day's limit of 100 bytes is reached; the rest of the agent's output is "
      "dropped until the next day\n";
  EXPECT_EQ(readFile(dir / "agent-output-2025-03-07.log"),
            std::string(60, 'x') + "\na line cut short\n" + note);
  clock.set(when(2025, 3, 8, 0, 0, 5));
  ASSERT_TRUE(d.write("new day\n").has_value());
  EXPECT_EQ(readFile(dir / "agent-output-2025-03-08.log"),
            "2025/03/08 00:00:05 warning: 2.0 KiB of the agent's output was dropped on 2025/03/07 past the day's "
            "limit of 100 bytes\nnew day\n");
}

// A file that already holds the day's limit (a restart the same day) takes
// nothing more; one that ends mid-line gets its note on a line of its own.
TEST_F(DailyTest, AFileReopenedPastItsLimitTakesOnlyTheNote) {
  const fs::path dir = root() / "logs";
  fs::create_directories(dir);
  writeFile(dir / "agent-output-2025-03-07.log", std::string(99, 'o') + "!");
  FakeClock clock(when(2025, 3, 7, 9, 0, 0));
  Daily d(dir.string(), "agent-output", 7, clock.fn());
  d.What = "the agent's output";
  d.Counts = Counting::bytes;
  d.Limit = 100;
  EXPECT_FALSE(d.write("x").has_value());
  EXPECT_EQ(readFile(dir / "agent-output-2025-03-07.log"),
            std::string(99, 'o') + "!\n2025/03/07 09:00:00 warning: the day's limit of 100 bytes is reached; the "
                                   "rest of the agent's output is dropped until the next day\n");
}

TEST(DailyAmount, BytesReadAsAPersonWouldSayThem) {
  struct Case {
    std::uint64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 bytes"},          {1, "1 byte"},           {1023, "1023 bytes"},
      {1024, "1.0 KiB"},       {3355443, "3.2 MiB"},    {32 * 1024 * 1024, "32 MiB"},
      {100ull << 30, "100 GiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(byteAmount(c.bytes), c.want) << c.bytes;
}

// Makes `link` a symbolic link to `target`; false where the system makes
// none (Windows without the right to, Wine, whose call claims success).
bool makeSymlink(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  if (fs::is_directory(target)) {
    fs::create_directory_symlink(target, link, ec);
  } else {
    fs::create_symlink(target, link, ec);
  }
  return !ec && fs::is_symlink(fs::symlink_status(link));
}

// Links named like old logs, to a file and to a folder outside: they are
// not logs of ours, so they are neither deleted nor counted, and what they
// point to is untouched. Only the plain files are pruned, down to Keep.
TEST_F(DailyTest, LinksNamedLikeOldLogsAreNeitherDeletedNorCounted) {
  const fs::path dir = root() / "logs";
  const fs::path outside = root() / "outside";
  fs::create_directories(dir);
  fs::create_directories(outside / "folder");
  writeFile(outside / "secret.txt", "keep me");
  writeFile(outside / "folder" / "inside.txt", "keep me too");
  if (!makeSymlink(outside / "secret.txt", dir / "supervisor-2025-01-01.log") ||
      !makeSymlink(outside / "folder", dir / "supervisor-2025-01-02.log")) {
    GTEST_SKIP() << "no symbolic links here";
  }
  fs::create_directories(dir / "supervisor-2025-01-03.log");
  for (int day = 1; day <= 3; ++day) writeFile(dir / ("supervisor-2025-03-0" + std::to_string(day) + ".log"), "old");

  FakeClock clock(when(2025, 3, 10));
  Daily d(dir.string(), "supervisor", 2, clock.fn());
  ASSERT_TRUE(d.write("new\n").has_value());

  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"supervisor-2025-01-01.log", "supervisor-2025-01-02.log",
                                                    "supervisor-2025-01-03.log", "supervisor-2025-03-03.log",
                                                    "supervisor-2025-03-10.log"}));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "supervisor-2025-01-01.log")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "supervisor-2025-01-02.log")));
  EXPECT_EQ(readFile(outside / "secret.txt"), "keep me");
  EXPECT_EQ(readFile(outside / "folder" / "inside.txt"), "keep me too");
}

// A log folder that is a link leads somewhere else: the day's file is still
// written there, but nothing is deleted through it. A link further up the
// path is taken as it is.
TEST_F(DailyTest, ALogFolderThatIsALinkIsNotPruned) {
  struct Case {
    const char* name;
    std::string dir;  // relative to the scratch folder
    bool pruned;
  };
  const Case cases[] = {
      {"the folder is a link", "linked-logs", false},
      {"the folder is a link, named with a separator at the end",
       "linked-logs" + std::string(1, kPreferredSeparator), false},
      {"a folder above is a link", "linked-data/logs", true},
  };
  const fs::path real = root() / "real";
  fs::create_directories(real / "logs");
  if (!makeSymlink(real, root() / "linked-data") || !makeSymlink(real / "logs", root() / "linked-logs")) {
    GTEST_SKIP() << "no symbolic links here";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int day = 1; day <= 5; ++day) {
      writeFile(real / "logs" / ("supervisor-2025-03-0" + std::to_string(day) + ".log"), "old");
    }
    FakeClock clock(when(2025, 3, 10));
    Daily d(path(c.dir), "supervisor", 2, clock.fn());
    ASSERT_TRUE(d.write("new\n").has_value());
    EXPECT_TRUE(d.close().ok());
    EXPECT_EQ(readFile(real / "logs" / "supervisor-2025-03-10.log"), "new\n");
    EXPECT_EQ(namesIn(real / "logs").size(), c.pruned ? 2u : 6u);
    fs::remove(real / "logs" / "supervisor-2025-03-10.log");
  }
}

// Pruning works on the folder that was checked, even if its name is given
// to a link meanwhile.
TEST_F(DailyTest, APruneFolderStaysTheFolderThatWasChecked) {
  const fs::path logs = root() / "logs";
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(logs);
  fs::create_directories(elsewhere);
  writeFile(logs / "supervisor-2025-03-01.log", "old");
  writeFile(elsewhere / "supervisor-2025-03-01.log", "keep me");
  auto folder = PruneFolder::open(logs.string());
  ASSERT_TRUE(folder.has_value()) << folder.error().text();
  std::error_code refused;
  fs::rename(logs, root() / "moved", refused);
#ifdef _WIN32
  // Windows keeps a held folder in place.
  EXPECT_TRUE(refused) << "the held folder was renamed";
#endif
  if (!refused && !makeSymlink(elsewhere, logs)) GTEST_SKIP() << "no symbolic links here";
  EXPECT_EQ(folder->plainFiles(), (std::vector<std::string>{"supervisor-2025-03-01.log"}));
  EXPECT_TRUE(folder->remove("supervisor-2025-03-01.log"));
  EXPECT_EQ(readFile(elsewhere / "supervisor-2025-03-01.log"), "keep me");
  EXPECT_FALSE(fs::exists(root() / (refused ? "logs" : "moved") / "supervisor-2025-03-01.log"));
}


// A day's log replaced by a link to a file elsewhere (symbolic or hard) is
// never written through: the write fails, which the callers treat as an
// unwritable log, and the file elsewhere is untouched.
TEST_F(DailyTest, ALogReplacedByALinkIsNotWrittenThrough) {
  const fs::path dir = root() / "logs";
  fs::create_directories(dir);
  writeFile(root() / "target.log", "keep me");
  writeFile(root() / "hard.log", "keep me");
  struct Case {
    const char* prefix;
    bool made;
  };
  std::error_code ec;
  fs::create_hard_link(root() / "hard.log", dir / "agent-output-2025-03-10.log", ec);
  const Case cases[] = {
      {"supervisor", makeSymlink(root() / "target.log", dir / "supervisor-2025-03-10.log")},
      {"agent-output", !ec},
  };
  FakeClock clock(when(2025, 3, 10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    if (!c.made) continue;  // no such link here
    Daily d(dir.string(), c.prefix, 7, clock.fn());
    auto n = d.write("new\n");
    ASSERT_FALSE(n.has_value());
    EXPECT_NE(n.error().text().find("the file is a link, or leads outside the logs folder, so it is not written"),
              std::string::npos)
        << n.error().text();
  }
  EXPECT_EQ(readFile(root() / "target.log"), "keep me");
  EXPECT_EQ(readFile(root() / "hard.log"), "keep me");
}

TEST(DailyFolders, TheDescriptorOfAMadeFolderLetsInTheUserTheSystemAndAdministratorsAlone) {
  EXPECT_EQ(folderDescriptor("S-1-5-21-1-2-3-1001"),
            "D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  struct Case {
    const char* sid;
    bool trusted;
  };
  const Case cases[] = {
      {"S-1-5-21-1-2-3-1001", true},  // the user
      {"S-1-5-18", true},
      {"S-1-5-32-544", true},
      {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", true},
      {"S-1-3-0", true},
      {"S-1-3-4", true},
      {"S-1-1-0", false},              // Everyone
      {"S-1-5-11", false},             // Authenticated Users
      {"S-1-5-32-545", false},         // Users
      {"S-1-5-21-1-2-3-1002", false},  // another user
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isTrustedFolderSid(c.sid, "S-1-5-21-1-2-3-1001"), c.trusted) << c.sid;
  EXPECT_FALSE(isTrustedFolderSid("", ""));
}

#ifndef _WIN32
TEST_F(DailyTest, FoldersOthersMayWriteToOrThatAreLinksAreSaid) {
  fs::create_directories(root() / "own");
  fs::permissions(root() / "own", fs::perms::owner_all);
  fs::create_directories(root() / "open");
  fs::permissions(root() / "open", fs::perms::all);
  fs::create_directory_symlink(root() / "own", root() / "linked");
  EXPECT_EQ(folderExposure(path("own")), "");
  EXPECT_EQ(folderExposure(path("missing")), "");
  EXPECT_EQ(folderExposure(path("open")), "other users may write to it");
  EXPECT_EQ(folderExposure(path("linked")), "it is a link or junction");
  EXPECT_EQ(folderExposure(path("linked") + "/"), "it is a link or junction");
}
#endif

#ifdef _WIN32
// The rule each FindFirstFileExW record is judged by, on the attributes
// Windows gives an entry itself: a plain file in any of its forms counts,
// anything that is a folder, a link or another reparse point does not.
TEST(DailyEntries, OnlyPlainFilesArePruned) {
  struct Case {
    const char* name;
    DWORD attributes;
    bool plain;
  };
  const Case cases[] = {
      {"archive", FILE_ATTRIBUTE_ARCHIVE, true},
      {"normal", FILE_ATTRIBUTE_NORMAL, true},
      {"read-only, hidden, system",
       FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE, true},
      {"compressed, sparse, not indexed",
       FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, true},
      {"folder", FILE_ATTRIBUTE_DIRECTORY, false},
      {"symbolic link to a file", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE, false},
      {"symbolic link to a folder, or junction", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, false},
      {"other reparse point", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_OFFLINE, false},
      {"device", FILE_ATTRIBUTE_DEVICE, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPlainFile(c.attributes), c.plain) << c.name;
}

// The links of tests/logs/unix_links.sh, made on the Linux side for a run
// under Wine; none elsewhere.
std::optional<fs::path> unixLinks() {
  wchar_t buf[1024];
  DWORD n = GetEnvironmentVariableW(L"TESSARY_UNIX_LINKS", buf, static_cast<DWORD>(std::size(buf)));
  if (n == 0 || n >= std::size(buf)) return std::nullopt;
  // Wine's drive Z: is the Linux root.
  return fs::path(L"Z:" + std::wstring(buf, n));
}

// Wine makes no links itself, but shows a Unix link to a folder as a
// reparse point: the real calls against links made on the Linux side. (A
// Unix link to a file Wine shows as the plain file it points to, and
// deleting it deletes that file; Windows shows its own links as reparse
// points, which are left alone, as the attribute rule above shows.)
TEST(DailyUnderWine, NothingIsDeletedThroughLinks) {
  auto links = unixLinks();
  if (!links) GTEST_SKIP() << "no links made for this run (tests/logs/unix_links.sh)";
  ASSERT_NE(GetFileAttributesW((*links / "linked-logs").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u)
      << "Wine no longer shows a link to a folder as a reparse point";
  FakeClock clock(when(2025, 3, 10));

  // A log folder that is a link: written through, never pruned.
  {
    Daily d((*links / "linked-logs").string(), "supervisor", 2, clock.fn());
    ASSERT_TRUE(d.write("new\n").has_value());
  }
  EXPECT_EQ(readFile(*links / "real-logs" / "supervisor-2025-03-10.log"), "new\n");
  EXPECT_EQ(namesIn(*links / "real-logs").size(), 6u);

  // A link to a folder named like an old log, in a plain log folder:
  // neither deleted nor counted, while the plain logs are pruned to Keep.
  {
    Daily d((*links / "logs").string(), "supervisor", 2, clock.fn());
    ASSERT_TRUE(d.write("new\n").has_value());
  }
  EXPECT_EQ(readFile(*links / "outside" / "folder" / "inside.txt"), "keep me");
  EXPECT_EQ(namesIn(*links / "logs"),
            (std::vector<std::string>{"supervisor-2025-01-02.log", "supervisor-2025-03-03.log",
                                      "supervisor-2025-03-10.log"}));
}
#endif

#ifdef _WIN32
// A day's log replaced on the Linux side by a link to a file outside (Wine
// shows it as the file it points to) or by a hard link: not written
// through.
TEST(DailyUnderWine, ALogReplacedByALinkIsNotWrittenThrough) {
  auto links = unixLinks();
  if (!links) GTEST_SKIP() << "no links made for this run (tests/logs/unix_links.sh)";
  FakeClock clock(when(2025, 3, 10));
  for (const char* prefix : {"supervisor", "agent-output"}) {
    SCOPED_TRACE(prefix);
    Daily d((*links / "file-links").string(), prefix, 7, clock.fn());
    auto n = d.write("new\n");
    ASSERT_FALSE(n.has_value());
    EXPECT_NE(n.error().text().find("the file is a link, or leads outside the logs folder, so it is not written"),
              std::string::npos)
        << n.error().text();
  }
  EXPECT_EQ(readFile(*links / "outside" / "target.log"), "keep me");
  EXPECT_EQ(readFile(*links / "outside" / "hard.log"), "keep me");
}

// What start-up warns about: a folder every local user may write to, made
// so on the Linux side (Wine shows it with a DACL that lets Everyone
// write), and one that is a link.
TEST(DailyUnderWine, FoldersOthersMayWriteToOrThatAreLinksAreSaid) {
  auto links = unixLinks();
  if (!links) GTEST_SKIP() << "no links made for this run (tests/logs/unix_links.sh)";
  EXPECT_EQ(folderExposure((*links / "open-data").string()), "other users may write to it");
  EXPECT_EQ(folderExposure((*links / "linked-logs").string()), "it is a link or junction");
  EXPECT_EQ(folderExposure((*links / "real-logs").string()), "");
}

// The DACL of a folder the logs make, read back as SDDL: the user, the
// system and administrators, protected from what the folder above allows.
// Wine keeps no DACL of its own for a folder; it shows one made from the
// Unix permission bits it set from the descriptor (the user and the system
// account, no Everyone), where a folder made without it lets Everyone read.
TEST_F(DailyTest, AMadeFolderIsTheUsersTheSystemsAndAdministratorsAlone) {
  FakeClock clock(when(2025, 3, 10));
  Daily d(path("data/logs"), "supervisor", 7, clock.fn());
  ASSERT_TRUE(d.write("new\n").has_value());
  ASSERT_TRUE(CreateDirectoryW((root() / "plain").c_str(), nullptr));
  auto sddlOf = [](const fs::path& p) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    EXPECT_EQ(GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    wchar_t* text = nullptr;
    std::string out;
    if (sd && ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &text, nullptr)) {
      out = fromWide(text);
      LocalFree(text);
    }
    LocalFree(sd);
    return out;
  };
  const std::string plain = sddlOf(root() / "plain");
  for (const fs::path& dir : {root() / "data", root() / "data" / "logs"}) {
    SCOPED_TRACE(dir.string());
    const std::string sddl = sddlOf(dir);
    if (underWine()) {
      EXPECT_NE(plain.find(";;;WD)"), std::string::npos) << plain;
      EXPECT_EQ(sddl.find(";;;WD)"), std::string::npos) << sddl;
      EXPECT_NE(sddl.find(";;;SY)"), std::string::npos) << sddl;
    } else {
      EXPECT_EQ(sddl.substr(0, 3), "D:P") << sddl;
      EXPECT_TRUE(sddl.ends_with("(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)")) << sddl;
    }
    EXPECT_EQ(folderExposure(dir.string()), "");
  }
}
#endif

TEST(DailyPath, TrailingSeparatorsGoButRootsStay) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"logs", "logs"}, {"logs/", "logs"}, {"a/logs///", "a/logs"}, {"/", "/"}, {"", ""},
  };
#ifdef _WIN32
  const std::vector<Case> windows = {
      {"C:\\data\\logs\\", "C:\\data\\logs"}, {"C:\\data\\logs\\/", "C:\\data\\logs"}, {"C:\\", "C:\\"},
      {"\\\\?\\C:\\", "\\\\?\\C:\\"}, {"\\\\?\\C:\\logs\\", "\\\\?\\C:\\logs"},
  };
  cases.insert(cases.end(), windows.begin(), windows.end());
#endif
  for (const Case& c : cases) EXPECT_EQ(withoutTrailingSeparators(c.in), c.want) << c.in;
}

TEST(DailyName, MatchesPrefixAndFourTwoTwoCharacters) {
  struct Case {
    const char* name;
    const char* prefix;
    bool match;
  };
  const Case cases[] = {
      {"supervisor-2025-03-07.log", "supervisor", true},
      {"supervisor-abcd-ef-gh.log", "supervisor", true},
      {"supervisor-2025-03-0\xC3\xA9.log", "supervisor", true},  // one character, two bytes
      {"supervisor-2025-03-0\xFF.log", "supervisor", true},      // a broken byte counts as one
      {"supervisor-2025-03-\xC3\xA9.log", "supervisor", false},  // too few characters
      {"agent-output-2025-03-07.log", "agent-output", true},
      {"agent-output-2025-03-07.log", "supervisor", false},
      {"supervisor-2025-03-07.log", "agent-output", false},
      {"supervisor.log", "supervisor", false},
      {"supervisor-2025-03-07.log.bak", "supervisor", false},
      {"supervisor-2025-3-07.log", "supervisor", false},
      {"supervisor-2025-03-007.log", "supervisor", false},
      {"supervisor--2025-03-07.log", "supervisor", false},
      {"supervisor-2025-03-07.LOG", "supervisor", false},
      {"Supervisor-2025-03-07.log", "supervisor", false},
      {"supervisor-2025/03-07.log", "supervisor", false},
      {"supervisor-2025-03-07", "supervisor", false},
      {"", "supervisor", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isDailyName(c.name, c.prefix), c.match) << c.name << " / " << c.prefix;
}

}  // namespace
}  // namespace tessary::logs
