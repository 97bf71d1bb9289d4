// The agent connections: the accept loop, one session per connection, the
// hello that admits one agent at a time, and the operations an admitted
// agent may ask for (operations.cpp). They reach the supervision loop only
// through its AgentGate.
//
// AgentConnections exists while Run runs with a listener. Tasks: the accept
// loop (none when the listener accepts through the run task's reactor,
// cfg.Loop: its callbacks then hand over each new client), per connection
// the task of its session that answers its requests for the connection's
// whole life (it keeps the connection's hello deadline and its closes too)
// and, unless the connection is read through the reactor (a stream that
// can be, on cfg.Loop), a task for its session's read loop; and, without
// the reactor, the scheduler's task from the first wrong token on, to write
// the count of refusals (on the reactor that is one of its timers). It owns
// and joins all of them; a connection read through the reactor ends there
// too, on the run task. A connection that ends still has the requests it read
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
    std::shared_ptr<Connection> connection;
    // Read through the run task's reactor (none of its own tasks reads).
    bool onLoop = false;
  };

  void accept();
  // Serves a connection just accepted: read through the run task's
  // reactor where it can be, else on a task of its own.
  void take(std::shared_ptr<protocol::Stream> conn);
  // On the reactor's task: serves it through the reactor, or when the
  // stream cannot be read there, on a task.
  void readOnLoop(std::uint64_t id, const std::shared_ptr<protocol::Stream>& conn,
                  std::optional<std::uint32_t> peer, bool stranger);
  // Serves it on a task of its own, or closes it saying why.
  void startServing(std::uint64_t id, const std::shared_ptr<protocol::Stream>& conn,
                    std::optional<std::uint32_t> peer, bool stranger);
  void serve(std::uint64_t id, std::shared_ptr<protocol::Stream> conn, std::optional<std::uint32_t> peer,
             bool stranger);
  // Makes the session of connection id and enters it (none, the
  // connection closed and said so, when memory for it cannot be had).
  std::shared_ptr<protocol::Session> open(std::uint64_t id, std::shared_ptr<protocol::Stream> conn,
                                          std::optional<std::uint32_t> peer, bool stranger,
                                          std::shared_ptr<Connection>& shared);
  // On the reactor's task: serves the connection through it. The session
  // when it must be served by a task of its own instead; none otherwise.
  std::shared_ptr<protocol::Session> serveOnLoop(std::uint64_t id, const std::shared_ptr<protocol::Stream>& conn,
                                                 std::optional<std::uint32_t> peer, bool stranger,
                                                 std::shared_ptr<Connection>& shared);
  // Starts the task that serves connection id; false, with why, when none
  // can start.
  template <class F>
  bool startTask(std::uint64_t id, F work, std::string& why);
  // What a connection's end leaves to say, once its session has ended.
  void finished(Connection& c, protocol::Session& session, const Error& end);
  // Drops the entry of a connection that has no task to join.
  void forget(std::uint64_t id);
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
  // Accepting through the reactor, whose task then takes each connection;
  // set before any is taken.
  bool acceptsOnLoop_ = false;
  // Held by what is handed to the reactor's task, which finds it gone once
  // this has gone (both only on that task).
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::jthread acceptor_;  // none while accepting through the reactor
};

}  // namespace tessary::supervisor
