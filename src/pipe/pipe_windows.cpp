// The named-pipe server behind Listen, its connections, and the client side
// used by tests and the test agent.
//
// Every instance is overlapped; each operation waits on its own event and on
// the connection's closing event, so close can cancel it with CancelIoEx and
// wait for it before the handle goes.
#include <windows.h>
#include <winternl.h>

#include <sddl.h>

#include <algorithm>
#include <condition_variable>
#include <cwchar>
#include <deque>
#include <vector>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/slot.h"
#include "base/text.h"
#include "pipe/pipe.h"
#include "platform/handle_windows.h"
#include "platform/security_windows.h"

extern "C" NTSTATUS NTAPI NtCreateNamedPipeFile(PHANDLE FileHandle, ULONG DesiredAccess,
                                                POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                                ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions,
                                                ULONG NamedPipeType, ULONG ReadMode, ULONG CompletionMode,
                                                ULONG MaximumInstances, ULONG InboundQuota, ULONG OutboundQuota,
                                                PLARGE_INTEGER DefaultTimeout);

namespace tessary::pipe {
namespace {

using platform::UniqueFile;
using platform::UniqueHandle;
using platform::UniqueLocal;
using protocol::Stream;

constexpr DWORD kBufferSize = 65536;
constexpr DWORD kDefaultTimeoutMs = 50;
// NtCreateNamedPipeFile's words for what CreateNamedPipeW spells as flags.
constexpr ULONG kFileCreate = 2;
constexpr ULONG kRejectRemoteClients = 2;  // FILE_PIPE_REJECT_REMOTE_CLIENTS

// Reading or writing a connection after its close.
const Error ErrConnectionClosed = Error::make("use of closed network connection");

UniqueHandle newEvent(bool manualReset) { return UniqueHandle(::CreateEventW(nullptr, manualReset, FALSE, nullptr)); }

Error lastError() { return Error::system(::GetLastError()); }

// Reading a connection through a reactor: the read's OVERLAPPED, buffer
// and event, shared with the reactor's callback, so that they last until
// the reactor has let the event go, whenever the connection goes. The
// pipe's handle is here while the connection is open and reads; its close
// takes it away (and wakes the callback to say so), under `m`.
struct ReactorRead {
  std::mutex m;
  HANDLE pipe = nullptr;
  Reactor* reactor = nullptr;
  std::uint64_t id = 0;
  UniqueHandle event;  // manual reset: set by the read's end, reset by the callback
  OVERLAPPED ov{};
  std::unique_ptr<char[]> buf;
  std::shared_ptr<Stream::OnRead> onRead;
  bool pending = false;   // a ReadFile under way
  DWORD failedAtOnce = 0;  // a ReadFile that failed as it began
  bool finished = false;  // the last outcome given, or reading ended
};

// One end of a pipe: the server's instance or a client's handle.
class Connection final : public Stream {
 public:
  explicit Connection(UniqueFile h, std::optional<std::uint32_t> peer = std::nullopt)
      : h_(std::move(h)), closing_(newEvent(true)), readDone_(newEvent(true)), writeDone_(newEvent(true)),
        deadlineChanged_(newEvent(false)), peer_(peer) {}
  ~Connection() override { close(); }

