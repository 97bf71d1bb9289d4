#include "protocol/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/reactor.h"
#include "base/slot.h"
#include "base/threads.h"
#include "protocol/memstream.h"

namespace tessary::protocol {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 10s;  // generous upper bound for waits that must end

Context bounded() {
  static auto ctx = Context::withTimeout(Context::background(), 1h);
  return ctx.first;
}

// How a session under test reads: on a task of its own (Serve), or through
// a reactor running on a task of the test's (ServeOn).
enum class Reads { OwnTask, Reactor };
Reads gReads = Reads::OwnTask;

std::string readsName(const ::testing::TestParamInfo<Reads>& info) {
  return info.param == Reads::OwnTask ? "OwnTask" : "Reactor";
}

// Runs each test with the harness reading either way.
class SessionServed : public ::testing::TestWithParam<Reads> {
 protected:
  void SetUp() override { gReads = GetParam(); }
  void TearDown() override { gReads = Reads::OwnTask; }
};

// A session under test on one end of an in-memory pipe, served on its own
// thread or through a reactor whose rounds run on a thread of the test's;
// the test plays the peer on the other end, line by line.
struct Harness {
  std::shared_ptr<MemStream> mine, theirs;
  std::shared_ptr<Session> s;
  Slot<tessary::Error> served;  // what Serve returned
  std::unique_ptr<LineReader> peer;
  std::unique_ptr<Reactor> reactor;
  std::jthread serve;  // last: joined before the rest goes

  explicit Harness(Handler h, MemStreamOptions mineOpts = {}, SessionOptions so = {}) {
    std::tie(mine, theirs) = MemPipe(mineOpts, {});
    theirs->setReadDeadline(Clock::now() + kBound);
    s = NewSession(mine, std::move(h), so);
    peer = std::make_unique<LineReader>(*theirs);
    if (gReads == Reads::OwnTask) {
      serve = std::jthread([this] { served.tryPut(s->Serve()); });
      return;
    }
    reactor = std::move(Reactor::make().value());
    serve = std::jthread([this] {
      bool ended = false;
      reactor->post([this, &ended] {
        if (tessary::Error e = s->ServeOn(*reactor, [this, &ended](tessary::Error end) {
              ended = true;
              served.tryPut(end);
            })) {
          ended = true;
          served.tryPut(e);
        }
      });
      // Bounded, so that a session that never ends fails the test.
      const TimePoint giveUp = Clock::now() + 3 * kBound;
      while (!ended && Clock::now() < giveUp) reactor->runOnce(giveUp);
      if (!ended) ADD_FAILURE() << "serving through the reactor did not end";
    });
  }
  ~Harness() {
    s->Close();
    theirs->close();
  }

  std::string next() {
    auto l = peer->next();
    if (!l) {
      ADD_FAILURE() << "peer read: " << l.error().text();
      return {};
    }
    return std::string(*l);
  }
  void write(const std::string& text) { EXPECT_FALSE(theirs->write(text)); }
  tessary::Error serveResult() {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
    auto r = served.take(ctx);
    if (!r) {
      ADD_FAILURE() << "Serve did not return";
      return r.error();
    }
    return *r;
  }
};

// A Call running on its own thread. Leaving the scope cancels it, so a test
// that fails half-way ends instead of waiting for a reply forever.
struct AsyncCall {
  Slot<Expected<std::string>> result;
  std::pair<Context, CancelFunc> ctx;
  std::jthread t;
  AsyncCall(std::shared_ptr<Session> s, const Context& parent, std::string op,
            std::optional<json::Encodable> params = std::nullopt)
      : ctx(Context::withCancel(parent)),
        t([this, s, c = ctx.first, op, params] { result.tryPut(s->Call(c, op, params)); }) {}
  ~AsyncCall() {
    ctx.second();
    t.join();
  }
  Expected<std::string> get() {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
    auto r = result.take(ctx);
    if (!r) {
      ADD_FAILURE() << "call did not return";
      return fail(r.error());
    }
    return std::move(*r);
  }
};

Reply none(const Context&, std::string_view, std::string_view) { return Reply::success(); }

TEST_P(SessionServed, CallIdsStartAtOneAndParamsAreOptional) {
  Harness h(none);
  {
    AsyncCall call(h.s, bounded(), "ping");
    EXPECT_EQ(h.next(), R"({"id":1,"op":"ping"})");
    h.write("{\"id\":1,\"ok\":true,\"result\":{}}\n");
    EXPECT_EQ(call.get().value(), "{}");
  }
  // Params that cannot be encoded fail at once and still use up an id.
  auto bad = h.s->Call(bounded(), "x", json::Raw("{"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text().rfind("invalid raw JSON value", 0), 0u) << bad.error().text();
  {
    AsyncCall call(h.s, bounded(), "shutdown", json::Table{{"grace_ms", 15000}, {"reason", "stop"}});
    EXPECT_EQ(h.next(), R"({"id":3,"op":"shutdown","params":{"grace_ms":15000,"reason":"stop"}})");
    h.write("{\"id\":3,\"ok\":true,\"result\":{}}\n");
    EXPECT_TRUE(call.get().has_value());
  }
}

struct Named {
  std::string name;
  static constexpr auto jsonFields() { return json::fields(json::field("name", &Named::name)); }
};

TEST_P(SessionServed, HandlerOutcomesBecomeResponses) {
  std::vector<std::pair<std::string, std::string>> seen;
  Harness h([&](const Context&, std::string_view op, std::string_view params) -> Reply {
    seen.emplace_back(op, params);
    if (op == "none") return Reply::success();
    if (op == "both") return {json::Encodable(Named{"dropped"}), Errorf(CodeInternal, "print failed: %v", "x")};
    if (op == "busy") return Reply::failure(Errorf(CodeBusy, "another agent is connected"));
    if (op == "record") return Reply::success(Named{"<a&b>"});
    if (op == "list") return Reply::success(std::vector<std::string>{});
    if (op == "table") return Reply::success(std::map<std::string, std::string>{{"disconnected", "gone"}});
    if (op == "unencodable") return Reply::success(json::Raw("{\"a\":"));
    return Reply::failure(Errorf(CodeUnknownOp, "%s isn't supported by this supervisor", op));
  });
  struct Case {
    std::string request, reply;
  };
  const Case cases[] = {
      {R"({"id":7,"op":"none"})", R"({"id":7,"ok":true,"result":{}})"},
      {R"({"id":8,"op":"both"})", R"({"id":8,"ok":false,"error":{"code":"internal","message":"print failed: x"}})"},
      {R"({"id":9,"op":"busy"})", R"({"id":9,"ok":false,"error":{"code":"busy","message":"another agent is connected"}})"},
      {R"({"id":10,"op":"record"})", R"({"id":10,"ok":true,"result":{"name":"\u003ca\u0026b\u003e"}})"},
      {R"({"id":11,"op":"list"})", R"({"id":11,"ok":true,"result":[]})"},
      {R"({"id":12,"op":"table"})", R"({"id":12,"ok":true,"result":{"disconnected":"gone"}})"},
      {R"({"id":13,"op":"unencodable"})",
       R"({"id":13,"ok":false,"error":{"code":"internal","message":"encoding the result: invalid raw JSON value: unexpected end of JSON input"}})"},
      {R"({"op":"none"})", R"({"ok":true,"result":{}})"},
      {R"({"id":0,"op":"PING"})", R"({"ok":false,"error":{"code":"unknown_op","message":"PING isn't supported by this supervisor"}})"},
      {"{\"id\":14,\"op\":\"none\",\"params\": { \"a\" : [1] } }", R"({"id":14,"ok":true,"result":{}})"},
      {R"({"id":15,"op":"none","params":null})", R"({"id":15,"ok":true,"result":{}})"},
  };
  for (const auto& c : cases) {
    h.write(c.request + "\n");
    EXPECT_EQ(h.next(), c.reply) << c.request;
  }
  // The handler saw each op and the exact params text (empty when absent).
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"none", ""}));
  EXPECT_EQ(seen[9], (std::pair<std::string, std::string>{"none", "{ \"a\" : [1] }"}));
  EXPECT_EQ(seen[10], (std::pair<std::string, std::string>{"none", "null"}));
}

