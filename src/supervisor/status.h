// The status of the agent as the supervisor sees it: a plain value, always
// copied whole, that the tray shows and start-up hands on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::supervisor {

// Where the agent's life cycle stands; empty before the first launch.
inline constexpr std::string_view StateStarting = "starting";
inline constexpr std::string_view StateRunning = "running";
inline constexpr std::string_view StateStopping = "stopping";
inline constexpr std::string_view StateRestarting = "restarting";
inline constexpr std::string_view StateStopped = "stopped";

using WallTime = std::chrono::system_clock::time_point;

// A status snapshot, always copied whole.
struct Status {
  std::string State;
  std::int64_t PID = 0;
  bool Connected = false;
  std::string AgentVersion;
  std::string DashboardURL;
  std::string LastExit;
  std::optional<WallTime> RestartAt;  // when the next launch is due

  friend bool operator==(const Status&, const Status&) = default;
};

// What the supervisor has counted since it started, for those who check on
// a till from outside (-status). Kept beside the status, not in it: the
// tray has no use for it, and a count changing must not redraw the icon.
struct Counts {
  WallTime since{};                     // the supervisor's start
  std::optional<WallTime> agentSince;   // the running agent's launch; none while none runs
  std::int64_t launches = 0;            // agents started
  std::int64_t crashes = 0;             // agents that ended without being asked to
  std::int64_t hangs = 0;               // agents killed after missing pings
  std::int64_t restarts = 0;            // restarts asked for (the tray, "service.restart")
  std::int64_t prints = 0;              // raw and document prints answered ok
  std::int64_t printFailures = 0;       // and answered failed
  std::string lastPrintError;           // the last failed print's answer
  std::optional<WallTime> lastPrintErrorAt;
  std::optional<WallTime> lastPing;     // when the agent last answered a ping
  std::int64_t missedPings = 0;         // pings missed in a row now

  friend bool operator==(const Counts&, const Counts&) = default;
};

}  // namespace tessary::supervisor
