// A Stream over one end of a POSIX socket pair, so two sessions can talk
// through the kernel as they would through a pipe.
//
// Threading: one task reads while another writes; any task may close.
#pragma once

#include <atomic>

#include "protocol/stream.h"

namespace tessary::bench {

inline const tessary::Error ErrUseOfClosed = tessary::Error::make("use of closed connection");

class SocketStream final : public protocol::Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  Expected<std::size_t> read(std::span<char> buf) override;
  tessary::Error write(std::string_view data) override;
  void close() override;

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace tessary::bench
