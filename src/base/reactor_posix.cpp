#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <system_error>

#include "base/reactor.h"
#include "base/waker.h"

namespace tessary {
namespace {

// A pipe to itself: a byte written wakes the poll; the reactor drains it.
class PipeWaker final : public Waker {
 public:
  PipeWaker(int r, int w) : r_(r), w_(w) {}
  ~PipeWaker() override {
    ::close(r_);
    ::close(w_);
  }
  PipeWaker(const PipeWaker&) = delete;
  PipeWaker& operator=(const PipeWaker&) = delete;

  // A full pipe already holds a wake-up: nothing is lost by not writing.
  void notify() override {
    char b = 1;
    while (::write(w_, &b, 1) < 0 && errno == EINTR) {
    }
  }
  void wait(std::optional<TimePoint> until) override {
    pollfd p{r_, POLLIN, 0};
    ::poll(&p, 1, until ? timeout(*until) : -1);
    drain();
  }
  void drain() {
    char buf[64];
    while (::read(r_, buf, sizeof buf) > 0) {
    }
  }
  int fd() const { return r_; }

  static int timeout(TimePoint until) { return static_cast<int>(std::min<std::uint32_t>(msUntil(until), INT_MAX)); }

 private:
  int r_, w_;
};

}  // namespace

Expected<std::unique_ptr<Reactor>> Reactor::make(ReactorOptions options) {
  if (options.windowMessages) return fail(Error::make("window messages are a Windows thread's"));
  int fds[2];
  if (::pipe(fds) != 0) return fail(Error::make("create the wake-up pipe: " + std::generic_category().message(errno)));
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return std::unique_ptr<Reactor>(new Reactor(std::make_shared<PipeWaker>(fds[0], fds[1]), false));
}

Reactor::~Reactor() = default;

void Reactor::waitRound(std::optional<TimePoint> until, bool) {
  const std::uint64_t round = ++rounds_;
  auto& waker = static_cast<PipeWaker&>(*waker_);
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> ids;
  fds.reserve(entries_.size() + 1);
  fds.push_back({waker.fd(), POLLIN, 0});
  for (const Entry& e : entries_) {
    fds.push_back({e.handle, POLLIN, 0});
    ids.push_back(e.id);
  }
  int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), until ? PipeWaker::timeout(*until) : -1);
  if (fds[0].revents != 0) waker.drain();
  if (!runPosted(round) || n <= 0) return;
  for (std::size_t i = 1; i < fds.size(); ++i) {
    if (rounds_ != round) return;
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) call(ids[i - 1]);
  }
}

void Reactor::dispatchMessages() {}

}  // namespace tessary
