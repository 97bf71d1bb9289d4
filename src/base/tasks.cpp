#include "base/tasks.h"

#include <new>
#include <system_error>

#include "base/threads.h"

namespace tessary {

Tasks::Tasks(TasksOptions options) : options_(options) {}

Tasks::~Tasks() {
  std::map<std::uint64_t, std::jthread> all;
  {
    std::lock_guard lk(m_);
    stopping_ = true;
    all.swap(tasks_);
    ended_.clear();
  }
  wake_.notify_all();
  // Each task carries out what is still queued before it ends.
  for (auto& [id, t] : all) t.join();
}

Error Tasks::start(std::function<void()> fn) {
  auto queued = submit(std::move(fn));
  return queued ? Error() : queued.error();
}

Expected<std::uint64_t> Tasks::submit(std::function<void()> work, std::function<void()> then) {
  std::vector<std::jthread> done;
  // Work that could not be queued or given a task is destroyed on the way
  // out, outside the lock (what it holds may call back in).
  Work refused;
  std::uint64_t id = 0;
  Error err;
  bool wake = false;
  {
    std::lock_guard lk(m_);
    for (std::uint64_t t : ended_) {
      if (auto it = tasks_.find(t); it != tasks_.end()) {
        done.push_back(std::move(it->second));
        tasks_.erase(it);
      }
    }
    ended_.clear();
    try {
      queue_.push_back(Work{nextWork_ + 1, std::move(work), std::move(then)});
      id = ++nextWork_;
      ++pending_;
      const std::size_t live = tasks_.size();
      if (queue_.size() <= live - busy_ || live >= options_.maxTasks) {
        // An idle task takes it, or it waits for one to be free.
        wake = true;
      } else {
        // The entry is made before the thread starts: a thread whose entry
        // could not be recorded would have to be joined here, under the
        // lock its own end takes.
        const std::uint64_t self = nextTask_ + 1;
        auto [it, inserted] = tasks_.try_emplace(self);
        try {
          it->second = startThread([this, self] { serve(self); });
          ++nextTask_;
        } catch (...) {
          tasks_.erase(it);
          throw;
        }
      }
    } catch (const std::system_error& e) {
      err = Error::make(std::string("cannot start a task: ") + e.what());
    } catch (const std::bad_alloc&) {
      err = Error::make("cannot start a task: out of memory");
    }
    if (err && id != 0) {
      if (!tasks_.empty()) {
        // The tasks that run take it as they come free.
        err = Error();
        wake = true;
      } else {
        refused = std::move(queue_.back());
        queue_.pop_back();
        --pending_;
      }
    }
  }
  if (wake) wake_.notify_one();
  // Joined outside the lock: their work has ended, only the threads' own
  // ends are left.
  for (auto& t : done) t.join();
  if (err) return fail(std::move(err));
  return id;
}

bool Tasks::withdraw(std::uint64_t id) {
  Work taken;
  {
    std::lock_guard lk(m_);
    auto it = queue_.begin();
    while (it != queue_.end() && it->id != id) ++it;
    if (it == queue_.end()) return false;
    taken = std::move(*it);
    queue_.erase(it);
    --pending_;
  }
  idle_.notify_all();
  return true;
}

void Tasks::serve(std::uint64_t self) {
  std::unique_lock lk(m_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      if (!wake_.wait_for(lk, options_.idleTimeout, [this] { return stopping_ || !queue_.empty(); })) break;
      continue;
    }
    Work w = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lk.unlock();
    w.work();
    lk.lock();
    --busy_;
    lk.unlock();
    if (w.then) w.then();
    w = Work();
    lk.lock();
    --pending_;
    idle_.notify_all();
  }
  // No longer counted as live: work given from now on starts another task.
  if (!stopping_) ended_.push_back(self);
}

std::size_t Tasks::running() const {
  std::lock_guard lk(m_);
  return pending_;
}

std::size_t Tasks::tasks() const {
  std::lock_guard lk(m_);
  return tasks_.size() - ended_.size();
}

bool Tasks::waitIdle(std::optional<TimePoint> until) const {
  std::unique_lock lk(m_);
  auto idle = [this] { return pending_ == 0; };
  if (!until) {
    idle_.wait(lk, idle);
    return true;
  }
  return idle_.wait_until(lk, *until, idle);
}

}  // namespace tessary
