// A session served through a reactor (ServeOn): its reads come as the
// reactor's callbacks rather than on a task that waits for the stream; the
// answering and the writing are the same as Serve's (session.cpp).
#include "protocol/session.h"

#include "base/reactor.h"
#include "base/threads.h"

namespace tessary::protocol {

tessary::Error Session::ServeOn(Reactor& reactor, OnEnd onEnd) {
  if (on_) return tessary::Error::make("already served through a reactor");
  auto on = std::make_unique<OnReactor>();
  on->reactor = &reactor;
  on->onEnd = std::move(onEnd);
  LineLimits limits = options_.lines;
  limits.max = lineLimit_.load();
  // As with Serve, a line over the limit waits for the requests read before
  // it; here the reader does not wait but stops reading, and the answering
  // task has it go on (through the reactor) once they are answered.
  limits.raise = [this] {
    if (lineLimit_.load() <= options_.lines.max) {
      std::lock_guard lk(qm_);
      if (!done_.fired() && (!queue_.empty() || answering_)) {
        limitWait_ = true;
        on_->paused = true;
        return LineLimits::kAskLater;
      }
    }
    return lineLimit_.load();
  };
  on->lines = std::make_unique<LineFeed>(limits);
  on_ = std::move(on);
  reactor_ = &reactor;
  // The reader's callbacks and the posts hold the session weakly: its owner
  // keeps it, and one that comes after it went finds nothing to do.
  std::weak_ptr<Session> weak = weak_from_this();
  if (tessary::Error e = rw_->readOn(reactor, [weak](Expected<std::string_view> got) {
        if (auto s = weak.lock()) s->onRead(std::move(got));
      })) {
    on_.reset();
    return e;
  }
  const Event& workEnds = options_.carryOutUntil.cancelled();
  on_->endWatch = workEnds.watch([weak] {
    if (auto s = weak.lock()) s->Close();
  });
  if (workEnds.fired()) Close();
  try {
    answerer_ = startThread([this, r = &reactor, weak] {
      answerAll();
      // Its work is done: what is left of this task is its exit, which the
      // reactor's task then joins.
      r->post([weak] {
        if (auto s = weak.lock()) s->answererEnded();
      });
    });
  } catch (const std::exception& e) {
    closeFor(tessary::Error::wrapAs(ErrNoAnsweringTask.text() + ": " + e.what(), ErrNoAnsweringTask));
    rw_->endReadOn();
    workEnds.unwatch(on_->endWatch);
    on_->readDone = on_->ended = true;
    on_->onEnd = nullptr;
    std::lock_guard lk(qm_);
    closes_.clear();
    return closedFor_ ? closedFor_ : ErrNoAnsweringTask;
  }
  on_->readAsked = true;
  rw_->readMore();
  return {};
}

void Session::onRead(Expected<std::string_view> got) {
  if (!on_ || on_->readDone) return;
  on_->readAsked = false;
  try {
    if (!got) {
      on_->lines->fail(got.error());
    } else if (got->empty()) {
      on_->lines->end();
    } else {
      on_->lines->push(*got);
    }
  } catch (const std::bad_alloc&) {
    closeFor(ErrOutOfMemory);
    on_->lines->fail(ErrOutOfMemory);
  }
  takeLines();
}

void Session::takeLines() {
  if (!on_ || on_->readDone) return;
  on_->paused = false;
  tessary::Error err;
  try {
    for (;;) {
      auto line = on_->lines->next();
      if (!line) {
        if (!line.error().is(ErrNoLineYet)) {
          err = line.error();
          break;
        }
        // More bytes are needed, or the answers before a long line are.
        if (!on_->paused && !on_->readAsked) {
          on_->readAsked = true;
          rw_->readMore();
        }
        return;
      }
      take(on_->lines->keep(), true);
    }
  } catch (const std::bad_alloc&) {
    closeFor(ErrOutOfMemory);
  }
  endReading(err);
}

void Session::endReading(tessary::Error err) {
  on_->readDone = true;
  on_->readErr = std::move(err);
  // The stream has said its last (or reading stops before it does).
  rw_->endReadOn();
  on_->lines.reset();
  Close();
  {
    std::lock_guard lk(qm_);
    readerDone_ = true;
  }
  queued_.notify_all();
}

void Session::answererEnded() {
  if (!on_ || on_->ended) return;
  on_->ended = true;
  answerer_.join();
  options_.carryOutUntil.cancelled().unwatch(on_->endWatch);
  tessary::Error result;
  {
    std::lock_guard lk(qm_);
    result = closedFor_ ? closedFor_ : on_->readErr;
  }
  OnEnd onEnd = std::move(on_->onEnd);
  on_->onEnd = nullptr;
  if (onEnd) onEnd(std::move(result));
}

tessary::Error Session::EndServing() {
  if (!on_ || on_->ended) return {};
  Close();
  if (!on_->readDone) {
    // The lines read so far are taken as the others were; the rest of the
    // stream is not waited for.
    rw_->endReadOn();
    on_->lines->fail(ErrClosed);
    takeLines();
  }
  on_->ended = true;
  on_->onEnd = nullptr;
  if (answerer_.joinable()) answerer_.join();
  options_.carryOutUntil.cancelled().unwatch(on_->endWatch);
  std::lock_guard lk(qm_);
  return closedFor_ ? closedFor_ : on_->readErr;
}

void Session::resumeReading() {
  try {
    reactor_->post([weak = weak_from_this()] {
      if (auto s = weak.lock()) s->takeLines();
    });
  } catch (const std::bad_alloc&) {
    // Without the post the reader would wait for good.
    closeFor(ErrOutOfMemory);
  }
}

void Session::refuseOnReactor(std::int64_t id, std::size_t waiting) {
  bool behind = false;
  {
    std::lock_guard lk(qm_);
    // Behind a refusal left to the answering task this one waits too, so
    // that the two keep their order.
    behind = !refusals_.empty();
    if (behind) refusals_.push_back({id, waiting});
  }
  if (!behind) {
    if (refuseFull(id, waiting, true)) return;
    std::lock_guard lk(qm_);
    refusals_.push_back({id, waiting});
  }
  queued_.notify_all();
}

}  // namespace tessary::protocol
