#include "stopping.h"

namespace tessary::app {

void Stopping::request(std::string_view why, std::optional<TimePoint> by) {
  bool first = false;
  {
    std::unique_lock lk(m_);
    first = !asked_;
    asked_ = true;
    if (by && (!until_ || *by < *until_)) {
      until_ = by;
      applyLocked(lk, *by);
    }
  }
  if (first) {
    // Held while the line is written, so that closeLog cannot take the
    // logger away from under a request on the console's thread; the
    // logger calls nothing of ours.
    std::lock_guard lk(logMu_);
    if (log_) log_("stopping: " + std::string(why));
  }
  quit_();
}

void Stopping::requestForInstaller(std::string_view why, TimePoint t0) {
  {
    std::lock_guard lk(m_);
    forInstaller_ = true;
  }
  request(why, t0 + kRestartManagerBudget);
}

bool Stopping::forInstaller() {
  std::lock_guard lk(m_);
  return forInstaller_;
}

void Stopping::setLog(std::function<void(const std::string&)> log) {
  std::lock_guard lk(logMu_);
  log_ = std::move(log);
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
