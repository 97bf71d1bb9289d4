#include "protocol/session.h"

#include <system_error>

#include "base/text.h"

namespace tessary::protocol {

Session::Session(std::shared_ptr<Stream> rw, Handler handler, SessionOptions options)
    : rw_(std::move(rw)), handler_(std::move(handler)), options_(std::move(options)), lineLimit_(options_.lines.max) {
  writeToken_.tryPut(true);
}

Session::~Session() { Close(); }

std::shared_ptr<Session> NewSession(std::shared_ptr<Stream> rw, Handler handler, SessionOptions options) {
  return std::make_shared<Session>(std::move(rw), std::move(handler), options);
}

tessary::Error Session::Serve() {
  std::jthread answering;
  try {
    answering = std::jthread([this] { answerAll(); });
  } catch (const std::system_error& e) {
    Close();
    return tessary::Error::wrapAs(ErrNoAnsweringTask.text() + ": " + e.what(), ErrNoAnsweringTask);
  }
  LineLimits limits = options_.lines;
  limits.max = lineLimit_.load();
  // A line over the limit may be one that a request read before it is about
  // to allow (the one that admits the peer), so those are answered first.
  limits.raise = [this] {
    waitAnswered();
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
      // A request is answered from its own line, taken out of the reader (a
      // 16 MiB print is not copied) so that reading goes on meanwhile.
      KeptLine kept = lines.keep();
      auto msg = receiveLine(kept.text);
      if (!msg) continue;
      Kind kind = classify(*msg);
      if (kind == Kind::Response) {
        deliver(msg->response());
      } else if (kind == Kind::Request) {
        if (!enqueue(Queued{std::move(kept), std::move(*msg)})) {
          err = ErrClosed;
          break;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // This connection's lines cannot be had; others go on.
    closeFor(ErrOutOfMemory);
  }
  Close();
  answering.join();
  std::lock_guard lk(qm_);
  return closedFor_ ? closedFor_ : err;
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

bool Session::enqueue(Queued q) {
  Selector sel;
  sel.watch(taken_);
  sel.watch(done_);
  for (;;) {
    taken_.tryTake();
    {
      std::lock_guard lk(qm_);
      if (done_.fired()) return false;
      const std::size_t size = q.line.text.size();
      if (queue_.empty() ||
          (queue_.size() < options_.queuedRequests && queuedBytes_ + size <= options_.queuedBytes)) {
        queuedBytes_ += size;
        queue_.push_back(std::move(q));
        break;
      }
    }
    sel.wait();
  }
  queued_.tryPut(true);
  return true;
}

void Session::answerAll() {
  Selector sel;
  sel.watch(queued_);
  sel.watch(done_);
  for (;;) {
    queued_.tryTake();
    std::optional<Queued> next;
    {
      std::lock_guard lk(qm_);
      if (done_.fired()) {
        queue_.clear();
        queuedBytes_ = 0;
        return;
      }
      if (!queue_.empty()) {
        next.emplace(std::move(queue_.front()));
        queue_.pop_front();
        queuedBytes_ -= next->line.text.size();
        answering_ = true;
      }
    }
    if (!next) {
      sel.wait();
      continue;
    }
    taken_.tryPut(true);
    try {
      answer(next->req);
    } catch (const std::bad_alloc&) {
      closeFor(ErrOutOfMemory);
    }
    next.reset();
    {
      std::lock_guard lk(qm_);
      answering_ = false;
    }
    answered_.tryPut(true);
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

void Session::writeReply(const Received& req, Reply out) {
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
    (void)Send(reply);
    return;
  }
  auto [ctx, cancel] = Context::withTimeout(Context::background(), *options_.replyTimeout);
  if (tessary::Error e = send(ctx, reply); e && (e.is(ErrTimeout) || e.is(ErrDeadlineExceeded))) {
    closeFor(tessary::Error::wrapAs("a reply was not read within " + formatDuration(*options_.replyTimeout),
                                    ErrReplyNotTaken));
  }
}

void Session::deliver(Message resp) {
  std::shared_ptr<Slot<Message>> slot;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(resp.ID);
    if (it == pending_.end()) return;  // late, duplicate or never asked for
    slot = std::move(it->second);
    pending_.erase(it);
  }
  slot->tryPut(std::move(resp));
}

tessary::Error Session::send(const Context& ctx, const Message& m) {
  auto line = encodeLine(m);
  if (!line) return line.error();
  if (auto held = writeToken_.take(ctx); !held) return held.error();
  struct PutBack {
    Slot<bool>& token;
    ~PutBack() { token.tryPut(true); }
  } putBack{writeToken_};
  const bool deadline = rw_->offersWriteDeadline();
  if (deadline) rw_->setWriteDeadline(ctx.deadline());
  tessary::Error err = rw_->write(*line);
  if (deadline) rw_->setWriteDeadline(std::nullopt);
  return err;
}

tessary::Error Session::Send(const Message& m) { return send(Context::background(), m); }

Expected<std::string> Session::Call(const Context& ctx, std::string_view op, std::optional<json::Encodable> params) {
  Message req;
  req.ID = nextID_.fetch_add(1) + 1;
  req.Op = std::string(op);
  if (params) {
    std::string text;
    if (auto e = params->encodeTo(text)) return fail(std::move(e));
    req.Params = json::Raw(std::move(text));
  }

  auto slot = std::make_shared<Slot<Message>>();
  {
    std::lock_guard lk(mu_);
    pending_[req.ID] = slot;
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

  if (auto e = send(ctx, req)) return fail(std::move(e));

  Selector sel;
  sel.watch(*slot);
  sel.watch(done_);
  sel.watch(ctx);
  for (;;) {
    if (auto resp = slot->tryTake()) {
      if (resp->OK == true) return std::move(resp->Result).take();
      if (resp->Error) return fail(resp->Error->asError());
      return fail(Errorf(CodeInternal, "response without result or error").asError());
    }
    if (done_.fired()) return fail(ErrClosed);
    if (auto e = ctx.err()) return fail(std::move(e));
    sel.wait();
  }
}

void Session::Close() {
  std::call_once(once_, [this] {
    done_.fire();
    life_.second();
    rw_->close();
  });
}

}  // namespace tessary::protocol
