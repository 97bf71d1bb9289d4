// The operations an admitted agent may ask for: a table from name to typed
// handler, each decoding its params, calling the printing module or the
// supervisor's controls, and turning the outcome into a result or a wire
// error. Errors here never close the connection.
//
// Threading: operate runs on the task that answers the connection's
// requests, one request at a time; printing calls run on the supervisor's
// Work when it has one and are waited for while ctx lasts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "protocol/session.h"

namespace tessary::supervisor {

class Supervisor;

// The operations, in the order the hello answer advertises them.
std::vector<std::string> ops();

// Runs work on another task, so that an answer does not wait for it.
using HandOff = std::function<void(std::function<void()>)>;

// Answers one request of an admitted agent. ctx ends when the agent's
// connection closes or the program stops.
protocol::Reply operate(Supervisor& s, const Context& ctx, std::string_view op, std::string_view params,
                        const HandOff& handOff);

}  // namespace tessary::supervisor
