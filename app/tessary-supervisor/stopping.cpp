#include "stopping.h"

namespace tessary::app {

void Stopping::request(std::optional<TimePoint> by) {
  {
    std::unique_lock lk(m_);
    if (by && (!until_ || *by < *until_)) {
      until_ = by;
      applyLocked(lk, *by);
    }
  }
  quit_();
}

TimePoint Stopping::deadline() {
  std::lock_guard lk(m_);
  return until_.value_or(TimePoint::max());
}

void Stopping::setAgentStop(std::function<void(TimePoint)> stopBy) {
  std::unique_lock lk(m_);
  // The one before may be going away with what it reaches.
  idle_.wait(lk, [this] { return calling_ == 0; });
  agentBy_ = std::move(stopBy);
  // A stop at the end of the session may have come while the supervisor
  // was being made.
  if (until_) applyLocked(lk, *until_);
}

void Stopping::applyLocked(std::unique_lock<std::mutex>& lk, TimePoint by) {
  if (!agentBy_) return;
  std::function<void(TimePoint)> stopBy = agentBy_;
  ++calling_;
  lk.unlock();
  stopBy(by - (kSessionEndBudget - kSessionEndAgent));
  lk.lock();
  if (--calling_ == 0) idle_.notify_all();
}

}  // namespace tessary::app
