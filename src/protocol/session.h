// A Session runs the message protocol over one byte stream: it reads lines,
// answers the peer's requests through a Handler, matches the peer's
// responses to this side's calls, and writes each message whole. It knows
// nothing of what the stream is or what the operations mean.
//
// Threading: Serve() runs on the task that owns the connection and reads
// (or ServeOn() reads through a reactor, on its task, with no task waiting
// for the stream);
// requests are answered on a second task of the session's own, one at a
// time and in arrival order, so that a slow handler does not hold back the
// responses to this side's calls, which are always read. That task lives
// as long as Serve does and waits for the next request; it also keeps the
// session's close deadlines (closeAt). Call(), CallAsync(), Send(),
// Close() and Done() may be used from any task; calls may overlap. The
// write lock is held only around one write, the pending-table lock only
// around the table, the queue's lock only around the queue; none is held
// across a handler call or a wait. A reply has no write deadline, so it can
// hold the write lock for as long as the peer does not read; a call
// therefore waits for the lock only as long as its context allows, and a
// cancelled call gives up a write that waits, so a peer that stopped
// reading still makes calls fail in time. Share a session through its
// shared_ptr: it lives as long as anyone holds it.
//
// What the peer is told: every request it sent before the session closed
// is carried out, in order, also the ones still waiting when it closes
// (only the end of the work, SessionOptions::carryOutUntil, drops those
// not yet begun); once closed, nothing more is written, so a reply the
// peer could no longer read is never half-way true. A request that finds
// the queue full is answered at once with an error saying so.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <new>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/slot.h"
#include "protocol/json.h"
#include "protocol/linereader.h"
#include "protocol/message.h"
#include "protocol/stream.h"

namespace tessary {
class Reactor;
}

namespace tessary::protocol {

// Returned to calls still waiting when their session closes, and to
// replies written after it closed.
inline const tessary::Error ErrClosed = tessary::Error::make("connection closed");
// Why Serve ended when it had to end the session itself: memory for the
// connection could not be had, the task that answers requests could not
// start, or the peer did not take a reply in time.
inline const tessary::Error ErrOutOfMemory = tessary::Error::make("out of memory");
inline const tessary::Error ErrNoAnsweringTask = tessary::Error::make("cannot start the task that answers requests");
inline const tessary::Error ErrReplyNotTaken = tessary::Error::make("a reply was not read in time");

// What a handler answers: a result to encode (none: an empty object), or a
// wire error (which wins; a result beside it is dropped), or nothing at all
// when the outcome is not known (work given up while it may still happen:
// a failure would have the peer do it again). `then` runs once the reply
// has been written or could not be: work that may close the connection (a
// stop, a restart) must not overtake its own answer.
struct Reply {
  std::optional<json::Encodable> result;
  std::optional<Error> error;
  std::function<void()> then;
  bool unknown = false;

  static Reply success() { return {}; }
  static Reply success(json::Encodable r) { return {std::move(r), std::nullopt, {}}; }
  static Reply failure(Error e) { return {std::nullopt, std::move(e), {}}; }
  static Reply outcomeUnknown() {
    Reply r;
    r.unknown = true;
    return r;
  }
};

// Answers one request: the op and the exact text of its "params" (empty
// when the request had none). The context ends when the session closes:
// from then on nobody reads the answer, so work done only for the answer
// may stop; work with an effect of its own goes on.
using Handler = std::function<Reply(const Context& ctx, std::string_view op, std::string_view params)>;

struct SessionOptions {
  // The line limits to start with (SetLineLimit changes the maximum).
  LineLimits lines;
  // A reply the peer has not taken within this long closes the session, so
  // a peer that stopped reading cannot hold the task that answers it; none:
  // replies wait as long as the peer does.
  std::optional<Duration> replyTimeout;
  // Requests read while another is being answered wait in a queue of at
  // most this many, holding at most this many bytes of lines (one always
  // fits); a request beyond that is refused at once and reading goes on.
  std::size_t queuedRequests = 64;
  std::size_t queuedBytes = 16 * 1024 * 1024;
  // After the session closes, the requests it had read are still carried
  // out in order until this ends; then those not yet begun are dropped
  // (Dropped() counts them) and an open session closes. The program's end.
  Context carryOutUntil = Context::background();
  // Runs once, on the task that closes the session, right after it closed.
  std::function<void()> onClose;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Stream> rw, Handler handler, SessionOptions options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Reads until the stream ends or fails, answering requests and handing
  // responses to their calls. Returns the read error (ErrEOF after a clean
  // end, ErrLineTooLong, the stream's error, or why the answering task
  // could not start: nothing has been read then); always closes the
  // session, and returns once every request read has been carried out or
  // dropped (see carryOutUntil). Call it once.
  tessary::Error Serve();

