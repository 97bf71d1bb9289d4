#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "logs/console.h"

namespace tessary::logs {

namespace {

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Expected<std::size_t> write(std::string_view data) override {
    ssize_t n;
    do {
      n = ::write(fd_, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(Error::make(std::generic_category().message(errno)));
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

}  // namespace

Writer& standardOutput() {
  static FdWriter w(STDOUT_FILENO);
  return w;
}

Writer& standardError() {
  static FdWriter w(STDERR_FILENO);
  return w;
}

}  // namespace tessary::logs
