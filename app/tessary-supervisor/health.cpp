/*
 * Fills the flat Health record, carries it as JSON and turns it into an exit status. The answering
 * process builds it with healthOf and writes it with encodeHealth; the asking process reads that
 * line with decodeHealth, or uses withoutAnswer when it got none. healthExitStatus then looks at
 * the state and the connection alone. The functions share no state, and optional members stay
 * unset where there is nothing to report, so a count of 0 is a real zero.
 */
#include "health.h"

#include <chrono>
#include <cstdio>

namespace tessary::app {

namespace {

std::optional<std::string> nonEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace

Health healthOf(const supervisor::Status& st, std::string_view version, std::int64_t supervisorPid,
                std::string_view logDir, std::string_view logError,
                const std::optional<supervisor::Counts>& counts) {
  Health h;
  h.version = std::string(version);
  h.supervisorPid = supervisorPid;
  // decodeHealth refuses an empty state, so a snapshot without one has to be given a state here.
  h.state = st.State.empty() ? std::string(supervisor::StateStarting) : st.State;
  // PID 0 stands for no process and leaves agentPid unset.
  if (st.PID != 0) h.agentPid = st.PID;
  h.connected = st.Connected;
  h.agentVersion = nonEmpty(st.AgentVersion);
  h.lastExit = nonEmpty(st.LastExit);
  // The snapshot keeps the last due time after the launch; it is only due
  // while the supervisor waits to restart.
  if (st.RestartAt && st.State == supervisor::StateRestarting) h.restartAt = rfc3339(*st.RestartAt);
  h.logs = std::string(logDir);
  h.logError = nonEmpty(logError);
  if (!counts) return h;
  const supervisor::Counts& c = *counts;
  auto time = [](const std::optional<supervisor::WallTime>& t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    return rfc3339(*t);
  };
  h.since = rfc3339(c.since);
  h.agentSince = time(c.agentSince);
  h.launches = c.launches;
  h.crashes = c.crashes;
  h.hangs = c.hangs;
  h.restarts = c.restarts;
  h.prints = c.prints;
  h.printFailures = c.printFailures;
  // The time decides whether there was a failure; one with an empty text is still reported.
  if (c.lastPrintErrorAt) h.lastPrintError = PrintError{c.lastPrintError, rfc3339(*c.lastPrintErrorAt)};
  h.lastPing = time(c.lastPing);
  h.missedPings = c.missedPings;
  return h;
}

Health withoutAnswer(std::string_view state, std::string_view why, std::optional<std::int64_t> supervisorPid) {
  Health h;
  h.state = std::string(state);
  h.supervisorPid = supervisorPid;
  h.error = nonEmpty(why);
  return h;
}

Expected<std::string> encodeHealth(const Health& h) {
  // Text that is not UTF-8 (an agent's version) is written as U+FFFD.
  auto text = protocol::json::encode(h);
  if (!text) return fail(Error::wrap("status answer", text.error()));
  return text;
}

Expected<Health> decodeHealth(std::string_view text) {
  auto h = protocol::json::decode<Health>(text);
  if (!h) return fail(Error::wrap("status answer", h.error()));
  // Well-formed JSON is not enough: healthExitStatus would take an empty state for an agent that
  // is not connected and give 1.
  if (!h->supervisorPid || h->state.empty()) {
    return fail(Error::make("status answer: no supervisor_pid or state"));
  }
  return h;
}

int healthExitStatus(const Health& h) {
  if (h.state == kNoSupervisor) return kNoSupervisorRuns;
  if (h.state == kNotAnswering) return kSupervisorNotAnswering;
  if (h.state == supervisor::StateRunning && h.connected) return kAgentConnected;
  return kAgentNotConnected;
}

std::string rfc3339(supervisor::WallTime t) {
  using namespace std::chrono;
  // floor rounds towards the past, so times before 1970 work too: -1 ms falls on day -1 with
  // 23:59:59.999 as its time of day, where truncation would give a negative one.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd(day);
  const hh_mm_ss<milliseconds> tod(ms - day);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()), static_cast<int>(tod.subseconds().count()));
  return buf;
}

}  // namespace tessary::app
