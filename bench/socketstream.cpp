#include "socketstream.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

namespace tessary::bench {

namespace {
tessary::Error errnoError(const char* what) { return tessary::Error::make(std::string(what) + ": " + std::strerror(errno)); }
}  // namespace

SocketStream::~SocketStream() {
  close();
  ::close(fd_);
}

Expected<std::size_t> SocketStream::read(std::span<char> buf) {
  for (;;) {
    if (closed_) return fail(ErrUseOfClosed);
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) {
      if (closed_) return fail(ErrUseOfClosed);
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) return fail(errnoError("read"));
  }
}

tessary::Error SocketStream::write(std::string_view data) {
  while (!data.empty()) {
    if (closed_) return ErrUseOfClosed;
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void SocketStream::close() {
  // Shutting down wakes a read that waits; the descriptor itself stays
  // valid until the destructor, so no other task can find it reused.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace tessary::bench
