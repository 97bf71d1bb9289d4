#include "winspool/lazy_library.h"

namespace tessary::winspool {

LazyLibrary::LazyLibrary(std::string library, std::vector<const char*> procedures, Loader& loader)
    : library_(std::move(library)),
      names_(std::move(procedures)),
      loader_(loader),
      procs_(std::make_unique<std::atomic<ProcAddress>[]>(names_.size())) {}

Expected<ProcAddress> LazyLibrary::proc(std::size_t index) {
  if (ProcAddress p = procs_[index].load(std::memory_order_acquire)) return p;
  return resolve(index);
}

Expected<ProcAddress> LazyLibrary::resolve(std::size_t index) {
  std::lock_guard lk(m_);
  if (ProcAddress p = procs_[index].load(std::memory_order_relaxed)) return p;
  if (handle_ == nullptr) {
    auto h = loader_.load(library_);
    if (!h) return fail(Error::wrap("cannot load " + library_, h.error()));
    handle_ = *h;
  }
  auto p = loader_.lookup(handle_, names_[index]);
  if (!p) return fail(Error::wrap("cannot find " + std::string(names_[index]) + " in " + library_, p.error()));
  procs_[index].store(*p, std::memory_order_release);
  return *p;
}

}  // namespace tessary::winspool
