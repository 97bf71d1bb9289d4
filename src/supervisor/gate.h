// What the agent connections may ask of the supervision loop, and all they
// may: the run's state (its token, the agent's processes, the current
// session) stays the loop's own.
//
// Threading: any connection's task, at any time while the loop runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "supervisor/hello.h"

namespace tessary::protocol {
class Session;
}

namespace tessary::supervisor {

class AgentGate {
 public:
  // Whether the process with this id is the running agent or one it
  // started.
  virtual bool isAgentProcess(std::uint32_t pid) = 0;
  // Whether a hello with this token, from this process (where the stream
  // can tell), is the current run's agent.
  virtual bool admits(std::string_view token, std::optional<std::uint32_t> peer) = 0;
  // What a hello that passed the token check becomes: the current run's
  // agent, refused (its run ended since the check, so its token or its
  // process admits nobody any more), or kept out while another agent is
  // connected.
  struct Admission {
    enum Kind { Attached, WrongToken, Busy } kind;
    // The run whose agent it is, when attached.
    std::uint64_t run = 0;
  };
  // Makes the session the current run's agent's: the token and the
  // process are checked again and the session attached in one step, so
  // that a run that ends meanwhile leaves nothing attached to it. A
  // session that has closed already is not made current, but may go on as
  // the agent's (what it read is still carried out).
  virtual Admission attach(const std::shared_ptr<protocol::Session>& s, const helloParams& hello,
                           std::string_view token, std::optional<std::uint32_t> peer) = 0;
  // Forgets the session if it is the current one.
  virtual void detach(const std::shared_ptr<protocol::Session>& s) = 0;

 protected:
  ~AgentGate() = default;
};

}  // namespace tessary::supervisor
