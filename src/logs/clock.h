// The local wall clock for log files and log stamps.
//
// GCC 12 has no chrono time zones, so local time comes from the C library
// (localtime_r / localtime_s) into a small plain value. Code that needs the
// time takes a LocalClock so tests can move it across midnight or back a
// day. localNow() is thread-safe; a LocalClock given to a Daily or a Logger
// is called under their locks and may be called from any thread.
#pragma once

#include <functional>
#include <string>

namespace tessary::logs {

struct LocalTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

using LocalClock = std::function<LocalTime()>;

// The system clock in the machine's local time zone.
LocalTime localNow();

// "2025-03-07": the date part of a daily log file's name.
std::string fileDate(const LocalTime& t);
// "2025/03/07 14:05:09": the stamp before every log entry.
std::string logStamp(const LocalTime& t);
// The system clock's time now as RFC 3339 in local time with the zone's
// offset: "2026-12-18T09:14:05+01:00".
std::string rfc3339Local();

}  // namespace tessary::logs
