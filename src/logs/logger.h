// The program's logger: one for the whole program, no prefix, every entry
// "YYYY/MM/DD HH:MM:SS message" in local time and ended by a line feed.
// There are no levels; callers write lower-case phrases and begin warnings
// with "warning: ".
//
// An entry is always exactly one line, whatever its message holds: messages
// carry text from outside (the agent's hello, system error texts), and a
// line break inside one could forge an entry of its own. So the message is
// written in its printable form (base/text.h): line feeds, carriage returns,
// tabs and other control characters escaped, invalid UTF-8 as U+FFFD. Only
// a single line feed at the very end of a message is taken as its end, as
// if the logger had added it.
//
// Threading: log() may be called from any thread. Entries are serialized,
// each reaches the writer in exactly one write, and entries never
// interleave. A failed write loses that entry; logging never fails its
// caller.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/writer.h"
#include "logs/clock.h"

namespace tessary::logs {

class Logger {
 public:
  // `out` must outlive the logger. An absent clock means local time.
  explicit Logger(Writer& out, LocalClock now = {}) : out_(out), now_(std::move(now)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(std::string_view message);

 private:
  std::mutex mu_;
  Writer& out_;
  LocalClock now_;
};

// The entry text for `message` stamped with `t`: one line, ended by its
// only line feed.
std::string formatEntry(const LocalTime& t, std::string_view message);

}  // namespace tessary::logs
