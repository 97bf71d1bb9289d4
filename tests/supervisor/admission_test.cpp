// Who gets in on the private pipe, and what a connection may cost before
// it does: only the agent's own processes are admitted, and only with the
// token of the run that is going on; strangers hold few connections, short
// lines and no task for long; refusals do not flood the log.
#include <gtest/gtest.h>

#include "supervisor/link_fixture.h"

namespace tessary::supervisor {
namespace {

protocol::MemStreamOptions from(std::uint32_t pid) {
  protocol::MemStreamOptions o;
  o.peerPid = pid;
  return o;
}

constexpr std::uint32_t kAgentPid = 1000;  // the fake launcher's first process
constexpr std::uint32_t kStranger = 4242;

// The token is in the agent's environment; a process outside the agent's
// tree that learned it is refused as if it had the wrong one, while the
// agent and what it started get in.
TEST(Admission, OnlyTheAgentAndItsChildrenGetInWithTheToken) {
  LinkFixture f;
  f.startRunning();
  f.launcher.waitStarted(1)->startChild(7777);
  struct Case {
    std::uint32_t pid;
    bool admitted;
  };
  for (const Case& c : {Case{kStranger, false}, Case{0, false}, Case{kAgentPid, true}, Case{7777, true}}) {
    auto a = std::make_unique<FakeAgent>(f.listener.dial({}, from(c.pid)));
    std::string r = a->hello(f.token());
    if (c.admitted) {
      EXPECT_EQ(r.rfind("{\"protocol\":1,", 0), 0u) << c.pid << ": " << r;
    } else {
      EXPECT_EQ(r, "error unauthorized: wrong token") << c.pid;
      EXPECT_TRUE(a->waitClosed()) << c.pid;
    }
    a.reset();
    ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return !s.Connected; }));
  }
  EXPECT_EQ(f.logOut.countPrefix("refused a pipe connection: wrong token"), 1);
}

// Between an agent's exit and the next launch its token admits nobody.
TEST(Admission, TheTokenIsForgottenWhenItsAgentExits) {
  LinkFixture f;
  f.cfg.Backoff.Min = 1h;  // no next launch within the test
  f.cfg.Backoff.Max = 1h;
  f.startRunning();
  std::string old = f.token();
  f.exits(1);
  ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.State == "restarting"; }));
  auto a = f.connect();  // a stream that cannot tell its process: only the token decides
  EXPECT_EQ(a->hello(old), "error unauthorized: wrong token");
  EXPECT_EQ(f.sup->currentToken(), "");
}

// A few connections of strangers that have not said hello are held; more
// are closed as soon as they come, and the agent's own still gets in.
TEST(Admission, StrangersBeyondTheLimitAreClosedAtOnce) {
  LinkFixture f;
  f.cfg.StrangerLimit = 2;
  f.cfg.HelloDeadline = 1h;  // only the limit closes anything here
  f.startRunning();
  auto s1 = std::make_unique<FakeAgent>(f.listener.dial({}, from(kStranger)));
  auto s2 = std::make_unique<FakeAgent>(f.listener.dial({}, from(kStranger)));
  auto s3 = std::make_unique<FakeAgent>(f.listener.dial({}, from(kStranger)));
  EXPECT_TRUE(s3->waitClosed()) << "the third stranger was kept";
  auto agent = std::make_unique<FakeAgent>(f.listener.dial({}, from(kAgentPid)));
  EXPECT_EQ(agent->hello(f.token()).rfind("{\"protocol\":1,", 0), 0u);
  // The first two are still there: their calls get answers.
  EXPECT_EQ(s1->call("ping"), "error unauthorized: send hello first");
  EXPECT_TRUE(s1->waitClosed());
  // Its place is free again once the supervisor has let it go, which shows
  // only in that a new stranger is kept again: looked for every 10 ms.
  bool kept = false;
  for (int i = 0; i < 500 && !kept; ++i) {
    auto s4 = std::make_unique<FakeAgent>(f.listener.dial({}, from(kStranger)));
    kept = s4->call("ping") == "error unauthorized: send hello first";
    if (!kept) Context::withTimeout(Context::background(), 10ms).first.wait();
  }
  EXPECT_TRUE(kept);
  EXPECT_FALSE(s2->session->Done().fired());
}

