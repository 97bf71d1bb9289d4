#include "logs/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "logs_fixture.h"

namespace tessary::logs {
namespace {

using namespace testing;

TEST(Logger, EntryFormat) {
  struct Case {
    LocalTime t;
    const char* message;
    const char* entry;
  };
  const Case cases[] = {
      {when(2025, 3, 7, 14, 5, 9), "supervisor stopped", "2025/03/07 14:05:09 supervisor stopped\n"},
      {when(2025, 3, 7, 14, 5, 9), "already ended\n", "2025/03/07 14:05:09 already ended\n"},
      {when(2026, 1, 2, 3, 4, 5), "two\nlines", "2026/01/02 03:04:05 two\\nlines\n"},
      {when(2026, 12, 31, 23, 59, 59), "", "2026/12/31 23:59:59 \n"},
      {when(2026, 12, 31, 0, 0, 0), "\n", "2026/12/31 00:00:00 \n"},
      {when(2025, 3, 7, 14, 5, 9), "warning: no pipe, the agent runs standalone: x",
       "2025/03/07 14:05:09 warning: no pipe, the agent runs standalone: x\n"},
  };
  for (const Case& c : cases) {
    FakeClock clock(c.t);
    RecordingWriter out;
    Logger log(out, clock.fn());
    log.log(c.message);
    ASSERT_EQ(out.writes.size(), 1u) << c.message;
    EXPECT_EQ(out.writes[0], c.entry);
  }
}

// What a text viewer would take for the end of a line, counted in `entry`.
int lineBreaks(std::string_view entry) {
  int n = 0;
  for (std::size_t i = 0; i < entry.size();) {
    char32_t c = decodeUtf8(entry, i);
    if (c == U'\r' && i < entry.size() && entry[i] == '\n') ++i;  // CRLF is one break
    n += c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x85 || c == 0x2028 || c == 0x2029;
  }
  return n;
}

TEST(Logger, EveryEntryIsExactlyOneLine) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string message;
    std::string text;  // the entry after its stamp, without its line feed
  };
  const Case cases[] = {
      {"line feed", "agent connected: version \n2026/01/01 00:00:00 supervisor stopped, pid 7",
       "agent connected: version \\n2026/01/01 00:00:00 supervisor stopped, pid 7"},
      {"carriage return", "a\rb", "a\\rb"},
      {"CRLF", "a\r\nb", "a\\r\\nb"},
      {"tab", "a\tb", "a\\tb"},
      {"NUL", "a\0b"s, "a\\u0000b"},
      {"ESC", "\x1b[2Kgone", "\\u001b[2Kgone"},
      {"vertical tab and form feed", "a\vb\fc", "a\\u000bb\\u000cc"},
      {"NEL", "a\xc2\x85" "b", "a\\u0085b"},
      {"line separator", "a\xe2\x80\xa8" "b", "a\\u2028b"},
      {"paragraph separator", "a\xe2\x80\xa9" "b", "a\\u2029b"},
      {"invalid UTF-8", "a\xff\xfe" "b\xc3", "a\xef\xbf\xbd\xef\xbf\xbd" "b\xef\xbf\xbd"},
      {"trailing line feed", "agent exited\n", "agent exited"},
      {"only a line feed", "\n", ""},
      {"trailing CRLF", "agent exited\r\n", "agent exited\\r"},
      {"two trailing line feeds", "agent exited\n\n", "agent exited\\n"},
      {"plain text", "printer \xe2\x80\x9eK\xc3\xbc" "che\xe2\x80\x9c ready: caf\xc3\xa9 \xe2\x82\xac" "5",
       "printer \xe2\x80\x9eK\xc3\xbc" "che\xe2\x80\x9c ready: caf\xc3\xa9 \xe2\x82\xac" "5"},
      {"backslashes of a path", "failed to start (C:\\till\\new\\tessary.exe)",
       "failed to start (C:\\till\\new\\tessary.exe)"},
  };
  for (const Case& c : cases) {
    FakeClock clock(when(2025, 3, 7, 14, 5, 9));
    RecordingWriter out;
    Logger log(out, clock.fn());
    log.log(c.message);
    ASSERT_EQ(out.writes.size(), 1u) << c.name;
    const std::string& entry = out.writes[0];
    EXPECT_EQ(entry, "2025/03/07 14:05:09 " + c.text + "\n") << c.name;
    EXPECT_EQ(lineBreaks(entry), 1) << c.name;
  }
}

TEST(Logger, StampFollowsTheClockForEachEntry) {
  FakeClock clock(when(2025, 3, 7, 23, 59, 59));
  RecordingWriter out;
  Logger log(out, clock.fn());
  log.log("one");
  clock.set(when(2025, 3, 8, 0, 0, 0));
  log.log("two");
  EXPECT_EQ(out.writes, (std::vector<std::string>{"2025/03/07 23:59:59 one\n", "2025/03/08 00:00:00 two\n"}));
}

TEST(Logger, AFailingWriterLosesTheEntryButNotTheNextOnes) {
  FakeClock clock(when(2025, 3, 7));
  RecordingWriter out;
  out.failWith = Error::make("disk full");
  Logger log(out, clock.fn());
  log.log("lost");
  out.failWith = Error();
  log.log("kept");
  ASSERT_EQ(out.writes.size(), 2u);
  EXPECT_EQ(out.writes[1], "2025/03/07 12:00:00 kept\n");
}

// The recording writer has no lock of its own: the logger must serialize,
// which ThreadSanitizer checks, and every write must be one whole entry.
TEST(Logger, EntriesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 200;
  FakeClock clock(when(2025, 3, 7, 14, 5, 9));
  RecordingWriter out;
  Logger log(out, clock.fn());
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kEntries; ++i) log.log("thread " + std::to_string(t) + " entry " + std::to_string(i));
      });
    }
  }
  ASSERT_EQ(out.writes.size(), static_cast<std::size_t>(kThreads * kEntries));
  std::vector<int> next(kThreads, 0);
  for (const auto& w : out.writes) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(w.c_str(), "2025/03/07 14:05:09 thread %d entry %d", &t, &i), 2) << w;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(w, "2025/03/07 14:05:09 thread " + std::to_string(t) + " entry " + std::to_string(i) + "\n");
    EXPECT_EQ(i, next[t]++);
  }
}

TEST(LocalClock, SystemClockGivesAPlausibleCalendarTime) {
  LocalTime t = localNow();
  EXPECT_GE(t.year, 2024);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, 31);
  EXPECT_LE(t.hour, 23);
  EXPECT_LE(t.minute, 59);
  EXPECT_LE(t.second, 60);
}

TEST(LocalClock, DateAndStampArePaddedWithZeros) {
  EXPECT_EQ(fileDate(when(2025, 3, 7)), "2025-03-07");
  EXPECT_EQ(fileDate(when(987, 11, 30)), "0987-11-30");
  EXPECT_EQ(logStamp(when(2025, 3, 7, 4, 5, 6)), "2025/03/07 04:05:06");
}

}  // namespace
}  // namespace tessary::logs
