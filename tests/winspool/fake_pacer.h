// Pacers for the tests of the printing work that waits. FakePacer keeps
// time that moves only when the logic pauses, so polls and retries run in
// no time and their pauses can be read back; WatchedPacer is the real one
// (the steady clock, pauses that wait on the context) with an event fired
// as each pause begins, so a test can end the context while it waits.
#pragma once

#include <chrono>
#include <vector>

#include "base/context.h"
#include "winspool/pacer.h"

namespace tessary::testing {

// A pause ends early only when its context has ended already. Used by one
// task at a time.
struct FakePacer : winspool::Pacer {
  TimePoint t = TimePoint{} + std::chrono::hours(1);
  std::vector<Duration> pauses;

  TimePoint now() override { return t; }
  Error pause(const Context& ctx, Duration d) override {
    pauses.push_back(d);
    if (Error e = ctx.err()) return e;
    t += d;
    return {};
  }
  Duration waited() const {
    Duration sum{};
    for (auto d : pauses) sum += d;
    return sum;
  }
};

struct WatchedPacer : winspool::Pacer {
  Event pausing;

  TimePoint now() override { return winspool::realPacer().now(); }
  Error pause(const Context& ctx, Duration d) override {
    pausing.fire();
    return winspool::realPacer().pause(ctx, d);
  }
};

}  // namespace tessary::testing
