// The session's read loop fed arbitrary bytes as the peer's side of the
// stream, with two of this side's calls waiting. The session must end with
// end-of-stream or line-too-long, answer every request line exactly once
// and in order, write nothing but well-formed responses, and release both
// calls (with the peer's answer or "connection closed").
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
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

tessary::fuzz::SessionReadCheck::SessionReadCheck(bool holdAnswers)
    : callers_(std::make_unique<Caller[]>(2)), holdAnswers_(holdAnswers) {}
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
  tessary::Error end = s->Serve();
  FUZZ_CHECK(end.is(ErrEOF) || end.is(ErrLineTooLong));
  FUZZ_CHECK(s->Done().fired());
  // Both calls were released.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 10s);
  for (int k = 0; k < 2; ++k) {
    auto ok = callers[k].finished.take(ctx);
    FUZZ_CHECK(ok.has_value() && *ok);
  }

  // Requests are answered once each and in the order they were read; those
  // not yet begun when the stream ended are dropped, since nobody is left
  // to read the answer. Only a request that found the queue full is
  // answered out of turn: the reader refuses it as soon as it has read it,
  // ahead of the queued ones before it. Refusals come in the order their
  // requests were read, and each came when exactly kQueued requests read
  // before it were waiting: those before it that were neither refused nor
  // begun (one may be being answered).
  const std::vector<std::int64_t> asked = requestIDs(input);
  std::vector<bool> refused(asked.size(), false);
  std::size_t next = 0;          // the next request to be answered in turn
  std::size_t answeredInTurn = 0;
  std::size_t afterRefused = 0;  // refusals only come for requests from here
  for (;;) {
    auto line = peer.next();
    if (!line) {
      FUZZ_CHECK(line.error().is(ErrEOF));
      break;
    }
    auto m = decodeLine(*line);
    FUZZ_CHECK(m.has_value() && classify(*m) == Kind::Response);
    FUZZ_CHECK(*m->OK ? (m->Result.present() && !m->Error) : (!m->Result.present() && m->Error.has_value()));
    if (refusedAsFull(*m)) {
      // The request it answers: the first after the last refused one with
      // kQueued (or, with one being answered, kQueued + 1) requests not
      // refused before it that were not answered in turn yet. Where both
      // places qualify they hold the same id, so which one does not matter.
      std::size_t before = 0, i = 0;
      for (; i < asked.size(); ++i) {
        if (i >= afterRefused && before >= answeredInTurn + kQueued && asked[i] == m->ID) break;
        if (!refused[i]) ++before;
        FUZZ_CHECK(before <= answeredInTurn + kQueued + 1);
      }
      FUZZ_CHECK(i < asked.size());
      refused[i] = true;
      afterRefused = i + 1;
      continue;
    }
    while (next < asked.size() && refused[next]) ++next;
    FUZZ_CHECK(next < asked.size() && asked[next] == m->ID);
    ++next;
    ++answeredInTurn;
  }
}

#ifndef TESSARY_FUZZ_CHECKS_ONLY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // Lives until the fuzzer exits the process (Linux only).
  static tessary::fuzz::SessionReadCheck check;
  check(std::string_view(reinterpret_cast<const char*>(bytes), size));
  return 0;
}
#endif
