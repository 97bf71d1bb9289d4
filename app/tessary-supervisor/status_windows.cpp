#include "status_windows.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <thread>

#include "base/random.h"
#include "base/text.h"
#include "platform/handle_windows.h"
#include "platform/peer_windows.h"
#include "platform/security.h"
#include "platform/security_windows.h"

namespace tessary::app {

namespace {

using namespace std::chrono_literals;

// WM_COPYDATA's dwData of a request: "TSQ2". A stop window of an older
// supervisor ignores it and answers FALSE; the older request ("TSQ1"),
// answered by sending back to a window the asker named, is no longer
// answered.
constexpr ULONG_PTR kStatusRequest = 0x54535132;
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kSectionIdSize = 16;
using Nonce = std::array<std::uint8_t, kNonceSize>;
using SectionId = std::array<std::uint8_t, kSectionIdSize>;

// The asker's section: "Local\TessarySupervisorStatus-" and 32 hexadecimal
// digits. It holds the nonce, the line's length (4 bytes, little-endian)
// and the line.
constexpr std::string_view kSectionPrefix = "Local\\TessarySupervisorStatus-";
constexpr std::size_t kSectionSize = 64 * 1024;
constexpr std::size_t kHeaderSize = kNonceSize + 4;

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

Expected<std::wstring> sectionName(std::span<const std::uint8_t> id) {
  return toWide(std::string(kSectionPrefix) + hexLower(id));
}

// A mapped view, unmapped on every way out.
class View {
 public:
  View(HANDLE section, DWORD access, std::size_t size) : p_(::MapViewOfFile(section, access, 0, 0, size)) {}
  ~View() {
    if (p_) ::UnmapViewOfFile(p_);
  }
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  std::uint8_t* data() const { return static_cast<std::uint8_t*>(p_); }

