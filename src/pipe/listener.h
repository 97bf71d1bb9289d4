// The private pipe as the agent connections see it: a listener that hands
// out one byte stream per client.
//
// The Windows named-pipe listener (pipe_windows.cpp) implements it; tests of
// the connection code use in-memory streams behind a fake.
//
// Threading: accept may block for as long as no client comes; close may be
// called from any task and makes a waiting accept, and every later one, fail
// with ErrListenerClosed. Streams already handed out are not touched by it.
#pragma once

#include <memory>

#include "base/error.h"
#include "protocol/stream.h"

namespace tessary::pipe {

inline const Error ErrListenerClosed = Error::make("use of closed network connection");

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next client and returns its connection.
  virtual Expected<std::shared_ptr<protocol::Stream>> accept() = 0;
  // Stops the listener; returns once it no longer holds the pipe's name.
  // Never fails; a second call returns at once.
  virtual void close() = 0;
};

}  // namespace tessary::pipe
