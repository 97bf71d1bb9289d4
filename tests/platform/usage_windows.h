// What a Windows process holds, for tests and benchmarks that show it stays
// flat: handles, threads and private memory. Header-only; Windows only.
#pragma once

#include <windows.h>

#include <tlhelp32.h>
#include <winternl.h>

#include <cstddef>
#include <vector>

#include "platform/handle_windows.h"

namespace tessary::testing {

// Handles, threads and private memory of this process. Wine answers GetProcessHandleCount and the private bytes of
// GetProcessMemoryInfo with 0, so the handles are counted in the system's
// handle list and the private bytes summed over the committed private
// regions, which both systems report.
struct Usage {
  long handles = 0;
  int threads = 0;
  std::size_t privateBytes = 0;
};

struct HandleEntry {
  void* object;
  ULONG_PTR pid;
  ULONG_PTR handle;
  ULONG access;
  USHORT creatorBackTraceIndex;
  USHORT typeIndex;
  ULONG attributes;
  ULONG reserved;
};

inline long handleCount() {
  constexpr auto kExtendedHandles = static_cast<SYSTEM_INFORMATION_CLASS>(64);
  std::vector<char> buf(1 << 20);
  ULONG need = 0;
  NTSTATUS st;
  while ((st = ::NtQuerySystemInformation(kExtendedHandles, buf.data(), static_cast<ULONG>(buf.size()), &need)) ==
         static_cast<NTSTATUS>(0xC0000004L)) {  // STATUS_INFO_LENGTH_MISMATCH
    buf.resize(buf.size() * 2);
  }
  if (st < 0) return -1;
  auto count = *reinterpret_cast<ULONG_PTR*>(buf.data());
  auto* entries = reinterpret_cast<HandleEntry*>(buf.data() + 2 * sizeof(ULONG_PTR));
  long n = 0;
  for (ULONG_PTR i = 0; i < count; ++i) n += entries[i].pid == ::GetCurrentProcessId();
  return n;
}

inline std::size_t privateBytes() {
  std::size_t total = 0;
  MEMORY_BASIC_INFORMATION mbi;
  for (char* p = nullptr; ::VirtualQuery(p, &mbi, sizeof(mbi)) == sizeof(mbi);
       p = static_cast<char*>(mbi.BaseAddress) + mbi.RegionSize) {
    if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) total += mbi.RegionSize;
  }
  return total;
}

// This process's threads, as the system counts them.
inline int ownThreads() {
  platform::UniqueFile snap(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snap) return 0;
  THREADENTRY32 te{sizeof(te)};
  int n = 0;
  for (BOOL ok = ::Thread32First(snap.get(), &te); ok; ok = ::Thread32Next(snap.get(), &te)) {
    n += te.th32OwnerProcessID == ::GetCurrentProcessId();
  }
  return n;
}

inline Usage usage() {
  Usage u;
  u.handles = handleCount();
  u.threads = ownThreads();
  u.privateBytes = privateBytes();
  return u;
}

}  // namespace tessary::testing
