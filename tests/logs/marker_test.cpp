#include "logs/marker.h"

#include <gtest/gtest.h>

#include <regex>

#include "logs/file.h"
#include "logs_fixture.h"

namespace tessary::logs {
namespace {

using namespace testing;

using MarkerTest = ScratchDir;

TEST_F(MarkerTest, ThePathIsBesideTheLogsFolder) {
  EXPECT_EQ(RunMarkerPath(fs::path("D:") / "Tessary"), fs::path("D:") / "Tessary" / "supervisor.running");
  EXPECT_EQ(runMarkerFile(path("data")), joinPath(path("data"), "supervisor.running"));
}

TEST_F(MarkerTest, MarkingMakesTheDataFolderAndSaysWhoAndWhen) {
  ASSERT_FALSE(markRunning(path("a/data"), 4120));
  std::string text = readFile(root() / "a" / "data" / "supervisor.running");
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(pid 4120 started \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\n)")))
      << text;
  // Written again, it is replaced, not appended to.
  ASSERT_FALSE(markRunning(path("a/data"), 7));
  EXPECT_TRUE(readFile(root() / "a" / "data" / "supervisor.running").starts_with("pid 7 started ")) << text;
  EXPECT_FALSE(removeFile(runMarkerFile(path("a/data"))));
  EXPECT_FALSE(pathExists(runMarkerFile(path("a/data"))));
  EXPECT_FALSE(removeFile(runMarkerFile(path("a/data")))) << "a missing marker is no error";
}

// The last entry's stamp comes from the newest log up to today, whatever
// follows it that is not an entry (an agent's half line, a file cut off).
TEST_F(MarkerTest, TheLastEntrysStampIsFoundInTheNewestLogUpToToday) {
  const fs::path dir = root() / "logs";
  fs::create_directories(dir);
  writeFile(dir / "supervisor-2025-03-06.log", "2025/03/06 08:00:00 supervisor stopped\n");
  writeFile(dir / "supervisor-2025-03-07.log",
            "2025/03/07 09:00:00 supervisor dev started (pid 1), agent: a\n2025/03/07 09:14:05 agent connected\n"
            "cut off in the mid");
  writeFile(dir / "supervisor-2031-01-01.log", "2031/01/01 00:00:00 from a clock set wrong\n");
  writeFile(dir / "agent-output-2025-03-07.log", "2025/03/07 23:00:00 not ours\n");
  EXPECT_EQ(lastEntryStamp(dir.string(), "supervisor", "2025-03-07"), "2025/03/07 09:14:05");
  EXPECT_EQ(lastEntryStamp(dir.string(), "supervisor", "2025-03-06"), "2025/03/06 08:00:00");
  EXPECT_EQ(lastEntryStamp(dir.string(), "supervisor", "2025-03-05"), std::nullopt);
  writeFile(dir / "supervisor-2025-03-08.log", "no entry at all\n");
  EXPECT_EQ(lastEntryStamp(dir.string(), "supervisor", "2025-03-08"), std::nullopt);
  EXPECT_EQ(lastEntryStamp(path("missing"), "supervisor", "2025-03-08"), std::nullopt);
}

}  // namespace
}  // namespace tessary::logs