  Expected<std::size_t> read(std::span<char> buf) override {
    if (!enter()) return fail(ErrConnectionClosed);
    Leave leave{this};
    OVERLAPPED ov{};
    ov.hEvent = readDone_.get();
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), MAXDWORD));
    if (!::ReadFile(h_.get(), buf.data(), want, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING) {
      return readResult(::GetLastError(), 0, isClosed());
    }
    // Data that was waiting completes the read at once: no wait then.
    if (!HasOverlappedIoCompleted(&ov)) {
      HANDLE events[] = {ov.hEvent, closing_.get()};
      if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) ::CancelIoEx(h_.get(), &ov);
    }
    DWORD n = 0;
    if (!::GetOverlappedResult(h_.get(), &ov, &n, TRUE)) return readResult(::GetLastError(), n, isClosed());
    return static_cast<std::size_t>(n);  // no bytes for a non-empty buffer: the end
  }

  Error write(std::string_view data) override {
    if (!enter()) return ErrConnectionClosed;
    Leave leave{this};
    if (torn_) return errTorn();
    if (deadlinePassed()) return protocol::ErrTimeout;
    std::size_t done = 0;
    while (done < data.size()) {
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, MAXDWORD));
      DWORD n = 0;
      Error e = writeOnce(data.data() + done, chunk, n);
      done += n;
      if (e) {
        // Part of a message went out: what follows could no longer be told
        // apart from it, so this connection takes no further writes.
        if (done > 0 && done < data.size()) torn_ = true;
        return e;
      }
    }
    return {};
  }

  void close() override {
    {
      std::unique_lock lk(m_);
      if (closed_) return;
      closed_ = true;
    }
    ::SetEvent(closing_.get());
    std::shared_ptr<ReactorRead> rr;
    {
      std::unique_lock lk(m_);
      idle_.wait(lk, [this] { return active_ == 0; });
      rr = rr_;
    }
    if (rr) endReactorRead(*rr);
    h_.reset();
  }

  Error readOn(Reactor& reactor, OnRead onRead) override {
    auto rr = std::make_shared<ReactorRead>();
    rr->event = newEvent(true);
    rr->buf = std::make_unique_for_overwrite<char[]>(kBufferSize);
    if (!rr->event) return Error::wrap("read the pipe", lastError());
    {
      std::lock_guard lk(m_);
      if (closed_) return ErrConnectionClosed;
      if (rr_) return Error::make("read the pipe: already reading through a reactor");
    }
    auto id = reactor.add(rr->event.get(), [rr] { onSignal(rr); });
    if (!id) return Error::wrap("read the pipe", id.error());
    rr->reactor = &reactor;
    rr->id = *id;
    rr->onRead = std::make_shared<OnRead>(std::move(onRead));
    std::lock_guard lk(m_);
    // Closed meanwhile by another task: the callback tells it.
    rr->pipe = closed_ ? nullptr : h_.get();
    if (closed_) ::SetEvent(rr->event.get());
    rr_ = rr;
    return {};
  }

  void readMore() override {
    std::shared_ptr<ReactorRead> rr = reactorRead();
    if (!rr) return;
    std::lock_guard lk(rr->m);
    if (rr->finished || rr->pending || rr->failedAtOnce != 0 || rr->pipe == nullptr) return;
    rr->ov = OVERLAPPED{};
    rr->ov.hEvent = rr->event.get();
    // The read's end, also one that comes at once, sets the event: it is
    // told in the callback, on a later round.
    if (!::ReadFile(rr->pipe, rr->buf.get(), kBufferSize, nullptr, &rr->ov) && ::GetLastError() != ERROR_IO_PENDING) {
      rr->failedAtOnce = ::GetLastError();
      ::SetEvent(rr->event.get());
      return;
    }
    rr->pending = true;
  }

  void endReadOn() override {
    std::shared_ptr<ReactorRead> rr = reactorRead();
    if (!rr) return;
    std::shared_ptr<OnRead> gone;
    bool wasFinished = false;
    {
      std::lock_guard lk(rr->m);
      wasFinished = rr->finished;
      rr->finished = true;
      gone = std::move(rr->onRead);
    }
    if (wasFinished) return;
    // A read still under way is given up while the connection stays open;
    // counted in, so that a close meanwhile waits for it.
    if (enter()) {
      Leave leave{this};
      endReactorRead(*rr, false);
    }
    rr->reactor->remove(rr->id);
  }

  bool offersWriteDeadline() const override { return true; }
  std::optional<std::uint32_t> peerProcessId() const override { return peer_; }

  void setWriteDeadline(std::optional<TimePoint> deadline) override {
    bool wake;
    {
      std::lock_guard lk(m_);
      deadline_ = deadline;
      wake = writeWaiting_;
    }
    // Only a write that waits needs to hear it (a session sets and clears
    // the deadline around every write).
    if (wake) ::SetEvent(deadlineChanged_.get());
  }

 private:
  struct Leave {
    Connection* c;
    ~Leave() {
      std::lock_guard lk(c->m_);
      if (--c->active_ == 0) c->idle_.notify_all();
    }
  };

  // Counts an operation in, unless the connection is closing.
  bool enter() {
    std::lock_guard lk(m_);
    if (closed_) return false;
    ++active_;
    return true;
  }

  bool isClosed() {
    std::lock_guard lk(m_);
    return closed_;
  }

  std::optional<TimePoint> deadline() {
    std::lock_guard lk(m_);
    return deadline_;
  }

  bool deadlinePassed() {
    auto d = deadline();
    return d && Clock::now() >= *d;
  }

  // What a read that has ended says, whether a task or the reactor waited
  // for it: the bytes read (a message longer than the buffer goes on in
  // the next read), 0 at the end of the stream, or why it failed.
  static Expected<std::size_t> readResult(DWORD err, DWORD n, bool closed) {
    if (err == ERROR_SUCCESS || err == ERROR_MORE_DATA) return static_cast<std::size_t>(n);
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) return std::size_t{0};
    if (err == ERROR_OPERATION_ABORTED && closed) return fail(ErrConnectionClosed);
    return fail(Error::system(err));
  }

  std::shared_ptr<ReactorRead> reactorRead() {
    std::lock_guard lk(m_);
    return rr_;
  }

  // Takes the pipe from the reactor's read, cancelling the read under way
  // and waiting for it before its buffer and OVERLAPPED may go; `wake`
  // (the close) has the callback tell the close on the reactor's task.
  static void endReactorRead(ReactorRead& rr, bool wake = true) {
    HANDLE pipe = nullptr;
    bool pending = false;
    {
      std::lock_guard lk(rr.m);
      pipe = std::exchange(rr.pipe, nullptr);
      pending = std::exchange(rr.pending, false);
    }
    // Only this call touches the OVERLAPPED now: the callback and readMore
    // find no pipe. The event stays set once the read has ended, so the
    // wait below cannot miss it.
    if (pipe != nullptr && pending) {
      ::CancelIoEx(pipe, &rr.ov);
      DWORD n = 0;
      ::GetOverlappedResult(pipe, &rr.ov, &n, TRUE);
    }
    if (wake) ::SetEvent(rr.event.get());
  }

  // The reactor's callback for the read's event, on its task.
  static void onSignal(const std::shared_ptr<ReactorRead>& rr) {
    std::unique_lock lk(rr->m);
    if (rr->finished) {
      ::ResetEvent(rr->event.get());
      return;
    }
    Expected<std::string_view> out = std::string_view();
    if (rr->pipe == nullptr) {
      out = fail(ErrConnectionClosed);
    } else if (rr->failedAtOnce != 0) {
      out = outcome(std::exchange(rr->failedAtOnce, 0), 0, *rr);
      ::ResetEvent(rr->event.get());
    } else if (rr->pending) {
      DWORD n = 0;
      DWORD err = ::GetOverlappedResult(rr->pipe, &rr->ov, &n, FALSE) ? ERROR_SUCCESS : ::GetLastError();
      if (err == ERROR_IO_INCOMPLETE) return;
      rr->pending = false;
      ::ResetEvent(rr->event.get());
      out = outcome(err, n, *rr);
    } else {
      ::ResetEvent(rr->event.get());
      return;
    }
    std::shared_ptr<OnRead> onRead = rr->onRead;
    if (!out || out->empty()) {
      // The last outcome: the event has nothing more to say.
      rr->finished = true;
      rr->onRead.reset();
      rr->reactor->remove(rr->id);
    }
    lk.unlock();
    if (onRead && *onRead) (*onRead)(out);
  }

  // What a finished ReadFile tells the reader; bytes lie in rr's buffer.
  static Expected<std::string_view> outcome(DWORD err, DWORD n, ReactorRead& rr) {
    auto got = readResult(err, n, rr.pipe == nullptr);
    if (!got) return fail(got.error());
    return std::string_view(rr.buf.get(), *got);
  }

  static Error errTorn() { return Error::make("write pipe: an earlier write was cut short"); }

  // One overlapped write, waited for until it completes, the connection
  // closes or the deadline passes (which may change while it waits).
  Error writeOnce(const char* p, DWORD size, DWORD& n) {
    OVERLAPPED ov{};
    ov.hEvent = writeDone_.get();
    if (!::WriteFile(h_.get(), p, size, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING) {
      return writeError(::GetLastError());
    }
    HANDLE events[] = {ov.hEvent, closing_.get(), deadlineChanged_.get()};
    bool timedOut = false;
    setWriteWaiting(true);
    // A write the pipe's buffer takes whole completes at once.
    while (!HasOverlappedIoCompleted(&ov)) {
      DWORD wait = INFINITE;
      if (auto d = deadline()) wait = msUntil(*d);
      DWORD w = ::WaitForMultipleObjects(3, events, FALSE, wait);
      if (w == WAIT_OBJECT_0) break;
      if (w == WAIT_OBJECT_0 + 2) continue;  // a new deadline: wait again with it
      if (w == WAIT_TIMEOUT && !deadlinePassed()) continue;
      timedOut = w == WAIT_TIMEOUT;
      ::CancelIoEx(h_.get(), &ov);
      break;
    }
    setWriteWaiting(false);
    if (::GetOverlappedResult(h_.get(), &ov, &n, TRUE)) return {};
    DWORD err = ::GetLastError();
    if (err == ERROR_OPERATION_ABORTED) return timedOut ? protocol::ErrTimeout : ErrConnectionClosed;
    return writeError(err);
  }

  Error writeError(DWORD err) { return Error::system(err); }

  void setWriteWaiting(bool waiting) {
    std::lock_guard lk(m_);
    writeWaiting_ = waiting;
  }

  UniqueFile h_;
  UniqueHandle closing_, readDone_, writeDone_, deadlineChanged_;
  std::mutex m_;
  std::condition_variable idle_;
  int active_ = 0;
  bool closed_ = false;
  bool writeWaiting_ = false;
  bool torn_ = false;  // only the one writer touches it
  std::optional<TimePoint> deadline_;
  const std::optional<std::uint32_t> peer_;
  // Reading through a reactor, once readOn has been called.
  std::shared_ptr<ReactorRead> rr_;
};

