#include "logs/logger.h"

namespace tessary::logs {

std::string formatEntry(const LocalTime& t, std::string_view message) {
  std::string entry = logStamp(t);
  entry.reserve(entry.size() + message.size() + 2);
  entry += ' ';
  entry += message;
  if (message.empty() || message.back() != '\n') entry += '\n';
  return entry;
}

void Logger::log(std::string_view message) {
  std::lock_guard lock(mu_);
  // The stamp is taken under the lock so entries appear in time order.
  std::string entry = formatEntry(now_ ? now_() : localNow(), message);
  (void)out_.write(entry);
}

}  // namespace tessary::logs
