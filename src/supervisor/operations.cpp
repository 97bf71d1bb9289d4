#include "supervisor/operations.h"

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

#include "base/tasks.h"
#include "logs/logger.h"
#include "protocol/base64.h"
#include "winspool/printing.h"

namespace tessary::supervisor {

using protocol::CodeBadRequest;
using protocol::CodeInternal;
using protocol::CodeUnknownOp;
using protocol::Errorf;
using protocol::Reply;
namespace json = protocol::json;

namespace {

// For an operation that takes no params: whatever its request carries in
// "params" is not looked at.
struct noParams {};

struct printParams {
  std::string Printer;
  json::TextRef Data;  // a view into the request, not a copy of it
  static constexpr auto jsonFields() {
    return json::fields(json::field("printer", &printParams::Printer), json::field("data", &printParams::Data));
  }
};

struct systemPrintParams {
  std::string Printer;
  std::string File;
  static constexpr auto jsonFields() {
    return json::fields(json::field("printer", &systemPrintParams::Printer),
                        json::field("file", &systemPrintParams::File));
  }
};

struct statusParams {
  std::string Printer;
  std::int64_t TimeoutMs = 0;
  static constexpr auto jsonFields() {
    return json::fields(json::field("printer", &statusParams::Printer),
                        json::field("timeoutMs", &statusParams::TimeoutMs));
  }
};

struct confirmParams {
  std::string Printer;
  std::int64_t Since = 0;
  std::int64_t TimeoutMs = 0;
  static constexpr auto jsonFields() {
    return json::fields(json::field("printer", &confirmParams::Printer), json::field("since", &confirmParams::Since),
                        json::field("timeoutMs", &confirmParams::TimeoutMs));
  }
};

// The wire forms of the printing module's records.
struct usbStatusResult {
  bool Ready = false;
  std::string Reason;
  bool Answered = false;
  static constexpr auto jsonFields() {
    return json::fields(json::field("ready", &usbStatusResult::Ready), json::field("reason", &usbStatusResult::Reason),
                        json::field("answered", &usbStatusResult::Answered));
  }
};

struct confirmResult {
  std::string Status;
  std::string Reason;
  static constexpr auto jsonFields() {
    return json::fields(json::field("status", &confirmResult::Status, json::Omit::Empty),
                        json::field("reason", &confirmResult::Reason, json::Omit::Empty));
  }
};

const Error ErrNoPrinting = Error::make("printing is not available");

// Decodes params, or gives the "bad_request" error with the operation's prefix.
template <class P>
std::expected<P, protocol::Error> decodeParams(std::string_view op, std::string_view params) {
  P p{};
  if constexpr (!std::is_same_v<P, noParams>) {
    if (auto e = json::decodeInto(params, p)) return std::unexpected(Errorf(CodeBadRequest, "%s: %v", op, e));
  }
  return p;
}

// Only 0 means "not given"; every other value, negative ones too, stands.
std::int64_t orDefault(std::int64_t v, std::int64_t dflt) { return v == 0 ? dflt : v; }

// What an operation may use besides its params.
struct OpContext {
  OpServices& s;
  const RequestLife& life;