// "open <path>: <cause>", the wording of a failed instance creation.
Error openError(const std::string& path, const Error& cause) { return Error::wrap("open " + path, cause); }

class PipeListener final : public Listener {
 public:
  PipeListener(std::string path, std::wstring widePath, UniqueLocal sd, UniqueFile holder)
      : path_(std::move(path)), widePath_(std::move(widePath)), sd_(std::move(sd)), holder_(std::move(holder)),
        abort_(newEvent(true)) {}
  ~PipeListener() override { close(); }

  Error acceptOn(Reactor& reactor, Duration retry, OnAccept onAccept) override {
    {
      std::lock_guard lk(m_);
      if (closing_) return ErrListenerClosed;
    }
    if (reactor_ != nullptr) return Error::make("accept on the pipe: already accepting through a reactor");
    UniqueHandle connected = newEvent(true);
    // Auto-reset: the reactor's wait takes its signal.
    UniqueHandle timer(::CreateWaitableTimerW(nullptr, FALSE, nullptr));
    if (!connected || !timer) return Error::wrap("accept on the pipe", lastError());
    auto c = reactor.add(connected.get(), [this] { onConnect(); });
    if (!c) return Error::wrap("accept on the pipe", c.error());
    auto t = reactor.add(timer.get(), [this] { connectNext(); });
    if (!t) {
      reactor.remove(*c);
      return Error::wrap("accept on the pipe", t.error());
    }
    reactor_ = &reactor;
    retry_ = retry;
    onAccept_ = std::move(onAccept);
    connectEvent_ = std::move(connected);
    retryTimer_ = std::move(timer);
    connectId_ = *c;
    retryId_ = *t;
    connectNext();
    return {};
  }