TEST_P(SessionServed, WithoutHandlerEveryRequestIsUnknown) {
  Harness h(nullptr);
  h.write("{\"id\":3,\"op\":\"printer.print\"}\n");
  EXPECT_EQ(h.next(), R"({"id":3,"ok":false,"error":{"code":"unknown_op","message":"printer.print isn't supported"}})");
}

TEST_P(SessionServed, RequestsAnsweredInOrderAndUndecodableLinesDropped) {
  std::vector<std::string> ops;
  Harness h([&](const Context&, std::string_view op, std::string_view) {
    ops.emplace_back(op);
    return Reply::success();
  });
  h.write(
      "{\"id\":1,\"op\":\"a\"}\r\n"
      "\n"
      "not json\n"
      "{\"id\":\"2\",\"op\":\"dropped\"}\n"
      "{\"id\":3,\"op\":\"b\"} trailing\n"
      "{\"ok\":null}\n"
      "{}\n"
      "{\"event\":\"e\",\"data\":{}}\n"
      "{\"ID\":4,\"Op\":\"c\"}\n"
      "{\"id\":5,\"op\":\"d\",\"ok\":true}\n");
  EXPECT_EQ(h.next(), R"({"id":1,"ok":true,"result":{}})");
  EXPECT_EQ(h.next(), R"({"id":4,"ok":true,"result":{}})");
  EXPECT_EQ(h.next(), R"({"id":5,"ok":true,"result":{}})");
  // Nothing was answered in between: the next line is the next reply.
  h.write("{\"id\":6,\"op\":\"e\"}\n");
  EXPECT_EQ(h.next(), R"({"id":6,"ok":true,"result":{}})");
  EXPECT_EQ(ops, (std::vector<std::string>{"a", "c", "d", "e"}));
}

TEST_P(SessionServed, FinalLineWithoutLineFeedIsRead) {
  Harness h(none);
  AsyncCall call(h.s, bounded(), "ping");
  EXPECT_EQ(h.next(), R"({"id":1,"op":"ping"})");
  h.write("{\"id\":1,\"ok\":true,\"result\":\"last\"}");
  h.theirs->closeWrite();
  EXPECT_EQ(call.get().value(), "\"last\"");
  EXPECT_TRUE(h.serveResult().is(ErrEOF));
  EXPECT_TRUE(h.s->Done().fired());
}

TEST_P(SessionServed, StrayAndDuplicateResponsesAreDropped) {
  Harness h(none);
  {
    AsyncCall call(h.s, bounded(), "a");
    EXPECT_EQ(h.next(), R"({"id":1,"op":"a"})");
    h.write(
        "{\"id\":99,\"ok\":true,\"result\":\"stray\"}\n"
        "{\"id\":1,\"ok\":true,\"result\":\"first\"}\n"
        "{\"id\":1,\"ok\":true,\"result\":\"duplicate\"}\n");
    EXPECT_EQ(call.get().value(), "\"first\"");
  }
  {
    AsyncCall call(h.s, bounded(), "b");
    EXPECT_EQ(h.next(), R"({"id":2,"op":"b"})");
    h.write(
        "{\"id\":2,\"ok\":null,\"result\":\"not a response\"}\n"
        "{\"id\":2,\"ok\":true,\"result\":\"second\"}\n");
    EXPECT_EQ(call.get().value(), "\"second\"");
  }
}

TEST_P(SessionServed, ResponseShapes) {
  Harness h(none);
  struct Case {
    std::string fields;            // response members after "id"
    std::string result;            // when the call succeeds
    std::string code = {}, text = {};  // when it fails
  };
  const Case cases[] = {
      {R"("ok":true,"result":[1, 2])", "[1, 2]"},
      {R"("ok":true)", ""},
      {R"("ok":true,"error":{"code":"busy","message":"x"})", ""},
      {R"("ok":false,"error":{"code":"busy","message":"another agent is connected"})", "", "busy",
       "busy: another agent is connected"},
      {R"("ok":false,"result":{},"error":{"code":"unauthorized","message":"wrong token"})", "", "unauthorized",
       "unauthorized: wrong token"},
      {R"("ok":false)", "", "internal", "internal: response without result or error"},
      {R"("ok":false,"error":null)", "", "internal", "internal: response without result or error"},
  };
  std::int64_t id = 0;
  for (const auto& c : cases) {
    ++id;
    AsyncCall call(h.s, bounded(), "op");
    EXPECT_EQ(h.next(), "{\"id\":" + std::to_string(id) + ",\"op\":\"op\"}");
    h.write("{\"id\":" + std::to_string(id) + "," + c.fields + "}\n");
    auto got = call.get();
    if (c.code.empty()) {
      ASSERT_TRUE(got.has_value()) << c.fields << ": " << got.error().text();
      EXPECT_EQ(*got, c.result);
    } else {
      ASSERT_FALSE(got.has_value()) << c.fields;
      EXPECT_EQ(got.error().text(), c.text);
      auto wire = Error::from(got.error());
      ASSERT_TRUE(wire.has_value());
      EXPECT_EQ(wire->Code, c.code);
    }
  }
}

TEST_P(SessionServed, CloseWhileWaitingGivesErrClosed) {
  Harness h(none);
  AsyncCall call(h.s, bounded(), "ping");
  EXPECT_EQ(h.next(), R"({"id":1,"op":"ping"})");
  std::jthread closer([s = h.s] { s->Close(); });
  auto got = call.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrClosed));
  EXPECT_EQ(got.error().text(), "connection closed");
  EXPECT_TRUE(h.s->Done().waitUntil(Clock::now() + kBound));
  EXPECT_TRUE(h.serveResult().is(ErrClosedPipe));
  h.s->Close();  // a second close does nothing
  EXPECT_TRUE(h.mine->closed());
  // Later calls fail on the closed stream.
  auto late = h.s->Call(bounded(), "ping");
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().is(ErrClosedPipe)) << late.error().text();
}

TEST_P(SessionServed, ContextEndsTheWaitAndLateResponsesAreDropped) {
  Harness h(none);
  {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    AsyncCall call(h.s, ctx, "slow");
    EXPECT_EQ(h.next(), R"({"id":1,"op":"slow"})");
    cancel();
    auto got = call.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is(ErrCanceled));
  }
  {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 20ms);
    AsyncCall call(h.s, ctx, "slow");
    EXPECT_EQ(h.next(), R"({"id":2,"op":"slow"})");
    auto got = call.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is(ErrDeadlineExceeded));
  }
  // The late answers find no waiting call; the next call gets its own.
  AsyncCall call(h.s, bounded(), "next");
  EXPECT_EQ(h.next(), R"({"id":3,"op":"next"})");
  h.write(
      "{\"id\":1,\"ok\":true,\"result\":1}\n"
      "{\"id\":2,\"ok\":true,\"result\":2}\n"
      "{\"id\":3,\"ok\":true,\"result\":3}\n");
  EXPECT_EQ(call.get().value(), "3");
}

TEST_P(SessionServed, WriteDeadlineSetAroundEachWriteAndCleared) {
  MemStreamOptions opts;
  opts.writeDeadline = true;
  Harness h(none, opts);
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 1h);
  const TimePoint d = *ctx.deadline();
  {
    AsyncCall call(h.s, ctx, "ping");
    EXPECT_EQ(h.next(), R"({"id":1,"op":"ping"})");
    h.write("{\"id\":1,\"ok\":true}\n");
    EXPECT_TRUE(call.get().has_value());
  }
  using Calls = std::vector<std::optional<TimePoint>>;
  EXPECT_EQ(h.mine->deadlineCalls(), (Calls{d, std::nullopt}));
  EXPECT_EQ(h.mine->writeDeadlines(), (Calls{d}));
  // Replies go through Send: no deadline. A reply is readable before its
  // writer has cleared the deadline, so the second reply is what shows that
  // the first one's whole write path has run.
  h.write("{\"id\":5,\"op\":\"x\"}\n");
  EXPECT_EQ(h.next(), R"({"id":5,"ok":true,"result":{}})");
  h.write("{\"id\":6,\"op\":\"x\"}\n");
  EXPECT_EQ(h.next(), R"({"id":6,"ok":true,"result":{}})");
  auto calls = h.mine->deadlineCalls();
  ASSERT_GE(calls.size(), 4u);
  calls.resize(4);
  EXPECT_EQ(calls, (Calls{d, std::nullopt, std::nullopt, std::nullopt}));
  auto writes = h.mine->writeDeadlines();
  ASSERT_GE(writes.size(), 2u);
  writes.resize(2);
  EXPECT_EQ(writes, (Calls{d, std::nullopt}));
}

