// Helpers shared by the logs tests: a scratch folder, a settable local
// clock and a writer that records what it is given.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/random.h"
#include "base/writer.h"
#include "logs/clock.h"

namespace tessary::logs::testing {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tessary-logs-" + randomHex(8));
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  // A path inside the scratch folder as the UTF-8 text the logs take.
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }

 private:
  fs::path root_;
};

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// Sorted names of the entries in `dir`.
inline std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline LocalTime when(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) { return LocalTime{y, mo, d, h, mi, s}; }

class FakeClock {
 public:
  explicit FakeClock(LocalTime t) : t_(t) {}
  void set(LocalTime t) {
    std::lock_guard lock(m_);
    t_ = t;
  }
  LocalTime now() const {
    std::lock_guard lock(m_);
    return t_;
  }
  LocalClock fn() {
    return [this] { return now(); };
  }

 private:
  mutable std::mutex m_;
  LocalTime t_;
};

// Records every write separately. Not synchronized on purpose: callers that
// promise to serialize their writes are checked by ThreadSanitizer.
class RecordingWriter final : public Writer {
 public:
  Expected<std::size_t> write(std::string_view data) override {
    writes.emplace_back(data);
    if (failWith) return fail(failWith);
    return shortBy < data.size() ? data.size() - shortBy : 0;
  }
  std::vector<std::string> writes;
  Error failWith;
  std::size_t shortBy = 0;
};

}  // namespace tessary::logs::testing