  // Served on the caller's task, one caller at a time, in turn.
  Expected<std::shared_ptr<Stream>> accept() override {
    std::unique_lock turn(acceptMu_);
    {
      std::lock_guard lk(m_);
      if (closing_) return fail(ErrListenerClosed);
      accepting_ = true;
    }
    auto r = acceptOne();
    {
      std::lock_guard lk(m_);
      accepting_ = false;
    }
    idle_.notify_all();
    return r;
  }

  void close() override {
    if (reactor_ != nullptr) return closeOnReactor();
    {
      std::unique_lock lk(m_);
      if (closing_) {
        // A second call, also while the first still waits: it returns once
        // the name is let go.
        idle_.wait(lk, [this] { return released_; });
        return;
      }
      closing_ = true;
    }
    ::SetEvent(abort_.get());
    std::unique_lock lk(m_);
    idle_.wait(lk, [this] { return !accepting_; });
    holder_.reset();
    released_ = true;
    idle_.notify_all();
  }

 private:
  UniqueFile newInstance() {
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd_.get(), FALSE};
    return UniqueFile(::CreateNamedPipeW(widePath_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                         PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, kDefaultTimeoutMs, &sa));
  }

  // What a finished connect gives: the connection, or its failure; none
  // when the client came and went (not worth a caller's time).
  std::optional<Expected<std::shared_ptr<Stream>>> connected(UniqueFile h, DWORD err) {
    using Result = Expected<std::shared_ptr<Stream>>;
    if ((err == ERROR_SUCCESS || err == ERROR_PIPE_CONNECTED) && clientLeft(h.get())) err = ERROR_NO_DATA;
    if (err == ERROR_SUCCESS || err == ERROR_PIPE_CONNECTED) {
      // Who connected, for admitting only the agent's own processes; 0
      // (no process) when the system would not say.
      ULONG pid = 0;
      if (!::GetNamedPipeClientProcessId(h.get(), &pid)) pid = 0;
      return Result(std::shared_ptr<Stream>(std::make_shared<Connection>(std::move(h), pid)));
    }
    if (err == ERROR_NO_DATA) return std::nullopt;
    if (err == ERROR_OPERATION_ABORTED) return Result(fail(ErrListenerClosed));
    return Result(fail(Error::system(err)));
  }

  Expected<std::shared_ptr<Stream>> acceptOne() {
    for (;;) {
      UniqueFile h = newInstance();
      if (!h) return fail(openError(path_, lastError()));
      auto done = newEvent(true);
      OVERLAPPED ov{};
      ov.hEvent = done.get();
      DWORD err = ERROR_SUCCESS;
      if (!::ConnectNamedPipe(h.get(), &ov)) err = ::GetLastError();
      if (err == ERROR_IO_PENDING) err = waitConnect(h.get(), ov);
      if (auto r = connected(std::move(h), err)) return std::move(*r);
    }
  }

  // Through the reactor: one instance at a time waits for its client, with
  // its connect's event registered; a client that is there at once is
  // taken at once, and the next instance follows.
  void connectNext() {
    for (;;) {
      UniqueFile h = newInstance();
      if (!h) return failed(openError(path_, lastError()));
      // Not left to the connect to clear: the event of the last one is
      // still set.
      ::ResetEvent(connectEvent_.get());
      connectOv_ = OVERLAPPED{};
      connectOv_.hEvent = connectEvent_.get();
      DWORD err = ERROR_SUCCESS;
      if (!::ConnectNamedPipe(h.get(), &connectOv_)) err = ::GetLastError();
      if (err == ERROR_IO_PENDING) {
        pendingPipe_ = std::move(h);
        return;
      }
      if (!settle(std::move(h), err)) return;
    }
  }

  void onConnect() {
    if (!pendingPipe_) {
      ::ResetEvent(connectEvent_.get());
      return;
    }
    DWORD n = 0;
    DWORD err = ::GetOverlappedResult(pendingPipe_.get(), &connectOv_, &n, FALSE) ? ERROR_SUCCESS : ::GetLastError();
    if (err == ERROR_IO_INCOMPLETE) return;
    ::ResetEvent(connectEvent_.get());
    if (settle(std::move(pendingPipe_), err)) connectNext();
  }

  // Hands a finished connect on; true when the next may follow at once,
  // false after a failure (the next is then tried `retry_` later).
  bool settle(UniqueFile h, DWORD err) {
    auto r = connected(std::move(h), err);
    if (!r) return true;
    if (*r) {
      onAccept_(std::move(*r));
      return true;
    }
    failed(r->error());
    return false;
  }

  void failed(const Error& e) {
    onAccept_(fail(e));
    // Negative: relative to now, in 100 ns units.
    LARGE_INTEGER due;
    due.QuadPart = -std::max<LONGLONG>(
        1, std::chrono::ceil<std::chrono::duration<LONGLONG, std::ratio<1, 10'000'000>>>(retry_).count());
    if (!::SetWaitableTimer(retryTimer_.get(), &due, 0, nullptr, nullptr, FALSE)) {
      // Nothing would bring the next accept: said, rather than left silent.
      onAccept_(fail(Error::wrap("no further accepts: the retry timer", lastError())));
    }
  }

  void closeOnReactor() {
    {
      std::lock_guard lk(m_);
      if (closing_) return;
      closing_ = true;
    }
    reactor_->remove(connectId_);
    reactor_->remove(retryId_);
    if (pendingPipe_) {
      // The connect is cancelled and waited for before its OVERLAPPED and
      // its instance go.
      ::CancelIoEx(pendingPipe_.get(), &connectOv_);
      DWORD n = 0;
      ::GetOverlappedResult(pendingPipe_.get(), &connectOv_, &n, TRUE);
      pendingPipe_.reset();
    }
    holder_.reset();
    {
      std::lock_guard lk(m_);
      released_ = true;
    }
    idle_.notify_all();
  }

  // A client that connected and has already gone again, leaving nothing to
  // read.
  static bool clientLeft(HANDLE h) {
    DWORD avail = 0;
    return !::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) && ::GetLastError() == ERROR_BROKEN_PIPE;
  }

  // Waits for the pending connect, or cancels it when the listener closes.
  DWORD waitConnect(HANDLE h, OVERLAPPED& ov) {
    HANDLE events[] = {ov.hEvent, abort_.get()};
    if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
    DWORD n = 0;
    return ::GetOverlappedResult(h, &ov, &n, TRUE) ? ERROR_SUCCESS : ::GetLastError();
  }

  std::string path_;
  std::wstring widePath_;
  UniqueLocal sd_;
  UniqueFile holder_;  // let go by close, once no accept runs
  UniqueHandle abort_;
  std::mutex acceptMu_;  // one accept at a time
  std::mutex m_;
  std::condition_variable idle_;
  bool accepting_ = false;
  bool closing_ = false;
  bool released_ = false;
  // Accepting through a reactor: touched only on its task.
  Reactor* reactor_ = nullptr;
  Duration retry_{};
  OnAccept onAccept_;
  UniqueHandle connectEvent_, retryTimer_;
  std::uint64_t connectId_ = 0, retryId_ = 0;
  UniqueFile pendingPipe_;
  OVERLAPPED connectOv_{};
};

