// The session's read loop fed arbitrary bytes as the peer's side of the
// stream, with two of this side's calls waiting. The session must end with
// end-of-stream or line-too-long, answer every request line exactly once
// and in order, write nothing but well-formed responses, and release both
// calls (with the peer's answer or "connection closed").
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "protocol/linereader.h"
#include "protocol/memstream.h"
#include "protocol/message.h"
#include "protocol/session.h"

namespace {

using namespace tessary;
using namespace tessary::protocol;
using namespace std::chrono_literals;

void check(bool ok) {
  if (!ok) std::abort();
}

Reply handler(std::string_view op, std::string_view params) {
  if (op == "echo") return Reply::success(json::Raw(std::string(params)));
  if (op == "text") return Reply::success(std::string(params));
  if (op == "fail") return Reply::failure(Errorf(CodeInternal, "print failed: %s", params));
  return Reply::success();
}

// Small limits so that over-long lines are within the fuzzer's reach.
const LineLimits kLimits{64, 4096};

// The ids of the requests a reader of `input` meets before it stops.
std::vector<std::int64_t> requestIDs(const std::string& input) {
  auto [in, out] = MemPipe();
  check(!out->write(input));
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(bytes), size);
  auto [mine, theirs] = MemPipe();
  theirs->setReadDeadline(Clock::now() + 10s);
  auto s = NewSession(mine, handler, SessionOptions{kLimits});
  LineReader peer(*theirs);

  std::vector<std::jthread> calls;
  for (int k = 0; k < 2; ++k) {
    calls.emplace_back([s] {
      auto r = s->Call(Context::background(), "ping");
      check(r.has_value() || r.error().is(ErrClosed) || protocol::Error::from(r.error()).has_value());
    });
  }
  // Both requests are out (ids 1 and 2, in either order) before the peer's
  // bytes arrive.
  for (int k = 0; k < 2; ++k) {
    auto line = peer.next();
    check(line.has_value());
    check(*line == R"({"id":1,"op":"ping"})" || *line == R"({"id":2,"op":"ping"})");
  }

  check(!theirs->write(input));
  theirs->closeWrite();
  tessary::Error end = s->Serve();
  check(end.is(ErrEOF) || end.is(ErrLineTooLong));
  check(s->Done().fired());
  calls.clear();  // joined: both calls were released

  std::vector<std::int64_t> answered;
  for (;;) {
    auto line = peer.next();
    if (!line) {
      check(line.error().is(ErrEOF));
      break;
    }
    auto m = decodeLine(*line);
    check(m.has_value() && classify(*m) == Kind::Response);
    check(*m->OK ? (m->Result.present() && !m->Error) : (!m->Result.present() && m->Error.has_value()));
    answered.push_back(m->ID);
  }
  check(answered == requestIDs(input));
  return 0;
}
