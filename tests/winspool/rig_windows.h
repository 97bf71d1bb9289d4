// The real printing parts as a Windows test or benchmark sees them: the
// CUPS queues that tests/winspool/printer_rig.py made (listed in
// queues.txt of the rig folder),
// and the socket printer behind a queue, served here over Winsock on
// 127.0.0.1.
// Header-only; Windows only.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tessary::testing {

struct Queue {
  std::string name;
  std::uint16_t port = 0;
};

// The queue made for `role` in a rig folder (a Windows path); nullopt when
// the rig has none (not started).
inline std::optional<Queue> rigQueue(const std::string& folder, const std::string& role) {
  std::ifstream in(folder + "\\queues.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string r;
    Queue q;
    if (fields >> r >> q.name >> q.port && r == role) return q;
  }
  return std::nullopt;
}

// A printer on a TCP port, as a CUPS socket queue sends to it: each
// connection is one job, complete when the sender closes its side. Jobs are
// collected in arrival order. One accepting task, stopped and joined by the
// destructor.
class SocketPrinter {
 public:
  explicit SocketPrinter(std::uint16_t port) {
    WSADATA wsa;
    if (int rc = ::WSAStartup(MAKEWORD(2, 2), &wsa); rc != 0) {
      err_ = Error::wrap("WSAStartup", Error::system(static_cast<std::uint32_t>(rc)));
      return;
    }
    started_ = true;
    stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = ::htons(port);
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    BOOL exclusive = TRUE;
    ::setsockopt(listener_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof(exclusive));
    if (listener_ == INVALID_SOCKET || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener_, 8) != 0) {
      err_ = Error::wrap("listen on 127.0.0.1:" + std::to_string(port),
                         Error::system(static_cast<std::uint32_t>(::WSAGetLastError())));
      return;
    }
    task_ = std::jthread([this] { serve(); });
  }

  ~SocketPrinter() {
    if (stop_ != nullptr) ::SetEvent(stop_);
    if (task_.joinable()) task_.join();
    if (listener_ != INVALID_SOCKET) ::closesocket(listener_);
    if (stop_ != nullptr) ::CloseHandle(stop_);
    if (started_) ::WSACleanup();
  }

  SocketPrinter(const SocketPrinter&) = delete;
  SocketPrinter& operator=(const SocketPrinter&) = delete;

  // Set when the port could not be served.
  const Error& error() const { return err_; }

  // The next whole job, waiting up to `bound`; nullopt when none came.
  std::optional<std::string> nextJob(Duration bound) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, bound, [&] { return !jobs_.empty(); })) return std::nullopt;
    std::string job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

 private:
  // Waits for the socket's event or the stop event; false on stop.
  bool waitFor(WSAEVENT ev) {
    HANDLE both[2] = {ev, stop_};
    return ::WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0;
  }

  void serve() {
    WSAEVENT acceptable = ::WSACreateEvent();
    ::WSAEventSelect(listener_, acceptable, FD_ACCEPT);
    while (waitFor(acceptable)) {
      ::WSAResetEvent(acceptable);
      SOCKET conn = ::accept(listener_, nullptr, nullptr);
      if (conn == INVALID_SOCKET) continue;
      std::optional<std::string> job = receive(conn);
      ::closesocket(conn);
      if (!job) break;
      {
        std::lock_guard lk(m_);
        jobs_.push_back(std::move(*job));
      }
      cv_.notify_all();
    }
    ::WSACloseEvent(acceptable);
  }

  // Everything up to the sender's close; nullopt when stopped first.
  std::optional<std::string> receive(SOCKET conn) {
    WSAEVENT readable = ::WSACreateEvent();
    ::WSAEventSelect(conn, readable, FD_READ | FD_CLOSE);
    std::string data;
    std::vector<char> buf(1 << 20);
    std::optional<std::string> result;
    for (;;) {
      int n = ::recv(conn, buf.data(), static_cast<int>(buf.size()), 0);
      if (n > 0) {
        data.append(buf.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        result = std::move(data);
        break;
      }
      if (::WSAGetLastError() != WSAEWOULDBLOCK) {
        result = std::move(data);
        break;
      }
      if (!waitFor(readable)) break;
      ::WSAResetEvent(readable);
    }
    ::WSACloseEvent(readable);
    return result;
  }

  bool started_ = false;
  Error err_;
  HANDLE stop_ = nullptr;
  SOCKET listener_ = INVALID_SOCKET;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> jobs_;
  std::jthread task_;
};

}  // namespace tessary::testing
