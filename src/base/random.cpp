#include "base/random.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/error.h"
#include "base/text.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <cerrno>
#include <cstring>
#include <sys/random.h>
#endif

namespace tessary {

#ifdef _WIN32
namespace {

using GenRandom = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG);

// bcrypt.dll is no KnownDLL, so an import of it would be looked for beside
// the program first, where anyone who may write that folder could put one
// of their own. It is loaded from the system folder alone, once, and kept.
GenRandom genRandom() {
  static GenRandom proc = [] {
    HMODULE h = ::LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    FARPROC p = h ? ::GetProcAddress(h, "BCryptGenRandom") : nullptr;
    if (p == nullptr) {
      std::fprintf(stderr, "random source: cannot load BCryptGenRandom from bcrypt.dll (error %lu)\n",
                   static_cast<unsigned long>(::GetLastError()));
      std::abort();
    }
    return reinterpret_cast<GenRandom>(reinterpret_cast<void (*)()>(p));
  }();
  return proc;
}

}  // namespace
#endif

void randomBytes(std::span<std::uint8_t> out) {
#ifdef _WIN32
  NTSTATUS st = genRandom()(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st < 0) {
    std::fprintf(stderr, "random source: NTSTATUS 0x%08lX\n", static_cast<unsigned long>(st));
    std::abort();
  }
#else
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "random source: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
#endif
}

std::string randomHex(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  randomBytes(b);
  return hexLower(b);
}

}  // namespace tessary
