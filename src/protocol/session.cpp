#include "protocol/session.h"

#include <system_error>
#include <vector>

#include "base/text.h"
#include "base/threads.h"

namespace tessary::protocol {

namespace {
// The write lock was held by another write.
const tessary::Error ErrWriteBusy = tessary::Error::make("another write is under way");
}  // namespace

// A write that waits when its call is cancelled is cut short by moving its
// deadline to now. Only the write under way may be cut, never a later one
// (a watcher may still run after its write is over), so each write has a
// number and a cut names the one it means.
struct Session::WriteCut {
  explicit WriteCut(std::shared_ptr<Stream> stream) : rw(std::move(stream)) {}

  std::uint64_t begin(std::optional<TimePoint> deadline) {
    std::lock_guard lk(m);
    writing = ++last;
    rw->setWriteDeadline(deadline);
    return writing;
  }
  void cut(std::uint64_t id) {
    std::lock_guard lk(m);
    if (writing == id) rw->setWriteDeadline(Clock::now());
  }
  void end() {
    std::lock_guard lk(m);
    writing = 0;
    rw->setWriteDeadline(std::nullopt);
  }

  std::shared_ptr<Stream> rw;
  std::mutex m;
  std::uint64_t writing = 0;  // 0: none under way
  std::uint64_t last = 0;
};

Session::Session(std::shared_ptr<Stream> rw, Handler handler, SessionOptions options)
    : rw_(std::move(rw)),
      handler_(std::move(handler)),
      options_(std::move(options)),
      cut_(std::make_shared<WriteCut>(rw_)),
      life_(Context::withCancel(options_.carryOutUntil)),
      lineLimit_(options_.lines.max) {
  writeToken_.tryPut(true);
}

Session::~Session() { Close(); }

std::shared_ptr<Session> NewSession(std::shared_ptr<Stream> rw, Handler handler, SessionOptions options) {
  return std::make_shared<Session>(std::move(rw), std::move(handler), std::move(options));
}

tessary::Error Session::Serve() {
  // When the work must end (the program stops), the session closes, also
  // while nothing is being answered. The watcher may run once more after
  // Serve has returned, so it holds the session only weakly.
  const Event& workEnds = options_.carryOutUntil.cancelled();
  const std::uint64_t endWatch = workEnds.watch([weak = weak_from_this()] {
    if (auto s = weak.lock()) s->Close();
  });
  if (workEnds.fired()) Close();
  // The answering task comes first: without it nothing read could be
  // carried out, so nothing is read.
  try {
    answerer_ = startThread([this] { answerAll(); });
  } catch (const std::exception& e) {
    closeFor(tessary::Error::wrapAs(ErrNoAnsweringTask.text() + ": " + e.what(), ErrNoAnsweringTask));
    workEnds.unwatch(endWatch);
    std::lock_guard lk(qm_);
    closes_.clear();
    return closedFor_ ? closedFor_ : ErrNoAnsweringTask;
  }
  LineLimits limits = options_.lines;
  limits.max = lineLimit_.load();
  // A line over the limit may be one that a request read before it is about
  // to allow (the one that admits the peer), so those are answered first;
  // once the limit has been raised there is nothing left to wait for.
  limits.raise = [this] {
    if (lineLimit_.load() <= options_.lines.max) waitAnswered();
    return lineLimit_.load();
  };
  LineReader lines(*rw_, limits);
  tessary::Error err;
  try {
    for (;;) {
      auto line = lines.next();
      if (!line) {
        err = line.error();
        break;
      }
      // Lines may still wait in the reader's buffer once the session has
      // closed: the peer sent them before the close, so they are taken as
      // the others were (carried out, or dropped and counted when the work
      // ends). The closed stream then ends the loop.
      // A request is answered from its own line, taken out of the reader (a
      // 16 MiB print is not copied) so that reading goes on meanwhile.
      take(lines.keep(), false);
    }
  } catch (const std::bad_alloc&) {
    // This connection's lines cannot be had; others go on.
    closeFor(ErrOutOfMemory);
  }
  Close();
  {
    std::lock_guard lk(qm_);
    readerDone_ = true;
  }
  queued_.notify_all();
  // Nothing more is queued: once the answering task has carried out what
  // was read (or dropped it), it ends.
  answerer_.join();
  workEnds.unwatch(endWatch);
  std::lock_guard lk(qm_);
  return closedFor_ ? closedFor_ : err;
}

void Session::take(KeptLine kept, bool onReactor) {
  auto msg = receiveLine(kept.text);
  if (!msg) return;
  Kind kind = classify(*msg);
  if (kind == Kind::Response) {
    deliver(msg->response());
  } else if (kind == Kind::Request) {
    Queued q{std::move(kept), std::move(*msg)};
    std::size_t waiting = 0;
    if (enqueue(q, waiting)) return;
    if (done_.fired()) {
      // The peer can no longer be told that it was refused.
      std::lock_guard lk(qm_);
      ++dropped_;
    } else if (onReactor) {
      refuseOnReactor(q.req.ID, waiting);
    } else {
      refuseFull(q.req.ID, waiting);
    }
  }
}


std::size_t Session::Dropped() const {
  std::lock_guard lk(qm_);
  return dropped_;
}

void Session::closeFor(tessary::Error why) {
  {
    std::lock_guard lk(qm_);
    if (!closedFor_ && !done_.fired()) closedFor_ = std::move(why);
  }
  Close();
}

void Session::waitAnswered() {
  Selector sel;
  sel.watch(answered_);
  sel.watch(done_);
  for (;;) {
    answered_.tryTake();
    {
      std::lock_guard lk(qm_);
      if (done_.fired() || (queue_.empty() && !answering_)) return;
    }
    sel.wait();
  }
}

bool Session::enqueue(Queued& q, std::size_t& waiting) {
  {
    std::lock_guard lk(qm_);
    // What a line really holds counts, not just its text.
    const std::size_t size = q.line.capacity;
    if (!queue_.empty() &&
        (queue_.size() >= options_.queuedRequests || queuedBytes_ + size > options_.queuedBytes)) {
      waiting = queue_.size();
      return false;
    }
    queuedBytes_ += size;
    queue_.push_back(std::move(q));
  }
  queued_.notify_all();
  return true;
}

std::uint64_t Session::closeAt(TimePoint when) {
  std::uint64_t id = 0;
  {
    std::lock_guard lk(qm_);
    id = ++nextClose_;
    closes_.emplace(id, when);
  }
  queued_.notify_all();
  return id;
}

void Session::keepOpen(std::uint64_t id) {
  std::lock_guard lk(qm_);
  closes_.erase(id);
}

std::size_t Session::closesWaiting() const {
  std::lock_guard lk(qm_);
  return closes_.size();
}

// The reader answers this itself rather than wait for room: waiting would
// leave the answers to this side's calls unread (a healthy peer whose
// pings go unread is taken for hung), and the peer learns at once that
// this request was not carried out.
bool Session::refuseFull(std::int64_t id, std::size_t waiting, bool tokenNow) {
  Received req;
  req.ID = id;
  return writeReply(req,
                    Reply::failure(Errorf(CodeInternal, "too many requests waiting (%d)",
                                          static_cast<std::int64_t>(waiting))),
                    tokenNow);
}

void Session::answerAll() {
  std::unique_lock lk(qm_);
  for (;;) {
    if (!refusals_.empty()) {
      Refusal r = refusals_.front();
      lk.unlock();
      try {
        refuseFull(r.id, r.waiting);
      } catch (const std::bad_alloc&) {
        closeFor(ErrOutOfMemory);
      }
      lk.lock();
      refusals_.pop_front();
      continue;
    }
    if (!queue_.empty() && options_.carryOutUntil.done()) {
      std::deque<Queued> gone;
      dropped_ += queue_.size();
      gone.swap(queue_);
      queuedBytes_ = 0;
      // Their lines go outside the lock.
      lk.unlock();
      gone.clear();
      lk.lock();
      continue;
    }
    if (!queue_.empty()) {
      std::optional<Queued> next;
      next.emplace(std::move(queue_.front()));
      queue_.pop_front();
      queuedBytes_ -= next->line.capacity;
      answering_ = true;
      lk.unlock();
      try {
        answer(next->req);
      } catch (const std::bad_alloc&) {
        closeFor(ErrOutOfMemory);
      }
      next.reset();
      lk.lock();
      answering_ = false;
      // The reader through the reactor waits for this before a long line.
      bool resume = limitWait_ && queue_.empty();
      if (resume) limitWait_ = false;
      lk.unlock();
      answered_.tryPut(true);
      if (resume) resumeReading();
      lk.lock();
      continue;
    }
    if (readerDone_) {
      closes_.clear();
      return;
    }
    // A closed session has no deadline left to keep.
    if (done_.fired()) closes_.clear();
    std::optional<TimePoint> first;
    for (const auto& [id, when] : closes_) {
      if (!first || when < *first) first = when;
    }
    if (first && *first <= Clock::now()) {
      closes_.clear();
      lk.unlock();
      Close();
      lk.lock();
      continue;
    }
    const std::uint64_t given = nextClose_;
    auto woken = [this, given] {
      return !queue_.empty() || !refusals_.empty() || readerDone_ || nextClose_ != given;
    };
    if (first) {
      queued_.wait_until(lk, *first, woken);
    } else {
      queued_.wait(lk, woken);
    }
  }
}

void Session::answer(const Received& req) {
  Reply out = handler_ ? handler_(life_.first, req.Op, req.Params.view())
                       : Reply::failure(Errorf(CodeUnknownOp, "%s isn't supported", req.Op));
  // Whichever way the reply goes, what follows it still happens.
  std::function<void()> then = std::move(out.then);
  try {
    writeReply(req, std::move(out));
  } catch (const std::bad_alloc&) {
    if (then) then();
    throw;
  }
  if (then) then();
}

bool Session::writeReply(const Received& req, Reply out, bool tokenNow) {
  if (out.unknown || done_.fired()) return true;
  Message reply;
  reply.ID = req.ID;
  if (out.error) {
    reply.OK = false;
    reply.Error = std::move(out.error);
  } else {
    std::string text;
    tessary::Error e;
    if (out.result) {
      e = out.result->encodeTo(text);
    } else {
      text = "{}";
    }
    if (e) {
      reply.OK = false;
      reply.Error = Errorf(CodeInternal, "encoding the result: %v", e);
    } else {
      reply.OK = true;
      reply.Result = json::Raw(std::move(text));
    }
  }
  // A reply that cannot be written is lost; a broken stream ends the read
  // loop by itself. One the peer does not take in time ends the session.
  if (!options_.replyTimeout) {
    return !send(Context::background(), reply, true, tokenNow).is(ErrWriteBusy);
  }
  auto [ctx, cancel] = Context::withTimeout(Context::background(), *options_.replyTimeout);
  tessary::Error e = send(ctx, reply, true, tokenNow);
  if (e && (e.is(ErrTimeout) || e.is(ErrDeadlineExceeded))) {
    closeFor(tessary::Error::wrapAs("a reply was not read within " + formatDuration(*options_.replyTimeout),
                                    ErrReplyNotTaken));
  }
  return !e.is(ErrWriteBusy);
}

void Session::deliver(Message resp) {
  Pending call;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(resp.ID);
    if (it == pending_.end()) return;  // late, duplicate, abandoned or never asked for
    call = std::move(it->second);
    pending_.erase(it);
  }
  if (call.slot) {
    call.slot->tryPut(std::move(resp));
  } else if (call.onAnswer) {
    call.onAnswer(outcome(resp));
  }
}

