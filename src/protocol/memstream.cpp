/*
 * Two ends share one state block: a write appends to the peer's inbox, and a read consumes the
 * end's own, all under one mutex. Blocking calls sleep on the one condition variable and test
 * their condition again when woken. An end that reads through a reactor goes another way: readOn
 * registers it, readMore asks for one piece, and kick posts a task that runs deliver. Once an end
 * of stream or a failure is delivered, or endReadOn is called, that end cannot be registered
 * again.
 */
#include "protocol/memstream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "base/reactor.h"

namespace tessary::protocol {

struct MemStream::Shared {
  struct End {
    std::string inbox;  // bytes written by the other end, not yet read
    // Bytes before this are consumed but stay in inbox until all is read, so a read never shifts
    // the rest.
    std::size_t readPos = 0;
    bool closed = false;
    bool writeClosed = false;
    std::optional<TimePoint> readDeadline;
    std::optional<TimePoint> writeDeadline;
    std::vector<std::optional<TimePoint>> deadlineCalls;
    std::vector<std::optional<TimePoint>> writeDeadlines;
    // Reading through a reactor: a read asked for, a delivery posted for
    // it, the last outcome given.
    Reactor* reactor = nullptr;
    std::shared_ptr<OnRead> onRead;
    std::size_t maxRead = 0;
    bool wanted = false;
    // Keeps at most one delivery task in flight for an end.
    bool posted = false;
    bool finished = false;
    std::size_t unread() const { return inbox.size() - readPos; }
  };
  std::mutex m;
  std::condition_variable cv;
  End ends[2];
};

MemStream::MemStream(std::shared_ptr<Shared> shared, int side, MemStreamOptions options)
    : s_(std::move(shared)), side_(side), options_(options) {}

MemStream::~MemStream() { close(); }

namespace {

void deliver(const std::shared_ptr<MemStream::Shared>& s, int side);

// Under the lock: posts the delivery of end `side` when a read it asked
// for can end, or its close must be told. Posted under the lock, so that
// endReadOn (and the reactor's end after it) cannot come between.
void kick(const std::shared_ptr<MemStream::Shared>& s, int side) {
  auto& e = s->ends[side];
  if (e.reactor == nullptr || e.posted || e.finished) return;
  const auto& peer = s->ends[1 - side];
  // This end's own close is told even when no read was asked for; everything else waits for
  // readMore.
  bool ready = e.closed || (e.wanted && (e.unread() > 0 || peer.closed || peer.writeClosed));
  if (!ready) return;
  e.posted = true;
  // The task holds the shared state, so it may run after both streams are gone.
  e.reactor->post([s, side] { deliver(s, side); });
}

void deliver(const std::shared_ptr<MemStream::Shared>& s, int side) {
  std::unique_lock lk(s->m);
  auto& e = s->ends[side];
  const auto& peer = s->ends[1 - side];
  e.posted = false;
  if (e.finished) return;
  // This copy keeps the callback alive through the call, even if endReadOn drops the stored one
  // meanwhile.
  std::shared_ptr<Stream::OnRead> onRead = e.onRead;
  std::string bytes;
  Expected<std::string_view> out = std::string_view();
  if (e.closed) {
    out = fail(ErrClosedPipe);
  } else if (e.unread() > 0) {
    // With 100000 bytes unread and no smaller maxRead, this piece is 65536 bytes and the other
    // 34464 wait for the next readMore.
    std::size_t n = std::min({e.unread(), e.maxRead, std::size_t{64 * 1024}});
    bytes.assign(e.inbox, e.readPos, n);
    e.readPos += n;
    if (e.readPos == e.inbox.size()) {
      e.inbox.clear();
      e.readPos = 0;
    }
    out = std::string_view(bytes);
  } else if (!(peer.closed || peer.writeClosed)) {
    return;  // asked again meanwhile and already taken
  }
  if (!out || out->empty()) {
    e.finished = true;
    e.onRead.reset();
    e.reactor = nullptr;
  }
  // Cleared before the callback runs, so a readMore made inside it counts for the next piece.
  e.wanted = false;
  lk.unlock();
  s->cv.notify_all();  // writers may be waiting for room
  if (onRead && *onRead) (*onRead)(out);
}

// Waits on cv until ready() holds or the deadline passes; false on timeout.
template <class Pred>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, const std::optional<TimePoint>& deadline,
               Pred ready) {
  // The deadline is a reference into the shared state, so a waiter woken by a setter goes on with
  // the new value. Readiness is tested before the clock, so a passed deadline does not fail a call
  // that can proceed.
  while (!ready()) {
    if (!deadline) {
      cv.wait(lk);
    } else if (cv.wait_until(lk, *deadline) == std::cv_status::timeout && !ready()) {
      return false;
    }
  }
  return true;
}

}  // namespace