 private:
  void* p_;
};

}  // namespace

LRESULT AnswerStatusRequest(HWND, WPARAM, LPARAM lp, const std::function<Expected<std::string>()>& status) {
  const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
  if (!cds || cds->dwData != kStatusRequest || cds->cbData != kNonceSize + kSectionIdSize || !cds->lpData ||
      !status) {
    return FALSE;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(cds->lpData);
  auto name = sectionName(std::span(bytes + kNonceSize, kSectionIdSize));
  if (!name) return FALSE;
  platform::UniqueHandle section(::OpenFileMappingW(FILE_MAP_WRITE | READ_CONTROL, FALSE, name->c_str()));
  if (!section) return FALSE;
  // The answer goes only to this user, whoever sent the request.
  auto me = platform::currentUserSID();
  if (!me || me->empty() || platform::objectOwnerSID(section.get()) != *me) return FALSE;
  auto line = status();
  if (!line || line->size() > kSectionSize - kHeaderSize) return FALSE;
  View view(section.get(), FILE_MAP_WRITE, kHeaderSize + line->size());
  if (!view.data()) return FALSE;
  // Plain memory only: a view of a file has the file's name, and writing
  // it could wait on whatever holds the file.
  wchar_t file[MAX_PATH];
  if (::GetMappedFileNameW(::GetCurrentProcess(), view.data(), file, MAX_PATH) != 0) return FALSE;
  std::uint8_t* out = view.data();
  std::memcpy(out, bytes, kNonceSize);
  const auto n = static_cast<std::uint32_t>(line->size());
  for (int i = 0; i < 4; ++i) out[kNonceSize + i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::memcpy(out + kHeaderSize, line->data(), line->size());
  return TRUE;
}

StatusQueryResult QueryStatus(const StatusQueryOptions& o) {
  const TimePoint deadline = Clock::now() + o.budget;
  auto noAnswer = [](const std::string& why, std::optional<DWORD> pid = std::nullopt) {
    std::optional<std::int64_t> known;
    if (pid) known = *pid;
    return StatusQueryResult{withoutAnswer(kNotAnswering, why, known), {}};
  };
  // Nobody to ask: a supervisor of ours, or a guard that is someone else's.
  auto noSupervisor = [&]() -> std::optional<StatusQueryResult> {
    switch (platform::WhoHoldsSingleInstance(o.guardName)) {
      case platform::GuardHolder::none:
        return StatusQueryResult{withoutAnswer(kNoSupervisor), {}};
      case platform::GuardHolder::someoneElse:
        return StatusQueryResult{withoutAnswer(kNoSupervisor, platform::ErrGuardTaken.text()), {}};
      case platform::GuardHolder::ours:
        break;
    }
    return std::nullopt;
  };

  Nonce nonce{};
  SectionId id{};
  randomBytes(nonce);
  randomBytes(id);
  // The section the answer is written into: this user's alone.
  platform::UniqueHandle section;
  auto made = [&]() -> Error {
    auto me = platform::currentUserSID();
    if (!me) return me.error();
    auto sd = platform::securityFromSddl(platform::ownedOwnerOnlyDescriptor(*me));
    if (!sd) return sd.error();
    auto name = sectionName(id);
    if (!name) return name.error();
    SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
    section.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, kSectionSize, name->c_str()));
    DWORD err = ::GetLastError();
    if (!section) return failedCall(err);
    // Someone made it first: what it holds is not ours to believe.
    if (err == ERROR_ALREADY_EXISTS) return Error::system(err);
    return {};
  }();
  if (made) {
    if (auto none = noSupervisor()) return *none;
    return noAnswer("status section: " + made.text(), guardHolder(o.imageName));
  }
  View view(section.get(), FILE_MAP_READ, kSectionSize);
  if (!view.data()) {
    Error e = failedCall(::GetLastError());
    if (auto none = noSupervisor()) return *none;
    return noAnswer("status section: " + e.text(), guardHolder(o.imageName));
  }

  std::string passedOver;
  for (;;) {
    // Every window of the class is a candidate; only one whose process
    // runs this program, at an integrity level not below ours, is asked.
    std::optional<platform::PeerWindow> believed;
    for (const platform::PeerWindow& w : platform::findPeerWindows(o.windowClass)) {
      std::string why = platform::checkProgram(w.pid, {.image = o.image, .alsoNamed = o.alsoNamed});
      if (why.empty()) {
        believed = w;
        break;
      }
      passedOver = "; passed over the window of pid " + std::to_string(w.pid) + ", which " + why;
    }
    if (!believed) {
      if (auto none = noSupervisor()) return *none;
      if (Clock::now() >= deadline) {
        return noAnswer("a supervisor holds the single-instance guard but has no window to ask after " +
                            formatDuration(o.budget) + passedOver,
                        guardHolder(o.imageName));
      }
      std::this_thread::sleep_for(kLookAgain);
      continue;
    }
    const platform::PeerWindow w = *believed;
    std::array<std::uint8_t, kNonceSize + kSectionIdSize> request{};
    std::copy(nonce.begin(), nonce.end(), request.begin());
    std::copy(id.begin(), id.end(), request.begin() + kNonceSize);
    COPYDATASTRUCT cds{kStatusRequest, static_cast<DWORD>(request.size()), request.data()};
    DWORD_PTR answered = FALSE;
    UINT waitMs = std::max<UINT>(1, msUntil(deadline));
    SetLastError(0);
    LRESULT sent = ::SendMessageTimeoutW(w.hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds),
                                         SMTO_BLOCK | SMTO_ABORTIFHUNG | SMTO_ERRORONEXIT, waitMs, &answered);
    DWORD err = ::GetLastError();
    const std::uint8_t* in = view.data();
    const bool hasNonce = std::memcmp(in, nonce.data(), kNonceSize) == 0;
    if (!sent || !answered || !hasNonce) {
      if (!sent && !::IsWindow(w.hwnd) && Clock::now() < deadline) continue;  // it ended in between
      if (!sent && (err == ERROR_TIMEOUT || err == 0)) {
        return noAnswer(pidText(w.pid) + " did not answer within " + formatDuration(o.budget), w.pid);
      }
      if (!sent) return noAnswer("cannot ask " + pidText(w.pid) + ": " + failedCall(err).text(), w.pid);
      return noAnswer(pidText(w.pid) + " gave no answer (a version without -status?)", w.pid);
    }
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(in[kNonceSize + i]) << (8 * i);
    if (n > kSectionSize - kHeaderSize) {
      return noAnswer(pidText(w.pid) + " gave an answer longer than its room", w.pid);
    }
    std::string text(reinterpret_cast<const char*>(in + kHeaderSize), n);
    auto health = decodeHealth(text);
    if (!health) return noAnswer(pidText(w.pid) + ": " + health.error().text(), w.pid);
    if (*health->supervisorPid != static_cast<std::int64_t>(w.pid)) {
      return noAnswer(pidText(w.pid) + " answered for pid " + std::to_string(*health->supervisorPid), w.pid);
    }
    // What is printed is our own encoding of what was understood, never
    // the text as it came.
    auto line = encodeHealth(*health);
    if (!line) return noAnswer(pidText(w.pid) + ": " + line.error().text(), w.pid);
    return {std::move(*health), std::move(*line)};
  }
}

}  // namespace tessary::app
