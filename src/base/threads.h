// Every thread of this program is started through startThread, so that a
// test can make starting one fail just as the system does when it has no
// thread (or no memory for one) left to give.
//
// Threading: any task. ThreadStartsFail is for tests: while one lives, every
// start in the process fails, but for the first `allowFirst` after it was
// made.
#pragma once

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

namespace tessary {

namespace detail {
inline std::atomic<int> failingThreadStarts{0};
inline std::atomic<int> threadStartsAllowed{0};
inline bool threadStartFails() {
  if (failingThreadStarts.load() == 0) return false;
  int allowed = threadStartsAllowed.load();
  while (allowed > 0) {
    if (threadStartsAllowed.compare_exchange_weak(allowed, allowed - 1)) return false;
  }
  return true;
}
}  // namespace detail

// Starts f on a new thread; throws std::system_error when the system cannot
// start one and std::bad_alloc when memory for it cannot be had, as
// std::jthread does.
template <class F>
std::jthread startThread(F&& f) {
  if (detail::threadStartFails()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread left");
  }
  return std::jthread(std::forward<F>(f));
}

class ThreadStartsFail {
 public:
  explicit ThreadStartsFail(int allowFirst = 0) {
    detail::threadStartsAllowed.store(allowFirst);
    detail::failingThreadStarts.fetch_add(1);
  }
  ~ThreadStartsFail() {
    detail::failingThreadStarts.fetch_sub(1);
    detail::threadStartsAllowed.store(0);
  }
  ThreadStartsFail(const ThreadStartsFail&) = delete;
  ThreadStartsFail& operator=(const ThreadStartsFail&) = delete;
};

}  // namespace tessary
