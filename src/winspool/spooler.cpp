#include "winspool/spooler.h"

namespace tessary::winspool {

namespace {
// Wine's EnumJobsW, for one, fails without setting an error code; the
// system's text for 0 ("The operation completed successfully.") would read
// as nonsense in a reason.
const Error ErrNoErrorCode = Error::make("the spooler failed without giving a reason");
}  // namespace

Error SpoolResult::error() const {
  if (unbound) return unbound;
  if (lastError == 0) return ErrNoErrorCode;
  return Error::system(lastError);
}

}  // namespace tessary::winspool
