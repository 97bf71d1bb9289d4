#include "platform/environment.h"

#include <unordered_map>

#include "base/text.h"

namespace tessary::platform {

std::string_view envName(std::string_view entry) {
  if (entry.size() < 2) return {};
  std::size_t eq = entry.find('=', 1);
  if (eq == std::string_view::npos) return {};
  return entry.substr(0, eq);
}

namespace {

std::string foldName(std::string_view name, NameCase nameCase) {
  std::string key(name);
  if (nameCase == NameCase::Insensitive) {
    for (char& c : key) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return key;
}

}  // namespace

std::vector<std::string> dedupeEnv(const std::vector<std::string>& env, NameCase nameCase) {
  std::vector<std::string> out;
  std::unordered_map<std::string, std::size_t> where;
  for (const auto& entry : env) {
    std::string_view name = envName(entry);
    if (name.empty()) continue;
    auto [it, inserted] = where.try_emplace(foldName(name, nameCase), out.size());
    if (inserted) {
      out.push_back(entry);
    } else {
      out[it->second] = entry;
    }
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
