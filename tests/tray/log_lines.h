// The tray's lines for the program's log, as start-up's logger gets them
// through Options::Log, for tests to wait on.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tray/fake_facility.h"

namespace tessary::testing {

class LogLines {
 public:
  std::function<void(const std::string&)> hook() {
    return [this](const std::string& line) {
      {
        std::lock_guard lk(m_);
        lines_.push_back(line);
      }
      cv_.notify_all();
    };
  }
  // Waits until n lines have come; false at the bound.
  bool waitFor(std::size_t n) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, kBound, [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(m_);
    return lines_;
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace tessary::testing
