// The loop's use of an attached agent session: pings and their misses, and
// the shutdown request before a stop or restart. The agent is a scripted
// session on the other end of an in-memory stream.
#include <gtest/gtest.h>

#include <deque>

#include "protocol/memstream.h"
#include "protocol/session.h"
#include "supervisor/harness.h"

namespace tessary::supervisor {

class SupervisorPeer {
 public:
  static void attach(Supervisor& s, std::shared_ptr<protocol::Session> session) {
    std::lock_guard lk(s.mu);
    s.session = std::move(session);
  }
};

namespace {

using protocol::Reply;

// What the scripted agent does with one request.
enum class Answer { Ok, Fail, OkAndExit, CloseAndExit, Hold };

// Both ends of an agent link; the agent's answers follow a script per op
// (the last entry repeats) and every request it saw is recorded.
class AgentLink {
 public:
  explicit AgentLink(std::function<std::shared_ptr<FakeProcess>()> process) : process_(std::move(process)) {
    auto [supEnd, agentEnd] = protocol::MemPipe();
    sup = protocol::NewSession(supEnd, nullptr);
    agent = protocol::NewSession(agentEnd, [this](std::string_view op, std::string_view params) {
      return answer(op, params);
    });
    supServe_ = std::jthread([s = sup] { s->Serve(); });
    agentServe_ = std::jthread([s = agent] { s->Serve(); });
  }
  ~AgentLink() {
    release();
    agent->Close();
    sup->Close();
  }

  // Lets held answers go.
  void release() { release_.fire(); }

  void script(const std::string& op, std::deque<Answer> answers) {
    std::lock_guard lk(m_);
    scripts_[op] = std::move(answers);
  }
  // Waits until `count` requests of op were answered.
  bool waitFor(const std::string& op, int count) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, kBound, [&] { return seen(op) >= count; });
  }
  std::vector<std::pair<std::string, std::string>> requests() {
    std::lock_guard lk(m_);
    return requests_;
  }

  std::shared_ptr<protocol::Session> sup;
  std::shared_ptr<protocol::Session> agent;

 private:
  int seen(const std::string& op) {
    int n = 0;
    for (const auto& r : requests_) n += r.first == op;
    return n;
  }
  Reply answer(std::string_view op, std::string_view params) {
    Answer a = Answer::Ok;
    {
      std::lock_guard lk(m_);
      auto& q = scripts_[std::string(op)];
      if (!q.empty()) {
        a = q.front();
        if (q.size() > 1) q.pop_front();
      }
    }
    Reply r = Reply::success();
    switch (a) {
      case Answer::Ok:
        break;
      case Answer::Fail:
        r = Reply::failure(protocol::Errorf(protocol::CodeInternal, "not now"));
        break;
      case Answer::OkAndExit:
        process_()->exit(0);
        break;
      case Answer::CloseAndExit:
        agent->Close();
        process_()->exit(0);
        break;
      case Answer::Hold:
        release_.wait();
        break;
    }
    {
      std::lock_guard lk(m_);
      requests_.emplace_back(op, params);
    }
    cv_.notify_all();
    return r;
  }

  std::function<std::shared_ptr<FakeProcess>()> process_;
  Event release_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Answer>> scripts_;
  std::vector<std::pair<std::string, std::string>> requests_;
  std::jthread supServe_, agentServe_;
};

struct LinkFixture : Fixture {
  AgentLink link{[this] { return launcher.waitStarted(launcher.started()); }};

  LinkFixture() {
    sup.PingEvery = 2ms;
    sup.PingTimeout = 5s;
    sup.ShutdownGrace = 5s;
    SupervisorPeer::attach(sup, link.sup);
  }
  // The loop ends before the link it uses.
  ~LinkFixture() { stop(); }
  // Starts the loop and waits until the agent runs.
  void startRunning() {
    start();
    ASSERT_TRUE(statuses.waitFor([](const Status& s) { return s.State == "running"; }));
  }
};

TEST(AgentLink, HungAgentIsKilledAfterThreeMissedPingsInARow) {
  LinkFixture f;
  f.link.script("ping", {Answer::Fail});
  f.startRunning();
  ASSERT_TRUE(f.logOut.waitFor("agent was killed after missing pings"));
  f.stop();
  auto lines = f.logOut.lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[1], "agent didn't answer ping 1/3: internal: not now");
  EXPECT_EQ(lines[2], "agent didn't answer ping 2/3: internal: not now");
  EXPECT_EQ(lines[3], "agent didn't answer ping 3/3: internal: not now");
  EXPECT_EQ(lines[4], "agent seems hung; killing it");
  EXPECT_EQ(lines[5].rfind("agent was killed after missing pings after ", 0), 0u) << lines[5];
  EXPECT_EQ(f.launcher.waitStarted(1)->treeKilled, 2);  // the kill, then the end-of-run sweep
  // Pings carry no params.
  EXPECT_EQ(f.link.requests().front(), (std::pair<std::string, std::string>{"ping", ""}));
}