Expected<std::size_t> MemStream::read(std::span<char> buf) {
  std::unique_lock lk(s_->m);
  auto& me = s_->ends[side_];
  auto& peer = s_->ends[1 - side_];
  auto peerDone = [&] { return peer.closed || peer.writeClosed; };
  bool ok = waitUntil(s_->cv, lk, me.readDeadline, [&] { return me.closed || me.unread() > 0 || peerDone(); });
  // This end's own close wins over unread bytes, whereas after a peer's close the remaining bytes
  // are still read first.
  if (me.closed) return fail(ErrClosedPipe);
  if (!ok) return fail(ErrTimeout);
  if (me.unread() == 0) return 0;  // the peer closed: end of stream
  std::size_t n = std::min({buf.size(), me.unread(), options_.maxRead});
  std::memcpy(buf.data(), me.inbox.data() + me.readPos, n);
  me.readPos += n;
  if (me.readPos == me.inbox.size()) {
    me.inbox.clear();
    me.readPos = 0;
  }
  lk.unlock();
  s_->cv.notify_all();  // writers may be waiting for room
  return n;
}

tessary::Error MemStream::write(std::string_view data) {
  std::unique_lock lk(s_->m);
  auto& me = s_->ends[side_];
  auto& peer = s_->ends[1 - side_];
  // Recorded before any wait, so writes that then fail are listed too.
  me.writeDeadlines.push_back(me.writeDeadline);
  // With a capacity of 10 and 6 bytes unread, 4 more fit but 5 wait. An empty inbox takes any
  // size, or a write larger than the capacity would wait forever.
  auto room = [&] { return peer.unread() == 0 || peer.unread() + data.size() <= options_.capacity; };
  auto broken = [&] { return me.closed || me.writeClosed || peer.closed; };
  bool ok = waitUntil(s_->cv, lk, me.writeDeadline, [&] { return broken() || room(); });
  if (broken()) return ErrClosedPipe;
  if (!ok) return ErrTimeout;
  peer.inbox.append(data);
  kick(s_, 1 - side_);
  lk.unlock();
  s_->cv.notify_all();
  return {};
}

void MemStream::close() {
  {
    std::lock_guard lk(s_->m);
    s_->ends[side_].closed = true;
    kick(s_, side_);
    kick(s_, 1 - side_);
  }
  s_->cv.notify_all();
}

void MemStream::closeWrite() {
  {
    std::lock_guard lk(s_->m);
    s_->ends[side_].writeClosed = true;
    kick(s_, 1 - side_);
  }
  s_->cv.notify_all();
}

tessary::Error MemStream::readOn(Reactor& reactor, OnRead onRead) {
  std::lock_guard lk(s_->m);
  auto& e = s_->ends[side_];
  if (e.reactor != nullptr || e.finished) return tessary::Error::make("already reading through a reactor");
  e.reactor = &reactor;
  e.onRead = std::make_shared<OnRead>(std::move(onRead));
  e.maxRead = options_.maxRead;
  kick(s_, side_);
  return {};
}

void MemStream::readMore() {
  std::lock_guard lk(s_->m);
  s_->ends[side_].wanted = true;
  kick(s_, side_);
}

void MemStream::endReadOn() {
  std::shared_ptr<OnRead> gone;
  std::lock_guard lk(s_->m);
  auto& e = s_->ends[side_];
  // A task already posted sees this and skips the callback; one already past that check may still
  // call it.
  e.finished = true;
  e.reactor = nullptr;
  gone = std::move(e.onRead);
  // `gone` goes after the lock: it is declared before the guard.
}

void MemStream::setWriteDeadline(std::optional<TimePoint> deadline) {
  {
    std::lock_guard lk(s_->m);
    auto& me = s_->ends[side_];
    me.writeDeadline = deadline;
    me.deadlineCalls.push_back(deadline);
  }
  // Wakes a write waiting for room, so moving the deadline to now ends it with ErrTimeout.
  s_->cv.notify_all();
}

void MemStream::setReadDeadline(std::optional<TimePoint> deadline) {
  {
    std::lock_guard lk(s_->m);
    s_->ends[side_].readDeadline = deadline;
  }
  s_->cv.notify_all();
}

std::vector<std::optional<TimePoint>> MemStream::deadlineCalls() const {
  std::lock_guard lk(s_->m);
  return s_->ends[side_].deadlineCalls;
}

std::vector<std::optional<TimePoint>> MemStream::writeDeadlines() const {
  std::lock_guard lk(s_->m);
  return s_->ends[side_].writeDeadlines;
}

std::optional<TimePoint> MemStream::writeDeadline() const {
  std::lock_guard lk(s_->m);
  return s_->ends[side_].writeDeadline;
}

// Tells of this end's own close only, not the peer's.
bool MemStream::closed() const {
  std::lock_guard lk(s_->m);
  return s_->ends[side_].closed;
}

std::pair<std::shared_ptr<MemStream>, std::shared_ptr<MemStream>> MemPipe(MemStreamOptions a, MemStreamOptions b) {
  auto shared = std::make_shared<MemStream::Shared>();
  return {std::make_shared<MemStream>(shared, 0, a), std::make_shared<MemStream>(shared, 1, b)};
}

}  // namespace tessary::protocol