TEST_P(SessionServed, StreamWithoutDeadlineGetsNone) {
  Harness h(none);
  h.write("{\"id\":5,\"op\":\"x\"}\n");
  EXPECT_EQ(h.next(), R"({"id":5,"ok":true,"result":{}})");
  EXPECT_TRUE(h.mine->deadlineCalls().empty());
}

// Waits, bounded, until the stream has been written to n times (tried,
// whether the write went through yet or not).
bool writesBegun(MemStream& m, std::size_t n) {
  auto until = Clock::now() + kBound;
  while (m.writeDeadlines().size() < n && Clock::now() < until) std::this_thread::yield();
  return m.writeDeadlines().size() >= n;
}

// A cancelled call's cut may reach its write late (a watcher can run once
// more after its write took it off): it must not cut the write after it.
// Here the cut is held, behind a watcher of the test's own, while the
// first write ends and the next one begins.
TEST_P(SessionServed, ALateCutOfAWriteLeavesTheNextWriteAlone) {
  MemStreamOptions opts;
  opts.writeDeadline = true;
  opts.capacity = 1;  // while the peer reads nothing, a further write waits
  Harness h(none, opts);
  Message queued;
  queued.ID = 77;
  queued.Op = "queued";
  ASSERT_FALSE(h.s->Send(queued));
  auto [ctx1, cancel1] = Context::withCancel(Context::background());
  Event inWatcher, release;
  ctx1.cancelled().watch([&] {
    inWatcher.fire();
    release.waitUntil(Clock::now() + kBound);
  });
  Slot<Expected<std::string>> first, second;
  std::jthread t1([&] { first.tryPut(h.s->Call(ctx1, "one")); });
  // Its write waits for room, its cut watching the cancellation.
  ASSERT_TRUE(writesBegun(*h.mine, 2));
  std::jthread canceller([&] { cancel1(); });
  ASSERT_TRUE(inWatcher.waitUntil(Clock::now() + kBound));
  // Room for the first call's line: its write ends, with the cut still on
  // its way; the call ends as cancelled.
  EXPECT_EQ(h.next(), R"({"id":77,"op":"queued"})");
  auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
  auto r1 = first.take(ctx);
  ASSERT_TRUE(r1);
  EXPECT_FALSE(r1->has_value());
  // The next call's write waits for room in turn; then the late cut comes.
  std::jthread t2([&] { second.tryPut(h.s->Call(bounded(), "two")); });
  ASSERT_TRUE(writesBegun(*h.mine, 3));
  release.fire();
  canceller.join();
  EXPECT_EQ(h.next(), R"({"id":1,"op":"one"})");
  EXPECT_EQ(h.next(), R"({"id":2,"op":"two"})");
  h.write("{\"id\":2,\"ok\":true,\"result\":{}}\n");
  auto r2 = second.take(ctx);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->value_or("failed: " + (r2->has_value() ? std::string() : r2->error().text())), "{}");
}

TEST_P(SessionServed, PassedWriteDeadlineFailsTheCall) {
  MemStreamOptions opts;
  opts.writeDeadline = true;
  opts.capacity = 1;  // while the peer reads nothing, a second write must wait
  Harness h(none, opts);
  Message queued;
  queued.ID = 77;
  queued.Op = "queued";
  ASSERT_FALSE(h.s->Send(queued));
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 30ms);
  auto got = h.s->Call(ctx, "second");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrTimeout)) << got.error().text();
  EXPECT_EQ(h.mine->writeDeadline(), std::nullopt);
  // The second request was never written: after the queued one comes the
  // next call's.
  EXPECT_EQ(h.next(), R"({"id":77,"op":"queued"})");
  AsyncCall third(h.s, bounded(), "third");
  EXPECT_EQ(h.next(), R"({"id":2,"op":"third"})");
  h.write("{\"id\":1,\"ok\":true}\n{\"id\":2,\"ok\":true,\"result\":2}\n");
  EXPECT_EQ(third.get().value(), "2");
}

// A reply has no write deadline: to a peer that stopped reading it waits
// with the write lock held. A call behind it still ends with its context,
// so a hung peer's missed pings are counted.
TEST_P(SessionServed, CallBehindAStuckReplyEndsWithItsContext) {
  MemStreamOptions opts;
  opts.writeDeadline = true;
  opts.capacity = 1;
  Harness h(none, opts);
  // The first reply fills the peer's unread buffer; the second one waits.
  h.write("{\"id\":1,\"op\":\"a\"}\n{\"id\":2,\"op\":\"b\"}\n");
  auto until = Clock::now() + kBound;
  while (h.mine->writeDeadlines().size() < 2 && Clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(h.mine->writeDeadlines().size(), 2u);
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 30ms);
  AsyncCall ping(h.s, ctx, "ping");
  auto got = ping.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrDeadlineExceeded)) << got.error().text();
  // The stuck reply goes out once the peer reads again, then the next call.
  EXPECT_EQ(h.next(), R"({"id":1,"ok":true,"result":{}})");
  EXPECT_EQ(h.next(), R"({"id":2,"ok":true,"result":{}})");
  AsyncCall later(h.s, bounded(), "later");
  EXPECT_EQ(h.next(), R"({"id":2,"op":"later"})");
  h.write("{\"id\":2,\"ok\":true}\n");
  EXPECT_TRUE(later.get().has_value());
}

// A request that takes long does not hold back the answer to this side's
// own call: the peer's response behind it is delivered while the handler
// still runs.
TEST_P(SessionServed, ResponseDeliveredWhileHandlerRuns) {
  Event handlerStarted, release;
  Harness h([&](const Context&, std::string_view op, std::string_view) {
    if (op == "slow") {
      handlerStarted.fire();
      release.waitUntil(Clock::now() + kBound);
    }
    return Reply::success();
  });
  AsyncCall call(h.s, bounded(), "ping");
  EXPECT_EQ(h.next(), R"({"id":1,"op":"ping"})");
  h.write("{\"id\":9,\"op\":\"slow\"}\n{\"id\":1,\"ok\":true,\"result\":\"pong\"}\n");
  ASSERT_TRUE(handlerStarted.waitUntil(Clock::now() + kBound));
  EXPECT_EQ(call.get().value(), "\"pong\"");
  EXPECT_FALSE(release.fired());
  release.fire();
  EXPECT_EQ(h.next(), R"({"id":9,"ok":true,"result":{}})");
}

// What follows a reply runs after it was written, so work that closes the
// connection (a stop) cannot swallow its own answer; it runs on a failure
// too.
TEST_P(SessionServed, WhatFollowsAReplyRunsAfterItWasWritten) {
  std::shared_ptr<Session> self;
  Slot<bool> ran;
  Harness h([&](const Context&, std::string_view op, std::string_view) {
    const bool stop = op == "stop";
    Reply r = stop ? Reply::success() : Reply::failure(Errorf(CodeInternal, "no"));
    r.then = [&ran, &self, stop] {
      ran.tryPut(true);
      if (stop) self->Close();
    };
    return r;
  });
  self = h.s;
  h.write("{\"id\":1,\"op\":\"fail\"}\n");
  EXPECT_EQ(h.next(), R"({"id":1,"ok":false,"error":{"code":"internal","message":"no"}})");
  auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
  EXPECT_TRUE(ran.take(ctx).has_value());
  h.write("{\"id\":2,\"op\":\"stop\"}\n");
  EXPECT_EQ(h.next(), R"({"id":2,"ok":true,"result":{}})");
  EXPECT_TRUE(ran.take(ctx).has_value());
  EXPECT_TRUE(h.serveResult().is(ErrClosedPipe));
}

