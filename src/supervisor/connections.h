// The agent connections: the accept loop, one session per connection, the
// hello that admits one agent at a time, and the operations an admitted
// agent may ask for (operations.cpp). They reach the supervision loop only
// through its AgentGate.
//
// AgentConnections exists while Run runs with a listener. Tasks: the accept
// loop (none when the listener accepts through the run task's reactor,
// cfg.Loop: its callbacks then hand over each new client), one task per
// connection (its session's read loop, which answers its requests on a
// task of its own for the connection's whole life; that task keeps the
// connection's hello deadline and its closes too), and, without the
// reactor, the scheduler's task from the first wrong token on, to write the
// count of refusals (on the reactor that is one of its timers). It owns and
// joins all of them. A connection that ends still has the requests it read
// carried out; only the end of AgentConnections (the program's end) drops
// those not begun, and printing calls run on Work, so a request never
// holds that join for long.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/scheduler.h"
#include "protocol/session.h"
#include "supervisor/config.h"
#include "supervisor/gate.h"
#include "supervisor/operations.h"

namespace tessary::supervisor {

class AgentConnections {
 public:
  // Starts accepting on cfg.Listener, which must be set; admitted agents
  // are served with `services`.
  AgentConnections(AgentGate& gate, const Config& cfg, OpServices services);
  // Stops accepting, drops what the connections read and did not begin,
  // closes them and joins every task.
  ~AgentConnections();
  AgentConnections(const AgentConnections&) = delete;
  AgentConnections& operator=(const AgentConnections&) = delete;

  // Closes the listener: no new connection is taken (the program stops).
  // Any task, but the reactor's when it accepts there; a second call does
  // nothing.
  void stopAccepting();

  // Closes the session after d, unless it has ended by then.
  void closeAfter(const std::shared_ptr<protocol::Session>& session, Duration d);

  // Timers waiting, its connections' deadlines included, for those who
  // watch it (tests): an admitted connection has dropped its hello
  // deadline, so an idle agent keeps none.
  std::size_t timersWaiting();

 private:
  struct Connection;
  struct Served {
    std::jthread task;
    std::shared_ptr<protocol::Session> session;
  };

  void accept();
  // Serves a connection just accepted, on a task of its own.
  void take(std::shared_ptr<protocol::Stream> conn);
  void serve(std::uint64_t id, std::shared_ptr<protocol::Stream> conn, std::optional<std::uint32_t> peer,
             bool stranger);
  // The connection no longer counts among the strangers.
  void admitted(Connection& c);
  void refusedWrongToken();
  // Sets the timer that writes the count of refusals (under m_); false
  // when none can be had.
  bool countRefusalsLater();
  void reportRefusals();
  protocol::Reply handle(Connection& c, const Context& ctx, std::string_view op, std::string_view params);
  protocol::Reply hello(Connection& c, std::string_view params);
  protocol::Reply refuse(Connection& c, protocol::Error e);
  // A connection's task has done its work: the last thing it does.
  void ended(std::uint64_t id);
  void log(const std::string& line);

  AgentGate& gate_;
  const Config& cfg_;
  OpServices services_;
  std::mutex m_;
  std::map<std::uint64_t, Served> served_;
  // Connections whose task has done its work, not yet joined.
  std::vector<std::uint64_t> ended_;
  std::uint64_t nextId_ = 0;
  bool stopping_ = false;
  // Connections from other processes than the agent's, not yet admitted.
  std::size_t strangers_ = 0;
  // Wrong-token refusals since the last line about them, while counting.
  bool refusalsCounted_ = false;
  std::uint64_t refusedSince_ = 0;
  // Ends when AgentConnections goes: the program is ending, so requests
  // not begun are dropped and waits for printing calls are given up.
  std::pair<Context, CancelFunc> end_ = Context::withCancel(Context::background());
  // The count of refusals without the reactor; after what it uses, so that
  // it is joined before that goes.
  Scheduler timers_;
  // The count's timer on the reactor, while one is set (under m_).
  std::uint64_t refusalTimer_ = 0;
  Event stopped_;  // no more accepting
  std::jthread acceptor_;  // none while accepting through the reactor
};

}  // namespace tessary::supervisor