  // What Serve returns, when serving through a reactor has ended.
  using OnEnd = std::function<void(tessary::Error)>;
  // Serve's work without a task that waits for the stream: the stream is
  // read through the reactor (Stream::readOn) and the requests are answered
  // on the session's answering task as with Serve. Once every request read
  // has been carried out or dropped, onEnd runs on the reactor's task with
  // what Serve would have returned. Call it on the reactor's task, once,
  // instead of Serve; whoever calls it keeps the session until onEnd (or
  // EndServing), and the reactor outlives it. The stream's readOn error
  // when it cannot be read so (nothing has begun: Serve may be called
  // instead); ErrNoAnsweringTask when the answering task cannot start (the
  // session is closed, nothing was read and onEnd is not called). Throws
  // std::bad_alloc when memory for it cannot be had.
  tessary::Error ServeOn(Reactor& reactor, OnEnd onEnd);
  // On the reactor's task, for an owner that goes: closes the session, ends
  // its reading at once and waits for its answering task, then returns what
  // onEnd would have been given (onEnd is not called). Nothing once serving
  // has ended.
  tessary::Error EndServing();

  // Requests read and never begun: because carryOutUntil ended first, or
  // because the queue was full once the session had closed (the peer could
  // no longer be told so).
  std::size_t Dropped() const;

  // Sends a request and waits for its response: the response's result text
  // (possibly empty), or the params' encoding error, the write error, the
  // context's error, ErrClosed, the peer's Error (see Error::from), or an
  // "internal" error for a response with neither result nor error. The
  // context's deadline, if any, also bounds the write.
  Expected<std::string> Call(const Context& ctx, std::string_view op,
                             std::optional<json::Encodable> params = std::nullopt);

  // The answer to a call that is not waited for; runs exactly once, unless
  // the call is abandoned first: on the reading task with the response, on
  // the closing task with ErrClosed, or on the caller's with what stopped
  // the request from going out.
  using OnAnswer = std::function<void(Expected<std::string>)>;
  // Sends a request and returns without waiting for its response, which
  // goes to onAnswer (the same outcomes as Call's). Only the write waits,
  // within ctx (its deadline and its cancellation, as with Call), so a
  // task that must go on meanwhile bounds it. How long to wait for the
  // response is the caller's: it abandons the call when it stops waiting.
  // Returns the call's number, for Abandon.
  std::int64_t CallAsync(const Context& ctx, std::string_view op, std::optional<json::Encodable> params,
                         OnAnswer onAnswer);
  // Forgets a call made with CallAsync: its answer, if one comes, is
  // dropped and onAnswer is not run from now on (one already running may
  // still finish).
  void Abandon(std::int64_t id);

  // Writes one message, with no write deadline.
  tessary::Error Send(const Message& m);

  // Fires Done(), ends the handler's context, closes the stream and runs
  // onClose; only the first call does anything. Requests already read are
  // still carried out (Serve).
  void Close();

  // The longest line accepted from now on (a line already being read
  // counts against the new limit). Any task.
  void SetLineLimit(std::size_t max) { lineLimit_.store(max); }

  // Fires once, when the session closes.
  const Event& Done() const { return done_; }

  // Closes the session at `when` unless keepOpen(id) comes first; an id
  // for keepOpen. The deadline is kept by the task that answers requests,
  // between requests: one that is being answered then is finished first.
  // Any task, also before Serve.
  std::uint64_t closeAt(TimePoint when);
  void keepOpen(std::uint64_t id);
  // Close deadlines waiting (for tests).
  std::size_t closesWaiting() const;

 private:
  // A request read and waiting for its answer, its line kept with it.
  struct Queued {
    KeptLine line;
    Received req;
  };
  struct WriteCut;
  // What serving through the reactor keeps between rounds.
  struct OnReactor {
    Reactor* reactor = nullptr;
    OnEnd onEnd;
    std::unique_ptr<LineFeed> lines;
    std::uint64_t endWatch = 0;
    // A read asked for and not yet answered.
    bool readAsked = false;
    // Reading has ended (the reader's end was told to the answering task).
    bool readDone = false;
    // The limit's raise waits for the answers to the requests before.
    bool paused = false;
    tessary::Error readErr;
    // onEnd has been given its answer (or EndServing took it).
    bool ended = false;
  };
  // A request refused because the queue was full, its answer not yet
  // written.
  struct Refusal {
    std::int64_t id;
    std::size_t waiting;
  };

