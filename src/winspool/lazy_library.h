// A library loaded on its first use and kept for the life of the process,
// with each of its procedures looked up once. Tasks may make their first
// calls at the same moment: loading and each lookup happen under one lock,
// and a procedure found once is read without it afterwards. A library or
// procedure that cannot be found gives an error naming it (and is tried
// again on the next call) instead of a crash.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace tessary::winspool {

// Any procedure's address; the caller casts it to the procedure's type.
using ProcAddress = void (*)();

// The system's loader (LoadLibraryExW, from the system folder only, and
// GetProcAddress); replaced in tests.
class Loader {
 public:
  virtual ~Loader() = default;
  // A handle of the loaded library, never null.
  virtual Expected<void*> load(const std::string& library) = 0;
  virtual Expected<ProcAddress> lookup(void* library, const char* procedure) = 0;
};

class LazyLibrary {
 public:
  // procedures: the names, looked up by index. The loader must outlive this.
  LazyLibrary(std::string library, std::vector<const char*> procedures, Loader& loader);
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The address of procedure `index`; "cannot load LIB: …" or "cannot find
  // PROC in LIB: …" when it is not there.
  Expected<ProcAddress> proc(std::size_t index);

 private:
  Expected<ProcAddress> resolve(std::size_t index);

  const std::string library_;
  const std::vector<const char*> names_;
  Loader& loader_;
  std::mutex m_;
  void* handle_ = nullptr;  // guarded by m_
  std::unique_ptr<std::atomic<ProcAddress>[]> procs_;
};

}  // namespace tessary::winspool
