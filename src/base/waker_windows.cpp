#include <windows.h>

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
        ms = msUntil(*until);
        if (ms == 0) break;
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
