#include "logs/console.h"

namespace tessary::logs {

Expected<std::size_t> Tee::write(std::string_view data) {
  auto n = primary_.write(data);
  if (!n) return n;
  if (*n < data.size()) return fail(ErrShortWrite);
  // A process without a console must keep logging to its file.
  (void)secondary_.write(data);
  return n;
}

}  // namespace tessary::logs