  void log(const std::string& line) const {
    if (s.log) s.log->log(line);
  }
};

// A printing call's error as the agent sees it: "<prefix>: <its text>".
Reply printingFailed(std::string_view prefix, const Error& e) {
  return Reply::failure(Errorf(CodeInternal, "%s: %v", prefix, e));
}

// The wait for a call was given up, not the call: it may still do its work.
bool givenUp(const Error& e) { return e.is(ErrCanceled) || e.is(ErrDeadlineExceeded); }

// A printing call that has nothing to give back but whether it worked.
struct Done {};
Expected<Done> done(Error e) {
  if (e) return fail(std::move(e));
  return Done{};
}

// Whether a printing operation does something of its own, or only answers.
enum class Reach {
  // A print: carried out whether or not its answer can still be read; only
  // the program's end gives up the wait, and then the answer is unknown.
  Effect,
  // Done for its answer: skipped when nobody can read it any more, and its
  // wait given up when the connection closes.
  Answer,
};

template <class X>
using PrintingCall = std::function<Expected<X>(winspool::Printing&, const Context&)>;

// A printing operation: its name, how its failures are worded, what it
// reaches, and its own work: the printer it uses, the call it makes (or
// the answer when its params cannot make one), and the answer for the
// call's result. X is what the call gives back.
template <class P, class X>
struct PrintingOp {
  using Params = P;
  using Result = X;
  std::string_view name;
  std::string_view failPrefix;
  Reach reach;
  std::string (*printer)(const P&);
  std::expected<PrintingCall<X>, Reply> (*prepare)(P&);
  Reply (*answer)(X&);
  // An error that is an answer rather than a failure; none when there is
  // no such error.
  std::optional<Reply> (*answerError)(const Error&) = nullptr;
};

// The printer list has no printer; its calls are counted under a name no
// printer has.
const std::string kPrinterList = "\n";

// Counts a call to the printer, or says why it is not begun: too many
// calls to it are still stuck.
Expected<std::shared_ptr<PrinterCalls::Ticket>> enterPrinter(OpContext& c, const std::string& printer) {
  if (auto t = c.s.calls->enter(printer, c.s.callsPerPrinter)) return t;
  std::string what = printer == kPrinterList ? std::string("for the printer list") : "to \"" + printer + "\"";
  return fail(Error::make(std::to_string(c.s.callsPerPrinter) + " earlier calls " + what + " have not returned"));
}

// What every printing operation does around its own work. The call runs on
// Work (a spooler call that never returns then holds only its own task),
// its ticket going with it so that it counts until it returns, and no
// longer; it is
// waited for while its work is wanted. What the call uses is its own
// (captured by value) or outlives Work. Without Work it runs on this task.
template <const auto& op>
Reply bound(OpContext& c, std::string_view params) {
  using P = typename std::remove_cvref_t<decltype(op)>::Params;
  using X = typename std::remove_cvref_t<decltype(op)>::Result;
  const Context& until = op.reach == Reach::Effect ? c.life.program : c.life.answer;
  if (op.reach == Reach::Answer && until.done()) return Reply::outcomeUnknown();
  auto p = decodeParams<P>(op.name, params);
  if (!p) return Reply::failure(p.error());
  auto call = op.prepare(*p);
  if (!call) return std::move(call.error());
  if (!c.s.printing) return printingFailed(op.failPrefix, ErrNoPrinting);
  auto ticket = enterPrinter(c, op.printer(*p));
  if (!ticket) return printingFailed(op.failPrefix, ticket.error());
  Expected<Expected<X>> ran = [&]() -> Expected<Expected<X>> {
    if (!c.s.work) return (*call)(*c.s.printing, until);
    // The ticket is given back as the call returns, before its answer goes
    // out: the agent's next call must not find this one still counted.
    return runWhile<Expected<X>>(*c.s.work, until,
                                 [call = std::move(*call), printing = c.s.printing, until,
                                  ticket = std::move(*ticket)]() mutable {
                                   Expected<X> r = call(*printing, until);
                                   ticket.reset();
                                   return r;
                                 });
  }();
  if (!ran) return givenUp(ran.error()) ? Reply::outcomeUnknown() : printingFailed(op.failPrefix, ran.error());
  Expected<X>& result = *ran;
  if (result) return op.answer(*result);
  // A call that failed because its work stopped being wanted (a viewer
  // stopped at the program's end, a confirmation cut short) has no known
  // outcome.
  if (until.done()) return Reply::outcomeUnknown();
  if (op.answerError) {
    if (auto r = op.answerError(result.error())) return std::move(*r);
  }
  return printingFailed(op.failPrefix, result.error());
}

// The printing operations, each just its own work.

std::string printerOf(const auto& p) { return p.Printer; }
Reply answered(Done&) { return Reply::success(); }

constexpr PrintingOp<printParams, Done> kPrint{
    "printer.print", "print failed", Reach::Effect, printerOf,
    [](printParams& p) -> std::expected<PrintingCall<Done>, Reply> {
      std::string_view text = p.Data.view();
      std::shared_ptr<std::uint8_t[]> bytes =
          std::make_unique_for_overwrite<std::uint8_t[]>(protocol::base64MaxDecodedSize(text.size()));
      auto n = protocol::decodeBase64(text, bytes.get());
      if (!n) {
        return std::unexpected(
            Reply::failure(Errorf(CodeBadRequest, "printer.print data is not base64: %v", n.error())));
      }
      return [printer = p.Printer, bytes, size = *n](winspool::Printing& pr, const Context&) {
        return done(pr.PrintRaw(printer, std::span<const std::uint8_t>(bytes.get(), size)));
      };
    },
    answered};

constexpr PrintingOp<systemPrintParams, Done> kSystemPrint{
    "printer.system_print", "system_print failed", Reach::Effect, printerOf,
    [](systemPrintParams& p) -> std::expected<PrintingCall<Done>, Reply> {
      // The viewer is stopped only when the program ends.
      return [p](winspool::Printing& pr, const Context& ctx) { return done(pr.SystemPrint(ctx, p.Printer, p.File)); };
    },
    answered};

constexpr PrintingOp<noParams, std::vector<std::string>> kDiscover{
    "printer.discover", "EnumPrinters failed", Reach::Answer, [](const noParams&) { return kPrinterList; },
    [](noParams&) -> std::expected<PrintingCall<std::vector<std::string>>, Reply> {
      return [](winspool::Printing& pr, const Context&) { return pr.EnumPrinters(); };
    },
    [](std::vector<std::string>& names) { return Reply::success(std::move(names)); }};

constexpr PrintingOp<statusParams, winspool::USBPrinterStatus> kStatus{
    "printer.status", "status failed", Reach::Answer, printerOf,
    [](statusParams& p) -> std::expected<PrintingCall<winspool::USBPrinterStatus>, Reply> {
      return [printer = p.Printer, timeoutMs = orDefault(p.TimeoutMs, 1000)](winspool::Printing& pr,
                                                                            const Context& ctx) {
        return pr.USBStatusQuery(ctx, printer, timeoutMs);
      };
    },
    [](winspool::USBPrinterStatus& st) { return Reply::success(usbStatusResult{st.Ready, st.Reason, st.Answered}); },
    // A printer that is away or not on USB is an answer, not a failure.
    [](const Error& e) -> std::optional<Reply> {
      const std::string& text = e.text();
      for (std::string_view word : {"disconnected", "unsupported"}) {
        if (text.find(word) != std::string::npos) return Reply::success(json::Table{{std::string(word), text}});
      }
      return std::nullopt;
    }};

// Cut short, a confirmation deletes nothing: nobody would hear that the
// jobs were cancelled, and a receipt left alone may still print.
constexpr PrintingOp<confirmParams, winspool::ConfirmResult> kConfirm{
    "printer.confirm", "confirm failed", Reach::Answer, printerOf,
    [](confirmParams& p) -> std::expected<PrintingCall<winspool::ConfirmResult>, Reply> {
      return [printer = p.Printer, since = p.Since, timeoutMs = orDefault(p.TimeoutMs, 10000)](
                 winspool::Printing& pr, const Context& ctx) {
        return pr.ConfirmPrintJob(ctx, printer, since, timeoutMs);
      };
    },
    [](winspool::ConfirmResult& r) { return Reply::success(confirmResult{r.Status, r.Reason}); }};

// The service controls: the stop or restart they start closes this
// connection, so it waits until the agent has its answer. Both only signal
// the supervisor's loop, so they hold the answering task only a moment.

Reply ping(OpContext&, std::string_view) { return Reply::success(); }

Reply successThen(std::function<void()> fn) {
  Reply r = Reply::success();
  r.then = std::move(fn);
  return r;
}

Reply serviceStop(OpContext& c, std::string_view) {
  c.log("the agent asked to stop the service");
  if (!c.s.stop) return Reply::success();
  return successThen(c.s.stop);
}

Reply serviceRestart(OpContext& c, std::string_view) {
  c.log("the agent asked for a restart");
  if (!c.s.restart) return Reply::success();
  return successThen([restart = c.s.restart, run = c.life.run] { restart(run); });
}

struct Operation {
  std::string_view name;
  Reply (*run)(OpContext& c, std::string_view params);
};

// In the order the hello answer advertises them.
constexpr std::array<Operation, 8> kOperations{{
    {"ping", ping},
    {"service.stop", serviceStop},
    {"service.restart", serviceRestart},
    {kPrint.name, bound<kPrint>},
    {kSystemPrint.name, bound<kSystemPrint>},
    {kDiscover.name, bound<kDiscover>},
    {kStatus.name, bound<kStatus>},
    {kConfirm.name, bound<kConfirm>},
}};

}  // namespace

std::vector<std::string> ops() {
  std::vector<std::string> names;
  for (const auto& o : kOperations) names.emplace_back(o.name);
  return names;
}

Reply operate(OpServices& s, const RequestLife& life, std::string_view op, std::string_view params) {
  OpContext c{s, life};
  for (const auto& o : kOperations) {
    if (o.name != op) continue;
    Reply r = o.run(c, params);
    const bool isPrint = op == kPrint.name || op == kSystemPrint.name;
    if (isPrint && !r.unknown && s.printAnswered) s.printAnswered(r);
    return r;
  }
  return Reply::failure(Errorf(CodeUnknownOp, "%s isn't supported by this supervisor", op));
}

}  // namespace tessary::supervisor
