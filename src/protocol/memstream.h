// An in-memory duplex stream pair for tests: what one end writes, the other
// reads. Each end can offer a write deadline (and records every deadline it
// is given and the one in force at each write), can hold back writers while
// too much is unread, and can hand out reads in small pieces so lines cross
// read boundaries. Tests may also bound their own reads with a deadline so a
// fault shows as a failure instead of a hang.
//
// Threading: any task may read, write or close either end; both ends share
// one lock.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "protocol/stream.h"

namespace tessary::protocol {

// Reading or writing an end that was closed, or writing to an end whose
// peer was closed.
inline const tessary::Error ErrClosedPipe = tessary::Error::make("io: read/write on closed pipe");

struct MemStreamOptions {
  bool writeDeadline = false;
  // A write waits while unread bytes are waiting at the peer and adding it
  // would pass this many.
  std::size_t capacity = std::numeric_limits<std::size_t>::max();
  // The most bytes one read returns.
  std::size_t maxRead = std::numeric_limits<std::size_t>::max();
  // What this end reports as the process at the other end.
  std::optional<std::uint32_t> peerPid;
};

class MemStream final : public Stream {
 public:
  struct Shared;
  MemStream(std::shared_ptr<Shared> shared, int side, MemStreamOptions options);
  ~MemStream() override;

  Expected<std::size_t> read(std::span<char> buf) override;
  tessary::Error write(std::string_view data) override;
  void close() override;
  // Ends this end's writing only: the peer reads to the end of the stream
  // while this end can still read what the peer writes.
  void closeWrite();
  bool offersWriteDeadline() const override { return options_.writeDeadline; }
  std::optional<std::uint32_t> peerProcessId() const override { return options_.peerPid; }
  void setWriteDeadline(std::optional<TimePoint> deadline) override;
  // Through the reactor, readiness is a task posted to it whenever a read
  // asked for can end: bytes have come, the peer ended, this end closed.
  tessary::Error readOn(Reactor& reactor, OnRead onRead) override;
  void readMore() override;
  void endReadOn() override;

  // Bounds this end's reads; a read still waiting then fails with ErrTimeout.
  void setReadDeadline(std::optional<TimePoint> deadline);
  // Every setWriteDeadline call, in order.
  std::vector<std::optional<TimePoint>> deadlineCalls() const;
  // The deadline in force at each write, in order.
  std::vector<std::optional<TimePoint>> writeDeadlines() const;
  std::optional<TimePoint> writeDeadline() const;
  bool closed() const;

 private:
  std::shared_ptr<Shared> s_;
  int side_;
  MemStreamOptions options_;
};

// Two connected ends.
std::pair<std::shared_ptr<MemStream>, std::shared_ptr<MemStream>> MemPipe(MemStreamOptions a = {},
                                                                          MemStreamOptions b = {});

}  // namespace tessary::protocol
