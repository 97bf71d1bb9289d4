// The raw-printing figure, under Wine: a 16 MiB PrintRaw to a CUPS raw
// queue, timed until the socket printer behind the queue has every byte,
// beside the same bytes sent straight to that socket printer over TCP in
// the same run. Prints "name: value unit" lines.
//
//   print_bench.exe RIG-FOLDER
//
// RIG-FOLDER (a Windows path) holds the queues.txt of
// tests/winspool/printer_rig.py with a queue for the role "bench";
// CUPS_SERVER must point at that rig's server (scripts/bench does both).
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "winspool/raw.h"
#include "winspool/rig_windows.h"
#include "winspool/spooler_windows.h"

namespace {

using namespace tessary;
using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;

constexpr std::size_t kJobSize = 16u << 20;
constexpr int kRounds = 5;
constexpr Duration kBound = 120s;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "print_bench: %s\n", what.c_str());
  std::exit(1);
}

// Sends the bytes to 127.0.0.1:port over one connection and closes it.
void sendStraight(std::uint16_t port, const std::vector<std::uint8_t>& data) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(port);
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) die("connect");
  for (std::size_t done = 0; done < data.size();) {
    int n = ::send(s, reinterpret_cast<const char*>(data.data() + done),
                   static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 30)), 0);
    if (n <= 0) die("send");
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(s, SD_SEND);
  ::closesocket(s);
}

// Times one job from its start until the printer has received all of it.
template <class Send>
Ms timeJob(testing::SocketPrinter& printer, const std::vector<std::uint8_t>& data, Send send) {
  auto start = Clock::now();
  send();
  auto job = printer.nextJob(kBound);
  auto took = Clock::now() - start;
  if (!job) die("the socket printer received nothing");
  if (job->size() != data.size() || std::memcmp(job->data(), data.data(), data.size()) != 0) {
    die("the socket printer received " + std::to_string(job->size()) + " bytes that differ from the job");
  }
  return took;
}

Ms median(std::vector<Ms> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: print_bench RIG-FOLDER");
  auto queue = testing::rigQueue(argv[1], "bench");
  if (!queue) die(std::string("no bench queue in ") + argv[1]);
  testing::SocketPrinter printer(queue->port);
  if (printer.error()) die(printer.error().text());

  std::vector<std::uint8_t> data(kJobSize);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());

  std::vector<Ms> straight, spooled, calls;
  for (int round = 0; round < kRounds; ++round) {
    straight.push_back(timeJob(printer, data, [&] { sendStraight(queue->port, data); }));
    spooled.push_back(timeJob(printer, data, [&] {
      auto start = Clock::now();
      if (Error e = winspool::PrintRaw(winspool::winspoolDrv(), queue->name, data)) die(e.text());
      calls.push_back(Clock::now() - start);
    }));
  }

  double mib = static_cast<double>(kJobSize) / (1 << 20);
  Ms ref = median(straight), raw = median(spooled);
  std::printf("socket_16mib: %.1f ms\n", ref.count());
  std::printf("socket_16mib_throughput: %.1f MiB/s\n", mib / (ref.count() / 1000));
  std::printf("print_raw_16mib: %.1f ms\n", raw.count());
  std::printf("print_raw_16mib_throughput: %.1f MiB/s\n", mib / (raw.count() / 1000));
  // How much of it is the PrintRaw call itself (opening, spooling the
  // bytes, ending the document); the rest is CUPS sending the job.
  std::printf("print_raw_16mib_call: %.1f ms\n", median(calls).count());
  std::printf("print_raw_16mib_ratio: %.2f x\n", raw.count() / ref.count());
  return 0;
}
