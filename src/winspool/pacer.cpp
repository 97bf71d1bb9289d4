#include "winspool/pacer.h"

#include <algorithm>
#include <chrono>

namespace tessary::winspool {

namespace {

class SteadyPacer final : public Pacer {
 public:
  TimePoint now() override { return Clock::now(); }
  Error pause(const Context& ctx, Duration d) override {
    if (ctx.waitFor(d)) return ctx.err();
    return {};
  }
};

}  // namespace

Pacer& realPacer() {
  static SteadyPacer pacer;
  return pacer;
}

TimePoint addMs(TimePoint t, std::int64_t ms) {
  constexpr std::int64_t kLimit = 1'000'000'000'000;  // about 31 years
  return t + std::chrono::milliseconds(std::clamp(ms, -kLimit, kLimit));
}

}  // namespace tessary::winspool
