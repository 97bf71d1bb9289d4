// What -status prints: the state of the supervisor that runs in this logon
// session, as one line of JSON for support and fleet tools.
//
// The running supervisor makes it from its newest status snapshot and hands
// it to the asking process, which checks it, prints it and ends with the
// status it gives. Plain functions on values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/json.h"
#include "supervisor/status.h"

namespace tessary::app {

// The state when no supervisor runs in this logon session.
inline constexpr std::string_view kNoSupervisor = "not running";
// The state of a supervisor that holds the single-instance guard but gave
// no answer (it is older than -status, or it could not be asked in time).
inline constexpr std::string_view kNotAnswering = "not answering";

// Exit statuses of -status.
inline constexpr int kAgentConnected = 0;
inline constexpr int kAgentNotConnected = 1;
inline constexpr int kNoSupervisorRuns = 3;
// A supervisor holds the guard but gives no answer: hung, or older than
// -status. A remediation may end it (its pid is in supervisor_pid when it
// could be found) and start a new one.
inline constexpr int kSupervisorNotAnswering = 4;

// The last print that was answered failed: its answer and when.
struct PrintError {
  std::string text;
  std::string at;  // RFC 3339, UTC

  static constexpr auto jsonFields() {
    namespace json = protocol::json;
    return json::fields(json::field("text", &PrintError::text), json::field("at", &PrintError::at));
  }
  friend bool operator==(const PrintError&, const PrintError&) = default;
};

struct Health {
  std::optional<std::string> version;  // the running supervisor's own
  std::optional<std::int64_t> supervisorPid;
  // The agent's: starting, running, stopping, restarting or stopped; or
  // kNoSupervisor, kNotAnswering.
  std::string state;
  std::optional<std::int64_t> agentPid;
  bool connected = false;
  std::optional<std::string> agentVersion;
  std::optional<std::string> lastExit;
  std::optional<std::string> restartAt;  // when the next launch is due: RFC 3339, UTC
  std::optional<std::string> logs;       // the log folder
  // The running supervisor's counts since it started (times RFC 3339, UTC).
  std::optional<std::string> since;       // its start
  std::optional<std::string> agentSince;  // the running agent's launch
  std::optional<std::int64_t> launches;
  std::optional<std::int64_t> crashes;   // agents that ended without being asked to
  std::optional<std::int64_t> hangs;     // agents killed after missing pings
  std::optional<std::int64_t> restarts;  // restarts asked for
  std::optional<std::int64_t> prints;    // raw and document prints answered ok
  std::optional<std::int64_t> printFailures;
  std::optional<PrintError> lastPrintError;
  std::optional<std::string> lastPing;  // when the agent last answered a ping
  std::optional<std::int64_t> missedPings;  // in a row, now
  std::optional<std::string> error;      // why there is no answer; left out when there is one
  // Why the running supervisor cannot write its logs, while it cannot;
  // left out when it can.
  std::optional<std::string> logError;

  static constexpr auto jsonFields() {
    namespace json = protocol::json;
    return json::fields(json::field("version", &Health::version), json::field("supervisor_pid", &Health::supervisorPid),
                        json::field("state", &Health::state), json::field("agent_pid", &Health::agentPid),
                        json::field("connected", &Health::connected),
                        json::field("agent_version", &Health::agentVersion),
                        json::field("last_exit", &Health::lastExit), json::field("restart_at", &Health::restartAt),
                        json::field("logs", &Health::logs), json::field("since", &Health::since),
                        json::field("agent_since", &Health::agentSince), json::field("launches", &Health::launches),
                        json::field("crashes", &Health::crashes), json::field("hangs", &Health::hangs),
                        json::field("restarts", &Health::restarts), json::field("prints", &Health::prints),
                        json::field("print_failures", &Health::printFailures),
                        json::field("last_print_error", &Health::lastPrintError),
                        json::field("last_ping", &Health::lastPing),
                        json::field("missed_pings", &Health::missedPings),
                        json::field("error", &Health::error, json::Omit::Empty),
                        json::field("log_error", &Health::logError, json::Omit::Empty));
  }
  friend bool operator==(const Health&, const Health&) = default;
};

// The running supervisor's answer from its newest snapshot and its counts
// (none: those members are null). Before its first snapshot it is starting
// the agent.
Health healthOf(const supervisor::Status& st, std::string_view version, std::int64_t supervisorPid,
                std::string_view logDir, std::string_view logError = {},
                const std::optional<supervisor::Counts>& counts = std::nullopt);

// What is known without an answer: none runs (kNoSupervisor), or one holds
// the guard but said nothing (kNotAnswering, with the reason and its pid
// when it is known).
Health withoutAnswer(std::string_view state, std::string_view why = {},
                     std::optional<std::int64_t> supervisorPid = std::nullopt);

// One line of JSON, without a line end.
Expected<std::string> encodeHealth(const Health& h);

// A supervisor's answer: JSON of a Health with its pid and a state; any
// other text is refused with the reason.
Expected<Health> decodeHealth(std::string_view text);

// 0 when the agent runs and is connected, 3 when no supervisor runs, 4 when
// one runs and gives no answer, else 1.
int healthExitStatus(const Health& h);

// t as RFC 3339 in UTC with milliseconds: "2025-03-07T14:05:09.250Z".
std::string rfc3339(supervisor::WallTime t);

}  // namespace tessary::app