// Requests are still answered one at a time and in order: a quick one
// waits behind a slow one.
TEST_P(SessionServed, RequestsWaitForTheOneBeingAnswered) {
  Event release;
  std::atomic<int> inside{0}, most{0};
  Harness h([&](const Context&, std::string_view op, std::string_view) {
    int now = ++inside;
    most = std::max(most.load(), now);
    if (op == "slow") release.waitUntil(Clock::now() + kBound);
    --inside;
    return Reply::success();
  });
  h.write("{\"id\":1,\"op\":\"slow\"}\n{\"id\":2,\"op\":\"quick\"}\n{\"id\":3,\"op\":\"quick\"}\n");
  std::jthread releaser([&] { release.fire(); });
  EXPECT_EQ(h.next(), R"({"id":1,"ok":true,"result":{}})");
  EXPECT_EQ(h.next(), R"({"id":2,"ok":true,"result":{}})");
  EXPECT_EQ(h.next(), R"({"id":3,"ok":true,"result":{}})");
  EXPECT_EQ(most.load(), 1);
}

// The handler's context ends when the session closes, so work done only for
// its answer stops; requests that were still waiting are carried out all
// the same (their context ended too), and Serve returns once they are.
TEST_P(SessionServed, ClosingEndsTheHandlersContext) {
  Event started;
  std::vector<std::pair<std::string, bool>> seen;  // op, context ended
  Slot<tessary::Error> handlerSaw;
  Harness h([&](const Context& ctx, std::string_view op, std::string_view) {
    if (op == "confirm") {
      started.fire();
      ctx.waitUntil(Clock::now() + kBound);
      handlerSaw.tryPut(ctx.err());
    }
    seen.emplace_back(op, ctx.done());
    return Reply::success();
  });
  h.write("{\"id\":1,\"op\":\"confirm\"}\n{\"id\":2,\"op\":\"later\"}\n");
  ASSERT_TRUE(started.waitUntil(Clock::now() + kBound));
  h.theirs->close();
  EXPECT_TRUE(h.serveResult().is(ErrEOF));
  auto saw = handlerSaw.tryTake();
  ASSERT_TRUE(saw.has_value()) << "Serve returned before the handler did";
  EXPECT_TRUE(saw->is(ErrCanceled)) << saw->text();
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"confirm", true}, {"later", true}}));
}

// A stream that counts every write tried on it, whether it goes through or
// not, and can close its reading side alone.
class CountingStream final : public Stream {
 public:
  explicit CountingStream(std::shared_ptr<MemStream> inner) : inner_(std::move(inner)) {}
  Expected<std::size_t> read(std::span<char> buf) override { return inner_->read(buf); }
  tessary::Error write(std::string_view data) override {
    writes.fetch_add(1);
    return inner_->write(data);
  }
  void close() override { inner_->close(); }
  bool offersWriteDeadline() const override { return inner_->offersWriteDeadline(); }
  void setWriteDeadline(std::optional<TimePoint> d) override { inner_->setWriteDeadline(d); }
  std::atomic<int> writes{0};

 private:
  std::shared_ptr<MemStream> inner_;
};

// A closed session writes nothing more. An answer made because the session
// closed (a wait cut short: "failed", while the work may still happen)
// must never reach the peer, whether the stream has gone by then or not;
// so no write is even tried for it.
TEST(Session, AClosedSessionWritesNothingMore) {
  for (bool byPeer : {false, true}) {
    auto [mine, theirs] = MemPipe();
    auto counted = std::make_shared<CountingStream>(mine);
    Event started;
    Slot<bool> answered;
    auto s = NewSession(counted, [&](const Context& ctx, std::string_view op, std::string_view) {
      if (op == "print") {
        started.fire();
        ctx.waitUntil(Clock::now() + kBound);
        answered.tryPut(true);
        return Reply::failure(Errorf(CodeInternal, "print failed: %v", ctx.err()));
      }
      return Reply::success();
    });
    Slot<tessary::Error> served;
    std::jthread serve([&] { served.tryPut(s->Serve()); });
    ASSERT_FALSE(theirs->write("{\"id\":1,\"op\":\"print\"}\n{\"id\":2,\"op\":\"after\"}\n"));
    ASSERT_TRUE(started.waitUntil(Clock::now() + kBound));
    if (byPeer) {
      theirs->closeWrite();
    } else {
      s->Close();
    }
    auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
    ASSERT_TRUE(served.take(ctx).has_value());
    EXPECT_TRUE(answered.tryTake().has_value());
    EXPECT_EQ(counted->writes.load(), 0) << (byPeer ? "peer closed" : "closed here");
  }
}

// Every request read before the end is carried out, in order: those the
// peer sent just before closing its end (the last one without a line
// feed), and those waiting when this side closed the session. Their
// answers go nowhere.
TEST_P(SessionServed, RequestsReadBeforeTheEndAreCarriedOut) {
  for (bool byPeer : {true, false}) {
    Event started, release;
    std::vector<std::string> ops;
    Harness h([&](const Context&, std::string_view op, std::string_view) {
      if (op == "print") {
        started.fire();
        release.waitUntil(Clock::now() + kBound);
      }
      ops.emplace_back(op);
      return Reply::success();
    });
    if (byPeer) {
      h.write("{\"id\":1,\"op\":\"print\"}\n{\"id\":2,\"op\":\"second\"}\n{\"id\":3,\"op\":\"stop\"}");
      ASSERT_TRUE(started.waitUntil(Clock::now() + kBound));
      h.theirs->closeWrite();
    } else {
      // The answer to this side's call comes after the requests, so once
      // the call has it, they have been read.
      AsyncCall call(h.s, bounded(), "ping");
      EXPECT_EQ(h.next(), R"({"id":1,"op":"ping"})");
      h.write("{\"id\":1,\"op\":\"print\"}\n{\"id\":2,\"op\":\"second\"}\n{\"id\":3,\"op\":\"stop\"}\n"
              "{\"id\":1,\"ok\":true}\n");
      ASSERT_TRUE(call.get().has_value());
      ASSERT_TRUE(started.waitUntil(Clock::now() + kBound));
      h.s->Close();
    }
    ASSERT_TRUE(h.s->Done().waitUntil(Clock::now() + kBound));
    release.fire();
    h.serveResult();
    EXPECT_EQ(ops, (std::vector<std::string>{"print", "second", "stop"})) << byPeer;
    auto after = h.peer->next();
    EXPECT_FALSE(after.has_value()) << "answered after the end: " << *after;
  }
}

// When the work has to end (the program stops), requests not yet begun are
// dropped and counted, and the session closes.
TEST_P(SessionServed, RequestsNotBegunWhenTheWorkEndsAreDroppedAndCounted) {
  auto [until, endWork] = Context::withCancel(Context::background());
  SessionOptions so;
  so.carryOutUntil = until;
  Event started;
  std::vector<std::string> ops;
  Harness h(
      [&](const Context& ctx, std::string_view op, std::string_view) {
        ops.emplace_back(op);
        if (op == "print") {
          started.fire();
          ctx.waitUntil(Clock::now() + kBound);
        }
        return Reply::success();
      },
      {}, so);
  h.write("{\"id\":1,\"op\":\"print\"}\n{\"id\":2,\"op\":\"a\"}\n{\"id\":3,\"op\":\"b\"}\n");
  ASSERT_TRUE(started.waitUntil(Clock::now() + kBound));
  endWork();
  h.serveResult();
  EXPECT_TRUE(h.s->Done().fired());
  EXPECT_EQ(ops, (std::vector<std::string>{"print"}));
  EXPECT_EQ(h.s->Dropped(), 2u);
}