Expected<std::string> Session::outcome(Message& resp) {
  if (resp.OK == true) return std::move(resp.Result).take();
  if (resp.Error) return fail(resp.Error->asError());
  return fail(Errorf(CodeInternal, "response without result or error").asError());
}

tessary::Error Session::send(const Context& ctx, const Message& m, bool reply, bool tokenNow) {
  auto line = encodeLine(m);
  if (!line) return line.error();
  if (tokenNow) {
    if (!writeToken_.tryTake()) return ErrWriteBusy;
  } else if (auto held = writeToken_.take(ctx); !held) {
    return held.error();
  }
  struct PutBack {
    Slot<bool>& token;
    ~PutBack() { token.tryPut(true); }
  } putBack{writeToken_};
  // Looked at under the write lock: a handler's answer comes after its
  // context ended, which comes after Done() fired, so an answer made
  // because the session closed (a wait cut short) is never written.
  if (reply && done_.fired()) return ErrClosed;
  if (!rw_->offersWriteDeadline()) return rw_->write(*line);
  const std::uint64_t id = cut_->begin(ctx.deadline());
  const Event& cancelled = ctx.cancelled();
  const std::uint64_t watch = cancelled.watch([cut = cut_, id] { cut->cut(id); });
  if (cancelled.fired()) cut_->cut(id);
  tessary::Error err = rw_->write(*line);
  cancelled.unwatch(watch);
  cut_->end();
  // A write cut short because the call was cancelled fails as the call
  // does, not as a stream that timed out.
  if (err && cancelled.fired()) {
    if (tessary::Error why = ctx.err()) return why;
  }
  return err;
}

