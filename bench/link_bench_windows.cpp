// Figures of the agent link on the real pipe, run under Wine by
// scripts/bench (a small timing program: Google Benchmark is native only).
//
//   pipe_ping_ratio      ping round trips per second through two Sessions on
//                        the private pipe, divided by a bare overlapped-pipe
//                        ping-pong of the same bytes, measured in this run
//   print_16mib_ms       from the agent's first byte of a 16 MiB
//                        "printer.print" line to the raw print handed to
//                        printing (a counter here), through the supervisor
//   print_16mib_extra_mib  the supervisor's peak private memory above its
//                        level before the line, during that print
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/slot.h"
#include "base/text.h"
#include "logs/logger.h"
#include "pipe/pipe.h"
#include "platform/handle_windows.h"
#include "protocol/base64_encode.h"
#include "protocol/session.h"
#include "supervisor/fake_platform.h"
#include "supervisor/supervisor.h"
#include "platform/usage_windows.h"
#include "winspool/printing.h"

namespace {

using namespace tessary;
using namespace std::chrono_literals;
using platform::UniqueFile;
using platform::UniqueHandle;

// The two ping-pongs are measured in alternating rounds, so that a change
// of load on a shared machine falls on both alike.
constexpr int kWarmPings = 100;
constexpr int kRounds = 6;
constexpr int kRoundPings = 500;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "link_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- Session over the private pipe -------------------------------------------

// A calling Session and a serving one on the private pipe, each with its
// reader task.
class SessionPing {
 public:
  SessionPing() {
    auto l = pipe::Listen();
    if (!l) die(l.error().text());
    listening_ = std::move(*l);
    Slot<std::shared_ptr<protocol::Stream>> accepted;
    std::jthread acceptor([&] {
      auto c = listening_.listener->accept();
      if (!c) die(c.error().text());
      accepted.tryPut(*c);
    });
    auto client = pipe::Dial(listening_.path, Context::background());
    if (!client) die(client.error().text());
    server_ = protocol::NewSession(accepted.take(), [](const Context&, std::string_view, std::string_view) {
      return protocol::Reply::success();
    });
    caller_ = protocol::NewSession(*client, nullptr);
    serveServer_ = std::jthread([this] { server_->Serve(); });
    serveCaller_ = std::jthread([this] { caller_->Serve(); });
  }
  ~SessionPing() {
    caller_->Close();
    server_->Close();
  }

  // Seconds taken by n pings.
  double run(int n) {
    auto ctx = Context::background();
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (!caller_->Call(ctx, "ping")) die("ping failed");
    }
    return seconds(Clock::now() - start);
  }

 private:
  pipe::Listening listening_;
  std::shared_ptr<protocol::Session> server_, caller_;
  std::jthread serveServer_, serveCaller_;
};

// ---- The same bytes on a bare overlapped pipe ---------------------------------

// One overlapped transfer, waited for.
DWORD transfer(HANDLE h, bool write, char* buf, DWORD n, HANDLE ev) {
  OVERLAPPED ov{};
  ov.hEvent = ev;
  BOOL ok = write ? ::WriteFile(h, buf, n, nullptr, &ov) : ::ReadFile(h, buf, n, nullptr, &ov);
  if (!ok && ::GetLastError() != ERROR_IO_PENDING) die("pipe i/o " + std::to_string(::GetLastError()));
  DWORD got = 0;
  if (!::GetOverlappedResult(h, &ov, &got, TRUE)) die("pipe result " + std::to_string(::GetLastError()));
  return got;
}

// Reads up to and including one line feed (the peer sends nothing more).
void readLine(HANDLE h, HANDLE ev) {
  char buf[256];
  std::size_t have = 0;
  for (;;) {
    DWORD n = transfer(h, false, buf + have, static_cast<DWORD>(sizeof(buf) - have), ev);
    if (n == 0) die("pipe ended");
    have += n;
    if (buf[have - 1] == '\n') return;
  }
}

// The lines the sessions exchange for the call with this id.
std::string request(int id) { return "{\"id\":" + std::to_string(id) + ",\"op\":\"ping\"}\n"; }
std::string reply(int id) { return "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"result\":{}}\n"; }

// A caller that reads its own replies and an echo task, on a pipe of their
// own; both count ids as the sessions do.
class BarePing {
 public:
  BarePing() {
    std::wstring path = toWide(pipe::newPipePath()).value();
    server_ = UniqueFile(::CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 50,
                                            nullptr));
    if (!server_) die("bare pipe");
    client_ = UniqueFile(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED, nullptr));
    if (!client_) die("bare client");
    echo_ = std::jthread([this] {
      UniqueHandle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      for (int id = 1; id <= kWarmPings + kRounds * kRoundPings; ++id) {
        std::string out = reply(id);
        readLine(server_.get(), ev.get());
        transfer(server_.get(), true, out.data(), static_cast<DWORD>(out.size()), ev.get());
      }
    });
  }

  double run(int n) {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      std::string out = request(++id_);
      transfer(client_.get(), true, out.data(), static_cast<DWORD>(out.size()), ev_.get());
      readLine(client_.get(), ev_.get());
    }
    return seconds(Clock::now() - start);
  }

 private:
  UniqueFile server_, client_;
  UniqueHandle ev_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  int id_ = 0;
  std::jthread echo_;  // last: it uses the pipe
};