// A stream that holds the reader's write of a line containing `holdOn`
// until the stream is closed: the reader then stops between two lines it
// has read, with the rest still in its buffer.
class HoldingStream final : public Stream {
 public:
  HoldingStream(std::shared_ptr<MemStream> inner, std::string holdOn)
      : inner_(std::move(inner)), holdOn_(std::move(holdOn)) {}
  Expected<std::size_t> read(std::span<char> buf) override { return inner_->read(buf); }
  tessary::Error write(std::string_view data) override {
    if (data.find(holdOn_) != std::string_view::npos) {
      held.fire();
      closed_.waitUntil(Clock::now() + kBound);
    }
    return inner_->write(data);
  }
  void close() override {
    closed_.fire();
    inner_->close();
  }
  Event held;

 private:
  std::shared_ptr<MemStream> inner_;
  std::string holdOn_;
  Event closed_;
};

// Lines the reader holds when the work ends count among those dropped,
// like those already waiting in the queue: here "a" waits in the queue,
// "b" is refused (the queue is full), and "c" is still in the reader's
// buffer while that refusal is being written.
TEST(Session, RequestsStillInTheReadersBufferWhenTheWorkEndsAreCounted) {
  auto [until, endWork] = Context::withCancel(Context::background());
  auto [mine, theirs] = MemPipe();
  auto stream = std::make_shared<HoldingStream>(mine, "too many requests waiting");
  SessionOptions so;
  so.carryOutUntil = until;
  so.queuedRequests = 1;
  Event started;
  std::vector<std::string> ops;
  auto s = NewSession(
      stream,
      [&](const Context& ctx, std::string_view op, std::string_view) {
        ops.emplace_back(op);
        started.fire();
        ctx.waitUntil(Clock::now() + kBound);
        return Reply::success();
      },
      so);
  Slot<tessary::Error> served;
  std::jthread serve([&] { served.tryPut(s->Serve()); });
  ASSERT_FALSE(theirs->write("{\"id\":1,\"op\":\"print\"}\n"));
  ASSERT_TRUE(started.waitUntil(Clock::now() + kBound));
  ASSERT_FALSE(theirs->write("{\"id\":2,\"op\":\"a\"}\n{\"id\":3,\"op\":\"b\"}\n{\"id\":4,\"op\":\"c\"}\n"));
  ASSERT_TRUE(stream->held.waitUntil(Clock::now() + kBound));
  endWork();
  auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
  ASSERT_TRUE(served.take(ctx));
  EXPECT_EQ(ops, (std::vector<std::string>{"print"}));
  EXPECT_EQ(s->Dropped(), 2u);
  theirs->close();
}

// A full queue never stops reading: a request that finds it full is
// refused at once with an error that says so, and the answer to this
// side's call behind it is read while the slow request still runs.
TEST_P(SessionServed, AFullQueueRefusesAtOnceAndReadingGoesOn) {
  SessionOptions so;
  so.queuedRequests = 1;
  Event release, started;
  std::vector<std::string> ops;
  Harness h(
      [&](const Context&, std::string_view op, std::string_view) {
        if (op == "slow") {
          started.fire();
          release.waitUntil(Clock::now() + kBound);
        }
        ops.emplace_back(op);
        return Reply::success();
      },
      {}, so);
  AsyncCall call(h.s, bounded(), "ping");
  EXPECT_EQ(h.next(), R"({"id":1,"op":"ping"})");
  // "slow" runs, "a" waits in the queue, "b" finds it full.
  h.write("{\"id\":7,\"op\":\"slow\"}\n");
  ASSERT_TRUE(started.waitUntil(Clock::now() + kBound));
  h.write("{\"id\":8,\"op\":\"a\"}\n{\"id\":9,\"op\":\"b\"}\n{\"id\":1,\"ok\":true,\"result\":1}\n");
  EXPECT_EQ(h.next(), R"j({"id":9,"ok":false,"error":{"code":"internal","message":"too many requests waiting (1)"}})j");
  EXPECT_EQ(call.get().value(), "1");
  EXPECT_FALSE(release.fired());
  release.fire();
  EXPECT_EQ(h.next(), R"({"id":7,"ok":true,"result":{}})");
  EXPECT_EQ(h.next(), R"({"id":8,"ok":true,"result":{}})");
  EXPECT_EQ(ops, (std::vector<std::string>{"slow", "a"}));
}

// What follows a reply waits for the reply's write, however long the peer
// takes to read it.
TEST_P(SessionServed, WhatFollowsAReplyWaitsWhileThePeerDoesNotRead) {
  MemStreamOptions opts;
  opts.writeDeadline = true;
  opts.capacity = 1;  // the second reply waits for the peer to read the first
  Slot<bool> ran;
  Harness h(
      [&](const Context&, std::string_view op, std::string_view) {
        Reply r = Reply::success();
        if (op == "stop") r.then = [&ran] { ran.tryPut(true); };
        return r;
      },
      opts);
  h.write("{\"id\":1,\"op\":\"a\"}\n{\"id\":2,\"op\":\"stop\"}\n");
  auto until = Clock::now() + kBound;
  while (h.mine->writeDeadlines().size() < 2 && Clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(h.mine->writeDeadlines().size(), 2u);
  {
    // A short look, which can only miss a fault, never invent one.
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
    EXPECT_FALSE(ran.take(ctx).has_value()) << "ran before its reply was written";
  }
  EXPECT_EQ(h.next(), R"({"id":1,"ok":true,"result":{}})");
  EXPECT_EQ(h.next(), R"({"id":2,"ok":true,"result":{}})");
  auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
  EXPECT_TRUE(ran.take(ctx).has_value());
}

// A call that is cancelled gives up its write as well, even one that waits
// with no deadline for a peer that does not read: a stop must not wait for
// it.
TEST_P(SessionServed, ACancelledCallGivesUpItsWaitingWrite) {
  MemStreamOptions opts;
  opts.writeDeadline = true;
  opts.capacity = 1;
  Harness h(none, opts);
  Message queued;
  queued.ID = 77;
  queued.Op = "queued";
  ASSERT_FALSE(h.s->Send(queued));
  auto [ctx, cancel] = Context::withCancel(Context::background());
  Slot<Expected<std::string>> got;
  std::jthread caller([&, c = ctx] { got.tryPut(h.s->Call(c, "shutdown")); });
  auto until = Clock::now() + kBound;
  while (h.mine->writeDeadlines().size() < 2 && Clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(h.mine->writeDeadlines().size(), 2u);
  cancel();
  auto [bound, c2] = Context::withTimeout(Context::background(), kBound);
  auto r = got.take(bound);
  if (!r) h.theirs->close();  // lets a write that was not given up end
  ASSERT_TRUE(r.has_value()) << "the write went on after its call was cancelled";
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().is(ErrCanceled)) << r->error().text();
  EXPECT_EQ(h.mine->writeDeadline(), std::nullopt);
}

// Which thread this is: a new thread gets a new number, even where the
// system hands a new thread the id of one that has ended.
int threadSerial() {
  static std::atomic<int> next{0};
  thread_local const int mine = ++next;
  return mine;
}

// One task answers a session's requests for its whole life: requests sent
// one after another, each once the one before was answered, start no
// thread each.
TEST_P(SessionServed, OneTaskAnswersEveryRequestOfTheSession) {
  std::mutex m;
  std::vector<int> seen;
  Harness h([&](const Context&, std::string_view, std::string_view) {
    std::lock_guard lk(m);
    seen.push_back(threadSerial());
    return Reply::success();
  });
  for (int i = 1; i <= 50; ++i) {
    h.write("{\"id\":" + std::to_string(i) + ",\"op\":\"x\"}\n");
    EXPECT_EQ(h.next(), "{\"id\":" + std::to_string(i) + ",\"ok\":true,\"result\":{}}");
  }
  std::lock_guard lk(m);
  ASSERT_EQ(seen.size(), 50u);
  for (auto& t : seen) EXPECT_EQ(t, seen.front());
}

// Without a task to answer them, no request is read at all: the session
// closes at once, saying why, and nothing it was sent is lost unsaid.
TEST(Session, WithoutAnAnsweringTaskNothingIsRead) {
  std::atomic<int> answered{0};
  auto [mine, theirs] = MemPipe({}, {});
  ASSERT_FALSE(theirs->write("{\"id\":1,\"op\":\"x\"}\n"));
  auto s = NewSession(mine, [&](const Context&, std::string_view, std::string_view) {
    ++answered;
    return Reply::success();
  });
  tessary::Error end;
  {
    ThreadStartsFail failing;
    end = s->Serve();
  }
  EXPECT_TRUE(end.is(ErrNoAnsweringTask)) << end.text();
  EXPECT_NE(end.text().find(ErrNoAnsweringTask.text() + ": "), std::string::npos) << end.text();
  EXPECT_TRUE(s->Done().fired());
  EXPECT_EQ(answered.load(), 0);
  EXPECT_EQ(s->Dropped(), 0u);
}

// A close deadline closes the session when it passes, unless it was kept
// open; one that passes while a request is being answered lets that answer
// out first.
TEST_P(SessionServed, ACloseDeadlineClosesTheSessionUnlessKeptOpen) {
  // The deadlines are given while the answering task is held in a handler,
  // so that none can pass before the test is ready for it.
  Event inside1, release1, inside2, release2;
  Harness h([&](const Context&, std::string_view op, std::string_view) {
    if (op == "slow1") {
      inside1.fire();
      release1.waitUntil(Clock::now() + kBound);
    } else if (op == "slow2") {
      inside2.fire();
      release2.waitUntil(Clock::now() + kBound);
    }
    return Reply::success();
  });
  h.write("{\"id\":1,\"op\":\"slow1\"}\n");
  ASSERT_TRUE(inside1.waitUntil(Clock::now() + kBound));
  h.s->keepOpen(h.s->closeAt(Clock::now()));
  h.s->closeAt(Clock::now() + 1h);
  EXPECT_EQ(h.s->closesWaiting(), 1u);
  release1.fire();
  EXPECT_EQ(h.next(), R"({"id":1,"ok":true,"result":{}})");
  h.write("{\"id\":2,\"op\":\"x\"}\n");
  EXPECT_EQ(h.next(), R"({"id":2,"ok":true,"result":{}})");
  EXPECT_FALSE(h.s->Done().fired());
  h.write("{\"id\":3,\"op\":\"slow2\"}\n");
  ASSERT_TRUE(inside2.waitUntil(Clock::now() + kBound));
  h.s->closeAt(Clock::now());
  EXPECT_EQ(h.s->closesWaiting(), 2u);
  EXPECT_FALSE(h.s->Done().fired());
  release2.fire();
  EXPECT_EQ(h.next(), R"({"id":3,"ok":true,"result":{}})");
  EXPECT_TRUE(h.s->Done().waitUntil(Clock::now() + kBound));
  h.serveResult();
  EXPECT_EQ(h.s->closesWaiting(), 0u);
}

TEST_P(SessionServed, ServeEndsAtEndOfStream) {
  Harness h(none);
  h.theirs->close();
  EXPECT_TRUE(h.serveResult().is(ErrEOF));
  EXPECT_TRUE(h.s->Done().fired());
  EXPECT_TRUE(h.mine->closed());
}

TEST_P(SessionServed, OverlongLineEndsTheSession) {
  SessionOptions so;
  so.lines = {16, 64};
  Harness h(none, {}, so);
  h.write("{\"id\":1,\"op\":\"a\"}\n");
  EXPECT_EQ(h.next(), R"({"id":1,"ok":true,"result":{}})");
  h.write("{\"id\":2,\"op\":\"" + std::string(64, 'x') + "\"}\n{\"id\":3,\"op\":\"c\"}\n");
  EXPECT_TRUE(h.serveResult().is(ErrLineTooLong));
  EXPECT_TRUE(h.s->Done().fired());
  // No reply to the long line or anything after it.
  auto after = h.peer->next();
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().is(ErrEOF));
}

