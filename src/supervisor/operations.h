// The operations an admitted agent may ask for: a table from name to typed
// handler, each decoding its params, calling the printing module or the
// supervisor's controls, and turning the outcome into a result or a wire
// error. Errors here never close the connection.
//
// Threading: operate runs on the task that answers the connection's
// requests, one request at a time; printing calls run on the supervisor's
// Work when it has one and are waited for while ctx lasts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "protocol/session.h"

namespace tessary::supervisor {

class Supervisor;

// The operations, in the order the hello answer advertises them.
std::vector<std::string> ops();

// Answers one request of an admitted agent. ctx ends when the agent's
// connection closes or the program stops. A stop or restart comes as the
// reply's `then`, so that it starts once the answer is written.
protocol::Reply operate(Supervisor& s, const Context& ctx, std::string_view op, std::string_view params);

}  // namespace tessary::supervisor
