#include "platform/environment.h"

#include <algorithm>

#include "base/text.h"

namespace tessary::platform {

std::string_view envName(std::string_view entry) {
  if (entry.size() < 2) return {};
  std::size_t eq = entry.find('=', 1);
  if (eq == std::string_view::npos) return {};
  return entry.substr(0, eq);
}

int asciiNameOrder(std::u16string_view a, std::u16string_view b) {
  // Upper, not lower case: '_' sorts after the letters, as on Windows.
  auto up = [](char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; };
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    char16_t x = up(a[i]), y = up(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::vector<std::string> windowsEnvironment(const std::vector<std::string>& env, NameOrder order) {
  struct Entry {
    std::u16string name;
    const std::string* text;
  };
  std::vector<Entry> entries;
  entries.reserve(env.size());
  for (const auto& e : env) {
    std::string_view name = envName(e);
    if (name.empty()) continue;
    // A name that cannot be converted holds a NUL; the block refuses the
    // entry later, so any key keeps it in the list until then.
    entries.push_back({toUtf16(name).value_or(std::u16string()), &e});
  }
  // Stable: among entries for one name the last one given stays last.
  std::stable_sort(entries.begin(), entries.end(),
                   [order](const Entry& a, const Entry& b) { return order(a.name, b.name) < 0; });
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    bool last = i + 1 == entries.size() || order(entries[i].name, entries[i + 1].name) != 0;
    if (last) out.push_back(*entries[i].text);
  }
  return out;
}

Expected<std::u16string> environmentBlock(const std::vector<std::string>& env) {
  std::u16string block;
  for (const auto& entry : env) {
    auto wide = toUtf16(entry);
    if (!wide) return fail(wide.error());
    block += *wide;
    block += u'\0';
  }
  if (block.empty()) block += u'\0';
  block += u'\0';
  return block;
}

std::vector<std::string> parseEnvironmentBlock(std::u16string_view block) {
  std::vector<std::string> out;
  while (!block.empty() && block.front() != u'\0') {
    std::size_t end = block.find(u'\0');
    if (end == std::u16string_view::npos) end = block.size();
    out.push_back(toUtf8(block.substr(0, end)));
    block.remove_prefix(end == block.size() ? end : end + 1);
  }
  return out;
}

}  // namespace tessary::platform
