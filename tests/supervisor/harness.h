// Shared by the supervision-loop tests: a captured log, a record of the
// published statuses, and a supervisor running on its own thread over the
// fake launcher.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/reactor.h"
#include "logs/logger.h"
#include "supervisor/fake_platform.h"
#include "supervisor/supervisor.h"

namespace tessary::supervisor {

using namespace std::chrono_literals;
using testing::FakeLauncher;
using testing::FakeProcess;
using platform::WaitResult;

inline constexpr auto kBound = 10s;

// Collects log entries without their time stamps.
class LogLines : public Writer {
 public:
  Expected<std::size_t> write(std::string_view data) override {
    std::lock_guard lk(m_);
    std::string line(data);
    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
    if (line.size() >= 20) line.erase(0, 20);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines_.push_back(line);
    cv_.notify_all();
    return data.size();
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }
  // Waits for a line starting with prefix; true when it came.
  bool waitFor(const std::string& prefix, int count = 1) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, kBound, [&] {
      int n = 0;
      for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
      return n >= count;
    });
  }
  int countPrefix(const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Records every published status and lets the test wait for one.
class StatusLog {
 public:
  void add(const Status& s) {
    std::lock_guard lk(m_);
    all_.push_back(s);
    cv_.notify_all();
  }
  bool waitFor(const std::function<bool(const Status&)>& pred) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, kBound, [&] {
      for (const auto& s : all_)
        if (pred(s)) return true;
      return false;
    });
  }
  std::vector<Status> all() {
    std::lock_guard lk(m_);
    return all_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Status> all_;
};

struct Fixture {
  LogLines logOut;
  logs::Logger logger{logOut};
  FakeLauncher launcher;
  StatusLog statuses;
  // The run task waits through one, as in the program.
  std::unique_ptr<Reactor> loop = std::move(Reactor::make().value());
  // What the supervisor is built from when the test starts it.
  Config cfg{"C:\\till\\tessary.exe", {"serve", "--port", "8080"}, "C:\\till", nullptr, &logger};
  std::unique_ptr<Supervisor> sup;
  std::pair<Context, CancelFunc> ctx = Context::withCancel(Context::background());
  std::jthread runner;

  Fixture() {
    cfg.Loop = loop.get();
    cfg.Backoff = {1ms, 8ms};
    cfg.OnStatus = [this](const Status& s) { statuses.add(s); };
  }
  // Builds the supervisor from cfg (unless the test already did) and runs it.
  void start() {
    if (!sup) sup = std::make_unique<Supervisor>(cfg, launcher);
    runner = std::jthread([this] { sup->Run(ctx.first); });
  }
  // Cancels and waits for Run to return.
  void stop() {
    ctx.second();
    if (runner.joinable()) runner.join();
  }
  ~Fixture() { stop(); }
};

}  // namespace tessary::supervisor