tessary::Error Session::Send(const Message& m) { return send(Context::background(), m, false); }

Expected<Message> Session::request(std::string_view op, std::optional<json::Encodable>& params) {
  Message req;
  req.ID = nextID_.fetch_add(1) + 1;
  req.Op = std::string(op);
  if (params) {
    std::string text;
    if (auto e = params->encodeTo(text)) return fail(std::move(e));
    req.Params = json::Raw(std::move(text));
  }
  return req;
}

Expected<std::string> Session::Call(const Context& ctx, std::string_view op, std::optional<json::Encodable> params) {
  auto made = request(op, params);
  if (!made) return fail(made.error());
  Message& req = *made;

  auto slot = std::make_shared<Slot<Message>>();
  {
    std::lock_guard lk(mu_);
    pending_[req.ID] = Pending{slot, {}};
  }
  // Whatever ends the call, its entry goes, so a late response is dropped.
  struct Unregister {
    Session* s;
    std::int64_t id;
    ~Unregister() {
      std::lock_guard lk(s->mu_);
      s->pending_.erase(id);
    }
  } unregister{this, req.ID};

  if (auto e = send(ctx, req, false)) return fail(std::move(e));

  Selector sel;
  sel.watch(*slot);
  sel.watch(done_);
  sel.watch(ctx);
  for (;;) {
    if (auto resp = slot->tryTake()) return outcome(*resp);
    if (done_.fired()) return fail(ErrClosed);
    if (auto e = ctx.err()) return fail(std::move(e));
    sel.wait();
  }
}

