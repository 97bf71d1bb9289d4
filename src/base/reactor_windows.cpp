#include <windows.h>

#include "base/reactor.h"
#include "base/waker.h"

namespace tessary {
namespace {

// An auto-reset event: one wait takes the wake-up, and the reactor can wait
// on it beside its handles.
class EventWaker final : public Waker {
 public:
  explicit EventWaker(HANDLE ev) : ev_(ev) {}
  ~EventWaker() override { ::CloseHandle(ev_); }
  EventWaker(const EventWaker&) = delete;
  EventWaker& operator=(const EventWaker&) = delete;

  void notify() override { ::SetEvent(ev_); }
  void wait(std::optional<TimePoint> until) override {
    ::WaitForSingleObject(ev_, until ? msUntil(*until) : INFINITE);
  }
  HANDLE handle() const { return ev_; }

 private:
  HANDLE ev_;
};

}  // namespace

Expected<std::unique_ptr<Reactor>> Reactor::make(ReactorOptions options) {
  HANDLE ev = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (ev == nullptr) return fail(Error::wrap("create the wake-up event", Error::system(::GetLastError())));
  return std::unique_ptr<Reactor>(new Reactor(std::make_shared<EventWaker>(ev), options.windowMessages));
}

Reactor::~Reactor() = default;

void Reactor::waitRound(std::optional<TimePoint> until, bool messages) {
  const std::uint64_t round = ++rounds_;
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  std::uint64_t ids[MAXIMUM_WAIT_OBJECTS];
  DWORD n = 0;
  handles[n++] = static_cast<EventWaker&>(*waker_).handle();
  for (const Entry& e : entries_) {
    ids[n] = e.id;
    handles[n++] = e.handle;
  }
  const DWORD ms = until ? msUntil(*until) : INFINITE;
  // MWMO_INPUTAVAILABLE: messages already seen but left in the queue (by a
  // round that did not dispatch them) end the wait too.
  DWORD w = messages ? ::MsgWaitForMultipleObjectsEx(n, handles, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE)
                     : ::WaitForMultipleObjects(n, handles, FALSE, ms);
  if (!runPosted(round)) return;
  DWORD first = 0;
  if (w >= WAIT_OBJECT_0 + 1 && w < WAIT_OBJECT_0 + n) {
    first = w - WAIT_OBJECT_0;
  } else if (w >= WAIT_ABANDONED_0 + 1 && w < WAIT_ABANDONED_0 + n) {
    first = w - WAIT_ABANDONED_0;
  } else {
    return;  // woken, a message, timed out, or failed: nothing of ours to serve
  }
  // The wait names only the first signalled handle; the later ones are
  // looked at too, so that a handle that stays signalled cannot keep those
  // after it waiting. A look takes what an auto-reset handle holds, and its
  // callback is then called just as for the first.
  call(ids[first]);
  for (DWORD i = first + 1; i < n; ++i) {
    if (rounds_ != round) return;
    if (!registered(ids[i])) continue;
    DWORD r = ::WaitForSingleObject(handles[i], 0);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) call(ids[i]);
  }
}

void Reactor::dispatchMessages() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    // Nobody here ends the loop by WM_QUIT; one that comes anyway (a stray
    // PostQuitMessage) must not end it.
    if (msg.message == WM_QUIT) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

}  // namespace tessary
