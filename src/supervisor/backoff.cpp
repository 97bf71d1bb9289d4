#include "supervisor/backoff.h"

namespace tessary::supervisor {

Duration Backoff::Next() {
  if (next == Duration::zero()) next = Min;
  Duration d = next;
  // Compared as d > Max - d so that doubling a huge delay cannot overflow.
  next = (d > Max - d) ? Max : 2 * d;
  return d;
}

}  // namespace tessary::supervisor
