#include "logs/logger.h"

#include "base/text.h"

namespace tessary::logs {

std::string formatEntry(const LocalTime& t, std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string entry = logStamp(t);
  entry += ' ';
  entry += printable(message);
  entry += '\n';
  return entry;
}

void Logger::log(std::string_view message) {
  std::lock_guard lock(mu_);
  // The stamp is taken under the lock so entries appear in time order.
  std::string entry = formatEntry(now_ ? now_() : localNow(), message);
  (void)out_.write(entry);
}

}  // namespace tessary::logs
