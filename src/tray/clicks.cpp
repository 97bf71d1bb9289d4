#include "tray/facility.h"

namespace tessary::tray {

bool Clicks::offer(ItemId item) {
  {
    std::lock_guard lk(m_);
    if (!open_ || taken_) return false;
    taken_ = item;
    beginNotify();
  }
  finishNotify();
  return true;
}

void Clicks::open() {
  {
    std::lock_guard lk(m_);
    open_ = true;
    taken_.reset();
  }
  opened_.notify_all();
}

std::optional<ItemId> Clicks::close() {
  std::lock_guard lk(m_);
  open_ = false;
  return std::exchange(taken_, std::nullopt);
}

bool Clicks::waitOpen(TimePoint until) const {
  std::unique_lock lk(m_);
  return opened_.wait_until(lk, until, [&] { return open_ && !taken_; });
}

}  // namespace tessary::tray
