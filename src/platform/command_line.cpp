#include "platform/command_line.h"

namespace tessary::platform {

namespace {

bool needsQuotes(std::string_view s, std::string_view special) {
  return s.empty() || s.find_first_of(special) != std::string_view::npos;
}

}  // namespace

std::string quoteArg(std::string_view arg) {
  if (!needsQuotes(arg, " \t\"")) return std::string(arg);
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes count as escapes only when a quote follows them.
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  // The closing quote follows, so trailing backslashes must be doubled.
  out.append(2 * slashes, '\\');
  out += '"';
  return out;
}

Expected<std::string> buildCommandLine(std::string_view program, const std::vector<std::string>& args) {
  if (program.find('"') != std::string_view::npos) return fail(ErrInvalidArgument);
  std::string line;
  if (needsQuotes(program, " \t")) {
    line += '"';
    line += program;
    line += '"';
  } else {
    line = program;
  }
  for (const auto& a : args) {
    line += ' ';
    line += quoteArg(a);
  }
  return line;
}

}  // namespace tessary::platform
