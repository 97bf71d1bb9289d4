#include "status_windows.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include "base/random.h"
#include "base/text.h"
#include "platform/peer_windows.h"
#include "platform/window_windows.h"

namespace tessary::app {

namespace {

using namespace std::chrono_literals;

// WM_COPYDATA's dwData for the two messages: "TSQ1" and "TSA1". A stop
// window of an older supervisor ignores both and answers FALSE.
constexpr ULONG_PTR kStatusRequest = 0x54535131;
constexpr ULONG_PTR kStatusAnswer = 0x54534131;
constexpr std::size_t kNonceSize = 16;
using Nonce = std::array<std::uint8_t, kNonceSize>;

// How long the supervisor's answer may take to be taken in.
constexpr UINT kAnswerTimeoutMs = 1000;
// Windows come and go without anything another process can wait on, so a
// window still to come is looked for again this often.
constexpr Duration kLookAgain = 100ms;

std::string pidText(DWORD pid) { return "the supervisor (pid " + std::to_string(pid) + ")"; }

// The one process of the program's name in this session, which holds the
// guard; none when there is not exactly one.
std::optional<DWORD> guardHolder(const wchar_t* imageName) {
  auto found = platform::findPeerProcesses(imageName);
  if (!found || found->size() != 1) return std::nullopt;
  return found->front();
}

// The asking side's message-only window: it takes the one answer that
// carries its nonce.
class AnswerWindow final : platform::WindowHandler {
 public:
  explicit AnswerWindow(const Nonce& nonce) : nonce_(nonce) {}

  Error open() {
    auto w = platform::CreateMessageWindow(L"TessarySupervisorStatusAnswer", this);
    if (!w) return Error::wrap("status window", w.error());
    window_ = std::move(*w);
    // Asked from an elevated shell, the answer of a supervisor that runs
    // with less comes from below; the nonce decides whether it is taken.
    ChangeWindowMessageFilterEx(window_.get(), WM_COPYDATA, MSGFLT_ALLOW, nullptr);
    return {};
  }
  HWND hwnd() const { return window_.get(); }
  const std::optional<std::string>& answer() const { return answer_; }

 private:
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) override {
    if (msg != WM_COPYDATA) return DefWindowProcW(hwnd, msg, wp, lp);
    const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
    if (!cds || cds->dwData != kStatusAnswer || cds->cbData < kNonceSize || !cds->lpData) return FALSE;
    const auto* bytes = static_cast<const char*>(cds->lpData);
    if (std::memcmp(bytes, nonce_.data(), kNonceSize) != 0) return FALSE;
    answer_.emplace(bytes + kNonceSize, cds->cbData - kNonceSize);
    return TRUE;
  }

  Nonce nonce_;
  std::optional<std::string> answer_;
  platform::UniqueWindow window_;
};

}  // namespace

LRESULT AnswerStatusRequest(HWND self, WPARAM wp, LPARAM lp, const std::function<Expected<std::string>()>& status) {
  const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
  if (!cds || cds->dwData != kStatusRequest || cds->cbData != kNonceSize || !cds->lpData || !status) return FALSE;
  // The answer goes only to a window of our own user and session, whoever
  // sent the request.
  HWND asker = reinterpret_cast<HWND>(wp);
  DWORD pid = 0;
  if (::GetWindowThreadProcessId(asker, &pid) == 0 || !platform::isOwnPeer(pid)) return FALSE;
  auto line = status();
  if (!line) return FALSE;
  std::string data(static_cast<const char*>(cds->lpData), kNonceSize);
  data += *line;
  COPYDATASTRUCT answer{kStatusAnswer, static_cast<DWORD>(data.size()), data.data()};
  DWORD_PTR taken = FALSE;
  // The asker waits in its own send, where sent messages are taken in.
  if (!::SendMessageTimeoutW(asker, WM_COPYDATA, reinterpret_cast<WPARAM>(self), reinterpret_cast<LPARAM>(&answer),
                             SMTO_BLOCK | SMTO_ABORTIFHUNG, kAnswerTimeoutMs, &taken)) {
    return FALSE;
  }
  return taken ? TRUE : FALSE;
}

StatusQueryResult QueryStatus(const StatusQueryOptions& o) {
  const TimePoint deadline = Clock::now() + o.budget;
  auto noAnswer = [](const std::string& why, std::optional<DWORD> pid = std::nullopt) {
    std::optional<std::int64_t> known;
    if (pid) known = *pid;
    return StatusQueryResult{withoutAnswer(kNotAnswering, why, known), {}};
  };

  Nonce nonce{};
  randomBytes(nonce);
  AnswerWindow mine(nonce);
  if (Error e = mine.open()) {
    // Without a window nothing can be asked; whether one runs is still known.
    if (!platform::SingleInstanceHeld(o.guardName)) return {withoutAnswer(kNoSupervisor), {}};
    return noAnswer(e.text(), guardHolder(o.imageName));
  }

  for (;;) {
    auto windows = platform::findPeerWindows(o.windowClass);
    if (windows.empty()) {
      if (!platform::SingleInstanceHeld(o.guardName)) return {withoutAnswer(kNoSupervisor), {}};
      if (Clock::now() >= deadline) {
        return noAnswer("a supervisor holds the single-instance guard but has no window to ask after " +
                            formatDuration(o.budget),
                        guardHolder(o.imageName));
      }
      std::this_thread::sleep_for(kLookAgain);
      continue;
    }
    const platform::PeerWindow w = windows.front();
    COPYDATASTRUCT request{kStatusRequest, static_cast<DWORD>(nonce.size()), nonce.data()};
    DWORD_PTR answered = FALSE;
    // SMTO_NORMAL: the answer is a message sent to our window while this
    // thread waits here.
    UINT waitMs = std::max<UINT>(1, msUntil(deadline));
    SetLastError(0);
    LRESULT sent = ::SendMessageTimeoutW(w.hwnd, WM_COPYDATA, reinterpret_cast<WPARAM>(mine.hwnd()),
                                         reinterpret_cast<LPARAM>(&request),
                                         SMTO_NORMAL | SMTO_ABORTIFHUNG | SMTO_ERRORONEXIT, waitMs, &answered);
    DWORD err = ::GetLastError();
    if (!mine.answer()) {
      if (!sent && !::IsWindow(w.hwnd) && Clock::now() < deadline) continue;  // it ended in between
      if (!sent && (err == ERROR_TIMEOUT || err == 0)) {
        return noAnswer(pidText(w.pid) + " did not answer within " + formatDuration(o.budget), w.pid);
      }
      if (!sent) return noAnswer("cannot ask " + pidText(w.pid) + ": " + failedCall(err).text(), w.pid);
      return noAnswer(pidText(w.pid) + " gave no answer (a version without -status?)", w.pid);
    }
    auto health = decodeHealth(*mine.answer());
    if (!health) return noAnswer(pidText(w.pid) + ": " + health.error().text(), w.pid);
    if (*health->supervisorPid != static_cast<std::int64_t>(w.pid)) {
      return noAnswer(pidText(w.pid) + " answered for pid " + std::to_string(*health->supervisorPid), w.pid);
    }
    return {std::move(*health), *mine.answer()};
  }
}

}  // namespace tessary::app
