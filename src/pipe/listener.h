// The private pipe as the agent connections see it: a listener that hands
// out one byte stream per client.
//
// The Windows named-pipe listener (pipe_windows.cpp) implements it; tests of
// the connection code use in-memory streams behind a fake.
//
// Threading: accept may block for as long as no client comes; close may be
// called from any task and makes a waiting accept, and every later one, fail
// with ErrListenerClosed. Streams already handed out are not touched by it.
// A listener that accepts through a reactor (acceptOn) needs no task of its
// own: it is then served, and must be closed, on the reactor's task.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/reactor.h"
#include "protocol/stream.h"

namespace tessary::pipe {

inline const Error ErrListenerClosed = Error::make("use of closed network connection");
inline const Error ErrNoReactorAccept = Error::make("this listener accepts only on a task of its own");

class Listener {
 public:
  using OnAccept = std::function<void(Expected<std::shared_ptr<protocol::Stream>>)>;

  virtual ~Listener() = default;
  // Waits for the next client and returns its connection.
  virtual Expected<std::shared_ptr<protocol::Stream>> accept() = 0;
  // Stops the listener; returns once it no longer holds the pipe's name.
  // Never fails; a second call returns at once.
  virtual void close() = 0;
  // Accepts from now on through the reactor, on its task: each client is
  // handed to onAccept, and so is each failure to accept, after which the
  // next accept is tried `retry` later. Called on the reactor's task (or
  // before it runs), instead of accept; close() is then called there too.
  // ErrNoReactorAccept from a listener that cannot: accept on a task then.
  virtual Error acceptOn(Reactor& reactor, Duration retry, OnAccept onAccept) {
    (void)reactor;
    (void)retry;
    (void)onAccept;
    return ErrNoReactorAccept;
  }
};

}  // namespace tessary::pipe
