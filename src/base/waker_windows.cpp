#include <windows.h>

#include <algorithm>

#include "base/waker.h"

namespace tessary {
namespace {

// Needs no cleanup: SRW locks and condition variables own no handles.
class SrwWaker final : public Waker {
 public:
  void notify() override {
    ::AcquireSRWLockExclusive(&lock_);
    flag_ = true;
    ::ReleaseSRWLockExclusive(&lock_);
    ::WakeAllConditionVariable(&cv_);
  }

  void wait(std::optional<TimePoint> until) override {
    ::AcquireSRWLockExclusive(&lock_);
    while (!flag_) {
      DWORD ms = INFINITE;
      if (until) {
        // Rounded up, so that the wait does not end just short of `until`.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
        if (left <= 0) break;
        ms = static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
      }
      ::SleepConditionVariableSRW(&cv_, &lock_, ms, 0);
    }
    flag_ = false;
    ::ReleaseSRWLockExclusive(&lock_);
  }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
  bool flag_ = false;
};

}  // namespace

std::shared_ptr<Waker> Waker::make() { return std::make_shared<SrwWaker>(); }

}  // namespace tessary
