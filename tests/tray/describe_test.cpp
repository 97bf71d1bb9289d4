#include "tray/describe.h"

#include <gtest/gtest.h>

namespace tessary::tray {
namespace {

using namespace std::chrono_literals;
using supervisor::Status;

const supervisor::WallTime kNow = std::chrono::system_clock::now();

Status restartingIn(Duration wait, std::string lastExit = "exited with code 3") {
  Status st;
  st.State = "restarting";
  st.RestartAt = kNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(wait);
  st.LastExit = std::move(lastExit);
  return st;
}

Status withState(std::string state, bool connected = false, std::string version = "") {
  Status st;
  st.State = std::move(state);
  st.Connected = connected;
  st.AgentVersion = std::move(version);
  return st;
}

TEST(Describe, Cases) {
  struct Case {
    const char* name;
    Status st;
    Look want;
  } cases[] = {
      {"connected", withState("running", true, "1.4.2"), {"Running (v1.4.2)", green}},
      {"connected, no version", withState("running", true, ""), {"Running (v)", green}},
      {"not connected", withState("running", false, "1.4.2"), {"Running, not connected yet", amber}},
      {"starting", withState("starting"), {"Starting\u2026", amber}},
      {"stopping", withState("stopping"), {"Stopping\u2026", gray}},
      {"stopped", withState("stopped"), {"Stopped", gray}},
      {"empty state", withState(""), {"Stopped", gray}},
      {"unknown state", withState("paused"), {"Stopped", gray}},
      {"7.4 s", restartingIn(7400ms), {"Restarting\u2026", amber}},
      {"7.5 s rounds up", restartingIn(7500ms), {"Keeps stopping; retrying in 8s (exited with code 3)", red}},
      {"59 s", restartingIn(59s), {"Keeps stopping; retrying in 59s (exited with code 3)", red}},
      {"90 s", restartingIn(90s), {"Keeps stopping; retrying in 1m30s (exited with code 3)", red}},
      {"an hour", restartingIn(3600s), {"Keeps stopping; retrying in 1h0m0s (exited with code 3)", red}},
      {"an hour and a bit", restartingIn(3661s + 400ms), {"Keeps stopping; retrying in 1h1m1s (exited with code 3)", red}},
      {"empty last exit", restartingIn(60s, ""), {"Keeps stopping; retrying in 1m0s ()", red}},
      {"in the past", restartingIn(-30s), {"Restarting\u2026", amber}},
      {"no due time", withState("restarting"), {"Restarting\u2026", amber}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.st, kNow), c.want) << c.name;
}

}  // namespace
}  // namespace tessary::tray