// The instance that holds the name while no accept waits. Created with
// FILE_CREATE, so on Windows it cannot join a pipe that already exists;
// Wine does not enforce that, so the instance count is checked as well. A
// fresh instance would take the first client that comes, even with no
// read or write access of its own, and that client would wait forever: so
// we connect to it once ourselves and leave, after which it stays busy and
// every client waits for an accept's instance instead.
Expected<UniqueFile> createHolder(const std::string& path, const std::wstring& widePath, void* sd) {
  std::wstring nt = L"\\??\\pipe\\" + widePath.substr(std::wstring_view(L"\\\\.\\pipe\\").size());
  UNICODE_STRING name{static_cast<USHORT>(nt.size() * sizeof(wchar_t)),
                      static_cast<USHORT>(nt.size() * sizeof(wchar_t)), nt.data()};
  OBJECT_ATTRIBUTES oa{};
  oa.Length = sizeof(oa);
  oa.ObjectName = &name;
  oa.Attributes = OBJ_CASE_INSENSITIVE;
  oa.SecurityDescriptor = sd;
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER timeout;
  timeout.QuadPart = -static_cast<LONGLONG>(kDefaultTimeoutMs) * 10000;
  HANDLE raw = nullptr;
  NTSTATUS st = ::NtCreateNamedPipeFile(&raw, SYNCHRONIZE | FILE_READ_ATTRIBUTES, &oa, &io,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, kFileCreate, 0, kRejectRemoteClients, 0,
                                        0, ULONG_MAX, kBufferSize, kBufferSize, &timeout);
  if (st < 0) return fail(openError(path, Error::system(::RtlNtStatusToDosError(st))));
  UniqueFile holder(raw);
  DWORD instances = 0;
  if (!::GetNamedPipeHandleStateW(holder.get(), nullptr, &instances, nullptr, nullptr, nullptr, 0)) {
    return fail(openError(path, lastError()));
  }
  if (instances != 1) return fail(openError(path, Error::system(ERROR_ACCESS_DENIED)));
  UniqueFile self(::CreateFileW(widePath.c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!self) return fail(openError(path, lastError()));
  return holder;
}

}  // namespace

