#include "base/tasks.h"

#include <system_error>

namespace tessary {

Tasks::~Tasks() {
  std::map<std::uint64_t, std::jthread> all;
  {
    std::lock_guard lk(m_);
    all.swap(tasks_);
    ended_.clear();
  }
  for (auto& [id, t] : all) t.join();
}

Error Tasks::start(std::function<void()> fn) {
  std::vector<std::jthread> done;
  Error err;
  {
    std::lock_guard lk(m_);
    for (std::uint64_t id : ended_) {
      if (auto it = tasks_.find(id); it != tasks_.end()) {
        done.push_back(std::move(it->second));
        tasks_.erase(it);
      }
    }
    ended_.clear();
    std::uint64_t id = ++nextId_;
    try {
      // The task reports its end under the lock held here, so its entry
      // exists by then.
      tasks_.emplace(id, std::jthread([this, id, fn = std::move(fn)] {
                       fn();
                       finished(id);
                     }));
    } catch (const std::system_error& e) {
      err = Error::make(std::string("cannot start a task: ") + e.what());
    }
  }
  // Joined outside the lock: their work has ended, only the threads' own
  // ends are left.
  for (auto& t : done) t.join();
  return err;
}

void Tasks::finished(std::uint64_t id) {
  {
    std::lock_guard lk(m_);
    ended_.push_back(id);
  }
  idle_.notify_all();
}

std::size_t Tasks::running() const {
  std::lock_guard lk(m_);
  return tasks_.size() - ended_.size();
}

bool Tasks::waitIdle(std::optional<TimePoint> until) const {
  std::unique_lock lk(m_);
  auto idle = [this] { return tasks_.size() == ended_.size(); };
  if (!until) {
    idle_.wait(lk, idle);
    return true;
  }
  return idle_.wait_until(lk, *until, idle);
}

}  // namespace tessary
