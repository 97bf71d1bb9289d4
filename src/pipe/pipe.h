// The private pipe between the supervisor and the agent: a named pipe under
// a random name that only the current user can open and that refuses
// clients from other machines.
//
// Listen is called once at start-up, on the main task. The naming and the
// security descriptor are portable (and tested natively); the pipe itself
// is Windows only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "pipe/listener.h"

namespace tessary::pipe {

inline constexpr std::string_view PathPrefix = "\\\\.\\pipe\\tessary-";

// PathPrefix followed by the 32 lower-case hexadecimal digits of 16 random
// bytes.
std::string newPipePath();

#ifdef _WIN32

struct Listening {
  std::unique_ptr<Listener> listener;
  std::string path;
};

// Creates the pipe under a new name: "current user: …" when the user's SID
// cannot be read, "create pipe: …" when the pipe cannot be created (also
// when the name is already taken).
Expected<Listening> Listen();
// Listen under a given path (tests of an existing name).
Expected<Listening> ListenAt(const std::string& path);

// Connects to the pipe as a client, waiting while every instance is busy
// until ctx ends. Used by the tests, the benchmarks and the test agent.
Expected<std::shared_ptr<protocol::Stream>> Dial(const std::string& path, const Context& ctx);

#endif

}  // namespace tessary::pipe
