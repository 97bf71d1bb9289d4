// The operations an admitted agent may ask for: a table from name to typed
// handler. The printing operations are bound once to what they all do
// (decode the params, check that printing is there, count the call against
// its printer, run it on Work for as long as it is wanted, word its errors),
// so that each gives only its own work. Errors here never close the
// connection.
//
// What the agent is told: the true outcome of what was done; nothing at all
// when the outcome is not known (a print still running when the program
// ends: "failed" would have it printed twice); and an error at once for
// what was not begun (bad params, no printing, too many calls stuck on the
// printer).
//
// Threading: operate runs on the task that answers the connection's
// requests, one request at a time; printing calls run on Work when there is
// one, each waited for while its request's work is wanted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "protocol/session.h"
#include "supervisor/printer_calls.h"

namespace tessary {
class Tasks;
}
namespace tessary::logs {
class Logger;
}
namespace tessary::winspool {
class Printing;
}

namespace tessary::supervisor {

// What the operations use, and all they use.
struct OpServices {
  // What the printer operations call; none: they fail.
  winspool::Printing* printing = nullptr;
  // Where printing calls run; none: on the answering task.
  Tasks* work = nullptr;
  // The two service controls: stop the whole program, restart the agent
  // of the given run (none once that run is over).
  std::function<void()> stop;
  std::function<void(std::uint64_t run)> restart;
  logs::Logger* log = nullptr;
  // Printing calls that have not returned, and how many one printer may
  // have.
  std::shared_ptr<PrinterCalls> calls = std::make_shared<PrinterCalls>();
  std::size_t callsPerPrinter = 4;
  // Hears the answer of every raw and document print (not one whose
  // outcome is unknown), on the answering task; none: nobody counts.
  std::function<void(const protocol::Reply&)> printAnswered;
};

// How long a request's work is wanted.
struct RequestLife {
  // Ends when the agent's connection closes: nobody reads the answer any
  // more, so work done only for the answer (the printer list, a status, a
  // confirmation) stops, or is skipped when it has not begun.
  Context answer;
  // Ends when the program stops: only then is work with an effect of its
  // own (a print) given up.
  Context program;
  // The run whose agent asks: what it asks of the agent (a restart) is
  // for that run only.
  std::uint64_t run = 0;
};

// The operations, in the order the hello answer advertises them.
std::vector<std::string> ops();

// Answers one request of an admitted agent. A stop or restart comes as the
// reply's `then`, so that it starts once the answer is written.
protocol::Reply operate(OpServices& s, const RequestLife& life, std::string_view op, std::string_view params);

}  // namespace tessary::supervisor