  // With tokenNow, fails with ErrWriteBusy rather than wait for the write
  // lock.
  tessary::Error send(const Context& ctx, const Message& m, bool reply, bool tokenNow = false);
  void answer(const Received& req);
  // Writes the reply to req, unless the session has closed; a reply not
  // taken in time closes the session. False only with tokenNow, when the
  // write lock was held: nothing was written then.
  bool writeReply(const Received& req, Reply out, bool tokenNow = false);
  void deliver(Message resp);
  // What a response tells its call.
  static Expected<std::string> outcome(Message& resp);
  // A call registered and waiting for its response: a slot that Call
  // watches, or the callback of CallAsync.
  struct Pending {
    std::shared_ptr<Slot<Message>> slot;
    OnAnswer onAnswer;
  };
  // A new request of op with params encoded.
  Expected<Message> request(std::string_view op, std::optional<json::Encodable>& params);
  // The reader's side of the queue; never waits. False, leaving q as it
  // is, when the queue is full; `waiting` then says how many wait.
  bool enqueue(Queued& q, std::size_t& waiting);
  // Answers a request that found the queue full (tokenNow: see send).
  bool refuseFull(std::int64_t id, std::size_t waiting, bool tokenNow = false);
  // What the reader does with a line it has read (and kept); a request
  // that finds the queue full is refused by the reader of the stream
  // (onReactor: the reactor's, refuseOnReactor) or at once (refuseFull).
  void take(KeptLine kept, bool onReactor);
  // Serving through the reactor, on its task: a read's outcome, the lines
  // it completed, the end of reading, the answering task's end.
  void onRead(Expected<std::string_view> got);
  void takeLines();
  void endReading(tessary::Error err);
  void answererEnded();
  // From the answering task: the reader may go on past a long line.
  void resumeReading();
  // On the reactor's task, the refusal is written there only when the
  // write lock is free and no earlier refusal waits; otherwise it goes to
  // the answering task, which writes refusals before the next request.
  void refuseOnReactor(std::int64_t id, std::size_t waiting);
  // Waits until every request read so far has been answered (or the
  // session closed).
  void waitAnswered();
  // Closes the session for a reason that Serve then returns.
  void closeFor(tessary::Error why);
  // The answering task: takes requests in order as they come, until the
  // reader has ended and none is left (all of them dropped once
  // carryOutUntil has ended), closing the session when a deadline passes.
  void answerAll();

  std::shared_ptr<Stream> rw_;
  Handler handler_;
  SessionOptions options_;
  // The write lock, as a token taken out and put back, so that waiting for
  // it can end with the caller's context.
  Slot<bool> writeToken_;
  // Cuts short a write whose call was cancelled; shared with the watchers
  // that do it, which may run after the session has gone.
  std::shared_ptr<WriteCut> cut_;
  std::atomic<std::int64_t> nextID_{0};
  std::mutex mu_;
  std::unordered_map<std::int64_t, Pending> pending_;
  Event done_;
  // The handlers' context and its end, which Close calls; it ends with
  // carryOutUntil too.
  std::pair<Context, CancelFunc> life_;
  std::once_flag once_;

  mutable std::mutex qm_;
  std::deque<Queued> queue_;
  std::size_t queuedBytes_ = 0;
  bool answering_ = false;
  // The reader has ended: nothing more is queued.
  bool readerDone_ = false;
  // Wakes the answering task: a request queued, the reader's end, the
  // session's close, a deadline given.
  std::condition_variable queued_;
  // The close deadlines, by id.
  std::map<std::uint64_t, TimePoint> closes_;
  std::uint64_t nextClose_ = 0;
  std::size_t dropped_ = 0;
  // Why the session was closed from inside, when it was.
  tessary::Error closedFor_;
  // Rung when a request was answered.
  Slot<bool> answered_;
  std::atomic<std::size_t> lineLimit_;
  // Refusals for the answering task to write, oldest first; one stays in
  // it until written, so that a later one cannot overtake it.
  std::deque<Refusal> refusals_;
  // The reader waits for the requests before a long line to be answered
  // (one of them may raise the limit): the answering task tells it when.
  bool limitWait_ = false;
  // The answering task, while Serve runs; touched by the reader only.
  std::jthread answerer_;
  // Serving through a reactor: touched on its task only, but for the
  // reactor itself, set before the answering task starts.
  std::unique_ptr<OnReactor> on_;
  Reactor* reactor_ = nullptr;
};

std::shared_ptr<Session> NewSession(std::shared_ptr<Stream> rw, Handler handler, SessionOptions options = {});

}  // namespace tessary::protocol
