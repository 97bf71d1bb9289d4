// The byte stream a session runs over: the private pipe connection in the
// program, an in-memory pair in tests, a socket in benchmarks.
//
// Threading: one task reads while others write (one at a time, the session
// holds its write lock) and any task may close. close() must make a read
// that is waiting, and every later read and write, fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tessary::protocol {

// The reader's "end of stream" once a stream has ended cleanly.
inline const tessary::Error ErrEOF = tessary::Error::make("EOF");
// A write (or, on streams that bound them, a read) outlived its deadline.
inline const tessary::Error ErrTimeout = tessary::Error::make("i/o timeout");

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte into buf (which is never empty); 0 at the end
  // of the stream; an error when reading fails or the stream was closed.
  virtual Expected<std::size_t> read(std::span<char> buf) = 0;
  // Writes all of data, or fails.
  virtual tessary::Error write(std::string_view data) = 0;
  // Idempotent; the result of closing is not reported.
  virtual void close() = 0;
  // Streams that can bound a write in time say so and take the deadline
  // for the writes that follow (nullopt: none); a write still waiting when
  // it passes fails with ErrTimeout.
  virtual bool offersWriteDeadline() const { return false; }
  virtual void setWriteDeadline(std::optional<TimePoint> deadline) {}
  // The process at the other end, for streams that can tell (the server's
  // end of the pipe; 0 when the system would not say); nullopt for streams
  // that have no such notion.
  virtual std::optional<std::uint32_t> peerProcessId() const { return std::nullopt; }
};

}  // namespace tessary::protocol