TEST_P(SessionServed, SixteenMebibyteRequestLine) {
  constexpr std::size_t kMax = 16 * 1024 * 1024;
  Harness h([](const Context&, std::string_view, std::string_view params) {
    return Reply::success(static_cast<std::int64_t>(params.size()));
  });
  const std::string head = R"({"id":1,"op":"big","params":")", tail = "\"}";
  const std::size_t fill = kMax - 1 - head.size() - tail.size();
  h.write(head + std::string(fill, 'A') + tail + "\n");
  EXPECT_EQ(h.next(), "{\"id\":1,\"ok\":true,\"result\":" + std::to_string(fill + 2) + "}");
  h.write(head + std::string(fill + 1, 'A') + tail + "\n{\"id\":2,\"op\":\"x\"}\n");
  EXPECT_TRUE(h.serveResult().is(ErrLineTooLong));
  EXPECT_FALSE(h.peer->next().has_value());
}

// A line over the limit right behind the request that raises the limit (a
// peer that sends its first big request without waiting for the answer
// that admits it) is read under the raised limit; without a raise it ends
// the session.
TEST_P(SessionServed, ALimitRaisedByARequestCoversTheLinesBehindIt) {
  for (bool raise : {true, false}) {
    SessionOptions so;
    so.lines = {16, 64};
    std::shared_ptr<Session>* self = nullptr;
    Harness h(
        [&](const Context&, std::string_view op, std::string_view params) -> Reply {
          if (op == "admit" && raise) (*self)->SetLineLimit(4096);
          return Reply::success(static_cast<std::int64_t>(params.size()));
        },
        {}, so);
    self = &h.s;
    const std::string big = "{\"id\":2,\"op\":\"big\",\"params\":\"" + std::string(200, 'A') + "\"}\n";
    h.write("{\"id\":1,\"op\":\"admit\"}\n" + big);
    EXPECT_EQ(h.next(), R"({"id":1,"ok":true,"result":0})");
    if (raise) {
      EXPECT_EQ(h.next(), R"({"id":2,"ok":true,"result":202})");
    } else {
      EXPECT_TRUE(h.serveResult().is(ErrLineTooLong));
    }
  }
}

// A peer that stops reading cannot hold the task that answers it: a reply
// not taken in time closes the session, and Serve says why.
TEST_P(SessionServed, AReplyNotTakenInTimeClosesTheSession) {
  MemStreamOptions mineOpts;
  mineOpts.writeDeadline = true;
  mineOpts.capacity = 1;  // the second reply waits for the peer to read
  SessionOptions so;
  so.replyTimeout = 30ms;
  Harness h(none, mineOpts, so);
  h.write("{\"id\":1,\"op\":\"a\"}\n{\"id\":2,\"op\":\"b\"}\n");
  tessary::Error end = h.serveResult();
  EXPECT_TRUE(end.is(ErrReplyNotTaken)) << end.text();
  EXPECT_EQ(end.text().rfind("a reply was not read within 30ms", 0), 0u) << end.text();
  EXPECT_TRUE(h.s->Done().fired());
}

TEST(Session, TwoSessionsCallEachOtherConcurrently) {
  auto [a, b] = MemPipe();
  Handler echo = [](const Context&, std::string_view, std::string_view params) {
    return Reply::success(json::Raw(std::string(params)));
  };
  auto sa = NewSession(a, echo);
  auto sb = NewSession(b, echo);
  Slot<tessary::Error> servedA, servedB;
  std::jthread ta([&] { servedA.tryPut(sa->Serve()); });
  std::jthread tb([&] { servedB.tryPut(sb->Serve()); });
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) {
      for (auto* s : {sa.get(), sb.get()}) {
        callers.emplace_back([&, s, t] {
          for (int k = 0; k < 50; ++k) {
            std::string tag = std::to_string(t) + "-" + std::to_string(k);
            auto r = s->Call(bounded(), "echo", json::Table{{"tag", tag}});
            if (!r || *r != "{\"tag\":\"" + tag + "\"}") ++wrong;
          }
        });
      }
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  sa->Close();
  auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
  EXPECT_TRUE(servedB.take(ctx).value().is(ErrEOF));
  EXPECT_TRUE(servedA.take(ctx).value().is(ErrClosedPipe));
  EXPECT_TRUE(sb->Done().fired());
}

