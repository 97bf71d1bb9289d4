// Figures for the protocol code: decoding a maximal print request line,
// base64 decoding, and ping round trips between two sessions over a socket
// pair. Google Benchmark's table goes to standard error; standard output
// gets one "name: value unit" line per figure.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <new>
#include <random>
#include <string>
#include <thread>

#include "protocol/base64.h"
#include "protocol/base64_encode.h"
#include "protocol/json.h"
#include "protocol/message.h"
#include "protocol/session.h"
#include "socketstream.h"

// ---- Heap accounting, for the peak extra memory of one decode ----------------

namespace {
std::atomic<std::size_t> gCurrent{0}, gPeak{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  std::size_t now = gCurrent.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = gPeak.load();
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  gCurrent.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

using namespace tessary;
using namespace tessary::protocol;

// The params of a "printer.print" request, with the data taken as a view
// into the params text rather than copied.
struct PrintParams {
  std::string printer;
  json::TextRef data;
  static constexpr auto jsonFields() {
    return json::fields(json::field("printer", &PrintParams::printer), json::field("data", &PrintParams::data));
  }
};

constexpr std::size_t kMaxLine = 16 * 1024 * 1024 - 1;  // the longest accepted line

std::string randomBytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A "printer.print" request line of exactly the longest accepted length.
const std::string& printLine() {
  static const std::string line = [] {
    const std::string head = R"({"id":1,"op":"printer.print","params":{"printer":"EPSON TM-T20III Receipt","data":")";
    const std::string tail = "\"}}";
    std::size_t room = (kMaxLine - head.size() - tail.size()) / 4 * 4;
    std::string data = testing::encodeBase64(randomBytes(room / 4 * 3));
    std::string l = head + data + tail;
    l.insert(l.size() - 1, kMaxLine - l.size(), ' ');  // whitespace before the last brace
    return l;
  }();
  return line;
}

std::size_t decodePrintLine(const std::string& line) {
  auto m = decodeLine(line);
  if (!m) std::abort();
  auto p = json::decode<PrintParams>(m->Params.text());
  if (!p) std::abort();
  auto bytes = decodeBase64(p->data.view());
  if (!bytes) std::abort();
  return bytes->size();
}

void print_line_decode(benchmark::State& state) {
  const std::string& line = printLine();
  for (auto _ : state) benchmark::DoNotOptimize(decodePrintLine(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(print_line_decode)->Unit(benchmark::kMillisecond);

void base64_decode(benchmark::State& state) {
  static const std::string text = testing::encodeBase64(randomBytes(12 * 1024 * 1024));
  std::string out(base64MaxDecodedSize(text.size()), '\0');
  for (auto _ : state) {
    auto n = decodeBase64(text, reinterpret_cast<std::uint8_t*>(out.data()));
    if (!n) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(base64_decode)->Unit(benchmark::kMillisecond);

void session_roundtrip(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  auto caller = NewSession(std::make_shared<bench::SocketStream>(fds[0]), nullptr);
  auto answerer =
      NewSession(std::make_shared<bench::SocketStream>(fds[1]), [](const Context&, std::string_view, std::string_view) { return Reply::success(); });
  std::jthread serveCaller([&] { caller->Serve(); });
  std::jthread serveAnswerer([&] { answerer->Serve(); });
  const Context ctx = Context::background();
  for (auto _ : state) {
    auto r = caller->Call(ctx, "ping");
    if (!r) std::abort();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  caller->Close();
  answerer->Close();
}
BENCHMARK(session_roundtrip)->UseRealTime();

// Collects each run's rate while the console table goes to standard error.
class Figures : public benchmark::ConsoleReporter {
 public:
  Figures() : ConsoleReporter(OO_Tabular) {}
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      for (const char* c : {"bytes_per_second", "items_per_second"}) {
        auto it = r.counters.find(c);
        if (it != r.counters.end()) rates[r.run_name.function_name] = it->second.value;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // Peak extra memory of one decode of the maximal line: everything the
  // decode allocates beyond the line itself, at its highest point.
  const std::string& line = printLine();
  std::size_t before = gCurrent.load();
  gPeak.store(before);
  std::size_t decoded = decodePrintLine(line);
  const double extra = static_cast<double>(gPeak.load() - before);

  Figures figures;
  figures.SetOutputStream(&std::cerr);
  figures.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&figures);
  benchmark::Shutdown();

  auto gbps = [&](const char* name) {
    auto it = figures.rates.find(name);
    if (it != figures.rates.end()) std::printf("%s: %.2f GB/s\n", name, it->second / 1e9);
  };
  gbps("print_line_decode");
  if (figures.rates.count("print_line_decode")) {
    std::printf("print_line_decode_peak_extra_memory: %.1f MiB\n", extra / (1024.0 * 1024.0));
    std::printf("print_line_decode_peak_extra_ratio: %.2f x line\n", extra / static_cast<double>(line.size()));
    std::printf("print_line_decode_data: %.1f MiB\n", static_cast<double>(decoded) / (1024.0 * 1024.0));
  }
  gbps("base64_decode");
  auto it = figures.rates.find("session_roundtrip");
  if (it != figures.rates.end()) std::printf("session_roundtrip: %.0f calls/s\n", it->second);
  return 0;
}
