#include <condition_variable>
#include <mutex>

#include "base/waker.h"

namespace tessary {
namespace {

class CondWaker final : public Waker {
 public:
  void notify() override {
    {
      std::lock_guard lk(m_);
      flag_ = true;
    }
    cv_.notify_all();
  }

  void wait(std::optional<TimePoint> until) override {
    std::unique_lock lk(m_);
    if (until) {
      cv_.wait_until(lk, *until, [&] { return flag_; });
    } else {
      cv_.wait(lk, [&] { return flag_; });
    }
    flag_ = false;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool flag_ = false;
};

}  // namespace

std::shared_ptr<Waker> Waker::make() { return std::make_shared<CondWaker>(); }

}  // namespace tessary