TEST(AgentLink, AnsweredPingClearsTheMissCount) {
  LinkFixture f;
  f.link.script("ping", {Answer::Fail, Answer::Fail, Answer::Ok, Answer::Fail, Answer::Fail, Answer::Ok});
  f.link.script("shutdown", {Answer::OkAndExit});
  f.startRunning();
  ASSERT_TRUE(f.link.waitFor("ping", 7));
  f.stop();
  EXPECT_EQ(f.logOut.countPrefix("agent seems hung"), 0);
  // (A ping in flight when the stop comes is cancelled and may count too.)
  EXPECT_EQ(f.logOut.countPrefix("agent didn't answer ping 1/3: internal: not now"), 2);
  EXPECT_EQ(f.logOut.countPrefix("agent didn't answer ping 2/3: internal: not now"), 2);
  EXPECT_EQ(f.logOut.countPrefix("agent didn't answer ping 3/3"), 0);
}

// While the agent is busy (here: its handler is held), the ping's answer
// comes too late and counts as missed.
TEST(AgentLink, PingAnsweredTooLateCountsAsMissed) {
  LinkFixture f;
  f.sup.PingTimeout = 5ms;
  f.sup.PingMisses = 1;
  f.link.script("ping", {Answer::Hold});
  f.startRunning();
  ASSERT_TRUE(f.logOut.waitFor("agent was killed after missing pings"));
  f.link.release();
  f.stop();
  auto lines = f.logOut.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "agent didn't answer ping 1/1: context deadline exceeded");
}

TEST(AgentLink, StopAsksForShutdownAndLetsTheAgentExit) {
  LinkFixture f;
  f.sup.PingEvery = 1h;
  f.link.script("shutdown", {Answer::OkAndExit});
  f.startRunning();
  f.stop();
  auto reqs = f.link.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], (std::pair<std::string, std::string>{"shutdown", R"({"grace_ms":5000,"reason":"stop"})"}));
  auto p = f.launcher.waitStarted(1);
  EXPECT_EQ(p->wait().code, 0u);  // it ended by itself, before the sweep
  EXPECT_EQ(p->treeKilled, 1);    // only the sweep
  EXPECT_EQ(f.logOut.countPrefix("agent didn't exit"), 0);
  EXPECT_EQ(f.logOut.countPrefix("shutdown request failed"), 0);
}

TEST(AgentLink, RestartAsksForShutdownWithReasonRestart) {
  LinkFixture f;
  f.sup.PingEvery = 1h;
  f.sup.ShutdownGrace = 15s;
  f.link.script("shutdown", {Answer::OkAndExit});
  f.startRunning();
  f.sup.Restart();
  ASSERT_TRUE(f.launcher.waitStarted(2));
  ASSERT_TRUE(f.link.waitFor("shutdown", 1));
  f.stop();
  EXPECT_EQ(f.link.requests()[0].second, R"({"grace_ms":15000,"reason":"restart"})");
  EXPECT_EQ(f.launcher.waitStarted(1)->wait().code, 0u);
}

TEST(AgentLink, ClosedConnectionCountsAsAnAnswer) {
  LinkFixture f;
  f.sup.PingEvery = 1h;
  f.link.script("shutdown", {Answer::CloseAndExit});
  f.startRunning();
  f.stop();
  EXPECT_EQ(f.launcher.waitStarted(1)->wait().code, 0u);
  EXPECT_EQ(f.logOut.countPrefix("shutdown request failed"), 0);
  EXPECT_EQ(f.logOut.countPrefix("agent didn't exit"), 0);
}

TEST(AgentLink, AgentThatStaysAfterShutdownIsKilledWhenGraceEnds) {
  LinkFixture f;
  f.sup.PingEvery = 1h;
  f.sup.ShutdownGrace = 5ms;
  f.link.script("shutdown", {Answer::Ok});
  f.startRunning();
  f.stop();
  EXPECT_EQ(f.logOut.countPrefix("agent didn't exit after shutdown; killing it"), 1);
  EXPECT_EQ(f.launcher.waitStarted(1)->wait().code, 1u);
}

TEST(AgentLink, FailedShutdownRequestKillsAtOnce) {
  LinkFixture f;
  f.sup.PingEvery = 1h;
  f.link.script("shutdown", {Answer::Fail});
  f.startRunning();
  f.stop();
  EXPECT_EQ(f.logOut.countPrefix("shutdown request failed (internal: not now); killing the agent"), 1);
  EXPECT_EQ(f.launcher.waitStarted(1)->wait().code, 1u);
}

}  // namespace
}  // namespace tessary::supervisor
