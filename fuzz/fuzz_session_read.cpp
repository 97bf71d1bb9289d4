// The session's read loop fed arbitrary bytes as the peer's side of the
// stream, with two of this side's calls waiting. The session must end with
// end-of-stream or line-too-long, answer every request line exactly once
// and in order, write nothing but well-formed responses, and release both
// calls (with the peer's answer or "connection closed").
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "base/reactor.h"
#include "base/slot.h"
#include "protocol/linereader.h"
#include "protocol/memstream.h"
#include "protocol/message.h"
#include "protocol/session.h"

namespace {

using namespace tessary;
using namespace tessary::protocol;
using namespace std::chrono_literals;

#define FUZZ_CHECK(ok)                                                   \
  do {                                                              \
    if (!(ok)) {                                                    \
      std::fprintf(stderr, "session read check failed: %s\n", #ok); \
      std::abort();                                                 \
    }                                                               \
  } while (0)

Reply handler(const Context&, std::string_view op, std::string_view params) {
  if (op == "echo") return Reply::success(json::Raw(std::string(params)));
  if (op == "text") return Reply::success(std::string(params));
  if (op == "fail") return Reply::failure(Errorf(CodeInternal, "print failed: %s", params));
  return Reply::success();
}

// Small limits so that over-long lines are within the fuzzer's reach.
const LineLimits kLimits{64, 4096};

// What the session tells a request it refuses at once because its queue
// is full (SessionOptions::queuedRequests, at its default here).
bool refusedAsFull(const Message& m) {
  return !*m.OK && m.Error && m.Error->Code == CodeInternal && m.Error->Message == "too many requests waiting (64)";
}
constexpr std::size_t kQueued = 64;

// The ids of the requests a reader of `input` meets before it stops.
std::vector<std::int64_t> requestIDs(const std::string& input) {
  auto [in, out] = MemPipe();
  FUZZ_CHECK(!out->write(input));
  out->close();
  LineReader lines(*in, kLimits);
  std::vector<std::int64_t> ids;
  for (;;) {
    auto line = lines.next();
    if (!line) break;
    auto m = decodeLine(*line);
    if (m && classify(*m) == Kind::Request) ids.push_back(m->ID);
  }
  return ids;
}

// Whether the answers are those of the requests read (`asked`, ids in
// order): each request is answered once and in the order they were read,
// and those not yet begun when the stream ended are dropped, since nobody
// is left to read the answer. Only a request that found the queue full
// (kQueued requests read before it waiting, not begun) is answered out of
// turn: the reader refuses it as soon as it has read it, so the refusals
// come in the order their requests were read, each ahead of the answer to
// any request read after it, and at most one request besides those
// answered before the refusal had been begun when it came.
//
// Ids may repeat, so which requests were refused is not known; this looks
// for any choice of them that fits, going through the requests in order
// with the count of refusals so far (the rest were taken in turn).
bool answeredAsRead(const std::vector<std::int64_t>& asked, const std::vector<std::int64_t>& inTurn,
                    const std::vector<std::size_t>& inTurnAt, const std::vector<std::int64_t>& refusals,
                    const std::vector<std::size_t>& refusalAt, const std::vector<std::size_t>& inTurnBefore) {
  // fits[t]: the requests so far can be t refused and the rest taken in turn.
  std::vector<bool> fits(refusals.size() + 1, false);
  fits[0] = true;
  for (std::size_t a = 0; a < asked.size(); ++a) {
    std::vector<bool> next(fits.size(), false);
    for (std::size_t t = 0; t <= std::min(a, refusals.size()); ++t) {
      if (!fits[t]) continue;
      const std::size_t s = a - t;  // taken in turn before this one
      // Taken in turn: the next answer in turn, which comes after every
      // refusal of a request read before it; or never begun.
      if (s >= inTurn.size() || (inTurn[s] == asked[a] && (t == 0 || refusalAt[t - 1] < inTurnAt[s]))) {
        next[t] = true;
      }
      // Refused: the queue held kQueued of those taken in turn before it.
      if (t < refusals.size() && refusals[t] == asked[a] && s >= kQueued && s - kQueued <= inTurnBefore[t] + 1) {
        next[t + 1] = true;
      }
    }
    fits = std::move(next);
  }
  return fits[refusals.size()] && (refusals.size() + inTurn.size() <= asked.size());
}

}  // namespace

// Makes one "ping" call on each session it is handed and reports whether
// the call ended as it may.
// Stopped through a Context rather than a std::stop_callback: with GCC 12
// on Windows, the stop callback's completion wait can miss its wake-up and
// hang the join.
struct tessary::fuzz::SessionReadCheck::Caller {
  Slot<std::shared_ptr<Session>> job;
  Slot<bool> finished;
  std::pair<Context, CancelFunc> stop = Context::withCancel(Context::background());
  std::jthread thread{[this] {
    for (;;) {
      auto s = job.take(stop.first);
      if (!s) return;
      auto r = (*s)->Call(Context::background(), "ping");
      s->reset();
      finished.tryPut(r.has_value() || r.error().is(ErrClosed) || protocol::Error::from(r.error()).has_value());
    }
  }};
  ~Caller() { stop.second(); }  // then the thread member is joined
};

tessary::fuzz::SessionReadCheck::SessionReadCheck(bool holdAnswers, bool onReactor)
    : callers_(std::make_unique<Caller[]>(2)), holdAnswers_(holdAnswers) {
  if (onReactor) reactor_ = std::move(Reactor::make().value());
}
tessary::fuzz::SessionReadCheck::~SessionReadCheck() = default;

void tessary::fuzz::SessionReadCheck::operator()(std::string_view bytes) {
  Caller* callers = callers_.get();
  const std::string input(bytes);
  auto [mine, theirs] = MemPipe();
  theirs->setReadDeadline(Clock::now() + 10s);
  // The handler's context ends when the session closes, once the stream
  // has ended.
  Handler answer = handler;
  if (holdAnswers_) {
    answer = [](const Context& ctx, std::string_view op, std::string_view params) {
      ctx.waitFor(10s);
      return handler(ctx, op, params);
    };
  }
  auto s = NewSession(mine, answer, SessionOptions{kLimits});
  LineReader peer(*theirs);

  for (int k = 0; k < 2; ++k) callers[k].job.tryPut(s);
  // Both requests are out (ids 1 and 2, in either order) before the peer's
  // bytes arrive.
  for (int k = 0; k < 2; ++k) {
    auto line = peer.next();
    FUZZ_CHECK(line.has_value());
    FUZZ_CHECK(*line == R"({"id":1,"op":"ping"})" || *line == R"({"id":2,"op":"ping"})");
  }

  FUZZ_CHECK(!theirs->write(input));
  theirs->closeWrite();
  tessary::Error end;
  if (!reactor_) {
    end = s->Serve();
  } else {
    bool ended = false;
    Reactor& r = *reactor_;
    r.post([&] {
      if (tessary::Error e = s->ServeOn(r, [&](tessary::Error e) {
            end = e;
            ended = true;
          })) {
        end = e;
        ended = true;
      }
    });
    const TimePoint giveUp = Clock::now() + 30s;
    while (!ended && Clock::now() < giveUp) r.runOnce(giveUp);
    FUZZ_CHECK(ended);
  }
  FUZZ_CHECK(end.is(ErrEOF) || end.is(ErrLineTooLong));
  FUZZ_CHECK(s->Done().fired());
  // Both calls were released.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 10s);
  for (int k = 0; k < 2; ++k) {
    auto ok = callers[k].finished.take(ctx);
    FUZZ_CHECK(ok.has_value() && *ok);
  }

  // The answers in the order they came, the refusals of a full queue apart
  // from the rest; for each refusal, how many other answers came before it.
  std::vector<std::int64_t> inTurn, refusals;
  std::vector<std::size_t> inTurnBefore;
  std::vector<std::size_t> inTurnAt, refusalAt;  // places among all answers
  for (std::size_t at = 0;; ++at) {
    auto line = peer.next();
    if (!line) {
      FUZZ_CHECK(line.error().is(ErrEOF));
      break;
    }
    auto m = decodeLine(*line);
    FUZZ_CHECK(m.has_value() && classify(*m) == Kind::Response);
    FUZZ_CHECK(*m->OK ? (m->Result.present() && !m->Error) : (!m->Result.present() && m->Error.has_value()));
    if (refusedAsFull(*m)) {
      refusals.push_back(m->ID);
      refusalAt.push_back(at);
      inTurnBefore.push_back(inTurn.size());
    } else {
      inTurn.push_back(m->ID);
      inTurnAt.push_back(at);
    }
  }
  FUZZ_CHECK(answeredAsRead(requestIDs(input), inTurn, inTurnAt, refusals, refusalAt, inTurnBefore));
}

#ifndef TESSARY_FUZZ_CHECKS_ONLY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // Lives until the fuzzer exits the process (Linux only).
  static tessary::fuzz::SessionReadCheck check;
  check(std::string_view(reinterpret_cast<const char*>(bytes), size));
  return 0;
}
#endif