Expected<Listening> Listen() { return ListenAt(newPipePath()); }

Expected<Listening> ListenAt(const std::string& path) {
  // The user alone may open it; a user whose SID cannot be read gets no
  // pipe at all.
  auto sid = platform::currentUserSID();
  if (!sid) return fail(sid.error());
  auto create = [&]() -> Expected<Listening> {
    auto sd = platform::ownerOnlySecurity(*sid);
    if (!sd) return fail(sd.error());
    std::wstring widePath = toWide(path).value();  // made of ASCII only
    auto holder = createHolder(path, widePath, sd->get());
    if (!holder) return fail(holder.error());
    return Listening{std::make_unique<PipeListener>(path, widePath, std::move(*sd), std::move(*holder)), path};
  };
  auto l = create();
  if (!l) return fail(Error::wrap("create pipe", l.error()));
  return l;
}

Expected<std::shared_ptr<Stream>> Dial(const std::string& path, const Context& ctx) {
  auto wide = toWide(path);
  if (!wide) return fail(openError(path, wide.error()));
  for (;;) {
    UniqueFile h(::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (h) return std::shared_ptr<Stream>(std::make_shared<Connection>(std::move(h)));
    DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY) return fail(openError(path, Error::system(err)));
    if (auto e = ctx.err()) return fail(e);
    // Waits for a free instance in slices, so that ctx is looked at again.
    DWORD slice = 250;
    if (auto d = ctx.deadline()) slice = std::clamp<DWORD>(msUntil(*d), 1, slice);
    ::WaitNamedPipeW(wide->c_str(), slice);
  }
}

}  // namespace tessary::pipe