std::int64_t Session::CallAsync(const Context& ctx, std::string_view op, std::optional<json::Encodable> params,
                                OnAnswer onAnswer) {
  auto made = request(op, params);
  if (!made) {
    if (onAnswer) onAnswer(fail(made.error()));
    return 0;
  }
  const std::int64_t id = made->ID;
  {
    // Looked at under the table's lock: a close either comes after this
    // and answers the entry, or came before and the call ends here.
    std::unique_lock lk(mu_);
    if (done_.fired()) {
      lk.unlock();
      if (onAnswer) onAnswer(fail(ErrClosed));
      return id;
    }
    pending_[id] = Pending{nullptr, std::move(onAnswer)};
  }
  if (auto e = send(ctx, *made, false)) {
    // Unless a close or an early answer took the entry first, and so has
    // already answered it, the write's failure is the answer.
    OnAnswer mine;
    {
      std::lock_guard lk(mu_);
      if (auto it = pending_.find(id); it != pending_.end()) {
        mine = std::move(it->second.onAnswer);
        pending_.erase(it);
      }
    }
    if (mine) mine(fail(std::move(e)));
  }
  return id;
}

void Session::Abandon(std::int64_t id) {
  std::lock_guard lk(mu_);
  pending_.erase(id);
}

void Session::Close() {
  bool first = false;
  std::call_once(once_, [&] {
    first = true;
    done_.fire();
    life_.second();
    rw_->close();
  });
  if (!first) return;
  // Calls not waited for learn of the close here (Call watches Done()).
  std::vector<OnAnswer> unanswered;
  {
    std::lock_guard lk(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.slot) {
        ++it;
        continue;
      }
      unanswered.push_back(std::move(it->second.onAnswer));
      it = pending_.erase(it);
    }
  }
  for (auto& answer : unanswered) {
    if (answer) answer(fail(ErrClosed));
  }
  // Outside the once: the hook may close this session again.
  if (options_.onClose) options_.onClose();
}

}  // namespace tessary::protocol
