#include "logs/console.h"

#include <algorithm>

#include "base/text.h"

namespace tessary::logs {

Expected<std::size_t> Tee::write(std::string_view data) {
  auto n = primary_.write(data);
  // The console shows everything whatever happens to the file (the file
  // counts its own losses), and a process without a console must keep
  // logging to its file.
  (void)secondary_.write(data);
  if (!n) return n;
  if (*n < data.size()) return fail(ErrShortWrite);
  return n;
}

namespace {

// Where a character that the chunk's end cuts short begins; the chunk's
// size when none is cut.
std::size_t cutCharacter(std::string_view s) {
  std::size_t back = std::min<std::size_t>(s.size(), 3);
  for (std::size_t k = 1; k <= back; ++k) {
    auto b = static_cast<unsigned char>(s[s.size() - k]);
    if (b >= 0x80 && b < 0xC0) continue;  // a continuation byte: look further back
    std::size_t need = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    return need > k ? s.size() - k : s.size();
  }
  return s.size();
}

}  // namespace

std::u16string ConsoleText::feed(std::string_view chunk) {
  pending_.append(chunk);
  std::string_view text(pending_);
  std::size_t cut = cutCharacter(text);
  std::u16string out;
  appendUtf16(text.substr(0, cut), out);
  pending_.erase(0, cut);
  return out;
}

bool joinParentConsole(ConsoleCalls& calls) {
  using Stream = ConsoleCalls::Stream;
  // What the parent set, before attaching: some systems point every
  // standard handle at the console when a process attaches, others none.
  const Stream streams[] = {Stream::output, Stream::error};
  ConsoleCalls::Handle given[] = {calls.usable(Stream::output), calls.usable(Stream::error)};
  if (calls.attachToParent() == ConsoleCalls::Attach::noConsole) return false;
  // One handle on the screen serves both streams. It stays open for the
  // life of the process, as the standard handles it replaces would have.
  ConsoleCalls::Handle screen = nullptr;
  for (std::size_t i = 0; i < 2; ++i) {
    if (given[i]) {
      calls.setStandard(streams[i], given[i]);
      continue;
    }
    if (!screen) screen = calls.openConsoleOutput();
    if (screen) calls.setStandard(streams[i], screen);
  }
  return true;
}

}  // namespace tessary::logs
