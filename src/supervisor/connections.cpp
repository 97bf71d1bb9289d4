#include "supervisor/connections.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "base/reactor.h"
#include "base/text.h"
#include "base/threads.h"
#include "logs/logger.h"
#include "pipe/listener.h"
#include "supervisor/hello.h"

namespace tessary::supervisor {

using protocol::CodeBadRequest;
using protocol::CodeBusy;
using protocol::CodeUnauthorized;
using protocol::CodeUnsupportedProtocol;
using protocol::Errorf;
using protocol::Reply;
using protocol::Session;

// What one connection knows of itself; touched only on the task that
// answers its requests, but for `stranger`, which its end also clears.
// Shared with its session's hooks: a close made on another task (the run
// task) runs them after the serving task may have returned.
struct AgentConnections::Connection {
  std::weak_ptr<Session> session;
  // The process at the other end, where the stream can tell.
  std::optional<std::uint32_t> peer;
  bool authenticated = false;
  // The run whose agent it was admitted as.
  std::uint64_t run = 0;
  // The hello deadline, kept by the session's answering task (where the
  // hello is answered too) and dropped once the connection is admitted, so
  // that an idle agent keeps no deadline waiting.
  std::uint64_t helloDeadline = 0;
  // Counted among the strangers until it is admitted or gone.
  std::atomic<bool> stranger = false;
};

AgentConnections::AgentConnections(AgentGate& gate, const Config& cfg, OpServices services)
    : gate_(gate), cfg_(cfg), services_(std::move(services)) {
  // On the run task's reactor the pipe needs no task of its own; a
  // listener that cannot accept there gets one.
  if (cfg_.Loop != nullptr) {
    Error e = cfg_.Listener->acceptOn(*cfg_.Loop, cfg_.AcceptRetry,
                                      [this](Expected<std::shared_ptr<protocol::Stream>> conn) {
                                        if (conn) return take(std::move(*conn));
                                        if (!stopped_.fired()) log("pipe accept: " + conn.error().text());
                                      });
    if (!e) {
      acceptsOnLoop_ = true;
      return;
    }
    if (!e.is(pipe::ErrNoReactorAccept)) log("pipe accept: " + e.text());
  }
  acceptor_ = startThread([this] { accept(); });
}

AgentConnections::~AgentConnections() {
  // On the reactor's own task: its timer cannot be running meanwhile.
  if (cfg_.Loop != nullptr) cfg_.Loop->cancel(refusalTimer_);
  stopAccepting();
  if (acceptor_.joinable()) acceptor_.join();
  // A connection the acceptor handed to the reactor's task and that was not
  // yet taken there closes as that work goes.
  alive_.reset();
  // The agent has been stopped by now: what its connections have not begun
  // is dropped, and a printing call still running is left to Work.
  end_.second();
  std::map<std::uint64_t, Served> left;
  {
    std::lock_guard lk(m_);
    stopping_ = true;
    left.swap(served_);
  }
  for (auto& [id, c] : left) {
    if (c.session) c.session->Close();
  }
  for (auto& [id, c] : left) {
    if (c.task.joinable()) c.task.join();
    // Read through the reactor, on whose task this runs: its reading ends
    // here, at once, and its answering task is joined.
    if (c.onLoop && c.session && c.connection) finished(*c.connection, *c.session, c.session->EndServing());
  }
}

void AgentConnections::stopAccepting() {
  if (stopped_.fire()) cfg_.Listener->close();
}

void AgentConnections::log(const std::string& line) {
  if (cfg_.Log) cfg_.Log->log(line);
}

void AgentConnections::accept() {
  for (;;) {
    auto conn = cfg_.Listener->accept();
    if (!conn) {
      if (stopped_.fired()) return;
      log("pipe accept: " + conn.error().text());
      // Not cut short by the stop: the next accept fails at once then.
      stopped_.waitUntil(Clock::now() + cfg_.AcceptRetry);
      continue;
    }
    take(std::move(*conn));
  }
}

void AgentConnections::take(std::shared_ptr<protocol::Stream> conn) {
  // A process other than the agent's may hold only a few connections
  // that have not said hello; more would only cost threads and memory.
  std::optional<std::uint32_t> peer = conn->peerProcessId();
  bool stranger = !peer || !gate_.isAgentProcess(*peer);
  // The connection is counted and given its entry under the lock; it is
  // closed, its task started and anything logged outside it.
  std::uint64_t id = 0;
  try {
    std::lock_guard lk(m_);
    if (!stranger || strangers_ < cfg_.StrangerLimit) {
      served_.try_emplace(nextId_ + 1);
      id = ++nextId_;
      if (stranger) ++strangers_;
    }
  } catch (const std::bad_alloc&) {
    // Not counted: closed below, like one beyond the limit.
  }
  if (id == 0) {
    conn->close();
    return;
  }
  // Read through the run task's reactor, so that the connection has no
  // task of its own but the one that answers it: at once when accepted
  // there, else on its next round.
  if (cfg_.Loop != nullptr && !acceptsOnLoop_) {
    try {
      cfg_.Loop->post([this, alive = std::weak_ptr<bool>(alive_), id, conn, peer, stranger] {
        if (alive.lock()) readOnLoop(id, conn, peer, stranger);
      });
      return;
    } catch (const std::bad_alloc&) {
      // Served as without the reactor.
    }
  }
  if (cfg_.Loop != nullptr && acceptsOnLoop_) return readOnLoop(id, conn, peer, stranger);
  startServing(id, conn, peer, stranger);
}

void AgentConnections::readOnLoop(std::uint64_t id, const std::shared_ptr<protocol::Stream>& conn,
                                  std::optional<std::uint32_t> peer, bool stranger) {
  std::shared_ptr<Connection> shared;
  std::shared_ptr<Session> session = serveOnLoop(id, conn, peer, stranger, shared);
  if (!session) return;
  // This stream is read by a task of its own, as without the reactor.
  std::string why;
  if (startTask(id, [this, id, session, shared] {
        finished(*shared, *session, session->Serve());
        ended(id);
      }, why)) {
    return;
  }
  session->Close();
  admitted(*shared);
  forget(id);
  log("closed a pipe connection: cannot start its task: " + why);
}

void AgentConnections::startServing(std::uint64_t id, const std::shared_ptr<protocol::Stream>& conn,
                                    std::optional<std::uint32_t> peer, bool stranger) {
  std::string why;
  if (startTask(id, [this, id, c = conn, peer, stranger] { serve(id, c, peer, stranger); }, why)) return;
  {
    std::lock_guard lk(m_);
    served_.erase(id);
    if (stranger) --strangers_;
  }
  // This connection cannot be served; the next one may be.
  conn->close();
  log("closed a pipe connection: cannot start its task: " + why);
}

template <class F>
bool AgentConnections::startTask(std::uint64_t id, F work, std::string& why) {
  std::jthread task;
  try {
    task = startThread(std::move(work));
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
  {
    std::lock_guard lk(m_);
    if (auto it = served_.find(id); it != served_.end()) it->second.task = std::move(task);
  }
  // Its end came first, and the end of another took its entry: there is
  // nothing left to hold it, so it is joined here.
  if (task.joinable()) task.join();
  return true;
}

void AgentConnections::admitted(Connection& c) {
  if (!c.stranger.exchange(false)) return;
  std::lock_guard lk(m_);
  --strangers_;
}

std::shared_ptr<Session> AgentConnections::open(std::uint64_t id, std::shared_ptr<protocol::Stream> conn,
                                                std::optional<std::uint32_t> peer, bool stranger,
                                                std::shared_ptr<Connection>& shared) {
  std::shared_ptr<Session> session;
  try {
    shared = std::make_shared<Connection>();
    shared->peer = peer;
    shared->stranger = stranger;
    protocol::SessionOptions options;
    options.lines.max = cfg_.HelloLineLimit;
    options.replyTimeout = cfg_.ReplyTimeout;
    options.carryOutUntil = end_.first;
    // The agent is disconnected as soon as its connection closes, though the
    // requests it read may still be carried out for a while.
    options.onClose = [this, shared] {
      if (auto s = shared->session.lock()) gate_.detach(s);
    };
    session = protocol::NewSession(
        conn, [this, shared](const Context& ctx, std::string_view op, std::string_view params) {
          return handle(*shared, ctx, op, params);
        },
        std::move(options));
  } catch (const std::bad_alloc&) {
    conn->close();
    log("closed a pipe connection: " + protocol::ErrOutOfMemory.text());
    if (shared) {
      admitted(*shared);
    } else if (stranger) {
      std::lock_guard lk(m_);
      --strangers_;
    }
    shared.reset();
    return nullptr;
  }
  Connection& c = *shared;
  c.session = session;
  bool stopping = false;
  {
    std::lock_guard lk(m_);
    stopping = stopping_;
    if (!stopping) {
      Served& entry = served_[id];
      entry.session = session;
      entry.connection = shared;
    }
  }
  if (stopping) session->Close();
  c.helloDeadline = session->closeAt(Clock::now() + cfg_.HelloDeadline);
  return session;
}

void AgentConnections::serve(std::uint64_t id, std::shared_ptr<protocol::Stream> conn, std::optional<std::uint32_t> peer,
                  bool stranger) {
  std::shared_ptr<Connection> shared;
  std::shared_ptr<Session> session = open(id, std::move(conn), peer, stranger, shared);
  if (session) finished(*shared, *session, session->Serve());
  ended(id);
}

void AgentConnections::finished(Connection& c, Session& session, const Error& end) {
  admitted(c);
  if (std::size_t dropped = session.Dropped(); dropped > 0 && c.authenticated) {
    log("dropped " + std::to_string(dropped) + " request(s) the agent sent before the stop");
  }
  // A connection that ends as connections do (closed by either side) says
  // nothing; one we had to end for want of resources or of a reader does.
  for (const Error& why : {protocol::ErrOutOfMemory, protocol::ErrNoAnsweringTask, protocol::ErrReplyNotTaken}) {
    if (end.is(why)) {
      log("closed a pipe connection: " + end.text());
      break;
    }
  }
}

std::shared_ptr<Session> AgentConnections::serveOnLoop(std::uint64_t id, const std::shared_ptr<protocol::Stream>& conn,
                                                       std::optional<std::uint32_t> peer, bool stranger,
                                                       std::shared_ptr<Connection>& shared) {
  std::shared_ptr<Session> session = open(id, conn, peer, stranger, shared);
  if (!session) {
    forget(id);
    return nullptr;
  }
  // Its end comes on this task too, in a later round; the session is held
  // by its entry until then.
  std::weak_ptr<Session> weak = session;
  Error e;
  try {
    e = session->ServeOn(*cfg_.Loop, [this, id, shared, weak](Error end) {
      if (auto s = weak.lock()) finished(*shared, *s, end);
      forget(id);
    });
  } catch (const std::bad_alloc&) {
    // This connection's reading cannot be had; others go on.
    session->Close();
    e = protocol::ErrOutOfMemory;
  }
  if (!e) {
    std::lock_guard lk(m_);
    if (auto it = served_.find(id); it != served_.end()) it->second.onLoop = true;
    return nullptr;
  }
  // Not read through the reactor (the stream cannot be, or the reactor
  // waits on all it can): the caller gives it a task.
  if (!session->Done().fired()) return session;
  finished(*shared, *session, e);
  forget(id);
  return nullptr;
}

void AgentConnections::forget(std::uint64_t id) {
  Served gone;
  std::lock_guard lk(m_);
  if (auto it = served_.find(id); it != served_.end()) {
    gone = std::move(it->second);
    served_.erase(it);
  }
  // `gone` goes after the lock: it is declared before the guard.
}

// A task cannot join itself: each connection's task, as it ends, joins
// those that ended before it, so at most the last one to end waits for
// the next, or for the end.
void AgentConnections::ended(std::uint64_t id) {
  std::vector<std::jthread> done;
  {
    std::lock_guard lk(m_);
    try {
      for (auto it = ended_.begin(); it != ended_.end();) {
        if (auto c = served_.find(*it); c != served_.end()) {
          done.push_back(std::move(c->second.task));
          served_.erase(c);
        }
        it = ended_.erase(it);
      }
      ended_.push_back(id);
    } catch (const std::bad_alloc&) {
      // What is left is joined by the next connection to end, or the end.
    }
  }
  // Their work has ended; only the threads' own ends are left.
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
}

std::size_t AgentConnections::timersWaiting() {
  std::size_t n = timers_.waiting() + (cfg_.Loop != nullptr ? cfg_.Loop->timersWaiting() : 0);
  std::lock_guard lk(m_);
  for (auto& [id, c] : served_) {
    if (c.session) n += c.session->closesWaiting();
  }
  return n;
}

Reply AgentConnections::handle(Connection& c, const Context& ctx, std::string_view op, std::string_view params) {
  if (c.authenticated) {
    return operate(services_, RequestLife{ctx, end_.first, c.run}, op, params);
  }
  if (op != "hello") return refuse(c, Errorf(CodeUnauthorized, "send hello first"));
  return hello(c, params);
}

Reply AgentConnections::hello(Connection& c, std::string_view params) {
  auto p = protocol::json::decode<helloParams>(params);
  if (!p) return refuse(c, Errorf(CodeBadRequest, "hello: %v", p.error()));
  // The token is in the agent's environment, so only the agent and what it
  // starts are admitted with it: anyone else who learned it is refused the
  // same way.
  if (!gate_.admits(p->Token, c.peer)) {
    refusedWrongToken();
    return refuse(c, Errorf(CodeUnauthorized, "wrong token"));
  }
  if (std::find(p->Protocols.begin(), p->Protocols.end(), 1) == p->Protocols.end()) {
    return refuse(c, Errorf(CodeUnsupportedProtocol, "this supervisor speaks protocol %d", 1));
  }
  auto session = c.session.lock();
  if (!session) return refuse(c, Errorf(CodeBusy, "another agent is connected"));
  AgentGate::Admission in = gate_.attach(session, *p, p->Token, c.peer);
  if (in.kind == AgentGate::Admission::WrongToken) {
    refusedWrongToken();
    return refuse(c, Errorf(CodeUnauthorized, "wrong token"));
  }
  if (in.kind == AgentGate::Admission::Busy) return refuse(c, Errorf(CodeBusy, "another agent is connected"));
  c.run = in.run;
  c.authenticated = true;
  session->keepOpen(c.helloDeadline);
  admitted(c);
  session->SetLineLimit(protocol::LineLimits{}.max);
  helloResult r;
  r.SupervisorVersion = cfg_.Version.empty() ? "dev" : cfg_.Version;
  r.Ops = ops();
  return Reply::success(std::move(r));
}

// A flood of wrong tokens must not flood the log: the first refusal is
// written at once, the ones after it are counted and written as one line
// when RefusalLogEvery has passed, and so on while they keep coming.
void AgentConnections::refusedWrongToken() {
  {
    std::lock_guard lk(m_);
    if (refusalsCounted_) {
      ++refusedSince_;
      return;
    }
    // Without a timer to write the count later, each refusal is written.
    refusalsCounted_ = countRefusalsLater();
  }
  log("refused a pipe connection: wrong token");
}

void AgentConnections::reportRefusals() {
  std::uint64_t n = 0;
  {
    std::lock_guard lk(m_);
    n = std::exchange(refusedSince_, 0);
    if (n == 0) {
      refusalsCounted_ = false;
      return;
    }
    refusalsCounted_ = countRefusalsLater();
  }
  log("refused a pipe connection: wrong token (" + std::to_string(n) + " more in the last " +
      formatDuration(cfg_.RefusalLogEvery) + ")");
}

bool AgentConnections::countRefusalsLater() {
  auto report = [this] { reportRefusals(); };
  if (cfg_.Loop == nullptr) return timers_.after(cfg_.RefusalLogEvery, report) != 0;
  try {
    refusalTimer_ = cfg_.Loop->at(Clock::now() + cfg_.RefusalLogEvery, report);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void AgentConnections::closeAfter(const std::shared_ptr<Session>& session, Duration d) {
  session->closeAt(Clock::now() + d);
}

// The refusal is answered first; the connection closes a moment later,
// whatever happened on it meanwhile.
Reply AgentConnections::refuse(Connection& c, protocol::Error e) {
  if (auto s = c.session.lock()) s->closeAt(Clock::now() + cfg_.RefusalClose);
  return Reply::failure(std::move(e));
}

}  // namespace tessary::supervisor