// Where the answers to CallAsync calls go: each one kept, in order.
struct Answers {
  Session::OnAnswer sink() {
    return [this](Expected<std::string> r) {
      std::lock_guard lk(m);
      got.push_back(r ? "ok " + *r : "error " + r.error().text());
      if (!r) errors.push_back(r.error());
      ring.tryPut(true);
    };
  }
  // Waits, bounded, until n answers came.
  bool waitFor(std::size_t n) {
    Selector sel;
    sel.watch(ring);
    const TimePoint until = Clock::now() + kBound;
    for (;;) {
      ring.tryTake();
      if (all().size() >= n) return true;
      if (Clock::now() >= until) return false;
      sel.wait(until);
    }
  }
  std::vector<std::string> all() {
    std::lock_guard lk(m);
    return got;
  }
  std::mutex m;
  std::vector<std::string> got;
  std::vector<tessary::Error> errors;
  Slot<bool> ring;
};

TEST_P(SessionServed, CallAsyncReturnsAtOnceAndAnswersThroughItsCallback) {
  struct Case {
    const char* response;
    const char* want;
  } cases[] = {
      {R"({"id":1,"ok":true,"result":{"a":1}})", R"(ok {"a":1})"},
      {R"({"id":1,"ok":false,"error":{"code":"internal","message":"not now"}})", "error internal: not now"},
      {R"({"id":1,"ok":false})", "error internal: response without result or error"},
  };
  for (const auto& c : cases) {
    Answers answers;  // outlives the session, which may answer as it closes
    Harness h(none);
    const std::int64_t id = h.s->CallAsync(bounded(), "ping", std::nullopt, answers.sink());
    EXPECT_EQ(id, 1);
    EXPECT_EQ(h.next(), R"({"id":1,"op":"ping"})");
    EXPECT_TRUE(answers.all().empty());  // nothing waited for the response
    h.write(std::string(c.response) + "\n");
    ASSERT_TRUE(answers.waitFor(1)) << c.response;
    // A duplicate of the response finds the call gone.
    h.write(std::string(c.response) + "\n");
    AsyncCall next(h.s, bounded(), "next");
    EXPECT_EQ(h.next(), R"({"id":2,"op":"next"})");
    h.write("{\"id\":2,\"ok\":true,\"result\":2}\n");
    EXPECT_EQ(next.get().value(), "2");
    EXPECT_EQ(answers.all(), std::vector<std::string>{c.want}) << c.response;
  }
}

TEST_P(SessionServed, CallAsyncLearnsOfTheCloseAndAnAbandonedCallOfNothing) {
  Answers kept, abandoned, late;
  Harness h(none);
  h.s->CallAsync(bounded(), "kept", std::nullopt, kept.sink());
  const std::int64_t gone = h.s->CallAsync(bounded(), "gone", std::nullopt, abandoned.sink());
  EXPECT_EQ(h.next(), R"({"id":1,"op":"kept"})");
  EXPECT_EQ(h.next(), R"({"id":2,"op":"gone"})");
  h.s->Abandon(gone);
  // Its response is dropped; the other call still waits for its own.
  h.write("{\"id\":2,\"ok\":true,\"result\":2}\n");
  AsyncCall sync(h.s, bounded(), "sync");
  EXPECT_EQ(h.next(), R"({"id":3,"op":"sync"})");
  h.write("{\"id\":3,\"ok\":true}\n");
  EXPECT_TRUE(sync.get().has_value());
  EXPECT_TRUE(kept.all().empty());
  std::jthread closer([s = h.s] { s->Close(); });
  ASSERT_TRUE(kept.waitFor(1));
  closer.join();
  EXPECT_EQ(kept.all(), std::vector<std::string>{"error connection closed"});
  EXPECT_TRUE(kept.errors.at(0).is(ErrClosed));
  EXPECT_TRUE(abandoned.all().empty());
  // After the close a call is answered at once, without a write.
  h.s->CallAsync(bounded(), "late", std::nullopt, late.sink());
  EXPECT_EQ(late.all(), std::vector<std::string>{"error connection closed"});
  EXPECT_EQ(kept.all().size(), 1u);  // answered once only
}

// Only the write waits, and only as long as the call's context allows: its
// deadline, or its cancellation from another task.
TEST_P(SessionServed, CallAsyncWriteEndsWithItsContext) {
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled);
    MemStreamOptions opts;
    opts.writeDeadline = true;
    opts.capacity = 1;  // while the peer reads nothing, a second write must wait
    Answers answers;
    Harness h(none, opts);
    Message queued;
    queued.ID = 77;
    queued.Op = "queued";
    ASSERT_FALSE(h.s->Send(queued));
    auto [ctx, cancel] = Context::withTimeout(Context::background(), cancelled ? kBound : 30ms);
    std::jthread canceller;
    if (cancelled) {
      canceller = std::jthread([&, cancel = cancel] {
        auto until = Clock::now() + kBound;
        while (h.mine->writeDeadlines().size() < 2 && Clock::now() < until) std::this_thread::yield();
        cancel();
      });
    }
    h.s->CallAsync(ctx, "second", std::nullopt, answers.sink());
    // The write's failure was the answer, before CallAsync returned.
    ASSERT_EQ(answers.all().size(), 1u);
    if (cancelled) {
      EXPECT_TRUE(answers.errors.at(0).is(ErrCanceled)) << answers.all()[0];
    } else {
      EXPECT_TRUE(answers.errors.at(0).is(ErrTimeout)) << answers.all()[0];
    }
    // The request was never written: after the queued one comes the next
    // call's.
    EXPECT_EQ(h.next(), R"({"id":77,"op":"queued"})");
    AsyncCall third(h.s, bounded(), "third");
    EXPECT_EQ(h.next(), R"({"id":2,"op":"third"})");
    h.write("{\"id\":1,\"ok\":true}\n{\"id\":2,\"ok\":true,\"result\":2}\n");
    EXPECT_EQ(third.get().value(), "2");
    EXPECT_EQ(answers.all().size(), 1u);
  }
}


// A reactor whose rounds run on a task of the test's until it goes; work is
// handed to its task and waited for.
struct Loop {
  std::unique_ptr<Reactor> r = std::move(Reactor::make().value());
  std::atomic<bool> stop{false};
  std::jthread t{[this] {
    while (!stop) r->runOnce(std::nullopt);
  }};
  ~Loop() {
    stop = true;
    r->notify();
    t.join();
  }
  template <class F>
  auto on(F f) {
    Slot<decltype(f())> done;
    r->post([&] { done.tryPut(f()); });
    auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
    return std::move(done.take(ctx).value());
  }
};

// A stream that hands everything to an in-memory one, holding back a write
// that holds `holdOn` until released (or closed); read through the reactor
// only when `reactor` says so.
class GatedStream final : public Stream {
 public:
  GatedStream(std::shared_ptr<MemStream> inner, std::string holdOn, bool reactor = true)
      : inner_(std::move(inner)), holdOn_(std::move(holdOn)), reactor_(reactor) {}
  Expected<std::size_t> read(std::span<char> buf) override { return inner_->read(buf); }
  tessary::Error write(std::string_view data) override {
    if (!holdOn_.empty() && data.find(holdOn_) != std::string_view::npos) {
      held.fire();
      Selector sel;
      sel.watch(release);
      sel.watch(closed_);
      sel.wait(Clock::now() + kBound);
    }
    return inner_->write(data);
  }
  void close() override {
    closed_.fire();
    inner_->close();
  }
  tessary::Error readOn(Reactor& r, OnRead onRead) override {
    if (!reactor_) return Stream::readOn(r, std::move(onRead));
    return inner_->readOn(r, std::move(onRead));
  }
  void readMore() override { inner_->readMore(); }
  void endReadOn() override { inner_->endReadOn(); }
  Event held, release;

 private:
  std::shared_ptr<MemStream> inner_;
  std::string holdOn_;
  bool reactor_;
  Event closed_;
};