// A stream whose close is held until the test lets it go: the supervisor
// closes a stranger beyond the limit as it comes, and nothing else may
// wait for that close meanwhile.
class HeldClose final : public protocol::Stream {
 public:
  explicit HeldClose(std::shared_ptr<protocol::Stream> inner) : inner_(std::move(inner)) {}
  Expected<std::size_t> read(std::span<char> buf) override { return inner_->read(buf); }
  tessary::Error write(std::string_view data) override { return inner_->write(data); }
  void close() override {
    closing.fire();
    go.waitUntil(Clock::now() + 30s);
    inner_->close();
  }
  Event closing, go;

 private:
  std::shared_ptr<protocol::Stream> inner_;
};

TEST(Admission, ClosingAStrangerHoldsNoOtherConnection) {
  LinkFixture f;
  f.cfg.StrangerLimit = 1;
  f.cfg.HelloDeadline = 1h;
  f.startRunning();
  // The agent's connection, not yet known as the agent's: the one stranger
  // held.
  auto agent = f.connect();
  auto [supEnd, agentEnd] = protocol::MemPipe();
  auto beyond = std::make_shared<HeldClose>(supEnd);
  f.listener.offer(beyond);
  ASSERT_TRUE(beyond->closing.waitUntil(Clock::now() + kBound));
  EXPECT_EQ(agent->hello(f.token(), R"("protocols":[1])").rfind("{\"protocol\":1,", 0), 0u);
  beyond->go.fire();
}

// Before the hello a line may be short only; after it, as long as a print
// needs. A longer one ends the connection without an answer.
TEST(Admission, LinesAreShortUntilTheHello) {
  LinkFixture f;
  f.cfg.HelloLineLimit = 1024;
  f.startRunning();
  auto stranger = std::make_unique<FakeAgent>(f.listener.dial({}, from(kStranger)));
  // Not read, so not answered: the call ends with the connection.
  std::string r = stranger->call("hello", "{\"token\":\"" + std::string(2000, 'x') + "\"}", 10s);
  EXPECT_EQ(r.rfind("error ", 0), 0u) << r;
  EXPECT_EQ(r.find("unauthorized"), std::string::npos) << r;
  EXPECT_TRUE(stranger->waitClosed());
  auto agent = std::make_unique<FakeAgent>(f.listener.dial({}, from(kAgentPid)));
  ASSERT_EQ(agent->hello(f.token()).rfind("{\"protocol\":1,", 0), 0u);
  std::string data(300000, 'A');  // 225,000 bytes to print
  EXPECT_EQ(agent->call("printer.print", "{\"printer\":\"R\",\"data\":\"" + data + "\"}"), "{}");
  EXPECT_EQ(f.printing.calls().size(), 1u);
}

// A peer that stops reading cannot hold the task that answers it: a reply
// it does not take in time closes its connection, with a line in the log.
TEST(Admission, AReaderThatStoppedIsClosedWhenAReplyWaitsTooLong) {
  LinkFixture f;
  f.cfg.ReplyTimeout = 50ms;
  f.startRunning();
  protocol::MemStreamOptions sup = from(kAgentPid);
  sup.capacity = 1;  // the supervisor's writes wait while the peer has unread bytes
  auto end = f.listener.dial({}, sup);
  std::string big(200000, 'x');
  ASSERT_FALSE(end->write("{\"id\":1,\"op\":\"hello\",\"params\":{\"token\":\"" + f.token() +
                          "\",\"protocols\":[1]}}\n{\"id\":2,\"op\":\"" + big + "\"}\n{\"id\":3,\"op\":\"" + big +
                          "\"}\n"));
  ASSERT_TRUE(f.logOut.waitFor("closed a pipe connection: a reply was not read within 50ms"));
  ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return !s.Connected; }));
}

// A flood of wrong tokens writes one line at once and then one line a
// period with the count of the others.
TEST(Admission, WrongTokensAreLoggedOncePerPeriodWithTheCount) {
  LinkFixture f;
  // Long enough for the five refusals to come within one period on a
  // loaded machine under Wine.
  f.cfg.RefusalLogEvery = 2s;
  f.startRunning();
  for (int i = 0; i < 5; ++i) {
    auto a = f.connect();
    EXPECT_EQ(a->hello("nope"), "error unauthorized: wrong token");
  }
  ASSERT_TRUE(f.logOut.waitFor("refused a pipe connection: wrong token (4 more in the last 2s)"));
  EXPECT_EQ(f.logOut.countPrefix("refused a pipe connection: wrong token"), 2);
}

}  // namespace
}  // namespace tessary::supervisor
