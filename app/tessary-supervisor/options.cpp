/*
 * Turns the argument list into an Options value or an exit status, and works out the program's
 * folders from the result. One table, kOptions, drives both the usage listing and the parser: each
 * row points at the Options member it sets, so parseOptions needs no code per option. Bad values
 * are echoed through quote, which escapes what would not print. deriveFolders relies on PathRules,
 * which works on the text of a name alone and never asks the file system, so either platform's
 * rules run on any machine.
 */
#include "options.h"

#include <array>
#include <cstdint>
#include <expected>

#include "base/text.h"

namespace tessary::app {

namespace {

// ---- options ----

// A whole number option's bounds.
struct NumberRange {
  // Both ends are allowed values. parseNumber subtracts a digit from max, so max must be at least
  // 9.
  std::uint64_t min, max;
};

// A row sets exactly one of text, toggle and number. parseOptions tests toggle, then number, and
// takes text for granted after that, so a row with none of them would go through a null member
// pointer.
struct OptionDef {
  std::string_view name;
  std::string_view usage;
  std::string Options::*text;  // set for a text option
  bool Options::*toggle;       // set for a switch
  std::uint64_t Options::*number = nullptr;  // set for a whole number
  NumberRange range{};
};

// In the order of the usage listing (alphabetical).
const std::array<OptionDef, 12> kOptions = {{
    {"agent", "agent executable (default: tessary.exe next to this program)", &Options::agent, nullptr},
    {"console", "also write logs to the console (development)", nullptr, &Options::console},
    {"data-dir", "folder for logs/ (default: this program's folder)", &Options::dataDir, nullptr},
    {"install-watchdog",
     "make this user's scheduled task that runs -watchdog with the other options given, at log-on and every "
     "5 minutes, then exit (for installers)",
     nullptr, &Options::installWatchdog},
    {"keep-running", "with -watchdog: start a supervisor whenever none runs, also after an orderly stop", nullptr,
     &Options::keepRunning},
    {"log-limit-mb", "the most one day's log file may hold, in MiB, from 1 to 1048576", nullptr, nullptr,
     &Options::logLimitMiB, {1, 1048576}},
    {"no-tray", "run without a tray icon (headless machines)", nullptr, &Options::noTray},
    {"remove-watchdog", "remove this user's watchdog task, then exit (for installers)", nullptr,
     &Options::removeWatchdog},
    {"status",
     "print the state of the supervisor running in this session as one line of JSON, then exit "
     "(0: its agent is connected, 1: it is not, 3: no supervisor runs, 4: one runs but does not answer)",
     nullptr, &Options::status},
    {"stop-running", "stop the supervisor running in this session, then exit (for installers)", nullptr,
     &Options::stopRunning},
    {"version", "print this program's version, then exit", nullptr, &Options::version},
    {"watchdog",
     "start a supervisor with the other options given when none runs in this session and the last one "
     "ended without stopping, then exit (the watchdog task's action)",
     nullptr, &Options::watchdog},
}};

// The match is exact and case-sensitive. The pointer leads into the constant table and stays valid
// for the whole run.
const OptionDef* findOption(std::string_view name) {
  for (const OptionDef& d : kOptions) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Other spellings, such as "yes" or "tRUE", give nullopt, which parseOptions reports as a parse
// error.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// A whole number in decimal within range, or why not.
std::expected<std::uint64_t, std::string> parseNumber(std::string_view s, NumberRange range) {
  std::uint64_t v = 0;
  if (s.empty()) return std::unexpected(std::string("parse error"));
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(std::string("parse error"));
    // Checked before multiplying, so v can neither pass max nor wrap around. With max 1048576 and
    // v at 104857, a 6 gives (1048576 - 6) / 10 = 104857 and is accepted; a 7 gives 104856 and is
    // refused.
    if (v > (range.max - (c - '0')) / 10) return std::unexpected("more than " + std::to_string(range.max));
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Only the finished number can be compared with min, as its first digits may be smaller. Leading
  // zeros are accepted: "007" is 7.
  if (v < range.min) return std::unexpected("less than " + std::to_string(range.min));
  return v;
}

// ---- quoting, for echoing a bad value back ----

constexpr std::uint32_t kBadRune = 0xFFFFFFFF;

// The code point at the start of `s` and its length in bytes; a byte that
// does not start a valid UTF-8 sequence gives kBadRune and length 1.
std::pair<std::uint32_t, std::size_t> decodeRune(std::string_view s) {
  std::size_t width = 0;
  bool valid = true;
  char32_t r = decodeUtf8(s, width, &valid);
  // The valid flag decides, not the returned character, so a U+FFFD really present in the text
  // stays an ordinary code point. kBadRune lies above U+10FFFF and cannot collide with one.
  return {valid ? static_cast<std::uint32_t>(r) : kBadRune, width};
}

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// space. Without the full Unicode tables, controls, other spaces, format
// characters, private use and noncharacters are the ones left out.
bool isPrint(std::uint32_t r) {
  struct Range {
    std::uint32_t lo, hi;
  };
  static constexpr Range kNotPrint[] = {
      {0x00, 0x1F},       {0x7F, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The mask ignores the lowest bit and everything above 16 bits, so one test covers the last two
  // code points of every plane, such as U+1FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  for (const Range& g : kNotPrint) {
    if (r >= g.lo && r <= g.hi) return false;
  }
  return true;
}

// A double-quoted string with Go's escapes (strconv.Quote), as the option
// error messages show values.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes exactly `digits` digits, highest first, zeros included: 0x200B with 4 digits shifts by
  // 12, 8, 4 and 0 and gives 200b.
  auto hex = [](std::string& out, std::uint32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
  };
  std::string out = "\"";
  while (!s.empty()) {
    auto [r, width] = decodeRune(s);
    if (r == kBadRune) {
      out += "\\x";
      hex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      // This case has to precede isPrint, which accepts both characters and would let a quote end
      // the string early.
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(s.substr(0, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            hex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            hex(out, r, 4);
          } else {
            out += "\\U";
            hex(out, r, 8);
          }
      }
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

// ---- file names ----

// Lexical file-name rules of one platform, as Go's path/filepath has them,
// so the folders read the same as the system would name them.
class PathRules {
 public:
  explicit PathRules(PathStyle style) : windows_(style == PathStyle::Windows) {}

  // Under POSIX rules a backslash is an ordinary character of a name.
  bool isSep(char c) const { return c == '/' || (windows_ && c == '\\'); }
  char sep() const { return windows_ ? '\\' : '/'; }

  // Length of the leading volume name: "C:", "\\host\share", "\\?\C:".
  std::size_t volumeLen(std::string_view p) const {
    if (!windows_) return 0;
    // Any character before the colon counts as a drive; it is not checked to be a letter.
    if (p.size() >= 2 && p[1] == ':') return 2;
    if (p.empty() || !isSep(p[0])) return 0;
    // Must come before the device prefixes below, which would match too and end the volume after
    // "UNC". Position 8 is just past the separator that follows it, so \\.\UNC\host\share\x has a
    // volume of 18 characters, up to the end of the share.
    if (hasPrefixFold(p, "\\\\.\\UNC")) return uncLen(p, 8);
    if (hasPrefixFold(p, "\\\\.") || hasPrefixFold(p, "\\\\?") || hasPrefixFold(p, "\\??")) {
      // hasPrefixFold guarantees that the name either ends here or has a separator at index 3.
      // Without this return, substr(4) would throw on a name of 3 characters.
      if (p.size() == 3) return 3;
      std::string_view rest = p.substr(4);
      for (std::size_t i = 0; i < rest.size(); ++i) {
        // In \\?\C:\x the rest is C:\x with its separator at 2, so the volume is the 6 characters
        // \\?\C:.
        if (isSep(rest[i])) return 4 + i;
      }
      return p.size();
    }
    if (p.size() >= 2 && isSep(p[1])) return uncLen(p, 2);
    return 0;
  }

  bool isAbs(std::string_view p) const {
    if (!windows_) return !p.empty() && p[0] == '/';
    std::size_t v = volumeLen(p);
    // A name such as \x has a root but no drive, so it still depends on the current drive and is
    // not absolute.
    if (v == 0) return false;
    if (isSep(p[0]) && isSep(p[1])) return true;
    // C:\x passes; C:x does not, being relative to the current folder of that drive.
    return p.size() > v && isSep(p[v]);
  }

  // The shortest equivalent name: separators collapsed, "." and "x/.."
  // removed.
  std::string clean(std::string_view path) const {
    std::size_t volLen = volumeLen(path);
    std::string_view rest = path.substr(volLen);
    // Nothing follows the volume: a share name stands as it is, while "C:" becomes "C:." and an
    // empty path ".".
    if (rest.empty()) {
      if (volLen > 1 && isSep(path[0]) && isSep(path[1])) return fromSlash(std::string(path));
      return std::string(path) + ".";
    }
    const bool rooted = isSep(rest[0]);
    const std::size_t n = rest.size();
    std::string out;
    // r reads rest. dotdot is the length of out that a later ".." must not cut into: the root, or
    // the leading ".." elements of a relative path.
    std::size_t r = 0, dotdot = 0;
    if (rooted) {
      out += sep();
      r = dotdot = 1;
    }
    while (r < n) {
      if (isSep(rest[r])) {
        ++r;
      } else if (rest[r] == '.' && (r + 1 == n || isSep(rest[r + 1]))) {
        ++r;
      } else if (rest[r] == '.' && rest[r + 1] == '.' && (r + 2 == n || isSep(rest[r + 2]))) {
        r += 2;
        // Drops the last element together with its separator: for a/b/../c, out is "a/b", w stops
        // at 1, out becomes "a" and the result is a/c.
        if (out.size() > dotdot) {
          std::size_t w = out.size() - 1;
          while (w > dotdot && !isSep(out[w])) --w;
          out.resize(w);
        } else if (!rooted) {
          // A relative path keeps a ".." that has nothing to cancel, and dotdot moves past it so
          // that the next one does not remove it. In a rooted path it is simply dropped, as
          // nothing lies above the root.
          if (!out.empty()) out += sep();
          out += "..";
          dotdot = out.size();
        }
      } else {
        // No separator is added at the start of a relative path or straight after the root, which
        // already is one.
        if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sep();
        for (; r < n && !isSep(rest[r]); ++r) out += rest[r];
      }
    }
    if (out.empty()) out += '.';
    return fromSlash(std::string(path.substr(0, volLen)) + out);
  }

  // All but the last element, cleaned.
  std::string dir(std::string_view path) const {
    std::size_t vol = volumeLen(path);
    std::size_t i = path.size();
    while (i > vol && !isSep(path[i - 1])) --i;
    // The volume is set aside so that clean sees only the folder part. C:\app\x.exe splits into
    // "C:" and \app\, giving C:\app.
    std::string volume = fromSlash(std::string(path.substr(0, vol)));
    std::string d = clean(path.substr(vol, i - vol));
    // A share or device volume with nothing after it stands alone; adding "." would change its
    // last element. A plain drive does get it: the folder of C:x is "C:.".
    if (d == "." && vol > 2) return volume;
    return volume + d;
  }

  std::string join(std::string_view a, std::string_view b) const {
    // With an empty first part the second is cleaned alone, so no separator is put in front that
    // would make it rooted. Two empty parts give an empty string, not ".".
    if (a.empty()) return b.empty() ? std::string() : clean(b);
    std::string s(a);
    if (!b.empty()) {
      if (windows_ && a.back() == ':') {
        // "C:" + "x" stays relative to the drive's current folder.
      } else if (isSep(a.back())) {
        // No run of separators that could turn into a UNC name.
        while (!b.empty() && isSep(b.front())) b.remove_prefix(1);
      } else {
        s += sep();
      }
      s += b;
    }
    return clean(s);
  }

 private:
  std::string fromSlash(std::string s) const {
    if (windows_) {
      for (char& c : s) {
        if (c == '/') c = '\\';
      }
    }
    return s;
  }

  bool hasPrefixFold(std::string_view s, std::string_view prefix) const {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      // A separator in the prefix matches either slash, so //./unc is recognised like its
      // backslash form.
      if (isSep(prefix[i])) {
        if (!isSep(s[i])) return false;
      } else if (upper(prefix[i]) != upper(s[i])) {
        return false;
      }
    }
    // The prefix must end at an element's end: \\.\UNCx does not count as \\.\UNC.
    return s.size() == prefix.size() || isSep(s[prefix.size()]);
  }

  // Folds ASCII letters only, whatever the locale.
  static char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

  // Length of "\\host\share" starting at prefixLen: up to the second
  // separator after it.
  std::size_t uncLen(std::string_view p, std::size_t prefixLen) const {
    int count = 0;
    for (std::size_t i = prefixLen; i < p.size(); ++i) {
      if (isSep(p[i]) && ++count == 2) return i;
    }
    return p.size();
  }

  bool windows_;
};

}  // namespace

std::string usageText(std::string_view programName) {
  std::string out;
  if (programName.empty()) {
    out = "Usage:\n";
  } else {
    out = "Usage of ";
    out += programName;
    out += ":\n";
  }
  // The listing takes its defaults from a fresh Options, so it follows the member initialisers:
  // -log-limit-mb shows 32.
  const Options defaults;
  for (const OptionDef& d : kOptions) {
    out += "  -";
    out += d.name;
    if (d.text) out += " string";
    if (d.number) out += " uint";
    out += "\n    \t";
    out += d.usage;
    if (d.number) out += " (default " + std::to_string(defaults.*(d.number)) + ")";
    out += '\n';
  }
  return out;
}

ParseResult parseOptions(std::span<const std::string> args, std::string_view programName, Writer& errOut) {
  auto failWith = [&](const std::string& line) {
    (void)errOut.write(line + "\n" + usageText(programName));
    return ParseResult{std::nullopt, 2};
  };
  Options options;

  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty argument ends the options as well.
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is positional
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Refuses a third dash and a missing name, as in ---x or -=x.
    if (name.empty() || name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + arg);
    // Moves on before the value is looked for, so args[i] below is the argument after the option.
    ++i;

    // Unset and empty differ: -agent= gives an empty text, while -agent takes the next argument.
    std::optional<std::string_view> value;
    // Only the first '=' splits, so -data-dir=a=b has the value a=b.
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const std::string shown(name);

    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      // Reached only when the table has no such option, so a row named "h" or "help" would take
      // precedence.
      if (name == "help" || name == "h") {
        (void)errOut.write(usageText(programName));
        return ParseResult{std::nullopt, 0};
      }
      return failWith("flag provided but not defined: -" + shown);
    }
    // A switch takes a value only after '='. In "-console false" the switch is on and "false"
    // becomes the first positional argument.
    if (def->toggle) {
      bool on = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) return failWith("invalid boolean value " + quote(*value) + " for -" + shown + ": parse error");
        on = *b;
      }
      // A repeated option overwrites the earlier value, so the last one counts.
      options.*(def->toggle) = on;
      continue;
    }
    // The next argument is taken whatever it looks like: "-agent -console" names an agent called
    // -console and leaves the switch off.
    if (!value && i < args.size()) value = args[i++];
    if (!value) return failWith("flag needs an argument: -" + shown);
    if (def->number) {
      auto n = parseNumber(*value, def->range);
      if (!n) return failWith("invalid value " + quote(*value) + " for flag -" + shown + ": " + n.error());
      options.*(def->number) = *n;
      continue;
    }
    options.*(def->text) = std::string(*value);
  }
  // i stands at the first argument not consumed; a "--" that ended the options has already been
  // skipped.
  options.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // Each of these is a whole run of its own; two would leave it open which
  // one the caller's exit status answers.
  int runs = 0;
  for (bool on : {options.status, options.stopRunning, options.version, options.watchdog, options.installWatchdog,
                  options.removeWatchdog}) {
    // Final values are counted, so -status=false together with -version is accepted.
    runs += on ? 1 : 0;
  }
  if (runs > 1) {
    return failWith(
        "only one of -install-watchdog, -remove-watchdog, -status, -stop-running, -version and -watchdog may be "
        "given");
  }
  return ParseResult{std::move(options), 0};
}

bool wantsConsole(const ParseResult& parsed) {
  // Without options there is always text to show: the usage or an error.
  if (!parsed.options) return true;
  const Options& o = *parsed.options;
  return o.console || o.stopRunning || o.status || o.version || o.watchdog || o.installWatchdog || o.removeWatchdog;
}

// For C:\app\sup.exe and no options, the data folder is C:\app, the agent C:\app\tessary.exe and
// the logs go to C:\app\logs.
Folders deriveFolders(std::string_view exePath, const Options& options, PathStyle style) {
  const PathRules rules(style);
  Folders f;
  f.exeDir = rules.dir(exePath);
  // Folders and agents given as options are kept as written; a relative one is not tied to exeDir.
  f.dataDir = options.dataDir.empty() ? f.exeDir : options.dataDir;
  f.agent = options.agent.empty() ? rules.join(f.exeDir, "tessary.exe") : options.agent;
  if (rules.isAbs(f.agent)) f.agentDir = rules.dir(f.agent);
  f.logDir = rules.join(f.dataDir, "logs");
  return f;
}

}  // namespace tessary::app