TEST(SessionOnReactor, WithoutAnAnsweringTaskNothingIsRead) {
  Loop loop;
  std::atomic<int> answered{0};
  std::atomic<bool> ended{false};
  auto [mine, theirs] = MemPipe({}, {});
  ASSERT_FALSE(theirs->write("{\"id\":1,\"op\":\"x\"}\n"));
  auto s = NewSession(mine, [&](const Context&, std::string_view, std::string_view) {
    ++answered;
    return Reply::success();
  });
  tessary::Error end = loop.on([&] {
    ThreadStartsFail failing;
    return s->ServeOn(*loop.r, [&](tessary::Error) { ended = true; });
  });
  EXPECT_TRUE(end.is(ErrNoAnsweringTask)) << end.text();
  EXPECT_TRUE(s->Done().fired());
  loop.on([] { return true; });  // a round after: nothing was left to run
  EXPECT_EQ(answered.load(), 0);
  EXPECT_FALSE(ended.load());
  EXPECT_EQ(loop.on([&] { return s->EndServing(); }), tessary::Error());
}

// A stream that cannot be read through a reactor is left as it was, to be
// served by a task of its own.
TEST(SessionOnReactor, AStreamReadOnlyByATaskIsLeftToServe) {
  Loop loop;
  auto [mine, theirs] = MemPipe({}, {});
  auto stream = std::make_shared<GatedStream>(mine, "", false);
  auto s = NewSession(stream, none);
  tessary::Error e = loop.on([&] { return s->ServeOn(*loop.r, [](tessary::Error) {}); });
  EXPECT_TRUE(e.is(ErrNoReactorRead)) << e.text();
  EXPECT_FALSE(s->Done().fired());
  theirs->setReadDeadline(Clock::now() + kBound);
  Slot<tessary::Error> served;
  std::jthread serve([&] { served.tryPut(s->Serve()); });
  ASSERT_FALSE(theirs->write("{\"id\":3,\"op\":\"x\"}\n"));
  LineReader peer(*theirs);
  EXPECT_EQ(peer.next().value(), R"({"id":3,"ok":true,"result":{}})");
  theirs->close();
  auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
  EXPECT_TRUE(served.take(ctx).value().is(ErrEOF));
}

// The reactor's task never waits for the write lock: a request that finds
// the queue full while a reply is being written is refused by the
// answering task right after that write, before any request read after
// it, and reading goes on meanwhile (the answer to this side's call behind
// the refusals arrives while the write is still held).
TEST(SessionOnReactor, ARefusalBehindAHeldWriteIsAnsweredAheadOfLaterRequests) {
  Loop loop;
  auto [mine, theirs] = MemPipe({}, {});
  theirs->setReadDeadline(Clock::now() + kBound);
  auto stream = std::make_shared<GatedStream>(mine, "\"id\":7,");
  SessionOptions so;
  so.queuedRequests = 1;
  std::vector<std::string> ops;
  auto s = NewSession(
      stream,
      [&](const Context&, std::string_view op, std::string_view) {
        ops.emplace_back(op);
        return Reply::success();
      },
      so);
  Slot<tessary::Error> served;
  ASSERT_FALSE(loop.on([&] { return s->ServeOn(*loop.r, [&](tessary::Error e) { served.tryPut(e); }); }));
  LineReader peer(*theirs);
  Slot<std::string> answer;
  s->CallAsync(bounded(), "ping", std::nullopt, [&](Expected<std::string> r) { answer.tryPut(r.value_or("?")); });
  EXPECT_EQ(peer.next().value(), R"({"id":1,"op":"ping"})");
  ASSERT_FALSE(theirs->write("{\"id\":7,\"op\":\"b\"}\n"));
  ASSERT_TRUE(stream->held.waitUntil(Clock::now() + kBound));
  ASSERT_FALSE(theirs->write("{\"id\":8,\"op\":\"c\"}\n{\"id\":9,\"op\":\"d\"}\n{\"id\":10,\"op\":\"e\"}\n"
                             "{\"id\":1,\"ok\":true,\"result\":1}\n"));
  auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
  EXPECT_EQ(answer.take(ctx).value(), "1");
  EXPECT_FALSE(stream->release.fired());
  stream->release.fire();
  EXPECT_EQ(peer.next().value(), R"({"id":7,"ok":true,"result":{}})");
  EXPECT_EQ(peer.next().value(),
            R"j({"id":9,"ok":false,"error":{"code":"internal","message":"too many requests waiting (1)"}})j");
  EXPECT_EQ(peer.next().value(),
            R"j({"id":10,"ok":false,"error":{"code":"internal","message":"too many requests waiting (1)"}})j");
  EXPECT_EQ(peer.next().value(), R"({"id":8,"ok":true,"result":{}})");
  theirs->close();
  EXPECT_TRUE(served.take(ctx).value().is(ErrEOF));
  EXPECT_EQ(ops, (std::vector<std::string>{"b", "c"}));
}

// A close made on the reactor's task, inside one of the session's own
// callbacks there (the answer to a call), ends the reading in a later
// round, with the closed stream's error.
TEST(SessionOnReactor, ACloseInsideItsOwnCallbackEndsReadingLater) {
  Loop loop;
  auto [mine, theirs] = MemPipe({}, {});
  theirs->setReadDeadline(Clock::now() + kBound);
  auto s = NewSession(mine, none);
  Slot<tessary::Error> served;
  ASSERT_FALSE(loop.on([&] { return s->ServeOn(*loop.r, [&](tessary::Error e) { served.tryPut(e); }); }));
  LineReader peer(*theirs);
  std::atomic<bool> answered{false};
  s->CallAsync(bounded(), "ping", std::nullopt, [&](Expected<std::string> r) {
    answered = r.has_value();
    s->Close();
  });
  EXPECT_EQ(peer.next().value(), R"({"id":1,"op":"ping"})");
  ASSERT_FALSE(theirs->write("{\"id\":1,\"ok\":true,\"result\":1}\n"));
  auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
  tessary::Error end = served.take(ctx).value();
  EXPECT_TRUE(end.is(ErrClosedPipe)) << end.text();
  EXPECT_TRUE(answered.load());
}

// An owner that goes ends the serving at once on the reactor's task: the
// requests read and not begun are dropped and counted (the work has
// ended), the answering task is joined, and onEnd is not called.
TEST(SessionOnReactor, EndServingEndsAtOnceWithoutOnEnd) {
  Loop loop;
  auto [until, endWork] = Context::withCancel(Context::background());
  auto [mine, theirs] = MemPipe({}, {});
  SessionOptions so;
  so.carryOutUntil = until;
  Event started;
  std::vector<std::string> ops;
  auto s = NewSession(
      mine,
      [&](const Context& ctx, std::string_view op, std::string_view) {
        ops.emplace_back(op);
        started.fire();
        ctx.waitUntil(Clock::now() + kBound);
        return Reply::success();
      },
      so);
  std::atomic<bool> ended{false};
  ASSERT_FALSE(loop.on([&] { return s->ServeOn(*loop.r, [&](tessary::Error) { ended = true; }); }));
  ASSERT_FALSE(theirs->write("{\"id\":1,\"op\":\"print\"}\n"));
  ASSERT_TRUE(started.waitUntil(Clock::now() + kBound));
  // A round that has asked for the next read: the lines below are read in
  // rounds posted ahead of the end.
  loop.on([] { return true; });
  ASSERT_FALSE(theirs->write("{\"id\":2,\"op\":\"a\"}\n{\"id\":3,\"op\":\"b\"}\n"));
  tessary::Error end = loop.on([&] {
    endWork();
    return s->EndServing();
  });
  EXPECT_TRUE(end.is(ErrClosed) || end.is(ErrClosedPipe)) << end.text();
  EXPECT_TRUE(s->Done().fired());
  EXPECT_EQ(ops, (std::vector<std::string>{"print"}));
  EXPECT_EQ(s->Dropped(), 2u);
  loop.on([] { return true; });
  EXPECT_FALSE(ended.load());
  EXPECT_EQ(loop.on([&] { return s->EndServing(); }), tessary::Error());
}

INSTANTIATE_TEST_SUITE_P(Reads, SessionServed, ::testing::Values(Reads::OwnTask, Reads::Reactor), readsName);

}  // namespace
}  // namespace tessary::protocol
