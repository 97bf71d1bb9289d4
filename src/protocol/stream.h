// The byte stream a session runs over: the private pipe connection in the
// program, an in-memory pair in tests, a socket in benchmarks.
//
// Threading: one task reads while others write (one at a time, the session
// holds its write lock) and any task may close. close() must make a read
// that is waiting, and every later read and write, fail. A stream that can
// be read through a reactor (readOn) is then read on the reactor's task
// alone, and is still closed from any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tessary {
class Reactor;
}

namespace tessary::protocol {

// The reader's "end of stream" once a stream has ended cleanly.
inline const tessary::Error ErrEOF = tessary::Error::make("EOF");
// A write (or, on streams that bound them, a read) outlived its deadline.
inline const tessary::Error ErrTimeout = tessary::Error::make("i/o timeout");
// From readOn on a stream that is read only by a task of its own.
inline const tessary::Error ErrNoReactorRead = tessary::Error::make("this stream is read only on a task of its own");

class Stream {
 public:
  // A read's outcome through the reactor: the bytes read (valid during the
  // call only), an empty view at the end of the stream, or the error.
  using OnRead = std::function<void(Expected<std::string_view>)>;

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

  // Reads through the reactor from now on, instead of read(), so that no
  // task waits for the stream: each read that readMore() asks for ends in
  // a call of onRead on the reactor's task, never inside the call that
  // asked for it (nor inside close()). After the end of the stream or an
  // error (also the one a close brings, which always comes) nothing more
  // is called. The reactor outlives the reading: until that last outcome
  // or endReadOn(). Call it once, on the reactor's task (or before it
  // runs); ErrNoReactorRead from a stream that cannot, which is then read
  // as before.
  virtual tessary::Error readOn(Reactor& reactor, OnRead onRead) {
    (void)reactor;
    (void)onRead;
    return ErrNoReactorRead;
  }
  // On the reactor's task: asks for the next read. Nothing while one is
  // under way or after the last outcome.
  virtual void readMore() {}
  // On the reactor's task: reading through the reactor ends at once (a read
  // under way is given up and waited for): onRead is let go and not called
  // again. The stream stays open.
  virtual void endReadOn() {}
};

}  // namespace tessary::protocol
