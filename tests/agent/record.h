// The record file the test agent writes with --record, and its reader.
//
// One item per line, "kind=value", with backslash and line feed in the
// value escaped as \\ and \n so that any argument survives intact:
//   arg=<each argument, argv[0] first>
//   cwd=<working folder>
//   env=<each environment entry, in the block's order>
// Header-only so that the agent and the tests share one definition.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessary::testagent {

struct Record {
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::string> env;
};

inline std::string escapeValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

inline std::string unescapeValue(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      ++i;
      out += v[i] == 'n' ? '\n' : v[i];
    } else {
      out += v[i];
    }
  }
  return out;
}

inline std::string formatRecord(const Record& r) {
  std::string out;
  for (const auto& a : r.args) out += "arg=" + escapeValue(a) + "\n";
  out += "cwd=" + escapeValue(r.cwd) + "\n";
  for (const auto& e : r.env) out += "env=" + escapeValue(e) + "\n";
  return out;
}

// False when a line is not one of the three kinds or there is no cwd line.
inline bool parseRecord(std::string_view text, Record& r) {
  bool haveCwd = false;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return false;
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view kind = line.substr(0, eq);
    std::string value = unescapeValue(line.substr(eq + 1));
    if (kind == "arg") {
      r.args.push_back(std::move(value));
    } else if (kind == "cwd") {
      r.cwd = std::move(value);
      haveCwd = true;
    } else if (kind == "env") {
      r.env.push_back(std::move(value));
    } else {
      return false;
    }
  }
  return haveCwd;
}

}  // namespace tessary::testagent
