// What the Windows tests need around real processes: the test agent's path
// and other build paths as Windows paths, scratch folders, reading the files the test agent writes, output
// capture, and watching processes end. Header-only; Windows only.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/record.h"
#include "base/context.h"
#include "base/random.h"
#include "base/text.h"
#include "base/writer.h"
#include "platform/handle_windows.h"

namespace tessary::testagent {

inline constexpr DWORD kBoundMs = 20000;

// A path the build wrote as a Unix path is reached under Wine through drive
// Z:; a Windows path is left as it is.
inline std::string windowsPath(std::string p) {
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

// Where the built test-agent.exe is: the build passes its location in
// TESSARY_TEST_AGENT.
inline std::string agentPath() { return windowsPath(TESSARY_TEST_AGENT); }

// Collects what a process writes; a test can wait for a text to appear.
class CaptureWriter : public Writer {
 public:
  Expected<std::size_t> write(std::string_view data) override {
    {
      std::lock_guard lk(m_);
      data_ += data;
      ++writes_;
    }
    cv_.notify_all();
    return data.size();
  }
  std::string text() const {
    std::lock_guard lk(m_);
    return data_;
  }
  int writes() const {
    std::lock_guard lk(m_);
    return writes_;
  }
  // Waits until `needle` has appeared `count` times; false at the bound.
  bool waitFor(const std::string& needle, int count = 1) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(kBoundMs), [&] {
      int n = 0;
      for (auto at = data_.find(needle); at != std::string::npos; at = data_.find(needle, at + 1)) ++n;
      return n >= count;
    });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string data_;
  int writes_ = 0;
};

// A fresh folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("tessary-test-" + randomHex(8))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(std::string_view name) const { return fromWide((path_ / name).wstring()); }
  std::string path() const { return fromWide(path_.wstring()); }
  const std::filesystem::path& folder() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline bool fileExists(const std::string& path) {
  return ::GetFileAttributesW(toWide(path).value().c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Waits for a file to appear: on the folder's change notification, with a
// generous bound.
inline bool waitForFile(const std::string& path) {
  std::string dir = path.substr(0, path.find_last_of("\\/"));
  HANDLE change = ::FindFirstChangeNotificationW(toWide(dir).value().c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
  if (change == INVALID_HANDLE_VALUE) return false;
  auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
  bool found = false;
  while (!(found = fileExists(path)) && Clock::now() < deadline) {
    ::WaitForSingleObject(change, 1000);
    ::FindNextChangeNotification(change);
  }
  ::FindCloseChangeNotification(change);
  return found;
}

// Shares delete access: right after a file was renamed into place, the
// renaming process may still hold it open with delete access for a moment.
inline std::string readFile(const std::string& path) {
  platform::UniqueFile h(::CreateFileW(toWide(path).value().c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       0, nullptr));
  EXPECT_TRUE(h) << "open " << path << ": " << systemErrorText(::GetLastError());
  std::string data;
  char buf[4096];
  DWORD n = 0;
  while (h && ::ReadFile(h.get(), buf, sizeof(buf), &n, nullptr) && n > 0) data.append(buf, n);
  return data;
}

inline Record readRecord(const std::string& path) {
  Record r;
  EXPECT_TRUE(waitForFile(path)) << path;
  EXPECT_TRUE(parseRecord(readFile(path), r)) << readFile(path);
  return r;
}

inline DWORD readPid(const std::string& path) {
  EXPECT_TRUE(waitForFile(path)) << path;
  std::string text = readFile(path);
  DWORD pid = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    pid = pid * 10 + static_cast<DWORD>(c - '0');
  }
  EXPECT_NE(pid, 0u) << path << ": \"" << text << "\"";
  return pid;
}

// True when the process ends within the bound (or is already gone).
inline bool processEnds(DWORD pid, DWORD boundMs = kBoundMs) {
  platform::UniqueHandle h(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!h) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  return ::WaitForSingleObject(h.get(), boundMs) == WAIT_OBJECT_0;
}

inline bool processRunning(DWORD pid) {
  platform::UniqueHandle h(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  return h && ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace tessary::testagent
