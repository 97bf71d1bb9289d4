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

Expected<std::unique_ptr<Reactor>> Reactor::make() {
  HANDLE ev = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (ev == nullptr) return fail(Error::wrap("create the wake-up event", Error::system(::GetLastError())));
  return std::unique_ptr<Reactor>(new Reactor(std::make_shared<EventWaker>(ev)));
}

Reactor::~Reactor() = default;

void Reactor::waitRound(std::optional<TimePoint> until) {
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  std::uint64_t ids[MAXIMUM_WAIT_OBJECTS];
  DWORD n = 0;
  handles[n++] = static_cast<EventWaker&>(*waker_).handle();
  for (const Entry& e : entries_) {
    ids[n] = e.id;
    handles[n++] = e.handle;
  }
  DWORD w = ::WaitForMultipleObjects(n, handles, FALSE, until ? msUntil(*until) : INFINITE);
  runPosted();
  DWORD first = 0;
  if (w >= WAIT_OBJECT_0 + 1 && w < WAIT_OBJECT_0 + n) {
    first = w - WAIT_OBJECT_0;
  } else if (w >= WAIT_ABANDONED_0 + 1 && w < WAIT_ABANDONED_0 + n) {
    first = w - WAIT_ABANDONED_0;
  } else {
    return;  // woken, timed out, or failed: nothing of ours to serve
  }
  // The wait names only the first signalled handle; the later ones are
  // looked at too, so that a handle that stays signalled cannot keep those
  // after it waiting. A look takes what an auto-reset handle holds, and its
  // callback is then called just as for the first.
  call(ids[first]);
  for (DWORD i = first + 1; i < n; ++i) {
    if (!registered(ids[i])) continue;
    DWORD r = ::WaitForSingleObject(handles[i], 0);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) call(ids[i]);
  }
}

}  // namespace tessary
