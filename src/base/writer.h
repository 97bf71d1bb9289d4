// A byte-stream writer: the daily logs, the console tee and the agent's
// output all meet here. A write returns how much it wrote or an error; a
// count below the input's size with no error is a short write, which
// callers treat as a failure.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace tessary {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Expected<std::size_t> write(std::string_view data) = 0;
};

inline const Error ErrShortWrite = Error::make("short write");

}  // namespace tessary
