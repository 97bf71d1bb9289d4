// Closing a connection from a task other than the one serving it (the
// timers at the hello deadline, after a refusal, after ReadAfterExit; the
// run task at the program's end): the serving task may return meanwhile,
// so nothing the close touches may live on its stack.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "supervisor/link_fixture.h"

namespace tessary::supervisor {
namespace {

// Waits, bounded, until the supervisor's end of the connection closed.
bool readsToTheEnd(protocol::MemStream& agentEnd) {
  agentEnd.setReadDeadline(Clock::now() + kBound);
  std::array<char, 256> buf;
  for (;;) {
    auto n = agentEnd.read(buf);
    if (!n) return !n.error().is(protocol::ErrTimeout);
    if (*n == 0) return true;
  }
}

TEST(Close, ClosesAtTheHelloDeadlineTouchNothingOfTheServingTask) {
  LinkFixture f;
  f.cfg.HelloDeadline = 0ms;
  f.startRunning();
  // Each close races the serving task's return; enough of them that the
  // race is run, under ASan's check for frames used after their return.
  for (int i = 0; i < 2000; ++i) {
    auto end = f.listener.dial();
    ASSERT_TRUE(readsToTheEnd(*end)) << i;
  }
}

TEST(Close, ClosesAfterARefusalTouchNothingOfTheServingTask) {
  LinkFixture f;
  f.cfg.RefusalClose = 0ms;
  f.startRunning();
  for (int i = 0; i < 2000; ++i) {
    auto end = f.listener.dial();
    ASSERT_FALSE(end->write("{\"id\":1,\"op\":\"ping\"}\n"));
    ASSERT_TRUE(readsToTheEnd(*end)) << i;
  }
}

}  // namespace
}  // namespace tessary::supervisor
