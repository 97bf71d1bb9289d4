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

void randomBytes(std::span<std::uint8_t> out) {
#ifdef _WIN32
  NTSTATUS st = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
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