struct PingFigures {
  double bare, session;
};

// Round trips per second of each, after the same warm-up.
PingFigures pings() {
  BarePing bare;
  SessionPing session;
  bare.run(kWarmPings);
  session.run(kWarmPings);
  double bareSeconds = 0, sessionSeconds = 0;
  for (int r = 0; r < kRounds; ++r) {
    bareSeconds += bare.run(kRoundPings);
    sessionSeconds += session.run(kRoundPings);
  }
  const double total = kRounds * kRoundPings;
  return {total / bareSeconds, total / sessionSeconds};
}

// ---- A 16 MiB print through the supervisor ------------------------------------

// Printing replaced by a counter: notes when the bytes were handed over.
class CountingPrinting : public winspool::Printing {
 public:
  Expected<std::vector<std::string>> EnumPrinters() override { return std::vector<std::string>{}; }
  Error PrintRaw(std::string_view, std::span<const std::uint8_t> data) override {
    bytes = data.size();
    at.tryPut(Clock::now());
    return {};
  }
  Error SystemPrint(const Context&, std::string_view, std::string_view) override { return {}; }
  Expected<winspool::USBPrinterStatus> USBStatusQuery(const Context&, std::string_view, std::int64_t) override {
    return winspool::USBPrinterStatus{};
  }
  Expected<winspool::ConfirmResult> ConfirmPrintJob(const Context&, std::string_view, std::int64_t,
                                                    std::int64_t) override {
    return winspool::ConfirmResult{};
  }
  Slot<TimePoint> at;
  std::size_t bytes = 0;
};

class NullWriter : public Writer {
 public:
  Expected<std::size_t> write(std::string_view d) override { return d.size(); }
};

struct PrintFigures {
  double ms;
  double extraMiB;
};

PrintFigures print16MiB() {
  NullWriter sink;
  logs::Logger logger(sink);
  tessary::testing::FakeLauncher launcher;
  auto l = pipe::Listen();
  if (!l) die(l.error().text());
  CountingPrinting printing;
  supervisor::Config cfg("tessary.exe", {}, "", nullptr, &logger);
  cfg.Listener = l->listener.get();
  cfg.PipePath = l->path;
  cfg.Printing = &printing;
  cfg.PingEvery = 1h;
  supervisor::Supervisor sup(cfg, launcher);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::jthread run([&, c = ctx] { sup.Run(c); });
  auto agent = launcher.waitStarted(1);
  if (!agent) die("no launch");
  // This process plays the agent, so it counts as one the agent started:
  // only those are admitted.
  agent->startChild(::GetCurrentProcessId());

  auto conn = pipe::Dial(l->path, Context::background());
  if (!conn) die(conn.error().text());
  auto session = protocol::NewSession(*conn, nullptr);
  std::jthread serve([&] { session->Serve(); });
  std::string token = sup.currentToken();
  auto hello = session->Call(Context::background(), "hello",
                             protocol::json::Raw("{\"token\":\"" + token + "\",\"protocols\":[1]}"));
  if (!hello) die("hello: " + hello.error().text());

  // The longest line: as much base64 as fits, padded to 16 MiB - 1.
  std::string head = "{\"id\":9,\"op\":\"printer.print\",\"params\":{\"printer\":\"R\",\"data\":\"";
  const std::size_t rawBytes = (16 * 1024 * 1024 - 1 - head.size() - 3) / 4 * 3;
  std::string data = protocol::testing::encodeBase64(std::string(rawBytes, 'r'));
  std::string line = head + data + "\"}}";
  line.append(16 * 1024 * 1024 - 1 - line.size(), ' ');
  line += '\n';

  // Warm: one small print, so one-time costs are not counted.
  session->Call(Context::background(), "printer.print", protocol::json::Raw("{\"printer\":\"R\",\"data\":\"aGk=\"}"));
  printing.at.tryTake();

  std::atomic<bool> sampling{true};
  std::size_t before = testing::privateBytes(), peak = before;
  std::jthread sampler([&] {
    while (sampling) {
      peak = std::max(peak, testing::privateBytes());
      std::this_thread::sleep_for(1ms);
    }
  });
  auto start = Clock::now();
  if (auto e = (*conn)->write(line)) die("write: " + e.text());
  TimePoint handed = printing.at.take();
  sampling = false;
  sampler.join();
  if (printing.bytes != rawBytes) die("printed " + std::to_string(printing.bytes) + " bytes");

  session->Close();
  agent->exit(0);
  cancel();
  run.join();
  return {std::chrono::duration<double, std::milli>(handed - start).count(),
          static_cast<double>(peak - before) / (1024 * 1024)};
}

}  // namespace

int main() {
  PingFigures p = pings();
  std::printf("pipe_ping_bare: %.0f round_trips/s\n", p.bare);
  std::printf("pipe_ping_session: %.0f round_trips/s\n", p.session);
  std::printf("pipe_ping_ratio: %.2f ratio\n", p.session / p.bare);
  PrintFigures print = print16MiB();
  std::printf("print_16mib_ms: %.0f ms\n", print.ms);
  std::printf("print_16mib_extra_mib: %.1f MiB (line 16 MiB, target at most 32)\n", print.extraMiB);
  return 0;
}
