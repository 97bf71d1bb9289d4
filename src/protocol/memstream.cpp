#include "protocol/memstream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

namespace tessary::protocol {

struct MemStream::Shared {
  struct End {
    std::string inbox;  // bytes written by the other end, not yet read
    std::size_t readPos = 0;
    bool closed = false;
    bool writeClosed = false;
    std::optional<TimePoint> readDeadline;
    std::optional<TimePoint> writeDeadline;
    std::vector<std::optional<TimePoint>> deadlineCalls;
    std::vector<std::optional<TimePoint>> writeDeadlines;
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

// Waits on cv until ready() holds or the deadline passes; false on timeout.
template <class Pred>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, const std::optional<TimePoint>& deadline,
               Pred ready) {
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
  me.writeDeadlines.push_back(me.writeDeadline);
  auto room = [&] { return peer.unread() == 0 || peer.unread() + data.size() <= options_.capacity; };
  auto broken = [&] { return me.closed || me.writeClosed || peer.closed; };
  bool ok = waitUntil(s_->cv, lk, me.writeDeadline, [&] { return broken() || room(); });
  if (broken()) return ErrClosedPipe;
  if (!ok) return ErrTimeout;
  peer.inbox.append(data);
  lk.unlock();
  s_->cv.notify_all();
  return {};
}

void MemStream::close() {
  {
    std::lock_guard lk(s_->m);
    s_->ends[side_].closed = true;
  }
  s_->cv.notify_all();
}

void MemStream::closeWrite() {
  {
    std::lock_guard lk(s_->m);
    s_->ends[side_].writeClosed = true;
  }
  s_->cv.notify_all();
}

void MemStream::setWriteDeadline(std::optional<TimePoint> deadline) {
  {
    std::lock_guard lk(s_->m);
    auto& me = s_->ends[side_];
    me.writeDeadline = deadline;
    me.deadlineCalls.push_back(deadline);
  }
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

bool MemStream::closed() const {
  std::lock_guard lk(s_->m);
  return s_->ends[side_].closed;
}

std::pair<std::shared_ptr<MemStream>, std::shared_ptr<MemStream>> MemPipe(MemStreamOptions a, MemStreamOptions b) {
  auto shared = std::make_shared<MemStream::Shared>();
  return {std::make_shared<MemStream>(shared, 0, a), std::make_shared<MemStream>(shared, 1, b)};
}

}  // namespace tessary::protocol
