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
                        json::field("logs", &Health::logs),
                        json::field("error", &Health::error, json::Omit::Empty),
                        json::field("log_error", &Health::logError, json::Omit::Empty));
  }
  friend bool operator==(const Health&, const Health&) = default;
};

// The running supervisor's answer from its newest snapshot. Before its
// first snapshot it is starting the agent.
Health healthOf(const supervisor::Status& st, std::string_view version, std::int64_t supervisorPid,
                std::string_view logDir, std::string_view logError = {});

// What is known without an answer: none runs (kNoSupervisor), or one holds
// the guard but said nothing (kNotAnswering, with the reason).
Health withoutAnswer(std::string_view state, std::string_view why = {});

// One line of JSON, without a line end.
Expected<std::string> encodeHealth(const Health& h);

// A supervisor's answer: JSON of a Health with its pid and a state; any
// other text is refused with the reason.
Expected<Health> decodeHealth(std::string_view text);

// 0 when the agent runs and is connected, 3 when no supervisor runs, else 1.
int healthExitStatus(const Health& h);

// t as RFC 3339 in UTC with milliseconds: "2025-03-07T14:05:09.250Z".
std::string rfc3339(supervisor::WallTime t);

}  // namespace tessary::app
